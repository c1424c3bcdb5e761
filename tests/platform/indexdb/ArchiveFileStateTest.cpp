// Whether a version's data is usable follows its archive file's state as the asking connection sees
// it at that moment: inside a write transaction, a state the same transaction changes (or a unit of
// it rolls back) is seen by the next check, though the checks of an unchanged transaction share
// what they read.
#include <gtest/gtest.h>

#include "indexdb/IndexTables.h"
#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::AddItem;
using IdxTest::OpenDatabase;
using IdxTest::TempDir;

constexpr uint32_t kAfile = 1;  // the archive file AddItem puts versions in

void AddArchiveFile(CommonView& common) {
    ArchiveFileTable& afiles = *common.GetArchiveFileTable();
    ArchiveFileTableCursor* record = afiles.NewRecord();
    record->SetAfileId(kAfile);
    record->SetAfileNumber(10);
    record->SetImageId(1);
    ASSERT_EQ(afiles.AddRecord(), kAddRecordAdded);
}

void SetFailed(CommonView& common, bool failed) {
    ArchiveFileTableCursor* afile = common.GetArchiveFileTable()->SearchByAfileId(kAfile, kCompareExact);
    ASSERT_TRUE(afile->IsOK());
    afile->SetIdxFlags(failed ? kAfileIdxFlagFailed : 0);
    ASSERT_EQ(afile->UpdateRecord(), 0);
}

// Usable as a plain check sees it, and as one accepting failed archive files does.
struct Usable {
    bool plain;
    bool acceptingFailed;
    bool operator==(const Usable& other) const {
        return plain == other.plain && acceptingFailed == other.acceptingFailed;
    }
};

Usable Check(FSView& view, uint64_t versionId) {
    VersionTableCursor* version = view.GetVersionTable()->SearchByVersionId(versionId, kCompareExact);
    EXPECT_TRUE(version->IsOK());
    return {view.HasValidLocation(*version, nullptr, false, false),
            view.HasValidLocation(*version, nullptr, true, false)};
}

TEST(ArchiveFileStateTest, AStateChangedInsideAWriteTransactionIsSeenByTheNextCheck) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    AddArchiveFile(db.common);
    const uint64_t version = AddItem(view, "/a", false);
    ASSERT_NE(version, 0u);
    const Usable usable{true, true};
    const Usable failed{false, true};

    IndexTransaction unit(db.common.GetStoreShared());
    ASSERT_TRUE(unit.Begin().IsSuccess());
    EXPECT_EQ(Check(view, version), usable);
    SetFailed(db.common, true);
    EXPECT_EQ(Check(view, version), failed);
    {
        // A unit that makes it usable again, then rolls back: failed, as before the unit.
        IndexTransaction inner(db.common.GetStoreShared());
        ASSERT_TRUE(inner.Begin().IsSuccess());
        SetFailed(db.common, false);
        EXPECT_EQ(Check(view, version), usable);
    }
    EXPECT_EQ(Check(view, version), failed);
    unit.Rollback();
    EXPECT_EQ(Check(view, version), usable);
}

}  // namespace
