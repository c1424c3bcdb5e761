// The verify-archive report: the header line alone when nothing is reported, rows that read back
// whole whatever their path holds, a file left by an earlier request truncated rather than
// appended to, and the open's failure returned as it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reports/VerifyArchiveRecord.h"
#include "stubs/VerifyArchiveReport.h"
#include "support/ActionLogFixture.h"

namespace {

using I2::ReportFileHandler;
using I2::VerifyArchiveRecord;
using I2::VerifyArchiveReport;

// Compared byte for byte, so the column order and the closing newline are both part of what the
// tests hold the report to.
constexpr const char* kHeaderLine = "File path,Modified Timestamp,Size in Bytes,Stubbed by Subclient\n";

// Binary mode keeps line ends as they lie on disk, so a comparison sees exactly the bytes written.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Row {
    std::string path;
    uint64_t modifiedTime;
    uint64_t size;
    std::string stubbedBy;
    bool operator==(const Row&) const = default;
};

// Write and ReadBack meet only in the file answer.csv of the scratch directory, so what is read
// back has gone through the disk. Each test gets its own fixture object, hence its own directory.
class VerifyArchiveReportTest : public ::testing::Test {
protected:
    // Writes the rows into a report opened as a request opens it.
    KeskError Write(const std::vector<Row>& rows) {
        VerifyArchiveReport report;
        KeskError err = report.Open(m_scratch.path(), "answer.csv", std::ios_base::out | std::ios_base::trunc);
        // The first error ends the writing and is returned unchanged, so a test sees which step
        // failed; Close is reached only when every row was taken.
        if (err.IsError()) return err;
        for (const Row& row : rows) {
            err = report.AddStubsInfo(row.path, row.modifiedTime, row.size, row.stubbedBy);
            if (err.IsError()) return err;
        }
        return report.Close();
    }

    // The rows of the file, parsed back.
    std::vector<Row> ReadBack() {
        std::vector<Row> rows;
        VerifyArchiveReport report;
        KeskError err = report.Open(m_scratch.path(), "answer.csv", std::ios_base::in);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        // A second handle on the same file: the header is checked through the report, while
        // ForEach is given this handler for the rows.
        ReportFileHandler handler;
        err = handler.Open(Path(), std::ios_base::in);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_TRUE(report.CheckFileHeader());
        err = report.ForEach(
            [&rows](VerifyArchiveRecord& record) {
                rows.push_back({record.GetPath(), record.GetModifiedTime(), record.GetSize(), record.GetStubbedBy()});
                return KeskError();
            },
            handler, true);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        return rows;
    }

    // Must name the same file as the directory and name passed to Open in Write and ReadBack.
    std::string Path() const { return m_scratch.file("answer.csv"); }

    IdxTest::ScratchDirectory m_scratch{"verify-archive-report"};
};

TEST_F(VerifyArchiveReportTest, NothingReportedLeavesTheHeaderLineAlone) {
    ASSERT_TRUE(Write({}).IsSuccess());
    EXPECT_EQ(ReadAll(Path()), kHeaderLine);
}

TEST_F(VerifyArchiveReportTest, RowsReadBackWholeInTheOrderWritten) {
    // The first path needs its comma and quotes escaped, the third holds a line break inside a
    // field, and its size is the largest 64-bit unsigned value, 2^64 - 1.
    const std::vector<Row> rows = {
        {"/home/a,\"quoted\".txt", 0, 0, "STUBNOTBACKEDUP"},
        {"/home/b.txt", 1700000000, 4096, "CURRENTSUBCLIENT"},
        // A time beyond the signed 32-bit range stays whole.
        {"/home/c\nd", 5000000000ull, 18446744073709551615ull, "client>>backupset>>subclient"},
    };
    ASSERT_TRUE(Write(rows).IsSuccess());
    EXPECT_EQ(ReadBack(), rows);
    const std::string text = ReadAll(Path());
    // The search starts just past the header, so it finds the newline ending the first row, and +
    // 1 keeps that newline. This works because the first path holds no line break. The expected
    // text shows the path quoted and its inner quotes doubled.
    EXPECT_EQ(text.substr(0, text.find('\n', std::string(kHeaderLine).size()) + 1),
              std::string(kHeaderLine) + "\"/home/a,\"\"quoted\"\".txt\",0,0,STUBNOTBACKEDUP\n");
}

TEST_F(VerifyArchiveReportTest, AFileLeftByAnEarlierRequestIsTruncated) {
    {
        // The inner block closes the stream, so the old row is on disk before Write opens the
        // file.
        std::ofstream stale(Path(), std::ios::binary);
        stale << "File path,Modified Timestamp,Size in Bytes,Stubbed by Subclient\n/old,1,2,STUBNOTBACKEDUP\n";
    }
    ASSERT_TRUE(Write({{"/new", 3, 4, "CURRENTSUBCLIENT"}}).IsSuccess());
    EXPECT_EQ(ReadAll(Path()), std::string(kHeaderLine) + "/new,3,4,CURRENTSUBCLIENT\n");
}

TEST_F(VerifyArchiveReportTest, AnOpenThatFailsIsAnswered) {
    VerifyArchiveReport report;
    const KeskError err =
        report.Open(m_scratch.file("missing"), "answer.csv", std::ios_base::out | std::ios_base::trunc);
    EXPECT_TRUE(err.IsError());
    // The failed open must not have created the missing directory either.
    EXPECT_FALSE(std::filesystem::exists(m_scratch.file("missing")));
}

TEST(VerifyArchiveRecordTest, LinesOfOtherColumnsOrNumbersAreRefusedAndLeaveTheRecord) {
    // One column too few, one too many, a time that is no number, and a negative size, which a
    // lenient unsigned conversion would wrap to a huge value.
    const char* const lines[] = {"/a,1,2", "/a,1,2,x,y", "/a,one,2,x", "/a,1,-2,x"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        // A new record for each line, so a change made by one refused line cannot carry over to
        // the next. 22 is EINVAL.
        VerifyArchiveRecord record("/kept", 7, 8, "CURRENTSUBCLIENT");
        EXPECT_EQ(record.Parse(line).GetErrNo(), 22);
        EXPECT_EQ(record.GetPath(), "/kept");
        EXPECT_EQ(record.GetModifiedTime(), 7u);
        EXPECT_EQ(record.GetSize(), 8u);
    }
}

}  // namespace
