#include <gtest/gtest.h>

#include <vector>

#include "indexdb/IndexTables.h"
#include "indexdb/ResultSet.h"
#include "indexdb/VersionTableIterator.h"
#include "support/IndexFixture.h"

namespace I2 {
namespace {

// The rows of a result set, in table order, by lookups or by a full scan; ids without a row are
// passed over, and an unsorted set is still walked in table order.
TEST(VersionTableIteratorTest, WalksTheRowsOfTheSetInTableOrder) {
    IdxTest::IndexFixture index;
    const uint32_t image = index.AddJob(1, 0x2, 50, 300);
    const uint32_t afile = index.AddAfile(1, image);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(index.AddVersion("/f" + std::to_string(i), image, afile, 100));

    ResultSet unsorted;
    unsorted.markAsUnsorted(4);
    for (uint64_t id : {ids[4], uint64_t{999999}, ids[1], ids[3]}) unsorted.Add(id);
    ResultSet empty;
    for (bool full : {false, true}) {
        VersionTableIterator iterator;
        iterator.SetForceFullScan(full);
        std::vector<uint64_t> walked;
        for (VersionTableCursor* row = iterator.First(&unsorted, index.View().GetVersionTable()); row->IsOK();
             row = iterator.Next()) {
            walked.push_back(row->GetVersionId());
        }
        EXPECT_EQ(walked, (std::vector<uint64_t>{ids[1], ids[3], ids[4]})) << full;
        EXPECT_FALSE(iterator.Next()->IsOK());
        EXPECT_FALSE(iterator.First(&empty, index.View().GetVersionTable())->IsOK());
        EXPECT_EQ(iterator.First(nullptr, index.View().GetVersionTable()), nullptr);
    }
}

}  // namespace
}  // namespace I2
