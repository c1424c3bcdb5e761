// Pages of a find by name below a folder, as a requester sees them: where few items match, their
// versions are looked up item by item, and the rows those lookups read are kept for the walk that
// qualifies them; every page, count and later page is the same as when the walk reads each
// version again, in both name orders, with deleted items shown or not, at a time between two jobs,
// and with the matches of another folder left out.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "browse/BrowseRoadSuite.h"
#include "browse/QueryConverters.h"
#include "browse/TwoRoadPages.h"
#include "core/IdxUnixFSApp.h"
#include "indexdb/FSViewSearch.h"

namespace I2::BrowseRoad {
namespace {

using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;
using Names = std::vector<std::string>;

constexpr int64_t kPage = 2;
// Items no pattern matches: enough that the few matches are looked up item by item, not found by
// a walk of every version.
constexpr int kFillers = 90;

std::vector<PlayedJob> Jobs() {
    std::vector<PlayedItem> firstItems = {FolderItem("/dir"), FolderItem("/dir/sub"), FolderItem("/dir/fill"),
                                          FolderItem("/other")};
    for (const char* name : {"b", "a", "aB", "A", "aa", "Ab", "aGone", "sub/a1"}) {
        firstItems.push_back(FileItem(std::string("/dir/") + name, 10));
    }
    firstItems.push_back(FileItem("/other/a2", 10));  // a match outside the folder searched
    for (int i = 0; i < kFillers; ++i) firstItems.push_back(FileItem("/dir/fill/g" + std::to_string(i), 1));
    // "a" anew, a new match, and a match deleted.
    return PagesJobs(std::move(firstItems), {FileItem("/dir/a", 20), FileItem("/dir/aNew", 20)}, {"/dir/aGone"});
}

class NameFindPagesRoadTest : public KeptSessionsSuite {
protected:
    void TearDown() override {
        FSViewSearch::KeepNameMatchRows(true);
        KeptSessionsSuite::TearDown();
    }

    // A find of the names that begin with "a" below /dir, sorted by name, with their count.
    static RequestBuilder Find(const PagesAsked& asked, int64_t start, int64_t count) {
        RequestBuilder builder = RequestBuilder::Find("/dir/**/*");
        builder.DataQuery("q", start, count, {kPagesSortField}, asked.ascending ? 1 : 0)
            .Criterion(CriterionId::kName, CriterionOperator::kAnyOf, {"a*"})
            .CountQuery("count")
            .Criterion(CriterionId::kName, CriterionOperator::kAnyOf, {"a*"});
        if (asked.showDeleted) builder.Option(databrowse::BrowseOptions::kShowDeleted, 1);
        if (asked.to != 0) builder.Times(0, asked.to);
        return builder;
    }
    // Each page with the matches' rows kept by their lookups, and read again by the walk.
    void ExpectBothRoadsAlike() {
        const auto sendBy = [this](bool keepRows, const PagesAsked& asked, int64_t start, int64_t count,
                                   const std::string& session) {
            FSViewSearch::KeepNameMatchRows(keepRows);
            return Send(Find(asked, start, count), session);
        };
        ExpectTwoRoadPagesAlike(sendBy, kPage);
    }
};

class CaseSensitiveNameFindPagesRoadTest : public NameFindPagesRoadTest {
protected:
    static void SetUpTestSuite() { PlayEachAtItsTime("name-find-pages-case-sensitive", Jobs()); }
};

class CaseInsensitiveNameFindPagesRoadTest : public NameFindPagesRoadTest {
protected:
    static void SetUpTestSuite() {
        PlayEachAtItsTime("name-find-pages-case-insensitive", Jobs(), IdxUnixFSApp::kCaseInsensitiveAppType);
    }
};

TEST_F(CaseSensitiveNameFindPagesRoadTest, KeptRowsAnswerTheMatchesBelowTheFolderAsTheyStand) {
    struct Case {
        PagesAsked asked;
        Names expected;
    };
    const Case cases[] = {
        {{true, false, 0}, {"/dir/a", "/dir/sub/a1", "/dir/aa", "/dir/aB", "/dir/aNew"}},
        {{true, true, 0}, {"/dir/a", "/dir/sub/a1", "/dir/aa", "/dir/aB", "/dir/aGone", "/dir/aNew"}},
        // Before the second job: its new match not yet there, the deleted one still there.
        {{true, false, kPagesBetweenJobs}, {"/dir/a", "/dir/sub/a1", "/dir/aa", "/dir/aB", "/dir/aGone"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << n);
        const Received page = Send(Find(c.asked, 0, 1000), "literal" + std::to_string(++n));
        EXPECT_EQ(PathsOf(page), c.expected);
        EXPECT_EQ(page.aggregates.at("count"), static_cast<int64_t>(c.expected.size()));
    }
}

TEST_F(CaseSensitiveNameFindPagesRoadTest, EveryPageAnswersAsTheWalkThatReadsEachVersionAgain) {
    ExpectBothRoadsAlike();
}

TEST_F(CaseInsensitiveNameFindPagesRoadTest, EveryPageAnswersAsTheWalkThatReadsEachVersionAgain) {
    ExpectBothRoadsAlike();
}

}  // namespace
}  // namespace I2::BrowseRoad
