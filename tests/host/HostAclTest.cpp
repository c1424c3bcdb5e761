// Access checks on an index the host built: the agent writes each file's owner and group as SIDs,
// and a requester's user and groups in the same form find the ACL ids playback stored for them.
// An owner sees its files and not another owner's; a requester the index does not know sees only
// what everyone may see.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BackupCommand.h"
#include "base/IdxUtils.h"
#include "core/IdxUnixFSApp.h"
#include "core/VersionFilters.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "requests/Requests.h"
#include "support/ActionLogFixture.h"
#include "support/IndexHome.h"

using namespace I2;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kAlice = 4101;
constexpr uint32_t kBob = 4202;
constexpr uint32_t kStranger = 4999;

class HostAclTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "files of two owners need chown";
    }

    std::string Tree() const { return m_home.file("tree"); }

    void MakeFile(const std::string& relative, uint32_t owner, mode_t mode) {
        const std::string path = Tree() + relative;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << relative;
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }

    // Which files of the index the requester's user (and its group of the same number) may see.
    std::map<std::string, bool> Visible(uint32_t requester) {
        std::map<std::string, bool> visible;
        std::string dbGroup, dbName;
        IdxHost::DatabaseOf(fs::canonical(Tree()).string(), dbGroup, dbName);
        IdxUnixFSApp app;
        EXPECT_TRUE(app.OpenDb(db_params_t(dbGroup, dbName), DBMODE_READ).IsSuccess());
        IdxTest::RequestBuilder request = IdxTest::RequestBuilder::Browse("/");
        request.Database(dbGroup, dbName)
            .Times(0, 0xFFFFFFFFll)
            .UserAccess(Utils::UnixUserAccessInfo(requester, {requester}))
            .StrictAcl(1);
        CommonView* common = nullptr;
        EXPECT_TRUE(app.OpenCommonView(common).IsSuccess());
        VersionFilters_t filters;
        KeskError err = app.FillVersionFilters(request.Get(), filters);
        EXPECT_TRUE(err.IsSuccess()) << err.GetText();
        EXPECT_FALSE(filters.allowedAclIds.empty());
        FSView* view = nullptr;
        EXPECT_TRUE(app.OpenFsView("default", "1", view).IsSuccess());
        if (view == nullptr) return visible;
        auto cursor = view->GetVersionTable()->NewCursor();
        for (view->GetVersionTable()->CTreeTableBase::Scan(*cursor); cursor->IsOK(); ++*cursor) {
            if (view->IsFolder(cursor->GetNodeId())) continue;
            std::string path;
            EXPECT_TRUE(view->GetFullPathForFile(cursor->GetNodeId(), path));
            visible[fs::path(path).filename().string()] = app.IsVersionQualified(view, *cursor, filters);
        }
        (void)app.CloseDb();
        return visible;
    }

    IdxTest::IndexHome m_home{"host-acl"};
};

TEST_F(HostAclTest, AnOwnerSeesItsFilesAndAStrangerOnlyWhatEveryoneMaySee) {
    MakeFile("/alice/one.txt", kAlice, 0600);
    MakeFile("/alice/two.txt", kAlice, 0640);
    MakeFile("/bob/three.txt", kBob, 0600);
    MakeFile("/shared/open.txt", kBob, 0644);
    IdxHost::BackupOptions options;
    options.home = m_home.Path();
    options.directory = Tree();
    IdxHost::BackupResult result;
    KeskError err = IdxHost::RunBackup(options, result);
    ASSERT_TRUE(err.IsSuccess()) << err.GetText();

    using Seen = std::map<std::string, bool>;
    EXPECT_EQ(Visible(kAlice), (Seen{{"one.txt", true}, {"two.txt", true}, {"three.txt", false}, {"open.txt", true}}));
    EXPECT_EQ(Visible(kBob), (Seen{{"one.txt", false}, {"two.txt", false}, {"three.txt", true}, {"open.txt", true}}));
    EXPECT_EQ(Visible(kStranger),
              (Seen{{"one.txt", false}, {"two.txt", false}, {"three.txt", false}, {"open.txt", true}}));
}

}  // namespace
