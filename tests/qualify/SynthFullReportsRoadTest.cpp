// What a synthetic full leaves besides its restore vector, asked as a backup job asks: the
// dropped-files and dangling-stubs reports in the job's reports directory, and the check of a
// Windows index's system-state view against its floor, with what the management server is told.
// Each request is handed to HandleBrowseReqMsg on an index built by playback; the report files
// are read back as the reports library reads them, the management server's outbox and the log
// from where they are recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/ConfigLoader.h"
#include "base/EvLogSink.h"
#include "base/ScopeExit.h"
#include "core/ConfigKeys.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/MsgHandlerParam.h"
#include "idxclient/VelmarCallHelper.h"
#include "qualify/FSQualifier.h"
#include "qualify/SyntheticFullRoadSuite.h"
#include "reports/DanglingStubsRecord.h"
#include "reports/DroppedFilesRecord.h"
#include "reports/ReportFileHandler.h"
#include "results/SessionCacheManager.h"

namespace I2::BrowseRoad {
namespace {

namespace fs = std::filesystem;
using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::StubItem;

// Settings and ReportsDir both use this value. The reports directory is looked up by client,
// installation, backup set and job, so a run given another value would write where the tests do
// not look.
constexpr const char* kBackupSetGuid = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
constexpr int64_t kInstallation = 2;
// Compared as a whole with the first line of the report, so a change to the wording or order of
// the columns must be made here too.
constexpr const char* kDroppedHeader =
    "File path,Version GUID,Stub (or) Data,Modified Timestamp,Size in Bytes,Reason Code,Reason String";
// The adjacent literals join into one line without a break. The retry test also takes this text
// plus a newline as the complete content of a report that has no rows.
constexpr const char* kDanglingHeader =
    "File path,Stub's Version GUID,Data Version GUID,Modified Timestamp,Size in Bytes,Pulled Forward from previous "
    "cycle,Stub Type in Index,Original AppGUID";
// The two reasons divide the dropped versions: this one is for a version that a newer one
// replaced, the next for an item whose last version was deleted. In ChangedCycle, /a of job 2 gets
// the first and /gone/f the second.
constexpr uint32_t kOlderNotKept = 0xE000114;
constexpr uint32_t kLatestNotKept = 0xE000116;
// The event id that the pending cause must carry when a system-state shortfall fails the job.
constexpr uint32_t kSystemStateCause = 0xE000133;

// Binary mode keeps line ends as they are on disk, so the retry test can compare a report byte for
// byte. A file that cannot be opened gives an empty string, not an error.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives the line without its newline. A missing or empty file gives an empty string, so a
// comparison with a header fails in the test and nothing is thrown.
std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The rows of a report file as the reports library reads them back; a row that does not parse
// fails the test.
template <typename Record>
std::vector<Record> RowsOf(const std::string& path) {
    // The header does not come back as a row: a report holding nothing else gives an empty vector,
    // which the dropped-files test relies on.
    std::vector<Record> rows;
    ReportFileHandler file;
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(file.Open(path, std::ios_base::in).IsSuccess()) << path;
    // A parse error is returned to ForEachLine as well as keeping the row out, so a bad row shows
    // up in the result checked below and is not just missing from the vector.
    EXPECT_TRUE(file.ForEachLine([&](const std::string& line) {
                        Record record;
                        KeskError err = record.Parse(line);
                        if (err.IsSuccess()) rows.push_back(record);
                        return err;
                    })
                    .IsSuccess());
    return rows;
}

// The level must match exactly; it is not a threshold. The tests expect the skip lines at level 1
// and the enabled, recorded and failure lines at level 0.
bool Logged(const std::vector<EvLogRecord>& log, const std::string& needle, int level) {
    return std::any_of(log.begin(), log.end(), [&](const EvLogRecord& r) {
        return r.level == level && r.text.find(needle) != std::string::npos;
    });
}

// Ignores the level, which suits checks that a line is absent: the same text logged at another
// level would still be found.
bool LoggedAny(const std::vector<EvLogRecord>& log, const std::string& needle) {
    return std::any_of(log.begin(), log.end(), [&](const EvLogRecord& r) { return r.text.find(needle) != std::string::npos; });
}

// Error code 0 is what makes this an acceptance. The test of a refused report answers with code 5
// in the same message type.
App::GenericResp Accepted() {
    App::GenericResp accepted;
    accepted.set(App::GenericResp::kErrorCode, 0);
    return accepted;
}

// The management server's requests of one class, in the order they were sent.
std::vector<KeskMessageBase> SentOfClass(uint32_t classHash) {
    // Returns copies, picked by class hash from all that the helper holds. The tests that count
    // requests call Reset on the helper before the run, so that only that run's requests are
    // counted.
    std::vector<KeskMessageBase> sent;
    for (const KeskMessageBase& message : Utils::VelmarCallHelper::Instance(false)->GetRequests()) {
        if (message.getTagID() == classHash) sent.push_back(message);
    }
    return sent;
}

class SynthFullReportsRoadTest : public SyntheticFullRoadSuite {
protected:
    // The synthetic full of the cycle that the job given begins, of the backup set of the reports.
    SyntheticFullSettings Settings(uint64_t fullJob) const {
        // CycleFrom sets where the cycle begins: Settings(2) leaves the data of job 1 outside the
        // synthetic full, which is what makes stubs of that data dangle.
        SyntheticFullSettings settings = CycleFrom(fullJob);
        settings.installationId = kInstallation;
        settings.backupSetGuid = kBackupSetGuid;
        return settings;
    }

    // Runs the synthetic full under a session of its own; log receives what it logged.
    Received Synthesize(const SyntheticFullSettings& settings, std::vector<EvLogRecord>* log = nullptr) {
        // The capture must exist before the run starts, and its records are copied out before it
        // goes out of scope.
        EvLogCapture capture;
        // The qualified name is needed. This method hides the one of the base suite and its second
        // parameter has a default, so a plain call would call itself without end.
        Received received = SyntheticFullRoadSuite::Synthesize(settings);
        if (log != nullptr) *log = capture.Records();
        return received;
    }

    // Asks the same directory manager for the path under the job number of the synthetic full. A
    // failed lookup fails the test but still returns whatever dir holds.
    static std::string ReportsDir(const std::string& backupSet = kBackupSetGuid) {
        std::string dir;
        EXPECT_TRUE(IndexDirManager::Instance()
                        ->GetSynthFullReportsDir(kClient, kInstallation, backupSet, kSynthJob, dir)
                        .IsSuccess());
        return dir;
    }
    static std::string DroppedPath() { return ReportsDir() + "/DroppedFilesList.csv"; }
    static std::string DanglingPath() { return ReportsDir() + "/DanglingStubsList.csv"; }

    // Asks for a single pair and takes the first answer. The job number is part of the question
    // because each job that backs up a path makes a version of its own.
    std::string GuidOf(uint64_t job, const std::string& path) const { return GuidsOf({{job, path}})[0]; }
};

// ---- The dropped-files and dangling-stubs reports.

// Cycle 1 is the first job; cycle 2 begins with the second, which a third changes: /a and the
// oddly named file get newer versions, /gone and the file in it are deleted, /s (a stub of cycle
// 1's data) becomes a file again. Cycle 2's versions not carried are those the third job replaced
// or deleted.
std::vector<PlayedJob> ChangedCycle() {
    // Built apart from the list because the stub below needs the GUID of this job's version of /b.
    const PlayedJob cycle1 = JobAt(1, 0x2, {FileItem("/a"), FileItem("/b")});
    const PlayedItem stub = StubItem("/s", PlayedIndex::VersionGuidOf(cycle1, "/b"), kStubResolved);
    // Each changed file has a different size in jobs 2 and 3, for example 1200 and 1300 for /a, so
    // the size in a report row tells which version was dropped. /d/x is left alone by job 3 and
    // must not be reported.
    return {
        cycle1,
        JobAt(2, 0x2,
              {FileItem("/a", 1200), FileItem("/d/x"), FileItem("/odd,\"name\".txt", 10), FolderItem("/gone"),
               FileItem("/gone/f", 20), stub}),
        JobAt(3, 0x4, {FileItem("/a", 1300), FileItem("/odd,\"name\".txt", 11), FileItem("/s", 30)}, {"/gone"}),
    };
}

TEST_F(SynthFullReportsRoadTest, TheReportsAreWrittenWhenConfiguredAndOnlyForAFileSystemSyntheticFull) {
    struct Row {
        const char* name;
        const char* key;  // nullptr: unset
        bool referenceCopy;
        bool files;       // both reports written
        bool skipLines;   // both skip lines logged
    };
    // A negative key counts as on, just as 1 does. The reference copy differs from the rows with
    // the key off: it writes no report and does not log the skip lines either.
    const std::vector<Row> rows = {
        {"key unset", nullptr, false, false, true},
        {"key 0", "0", false, false, true},
        {"key 1", "1", false, true, false},
        {"a negative key", "-1", false, true, false},
        {"a reference copy's synthetic full", "1", true, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Play(ChangedCycle());
        ASSERT_FALSE(HasFatalFailure());
        // Each row writes to the same job's directory, so files left by an earlier run would upset
        // the checks on whether the reports exist.
        fs::remove_all(ReportsDir());
        // Leaving the key unset is a case of its own: it tests the default, which must act like 0.
        if (row.key != nullptr) {
            Utils::ConfigLoader::SetOverride(CONFIGID_SYNTHFULL_DROPPED_FILES_AND_DANGLING_STUBS_REPORT, row.key);
        }
        SyntheticFullSettings settings = Settings(2);
        settings.referenceCopy = row.referenceCopy;
        std::vector<EvLogRecord> log;
        const Received received = Synthesize(settings, &log);
        ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;
        EXPECT_EQ(fs::exists(DroppedPath()), row.files);
        EXPECT_EQ(fs::exists(DanglingPath()), row.files);
        EXPECT_EQ(Logged(log, "Skipping CSV generation for dangling stubs.", 1), row.skipLines);
        EXPECT_EQ(Logged(log, "Skipping CSV generation for dropped items.", 1), row.skipLines);
        EXPECT_EQ(Logged(log, "Dropped files report generation enabled at [" + DroppedPath() + "]", 0), row.files);
        EXPECT_EQ(Logged(log, "Dangling stubs report generation enabled at [" + DanglingPath() + "]", 0), row.files);
        EXPECT_EQ(Logged(log, "Dropped files were recorded at [" + DroppedPath() + "]", 0), row.files);
        // Matches the closing line of either report at any level, so a row without files also
        // proves that neither report claims to have been recorded.
        EXPECT_EQ(LoggedAny(log, "recorded at"), row.files);
        // Called by hand so that the next row plays its jobs on a cleaned-up fixture. The test
        // framework calls it once more after the test body, so it must bear being run twice in a
        // row, with no SetUp in between.
        TearDown();
    }
}

TEST_F(SynthFullReportsRoadTest, TheRetentionRoutineNeverWritesTheReports) {
    Play(ChangedCycle());
    ASSERT_FALSE(HasFatalFailure());
    // The key is on, so the silence checked below cannot come from the reports being switched off.
    Utils::ConfigLoader::SetOverride(CONFIGID_SYNTHFULL_DROPPED_FILES_AND_DANGLING_STUBS_REPORT, "1");
    constexpr int64_t kPruningJob = 300;
    IdxTest::RetentionSettings rules;
    rules.subclient = kSubclient;
    rules.keepLatestUnlessDeleted = true;
    // Starts after the playback, so the log holds only what the pruning request causes.
    EvLogCapture log;
    ASSERT_TRUE(m_app
                    ->ProcessIdxPruningRequestMsg(new MsgHandlerParam(
                        IdxTest::NewPruningRequest(kStart + 10000, {rules}, kUnixAppType, kPruningJob), kHandle, &m_server))
                    .IsSuccess());
    // Must come before the log is read. The checks below are mostly for absence and would pass on
    // work that has not been done yet.
    WaitForPools();
    // Proves that the routine ran to its summary. Without that, the missing report lines would
    // prove nothing.
    ASSERT_TRUE(log.Contains("Retention Routine summary"));
    EXPECT_FALSE(log.Contains("CSV generation"));
    EXPECT_FALSE(log.Contains("report generation enabled at"));
    EXPECT_FALSE(log.Contains("recorded at"));
    // Nothing is made for the reports, not even their directory.
    EXPECT_FALSE(fs::exists(fs::path(s_index->Home()) / "Reports" / "SynthFull"));
}

TEST_F(SynthFullReportsRoadTest, EachVersionNotCarriedGetsOneDroppedFilesRowAndNoFolderDoes) {
    Play(ChangedCycle());
    ASSERT_FALSE(HasFatalFailure());
    Utils::ConfigLoader::SetOverride(CONFIGID_SYNTHFULL_DROPPED_FILES_AND_DANGLING_STUBS_REPORT, "1");
    const Received received = Synthesize(Settings(2));
    ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;

    EXPECT_EQ(FirstLine(DroppedPath()), kDroppedHeader);
    EXPECT_EQ(FirstLine(DanglingPath()), kDanglingHeader);
    // The only stub in the index, /s of job 2, is replaced by a file in job 3. No stub is carried,
    // and the dangling report is just its header.
    EXPECT_TRUE(RowsOf<DanglingStubsRecord>(DanglingPath()).empty());

    struct Expected {
        std::string path;
        bool isStub;
        int64_t size;
        uint32_t reason;
        const char* text;
    };
    const char* olderText = "An older version of the item is not kept by the retention rules of the synthetic full.";
    const char* latestText = "The latest version of the item is not kept by the retention rules of the synthetic full.";
    // Listed in path order, because the rows are sorted by path before they are compared one by
    // one. There is no entry for /gone, a deleted folder, nor for /d/x, which is carried. /s is
    // the version of job 2, still a stub, though job 3 made it a file.
    const std::vector<Expected> expected = {
        {"/a", false, 1200, kOlderNotKept, olderText},
        {"/gone/f", false, 20, kLatestNotKept, latestText},
        {"/odd,\"name\".txt", false, 10, kOlderNotKept, olderText},
        {"/s", true, 1000, kOlderNotKept, olderText},
    };
    // RowsOf gives the paths with their quoting undone, so the quoted form of the odd name has to
    // be looked for in the raw text further down.
    std::vector<DroppedFilesRecord> rows = RowsOf<DroppedFilesRecord>(DroppedPath());
    // Sorting makes the test independent of the order in which the qualifier writes the rows.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.GetPath() < b.GetPath(); });
    // Stops the test here on a mismatch, because the loop indexes expected with the positions of
    // rows.
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(rows[i].GetPath(), expected[i].path);
        EXPECT_EQ(rows[i].GetVersionGuid(), GuidOf(2, expected[i].path));
        EXPECT_EQ(rows[i].IsStub(), expected[i].isStub);
        // m_jobs counts from zero, so index 1 is job 2, the job whose versions were dropped.
        EXPECT_EQ(rows[i].GetModifiedTime(), static_cast<uint64_t>(m_jobs[1].backupTime));
        EXPECT_EQ(rows[i].GetSize(), static_cast<uint64_t>(expected[i].size));
        EXPECT_EQ(rows[i].GetReasonCode(), expected[i].reason);
        EXPECT_EQ(rows[i].GetReasonText(), expected[i].text);
    }
    // The odd name is one quoted field in the file.
    EXPECT_NE(FileText(DroppedPath()).find("\n\"/odd,\"\"name\"\".txt\","), std::string::npos);
}

TEST_F(SynthFullReportsRoadTest, AReportsDirectoryThatCannotBeHadDisablesBothReports) {
    struct Row {
        const char* name;
        std::string backupSet;
        std::function<void()> block;  // what keeps the directory from being made
    };
    // The first row blocks the path itself. The other two need no block, because the GUID handed
    // to the synthetic full is what rules the directory out.
    const std::vector<Row> rows = {
        {"a file where the directory belongs", kBackupSetGuid,
         [] {
             const fs::path dir = ReportsDir();
             fs::remove_all(dir);
             std::ofstream(dir.string()) << "in the way";
         }},
        {"no backup-set GUID", "", nullptr},
        {"a backup-set GUID that is no plain name", "../elsewhere", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Play(ChangedCycle());
        ASSERT_FALSE(HasFatalFailure());
        if (row.block) row.block();
        Utils::ConfigLoader::SetOverride(CONFIGID_SYNTHFULL_DROPPED_FILES_AND_DANGLING_STUBS_REPORT, "1");
        SyntheticFullSettings settings = Settings(2);
        settings.backupSetGuid = row.backupSet;
        // Taken before the run, to check afterwards that a missing directory does not make the
        // reports land in the working directory.
        const fs::path cwd = fs::current_path();
        std::vector<EvLogRecord> log;
        const Received received = Synthesize(settings, &log);
        // The vector must still be delivered: losing the reports costs the job nothing but the
        // reports.
        ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;
        EXPECT_TRUE(Logged(log, "Synthetic full reports directory not available due to [", 0));
        EXPECT_TRUE(Logged(log, "Dropped files and dangling stubs reports are disabled.", 0));
        EXPECT_FALSE(LoggedAny(log, "report generation enabled at"));
        EXPECT_FALSE(LoggedAny(log, "recorded at"));
        EXPECT_FALSE(fs::exists(cwd / "DroppedFilesList.csv"));
        EXPECT_FALSE(fs::exists(cwd / "DanglingStubsList.csv"));
        TearDown();
    }
}

TEST_F(SynthFullReportsRoadTest, AReportThatCannotBeOpenedIsDisabledAndTheOtherIsStillWritten) {
    Play(ChangedCycle());
    ASSERT_FALSE(HasFatalFailure());
    // Clears any report file first, because create_directories cannot make a folder where a file
    // of that name exists.
    fs::remove_all(ReportsDir());
    fs::create_directories(DroppedPath());  // a folder of the report's name cannot be opened as its file
    Utils::ConfigLoader::SetOverride(CONFIGID_SYNTHFULL_DROPPED_FILES_AND_DANGLING_STUBS_REPORT, "1");
    std::vector<EvLogRecord> log;
    const Received received = Synthesize(Settings(2), &log);
    ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;
    EXPECT_TRUE(Logged(log, "Dropped files report open failed due to [", 0));
    EXPECT_FALSE(LoggedAny(log, "Dropped files report generation enabled at"));
    EXPECT_FALSE(LoggedAny(log, "Dropped files were recorded at"));
    // The run must leave the obstacle as it found it and not replace it with a file.
    EXPECT_TRUE(fs::is_directory(DroppedPath()));
    // This line is logged even though the index holds no dangling stub to report.
    EXPECT_TRUE(Logged(log, "Dangling stubs if found were recorded at [" + DanglingPath() + "]", 0));
    EXPECT_EQ(FirstLine(DanglingPath()), kDanglingHeader);
}

TEST_F(SynthFullReportsRoadTest, ARetryAnsweredFromItsVectorLeavesTheReportsAndOneThatQualifiesAgainRewritesThem) {
    Play(ChangedCycle());
    ASSERT_FALSE(HasFatalFailure());
    Utils::ConfigLoader::SetOverride(CONFIGID_SYNTHFULL_DROPPED_FILES_AND_DANGLING_STUBS_REPORT, "1");
    ASSERT_EQ(Synthesize(Settings(2)).vectorInfos.size(), 1u);
    // The text of the first run is the yardstick for both retries: the first must leave it in
    // place with the mark added, the second must bring it back exactly.
    const std::string written = FileText(DroppedPath());
    ASSERT_EQ(RowsOf<DroppedFilesRecord>(DroppedPath()).size(), 4u);
    // The added line shows whether a later run touched the file: it survives if the report is left
    // alone and is lost if the report is written anew.
    for (const std::string& path : {DroppedPath(), DanglingPath()}) std::ofstream(path, std::ios::app) << "mark\n";

    std::vector<EvLogRecord> log;
    ASSERT_EQ(Synthesize(Settings(2), &log).vectorInfos.size(), 1u);
    // Makes sure that this attempt was really answered from the vector. Otherwise the unchanged
    // files would not show what the test is about.
    ASSERT_TRUE(LoggedAny(log, "Valid RestoreVector created by previous attempt found at"));
    EXPECT_EQ(FileText(DroppedPath()), written + "mark\n");
    EXPECT_EQ(FileText(DanglingPath()), std::string(kDanglingHeader) + "\nmark\n");

    // A vector that did not complete: the job qualifies again, and each report holds only its rows.
    std::string vectors;
    ASSERT_TRUE(IndexDirManager::Instance()->GetRstVecDir(kClient, 1, kSynthJob, vectors).IsSuccess());
    // Removing the header file is what makes the vector count as incomplete, so the next attempt
    // cannot answer from it.
    ASSERT_TRUE(fs::remove(RestoreVector(vectors).GetHeaderPath()));
    ASSERT_EQ(Synthesize(Settings(2)).vectorInfos.size(), 1u);
    // Equality of the whole text rules out a leftover mark and rows written twice, and it also
    // needs both runs to write the rows in the same order.
    EXPECT_EQ(FileText(DroppedPath()), written);
    EXPECT_EQ(FileText(DanglingPath()), std::string(kDanglingHeader) + "\n");
}

TEST_F(SynthFullReportsRoadTest, ADanglingStubGetsOneRowWithItsTypeAndOrigin) {
    // /big's data is backed up in cycle 2, /old's only in cycle 1; both are stubbed in cycle 2.
    const PlayedJob cycle1 = JobAt(1, 0x2, {FileItem("/old"), FileItem("/keep")});
    const PlayedJob full = JobAt(2, 0x2, {FileItem("/big"), FileItem("/keep")});
    // Used twice: as the data GUID handed to the stub and as the value expected back in the
    // report.
    const std::string oldData = Normalized(PlayedIndex::VersionGuidOf(cycle1, "/old"));
    const std::string otherSubclient = "fedcba9876543210fedcba9876543210";
    // A stub whose data the index never held keeps the type it was sent with.
    const std::string unknownData = "00112233445566778899aabbccddeeff";
    // Empty arguments pick the usual case: no data GUID means the version of /old in cycle 1, and
    // no origin means the current subclient, which the report writes as CURRENTSUBCLIENT.
    const auto stub = [&](int64_t type, const std::string& origin = "", const std::string& data = "") {
        PlayedItem item = StubItem("/old", data.empty() ? oldData : data, type);
        item.originalAppGuid = origin;
        return item;
    };
    struct Row {
        const char* name;
        PlayedItem stub;
        const char* pullForward;
        bool pulledForward;
        const char* type;
        std::string origin;
        std::string data;  // the data version's GUID it names
    };
    // A row is written whether or not the data is pulled forward; only the flag changes. Data the
    // index never held cannot be pulled forward, so its flag stays false although the key is 1.
    // Type 3000 has no name and comes out as UNKNOWN:3000.
    const std::vector<Row> rows = {
        {"data only in cycle 1", stub(kStubResolved), "0", false, "RESOLVED", "CURRENTSUBCLIENT", oldData},
        {"data pulled forward", stub(kStubResolved), "1", true, "RESOLVED", "CURRENTSUBCLIENT", oldData},
        {"another subclient's", stub(kStubResolved, otherSubclient), "0", false, "RESOLVED", otherSubclient, oldData},
        {"data never backed up", stub(kStubDangling, "", unknownData), "1", false, "DANGLING", "CURRENTSUBCLIENT",
         unknownData},
        {"a type without a name", stub(3000), "0", false, "UNKNOWN:3000", "CURRENTSUBCLIENT", oldData},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Job 3 stubs /old inside cycle 2, while its data was backed up only by job 1. The
        // synthetic full from job 2 therefore carries a stub whose data lies outside its cycle.
        Play({cycle1, full, JobAt(3, 0x4, {row.stub})});
        ASSERT_FALSE(HasFatalFailure());
        Utils::ConfigLoader::SetOverride(CONFIGID_SYNTHFULL_DROPPED_FILES_AND_DANGLING_STUBS_REPORT, "1");
        Utils::ConfigLoader::SetOverride(CONFIGID_SYNTHFULL_PULL_FORWARD_DATA_FOR_STUBS, row.pullForward);
        const Received received = Synthesize(Settings(2));
        ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;
        const std::vector<DanglingStubsRecord> rowsWritten = RowsOf<DanglingStubsRecord>(DanglingPath());
        ASSERT_EQ(rowsWritten.size(), 1u);
        const DanglingStubsRecord& written = rowsWritten[0];
        EXPECT_EQ(written.GetPath(), "/old");
        // The stub's own version is the one job 3 made; the data GUID in the next check names the
        // version it points to.
        EXPECT_EQ(written.GetStubVersionGuid(), GuidOf(3, "/old"));
        EXPECT_EQ(written.GetDataVersionGuid(), row.data);
        EXPECT_EQ(written.GetModifiedTime(), static_cast<uint64_t>(m_jobs[2].backupTime));
        EXPECT_EQ(written.IsPulledForward(), row.pulledForward);
        EXPECT_EQ(written.GetStubType(), row.type);
        EXPECT_EQ(written.GetOriginalAppGuid(), row.origin);
        TearDown();
    }
}

// ---- The system-state view of a Windows index.

constexpr const char* kSystemStateView = "[System State]";

// An ordinary job moved to the system-state view. Both view and component must be set, since
// SystemStateComponent looks the records up by the pair.
PlayedJob SystemStateJob(uint64_t id, uint32_t type, std::vector<PlayedItem> items, std::vector<std::string> deletions = {}) {
    PlayedJob job = JobAt(id, type, std::move(items), std::move(deletions));
    job.view = kSystemStateView;
    job.component = "default";
    return job;
}

// A file of the default view, then two system-state jobs: the second changes one item, deletes
// another and leaves the third alone.
std::vector<PlayedJob> TwoSystemStates() {
    return {
        JobAt(1, 0x2, {FileItem("\\data\\f")}),
        SystemStateJob(2, 0x2, {FileItem("\\ss\\a"), FileItem("\\ss\\b"), FileItem("\\ss\\c")}),
        SystemStateJob(3, 0x4, {FileItem("\\ss\\a", 2000), FileItem("\\ss\\new")}, {"\\ss\\b"}),
    };
}

class SystemStateRoadTest : public SynthFullReportsRoadTest {
protected:
    // The index of the system-state view's "default" component in the vector of the last run.
    static int64_t SystemStateComponent(const Received& received) {
        // at(0) throws if the run returned no vector, so callers first assert that there is one.
        for (auto entry : received.vectorInfos.at(0).get(Indexing::RestoreVectorInfo::kCacheMapEntries)) {
            if (std::string(entry.get(Indexing::RestoreCacheMap::kViewId)) == kSystemStateView &&
                std::string(entry.get(Indexing::RestoreCacheMap::kComponentId)) == "default") {
                return entry.get(Indexing::RestoreCacheMap::kComponentIndex);
            }
        }
        // Means that the vector has no such component. It must not be taken for an index, because
        // the callers cast the result to an unsigned number to compare it with the records.
        return -1;
    }
};

TEST_F(SystemStateRoadTest, OnlyTheLatestSystemStateJobIsCarriedAndAShortfallIsReported) {
    struct Row {
        const char* name;
        const char* failSwitch;  // nullptr: unset
        const char* exclusions;  // nullptr: unset
        std::string backupSet;
        bool refuseReport;
        bool checked;      // the shortfall logged and reported
        bool jobFails;     // with the pending cause and 1001
    };
    // The rows below keep plain pointers into this string, so it has to outlive them.
    const std::string listed = std::string("1111;") + kBackupSetGuid + ";2222";
    // An empty GUID never counts as listed, neither with an empty list nor with a filled one. The
    // jobFails column is about the pending cause: it is false for the refused report, although
    // that job delivers no vector either.
    const std::vector<Row> rows = {
        {"fail switch unset: reported, the job goes on", nullptr, nullptr, kBackupSetGuid, false, true, false},
        {"fail switch 1: the job fails", "1", nullptr, kBackupSetGuid, false, true, true},
        {"the backup set listed among others: no check", "1", listed.c_str(), kBackupSetGuid, false, false, false},
        {"an empty GUID with an empty list: checked", nullptr, "", "", false, true, false},
        {"an empty GUID with a list: checked", "1", listed.c_str(), "", false, true, true},
        {"a refused report fails the job whatever the switch", nullptr, nullptr, kBackupSetGuid, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Play(TwoSystemStates(), kWinAppType);
        ASSERT_FALSE(HasFatalFailure());
        if (row.failSwitch != nullptr) Utils::ConfigLoader::SetOverride(CONFIGID_FAIL_ON_SYSTEM_STATE_ANOMALY, row.failSwitch);
        if (row.exclusions != nullptr) {
            Utils::ConfigLoader::SetOverride(CONFIGID_EXCLUDE_FROM_SYSTEM_STATE_ANOMALY, row.exclusions);
        }
        Utils::VelmarCallHelper* server = Utils::VelmarCallHelper::Instance(false);
        // Done before the answers are set and the run starts, so the counts below take in the
        // requests of this row only.
        server->Reset();
        server->SetStandingAnswer(App::SetPendingCauseReq::kClassHash, Accepted());
        if (row.refuseReport) {
            App::GenericResp refused;
            refused.set(App::GenericResp::kErrorCode, 5);
            server->QueueAnswer(App::SystemStateAnomalyReq::kClassHash, refused);
        } else {
            server->SetStandingAnswer(App::SystemStateAnomalyReq::kClassHash, Accepted());
        }
        // Beginning at job 1 takes in the default view's file as well as both system-state jobs.
        SyntheticFullSettings settings = Settings(1);
        settings.backupSetGuid = row.backupSet;
        std::vector<EvLogRecord> log;
        const Received received = Synthesize(settings, &log);

        const std::string shortfall = "Total number of items qualified for System state:[";
        EXPECT_EQ(Logged(log, shortfall, 0), row.checked);
        const std::vector<KeskMessageBase> reports = SentOfClass(App::SystemStateAnomalyReq::kClassHash);
        // The report goes out for each shortfall, whatever the fail switch says; the switch
        // decides only whether a pending cause follows.
        ASSERT_EQ(reports.size(), row.checked ? 1u : 0u);
        const std::vector<KeskMessageBase> causes = SentOfClass(App::SetPendingCauseReq::kClassHash);
        if (row.jobFails) {
            ASSERT_EQ(causes.size(), 1u);
            const auto cause = App::SetPendingCauseReq::CRef(causes[0]);
            EXPECT_EQ(cause.get(App::SetPendingCauseReq::kJob), static_cast<int64_t>(kSynthJob));
            EXPECT_EQ(cause.get(App::SetPendingCauseReq::kKind), 2);
            EXPECT_EQ(cause.get(App::SetPendingCauseReq::kEventId), kSystemStateCause);
        } else {
            EXPECT_TRUE(causes.empty());
        }
        if (row.jobFails || row.refuseReport) {
            EXPECT_TRUE(received.vectorInfos.empty());
            // The two failures are told apart by their text. The job number in the first is
            // written out here, not built from kSynthJob.
            const std::string failure = row.refuseReport ? "The management server refused the system state report of job [100]"
                                                         : "are lesser than expected:[50000]";
            EXPECT_NE(received.failure.find(failure), std::string::npos) << received.failure;
            // This path skips the cleanup at the end of the loop and so needs its own before the
            // next row plays.
            TearDown();
            continue;
        }
        ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;

        // Of the system state, the latest job's items only, each its latest undeleted version;
        // the default view whole.
        const int64_t component = SystemStateComponent(received);
        // Keeps the -1 of a missing component from reaching the unsigned comparison below.
        ASSERT_GT(component, 0);
        std::set<std::string> systemStateFiles;
        std::set<std::string> otherFiles;
        uint64_t systemStateRecords = 0;
        for (const RestoreRecord& record : ReadVector().records) {
            const bool systemState = record.GetViewComponentIdx() == static_cast<uint32_t>(component);
            // Folders are counted here but left out of the sets of files, because the count sent
            // to the server includes them.
            if (systemState) ++systemStateRecords;
            if ((record.GetFlags() & RestoreRecordFlags::kFolder) == 0) {
                (systemState ? systemStateFiles : otherFiles).insert(Normalized(BinGuidStr_t(record.GetVersionGuid()).toString()));
            }
        }
        // \ss\c is missing although it was never deleted: its last version is from job 2, and only
        // items of the latest system-state job, job 3, are carried. \ss\b was deleted in job 3,
        // and \ss\a appears in its newer version.
        EXPECT_EQ(systemStateFiles, (std::set<std::string>{GuidOf(3, "\\ss\\a"), GuidOf(3, "\\ss\\new")}));
        EXPECT_EQ(otherFiles, (std::set<std::string>{GuidOf(1, "\\data\\f")}));
        if (row.checked) {
            const auto report = App::SystemStateAnomalyReq::CRef(reports[0]);
            EXPECT_EQ(std::string(report.get(App::SystemStateAnomalyReq::kSubclientGuid)), kSubclient);
            EXPECT_EQ(report.get(App::SystemStateAnomalyReq::kJob), static_cast<int64_t>(kSynthJob));
            // Every version qualified in the component, folders included, is one record of the vector.
            EXPECT_EQ(report.get(App::SystemStateAnomalyReq::kCount), static_cast<int64_t>(systemStateRecords));
            // The log line must name the same count as the report, so both are checked against the
            // records actually in the vector.
            EXPECT_TRUE(Logged(log,
                               shortfall + std::to_string(systemStateRecords) + "] are lesser than expected:[50000]",
                               0));
        }
        TearDown();
    }
}

TEST_F(SystemStateRoadTest, ALaterJobWithoutSystemStateLeavesTheLatestSystemStateCarried) {
    // The last job backs up a file of the default view only: the system state to carry is still
    // the third job's, as a restore of the system-state view reads it.
    std::vector<PlayedJob> jobs = TwoSystemStates();
    jobs.push_back(JobAt(4, 0x4, {FileItem("\\data\\g")}));
    Play(jobs, kWinAppType);
    ASSERT_FALSE(HasFatalFailure());
    Utils::VelmarCallHelper* server = Utils::VelmarCallHelper::Instance(false);
    server->Reset();
    // No answer is set for a pending cause: the fail switch is unset here, so the shortfall is
    // reported but does not fail the job.
    server->SetStandingAnswer(App::SystemStateAnomalyReq::kClassHash, Accepted());
    const Received received = Synthesize(Settings(1));
    ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;
    const int64_t component = SystemStateComponent(received);
    std::set<std::string> systemStateFiles;
    for (const RestoreRecord& record : ReadVector().records) {
        if (record.GetViewComponentIdx() != static_cast<uint32_t>(component)) continue;
        if ((record.GetFlags() & RestoreRecordFlags::kFolder) != 0) continue;
        systemStateFiles.insert(Normalized(BinGuidStr_t(record.GetVersionGuid()).toString()));
    }
    // The same set as without job 4. If the latest job of any view decided, no system-state file
    // would be left here.
    EXPECT_EQ(systemStateFiles, (std::set<std::string>{GuidOf(3, "\\ss\\a"), GuidOf(3, "\\ss\\new")}));
}

TEST_F(SystemStateRoadTest, AUnixIndexNeverChecksItsSystemStateView) {
    Play(TwoSystemStates(), kUnixAppType);
    ASSERT_FALSE(HasFatalFailure());
    // With the switch on, a check that did run would fail the job, so the delivered vector is
    // evidence too.
    Utils::ConfigLoader::SetOverride(CONFIGID_FAIL_ON_SYSTEM_STATE_ANOMALY, "1");
    Utils::VelmarCallHelper::Instance(false)->Reset();
    std::vector<EvLogRecord> log;
    const Received received = Synthesize(Settings(1), &log);
    ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;
    // Shows that the run's log was captured, so the line checked next is not absent merely for
    // want of a log.
    EXPECT_TRUE(Logged(log, "Valid afile Ids are [", 0));
    EXPECT_FALSE(LoggedAny(log, "Total number of items qualified for System state"));
    EXPECT_TRUE(SentOfClass(App::SystemStateAnomalyReq::kClassHash).empty());
    EXPECT_TRUE(SentOfClass(App::SetPendingCauseReq::kClassHash).empty());
}

// The floors, asked of the check itself: tens of thousands of items need not be played for them.
TEST(SystemStateFloorTest, TheFloorDependsOnTheClientsOperatingSystemType) {
    struct Row {
        const char* options;  // the job's extended options
        uint64_t count;
        bool shortfall;
        uint64_t floor;
        bool failSwitch = false;  // a shortfall then fails the check with 1001
    };
    // The count is a shortfall only when it is below the floor: 69999 falls short of 70000, and
    // 70000 does not. The value is matched with its case, so Server raises the floor to 70000,
    // while server, Workstation or no type at all leave it at 50000.
    const std::vector<Row> rows = {
        {"", 49999, true, 50000},
        {"", 50000, false, 50000},
        {"ClientOSType=Server", 69999, true, 70000},
        {"ClientOSType=Server", 70000, false, 70000},
        {"ClientOSType=server", 50000, false, 50000},
        {"ClientOSType=server", 49999, true, 50000},
        {"ClientOSType=Workstation;SubClientIndex=1", 49999, true, 50000},
        {"SubClientIndex=1", 0, true, 50000},
        {"ClientOSType=Server", 69999, true, 70000, true},
        {"ClientOSType=Server", 70000, false, 70000, true},
    };
    const std::string session = "system-state-floor";
    SessionCacheManager::ParkCleanupThreadForTests();
    Utils::VelmarCallHelper* server = Utils::VelmarCallHelper::Instance(false);
    // Set up before the first ASSERT, so the overrides, the session and the parked thread are put
    // back even when an ASSERT ends the test early.
    ScopeExit cleanUp([&] {
        server->Reset();
        Utils::ConfigLoader::ClearOverrides();
        (void)CloseCacheForSession(session);
        SessionCacheManager::UnparkCleanupThreadForTests();
    });
    SessionCache* cache = nullptr;
    // Opens the session that each request below is stamped with. The cache itself is not used
    // further.
    ASSERT_GE(GetCacheForSession(session, BROWSE_OP_SYNTHETIC_FULL, cache, true), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.options) + " " + std::to_string(row.count) + (row.failSwitch ? " failing" : ""));
        server->Reset();
        server->SetStandingAnswer(App::SystemStateAnomalyReq::kClassHash, Accepted());
        server->SetStandingAnswer(App::SetPendingCauseReq::kClassHash, Accepted());
        // Set in both cases, so that no row inherits the switch from the row before.
        Utils::ConfigLoader::SetOverride(CONFIGID_FAIL_ON_SYSTEM_STATE_ANOMALY, row.failSwitch ? "1" : "0");
        SyntheticFullSettings settings;
        settings.jobId = static_cast<int64_t>(kSynthJob);
        settings.backupSetGuid = kBackupSetGuid;
        settings.subclientGuid = kSubclient;
        settings.extendedOptions = row.options;
        databrowse::BrowseRequest request = Stamp(IdxTest::SyntheticFullRequest(settings), session, kWinAppType);
        FSQualifier qualifier;
        ASSERT_TRUE(qualifier.Initialize(nullptr, request, nullptr).IsSuccess());
        // Starts after Initialize, so only what the check itself logs is searched.
        EvLogCapture log;
        // The count is handed in directly, so a floor can be tested to the exact item without an
        // index behind it.
        const KeskError err = qualifier.CheckForSystemStateAnomaly(row.count);
        // Built for rows without a shortfall too, where it must be absent. The third row gives
        // [69999] and [70000].
        const std::string line = "Total number of items qualified for System state:[" + std::to_string(row.count) +
                                 "] are lesser than expected:[" + std::to_string(row.floor) + "]";
        EXPECT_EQ(log.Contains(line), row.shortfall);
        EXPECT_EQ(SentOfClass(App::SystemStateAnomalyReq::kClassHash).size(), row.shortfall ? 1u : 0u);
        const bool fails = row.shortfall && row.failSwitch;
        EXPECT_EQ(SentOfClass(App::SetPendingCauseReq::kClassHash).size(), fails ? 1u : 0u);
        if (fails) {
            EXPECT_EQ(err.GetErrNo(), 1001);
            // The error carries the logged line word for word, so the job's failure text and the
            // log agree.
            EXPECT_EQ(err.GetText(), line);
        } else {
            // A shortfall with the switch off also ends here: it is logged and reported, and the
            // check still succeeds.
            EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        }
    }
}

}  // namespace
}  // namespace I2::BrowseRoad
