// The extent walk as the block-level roads stack it: the extent rows of one component in id order,
// the copies of an id in the table's order, a copy in an archive file the filters hold invalid
// passed over, one copy per id, and the quit check. Rows are written by the extent view's own
// writer; validity is the application's.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/EvDebug.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "indexdb/CommonView.h"
#include "indexdb/DbView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/IndexTables.h"
#include "qualify/ExtentWalk.h"
#include "qualify/VersionRules.h"
#include "qualify/WalkStages.h"
#include "support/PlayedIndexSuite.h"

namespace I2 {
namespace {

constexpr uint64_t kValidAfile = 1;    // the played job's archive file
constexpr uint64_t kInvalidAfile = 2;  // made by the extent rows, left out of the filters

// The application's validity; the job asks to quit once the quit check has looked quitAfter times.
class QuittingRules final : public VersionRules {
public:
    QuittingRules(IdxFSApp& app, int quitAfter) : m_app(app), m_quitAfter(quitAfter) {}
    bool IsValidVersion(FSView* view, VersionTableCursor& version, VersionFilters_t& filters) override {
        return m_app.IsValidVersion(view, version, filters);
    }
    bool IsValidVersion(ExtentView* view, ExtentTableCursor& extent, VersionFilters_t& filters) override {
        return m_app.IsValidVersion(view, extent, filters);
    }
    bool IsVersionQualified(FSView* view, VersionTableCursor& version, VersionFilters_t& filters,
                            RequesterAccess& access) override {
        return m_app.IsVersionQualified(view, version, filters, access);
    }
    bool PassesQueryFilters(VersionTableCursor& version,
                            std::vector<databrowse::FilteredBrowseCriteriaValue>& criteria) override {
        return m_app.PassesQueryFilters(version, criteria);
    }
    bool ShouldQuitJob() override { return m_quitAfter >= 0 && ++m_asked > m_quitAfter; }

private:
    AppVersionRules m_app;
    const int m_quitAfter;  // -1: never
    int m_asked = 0;
};

struct Row {
    uint32_t extentId;
    uint64_t backupTime;
    uint64_t afileNumber;
};

class ExtentWalkTest : public IdxTest::PlayedIndexSuite {
protected:
    static void SetUpTestSuite() {
        IdxTest::PlayedJob job;
        job.items = {IdxTest::FileItem("/volume.img")};
        PlaySuiteIndex(29, "extent-walk", {job});
        s_index->ChangeInPlace();  // the tests add extent rows in place
    }

    // A new component of the extent view holding rows, added in the order given.
    ExtentView* ComponentOf(const std::string& component, const std::vector<Row>& rows) {
        ExtentView* extents = nullptr;
        const KeskError opened = s_index->App().OpenExtentView(kExtentViewId, component, extents, true);
        EXPECT_TRUE(opened.IsSuccess()) << opened.AsString();
        if (extents == nullptr) return nullptr;
        for (const Row& row : rows) {
            ExtentNodeItem item;
            item.extentId = row.extentId;
            item.backupTime = row.backupTime;
            item.afileNumber = row.afileNumber;
            item.size = 4096;
            EXPECT_TRUE(extents->AddExtentNode(item).IsSuccess());
        }
        return extents;
    }

    // Filters under which only the archive file numbered kValidAfile is valid.
    static VersionFilters_t ValidFilters(ExtentView& extents) {
        VersionFilters_t filters;
        filters.afileFilter.validAfiles.reset(64);
        ArchiveFileTable* afiles = extents.GetCommonView()->GetArchiveFileTable();
        for (uint32_t id = 1; id < 64; ++id) {
            ArchiveFileTableCursor* afile = afiles->SearchByAfileId(id, kCompareExact);
            if (afile->IsOK() && afile->GetAfileNumber() == kValidAfile) filters.afileFilter.validAfiles.setId(id);
        }
        return filters;
    }

    EvDebug m_logger;
};

TEST_F(ExtentWalkTest, EachIdGivesItsFirstValidCopyInIdOrder) {
    struct Case {
        const char* name;
        std::vector<Row> rows;
        int quitAfter;  // -1: never
        std::vector<std::string> visited;  // "id@time"
        int errorNumber;
    };
    const std::vector<Case> cases = {
        {"ids added out of order come in id order",
         {{9, 100, kValidAfile}, {3, 100, kValidAfile}, {5, 100, kValidAfile}},
         -1,
         {"3@100", "5@100", "9@100"},
         0},
        {"an extent in an invalid archive file is passed over",
         {{4, 100, kInvalidAfile}, {6, 100, kValidAfile}},
         -1,
         {"6@100"},
         0},
        {"two copies of one id: the first valid one in the table's order",
         {{7, 100, kInvalidAfile}, {7, 200, kValidAfile}, {8, 300, kValidAfile}, {8, 100, kValidAfile}},
         -1,
         {"7@200", "8@100"},
         0},
        {"a quit ends the walk with the quit error",
         {{1, 100, kValidAfile}, {2, 100, kValidAfile}, {3, 100, kValidAfile}},
         1,
         {"1@100"},
         1003},
    };
    int component = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExtentView* extents = ComponentOf("walk" + std::to_string(++component), c.rows);
        ASSERT_NE(extents, nullptr);
        VersionFilters_t filters = ValidFilters(*extents);
        QuittingRules rules(s_index->App(), c.quitAfter);
        ExtentPlaces places;
        QuitCheck<ExtentView, ExtentTableCursor> quit(QuitRule(rules, 1));
        OnePlacePerExtentId onePlace(places);
        ExtentValidity valid(rules, filters);
        TakeExtentPlace takePlace(places);
        ExtentWalk walk(m_logger, {&quit, &onePlace, &valid, &takePlace});
        std::vector<std::string> visited;
        const KeskError err = walk.Walk(extents, [&](ExtentTableCursor& extent) {
            visited.push_back(std::to_string(extent.GetExtentId()) + "@" + std::to_string(extent.GetBackupTime()));
            return KeskError();
        });
        EXPECT_EQ(visited, c.visited);
        EXPECT_EQ(err.GetErrNo(), c.errorNumber) << err.AsString();
    }
}

// A copy the road's visit does not take (its archive file has no writer) leaves its id's place to
// a later copy, as the block-level index logs need.
TEST_F(ExtentWalkTest, ACopyTheVisitDoesNotTakeLeavesTheIdToALaterCopy) {
    ExtentView* extents = ComponentOf("untaken", {{5, 100, kValidAfile}, {5, 200, kValidAfile}, {5, 300, kValidAfile}});
    ASSERT_NE(extents, nullptr);
    VersionFilters_t filters = ValidFilters(*extents);
    AppVersionRules rules(s_index->App());
    ExtentPlaces places;
    OnePlacePerExtentId onePlace(places);
    ExtentValidity valid(rules, filters);
    ExtentWalk walk(m_logger, {&onePlace, &valid});
    std::vector<uint64_t> offered;
    const KeskError err = walk.Walk(extents, [&](ExtentTableCursor& extent) {
        offered.push_back(extent.GetBackupTime());
        if (extent.GetBackupTime() >= 200) places.Take(extent.GetExtentId());
        return KeskError();
    });
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(offered, (std::vector<uint64_t>{100, 200}));
}

}  // namespace
}  // namespace I2
