/*
 * Checks the starting values of the filter and parameter structs used for browsing, and how some
 * of them reset and copy. FilledFilters supplies the reset and copy tests with an object whose
 * fields are moved away from their defaults, so a field that reset or a copy missed would show up.
 * Each test builds its own objects, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/ValidityParam.h"
#include "core/VersionFilters.h"
#include "results/BrowseInfo.h"

namespace I2 {
namespace {

BinGuidStr_t Guid(const char* text) { return BinGuidStr_t(std::string(text)); }

VersionFilters_t FilledFilters() {
    VersionFilters_t filters(true);
    filters.afileFilter.validAfiles.reset(16);
    // Id 5 here and id 4 in the copy test both stay below the 16 passed to reset.
    filters.afileFilter.validAfiles.setId(5);
    filters.afileFilter.value1 = 1.5f;
    filters.afileFilter.snapAfileInfos[5].snapTime = 1700000000;
    // Two entries, so that a third one pushed onto a copy can be told apart from the source's
    // list.
    filters.afileFilter.imageAfiles[2] = {5, 6};
    filters.imageFilter.validImages.reset(8);
    filters.imageFilter.validImages.setId(2);
    filters.imageFilter.imageGuids[2] = Guid("0000000000000000000000000000abcd");
    filters.imageFilter.jobs[Guid("000000000000000000000000000000aa")].jobId = 77;
    filters.showOnlyDeleted = true;
    filters.showHidden = true;
    filters.includeFailedFiles = true;
    filters.userHiddenItemsAllowed = true;
    filters.failedLocations = true;
    filters.fromTime = 1234;
    filters.skipFakeVersions = true;
    filters.skipPseudoVersions = true;
    // This flag defaults to true, so false is the value that makes its reset visible.
    filters.skipDroppedVersions = false;
    filters.agedLocations = true;
    filters.allowedAclIds = {3, 9};
    return filters;
}

TEST(VersionFiltersTest, NewFiltersHoldTheirDefaults) {
    VersionFilters_t filters(true);
    EXPECT_TRUE(filters.showDeleted);
    // The constructor argument decides showDeleted, so neither value is a fixed default.
    EXPECT_FALSE(VersionFilters_t(false).showDeleted);
    EXPECT_FALSE(filters.showOnlyDeleted);
    EXPECT_FALSE(filters.showHidden);
    EXPECT_FALSE(filters.failedLocations);
    EXPECT_EQ(filters.fromTime, 0u);
    EXPECT_TRUE(filters.skipDroppedVersions);
    EXPECT_TRUE(filters.allowedAclIds.empty());
    // The floating-point values of a fresh archive-file filter are defined, so copies are too.
    EXPECT_EQ(filters.afileFilter.value1, 0.0f);
    EXPECT_EQ(filters.afileFilter.value2, 0.0f);
    EXPECT_TRUE(filters.afileFilter.validAfiles.isEmpty());
}

TEST(VersionFiltersTest, ResetRestoresDefaultsButKeepsFailedLocationsAndClearsShowDeleted) {
    VersionFilters_t filters = FilledFilters();
    // A reset object is not the same as a new one: showDeleted ends up false whatever the
    // constructor was given, and failedLocations keeps the true set by FilledFilters. Code that
    // reuses a filter has to set both again if it needs other values.
    filters.reset();

    EXPECT_FALSE(filters.showDeleted);  // not the constructor's true
    EXPECT_TRUE(filters.failedLocations);
    EXPECT_FALSE(filters.showOnlyDeleted);
    EXPECT_FALSE(filters.showHidden);
    EXPECT_FALSE(filters.includeFailedFiles);
    EXPECT_FALSE(filters.userHiddenItemsAllowed);
    EXPECT_EQ(filters.fromTime, 0u);
    EXPECT_FALSE(filters.skipFakeVersions);
    EXPECT_FALSE(filters.skipPseudoVersions);
    EXPECT_TRUE(filters.skipDroppedVersions);
    EXPECT_FALSE(filters.agedLocations);
    EXPECT_TRUE(filters.allowedAclIds.empty());
    EXPECT_TRUE(filters.afileFilter.validAfiles.isEmpty());
    EXPECT_TRUE(filters.afileFilter.snapAfileInfos.empty());
    EXPECT_TRUE(filters.afileFilter.imageAfiles.empty());
    EXPECT_EQ(filters.afileFilter.value1, 0.0f);
    EXPECT_TRUE(filters.imageFilter.validImages.isEmpty());
    EXPECT_TRUE(filters.imageFilter.imageGuids.empty());
    EXPECT_TRUE(filters.imageFilter.jobs.empty());
}

TEST(VersionFiltersTest, ACopyIsDeepAndIndependent) {
    VersionFilters_t source = FilledFilters();
    VersionFilters_t copy = source;
    EXPECT_EQ(copy.allowedAclIds, source.allowedAclIds);
    EXPECT_EQ(copy.afileFilter.value1, 1.5f);
    EXPECT_TRUE(copy.afileFilter.validAfiles.isIdSet(5));
    EXPECT_FALSE(copy.afileFilter.validAfiles.isIdSet(4));
    // at throws on a missing key, so an entry lost in copying fails here, where operator[] would
    // quietly insert a new one.
    EXPECT_EQ(copy.imageFilter.jobs.at(Guid("000000000000000000000000000000aa")).jobId, 77u);

    // Each change hits a different container of the copy: the bitmap, a vector nested in a map,
    // two maps and a plain vector. Storage shared with the source would show in the checks that
    // follow, for example as three entries in imageAfiles[2] instead of two.
    copy.afileFilter.validAfiles.setId(4);
    copy.afileFilter.imageAfiles[2].push_back(7);
    copy.afileFilter.snapAfileInfos.clear();
    copy.imageFilter.jobs.clear();
    copy.allowedAclIds.push_back(11);

    EXPECT_FALSE(source.afileFilter.validAfiles.isIdSet(4));
    EXPECT_EQ(source.afileFilter.imageAfiles[2].size(), 2u);
    EXPECT_EQ(source.afileFilter.snapAfileInfos.size(), 1u);
    EXPECT_EQ(source.imageFilter.jobs.size(), 1u);
    EXPECT_EQ(source.allowedAclIds.size(), 2u);

    // Starting from false makes the assignment visible, since the source carries the true that
    // FilledFilters passed to its constructor.
    VersionFilters_t assigned(false);
    assigned = source;
    EXPECT_TRUE(assigned.showDeleted);
    EXPECT_EQ(assigned.imageFilter.imageGuids.at(2), Guid("0000000000000000000000000000abcd"));
}

TEST(VersionFiltersTest, LocationFiltersStartWithOnlyTheFourthFlagOn) {
    Utils::BitMappedValue afiles;
    LocationFilters filters(&afiles);
    // The filters hold the address of the caller's bitmap, not a copy, so the bitmap must live as
    // long as they use it.
    EXPECT_EQ(filters.validAfiles, &afiles);
    EXPECT_FALSE(filters.acceptFailed);
    EXPECT_FALSE(filters.validityCheck);
    EXPECT_FALSE(filters.acceptAged);
    EXPECT_TRUE(filters.defaultOn);
    EXPECT_FALSE(filters.stubLookup);
}

TEST(ValidityParamTest, DefaultCoversEveryTimeWithEveryFlagOff) {
    ValidityParam_t params;
    EXPECT_EQ(params.fromTime, 0u);
    // The upper bound is the largest 64-bit value, so an untouched range is unbounded rather than
    // empty.
    EXPECT_EQ(params.toTime, UINT64_MAX);
    EXPECT_FALSE(params.forRestore);
    EXPECT_FALSE(params.agedAfilesValid);
    EXPECT_EQ(params.jobFilter.jobId, 0u);
    EXPECT_TRUE(params.cycleTimes.empty());
    EXPECT_TRUE(params.afileFilterEntries.empty());
}

TEST(ValidityParamTest, RangeConstructorCopiesTheCycleTimesAndACopyIsDeep) {
    std::map<BinGuidStr_t, long long> cycles = {{Guid("000000000000000000000000000000aa"), 1600000000}};
    ValidityParam_t params(100, 200, cycles, true);
    // Had params kept a reference to the caller's map, this clear would leave cycleTimes with 0
    // entries instead of 1.
    cycles.clear();
    EXPECT_EQ(params.fromTime, 100u);
    EXPECT_EQ(params.toTime, 200u);
    EXPECT_TRUE(params.forRestore);
    EXPECT_FALSE(params.volumeLevelRestore);
    ASSERT_EQ(params.cycleTimes.size(), 1u);

    // One entry is needed here, because clearing an empty list in the copy would prove nothing
    // about sharing.
    params.afileFilterEntries.emplace_back();
    ValidityParam_t copy(params);
    copy.cycleTimes.clear();
    copy.afileFilterEntries.clear();
    EXPECT_EQ(params.cycleTimes.size(), 1u);
    EXPECT_EQ(params.afileFilterEntries.size(), 1u);
}

TEST(BrowseInfoTest, DefaultKeepsOneVersionPerItem) {
    browse_info_t state;
    // Unlike the other numbers checked here, this one starts at 1, not 0.
    EXPECT_EQ(state.perItemVersions, 1u);
    EXPECT_EQ(state.requestedCount, 0u);
    EXPECT_EQ(state.pagingStart, 0u);
    EXPECT_TRUE(state.queryText.empty());
    EXPECT_FALSE(state.skipBucketSort);
    EXPECT_FALSE(state.forceFullScan);
    QueryOptions options;
    EXPECT_FALSE(options.skipMountPoints);
    EXPECT_EQ(options.orbinNumber, 0u);
}

}  // namespace
}  // namespace I2
