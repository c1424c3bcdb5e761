/*
 * Checks the file and directory operations on real files under a scratch directory. SetUp makes a
 * root there, and Path and WriteFile place names and contents below it for the tests. The
 * operations report through KeskError, whose numbers are compared with the system's errno values,
 * some by name and some as Linux numbers: 2 is ENOENT, 17 EEXIST, 22 EINVAL, 27 EFBIG and 61
 * ENODATA.
 */
#include "base/IdxFileUtils.h"
#include "base/KeskDirectory.h"
#include "base/KeskFile.h"
#include "base/KeskPath.h"
#include "support/ActionLogFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>

using namespace I2::Utils;

namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = m_scratch.file("files");
        // A fatal failure in SetUp keeps the test body from running, so no test works without its
        // root.
        ASSERT_TRUE(KeskDirectory::Create(m_root, true).IsSuccess());
    }

    std::string Path(const std::string& name) const { return KeskPath::Append(m_root, name); }
    // An ASSERT here returns from this helper only: the test is marked as failed but goes on after
    // the call.
    void WriteFile(const std::string& name, const std::string& text) {
        KeskFile file;
        ASSERT_TRUE(file.Open(Path(name), "wb").IsSuccess());
        ASSERT_TRUE(file.Write(text).IsSuccess());
        ASSERT_TRUE(file.Close().IsSuccess());
    }
    IdxTest::ScratchDirectory m_scratch{"kesk-files"};
    std::string m_root;
};

TEST(KeskPath, AppendPutsExactlyOneSeparator) {
    struct Case {
        const char* base;
        const char* name;
        const char* expected;
    };
    const Case cases[] = {{"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"},
                          {"/a/", "/b", "/a/b"}, {"", "b", "b"},     {"/a", "", "/a"}};
    for (const Case& c : cases) EXPECT_EQ(KeskPath::Append(c.base, c.name), c.expected) << c.base << " + " << c.name;
}

TEST_F(FilesTest, WriteSeekAndReadBack) {
    KeskFile file;
    ASSERT_TRUE(file.Open(Path("data.bin"), 0x241, 0600).IsSuccess());
    ASSERT_TRUE(file.Write("0123456789", 10).IsSuccess());
    // The refused open must leave the first file in place, since the Close that follows still has
    // to succeed.
    EXPECT_EQ(file.Open(Path("other"), "wb").GetErrNo(), 17);  // one file per object
    ASSERT_TRUE(file.Close().IsSuccess());

    ASSERT_TRUE(file.Open(Path("data.bin"), 0, 0).IsSuccess());
    uint64_t size = 0;
    ASSERT_TRUE(file.GetSize(size).IsSuccess());
    EXPECT_EQ(size, 10u);
    ASSERT_TRUE(file.Seek(6).IsSuccess());
    char buffer[8] = {};
    size_t got = 0;
    ASSERT_TRUE(file.Read(buffer, sizeof(buffer), got).IsSuccess());
    EXPECT_EQ(std::string(buffer, got), "6789");
    ASSERT_TRUE(file.Read(buffer, sizeof(buffer), got).IsSuccess());
    EXPECT_EQ(got, 0u);  // end of file
    ASSERT_TRUE(file.Seek(8).IsSuccess());
    // Only 2 of the 10 bytes are left after position 8. Read would report a short count as
    // success, as it does above, but ReadFully must deliver all 4 or fail.
    EXPECT_EQ(file.ReadFully(buffer, 4).GetErrNo(), 61);
    EXPECT_EQ(file.Write("x", 1).GetErrNo(), EBADF);  // opened for reading
}

TEST_F(FilesTest, FailuresCarryTheSystemErrorNumber) {
    KeskFile file;
    EXPECT_EQ(file.Open(Path("missing"), "rb").GetErrNo(), 2);
    // The file is missing here too, yet the error is 22 and not 2: the unknown mode is what gets
    // reported.
    EXPECT_EQ(file.Open(Path("missing"), "rw+").GetErrNo(), 22);
    struct stat info;
    EXPECT_EQ(KeskFile::Stat(Path("missing"), info).GetErrNo(), 2);
    EXPECT_EQ(KeskFile::Delete(Path("missing")).GetErrNo(), 2);
    size_t got = 0;
    EXPECT_TRUE(file.Read(nullptr, 0, got).IsError());  // not open

    WriteFile("present", "x");
    EXPECT_TRUE(KeskFile::Delete(Path("present")).IsSuccess());
    EXPECT_FALSE(KeskPath::Exists(Path("present")));
}

TEST_F(FilesTest, DirectoriesAndTheForgivingOperations) {
    std::string deep = Path("a/b/c");
    ASSERT_TRUE(KeskDirectory::Create(deep, true).IsSuccess());
    // With true an existing directory counts as success. With false it is EEXIST, and a missing
    // parent is ENOENT instead of being made.
    EXPECT_TRUE(KeskDirectory::Create(deep, true).IsSuccess());
    EXPECT_EQ(KeskDirectory::Create(deep, false).GetErrNo(), EEXIST);
    EXPECT_EQ(KeskDirectory::Create(Path("x/y"), false).GetErrNo(), ENOENT);
    WriteFile("a/b/c/f1", "12345");
    WriteFile("a/f2", "123");

    uint64_t size = 0;
    ASSERT_TRUE(GetDirectorySize(Path("a"), size).IsSuccess());
    // 5 bytes in the nested f1 and 3 in f2: files at every depth count, the directories themselves
    // add nothing.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(GetDirectorySize(Path("none"), size).GetErrNo(), ENOENT);

    EXPECT_EQ(KeskDirectory::Remove(Path("a"), false, false).GetErrNo(), ENOTEMPTY);
    // The second flag asks for the contents to go too, without which a filled directory gives
    // ENOTEMPTY; the third keeps the directory itself.
    ASSERT_TRUE(KeskDirectory::Remove(Path("a"), true, true).IsSuccess());  // contents only
    EXPECT_TRUE(KeskPath::IsDirectory(Path("a")));
    EXPECT_FALSE(KeskPath::Exists(Path("a/f2")));
    EXPECT_EQ(KeskDirectory::Remove(Path("none"), true, false).GetErrNo(), ENOENT);

    // Unlike KeskDirectory::Remove, which gives ENOENT above, a missing directory is a success
    // here, so the call can be repeated.
    EXPECT_TRUE(safeRmDir(Path("a"), true, false).IsSuccess());
    EXPECT_FALSE(KeskPath::Exists(Path("a")));
    EXPECT_TRUE(safeRmDir(Path("a"), true, false).IsSuccess());  // already gone
    EXPECT_TRUE(safeRemove(Path("never")).IsSuccess());

    WriteFile("old", "new content");
    WriteFile("target", "stale");
    ASSERT_TRUE(safeRename(Path("old"), Path("target")).IsSuccess());
    // 11 is the length of "new content"; the 5 bytes of "stale" have been replaced.
    EXPECT_EQ(std::filesystem::file_size(Path("target")), 11u);
    // The first rename took "old" away. A missing source is an error here, although safeRemove
    // accepts a missing file.
    EXPECT_EQ(safeRename(Path("old"), Path("target")).GetErrNo(), ENOENT);
}

}  // namespace

TEST_F(FilesTest, OutsideInputIsARegularFileWithinItsCapOrRefusedWithoutWaiting) {
    WriteFile("small", "0123456789");
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);  // no writer: a blocking open would wait for ever
    struct Case {
        std::string path;
        uint64_t cap;
        int errNo;  // 0: opened
    };
    // The cap is inclusive: 10 bytes pass a cap of 10 and fail a cap of 9 with EFBIG. The pipe,
    // the device and the directory are refused for their kind, whatever their size.
    for (const Case& c : {Case{Path("small"), 10, 0}, Case{Path("small"), 9, 27}, Case{Path("fifo"), 100, 22},
                          Case{"/dev/zero", 100, 22}, Case{m_root, 100, 22}, Case{Path("none"), 100, 2}}) {
        SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap));
        KeskFile file;
        const KeskError err = file.OpenInput(c.path, c.cap);
        EXPECT_EQ(err.GetErrNo(), c.errNo) << err.GetText();
        EXPECT_EQ(file.IsOpen(), c.errNo == 0);
        if (c.errNo != 0) continue;
        char bytes[16] = {};
        EXPECT_TRUE(file.ReadFully(bytes, 10).IsSuccess());  // reads block again once opened
        EXPECT_EQ(std::string(bytes, 10), "0123456789");
    }
}
