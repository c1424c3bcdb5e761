// The byte extent bitmap of a played extent view (GenerateIdxExtentBitmap, InspectBitmap) and the
// file-system extent validation a data validation runs (ValidateExtents), called as their callers
// call them, on an index whose block-level job sent extents into two components.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/EvDebug.h"
#include "base/IdxUtils.h"
#include "base/EvLogSink.h"
#include "core/BackupTypes.h"
#include "core/ExtentValidationRefusal.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/DbView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"
#include "snapshot/ExtentBitmap.h"
#include "support/PlayedIndexSuite.h"

namespace I2 {
namespace {

using IdxTest::ExtentAt;
using IdxTest::PlayedIndex;
using IdxTest::PlayedJob;

// Checks the bitmap bytes, error numbers, error texts and log lines against one index that is
// played once and shared by the tests through s_index. The application object in it keeps a plain
// pointer to the current job, so the tests steer the code by swapping that pointer: m_job for a
// normal run, null for no job, a local job with its quit flag set for a quit. Extents and RowOf
// supply the view and start row for bitmap generation, while Validate builds the request for
// validation. Views opened by one test can still be open in the next, and a swapped job must be
// replaced before it is destroyed.
class ExtentBitmapTest : public IdxTest::PlayedIndexSuite {
protected:
    // Component "a" holds extents 0, 7 and 8; component "b" extent 7 alone. "c" has no extent view.
    static void SetUpTestSuite() {
        PlayedJob job;
        job.backupType = kBackupTypeFull | kBackupTypeBlockLevel;
        job.items = {IdxTest::MountPointItem("/vol")};
        job.extentComponents = {{"a", {ExtentAt(0, 10000), ExtentAt(7, 20000), ExtentAt(8, 30000)}},
                                {"b", {ExtentAt(7, 10000)}}};
        PlaySuiteIndex(29, "extent-bitmap", {job});
    }
    void SetUp() override {
        PlayedIndexSuite::SetUp();
        s_index->App().SetJobInfoObject(&m_job);
    }
    // Clears the pointer because m_job dies with the fixture while the application object lives on
    // for the next test.
    void TearDown() override { s_index->App().SetJobInfoObject(nullptr); }

    // Reports a failed open with EXPECT, since gtest's ASSERT macros cannot be used in a function
    // that returns a value; the caller then goes on with whatever pointer was left.
    ExtentView* Extents(const std::string& component) {
        ExtentView* view = nullptr;
        KeskError err = s_index->App().OpenExtentView(kExtentViewId, component, view, false);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        return view;
    }
    // The row id of the first copy of extent id in the component.
    uint64_t RowOf(const std::string& component, uint32_t id) {
        // Copy number 0 with a next-up comparison lands on the lowest copy of the id. The id found
        // is not compared with the one asked for, so pass only ids the component holds.
        ExtentTableCursor* row = Extents(component)->GetExtentTable()->SearchByExtentIdOrder(id, 0, kCompareNextUp);
        EXPECT_TRUE(row->IsOK());
        return row->GetId();
    }
    // Adds one entry per name in the order given, so a test can hand over ids unsorted; an empty
    // vector leaves the component list unset. Only the error is returned, the response is dropped.
    KeskError Validate(const std::vector<std::string>& components) {
        DbCache* cache = nullptr;
        KeskError err = IdxCTreeDbManager::Instance()->GetDbCache(
            db_params_t(PlayedIndex::kBackupSet, PlayedIndex::kDbName), cache);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        Indexing::ExtentValidationInfo info;
        for (const std::string& component : components) {
            info.edit(Indexing::ExtentValidationInfo::kComponents)
                .add()
                .set(Indexing::ComponentExtentBitmap::kComponentId, component);
        }
        Indexing::DbProps props;
        VersionFilters_t filters;
        Indexing::ExtentValidationResp answer;
        return s_index->App().ValidateExtents(cache, &info, props, filters, &answer);
    }

    BackupJobInfo m_job{"bitmap-job", PlayedIndex::kBackupSet, PlayedIndex::kDbName, 1};
};

TEST_F(ExtentBitmapTest, BitmapsOfTheValidExtents) {
    struct Case {
        const char* name;
        std::string component;
        std::optional<uint32_t> startAtExtent;  // the row of that extent's first copy; none: every row
        // In bytes; 0 has the size worked out from the largest extent id.
        uint64_t size;
        bool quit;
        int errorCode;
        std::vector<unsigned char> expected;
        const char* logged;
    };
    // Extent n is bit n % 8, lowest bit first, of byte n / 8. Extents 0 and 7 give 1 + 128 = 129
    // in byte 0, and extent 8 gives 1 in byte 1. A derived size is 8 / 8 + 1 = 2 bytes for "a" and
    // 7 / 8 + 1 = 1 for "b". The quit case still expects two zero bytes: the bitmap is sized
    // before the quit ends the run.
    const Case cases[] = {
        {"extents 0, 7 and 8", "a", std::nullopt, 0, false, 0, {129, 1}, "Set Extents [0, 7, 8, ]"},
        {"sized from the largest id 7", "b", std::nullopt, 0, false, 0, {128}, "Set Extents [7, ]"},
        {"from a start row", "a", 8u, 0, false, 0, {0, 1}, "Set Extents [8, ]"},
        {"an id beyond the size given is left out", "a", std::nullopt, 1, false, 0, {129},
         "Extent [8] lies beyond the bitmap of [1] bytes"},
        {"a size larger than the ids need", "b", std::nullopt, 3, false, 0, {128, 0, 0}, "Set Extents [7, ]"},
        {"a quit", "a", std::nullopt, 0, true, 1001, {0, 0}, "Set Extents []"},
    };
    // The debug level is a global default, so the old value is kept and put back after the loop.
    const int level = EvDebug::GetDefaultDebugLevel();
    EvDebug::SetDefaultDebugLevel(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackupJobInfo job("bitmap-case", PlayedIndex::kBackupSet, PlayedIndex::kDbName, 1);
        if (c.quit) job.SetQuitFlag();
        // This job lives for one iteration only; the next iteration, or the reset after the loop,
        // replaces the pointer before it is used again.
        s_index->App().SetJobInfoObject(&job);
        const uint64_t start = c.startAtExtent ? RowOf(c.component, *c.startAtExtent) : 0;
        EvLogCapture logs;
        std::vector<unsigned char> bitmap;
        VersionFilters_t filters;
        KeskError err = GenerateIdxExtentBitmap(s_index->App(), Extents(c.component), filters, start, bitmap, c.size,
                                                nullptr);
        EXPECT_EQ(err.GetErrNo(), c.errorCode) << err.AsString();
        if (c.quit) EXPECT_EQ(err.GetText(), "Quit received.");
        EXPECT_EQ(bitmap, c.expected);
        // Runs after a quit too, where the zeroed bitmap must log an empty list.
        InspectBitmap(bitmap.data(), bitmap.size());
        // The capture spans both calls: the "Set Extents" lines describe the finished bitmap,
        // while the line about extent 8 must come from generation, as InspectBitmap sees only the
        // bytes.
        EXPECT_TRUE(logs.Contains(c.logged));
    }
    EvDebug::SetDefaultDebugLevel(level);
    s_index->App().SetJobInfoObject(&m_job);
}

TEST_F(ExtentBitmapTest, ABitmapNeedsAJobAndExtentsToSizeItFrom) {
    std::vector<unsigned char> bitmap;
    VersionFilters_t filters;
    s_index->App().SetJobInfoObject(nullptr);
    KeskError err = GenerateIdxExtentBitmap(s_index->App(), Extents("a"), filters, 0, bitmap, 0, nullptr);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_EQ(err.GetText(), "Error in fetching job info for validation");
    // With a job back in place, the next failure can only come from the start row.
    s_index->App().SetJobInfoObject(&m_job);
    // A row id the table does not hold.
    err = GenerateIdxExtentBitmap(s_index->App(), Extents("a"), filters, 999999, bitmap, 2, nullptr);
    EXPECT_EQ(err.GetErrNo(), 1001);
}

TEST_F(ExtentBitmapTest, ValidationEndsWithTheFirstComponentInIdOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> components;
        int errorCode;
        std::string text;
    };
    // Ids are taken in sorted order, not request order: "a" comes before "c" and is refused, while
    // "0" comes before "b" and fails for its absent view, although "b" has one. The asterisks in
    // the last text are literal characters, as the texts are compared whole.
    const Case cases[] = {
        {"none named", {}, 0, ""},
        {"one with its extent view: refused", {"a"}, kExtentsFailedValidation,
         "Zemlo platform is not supported for running Block Level Backups"},
        {"the first by id has a view, the later none", {"c", "a"}, kExtentsFailedValidation,
         "Zemlo platform is not supported for running Block Level Backups"},
        {"the first by id has none", {"b", "0"}, 1001, "View*component [EXTENTVIEW*0] does not exists."},
    };
    // A view the validation opens is closed again.
    (void)s_index->App().CloseDbView(kExtentViewId, "a");  // always success
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KeskError err = Validate(c.components);
        EXPECT_EQ(err.GetErrNo(), c.errorCode) << err.AsString();
        EXPECT_EQ(err.GetText(), c.text);
        // Holds both ways: success and the 1001 error must not be taken for a refusal.
        EXPECT_EQ(IsBlockLevelValidationRefusal(err), c.errorCode == kExtentsFailedValidation);
        EXPECT_EQ(s_index->App().GetOpenDbViews().count(Utils::MangleViewComponentId(kExtentViewId, "a")), 0u);
    }
    // No view was made for the components without one.
    DbCache* cache = nullptr;
    ASSERT_TRUE(IdxCTreeDbManager::Instance()
                    ->GetDbCache(db_params_t(PlayedIndex::kBackupSet, PlayedIndex::kDbName), cache)
                    .IsSuccess());
    EXPECT_FALSE(cache->ViewIdComponentIdExists(Utils::MangleViewComponentId(kExtentViewId, "0")));
    EXPECT_FALSE(cache->ViewIdComponentIdExists(Utils::MangleViewComponentId(kExtentViewId, "c")));
}

// Component "a" would be refused if validation reached it, so getting 1001 instead shows that the
// job and its quit flag are checked first.
TEST_F(ExtentBitmapTest, ValidationAsksForABackupJobAndStopsAtAQuit) {
    s_index->App().SetJobInfoObject(nullptr);
    KeskError err = Validate({"a"});
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_EQ(err.GetText(), "Error in fetching job info for validation");
    BackupJobInfo quitting("quitting", PlayedIndex::kBackupSet, PlayedIndex::kDbName, 1);
    quitting.SetQuitFlag();
    s_index->App().SetJobInfoObject(&quitting);
    err = Validate({"a"});
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_EQ(err.GetText(), "Quit received.");
    // Needed before quitting goes out of scope, because TearDown runs only after that.
    s_index->App().SetJobInfoObject(&m_job);
}

}  // namespace
}  // namespace I2
