// The page block pool hands a freed block of a cache page to the next page instead of fresh memory,
// keeps no more blocks than its bound and none of another size, and keeps a block's bytes whatever
// size it is resized to, as realloc does.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "indexdb/SqlitePageMemory.h"

namespace {

using I2::PageBlockPool;

constexpr size_t kSmallest = 1024;
constexpr size_t kBlock = 1024 + 256;
constexpr size_t kKeptAtMost = 3;

TEST(PageBlockPoolTest, AFreedPageBlockServesTheNextPage) {
    PageBlockPool pool(kSmallest, kBlock, kKeptAtMost);
    void* first = pool.Allocate(kSmallest + 100);
    ASSERT_NE(first, nullptr);
    EXPECT_GE(PageBlockPool::SizeOf(first), kBlock);  // any page of the pool fits in any of its blocks
    pool.Free(first);
    EXPECT_EQ(pool.KeptBlocks(), 1u);
    void* next = pool.Allocate(kBlock);
    EXPECT_EQ(next, first);
    EXPECT_EQ(pool.KeptBlocks(), 0u);
    pool.Free(next);
}

TEST(PageBlockPoolTest, KeepsNoMoreThanItsBoundAndNothingOfAnotherSize) {
    PageBlockPool pool(kSmallest, kBlock, kKeptAtMost);
    std::vector<void*> pages;
    for (size_t i = 0; i < kKeptAtMost + 2; ++i) pages.push_back(pool.Allocate(kSmallest + 1));
    for (void* page : pages) pool.Free(page);
    EXPECT_EQ(pool.KeptBlocks(), kKeptAtMost);

    PageBlockPool other(kSmallest, kBlock, kKeptAtMost);
    for (size_t bytes : {size_t{1}, kSmallest, 2 * kBlock, 4 * kBlock}) {
        void* block = other.Allocate(bytes);
        ASSERT_NE(block, nullptr) << bytes;
        other.Free(block);
        EXPECT_EQ(other.KeptBlocks(), 0u) << bytes;
    }
}

struct ResizeCase {
    size_t from, to;
};

TEST(PageBlockPoolTest, ResizeKeepsTheBytesItHolds) {
    const ResizeCase cases[] = {
        {100, kSmallest + 10},        // into a page block
        {kSmallest + 10, kBlock},     // within a page block
        {kSmallest + 10, 3 * kBlock},  // out of a page block, larger
        {kBlock, 200},                // out of a page block, smaller
        {3 * kBlock, kSmallest + 1},  // a large block into a page block
        {300, 900},                   // neither
    };
    PageBlockPool pool(kSmallest, kBlock, kKeptAtMost);
    for (const ResizeCase& resize : cases) {
        auto* block = static_cast<unsigned char*>(pool.Allocate(resize.from));
        ASSERT_NE(block, nullptr);
        for (size_t i = 0; i < resize.from; ++i) block[i] = static_cast<unsigned char>(i * 7 + 1);
        auto* resized = static_cast<unsigned char*>(pool.Resize(block, resize.to));
        ASSERT_NE(resized, nullptr) << resize.from << " -> " << resize.to;
        EXPECT_GE(PageBlockPool::SizeOf(resized), resize.to);
        const size_t kept = resize.from < resize.to ? resize.from : resize.to;
        size_t differing = 0;
        for (size_t i = 0; i < kept; ++i) differing += resized[i] != static_cast<unsigned char>(i * 7 + 1);
        EXPECT_EQ(differing, 0u) << resize.from << " -> " << resize.to;
        pool.Free(resized);
    }
}

}  // namespace
