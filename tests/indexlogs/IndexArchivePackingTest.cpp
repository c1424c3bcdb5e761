// The packing of one database file for the cloud export: the path inside the archive, the folder
// of this process and thread, an old archive replaced, and the results of a failed or warned
// packing, which leave no folder behind.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "base/FXString.h"
#include "base/KeskDirectory.h"
#include "base/KeskPath.h"
#include "core/IdxAppFactory.h"
#include "core/IdxCTreeApp.h"
#include "support/ActionLogFixture.h"
#include "support/ArchiveContents.h"

namespace I2 {
namespace {

using IdxTest::ArchiveEntry;

// Each test gets its own scratch folder with an index folder, a temporary folder and one data
// file, and calls zipDBFile directly, without a request or a server.
class IndexArchivePackingTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_app.reset(CreateIdxCTreeApp(29));
        // A fatal failure in SetUp keeps the test body from running, so the tests can use m_app
        // without checking it.
        ASSERT_NE(m_app, nullptr);
        ASSERT_TRUE(KeskDirectory::Create(m_dir.file("idx/BS1/DB1"), true).IsSuccess());
        ASSERT_TRUE(KeskDirectory::Create(m_dir.file("tmp"), true).IsSuccess());
        IdxTest::WriteWholeFile(m_dir.file("idx/BS1/DB1/a.dat"), "the data of a");
    }

    // The archive folder of this process and thread.
    std::string ThreadFolder() const {
        // The folder is worked out here independently of the call, from the process id and the
        // kernel's thread id. Its closing slash lets the tests join folder and archive name
        // directly.
        return m_dir.file("tmp") + FXString::Format("/temp_%u_%u/", static_cast<unsigned>(::getpid()),
                                                    static_cast<unsigned>(::syscall(SYS_gettid)));
    }

    std::map<std::string, ArchiveEntry> Read(const std::string& archive) {
        std::map<std::string, ArchiveEntry> entries;
        std::string why;
        EXPECT_TRUE(IdxTest::ReadArchive(archive, entries, why)) << why;
        return entries;
    }

    // Members are destroyed in reverse order, so the application goes before the scratch folder it
    // worked in.
    IdxTest::ScratchDirectory m_dir{"zipdbfile"};
    std::unique_ptr<IdxCTreeApp> m_app;
};

TEST_F(IndexArchivePackingTest, ThePathInsideTheArchiveRepeatsTheIndexFolderBelowTheClient) {
    const std::string root = m_dir.path();
    // The last name of the prefix stays in the archive path and the rest of the folder follows it.
    // Closing slashes of the prefix are dropped, but a doubled slash in the folder is kept, as in
    // "idx//BS1". A prefix of slashes only has no last name, so KeskIdxDB stands in for it.
    const struct {
        const char* name;
        std::string prefix;
        std::string folder;
        std::string inArchive;
    } cases[] = {
        {"plain", root + "/idx/", root + "/idx/BS1/DB1", "C1/Index Cache/idx/BS1/DB1/a.dat"},
        {"prefix with a doubled slash", root + "/idx//", root + "/idx//BS1/DB1", "C1/Index Cache/idx/BS1/DB1/a.dat"},
        {"folder with a doubled slash", root + "/idx/", root + "/idx//BS1/DB1", "C1/Index Cache/idx//BS1/DB1/a.dat"},
        {"prefix of slashes only", "/", root + "/idx/BS1/DB1",
         "C1/Index Cache/KeskIdxDB/" + root.substr(1) + "/idx/BS1/DB1/a.dat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder;
        std::string name;
        ASSERT_EQ(m_app->zipDBFile("C1", c.folder, c.prefix, "a.dat", 0, m_dir.file("tmp"), "Index_x__1", folder, name), 0);
        EXPECT_EQ(name, "Index_x__1.7z");
        EXPECT_EQ(folder, ThreadFolder());
        const auto entries = Read(folder + name);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries.begin()->first, c.inArchive);
        EXPECT_EQ(entries.begin()->second.content, "the data of a");
        // The cases share one archive name and one thread folder, so the folder is removed to let
        // each case start without it.
        ASSERT_TRUE(KeskDirectory::Remove(folder, true, false).IsSuccess());
    }
}

TEST_F(IndexArchivePackingTest, ASecondPackingInTheSameFolderReplacesTheOldArchive) {
    std::string folder;
    std::string name;
    ASSERT_EQ(m_app->zipDBFile("C1", m_dir.file("idx/BS1/DB1"), m_dir.file("idx/"), "a.dat", 0, m_dir.file("tmp"), "S",
                               folder, name),
              0);
    // The changed content tells a new archive from the old one, and the single entry below shows
    // that the packing did not add to the old archive.
    IdxTest::WriteWholeFile(m_dir.file("idx/BS1/DB1/a.dat"), "changed");
    // The folder exists already: the packing goes on in it.
    ASSERT_EQ(m_app->zipDBFile("C1", m_dir.file("idx/BS1/DB1"), m_dir.file("idx/"), "a.dat", 0, m_dir.file("tmp"), "S",
                               folder, name),
              0);
    const auto entries = Read(folder + name);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->second.content, "changed");
}

TEST_F(IndexArchivePackingTest, FailedAndWarnedPackingsLeaveNoFolder) {
    // A folder that does not lie below the prefix is an error, -1, while a file missing at packing
    // time only gives the warning result 1.
    const struct {
        const char* name;
        std::string folder;
        std::string file;
        int expected;
    } cases[] = {
        {"outside the index folder", m_dir.file("elsewhere"), "a.dat", -1},
        {"a file that vanished", m_dir.file("idx/BS1/DB1"), "vanished.dat", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder;
        std::string name;
        EXPECT_EQ(m_app->zipDBFile("C1", c.folder, m_dir.file("idx/"), c.file, 0, m_dir.file("tmp"), "S", folder, name),
                  c.expected);
        // The folder computed by the test is checked, not the one the call returned, so the check
        // holds whatever a failed call leaves in that output.
        EXPECT_FALSE(KeskPath::Exists(ThreadFolder()));
    }
}

}  // namespace
}  // namespace I2
