// The pages of a folder of many children as a requester sees them, on an index built by playback:
// what a session keeps of its first request serves its later pages and its other sort orders
// without searching the view again, and answers them as a session of their own does.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "browse/BrowseRoadSuite.h"

namespace I2::BrowseRoad {
namespace {

using databrowse::BrowseData;
using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;
using Names = std::vector<std::string>;

// Enough children that the session keeps its matches compactly, as runs of version ids.
constexpr int kChildren = 700;
// Every kAgainEvery-th child is backed up again by the second job, larger than every other.
constexpr int kAgainEvery = 50;
constexpr int64_t kJob1Time = 1700000000;
constexpr int64_t kJob2Time = 1700001000;
constexpr int64_t kAgainSize = 100000;

std::string ChildPath(int n) {
    char name[32];
    std::snprintf(name, sizeof(name), "/big/f%04d", n);
    return name;
}

std::vector<PlayedJob> Jobs() {
    PlayedJob first;
    first.backupTime = kJob1Time;
    first.items.push_back(FolderItem("/big"));
    // Sizes in another order than the names: 37 and the count share no factor.
    for (int n = 0; n < kChildren; ++n) first.items.push_back(FileItem(ChildPath(n), (n * 37) % kChildren + 1));
    PlayedJob second;
    second.jobId = 2;
    second.backupType = 0x4;  // incremental: the first job's versions stand beside it
    second.backupTime = kJob2Time;
    for (int n = 0; n < kChildren; n += kAgainEvery) second.items.push_back(FileItem(ChildPath(n), kAgainSize + n));
    return {first, second};
}

// Its sessions stay between requests: a later page must find what the first one kept.
class LargeFolderPagesRoadTest : public KeptSessionsSuite {
protected:
    static void SetUpTestSuite() { PlaySuiteIndex(kUnixAppType, "large-folder-pages", Jobs()); }

    struct Page {
        std::vector<int64_t> sortFields;
        bool ascending;
        int64_t start;
    };
    static RequestBuilder Browse(const Page& page) {
        RequestBuilder builder = RequestBuilder::Browse("/big");
        builder.DataQuery("q", page.start, 100, page.sortFields, page.ascending ? 1 : 0);
        return builder;
    }
    static Names PathsOf(const Received& received) {
        Names paths;
        for (const BrowseData& item : received.items) paths.push_back(item.get(BrowseData::kPath));
        return paths;
    }
    static std::vector<int64_t> SizesOf(const Received& received) {
        std::vector<int64_t> sizes;
        for (const BrowseData& item : received.items) sizes.push_back(item.get(BrowseData::kSize));
        return sizes;
    }
};

TEST_F(LargeFolderPagesRoadTest, ALaterPageOrSortOfTheSessionAnswersAsAFreshSessionWithoutSearchingAgain) {
    const Page byName{{0}, true, 0};
    const Received first = Send(Browse(byName));
    EXPECT_EQ(first.evaluations, 1u);
    Names expected;
    for (int n = 0; n < 100; ++n) expected.push_back(ChildPath(n));
    EXPECT_EQ(PathsOf(first), expected);

    // In the order asked, each from the first request's matches; a fresh session evaluates them.
    const Page later[] = {
        {{0}, true, 100},
        {{2}, false, 0},  // by size, largest first: the second job's versions lead
        {{0}, false, 0},
        {{2}, false, 600},
        {{0}, true, 650},
    };
    int fresh = 0;
    for (const Page& page : later) {
        SCOPED_TRACE(::testing::Message() << "field " << page.sortFields[0] << (page.ascending ? " ascending" : " descending")
                                          << " from " << page.start);
        const Received kept = Send(Browse(page));
        EXPECT_EQ(kept.evaluations, 0u);
        EXPECT_EQ(kept.answers.back(), End());
        const Received alone = Send(Browse(page), m_session + "-fresh" + std::to_string(++fresh));
        EXPECT_EQ(alone.evaluations, 1u);
        EXPECT_EQ(PathsOf(kept), PathsOf(alone));
        EXPECT_EQ(SizesOf(kept), SizesOf(alone));
        EXPECT_EQ(kept.items.size(), page.start + 100 <= kChildren ? 100u : static_cast<size_t>(kChildren - page.start));
    }

    // Largest first: the newest version of each child backed up twice, by descending size.
    const Received bySize = Send(Browse({{2}, false, 0}));
    const std::vector<int64_t> sizes = SizesOf(bySize);
    ASSERT_EQ(sizes.size(), 100u);
    for (int i = 0; i < kChildren / kAgainEvery; ++i) {
        EXPECT_EQ(sizes[static_cast<size_t>(i)], kAgainSize + kChildren - kAgainEvery * (i + 1)) << i;
    }
    EXPECT_EQ(sizes[kChildren / kAgainEvery], kChildren);
}

}  // namespace
}  // namespace I2::BrowseRoad
