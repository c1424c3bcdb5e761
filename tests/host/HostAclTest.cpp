// Access checks on an index the host built: the agent writes each file's owner and group as SIDs,
// and a requester's user and groups in the same form find the ACL ids playback stored for them.
// An owner sees its files and not another owner's; a requester the index does not know sees only
// what everyone may see.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BackupCommand.h"
#include "HostServer.h"
#include "ReadCommand.h"
#include "base/IdxUtils.h"
#include "messages/MessageClasses.h"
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

    // The names of the items a read of the index (browse of a folder, or find of every name under
    // it) answers the requester's user (and its group of the same number), as the host sends it.
    std::set<std::string> Seen(IdxHost::ReadKind kind, const std::string& folder, uint32_t requester, bool strict) {
        IdxHost::ReadOptions options;
        options.home = m_home.Path();
        options.kind = kind;
        options.path = fs::canonical(Tree()).string() + folder;
        options.pattern = "*";
        IdxHost::ReadTarget target;
        KeskError err = IdxHost::FindReadTarget(options.home, options.path, target);
        EXPECT_TRUE(err.IsSuccess()) << err.GetText();
        IdxHost::HostServer server(options.appType);
        EXPECT_TRUE(server.RegisterPrimaryCopy(target.dbGroup, target.dbName, std::time(nullptr)).IsSuccess());
        auto request = std::make_unique<databrowse::BrowseRequest>(IdxHost::BuildReadRequest(options, target));
        request->edit(databrowse::BrowseRequest::kTarget)
            .edit(databrowse::IndexTargetInfo::kIndexTarget)
            .set(databrowse::IndexTarget::kUserAccess, Utils::UnixUserAccessInfo(requester, {requester}));
        request->edit(databrowse::BrowseRequest::kAdvancedConfig).set(databrowse::BrowseAdvancedConfig::kStrictAcl, strict ? 1 : 0);
        err = server.SendRequest(std::move(request));
        EXPECT_TRUE(err.IsSuccess()) << err.GetText();
        IdxHost::HostServer::WaitForWorkers();
        IdxHost::ReadAnswer answer;
        IdxHost::ReadResponses(server.SentMessages(), answer);
        EXPECT_EQ(answer.errorNumber, 0) << answer.errorText;
        std::set<std::string> names;
        for (const IdxHost::ReadItem& item : answer.items) names.insert(item.name);
        return names;
    }

    void BackUp() {
        IdxHost::BackupOptions options;
        options.home = m_home.Path();
        options.directory = Tree();
        IdxHost::BackupResult result;
        KeskError err = IdxHost::RunBackup(options, result);
        ASSERT_TRUE(err.IsSuccess()) << err.GetText();
    }

    IdxTest::IndexHome m_home{"host-acl"};
};

TEST_F(HostAclTest, AnOwnerSeesItsFilesAndAStrangerOnlyWhatEveryoneMaySee) {
    MakeFile("/alice/one.txt", kAlice, 0600);
    MakeFile("/alice/two.txt", kAlice, 0640);
    MakeFile("/bob/three.txt", kBob, 0600);
    MakeFile("/shared/open.txt", kBob, 0644);
    BackUp();

    using Names = std::set<std::string>;
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "not strict");
        const auto found = [&](uint32_t requester) { return Seen(IdxHost::ReadKind::kFind, "", requester, strict); };
        const Names folders{"alice", "bob", "shared"};
        Names alice = folders, bob = folders, stranger = folders;
        alice.insert({"one.txt", "two.txt", "open.txt"});
        bob.insert({"three.txt", "open.txt"});
        stranger.insert("open.txt");
        EXPECT_EQ(found(kAlice), alice);
        EXPECT_EQ(found(kBob), bob);
        EXPECT_EQ(found(kStranger), stranger);
    }
}

// Under strict checking every folder above an item must let the requester through. The folders
// above the backed-up directory were never backed up (the index made them for the tree) and carry
// no ACL that could: they never deny.
TEST_F(HostAclTest, StrictCheckingLetsTheOwnerBrowseAndKeepsAStrangerOutOfAPrivateFolder) {
    MakeFile("/alice/one.txt", kAlice, 0600);
    MakeFile("/private/in.txt", kAlice, 0644);
    const std::string privateFolder = Tree() + "/private";
    ASSERT_EQ(::chown(privateFolder.c_str(), kAlice, kAlice), 0);
    ASSERT_EQ(::chmod(privateFolder.c_str(), 0700), 0);
    BackUp();

    using Names = std::set<std::string>;
    const auto browsed = [&](const std::string& folder, uint32_t requester) {
        return Seen(IdxHost::ReadKind::kBrowse, folder, requester, true);
    };
    EXPECT_EQ(browsed("/alice", kAlice), Names{"one.txt"});
    EXPECT_EQ(browsed("/private", kAlice), Names{"in.txt"});
    EXPECT_EQ(browsed("/private", kStranger), Names{});
    EXPECT_EQ(browsed("", kAlice), (Names{"alice", "private"}));
    EXPECT_EQ(browsed("", kStranger), Names{"alice"});
    EXPECT_EQ(browsed("", 0), Names{"alice"});  // root: its own folder, not alice's private one
}

}  // namespace
