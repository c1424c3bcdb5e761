// The store's folder-size queries: the archive files of the latest backup cycle, the view size
// and the folder-size switch of a view.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/IndexFixture.h"

namespace I2 {
namespace {

using IdxTest::IndexFixture;

constexpr uint32_t kAged = 0x2000;
constexpr uint16_t kFailed = 0x2;

TEST(LatestCycleTest, CycleStartsAtTheNewestFullPerApplication) {
    IndexFixture index;
    const std::string appA(16, 'a'), appB(16, 'b');
    const uint32_t fullA1 = index.AddJob(1, 0x2, 10, 20, appA);
    const uint32_t incrB = index.AddJob(2, 0x4, 30, 40, appB);  // B never had a full
    const uint32_t fullA2 = index.AddJob(3, 0x8, 50, 60, appA);  // a synthetic full starts a cycle too
    const uint32_t incrA = index.AddJob(4, 0x4, 70, 80, appA);
    const uint32_t afileA1 = index.AddAfile(1, fullA1);
    const uint32_t afileB = index.AddAfile(2, incrB);
    const uint32_t afileA2 = index.AddAfile(3, fullA2);
    const uint32_t afileA3 = index.AddAfile(4, incrA);
    const uint32_t failed = index.AddAfile(5, incrA, 0, kFailed);
    const uint32_t aged = index.AddAfile(6, incrA, kAged);

    struct Case {
        uint32_t image;
        bool includeAged;
        std::set<uint32_t> expected;
    } cases[] = {
        {0, false, {afileB, afileA2, afileA3}},
        {0, true, {afileB, afileA2, afileA3, aged}},
        {incrB, false, {afileA1, afileB}},        // bounded by the image: A's second full is later
        {fullA2, false, {afileB, afileA2}},
    };
    for (const Case& c : cases) {
        std::set<uint32_t> ids;
        ASSERT_TRUE(index.Common().GetLatestCycleAfileId(c.image, ids, c.includeAged).IsSuccess());
        EXPECT_EQ(ids, c.expected) << "image " << c.image << " aged " << c.includeAged;
        EXPECT_EQ(ids.count(failed), 0u);
    }
}

TEST(ViewSizeTest, RootVersionSizeOrMissingRoot) {
    IndexFixture index;
    uint64_t size = 7;
    EXPECT_EQ(index.View().GetViewSize(size).GetErrNo(), 2);
    EXPECT_EQ(size, 7u);

    const uint32_t image = index.AddJob(1, 0x2, 10, 20);
    const uint32_t afile = index.AddAfile(1, image);
    index.AddVersion("/a/f", image, afile, 100);
    EXPECT_EQ(index.View().GetViewSize(size).GetErrNo(), 2);  // the root node exists, without a version

    const uint64_t root = index.AddVersion("/", image, afile, 200, 0, 0, "", true);
    VersionTableCursor* version = index.View().GetVersionTable()->SearchByVersionId(root, kCompareExact);
    version->SetAppSize(4242);
    ASSERT_EQ(version->UpdateRecord(), 0);
    ASSERT_TRUE(index.View().GetViewSize(size).IsSuccess());
    EXPECT_EQ(size, 4242u);
}

TEST(ViewSizeTest, SizeCalcFollowsTheViewCache) {
    IndexFixture index;
    EXPECT_TRUE(index.View().IsSizeCalcRequired());
    index.View().GetViewCache()->DisableSizeCalc();
    EXPECT_FALSE(index.View().IsSizeCalcRequired());
}

}  // namespace
}  // namespace I2
