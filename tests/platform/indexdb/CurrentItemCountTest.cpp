// The count of a database's current items: a node counts once when its newest version that counts
// (not the root's; born in an ended image or the one ending, in an archive file that has not failed)
// was not ended by an ended image or the one ending. Each case is one node under the
// root of a fresh index, counted as the commit first counts it (whole, or from what the ending job
// changed since the count a commit before kept) and then as the count the commit kept reads back.
// A tally the commit's walk takes of every version counts the same, and is taken only while it still
// describes the view.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "indexdb/CommonView.h"
#include "indexdb/CurrentItemTally.h"
#include "indexdb/IndexStore.h"
#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::OpenDatabase;
using IdxTest::TempDir;

constexpr uint32_t kEnded = 1;        // an image whose job ended
constexpr uint32_t kOpen = 2;         // an image whose job is still running
constexpr uint32_t kEnding = 3;       // the image whose commit counts
constexpr uint32_t kEndedLater = 4;   // another ended image
constexpr uint32_t kNoSuchImage = 9;
constexpr uint32_t kGoodAfile = 1;
constexpr uint32_t kFailedAfile = 2;

struct VersionOf {
    uint32_t birth;
    uint32_t death;  // 0: not ended
    uint32_t afile = kGoodAfile;
};

struct CountCase {
    const char* name;
    std::vector<VersionOf> versions;  // of one node, oldest first
    uint64_t expected;
};

// A good and a failed archive file, of the ended image.
void AddArchiveFiles(CommonView& common) {
    for (uint32_t id : {kGoodAfile, kFailedAfile}) {
        ArchiveFileTable& afiles = *common.GetArchiveFileTable();
        ArchiveFileTableCursor* record = afiles.NewRecord();
        record->SetAfileId(id);
        record->SetAfileNumber(10 + id);
        record->SetImageId(kEnded);
        record->SetIdxFlags(id == kFailedAfile ? kAfileIdxFlagFailed : 0);
        ASSERT_EQ(afiles.AddRecord(), kAddRecordAdded);
    }
}

void MakeImagesAndArchiveFiles(CommonView& common) {
    for (uint32_t job = 1; job <= kEndedLater; ++job) {
        uint32_t image = 0;
        ASSERT_TRUE(common.GetOrCreateImage(job, 0, 0x4, 100 * job, "", image).IsSuccess());
        ASSERT_EQ(image, job);
        if (image == kOpen || image == kEnding) continue;
        ImageTableCursor* row = common.GetImageTable()->SearchByImageId(image, kCompareExact);
        ASSERT_TRUE(row->IsOK());
        row->SetEndTime(100 * job + 50);
        ASSERT_EQ(row->UpdateRecord(), 0);
    }
    AddArchiveFiles(common);
}

// Adds versions of the node of path (made when new); their ids go to ids when given.
void AddVersions(FSView& view, const std::vector<VersionOf>& versions, const std::string& path = "/item",
                 std::vector<uint64_t>* ids = nullptr) {
    uint32_t node = 0, parent = 0;
    bool isNew = false;
    ASSERT_TRUE(view.AddNode(kEnded, kGoodAfile, 100, path, "", "", "", "", '/', true, false, node, parent, isNew)
                    .IsSuccess());
    for (const VersionOf& version : versions) {
        FSVersionItem item;
        item.backupTime = 100;
        uint64_t id = 0;
        ASSERT_TRUE(
            view.AddVersionWithNodeLock(version.birth, version.afile, node, parent, "", item, false, false, isNew, &id)
                .IsSuccess());
        isNew = false;
        if (ids != nullptr) ids->push_back(id);
        if (version.death == 0) continue;
        VersionTableCursor* row = view.GetVersionTable()->SearchByVersionId(id, kCompareExact);
        ASSERT_TRUE(row->IsOK());
        row->SetDeathImage(version.death);
        ASSERT_EQ(row->UpdateRecord(), 0);
    }
}

std::vector<CountCase> CountCases() {
    return {
        {"born in an ended image", {{kEnded, 0}}, 1},
        {"born in the image ending", {{kEnding, 0}}, 1},
        {"born in an open image", {{kOpen, 0}}, 0},
        {"born in no image there is", {{kNoSuchImage, 0}}, 0},
        {"in a failed archive file", {{kEnded, 0, kFailedAfile}}, 0},
        {"ended by an ended image", {{kEnded, kEndedLater}}, 0},
        {"ended by the image ending", {{kEnded, kEnding}}, 0},
        {"ended by an open image", {{kEnded, kOpen}}, 1},
        {"ended by no image there is", {{kEnded, kNoSuchImage}}, 1},
        {"ended, then born again", {{kEnded, kEndedLater}, {kEndedLater, 0}}, 1},
        {"two current versions", {{kEnded, 0}, {kEnding, 0}}, 1},
        {"only its version in a failed archive file current", {{kEnded, kEndedLater}, {kEnding, 0, kFailedAfile}}, 0},
        // A change leaves the older version unended; a delete ends the newer only.
        {"changed, then ended", {{kEnded, 0}, {kEndedLater, kEnding}}, 0},
        {"changed, then ended by an open image", {{kEnded, 0}, {kEndedLater, kOpen}}, 1},
        {"its newer version, in a failed archive file, ended", {{kEnded, 0}, {kEndedLater, kEnding, kFailedAfile}}, 1},
    };
}

// A walk of the commit's unit over every version of view, newest first, tallied and kept for the
// count; the tally's own count.
uint64_t TallyEveryVersion(CommonView& common, FSView& view) {
    std::unique_ptr<CurrentItemTally> tally;
    EXPECT_TRUE(common.BeginCurrentItemTally(kEnding, tally).IsSuccess());
    if (!tally) {
        ADD_FAILURE() << "no tally inside a unit";
        return UINT64_MAX;
    }
    VersionTable& versions = *view.GetVersionTable();
    auto cursor = versions.NewCursor();
    versions.ScanOrder(*cursor, VersionTable::kById, 1);
    for (; cursor->IsOK(); ++*cursor) {
        tally->Take(cursor->GetNodeId(), cursor->GetParentId(), cursor->GetBirthImage(), cursor->GetAfileId(),
                    cursor->GetDeathImage(), cursor->GetIdxFlags());
    }
    const uint64_t count = tally->Count();
    common.KeepCurrentItemTally(versions, std::move(tally));
    return count;
}

TEST(CurrentItemCountTest, ANodeCountsOnceWhenAVersionOfItIsCurrent) {
    const std::vector<CountCase> cases = CountCases();
    for (const CountCase& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir dir;
        OpenDatabase db(dir.Path());
        MakeImagesAndArchiveFiles(db.common);
        AddVersions(*db.views[0], test.versions);

        uint64_t counted = 0;
        ASSERT_TRUE(db.common.CountCurrentItems(kEnding, counted).IsSuccess());
        EXPECT_EQ(counted, test.expected) << "counted whole";
        ASSERT_TRUE(db.common.UpdateCurrentItemCount(kEnding).IsSuccess());
        uint64_t kept = 0;
        ASSERT_TRUE(db.common.CountCurrentItems(kEnding, kept).IsSuccess());
        EXPECT_EQ(kept, test.expected) << "as kept";
    }
}

TEST(CurrentItemCountTest, ATallyOfEveryVersionCountsAsTheWholeCount) {
    for (const CountCase& test : CountCases()) {
        SCOPED_TRACE(test.name);
        TempDir dir;
        OpenDatabase db(dir.Path());
        MakeImagesAndArchiveFiles(db.common);
        AddVersions(*db.views[0], test.versions);

        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        EXPECT_EQ(TallyEveryVersion(db.common, *db.views[0]), test.expected) << "tallied";
        ASSERT_TRUE(db.common.UpdateCurrentItemCount(kEnding).IsSuccess());
        ASSERT_TRUE(unit.Commit().IsSuccess());
        uint64_t kept = 0;
        ASSERT_TRUE(db.common.CountCurrentItems(kEnding, kept).IsSuccess());
        EXPECT_EQ(kept, test.expected) << "as kept";
    }
}

// A tally kept of a view that changed since is not taken: the view is counted whole. One node with a
// version of the open image is not current when the tally is taken; each change makes it current.
TEST(CurrentItemCountTest, ATallyThatNoLongerDescribesTheViewIsNotTaken) {
    struct StaleCase {
        const char* name;
        bool newUnit;  // the change and the count in a unit after the tally's
        void (*change)(OpenDatabase& db);
    };
    const std::vector<StaleCase> cases = {
        {"a version added since", false,
         [](OpenDatabase& db) { AddVersions(*db.views[0], {{kEnding, 0}}); }},
        {"the open image ended since", false,
         [](OpenDatabase& db) {
             ImageTableCursor* row = db.common.GetImageTable()->SearchByImageId(kOpen, kCompareExact);
             ASSERT_TRUE(row->IsOK());
             row->SetEndTime(250);
             ASSERT_EQ(row->UpdateRecord(), 0);
         }},
        {"kept in an earlier unit, a version's image changed since", true,
         [](OpenDatabase& db) {
             VersionTableCursor* row = db.views[0]->GetVersionTable()->SearchByVersionId(1, kCompareExact);
             ASSERT_TRUE(row->IsOK());
             row->SetBirthImage(kEnded);
             ASSERT_EQ(row->UpdateRecord(), 0);
         }},
    };
    for (const StaleCase& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir dir;
        OpenDatabase db(dir.Path());
        MakeImagesAndArchiveFiles(db.common);
        AddVersions(*db.views[0], {{kOpen, 0}});

        auto unit = std::make_unique<IndexTransaction>(db.common.GetStoreShared());
        ASSERT_TRUE(unit->Begin().IsSuccess());
        EXPECT_EQ(TallyEveryVersion(db.common, *db.views[0]), 0u);
        if (test.newUnit) {
            ASSERT_TRUE(unit->Commit().IsSuccess());
            unit = std::make_unique<IndexTransaction>(db.common.GetStoreShared());
            ASSERT_TRUE(unit->Begin().IsSuccess());
        }
        test.change(db);
        ASSERT_TRUE(db.common.UpdateCurrentItemCount(kEnding).IsSuccess());
        ASSERT_TRUE(unit->Commit().IsSuccess());
        uint64_t kept = 0;
        ASSERT_TRUE(db.common.CountCurrentItems(kEnding, kept).IsSuccess());
        EXPECT_EQ(kept, 1u);
    }
}

struct JobChangeCase {
    const char* name;
    std::vector<VersionOf> before;  // of one node, oldest first, counted and kept by a commit before
    std::vector<size_t> ended;      // the versions of before the ending job ends
    std::vector<VersionOf> added;   // born in the ending job
    uint64_t expected;
};

// The change the ending job made, taken as the commit's folder-size walk takes it: every version of
// each node with a version born since the count was kept or ended by the job, node by node; kept for
// the count.
void WalkJobChange(CommonView& common, FSView& view) {
    VersionTable& versions = *view.GetVersionTable();
    std::unique_ptr<CurrentItemChange> change;
    ASSERT_TRUE(common.BeginCurrentItemChange(versions, kEnding, change).IsSuccess());
    ASSERT_TRUE(change) << "no change inside a unit, after a kept count";
    std::set<uint32_t> touched;
    auto cursor = versions.NewCursor();
    for (versions.ScanOrder(*cursor, VersionTable::kById, 0); cursor->IsOK(); ++*cursor) {
        if (cursor->GetVersionId() > change->MaxVersion() || cursor->GetDeathImage() == kEnding) {
            touched.insert(cursor->GetNodeId());
        }
    }
    for (uint32_t node : touched) {
        change->BeginNode();
        for (versions.ScanOrder(*cursor, VersionTable::kById, 0); cursor->IsOK(); ++*cursor) {
            if (cursor->GetNodeId() != node) continue;
            change->Take(cursor->GetVersionId(), cursor->GetParentId(), cursor->GetBirthImage(),
                         cursor->GetAfileId(), cursor->GetDeathImage(), cursor->GetIdxFlags());
        }
        change->EndNode();
    }
    common.KeepCurrentItemChange(versions, std::move(change));
}

// An index with versions before (added by addBefore, or those of one node) and the count a commit
// of kEnded kept of them (unless keptByACommit is false), then the ending job's image.
template <class AddBefore>
void CountBeforeTheJob(OpenDatabase& db, AddBefore addBefore, bool keptByACommit = true) {
    for (uint32_t job : {kEnded, kOpen}) {
        uint32_t image = 0;
        ASSERT_TRUE(db.common.GetOrCreateImage(job, 0, 0x4, 100 * job, "", image).IsSuccess());
        ASSERT_EQ(image, job);
    }
    ImageTableCursor* ended = db.common.GetImageTable()->SearchByImageId(kEnded, kCompareExact);
    ASSERT_TRUE(ended->IsOK());
    ended->SetEndTime(150);
    ASSERT_EQ(ended->UpdateRecord(), 0);
    AddArchiveFiles(db.common);
    addBefore();
    if (keptByACommit) {
        ASSERT_TRUE(db.common.UpdateCurrentItemCount(kEnded).IsSuccess());
    }
    uint32_t image = 0;
    ASSERT_TRUE(db.common.GetOrCreateImage(kEnding, 0, 0x4, 300, "", image).IsSuccess());
    ASSERT_EQ(image, kEnding);
}

void CountBeforeTheJob(OpenDatabase& db, const std::vector<VersionOf>& before) {
    CountBeforeTheJob(db, [&] { AddVersions(*db.views[0], before); });
}

// The version ids of the ending job ends (of before, by index) get their death.
void EndVersions(FSView& view, const std::vector<uint64_t>& ids, const std::vector<size_t>& ended) {
    for (size_t index : ended) {
        VersionTableCursor* row = view.GetVersionTable()->SearchByVersionId(ids[index], kCompareExact);
        ASSERT_TRUE(row->IsOK());
        row->SetDeathImage(kEnding);
        ASSERT_EQ(row->UpdateRecord(), 0);
    }
}

// The ending job's commit counts (from its walked change, or reading its nodes itself); kept is the
// count it kept.
void CountAtTheJobsCommit(OpenDatabase& db, bool walked, uint64_t& kept) {
    IndexTransaction unit(db.common.GetStoreShared());
    ASSERT_TRUE(unit.Begin().IsSuccess());
    if (walked) WalkJobChange(db.common, *db.views[0]);
    ASSERT_TRUE(db.common.UpdateCurrentItemCount(kEnding).IsSuccess());
    ASSERT_TRUE(unit.Commit().IsSuccess());
    ASSERT_TRUE(db.common.CountCurrentItems(kEnding, kept).IsSuccess());
}

std::vector<JobChangeCase> JobChangeCases() {
    return {
        {"a file changed", {{kEnded, 0}}, {0}, {{kEnding, 0}}, 1},
        {"a new file", {}, {}, {{kEnding, 0}}, 1},
        {"a file deleted", {{kEnded, 0}}, {0}, {}, 0},
        {"a file changed into a failed archive file", {{kEnded, 0}}, {0}, {{kEnding, 0, kFailedAfile}}, 0},
        {"a file of a failed archive file sent again", {{kEnded, 0, kFailedAfile}}, {0}, {{kEnding, 0}}, 1},
        {"a file only an open job has, sent again", {{kOpen, 0}}, {}, {{kEnding, 0}}, 1},
        {"a file an open job ended, sent again", {{kEnded, kOpen}}, {}, {{kEnding, 0}}, 1},
        {"a file an open job ended, deleted", {{kEnded, kOpen}}, {0}, {}, 0},
        // A file changed, then deleted: its older version was never ended.
        {"a file with two versions, the newer deleted", {{kEnded, 0}, {kEnded, 0}}, {1}, {}, 0},
        {"a file with two versions, the older ended", {{kEnded, 0}, {kEnded, 0}}, {0}, {}, 1},
        {"a file sent twice", {{kEnded, 0}}, {0}, {{kEnding, 0}, {kEnding, 0}}, 1},
    };
}

TEST(CurrentItemCountTest, ACountKeptFromAJobsChangesCountsTheNodesItTouched) {
    const std::vector<JobChangeCase> cases = JobChangeCases();
    for (const bool walked : {false, true}) {
        for (const JobChangeCase& test : cases) {
            SCOPED_TRACE(std::string(test.name) + (walked ? ", its change walked" : ", its nodes read by the count"));
            TempDir dir;
            OpenDatabase db(dir.Path());
            FSView& view = *db.views[0];
            CountBeforeTheJob(db, test.before);

            // The ending job: the versions it ends, then those it adds.
            for (size_t index : test.ended) {
                // The node's versions are the index's first, in the order added.
                VersionTableCursor* row = view.GetVersionTable()->SearchByVersionId(index + 1, kCompareExact);
                ASSERT_TRUE(row->IsOK());
                ASSERT_EQ(row->GetBirthImage(), test.before[index].birth);
                row->SetDeathImage(kEnding);
                ASSERT_EQ(row->UpdateRecord(), 0);
            }
            AddVersions(view, test.added);
            uint64_t kept = 0;
            CountAtTheJobsCommit(db, walked, kept);
            EXPECT_EQ(kept, test.expected);
        }
    }
}

// An index written before kept its count under another key, by a rule that took a node by any
// unended version: a file changed and then deleted counted there. That count is not read: the view
// is counted whole once.
TEST(CurrentItemCountTest, ACountKeptByTheEarlierRuleIsNotRead) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    CountBeforeTheJob(
        db,
        [&] {
            AddVersions(view, {{kEnded, 0}, {kEnded, kEnded}});
            // What the earlier rule kept after that job; it would still hold for the next commit.
            KeptBasis earlier;
            earlier.value = 1;
            earlier.maxVersion = 2;
            earlier.maxImage = kOpen;
            earlier.ids = {kFailedAfile};
            earlier.openImages = {{kOpen, 0}};
            const std::string key = "current items " + view.GetVersionTable()->GetTableName();
            ASSERT_TRUE(db.common.GetStore()->SetKeptState(key, EncodeKeptBasis(earlier)).IsSuccess());
        },
        false);

    uint64_t kept = 0;
    CountAtTheJobsCommit(db, false, kept);
    EXPECT_EQ(kept, 0u);
}

// Every case's node in one index, the job's changes to all of them counted at one commit: each
// node's change is its own, whatever the nodes beside it (settled or not) read before it.
TEST(CurrentItemCountTest, AJobsChangesToManyNodesCountAsEachNodesOwn) {
    // A case whose job ends a version an open image had ended changes what the count kept of that
    // image: the view is then counted whole, and the case stays with those counted one node apart.
    std::vector<JobChangeCase> cases = JobChangeCases();
    std::erase_if(cases, [](const JobChangeCase& test) {
        return std::any_of(test.ended.begin(), test.ended.end(),
                           [&](size_t index) { return test.before[index].death != 0; });
    });
    uint64_t expected = 0;
    for (const JobChangeCase& test : cases) expected += test.expected;
    // Nodes the job leaves alone, current and not, among those it touches.
    const std::vector<VersionOf> untouched[] = {{{kEnded, 0}}, {{kOpen, 0}}};
    expected += (cases.size() + 1) / 2;
    for (const bool walked : {false, true}) {
        SCOPED_TRACE(walked ? "its change walked" : "its nodes read by the count");
        TempDir dir;
        OpenDatabase db(dir.Path());
        FSView& view = *db.views[0];
        std::vector<std::vector<uint64_t>> ids(cases.size());
        const auto path = [](size_t index) { return "/item" + std::to_string(index); };
        CountBeforeTheJob(db, [&] {
            for (size_t i = 0; i < cases.size(); ++i) {
                AddVersions(view, cases[i].before, path(i), &ids[i]);
                AddVersions(view, untouched[i % 2], path(i) + "-beside");
            }
        });
        for (size_t i = 0; i < cases.size(); ++i) EndVersions(view, ids[i], cases[i].ended);
        // The job's versions come in the order of the nodes, backwards: by id they lie apart from
        // their nodes' earlier ones.
        for (size_t i = cases.size(); i-- > 0;) AddVersions(view, cases[i].added, path(i));
        uint64_t kept = 0;
        CountAtTheJobsCommit(db, walked, kept);
        EXPECT_EQ(kept, expected);
    }
}

// A job's change walked before the view changed again is not taken: the count reads the job's nodes
// itself. A file only an open job has is not current when the walk finds the job changed nothing;
// each change after the walk makes it current.
TEST(CurrentItemCountTest, AJobsChangeThatNoLongerDescribesTheViewIsNotTaken) {
    struct StaleCase {
        const char* name;
        void (*change)(OpenDatabase& db);
    };
    const std::vector<StaleCase> cases = {
        {"a version added since", [](OpenDatabase& db) { AddVersions(*db.views[0], {{kEnding, 0}}); }},
        {"the open image ended since",
         [](OpenDatabase& db) {
             ImageTableCursor* row = db.common.GetImageTable()->SearchByImageId(kOpen, kCompareExact);
             ASSERT_TRUE(row->IsOK());
             row->SetEndTime(250);
             ASSERT_EQ(row->UpdateRecord(), 0);
         }},
    };
    for (const StaleCase& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir dir;
        OpenDatabase db(dir.Path());
        CountBeforeTheJob(db, {{kOpen, 0}});

        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        WalkJobChange(db.common, *db.views[0]);
        test.change(db);
        ASSERT_TRUE(db.common.UpdateCurrentItemCount(kEnding).IsSuccess());
        ASSERT_TRUE(unit.Commit().IsSuccess());
        uint64_t kept = 0;
        ASSERT_TRUE(db.common.CountCurrentItems(kEnding, kept).IsSuccess());
        EXPECT_EQ(kept, 1u);
    }
}

}  // namespace
