// The rows of a synthetic full's two reports: each value in its column and in its text form, a
// round trip of every field, and the lines each record refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "reports/DanglingStubsRecord.h"
#include "reports/DroppedFilesRecord.h"

namespace {

using I2::DanglingStubsRecord;
using I2::DroppedFilesRecord;

// The two identifiers differ, so a record that swapped its stub and data columns would fail the
// comparisons.
constexpr const char* kGuid = "00112233445566778899aabbccddeeff";
constexpr const char* kDataGuid = "ffeeddccbbaa99887766554433221100";

TEST(SyntheticFullRecordsTest, ADroppedFileIsWrittenInColumnOrderAndReadBackWhole) {
    // The path and the reason text hold commas, quotes and a line feed, so both need quoting,
    // while the size sits at the top of its range.
    const DroppedFilesRecord in("/d/a,b \"q\".txt", kGuid, true, 1700000000, UINT64_MAX, 0xE000116,
                                "Not kept, as \"rules\" say.\nSecond line");
    const std::string line = in.Render();
    // Only the two texts are quoted; flag and numbers stay bare. The reason code is written in
    // decimal: 0xE000116 is 234881302.
    EXPECT_EQ(line, "\"/d/a,b \"\"q\"\".txt\"," + std::string(kGuid) +
                        ",true,1700000000,18446744073709551615,234881302,\"Not kept, as \"\"rules\"\" say.\nSecond line\"");
    // The record starts out empty, so the values compared below can only have come from the line.
    DroppedFilesRecord out;
    ASSERT_TRUE(out.Parse(line).IsSuccess()) << line;
    EXPECT_EQ(out.GetPath(), in.GetPath());
    EXPECT_EQ(out.GetVersionGuid(), kGuid);
    EXPECT_TRUE(out.IsStub());
    EXPECT_EQ(out.GetModifiedTime(), 1700000000u);
    EXPECT_EQ(out.GetSize(), UINT64_MAX);
    EXPECT_EQ(out.GetReasonCode(), 0xE000116u);
    EXPECT_EQ(out.GetReasonText(), in.GetReasonText());
}

TEST(SyntheticFullRecordsTest, ADanglingStubIsWrittenInColumnOrderAndReadBackWhole) {
    // The comma is what gets this path quoted. Backslashes and the colon in the stub type have no
    // special meaning in the row and are written unchanged.
    const DanglingStubsRecord in("C:\\data\\x,y.doc", kGuid, kDataGuid, 0, 4096, true, "UNKNOWN:3000", "CURRENTSUBCLIENT");
    const std::string line = in.Render();
    EXPECT_EQ(line, "\"C:\\data\\x,y.doc\"," + std::string(kGuid) + "," + kDataGuid + ",0,4096,true,UNKNOWN:3000,CURRENTSUBCLIENT");
    DanglingStubsRecord out;
    ASSERT_TRUE(out.Parse(line).IsSuccess()) << line;
    EXPECT_EQ(out.GetPath(), in.GetPath());
    EXPECT_EQ(out.GetStubVersionGuid(), kGuid);
    EXPECT_EQ(out.GetDataVersionGuid(), kDataGuid);
    // A time of 0 is written as the digit 0, not as an empty column, and reads back as 0.
    EXPECT_EQ(out.GetModifiedTime(), 0u);
    EXPECT_EQ(out.GetSize(), 4096u);
    EXPECT_TRUE(out.IsPulledForward());
    EXPECT_EQ(out.GetStubType(), "UNKNOWN:3000");
    EXPECT_EQ(out.GetOriginalAppGuid(), "CURRENTSUBCLIENT");
}

TEST(SyntheticFullRecordsTest, LinesThatAreNoRowOfTheReportAreRefusedAndLeaveTheRecord) {
    struct Case {
        const char* what;
        bool dropped;  // a dropped-files line, else a dangling-stubs one
        const char* line;
    };
    // The refusals cover the column count as well as single values. The code 4294967296 is 2^32,
    // one more than 32 bits can hold, and must not be cut down to 0.
    const Case cases[] = {
        {"a dropped file a column short", true, "/p,g,false,1,2,234881300"},
        {"a dropped file a column too many", true, "/p,g,false,1,2,234881300,text,more"},
        {"a reason code beyond 32 bits", true, "/p,g,false,1,2,4294967296,text"},
        {"a stub flag that is no boolean", true, "/p,g,stub,1,2,234881300,text"},
        {"a negative size", true, "/p,g,false,1,-2,234881300,text"},
        {"a dangling stub a column short", false, "/p,g,d,1,2,false,RESOLVED"},
        {"a pulled-forward flag that is no boolean", false, "/p,g,d,1,2,maybe,RESOLVED,CURRENTSUBCLIENT"},
        {"a time that is no number", false, "/p,g,d,noon,2,false,RESOLVED,CURRENTSUBCLIENT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeskError err;
        if (c.dropped) {
            // The record begins with the path "/kept" while the lines begin with "/p", so the path
            // shows whether Parse stored anything before refusing. That matters most where the bad
            // value comes late, as with the reason code: a Parse that filled members as it went
            // would already have replaced the path.
            DroppedFilesRecord record("/kept", kGuid, false, 1, 2, 3, "t");
            err = record.Parse(c.line);
            EXPECT_EQ(record.GetPath(), "/kept");
        } else {
            DanglingStubsRecord record("/kept", kGuid, kDataGuid, 1, 2, false, "DANGLING", "CURRENTSUBCLIENT");
            err = record.Parse(c.line);
            EXPECT_EQ(record.GetPath(), "/kept");
        }
        // Both record types report a refused line with the same number, so one check serves both
        // branches.
        EXPECT_EQ(err.GetErrNo(), 22) << err.AsString();
    }
}

}  // namespace
