// The decisions a resolver view holder makes from what it meets of a stub: whether the stub is
// foreign, by the newest of its own archive files whatever the order they are met in; and the
// records kept once per id, GUID or position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/IdxUnixFSApp.h"
#include "stubs/ResolverRecords.h"
#include "stubs/ResolverUnits.h"
#include "stubs/TResolverViewHolder.h"

namespace I2 {
namespace {

constexpr uint64_t kStub = 7;

TEST(ResolverViewHolderTest, AStubIsForeignWhenItsNewestOwnArchiveFileIsOutsideTheValidList) {
    struct Case {
        const char* name;
        std::vector<uint32_t> validAfiles;
        std::vector<uint32_t> met;  // the stub's own archive files, in the order met
        bool foreign;
        uint32_t maxAfileId;
    } cases[] = {
        {"no list: never foreign", {}, {9, 3}, false, 9},
        {"newest outside the list", {3, 5}, {3, 9}, true, 9},
        {"newest in the list, met after an older one outside", {5, 9}, {4, 9}, false, 9},
        {"newest in the list, met before an older one outside", {5, 9}, {9, 4}, false, 9},
        {"0xFFFFFFFF never counts", {5}, {5, 0xFFFFFFFF}, false, 5},
        {"only 0xFFFFFFFF: undecided", {5}, {0xFFFFFFFF}, false, 0},
    };
    IdxUnixFSApp app;
    ResolverUnits units;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TResolverViewHolder holder(app, "default", "1", c.validAfiles, nullptr, units);
        holder.addId(kStub, ResolverGuid{});
        ASSERT_EQ(holder.sortAndRemoveDupsVersionIds(), 0u);
        bool foreign = false;
        for (uint32_t afileId : c.met) holder.markStubIdAccordingToAfileList(kStub, afileId, foreign);
        EXPECT_EQ(foreign, c.foreign);
        EXPECT_EQ(holder.getAllStubIds().front().getMaxAfileId(), c.maxAfileId);
    }
    const std::vector<uint32_t> noList;
    TResolverViewHolder holder(app, "default", "1", noList, nullptr, units);
    bool foreign = false;
    holder.markStubIdAccordingToAfileList(kStub, 3, foreign);
    EXPECT_TRUE(foreign) << "a stub the holder does not have";
}

TEST(ResolverViewHolderTest, RepeatedIdsGuidsAndPositionsAreKeptOnce) {
    IdxUnixFSApp app;
    ResolverUnits units;
    const std::vector<uint32_t> noList;
    TResolverViewHolder holder(app, "default", "1", noList, nullptr, units);
    const ResolverGuid first = ResolverGuidOf(std::string(16, '\x01'));
    const ResolverGuid second = ResolverGuidOf(std::string(16, '\x02'));
    for (uint64_t id : {5, 3, 5, 9, 3}) holder.addId(id, id == 9 ? second : first);
    EXPECT_EQ(holder.sortAndRemoveDupsVersionIds(), 2u);
    std::vector<uint64_t> ids;
    for (const TResolverVersionIdHolder& stub : holder.getAllStubIds()) ids.push_back(stub.getId());
    EXPECT_EQ(ids, (std::vector<uint64_t>{3, 5, 9}));
    ASSERT_NE(holder.getDataGuidBin(9), nullptr);
    EXPECT_EQ(*holder.getDataGuidBin(9), second);
    EXPECT_EQ(holder.getDataGuidBin(4), nullptr);

    EXPECT_TRUE(holder.addAfileOffsetForStubId(5, 2, 100));
    EXPECT_TRUE(holder.addAfileOffsetForStubId(5, 2, 100));
    EXPECT_FALSE(holder.addAfileOffsetForStubId(4, 2, 100));
    EXPECT_EQ(holder.getAllStubIds()[1].getAfileOffsets().size(), 1u);

    std::vector<TAfileOffsetHolder> positions{{3, 10}, {1, 50}, {3, 10}, {1, 20}, {1, 50}};
    EXPECT_EQ(SortAndRemoveDuplicates(positions), 2u);
    EXPECT_EQ(positions, (std::vector<TAfileOffsetHolder>{{1, 20}, {1, 50}, {3, 10}}));
}

// A step whose view cannot be opened (here: no database is open) fails with the open's error
// instead of using a view that is not there.
TEST(ResolverViewHolderTest, AStepWhoseViewCannotBeOpenedFailsWithTheOpensError) {
    IdxUnixFSApp app;
    ResolverUnits units;
    const std::vector<uint32_t> noList;
    TResolverViewHolder holder(app, "default", "1", noList, nullptr, units);
    holder.addId(kStub, ResolverGuid{});
    FSView* view = nullptr;
    const KeskError opened = holder.getView(view);
    ASSERT_TRUE(opened.IsError());
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(holder.addLocationRecords({}).GetErrNo(), opened.GetErrNo());
    EXPECT_EQ(holder.saveModifiedStubs(false).GetErrNo(), opened.GetErrNo());
}

}  // namespace
}  // namespace I2
