// The comma-separated report template through the job-statistics report: header on a new file
// only, rows appended, the upgrade of an out-of-date header (kept records, new column order, no
// temporary file, an untouched file when an old line is bad), quoted values read back whole, and
// record walks with and without stopping.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "playback/JobStatsReport.h"
#include "reports/JobStatsRecord.h"
#include "reports/ReportFileHandler.h"
#include "support/ActionLogFixture.h"

namespace {

namespace fs = std::filesystem;
using I2::JobStatsRecord;
using I2::JobStatsReport;
using I2::ReportFileHandler;

// Opening for input, output and append creates a missing file, places each write at the end and
// still lets the existing header be read back, which the header check and the upgrade depend on.
constexpr auto kAppend = std::ios_base::out | std::ios_base::in | std::ios_base::app;

// All sixteen columns in the order a rendered row must follow. The line break is left out, so the
// tests add it wherever they compare or write whole lines.
const std::string kHeaderLine =
    "Total Files in Index,Job Id,Total Commands,Added Files,Deleted Folders,Deleted Files,Seconds To Playback,"
    "Start Time,End Time,Modified Files,Job Type,Hostname,Timestamp,Status,Root Size,Invalid MIME Classification";
// The header of files written before the last two columns existed.
const std::string kOlderHeaderLine =
    "Total Files in Index,Job Id,Total Commands,Added Files,Deleted Folders,Deleted Files,Seconds To Playback,"
    "Start Time,End Time,Modified Files,Job Type,Hostname,Timestamp,Status";

// Binary mode keeps carriage returns and line breaks exactly as stored. A missing file also yields
// an empty string, so an empty result alone does not prove that the file exists.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces whatever the file held. The stream closes on return, so a report opened afterwards sees
// the whole text.
void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Lets a test tell a file replaced by another from one appended to in place, since appending keeps
// the inode. EXPECT is used because ASSERT cannot return from a function with a result; a failed
// stat therefore records a failure and returns 0.
ino_t InodeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_ino;
}

// Only the job id, the host and the index total, such as 1001 for job 1, differ between samples.
// The timestamp is non-zero, so the row writer leaves it alone and a record read back can be
// compared with a freshly built sample.
JobStatsRecord SampleRecord(uint64_t jobId, const std::string& host = "client1") {
    JobStatsRecord record;
    record.SetTotalFilesInIndex(1000 + jobId);
    record.SetJobId(jobId);
    record.SetTotalCommands(50);
    record.SetAddedFiles(40);
    record.SetDeletedFolders(2);
    record.SetDeletedFiles(3);
    record.SetSecondsToPlayback(12.5);
    record.SetStartTime(1700000000);
    record.SetEndTime(1700000100);
    record.SetModifiedFiles(5);
    record.SetJobType(1);
    record.SetHostName(host);
    record.SetTimestamp(1700000200);
    record.SetStatus(2);
    record.SetRootSize(4096);
    record.SetMimeTypeChange(7);
    return record;
}

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = m_scratch.path();
        path = (dir / JobStatsReport::kFileName).string();
    }

    // The report lives only for this call, so a test that reads the file afterwards sees it once
    // the report is destroyed. An error from Open, including a failed header upgrade, returns
    // before any row is added.
    KeskError AppendRow(JobStatsRecord record) {
        JobStatsReport report;
        KeskError err = report.Open(dir.string(), JobStatsReport::kFileName, kAppend);
        if (err.IsError()) return err;
        return report.AddJobStats(record);
    }

    // Every record of the report file, in file order.
    std::vector<JobStatsRecord> ReadRecords() {
        // This report is never opened; ForEach reads through the separate handler, so reading
        // cannot trigger a header write or upgrade.
        JobStatsReport report;
        ReportFileHandler handler;
        EXPECT_TRUE(handler.Open(path, std::ios_base::in).IsSuccess());
        std::vector<JobStatsRecord> records;
        // Stopping on errors makes a malformed row fail the calling test instead of silently
        // shortening the list.
        KeskError err = report.ForEach(
            [&records](JobStatsRecord& record) {
                records.push_back(record);
                return KeskError();
            },
            handler, true);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        return records;
    }

    IdxTest::ScratchDirectory m_scratch{"playback-report"};
    fs::path dir;
    std::string path;
};

TEST_F(ReportTest, NewFileGetsTheHeaderOnceAndRowsAreAppended) {
    {
        JobStatsReport report;
        ASSERT_TRUE(report.Open(dir.string(), JobStatsReport::kFileName, kAppend).IsSuccess());
        EXPECT_TRUE(report.CheckFileHeader());
        // Read while the report is still open, so Open itself must have put the header on disk
        // before any row is added.
        EXPECT_EQ(ReadAll(path), kHeaderLine + "\n");
        JobStatsRecord first = SampleRecord(1);
        ASSERT_TRUE(report.AddJobStats(first).IsSuccess());
    }
    EXPECT_EQ(ReadAll(path), kHeaderLine + "\n" + SampleRecord(1).Render() + "\n");

    ASSERT_TRUE(AppendRow(SampleRecord(2)).IsSuccess());
    // The second open finds the header already there and must add only its row.
    EXPECT_EQ(ReadAll(path), kHeaderLine + "\n" + SampleRecord(1).Render() + "\n" + SampleRecord(2).Render() + "\n");
    std::vector<JobStatsRecord> records = ReadRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], SampleRecord(1));
    EXPECT_EQ(records[1], SampleRecord(2));
}

TEST_F(ReportTest, RowWriterStampsOnlyAnUnsetTimestamp) {
    // A timestamp of 0 means unset and is filled in when the row is added, while the second
    // record's 1700000200 must survive unchanged.
    JobStatsRecord unstamped = SampleRecord(1);
    unstamped.SetTimestamp(0);
    ASSERT_TRUE(AppendRow(unstamped).IsSuccess());
    ASSERT_TRUE(AppendRow(SampleRecord(2)).IsSuccess());
    std::vector<JobStatsRecord> records = ReadRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_GT(records[0].GetTimestamp(), 0);
    EXPECT_EQ(records[1].GetTimestamp(), 1700000200);
}

TEST_F(ReportTest, OpeningWithoutOutputWritesNoHeader) {
    WriteAll(path, "");
    JobStatsReport report;
    ASSERT_TRUE(report.Open(dir.string(), "other.csv", kAppend).IsSuccess());  // a report may be reopened
    using TemplateReport = I2::Report<JobStatsRecord, 10000, ','>;
    // The cast reaches the base template's Open, which takes a full path. Input mode on an empty
    // file must leave it empty, although an append open would start it with a header.
    ASSERT_TRUE(static_cast<TemplateReport&>(report).Open(path, std::ios_base::in, false).IsSuccess());
    EXPECT_TRUE(report.Close().IsSuccess());
    // Closing an already closed report counts as success.
    EXPECT_TRUE(report.Close().IsSuccess());
    EXPECT_EQ(ReadAll(path), "");
}

TEST_F(ReportTest, CurrentHeaderIsNotRewritten) {
    ASSERT_TRUE(AppendRow(SampleRecord(1)).IsSuccess());
    // Taken after the first append, because that call creates the file.
    const ino_t before = InodeOf(path);
    ASSERT_TRUE(AppendRow(SampleRecord(2)).IsSuccess());
    EXPECT_EQ(InodeOf(path), before);  // an upgrade would have moved a new file into place
    EXPECT_EQ(ReadRecords().size(), 2u);
}

TEST_F(ReportTest, OlderHeaderIsUpgradedKeepingEveryRecordInTheNewColumnOrder) {
    // The second record spans two physical lines, so the upgrade has to read whole records. Inside
    // the quotes the comma and line break are data and each doubled quote stands for one, giving
    // host, "B" followed by line2.
    WriteAll(path, kOlderHeaderLine + "\n" +
                       "100,7,10,8,1,1,3.25,1600000000,1600000050,2,1,hostA,1600000060,0\n"
                       "200,8,20,16,0,4,60,1600001000,1600001100,0,2,\"host, \"\"B\"\"\nline2\",1600001200,2\n"
                       "300,9,30,24,2,0,0.5,1600002000,1600002100,6,1,hostC,1600002200,0\n");

    ASSERT_TRUE(AppendRow(SampleRecord(10)).IsSuccess());

    EXPECT_FALSE(fs::exists(path + ".tmp"));
    const std::string text = ReadAll(path);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check.
    ASSERT_EQ(text.rfind(kHeaderLine + "\n", 0), 0u) << text;
    // The line break matters: the new header begins with the complete old one, so searching
    // without it would always find a match.
    EXPECT_EQ(text.find(kOlderHeaderLine + "\n"), std::string::npos);
    // Each old line now has all sixteen columns, the new ones at their defaults.
    EXPECT_NE(text.find("\n100,7,10,8,1,1,3.25,1600000000,1600000050,2,1,hostA,1600000060,0,0,0\n"), std::string::npos)
        << text;

    std::vector<JobStatsRecord> records = ReadRecords();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].GetJobId(), 7u);
    EXPECT_EQ(records[0].GetSecondsToPlayback(), 3.25);
    EXPECT_EQ(records[1].GetJobId(), 8u);
    EXPECT_EQ(records[1].GetHostName(), "host, \"B\"\nline2");
    EXPECT_EQ(records[1].GetStatus(), 2);
    EXPECT_EQ(records[1].GetRootSize(), 0u);
    EXPECT_EQ(records[2].GetJobId(), 9u);
    EXPECT_EQ(records[2].GetTimestamp(), 1600002200);
    EXPECT_EQ(records[3], SampleRecord(10));
}

TEST_F(ReportTest, BadOldLineFailsTheOpenAndLeavesTheFileUntouched) {
    const std::vector<std::string> badLines = {
        "200,8,20,16,0,x4,60,1600001000,1600001100,0,2,hostB,1600001200,2",  // not a number
        "200,8,20,16,0,4,60,1600001000,1600001100,0,2",                      // too few columns
        "200,8,20,16,0,4,60,1600001000,1600001100,0,9999999999,hostB,1,2",   // job type out of range
        "200,8,20,16,0,4,60,1600001000,1600001100,0,2,\"host\"B,1600001200,2",  // text after a quoted field
    };
    // Each bad line sits between two good ones, so the failure comes after a valid record has been
    // read, and even then nothing may reach the original file.
    for (const std::string& badLine : badLines) {
        SCOPED_TRACE(badLine);
        const std::string original = kOlderHeaderLine + "\n" +
                                     "100,7,10,8,1,1,3.25,1600000000,1600000050,2,1,hostA,1600000060,0\n" + badLine +
                                     "\n" + "300,9,30,24,2,0,0.5,1600002000,1600002100,6,1,hostC,1600002200,0\n";
        WriteAll(path, original);

        KeskError err = AppendRow(SampleRecord(10));
        EXPECT_TRUE(err.IsError());
        EXPECT_EQ(err.GetErrNo(), 22);
        // Equality with the original rules out both a partial upgrade and the new row, since
        // AppendRow gives up when Open fails.
        EXPECT_EQ(ReadAll(path), original);
        EXPECT_FALSE(fs::exists(path + ".tmp"));
    }
}

TEST_F(ReportTest, ValueWithSeparatorQuoteAndLineBreakRoundTrips) {
    // Ends in a quote directly after a comma, where a reader could mistake data for the end of the
    // field. The plain record after it shows that reading resumes at the right place.
    const std::string awkward = "rack 4, \"east\"\nbuilding\r\n2,\"";
    ASSERT_TRUE(AppendRow(SampleRecord(1, awkward)).IsSuccess());
    ASSERT_TRUE(AppendRow(SampleRecord(2, "plain")).IsSuccess());

    std::vector<JobStatsRecord> records = ReadRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], SampleRecord(1, awkward));
    EXPECT_EQ(records[1], SampleRecord(2, "plain"));
}

TEST_F(ReportTest, ForEachSkipsBadLinesUnlessToldToStop) {
    WriteAll(path, kHeaderLine + "\n" + SampleRecord(1).Render() + "\n" + "not,a,record\n" +
                       SampleRecord(2).Render() + "\n");
    JobStatsReport report;
    ReportFileHandler handler;
    ASSERT_TRUE(handler.Open(path, std::ios_base::in).IsSuccess());

    std::vector<uint64_t> jobIds;
    auto collect = [&jobIds](JobStatsRecord& record) {
        jobIds.push_back(record.GetJobId());
        return KeskError();
    };
    // The same handler serves all three walks, so each ForEach has to begin again at the first
    // record.
    EXPECT_TRUE(report.ForEach(collect, handler, false).IsSuccess());
    EXPECT_EQ(jobIds, (std::vector<uint64_t>{1, 2}));

    jobIds.clear();
    // The three-column line now ends the walk with 22, so job 2 is never reached.
    EXPECT_EQ(report.ForEach(collect, handler, true).GetErrNo(), 22);
    EXPECT_EQ(jobIds, (std::vector<uint64_t>{1}));

    // An error of the function stops the walk the same way.
    jobIds.clear();
    auto refuse = [&jobIds](JobStatsRecord& record) {
        // Recorded before refusing, so the list shows that job 1 was visited and nothing after it.
        // The function's own error 5 comes back unchanged.
        jobIds.push_back(record.GetJobId());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "refused");
    };
    EXPECT_EQ(report.ForEach(refuse, handler, true).GetErrNo(), 5);
    EXPECT_EQ(jobIds, (std::vector<uint64_t>{1}));
}

TEST(JobStatsRecordTest, RenderParsesBackAndFailedParseKeepsTheRecord) {
    JobStatsRecord original = SampleRecord(42, "h,o\"st");
    // 0.1 has no exact binary form, so equality after parsing requires Render to write enough
    // digits. The negative start time checks that the sign survives.
    original.SetSecondsToPlayback(0.1);
    original.SetStartTime(-5);
    JobStatsRecord parsed;
    ASSERT_TRUE(parsed.Parse(original.Render()).IsSuccess());
    EXPECT_EQ(parsed, original);

    const std::vector<std::string> badLines = {
        "", "1,2,3", original.Render() + ",extra", "1,2,3,4,5,6,1e999,8,9,10,11,h,13,14,15,16",
        "1,2,3,4,5,6,7,8,9,10,11,\"h,13,14,15,16",
    };
    for (const std::string& line : badLines) {
        SCOPED_TRACE(line);
        // Several of these lines start with valid numbers, so a parser that stored fields as it
        // went would alter the record. The 1e999 line has sixteen columns and fails only because
        // the value overflows a double.
        EXPECT_EQ(parsed.Parse(line).GetErrNo(), 22);
        EXPECT_EQ(parsed, original);
    }
}

}  // namespace
