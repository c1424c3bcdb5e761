// The count of a database's current items when a view is counted whole: a node counts once when
// one of its versions (not the root's) was born in an ended image or the one ending, lies in an
// archive file that has not failed, and was not ended by an ended image or the one ending. Each case
// is one node under the root of a fresh index, counted as the commit first counts it and then as
// the count the commit kept reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "indexdb/CommonView.h"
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

void AddVersions(FSView& view, const std::vector<VersionOf>& versions) {
    uint32_t node = 0, parent = 0;
    bool isNew = false;
    ASSERT_TRUE(view.AddNode(kEnded, kGoodAfile, 100, "/item", "", "", "", "", '/', true, false, node, parent, isNew)
                    .IsSuccess());
    for (const VersionOf& version : versions) {
        FSVersionItem item;
        item.backupTime = 100;
        uint64_t id = 0;
        ASSERT_TRUE(
            view.AddVersionWithNodeLock(version.birth, version.afile, node, parent, "", item, false, false, isNew, &id)
                .IsSuccess());
        isNew = false;
        if (version.death == 0) continue;
        VersionTableCursor* row = view.GetVersionTable()->SearchByVersionId(id, kCompareExact);
        ASSERT_TRUE(row->IsOK());
        row->SetDeathImage(version.death);
        ASSERT_EQ(row->UpdateRecord(), 0);
    }
}

TEST(CurrentItemCountTest, ANodeCountsOnceWhenAVersionOfItIsCurrent) {
    const std::vector<CountCase> cases = {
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
    };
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

}  // namespace
