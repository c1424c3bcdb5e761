// The pages of one answer by two roads, compared item for item: every page boundary of a sort by
// name in both orders, deleted items shown or not, at a time between two jobs or over all of time;
// a first page in a session of its own, and the page after it in the same session, which must come
// from what the first page kept.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "browse/BrowseRoadSuite.h"

namespace I2::BrowseRoad {

// The times of the two jobs a fixture of these pages plays, and a time between them.
inline constexpr int64_t kPagesJob1Time = 1700000000;
inline constexpr int64_t kPagesJob2Time = 1700001000;
inline constexpr int64_t kPagesBetweenJobs = kPagesJob1Time + 500;
inline constexpr int64_t kPagesSortField = 0;  // the sort by name

// The two jobs of such a fixture: a full one of the first items at the first time, then an
// incremental one of the second items and the deletions at the second.
inline std::vector<IdxTest::PlayedJob> PagesJobs(std::vector<IdxTest::PlayedItem> firstItems,
                                                 std::vector<IdxTest::PlayedItem> secondItems,
                                                 std::vector<std::string> deletions) {
    IdxTest::PlayedJob first;
    first.backupTime = kPagesJob1Time;
    first.items = std::move(firstItems);
    IdxTest::PlayedJob second;
    second.jobId = 2;
    second.backupType = 0x4;  // incremental
    second.backupTime = kPagesJob2Time;
    second.items = std::move(secondItems);
    second.deletions = std::move(deletions);
    return {first, second};
}

struct PagesAsked {
    bool ascending;
    bool showDeleted;
    int64_t to;  // 0: all of time
};

// Sends the page of count items from start, as asked, by the road named (true: the road under
// test, false: the road it is measured against), in the session given.
using SendPageBy = std::function<Received(bool road, const PagesAsked& asked, int64_t start, int64_t count,
                                          const std::string& session)>;

// REQUIRES: the answer between the jobs and over all of time holds more than page items; the
// requests carry a count query named "count".
inline void ExpectTwoRoadPagesAlike(const SendPageBy& sendBy, int64_t page) {
    using Names = std::vector<std::string>;
    const PagesAsked cases[] = {
        {true, false, 0}, {false, false, 0}, {true, true, 0}, {false, true, 0},
        {true, false, kPagesBetweenJobs}, {false, true, kPagesBetweenJobs},
    };
    int n = 0;
    for (const PagesAsked& asked : cases) {
        SCOPED_TRACE(::testing::Message() << (asked.ascending ? "ascending" : "descending")
                                          << (asked.showDeleted ? ", deleted shown" : "") << ", to " << asked.to);
        const Received whole = sendBy(false, asked, 0, 1000, "whole" + std::to_string(++n));
        const Names all = PathsOf(whole);
        const int64_t total = whole.aggregates.at("count");
        ASSERT_EQ(static_cast<int64_t>(all.size()), total);
        ASSERT_GT(total, page);
        EXPECT_EQ(PathsOf(sendBy(true, asked, 0, 1000, "whole" + std::to_string(++n))), all);
        const auto pageOf = [&](int64_t start) {
            return Names(all.begin() + std::min(start, total), all.begin() + std::min(start + page, total));
        };
        // A page ending exactly at the last item, one reaching past it, one past the end.
        for (const int64_t start : {int64_t{0}, total - page, total - page + 1, total}) {
            SCOPED_TRACE(::testing::Message() << "from " << start);
            const std::string session = "pages" + std::to_string(++n);
            const Received byRoad = sendBy(true, asked, start, page, session);
            const Received byOther = sendBy(false, asked, start, page, "other" + std::to_string(n));
            EXPECT_EQ(PathsOf(byRoad), PathsOf(byOther));
            EXPECT_EQ(byRoad.aggregates.at("count"), total);
            EXPECT_EQ(PathsOf(byRoad), pageOf(start));
            // The next page of the same session: nothing searched again, the same count.
            const Received next = sendBy(true, asked, start + page, page, session);
            EXPECT_EQ(next.evaluations, 0u);
            EXPECT_EQ(next.aggregates.at("count"), total);
            EXPECT_EQ(PathsOf(next), pageOf(start + page));
        }
    }
}

}  // namespace I2::BrowseRoad
