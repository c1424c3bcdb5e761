// One access rule on every road that sends items: browse, find, all versions, restore, list media,
// find by GUID and filtered browse with folder sizes, each asked by two owners, a third user, root
// and a requester the index does not know, with strict checking and without, through
// HandleBrowseReqMsg on an index built by playback. The index is written as the host's agent
// writes one: owner, group and (when they have any permission) everyone as entries of each item's
// security text, and nothing sent for the folders above the backed-up directory /data/tree.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/IdxUtils.h"
#include "browse/BrowseRoadSuite.h"

namespace I2::BrowseRoad {
namespace {

using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;
using Paths = std::set<std::string>;

constexpr uint32_t kAlice = 4101;
constexpr uint32_t kBob = 4202;
constexpr uint32_t kCarol = 4303;
constexpr uint32_t kRoot = 0;
constexpr uint32_t kUnknown = 4999;  // named by no item of the index
constexpr const char* kTree = "/data/tree";
constexpr int64_t kFolderArchiveFile = 1;  // the job's own: its folders' data

std::string PermissionBits(uint32_t mode, int shift) {
    std::string bits;
    for (int bit = 2; bit >= 0; --bit) bits += ((mode >> (shift + bit)) & 1) != 0 ? '1' : '0';
    return bits;
}

// The security text the agent writes for an item of the owner (and its group of the same number).
std::string OwnedBy(uint32_t owner, uint32_t mode) {
    std::string text = Utils::UnixUserSid(owner) + ":A:" + PermissionBits(mode, 6) + ";" + Utils::UnixGroupSid(owner) +
                       ":A:" + PermissionBits(mode, 3);
    if ((mode & 07) != 0) text += ";" + std::string(Utils::kEveryoneSid) + ":A:" + PermissionBits(mode, 0);
    return text;
}

PlayedItem Folder(const std::string& relative, uint32_t owner, uint32_t mode) {
    PlayedItem item = IdxTest::FolderItem(kTree + relative);
    item.securityText = OwnedBy(owner, mode);
    return item;
}

// A file in an archive file of its own, so that list media tells which files it read.
PlayedItem File(const std::string& relative, uint32_t owner, uint32_t mode, int64_t archiveFile) {
    PlayedItem item = IdxTest::FileItem(kTree + relative, 100);
    item.securityText = OwnedBy(owner, mode);
    item.archiveFileNumber = archiveFile;
    return item;
}

PlayedJob TreeJob() {
    PlayedJob job;
    job.items = {Folder("", kRoot, 0755),
                 Folder("/alice", kAlice, 0755),
                 File("/alice/mine.txt", kAlice, 0600, 11),
                 File("/alice/open.txt", kAlice, 0644, 12),
                 Folder("/bob", kBob, 0700),
                 File("/bob/secret.txt", kBob, 0644, 13),
                 File("/bob/own.txt", kBob, 0600, 14),
                 File("/carol.txt", kCarol, 0600, 15)};
    return job;
}

enum class Road { kBrowse, kFind, kAllVersions, kRestore, kListMedia, kFindByGuid, kFolderSizes };

const char* NameOf(Road road) {
    switch (road) {
    case Road::kBrowse: return "browse";
    case Road::kFind: return "find";
    case Road::kAllVersions: return "all versions";
    case Road::kRestore: return "restore";
    case Road::kListMedia: return "list media";
    case Road::kFindByGuid: return "find by GUID";
    case Road::kFolderSizes: return "filtered browse with folder sizes";
    }
    return "";
}

// What one requester may see of the tree (paths below it), with strict checking or without.
struct Case {
    const char* requester;
    uint32_t uid;
    bool strict;
    Paths seen;
    const char* userAccess = nullptr;  // the requester's SIDs; unset: the user's, its group's and everyone's
};

class AclRoadsTest : public BrowseRoadSuite {
protected:
    static void SetUpTestSuite() { PlayEachAtItsTime("acl-roads", {TreeJob()}); }

    // Answers of one request, in a session of its own: a session's filters hold its first
    // requester's ACL ids.
    Received Ask(RequestBuilder builder, const Case& c) {
        builder.UserAccess(c.userAccess != nullptr ? std::string(c.userAccess) : Utils::UnixUserAccessInfo(c.uid, {c.uid}))
            .StrictAcl(c.strict ? 1 : 0);
        return Send(std::move(builder), m_session + "-" + std::to_string(++m_asked));
    }

    static void AddBelowTree(const std::string& path, Paths& seen) {
        const std::string prefix = std::string(kTree) + "/";
        if (path.compare(0, prefix.size(), prefix) == 0) seen.insert(path.substr(prefix.size()));
    }
    static void AddItems(const Received& received, Paths& seen) {
        for (const databrowse::BrowseData& item : received.items) AddBelowTree(item.get(databrowse::BrowseData::kPath), seen);
    }

    // The paths below the tree the road sent the requester; for list media, the archive files.
    Paths Seen(Road road, const Case& c) {
        Paths seen;
        switch (road) {
        case Road::kBrowse:
            for (const std::string folder : {"", "/alice", "/bob"}) {
                RequestBuilder builder = RequestBuilder::Browse(kTree + folder);
                builder.DataQuery("q", 0, 100, {}, 1);
                AddItems(Ask(std::move(builder), c), seen);
            }
            break;
        case Road::kFolderSizes:
            // Every file matches: each level shows its files and the folders leading to them.
            for (const std::string folder : {"", "/alice", "/bob"}) {
                RequestBuilder builder = RequestBuilder::Browse(kTree + folder);
                builder.DataQuery("q", 0, 100, {databrowse::FBF_NAME}, 1);
                builder.Criterion(databrowse::FBF_NAME, 5, {"*.txt"});
                builder.Option(databrowse::BrowseOptions::kFiltered, 1);
                AddItems(Ask(std::move(builder), c), seen);
            }
            break;
        case Road::kFind: {
            RequestBuilder builder = RequestBuilder::Find(std::string(kTree) + "/**/*");
            builder.OpType(1).DataQuery("q", 0, 100, {}, 1);
            AddItems(Ask(std::move(builder), c), seen);
            break;
        }
        case Road::kRestore:
            AddItems(Ask(RequestBuilder::Restore(kTree), c), seen);
            break;
        case Road::kListMedia: {
            RequestBuilder builder = RequestBuilder::ListMedia(kTree);
            builder.DataQuery("q", 0, 100, {}, 1);
            for (const databrowse::LogicalMedia& medium : Ask(std::move(builder), c).media) {
                seen.insert("afile " + std::to_string(medium.get(databrowse::LogicalMedia::kMediaAfileId)));
            }
            break;
        }
        case Road::kAllVersions:
        case Road::kFindByGuid:
            for (const PlayedItem& item : TreeJob().items) {
                if (item.folder) continue;
                AddItems(Ask(road == Road::kAllVersions ? RequestBuilder::AllVersions(item.path)
                                                        : RequestBuilder::FindByGuid(
                                                              IdxTest::PlayedIndex::VersionGuidOf(TreeJob(), item)),
                             c),
                         seen);
            }
            break;
        }
        return seen;
    }

    // What the road should send of what the requester may see: all versions and find by GUID are
    // asked of files only; list media answers the archive files of what a restore would read.
    static Paths Expected(Road road, const Paths& seen) {
        std::map<std::string, int64_t> archiveFiles;
        for (const PlayedItem& item : TreeJob().items) {
            if (!item.folder) archiveFiles[item.path.substr(std::string(kTree).size() + 1)] = item.archiveFileNumber;
        }
        Paths expected;
        if (road == Road::kListMedia) expected.insert("afile " + std::to_string(kFolderArchiveFile));
        for (const std::string& path : seen) {
            const auto file = archiveFiles.find(path);
            if (road == Road::kListMedia) {
                if (file != archiveFiles.end()) expected.insert("afile " + std::to_string(file->second));
            } else if (file != archiveFiles.end() || (road != Road::kAllVersions && road != Road::kFindByGuid)) {
                expected.insert(path);
            }
        }
        return expected;
    }

    int m_asked = 0;
};

TEST_F(AclRoadsTest, EveryRoadSendsARequesterWhatBrowseShowsIt) {
    // Without strict checking an item's own security decides; with it, every folder above must let
    // the requester through too (bob's folder is his alone), and the item must grant reading. The
    // folders above the tree were never backed up: they deny no one.
    const Case cases[] = {
        {"alice", kAlice, false, {"alice", "alice/mine.txt", "alice/open.txt", "bob/secret.txt"}},
        {"bob", kBob, false, {"alice", "alice/open.txt", "bob", "bob/secret.txt", "bob/own.txt"}},
        {"carol", kCarol, false, {"alice", "alice/open.txt", "bob/secret.txt", "carol.txt"}},
        {"root", kRoot, false, {"alice", "alice/open.txt", "bob/secret.txt"}},
        {"unknown", kUnknown, false, {"alice", "alice/open.txt", "bob/secret.txt"}},
        // A requester whose SIDs the index never met, everyone's not among them, may still see
        // what everyone may.
        {"unknown, without everyone", kUnknown, false, {"alice", "alice/open.txt", "bob/secret.txt"}, "S-1-22-1-4999"},
        {"alice", kAlice, true, {"alice", "alice/mine.txt", "alice/open.txt"}},
        {"bob", kBob, true, {"alice", "alice/open.txt", "bob", "bob/secret.txt", "bob/own.txt"}},
        {"carol", kCarol, true, {"alice", "alice/open.txt", "carol.txt"}},
        {"root", kRoot, true, {"alice", "alice/open.txt"}},
        {"unknown", kUnknown, true, {"alice", "alice/open.txt"}},
        {"unknown, without everyone", kUnknown, true, {"alice", "alice/open.txt"}, "S-1-22-1-4999"},
    };
    for (const Case& c : cases) {
        for (Road road : {Road::kBrowse, Road::kFind, Road::kAllVersions, Road::kRestore, Road::kListMedia,
                          Road::kFindByGuid, Road::kFolderSizes}) {
            SCOPED_TRACE(std::string(c.requester) + (c.strict ? ", strict, " : ", not strict, ") + NameOf(road));
            EXPECT_EQ(Seen(road, c), Expected(road, c.seen));
        }
    }
}

}  // namespace
}  // namespace I2::BrowseRoad

namespace I2::BrowseRoad {
namespace {

// A filtered browse with folder sizes, where a folder the requester may see leads to a match only
// through a folder it may not: /open holds bob's folder and a file that does not match.
class AclFolderSizesTest : public BrowseRoadSuite {
protected:
    static void SetUpTestSuite() {
        PlayedJob job;
        job.items = {Folder("", kRoot, 0755), Folder("/open", kRoot, 0755), Folder("/open/bobs", kBob, 0700),
                     File("/open/bobs/shared.txt", kBob, 0644, 11), File("/open/plain.dat", kRoot, 0644, 12)};
        PlayEachAtItsTime("acl-folder-sizes", {job});
    }
};

TEST_F(AclFolderSizesTest, AFolderLeadingOnlyThroughAHiddenOneListsNothingElse) {
    struct Level {
        const char* folder;
        std::vector<std::string> paths;  // below the tree
    };
    const Level levels[] = {{"", {"open"}}, {"/open", {}}, {"/open/bobs", {"open/bobs/shared.txt"}}};
    int asked = 0;
    for (const Level& level : levels) {
        SCOPED_TRACE(std::string("level ") + level.folder);
        RequestBuilder builder = RequestBuilder::Browse(kTree + std::string(level.folder));
        builder.DataQuery("q", 0, 100, {databrowse::FBF_NAME}, 1);
        builder.Criterion(databrowse::FBF_NAME, 5, {"*.txt"});
        builder.Option(databrowse::BrowseOptions::kFiltered, 1);
        builder.UserAccess(Utils::UnixUserAccessInfo(kAlice, {kAlice})).StrictAcl(0);
        const Received received = Send(std::move(builder), m_session + "-" + std::to_string(++asked));
        std::vector<std::string> paths;
        for (const std::string& path : PathsOf(received)) paths.push_back(path.substr(std::string(kTree).size() + 1));
        EXPECT_EQ(paths, level.paths);
        EXPECT_EQ(received.failure, "");
    }
}

}  // namespace
}  // namespace I2::BrowseRoad

namespace I2::BrowseRoad {
namespace {

// A folder of bob's backed up in full, then handed to alice and backed up again incrementally.
class AclFolderHistoryTest : public BrowseRoadSuite {
protected:
    static constexpr int64_t kFullTime = 1700000000;
    static constexpr int64_t kIncrementalTime = 1700001000;
    static void SetUpTestSuite() {
        PlayedJob full;
        full.backupTime = kFullTime;
        full.items = {Folder("", kRoot, 0755), Folder("/handed", kBob, 0700), File("/handed/f.txt", kBob, 0600, 11)};
        PlayedJob incremental;
        incremental.jobId = 2;
        incremental.backupType = 0x4;
        incremental.backupTime = kIncrementalTime;
        incremental.items = {Folder("/handed", kAlice, 0755)};
        PlayEachAtItsTime("acl-folder-history", {full, incremental});
    }
};

TEST_F(AclFolderHistoryTest, ANonRecursiveRestoreSendsNoFolderVersionTheRequesterMayNotSee) {
    const std::string folder = std::string(kTree) + "/handed";
    // What all versions shows alice of the folder: the incremental's version alone.
    RequestBuilder versions = RequestBuilder::AllVersions(folder);
    versions.UserAccess(Utils::UnixUserAccessInfo(kAlice, {kAlice})).StrictAcl(0);
    const Received shown = Send(std::move(versions), m_session + "-versions");
    ASSERT_EQ(shown.items.size(), 1u);
    EXPECT_EQ(shown.items[0].get(databrowse::BrowseData::kMtime), kIncrementalTime);

    RequestBuilder restore = RequestBuilder::Restore(folder);
    restore.Option(databrowse::BrowseOptions::kNonRecursive, 1);
    restore.UserAccess(Utils::UnixUserAccessInfo(kAlice, {kAlice})).StrictAcl(0);
    const Received restored = Send(std::move(restore), m_session + "-restore");
    EXPECT_EQ(restored.failure, "");
    std::vector<int64_t> times;
    for (const databrowse::BrowseData& item : restored.items) times.push_back(item.get(databrowse::BrowseData::kMtime));
    EXPECT_EQ(times, std::vector<int64_t>{kIncrementalTime});
}

}  // namespace
}  // namespace I2::BrowseRoad
