// Pages of a browse sorted by name, as a requester sees them: the order a find makes of a name
// sort without the sort cache answers every page, count and later page exactly as the sort cache
// does, over names that differ only in case, names of non-ASCII bytes, deleted items shown or not,
// and a time between two jobs at which some children's newest version is not yet there.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "browse/BrowseRoadSuite.h"
#include "browse/NameOrder.h"
#include "core/IdxUnixFSApp.h"

namespace I2::BrowseRoad {
namespace {

using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;
using Names = std::vector<std::string>;

constexpr int64_t kJob1Time = 1700000000;
constexpr int64_t kJob2Time = 1700001000;
constexpr int64_t kBetweenJobs = kJob1Time + 500;
constexpr int64_t kNameField = 0;
constexpr int64_t kPage = 3;

std::vector<PlayedJob> Jobs() {
    PlayedJob first;
    first.backupTime = kJob1Time;
    first.items.push_back(FolderItem("/dir"));
    // Listed out of order; "a"/"A" and "aB"/"Ab" differ only in case, "_u" lies between the upper
    // and lower case letters in byte order, and two names begin with bytes above 0x7F.
    for (const char* name : {"b", "a", "Zed", "aB", "A", "_u", "\xC3\xA9t\xC3\xA9", "zeta", "Ab", "\x80x", "gone", "aa"}) {
        first.items.push_back(FileItem(std::string("/dir/") + name, 10));
    }
    first.items.push_back(FolderItem("/dir/Sub"));
    PlayedJob second;
    second.jobId = 2;
    second.backupType = 0x4;  // incremental
    second.backupTime = kJob2Time;
    // "a" anew (its newer version now comes first among the names equal to it), a new child, and
    // "gone" deleted.
    second.items = {FileItem("/dir/a", 20), FileItem("/dir/new", 20)};
    second.deletions = {"/dir/gone"};
    return {first, second};
}

class NamePagesRoadTest : public KeptSessionsSuite {
protected:
    void TearDown() override {
        UseNameOrderForNamePages(true);
        KeptSessionsSuite::TearDown();
    }

    struct Asked {
        bool ascending;
        bool showDeleted;
        int64_t to;  // 0: all of time
    };
    static RequestBuilder Browse(const Asked& asked, int64_t start, int64_t count) {
        RequestBuilder builder = RequestBuilder::Browse("/dir");
        builder.DataQuery("q", start, count, {kNameField}, asked.ascending ? 1 : 0).CountQuery("count");
        if (asked.showDeleted) builder.Option(databrowse::BrowseOptions::kShowDeleted, 1);
        if (asked.to != 0) builder.Times(0, asked.to);
        return builder;
    }
    // The page as the road asked for answers it in a session of its own.
    Received SendBy(bool byNameOrder, const Asked& asked, int64_t start, int64_t count, const std::string& session) {
        UseNameOrderForNamePages(byNameOrder);
        return Send(Browse(asked, start, count), session);
    }

    // Every page boundary of every case, both roads item for item: a first page of each session,
    // and the later pages of the same session, which come from what its first page kept.
    void ExpectBothRoadsAlike() {
        const Asked cases[] = {
            {true, false, 0}, {false, false, 0}, {true, true, 0}, {false, true, 0},
            {true, false, kBetweenJobs}, {false, true, kBetweenJobs},
        };
        int n = 0;
        for (const Asked& asked : cases) {
            SCOPED_TRACE(::testing::Message() << (asked.ascending ? "ascending" : "descending")
                                              << (asked.showDeleted ? ", deleted shown" : "") << ", to " << asked.to);
            const Received whole = SendBy(false, asked, 0, 1000, "whole" + std::to_string(++n));
            const Names all = PathsOf(whole);
            const int64_t total = whole.aggregates.at("count");
            ASSERT_EQ(static_cast<int64_t>(all.size()), total);
            EXPECT_EQ(PathsOf(SendBy(true, asked, 0, 1000, "whole" + std::to_string(++n))), all);
            const auto pageOf = [&](int64_t start) {
                return Names(all.begin() + std::min(start, total), all.begin() + std::min(start + kPage, total));
            };
            // A page ending exactly at the last item, one reaching past it, one past the end.
            for (const int64_t start : {int64_t{0}, total - kPage, total - kPage + 1, total}) {
                SCOPED_TRACE(::testing::Message() << "from " << start);
                const std::string session = "pages" + std::to_string(++n);
                const Received byName = SendBy(true, asked, start, kPage, session);
                const Received bySortCache = SendBy(false, asked, start, kPage, "cache" + std::to_string(n));
                EXPECT_EQ(PathsOf(byName), PathsOf(bySortCache));
                EXPECT_EQ(byName.aggregates.at("count"), total);
                EXPECT_EQ(PathsOf(byName), pageOf(start));
                // The next page of the same session: nothing searched again, the same count.
                const Received next = SendBy(true, asked, start + kPage, kPage, session);
                EXPECT_EQ(next.evaluations, 0u);
                EXPECT_EQ(next.aggregates.at("count"), total);
                EXPECT_EQ(PathsOf(next), pageOf(start + kPage));
            }
        }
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
        "/dir/_u",  "/dir/a",   "/dir/A",    "/dir/aa",   "/dir/Ab", "/dir/aB", "/dir/b",
        "/dir/new", "/dir/Sub", "/dir/Zed", "/dir/zeta", "/dir/\x80x", "/dir/\xC3\xA9t\xC3\xA9",
    };
    EXPECT_EQ(PathsOf(page), expected);
    EXPECT_EQ(page.aggregates.at("count"), static_cast<int64_t>(expected.size()));
}

TEST_F(CaseSensitiveNamePagesRoadTest, EveryPageAnswersAsTheSortCacheDoes) { ExpectBothRoadsAlike(); }

TEST_F(CaseInsensitiveNamePagesRoadTest, EveryPageAnswersAsTheSortCacheDoes) { ExpectBothRoadsAlike(); }

}  // namespace
}  // namespace I2::BrowseRoad
