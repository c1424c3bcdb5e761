// A job's commit gives a version of the job to every folder above its versions that has no live
// version, and to no other folder, whether the job is a few items in many folders (its versions are
// read one by one) or many items in few folders (each folder is asked whether a version of the job
// lies below it).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "indexdb/JobCommitViewUpdates.h"
#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::AddItem;
using IdxTest::OpenDatabase;
using IdxTest::TempDir;

constexpr uint32_t kOldImage = 1;
constexpr uint32_t kJobImage = 2;
constexpr uint32_t kEndTime = 5000;

// The birth image of the newest version of path; 0 when it has none.
uint32_t NewestBirth(FSView& view, const std::string& path) {
    const uint32_t node = view.PathExists(path);
    if (node == 0) return 0;
    VersionTableCursor* version = view.GetVersionTable()->SearchByNodeOrderBy(node, UINT64_MAX, kCompareNextDown);
    if (!version->IsOK() || version->GetNodeId() != node) return 0;
    return version->GetBirthImage();
}

TEST(ParentFolderVersionTest, EveryFolderAboveTheJobsVersionsWithoutALiveOneGetsOneOfTheJob) {
    for (const int filesPerFolder : {1, 3, 60}) {
        SCOPED_TRACE("files per folder: " + std::to_string(filesPerFolder));
        TempDir dir;
        OpenDatabase db(dir.Path());
        FSView& view = *db.views[0];
        // An earlier job: the root and /kept have folder versions, /quiet only its file's.
        AddItem(view, "/", true, kOldImage);
        AddItem(view, "/kept", true, kOldImage);
        AddItem(view, "/kept/old.txt", false, kOldImage);
        AddItem(view, "/quiet/q.txt", false, kOldImage);
        for (int i = 0; i < filesPerFolder; ++i) {
            AddItem(view, "/kept/new/f" + std::to_string(i), false, kJobImage, 200);
            AddItem(view, "/fresh/deep/g" + std::to_string(i), false, kJobImage, 200);
        }
        // Another job's version written after this job's began.
        AddItem(view, "/late/l.txt", false, kOldImage);
        {
            IndexTransaction unit(db.common.GetStoreShared());
            ASSERT_TRUE(unit.Begin().IsSuccess());
            const KeskError err = UpdateParentPropertiesOnJobCommit(view, kJobImage, kEndTime, {7, 3}, '/', true, false);
            ASSERT_TRUE(err.IsSuccess()) << err.AsString();
            ASSERT_TRUE(unit.Commit().IsSuccess());
        }
        for (const char* path : {"/kept/new", "/fresh", "/fresh/deep"}) EXPECT_EQ(NewestBirth(view, path), kJobImage) << path;
        for (const char* path : {"/", "/kept"}) EXPECT_EQ(NewestBirth(view, path), kOldImage) << path;
        for (const char* path : {"/quiet", "/late"}) EXPECT_EQ(NewestBirth(view, path), 0u) << path;

        const std::string versions = view.GetVersionTable()->GetTableName();
        int64_t added = 0;
        ASSERT_TRUE(db.Store()
                        .QueryInt("SELECT count(*) FROM " + versions + " WHERE birth = ?1 AND flags = 1 AND mtime = ?2",
                                  {kJobImage, kEndTime}, added)
                        .IsSuccess());
        EXPECT_EQ(added, 3);
        int64_t inFirstAfile = 0;
        ASSERT_TRUE(db.Store()
                        .QueryInt("SELECT count(*) FROM " + versions + " WHERE birth = ?1 AND flags = 1 AND afile = 3",
                                  {kJobImage}, inFirstAfile)
                        .IsSuccess());
        EXPECT_EQ(inFirstAfile, 3);
    }
}

// Without the caller's answers, a folder's own versions say whether it is live: any version no image
// has ended, not only its newest, keeps it from getting one of the job. So it is whether the job's
// items lie in few of the view's folders (each folder asked on its own) or in most of them (every
// folder read at once).
TEST(ParentFolderVersionTest, AFolderWithAnyLiveVersionKeepsItsOwn) {
    constexpr uint32_t kEnder = 9;
    struct LiveCase {
        const char* name;
        std::vector<bool> ended;  // the folder's versions before the job, oldest first
        bool getsOne;
    };
    const std::vector<LiveCase> cases = {
        {"its only version ended", {true}, true},
        {"every version ended", {true, true, true}, true},
        {"its newest ended, an older one live", {false, true}, false},
        {"its newest live, an older one ended", {true, false}, false},
        {"a live one between ended ones", {true, false, true}, false},
    };
    for (const bool inMostFolders : {false, true}) {
        for (const LiveCase& test : cases) {
            SCOPED_TRACE(std::string(test.name) +
                         (inMostFolders ? ", the job in most folders" : ", the job in one folder"));
            TempDir dir;
            OpenDatabase db(dir.Path());
            FSView& view = *db.views[0];
            AddItem(view, "/", true, kOldImage);
            // A neighbour folder's versions around the folder's own, live: they must not answer for it.
            AddItem(view, "/before", true, kOldImage);
            for (const bool ended : test.ended) {
                const uint64_t id = AddItem(view, "/folder", true, kOldImage);
                if (!ended) continue;
                VersionTableCursor* version = view.GetVersionTable()->SearchByVersionId(id, kCompareExact);
                ASSERT_TRUE(version->IsOK());
                version->SetDeathImage(kEnder);
                ASSERT_EQ(version->UpdateRecord(), 0);
            }
            AddItem(view, "/after", true, kOldImage);
            AddItem(view, "/folder/file", false, kJobImage, 200);
            if (inMostFolders) {
                for (const char* path : {"/before/file", "/after/file"}) AddItem(view, path, false, kJobImage, 200);
            }
            IndexTransaction unit(db.common.GetStoreShared());
            ASSERT_TRUE(unit.Begin().IsSuccess());
            const KeskError err = UpdateParentPropertiesOnJobCommit(view, kJobImage, kEndTime, {3}, '/', true, false);
            ASSERT_TRUE(err.IsSuccess()) << err.AsString();
            ASSERT_TRUE(unit.Commit().IsSuccess());
            EXPECT_EQ(NewestBirth(view, "/folder"), test.getsOne ? kJobImage : kOldImage);
            for (const char* path : {"/", "/before", "/after"}) EXPECT_EQ(NewestBirth(view, path), kOldImage) << path;
        }
    }
}

// Answers from a table of folders, and notes which it was asked of.
class AnsweredLiveVersions : public FolderLiveVersions {
public:
    AnsweredLiveVersions(FSView& view, std::map<std::string, bool> answers) {
        for (const auto& [path, live] : answers) m_answers[view.PathExists(path)] = {path, live};
    }
    KeskError HasLiveVersion(uint32_t nodeId, bool& live) override {
        auto answer = m_answers.find(nodeId);
        live = answer != m_answers.end() && answer->second.second;
        asked.push_back(answer != m_answers.end() ? answer->second.first : "node " + std::to_string(nodeId));
        return KeskError();
    }
    std::vector<std::string> asked;

private:
    std::map<uint32_t, std::pair<std::string, bool>> m_answers;
};

TEST(ParentFolderVersionTest, TheCallersAnswerDecidesWhichFoldersGetAVersionEachAskedOnce) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    AddItem(view, "/", true, kOldImage);
    AddItem(view, "/kept", true, kOldImage);
    AddItem(view, "/kept/a/f1", false, kJobImage, 200);
    AddItem(view, "/kept/a/f2", false, kJobImage, 200);
    AddItem(view, "/kept/b/g1", false, kJobImage, 200);
    // /kept (live) and /kept/a (no version) are answered against what their versions say: the
    // answer is what counts.
    AnsweredLiveVersions answers(view, {{"/", true}, {"/kept", false}, {"/kept/a", true}, {"/kept/b", false}});
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        const KeskError err =
            UpdateParentPropertiesOnJobCommit(view, kJobImage, kEndTime, {3}, '/', true, false, &answers);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    for (const char* path : {"/kept", "/kept/b"}) EXPECT_EQ(NewestBirth(view, path), kJobImage) << path;
    EXPECT_EQ(NewestBirth(view, "/"), kOldImage);
    EXPECT_EQ(NewestBirth(view, "/kept/a"), 0u);
    const std::multiset<std::string> asked(answers.asked.begin(), answers.asked.end());
    EXPECT_EQ(asked, (std::multiset<std::string>{"/", "/kept", "/kept/a", "/kept/b"}));
}

}  // namespace
