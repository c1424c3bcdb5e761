// Pages of a browse sorted by name, as a requester sees them: the order a find makes of a name
// sort without the sort cache answers every page, count and later page exactly as the sort cache
// does, over names that differ only in case, names of non-ASCII bytes, deleted items shown or not,
// and a time between two jobs at which some children's newest version is not yet there.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "browse/BrowseRoadSuite.h"
#include "browse/NameOrder.h"
#include "browse/TwoRoadPages.h"
#include "core/IdxUnixFSApp.h"

namespace I2::BrowseRoad {
namespace {

using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;
using Names = std::vector<std::string>;

constexpr int64_t kPage = 3;

std::vector<PlayedJob> Jobs() {
    std::vector<PlayedItem> firstItems = {FolderItem("/dir")};
    // Listed out of order; "a"/"A" and "aB"/"Ab" differ only in case, "_u" lies between the upper
    // and lower case letters in byte order, two names begin with bytes above 0x7F, and three share
    // their first eight bytes folded, differing (in case too) only past them.
    for (const char* name : {"b", "a", "Zed", "abcdefghZ", "aB", "A", "_u", "\xC3\xA9t\xC3\xA9", "zeta", "Ab",
                             "ABCDEFGHa", "\x80x", "gone", "abcdefgh", "aa"}) {
        firstItems.push_back(FileItem(std::string("/dir/") + name, 10));
    }
    firstItems.push_back(FolderItem("/dir/Sub"));
    // "a" anew (its newer version now comes first among the names equal to it), a new child, and
    // "gone" deleted.
    return PagesJobs(std::move(firstItems), {FileItem("/dir/a", 20), FileItem("/dir/new", 20)}, {"/dir/gone"});
}

class NamePagesRoadTest : public KeptSessionsSuite {
protected:
    void TearDown() override {
        UseNameOrderForNamePages(true);
        KeptSessionsSuite::TearDown();
    }

    using Asked = PagesAsked;
    static RequestBuilder Browse(const Asked& asked, int64_t start, int64_t count) {
        RequestBuilder builder = RequestBuilder::Browse("/dir");
        builder.DataQuery("q", start, count, {kPagesSortField}, asked.ascending ? 1 : 0).CountQuery("count");
        if (asked.showDeleted) builder.Option(databrowse::BrowseOptions::kShowDeleted, 1);
        if (asked.to != 0) builder.Times(0, asked.to);
        return builder;
    }
    // The page as the road asked for answers it in a session of its own.
    Received SendBy(bool byNameOrder, const Asked& asked, int64_t start, int64_t count, const std::string& session) {
        UseNameOrderForNamePages(byNameOrder);
        return Send(Browse(asked, start, count), session);
    }

    void ExpectBothRoadsAlike() {
        ExpectTwoRoadPagesAlike(
            [this](bool road, const PagesAsked& asked, int64_t start, int64_t count, const std::string& session) {
                return SendBy(road, asked, start, count, session);
            },
            kPage);
    }
};

class CaseSensitiveNamePagesRoadTest : public NamePagesRoadTest {
protected:
    static void SetUpTestSuite() { PlayEachAtItsTime("name-pages-case-sensitive", Jobs()); }
};

class CaseInsensitiveNamePagesRoadTest : public NamePagesRoadTest {
protected:
    static void SetUpTestSuite() {
        PlayEachAtItsTime("name-pages-case-insensitive", Jobs(), IdxUnixFSApp::kCaseInsensitiveAppType);
    }
};

TEST_F(CaseSensitiveNamePagesRoadTest, TheNameOrderIsCaseFoldedBytewiseWithEqualNamesNewestFirst) {
    const Received page = SendBy(true, {true, false, 0}, 0, 1000, m_session);
    const Names expected = {
        "/dir/_u",  "/dir/a",   "/dir/A",    "/dir/aa",   "/dir/Ab", "/dir/aB", "/dir/abcdefgh",
        "/dir/ABCDEFGHa", "/dir/abcdefghZ", "/dir/b",
        "/dir/new", "/dir/Sub", "/dir/Zed", "/dir/zeta", "/dir/\x80x", "/dir/\xC3\xA9t\xC3\xA9",
    };
    EXPECT_EQ(PathsOf(page), expected);
    EXPECT_EQ(page.aggregates.at("count"), static_cast<int64_t>(expected.size()));
}

TEST_F(CaseSensitiveNamePagesRoadTest, EveryPageAnswersAsTheSortCacheDoes) { ExpectBothRoadsAlike(); }

TEST_F(CaseInsensitiveNamePagesRoadTest, EveryPageAnswersAsTheSortCacheDoes) { ExpectBothRoadsAlike(); }

}  // namespace
}  // namespace I2::BrowseRoad
