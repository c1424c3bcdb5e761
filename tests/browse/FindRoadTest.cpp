// Plain browse and find as a requester sees them: the request handed to HandleBrowseReqMsg, run by
// the browse worker with the real file-system application on an index built by playback, and the
// items, aggregates and end (or error) read back from the recorded connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/ConfigLoader.h"
#include "browse/BrowseRoadSuite.h"
#include "browse/QueryConverters.h"
#include "indexdb/IndexTables.h"
#include "indexdb/SearchAccelerator.h"
#include "messages/BrowseEnums.h"

namespace I2::BrowseRoad {
namespace {

using databrowse::BrowseData;
using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::PlayedItem;
using IdxTest::RequestBuilder;
using Names = std::vector<std::string>;

constexpr int64_t kJob1Time = 1700000000;
constexpr int64_t kJob2Time = 1700001000;

PlayedItem Timed(const std::string& path, int64_t size, int64_t modTime, int64_t flags = 0) {
    PlayedItem item = FileItem(path, size);
    item.modTime = modTime;
    item.extraFlags = flags;
    return item;
}

// The data query of a request: its page and sort, and its where clause (name patterns).
struct DataQuery {
    std::string id = "q";
    int64_t start = 0;
    int64_t count = 100;
    std::vector<int64_t> sortFields;
    bool ascending = true;
    std::vector<std::string> namePatterns;
    int64_t timeOperator = 0;  // a criterion on the modification time when not 0
    std::string timeValue;
};

void AddDataQuery(RequestBuilder& builder, const DataQuery& spec) {
    builder.DataQuery(spec.id, spec.start, spec.count, spec.sortFields, spec.ascending ? 1 : 0);
    if (!spec.namePatterns.empty()) {
        builder.Criterion(CriterionId::kName, CriterionOperator::kAnyOf, spec.namePatterns);
    }
    if (spec.timeOperator != 0) builder.Criterion(CriterionId::kModificationTime, spec.timeOperator, {spec.timeValue});
}

// The sizes of the items that answered the query, in the order they came.
std::vector<int64_t> SizesOf(const Received& received, const std::string& queryId = "q") {
    std::vector<int64_t> sizes;
    for (size_t i = 0; i < received.items.size(); ++i) {
        if (received.itemQueryIds[i] == queryId) sizes.push_back(received.items[i].get(BrowseData::kSize));
    }
    return sizes;
}

std::vector<IdxTest::PlayedJob> Jobs() {
    IdxTest::PlayedJob first;
    first.backupTime = kJob1Time;
    const std::string user = "S-1-5-21-1:A:101";
    PlayedItem data = FolderItem("/data");
    PlayedItem sub = FolderItem("/data/sub");
    PlayedItem other = FolderItem("/other");
    PlayedItem hid = FolderItem("/hid");
    PlayedItem denied = FolderItem("/denied");
    for (PlayedItem* folder : {&data, &sub, &other, &hid}) folder->securityText = user;
    denied.securityText = "S-1-5-21-1:A:001";  // traversal only: its files may not be listed
    first.items = {data,
                   Timed("/data/b.log", 100, 3000),
                   Timed("/data/a.txt", 300, 1000),
                   Timed("/data/c.txt", 200, 2000),
                   sub,
                   Timed("/data/sub/d.txt", 50, 4000),
                   Timed("/data/file.txt", 10, 500),
                   other,
                   Timed("/other/e.txt", 70, 600),
                   hid,
                   Timed("/hid/h.dat", 5, 700),
                   denied,
                   Timed("/denied/x.txt", 5, 800)};
    for (PlayedItem& item : first.items) {
        if (item.securityText.empty()) item.securityText = user;
    }
    IdxTest::PlayedJob second;
    second.jobId = 2;
    second.backupType = 0x4;
    second.backupTime = kJob2Time;
    // a.txt changes; h.dat's newer version is hidden.
    second.items = {Timed("/data/a.txt", 350, 5000), Timed("/hid/h.dat", 6, 900, VersionFlags::kHidden)};
    for (PlayedItem& item : second.items) item.securityText = user;
    return {first, second};
}

class FindRoadTest : public BrowseRoadSuite {
protected:
    static void SetUpTestSuite() { PlaySuiteIndex(kUnixAppType, "find-road", Jobs()); }
    void TearDown() override {
        BrowseRoadSuite::TearDown();
        Utils::ConfigLoader::ClearOverrides();
        SearchAccelerator::FailRangeIntersectAfterForTests(-1);
    }

    static RequestBuilder Browse(const std::string& path, const DataQuery& query) {
        RequestBuilder builder = RequestBuilder::Browse(path);
        AddDataQuery(builder, query);
        return builder;
    }
    static RequestBuilder Find(const std::string& path, const DataQuery& query) {
        RequestBuilder builder = RequestBuilder::Find(path);
        AddDataQuery(builder, query);
        return builder;
    }
    // Pages 1 to 4 of two items of a find of everything below /data sorted by modification time, in
    // a session of their own.
    std::vector<Names> TimePages(const std::string& session, bool ascending, const DataQuery& base = {}) {
        std::vector<Names> pages;
        for (int64_t page = 0; page < 4; ++page) {
            DataQuery query = base;
            query.sortFields = {1};
            query.ascending = ascending;
            query.count = 2;
            query.start = 2 * page;
            Received received = Send(Find("/data/**/*", query), session);
            EXPECT_EQ(received.answers.back(), End());
            pages.push_back(PathsOf(received));
        }
        (void)CloseCacheForSession(session);
        return pages;
    }
    static Names Sorted(Names names) {
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A folder browsed page by page in each sort: the second page is cut from what the first found and
// sorted, without searching the view again.
TEST_F(FindRoadTest, BrowsePagesFollowTheSortAndReuseTheFirstEvaluation) {
    struct Case {
        std::vector<int64_t> fields;
        bool ascending;
        Names page1;
        Names page2;
    };
    const std::vector<Case> cases = {
        {{0}, true, {"/data/a.txt", "/data/b.log"}, {"/data/c.txt", "/data/file.txt"}},
        {{0}, false, {"/data/sub", "/data/file.txt"}, {"/data/c.txt", "/data/b.log"}},
        // The folder was backed up at the job's time, after every file's modification.
        {{1}, true, {"/data/file.txt", "/data/c.txt"}, {"/data/b.log", "/data/a.txt"}},
        {{1}, false, {"/data/sub", "/data/a.txt"}, {"/data/b.log", "/data/c.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "field " << c.fields[0] << (c.ascending ? " ascending" : " descending"));
        const std::string session = m_session + std::to_string(c.fields[0]) + (c.ascending ? "a" : "d");
        DataQuery query;
        query.count = 2;
        query.sortFields = c.fields;
        query.ascending = c.ascending;
        Received page = Send(Browse("/data", query), session);
        EXPECT_EQ(PathsOf(page), c.page1);
        EXPECT_EQ(page.answers.back(), End());
        EXPECT_EQ(page.evaluations, 1u);
        query.start = 2;
        page = Send(Browse("/data", query), session);
        EXPECT_EQ(PathsOf(page), c.page2);
        EXPECT_EQ(page.evaluations, 0u);
        (void)CloseCacheForSession(session);
    }

    // By size: the newest version of a.txt (350) counts, not the first one backed up.
    DataQuery bySize;
    bySize.sortFields = {2};
    bySize.namePatterns = {"*.txt"};
    Received sized = Send(Find("/data/**/*", bySize));
    EXPECT_EQ(PathsOf(sized), (Names{"/data/file.txt", "/data/sub/d.txt", "/data/c.txt", "/data/a.txt"}));
    EXPECT_EQ(SizesOf(sized), (std::vector<int64_t>{10, 50, 200, 350}));
}

TEST_F(FindRoadTest, EveryVersionWithOption18AndOneVersionPerItemOtherwise) {
    DataQuery query;
    query.sortFields = {2};
    RequestBuilder all = Browse("/data", query);
    all.Option(databrowse::BrowseOptions::kVersions, 1);
    Received received = Send(std::move(all));
    // Both versions of a.txt (300 and 350); the folder sub counts its content.
    EXPECT_EQ(SizesOf(received), (std::vector<int64_t>{10, 50, 100, 200, 300, 350}));

    // The newest version of h.dat is hidden: it takes the item's place and hides the older one.
    received = Send(Browse("/hid", DataQuery()));
    EXPECT_TRUE(PathsOf(received).empty());
    EXPECT_EQ(received.answers, (std::vector<Answer>{End()}));
    RequestBuilder showHidden = Browse("/hid", DataQuery());
    showHidden.Option(databrowse::BrowseOptions::kShowHidden, 1);
    received = Send(std::move(showHidden), m_session + "hidden");
    EXPECT_EQ(SizesOf(received), (std::vector<int64_t>{6}));
    (void)CloseCacheForSession(m_session + "hidden");
}

// How each find narrows its query to the browse path, seen in what it answers.
TEST_F(FindRoadTest, FindNarrowsTheQueryToTheBrowsePath) {
    struct Case {
        std::vector<std::string> paths;
        std::vector<std::string> patterns;
        Names expected;
    };
    const std::vector<Case> cases = {
        {{"/data/**/*"}, {"*.txt"}, {"/data/a.txt", "/data/c.txt", "/data/file.txt", "/data/sub/d.txt"}},
        {{"/data/**/*"},
         {},
         {"/data/a.txt", "/data/b.log", "/data/c.txt", "/data/file.txt", "/data/sub", "/data/sub/d.txt"}},
        {{"/data/file.txt"}, {"*.txt"}, {"/data/file.txt"}},
        {{"/data/file.txt"}, {}, {"/data/file.txt"}},
        // Nothing but the root before the wildcard: the query alone, over the whole index.
        {{"/**/*.txt"},
         {"*.txt"},
         {"/data/a.txt", "/data/c.txt", "/data/file.txt", "/data/sub/d.txt", "/denied/x.txt", "/other/e.txt"}},
        {{"/**/*"}, {"e*"}, {"/other/e.txt"}},
        // Two paths: the restore form names them both.
        {{"/data/a.txt", "/other/e.txt"}, {"*.txt"}, {"/data/a.txt", "/other/e.txt"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.paths[0] << " with " << c.patterns.size() << " patterns");
        DataQuery query;
        query.namePatterns = c.patterns;
        RequestBuilder builder = Find(c.paths[0], query);
        for (size_t at = 1; at < c.paths.size(); ++at) builder.Path(c.paths[at]);
        const std::string session = m_session + std::to_string(n++);
        Received received = Send(std::move(builder), session);
        EXPECT_EQ(Sorted(PathsOf(received)), c.expected);
        EXPECT_EQ(received.answers.back(), End());
        (void)CloseCacheForSession(session);
    }
}

// A find with more matches than the sorting threshold, sorted by time alone, is sorted bucket by
// bucket; its pages are those of the same find sorted at once.
TEST_F(FindRoadTest, BucketSortedPagesEqualThePagesSortedAtOnce) {
    for (const bool ascending : {true, false}) {
        SCOPED_TRACE(ascending ? "ascending" : "descending");
        const std::vector<Names> atOnce = TimePages(m_session + "whole", ascending);
        ASSERT_EQ(atOnce.size(), 4u);
        EXPECT_EQ(atOnce[0].size(), 2u);
        EXPECT_TRUE(atOnce[3].empty());
        Utils::ConfigLoader::SetOverride("FIND_RESULTS_SORTING_THRESHOLD", 2);
        EXPECT_EQ(TimePages(m_session + "buckets", ascending), atOnce);
        Utils::ConfigLoader::ClearOverrides();
    }

    // A criterion on the time places the first bucket at its bound: the matches at the bound are
    // in it.
    DataQuery from2000;
    from2000.timeOperator = 4;  // >=
    from2000.timeValue = "2000";
    const std::vector<Names> whole = TimePages(m_session + "whole2000", true, from2000);
    EXPECT_EQ(whole[0], (Names{"/data/c.txt", "/data/b.log"}));
    Utils::ConfigLoader::SetOverride("FIND_RESULTS_SORTING_THRESHOLD", 2);
    EXPECT_EQ(TimePages(m_session + "buckets2000", true, from2000), whole);
}

// An accelerator that fails in the middle of a page fails that request and leaves the partial
// set as it was: the requests after it get their pages complete.
TEST_F(FindRoadTest, AFailedBucketLeavesThePagesAfterItComplete) {
    const std::vector<Names> atOnce = TimePages(m_session + "whole", true);
    Utils::ConfigLoader::SetOverride("FIND_RESULTS_SORTING_THRESHOLD", 2);
    for (const int failAfter : {0, 1}) {
        SCOPED_TRACE(failAfter);
        const std::string session = m_session + "failed" + std::to_string(failAfter);
        std::vector<Names> pages;
        for (int64_t page = 0; page < 4; ++page) {
            DataQuery query;
            query.sortFields = {1};
            query.count = 2;
            query.start = 2 * page;
            if (page == 1) {
                SearchAccelerator::FailRangeIntersectAfterForTests(failAfter);
                Received failed = Send(Find("/data/**/*", query), session);
                SearchAccelerator::FailRangeIntersectAfterForTests(-1);
                // The call that failed may have come after the page was already sorted.
                if (!failed.answers.empty() && failed.answers.back().type == 3) {
                    EXPECT_EQ(failed.answers.back().code, 1001);
                }
            }
            Received received = Send(Find("/data/**/*", query), session);
            EXPECT_EQ(received.answers.back(), End());
            pages.push_back(PathsOf(received));
        }
        EXPECT_EQ(pages, atOnce);
        (void)CloseCacheForSession(session);
    }
}

TEST_F(FindRoadTest, AggregatesAndTopBottomBesideAPage) {
    DataQuery page;
    page.count = 1;
    page.sortFields = {0};
    page.namePatterns = {"*.txt"};
    RequestBuilder builder = Find("/data/**/*", page);
    // The aggregates and the top/bottom query share the data query's where clause.
    builder.AggregateQuery("count", databrowse::AGGR_TYPE_COUNT, 2);
    builder.Criterion(CriterionId::kName, CriterionOperator::kAnyOf, {"*.txt"});
    builder.AggregateQuery("sum", databrowse::AGGR_TYPE_SUM, 2);
    builder.Criterion(CriterionId::kName, CriterionOperator::kAnyOf, {"*.txt"});
    builder.TopBottomQuery("top", 2, 2);
    builder.Criterion(CriterionId::kName, CriterionOperator::kAnyOf, {"*.txt"});
    Received received = Send(std::move(builder));
    EXPECT_EQ(PathsOf(received), (Names{"/data/a.txt"}));
    EXPECT_EQ(received.aggregates["count"], 4);
    EXPECT_EQ(received.aggregates["sum"], 350 + 200 + 10 + 50);
    EXPECT_EQ(SizesOf(received, "top"), (std::vector<int64_t>{350, 200}));
    EXPECT_EQ(received.answers.back(), End());
}

TEST_F(FindRoadTest, StrictAclHidesWhatTheFoldersAboveDoNotGrant) {
    // A plain browse of a folder that may not be listed: nothing, and success.
    RequestBuilder browse = Browse("/denied", DataQuery());
    browse.UserAccess("S-1-5-21-1").StrictAcl(1);
    Received received = Send(std::move(browse));
    EXPECT_TRUE(PathsOf(received).empty());
    EXPECT_EQ(received.answers, (std::vector<Answer>{End()}));
    EXPECT_EQ(received.evaluations, 0u);

    // A find drops the versions below the folder, unless the backward-compatible key lets them by.
    auto find = [](int64_t strict) {
        DataQuery query;
        query.namePatterns = {"*.txt"};
        RequestBuilder builder = Find("/**/*", query);
        builder.OpType(1).UserAccess("S-1-5-21-1").StrictAcl(strict);
        return builder;
    };
    received = Send(find(1));
    EXPECT_EQ(Sorted(PathsOf(received)),
              (Names{"/data/a.txt", "/data/c.txt", "/data/file.txt", "/data/sub/d.txt", "/other/e.txt"}));
    Utils::ConfigLoader::SetOverride("ACL_BACKWARD_COMPATIBILITY", 1);
    received = Send(find(1), m_session + "compatible");
    EXPECT_EQ(PathsOf(received).size(), 6u);
    (void)CloseCacheForSession(m_session + "compatible");
}

TEST_F(FindRoadTest, Option74AnswersOnlyVersionsFailedInTheRange) {
    // No version of the index failed: the page is empty, the find succeeds.
    DataQuery query;
    query.namePatterns = {"*.txt"};
    RequestBuilder builder = Find("/data/**/*", query);
    builder.Option(databrowse::BrowseOptions::kFailedLocations, 1);
    Received received = Send(std::move(builder));
    EXPECT_TRUE(PathsOf(received).empty());
    EXPECT_EQ(received.answers.back(), End());
}

}  // namespace
}  // namespace I2::BrowseRoad
