// The synthetic full of a file-system index as a backup job asks for it: a synthetic-full request
// handed to HandleBrowseReqMsg on an index built by playback, run by the browse worker with the
// real file-system application. What was carried is read back from the job's restore vector as
// the restore-vector reader reads it; what the requester was told from the recorded connection;
// the events, the management server's outbox and the job log from where they are recorded.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/ConfigLoader.h"
#include "base/EvEvent.h"
#include "framework/ActionLogCommands.h"
#include "base/KeskDirectory.h"
#include "base/KeskPath.h"
#include "browse/BrowseRoadSuite.h"
#include "core/BinGuidStr.h"
#include "core/ConfigKeys.h"
#include "core/IdxUnixFSApp.h"
#include "core/RestoreRecord.h"
#include "core/WorkerAppMaker.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/IndexingJobInfo.h"
#include "idxclient/VelmarCallHelper.h"
#include "indexdb/CommonView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/FSView.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "qualify/FSQualifier.h"
#include "core/RestoreVector.h"
#include "qualify/ValidityRule.h"
#include "requests/SyntheticFullRequest.h"
#include "qualify/SyntheticFullRoadSuite.h"

namespace I2::BrowseRoad {
namespace {

using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::SyntheticFullSettings;

// Event id the run is expected to name in its pending-cause request when no version qualifies; it
// is compared as a plain number with the recorded request's kEventId.
constexpr uint32_t kNothingQualifiedCause = 0xE00013F;

// Works on its own copy of the item and changes the modification time alone, so an item can be old
// by modification and still be new by the job that backs it up.
PlayedItem Modified(PlayedItem item, int64_t modTime) {
    item.modTime = modTime;
    return item;
}

// Two cycles of one subclient: a full, an incremental that changes /a and deletes /b, a second
// full (cycle 2 begins) that no longer holds /g, then incrementals that change /a, add /h (last
// modified long before), delete /e and change /d/x.
std::vector<PlayedJob> TwoCycles() {
    using IdxTest::FileItem;
    // Job ids must run from 1 without a gap, because CycleFrom and GuidsOf find job n at m_jobs[n
    // - 1]. The repeats are deliberate: /d/x and /a in job 3 are what a run falls back to when job
    // 5 or job 4 does not count, and /e shows whether job 4's deletion was applied.
    return {
        JobAt(1, 0x2, {FileItem("/a"), FileItem("/b"), FileItem("/g"), FileItem("/d/x")}),
        JobAt(2, 0x4, {FileItem("/a", 1100)}, {"/b"}),
        JobAt(3, 0x2, {FileItem("/a", 1200), FileItem("/d/x"), FileItem("/e")}),
        JobAt(4, 0x4, {FileItem("/a", 1300), Modified(FileItem("/h"), kStart - 100)}, {"/e"}),
        JobAt(5, 0x4, {FileItem("/d/x", 1400)}),
    };
}

// Counts the progress answers, told apart from the other answers to the requester by their type,
// 6.
int ProgressCount(const Received& received) {
    return static_cast<int>(std::count_if(received.answers.begin(), received.answers.end(),
                                          [](const Answer& a) { return a.type == 6; }));
}

// Adds ways to alter an index that is already played. The order in a test is Play, then an
// alteration, then Synthesize, then ReadVector, since an alteration works on what playback stored
// and the run has to see it.
class SyntheticFullRoadTest : public SyntheticFullRoadSuite {
public:
    // Sets the given flags on every archive file of the job.
    void MarkAfilesOf(uint64_t job, uint32_t flags, uint16_t idxFlags) {
        // An ASSERT in a helper leaves the helper and not the test that called it, so callers
        // check HasFatalFailure() afterwards.
        ASSERT_TRUE(MarkJobAfiles(*s_index, job, flags, idxFlags).IsSuccess());
    }

    // Rewrites the extent count in the stored metadata of the newest version of path, as damage
    // of the stored metadata would leave it.
    void SetExtentCount(const std::string& path, int64_t count) {
        // The edit runs inside the index's Change call, and each failing step returns its error,
        // so a half-done change shows up as a failed assertion here and not as a puzzling result
        // of the later run.
        ASSERT_TRUE(s_index
                        ->Change([&](IdxFSApp& app) -> KeskError {
                            FSView* view = nullptr;
                            KeskError err = app.OpenFsView("default", "1", view);
                            if (err.IsError()) return err;
                            // One version id serves both the read of the metadata and the search
                            // for its row, so the altered value goes back to the version it came
                            // from. The path must have been played, as the result is used at once.
                            const uint64_t version = NewestOf(view, path)->GetVersionId();
                            std::string stored;
                            err = view->GetMetaDataVal(version, stored);
                            if (err.IsError()) return err;
                            IdxMetadata::IdxMetaData metadata;
                            if (metadata.UnserializeBinary(stored.data(), stored.size()) != 0) {
                                return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "metadata");
                            }
                            // Just this one field changes; the rest of the metadata is written
                            // back as it was read, and the extent rows themselves stay as played.
                            // The count and the rows then disagree, which is what the
                            // damaged-count cases need.
                            metadata.edit(IdxMetadata::IdxMetaData::kExtents).set(IdxMetadata::ExtentMetadata::kField1, count);
                            std::string changed;
                            (void)metadata.SerializeBinary(changed);
                            // The cursor has to stand on a row before its value is set; a version
                            // without a metadata row ends the change with an error.
                            MetaDataTableCursor* row = view->GetMetaDataTable()->SearchByVersionId(version, 0);
                            if (!row->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "no metadata row");
                            row->SetValue(changed);
                            // Any result but 0 means the row was not updated, so it is turned into
                            // an error that the assertion around Change reports.
                            if (row->UpdateRecord() != 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "update");
                            return KeskError();
                        })
                        .IsSuccess());
    }
};

// ---- What is carried.

TEST_F(SyntheticFullRoadTest, CarriesTheLatestValidUndeletedVersionOfEachItemOfTheCycle) {
    // One case of the table. An empty prepare or settings function leaves the index or the request
    // as it is; prepare alters the index after playback, settings alters the request that
    // CycleFrom(3) built.
    struct Row {
        const char* name;
        std::function<void(SyntheticFullRoadTest&)> prepare;
        std::function<void(SyntheticFullSettings&)> settings;
        std::vector<Carried> carried;  // in archive-file order: job, then the job's item order
        int64_t now = 0;               // the clock's time during the run (0: the real one)
    };
    // A day and 500 s after the third job's backup: the fourth and fifth jobs' backups are younger
    // than a day, the third's older.
    const int64_t dayAfterJob4 = kStart + 3500 + 86400;
    // Builds the settings step for an age limit of one day. With the clock at kStart + 3500 +
    // 86400 the limit falls at kStart + 3500. By rule 1, /h is out, having been modified at kStart
    // - 100; by rule 2 it stays, as its first backup is job 4's. Job 3's versions are too old
    // under either rule.
    const auto refCopy = [](int64_t rule) {
        return [rule](SyntheticFullSettings& s) {
            s.referenceCopy = true;
            s.refCopyRule = rule;
            s.refCopyAgeDays = 1;
        };
    };
    // In the plain case the cycle holds jobs 3 to 5: /a comes from job 4 and /d/x from job 5, /e
    // is deleted by job 4, and /b and /g lie in cycle 1. With job 4 aged, its /a, its /h and its
    // deletion of /e all go, so /a and /e come from job 3. Crossing the cycle brings back /g but
    // not /b, which job 2 deleted. A reference copy without an age rule carries the older versions
    // too, even /e's.
    const std::vector<Row> rows = {
        {"cycle 2", nullptr, nullptr, {{4, "/a"}, {4, "/h"}, {5, "/d/x"}}},
        {"a failed archive file gives the version before it",
         [](SyntheticFullRoadTest& t) { t.MarkAfilesOf(5, 0, kAfileIdxFlagFailed); }, nullptr,
         {{3, "/d/x"}, {4, "/a"}, {4, "/h"}}},
        {"an aged archive file gives the versions before it, and its job's deletions go",
         [](SyntheticFullRoadTest& t) { t.MarkAfilesOf(4, kAfileFlagAged, 0); }, nullptr,
         {{3, "/a"}, {3, "/e"}, {5, "/d/x"}}},
        {"crossing the cycle carries cycle 1's items not backed up again",
         [](SyntheticFullRoadTest&) {
             // The setting holds the subclient's id as text. It has to be the id that CycleFrom
             // puts into the request, or the run would not find its subclient named there.
             Utils::ConfigLoader::SetOverride(CONFIGID_SYNTHFULL_CROSS_CYCLE, std::to_string(kSubclientId));
         },
         nullptr, {{1, "/g"}, {4, "/a"}, {4, "/h"}, {5, "/d/x"}}},
        {"a reference copy's synthetic full does not cross",
         [](SyntheticFullRoadTest&) {
             Utils::ConfigLoader::SetOverride(CONFIGID_SYNTHFULL_CROSS_CYCLE, std::to_string(kSubclientId));
         },
         [](SyntheticFullSettings& s) { s.referenceCopy = true; },
         {{3, "/a"}, {3, "/d/x"}, {3, "/e"}, {4, "/a"}, {4, "/h"}, {5, "/d/x"}}},
        {"a reference copy's age by modification time", nullptr, refCopy(1), {{4, "/a"}, {5, "/d/x"}}, dayAfterJob4},
        {"a reference copy's age by first backup", nullptr, refCopy(2), {{4, "/a"}, {4, "/h"}, {5, "/d/x"}},
         dayAfterJob4},
    };
    // The rows share one test body, so gtest does not set the fixture up again between them; each
    // row plays a fresh index and ends with its own TearDown().
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Play(TwoCycles());
        // A fatal failure inside Play returns from Play alone. Without this check the row would go
        // on with an index that was not fully built.
        ASSERT_FALSE(HasFatalFailure());
        if (row.prepare) row.prepare(*this);
        ASSERT_FALSE(HasFatalFailure());
        SyntheticFullSettings settings = CycleFrom(3);
        if (row.settings) row.settings(settings);
        // The clock is replaced after playback and preparation, and just for rows that name a
        // time. As a local of the loop body it is gone before the next row plays its jobs.
        std::optional<Utils::FakeClock> clock;
        if (row.now != 0) clock.emplace(row.now);
        const Received received = Synthesize(settings);
        // The checks below read element 0, so a run that failed has to stop here; its failure text
        // is printed with the assertion.
        ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;
        const Vector vector = ReadVector();
        ASSERT_TRUE(vector.complete);
        // Nothing is sorted before this comparison, so it checks the order of the records as well
        // as the choice of versions. In the crossing case /g of job 1 must come first.
        EXPECT_EQ(FileGuidsOf(vector), GuidsOf(row.carried));
        EXPECT_TRUE(InKeyOrder(vector));
        const Indexing::RestoreVectorInfo& info = received.vectorInfos[0];
        EXPECT_EQ(std::string(info.get(Indexing::RestoreVectorInfo::kJob)), std::to_string(kSynthJob));
        // The announced count includes the folders' records, which FileGuidsOf leaves out, so it
        // is compared with all the records read and not with the list of carried files.
        EXPECT_EQ(info.get(Indexing::RestoreVectorInfo::kRecordCount), static_cast<int64_t>(vector.records.size()));
        EXPECT_EQ(info.get(Indexing::RestoreVectorInfo::kBlockLevel), 0);
        EXPECT_EQ(info.get(Indexing::RestoreVectorInfo::kHasContainerFileExtents), 0);
        EXPECT_EQ(received.answers.back(), End());
        // Called by hand to clear the row's state before the next Play. gtest calls TearDown()
        // once more after the test body, so it has to bear being called again.
        TearDown();
    }
}

TEST_F(SyntheticFullRoadTest, SparseRulesKeepOlderVersionsByTheirWindows) {
    // /a backed up at the start, 1000 s later and a day later; the run a moment after the last.
    std::vector<PlayedJob> jobs = {JobAt(1, 0x2, {IdxTest::FileItem("/a", 1000)}), JobAt(2, 0x4, {IdxTest::FileItem("/a", 1001)}),
                                   JobAt(3, 0x4, {IdxTest::FileItem("/a", 1002)})};
    // The times must be moved before Play, which stores them. Job 1 keeps its own time, so
    // CycleFrom(1) still starts at that job's end.
    jobs[1].backupTime = jobs[0].backupTime + 1000;
    jobs[2].backupTime = jobs[0].backupTime + 86400;
    Play(jobs);
    ASSERT_FALSE(HasFatalFailure());
    SyntheticFullSettings settings = CycleFrom(1);
    // The run's point in time is taken ten seconds after the last backup. Measured from there, the
    // three versions are 86410 s, 85410 s and 10 s old, so the first alone is more than a day of
    // 86400 s old.
    settings.referenceTime = jobs[2].backupTime + 10;
    ASSERT_EQ(Synthesize(settings).vectorInfos.size(), 1u);
    // Without rules just the newest version is carried, which gives the baseline for the second
    // run on the same index.
    EXPECT_EQ(FileGuidsOf(ReadVector()), GuidsOf({{3, "/a"}}));

    // One version a day for a week: the latest, and the first, a day older; the second lies in
    // the latest's day.
    (void)KeskDirectory::Remove(VectorDir(), true, false);
    // The rules are added to the request already used, so nothing but them can explain a different
    // result. With the weekly and monthly windows at 0, the daily window is what brings back an
    // older version.
    settings.withRules = true;
    settings.rules.subclient = kSubclient;
    settings.rules.keepLatestUnlessDeleted = true;
    settings.rules.olderVersionRule = 3;
    settings.rules.dailyWindowWeeks = 1;
    settings.rules.weeklyWindowMonths = 0;
    settings.rules.monthlyWindowMonths = 0;
    const Received received = Synthesize(settings);
    ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;
    EXPECT_EQ(FileGuidsOf(ReadVector()), GuidsOf({{1, "/a"}, {3, "/a"}}));
}

// ---- The driver.

TEST_F(SyntheticFullRoadTest, ARetriedJobIsAnsweredFromItsVectorWithoutQualifyingOrDelay) {
    Play(TwoCycles());
    ASSERT_FALSE(HasFatalFailure());
    Utils::ConfigLoader::SetOverride(CONFIGID_DELAY_PROCESSING_SYNTHFULL_REQUEST_SECS, "12");
    // Sleeps are counted on this clock instead of being waited for, so the test can ask exactly
    // how long the run meant to pause.
    Utils::FakeClock clock(kStart + 100000);
    const Received first = Synthesize(CycleFrom(3));
    ASSERT_EQ(first.vectorInfos.size(), 1u) << first.failure;
    EXPECT_TRUE(Contains(first.log, "Synthetic Full backup Job summary"));
    // Of the 12 s set, two whole steps of 5 s are slept, which makes 10000 ms.
    EXPECT_EQ(clock.SleptMs(), 10000);

    // The same request once more, with the first run's vector still in its directory; that is all
    // that makes it a retry.
    const Received second = Synthesize(CycleFrom(3));
    ASSERT_EQ(second.vectorInfos.size(), 1u) << second.failure;
    EXPECT_EQ(second.vectorInfos[0].get(Indexing::RestoreVectorInfo::kRecordCount),
              first.vectorInfos[0].get(Indexing::RestoreVectorInfo::kRecordCount));
    // The job summary is logged by a run that qualifies, as the first run showed, so its absence
    // is the sign that qualifying was skipped.
    EXPECT_FALSE(Contains(second.log, "Synthetic Full backup Job summary"));
    EXPECT_TRUE(Contains(second.log, "Valid RestoreVector created by previous attempt found at"));
    // The clock adds up the sleeps of both runs, so an unchanged 10000 means that the second one
    // did not sleep.
    EXPECT_EQ(clock.SleptMs(), 10000);
}

TEST_F(SyntheticFullRoadTest, AVectorWithADamagedHeaderIsBuiltAnew) {
    Play(TwoCycles());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Synthesize(CycleFrom(3)).vectorInfos.size(), 1u);
    // Kept from the intact vector before it is damaged, as what the rebuilt one must carry again.
    const std::vector<std::string> carried = FileGuidsOf(ReadVector());
    {
        // The header is replaced by one that breaks off inside an element, while the vector's
        // other files stay. The block around the stream closes it, so the text is on disk before
        // the validity check reads it.
        std::ofstream header(RestoreVector(VectorDir()).GetHeaderPath(), std::ios::trunc);
        header << "<Indexing.RestoreVectorInfo><job>1";
    }
    // Starts as true so that a false can come from the check alone. The call itself must succeed:
    // a damaged header is an answer about the vector and not an error of the check.
    bool valid = true;
    ASSERT_TRUE(Utils::IsRstVectorValid(VectorDir(), valid, "").IsSuccess());
    ASSERT_FALSE(valid);

    const Received again = Synthesize(CycleFrom(3));
    ASSERT_EQ(again.vectorInfos.size(), 1u) << again.failure;
    // The summary in the log tells a real rebuild from an answer taken from the damaged vector;
    // the equal list of GUIDs then shows that nothing was lost or doubled.
    EXPECT_TRUE(Contains(again.log, "Synthetic Full backup Job summary"));
    EXPECT_EQ(FileGuidsOf(ReadVector()), carried);
}

TEST_F(SyntheticFullRoadTest, TheStartDelaySleepsInStepsOfFiveSeconds) {
    struct Row {
        const char* delay;
        int64_t sleptMs;
        bool logged;
    };
    // Whole steps of five seconds are slept and the remainder is dropped: 12 gives two steps, 4
    // gives none. The delay is logged as soon as it is above zero, so 4 is logged without any
    // sleep, while 0 and -5 leave neither a sleep nor a log line.
    for (const Row& row : std::vector<Row>{{"12", 10000, true}, {"4", 0, true}, {"0", 0, false}, {"-5", 0, false}}) {
        SCOPED_TRACE(row.delay);
        Play(TwoCycles());
        ASSERT_FALSE(HasFatalFailure());
        Utils::ConfigLoader::SetOverride(CONFIGID_DELAY_PROCESSING_SYNTHFULL_REQUEST_SECS, row.delay);
        Utils::FakeClock clock(kStart + 100000);
        const Received received = Synthesize(CycleFrom(3));
        EXPECT_EQ(received.vectorInfos.size(), 1u) << received.failure;
        EXPECT_EQ(clock.SleptMs(), row.sleptMs);
        // The log names the delay as configured and not the time slept, so the row's own text is
        // what is searched for.
        EXPECT_EQ(Contains(received.log, "Sleeping for " + std::string(row.delay) + " seconds"), row.logged);
        TearDown();
    }
}

// An application that raises its job's quit flag before the qualifier starts.
class QuittingApp : public IdxUnixFSApp {
public:
    FSQualifier* GetQualifier() override {
        // Without a job there is no flag to raise. The real qualifier is handed out either way, so
        // the run reaches its own check of the flag and fails there.
        if (GetJobInfoObject() != nullptr) GetJobInfoObject()->SetQuitFlag();
        return IdxUnixFSApp::GetQualifier();
    }
};

TEST_F(SyntheticFullRoadTest, AQuitFlagFailsTheRunBeforeAnySleep) {
    Play(TwoCycles());
    ASSERT_FALSE(HasFatalFailure());
    // This delay would sleep 10000 ms in an undisturbed run, so the 0 expected below shows that
    // the flag is looked at before the first step.
    Utils::ConfigLoader::SetOverride(CONFIGID_DELAY_PROCESSING_SYNTHFULL_REQUEST_SECS, "12");
    // The worker gets its application from this maker in place of the real one. The maker has to
    // set the application type itself, as the constructor used here takes none.
    SetAppMakerForTests([](unsigned long appType) -> IdxCTreeApp* {
        auto* app = new QuittingApp();
        app->setAppType(appType);
        return app;
    });
    Utils::FakeClock clock(kStart + 100000);
    const Received received = Synthesize(CycleFrom(3));
    EXPECT_TRUE(received.vectorInfos.empty());
    EXPECT_NE(received.failure.find("Quit flag received."), std::string::npos) << received.failure;
    EXPECT_EQ(clock.SleptMs(), 0);
    // The failed run must not leave a vector that reads as complete, since a retry would be
    // answered from such a vector.
    EXPECT_FALSE(ReadVector().complete);
}

TEST_F(SyntheticFullRoadTest, NothingQualifiedRaisesThePendingCauseAndWritesNoVector) {
    Play(TwoCycles());
    ASSERT_FALSE(HasFatalFailure());
    // An answer with error code 0, kept ready so that the request for the pending cause is
    // accepted when the run sends it.
    App::GenericResp accepted;
    accepted.set(App::GenericResp::kErrorCode, 0);
    SyntheticFullSettings settings = CycleFrom(3);
    // The cycle begins 1000 s after the end of the last job, so none of the five played jobs falls
    // into it although the index is full of versions.
    settings.subclients[0].cycleTime = EndOf(m_jobs.back()) + 1000;  // a cycle with no job yet
    // The helper is shared within the process. It is reset before the answer is placed, so the
    // requests counted below are this run's alone.
    Utils::VelmarCallHelper::Instance(false)->Reset();
    Utils::VelmarCallHelper::Instance(false)->SetStandingAnswer(App::SetPendingCauseReq::kClassHash, accepted);

    const Received received = Synthesize(settings);
    EXPECT_TRUE(received.vectorInfos.empty());
    EXPECT_NE(received.failure.find("Zero records found in sorter"), std::string::npos) << received.failure;
    EXPECT_FALSE(ReadVector().complete);
    const std::vector<KeskMessageBase> sent = Utils::VelmarCallHelper::Instance(false)->GetRequests();
    ASSERT_EQ(sent.size(), 1u);
    // The message's kind has to be checked before it is read as a pending-cause request, because
    // the fields below are looked up by that class.
    ASSERT_EQ(sent[0].getTagID(), App::SetPendingCauseReq::kClassHash);
    const auto cause = App::SetPendingCauseReq::CRef(sent[0]);
    EXPECT_EQ(cause.get(App::SetPendingCauseReq::kJob), static_cast<int64_t>(kSynthJob));
    EXPECT_EQ(cause.get(App::SetPendingCauseReq::kKind), 1);
    EXPECT_EQ(cause.get(App::SetPendingCauseReq::kEventId), kNothingQualifiedCause);
}

// An application whose validity check takes 100 s of the clock per version.
class SlowValidityApp : public IdxUnixFSApp, public ValidityRule {
public:
    // Static because the worker creates the application through the maker, which leaves the test
    // no object to hand a clock to. It points to a local clock of the current row and must be set
    // anew before each run.
    static Utils::FakeClock* s_clock;
    // Moves the clock and then leaves the decision to the normal rule, so the versions carried are
    // the same as without the delay; time alone differs.
    bool IsValidVersion(FSView* view, VersionTableCursor& version, VersionFilters_t& filters) override {
        s_clock->Advance(100);
        return ValidityRule::IsValidVersion(view, version, filters);
    }
    using ValidityRule::IsValidVersion;
};
Utils::FakeClock* SlowValidityApp::s_clock = nullptr;

TEST_F(SyntheticFullRoadTest, ProgressIsSentOnceMoreThanThreeHundredSecondsPassed) {
    struct Row {
        std::vector<std::string> files;  // with the root folder: one version more
        int progress;
    };
    // Two files and the root folder are three versions, so 300 s pass; that is not more than 300,
    // and no progress is sent. A third file makes it 400 s and one progress answer. The two rows
    // thus pin the limit from both sides.
    for (const Row& row : std::vector<Row>{{{"/f1", "/f2"}, 0}, {{"/f1", "/f2", "/f3"}, 1}}) {
        SCOPED_TRACE(row.files.size());
        std::vector<PlayedItem> items;
        for (const std::string& path : row.files) items.push_back(IdxTest::FileItem(path));
        Play({JobAt(1, 0x2, items)});
        ASSERT_FALSE(HasFatalFailure());
        Utils::FakeClock clock(kStart + 100000);
        SlowValidityApp::s_clock = &clock;
        SetAppMakerForTests([](unsigned long appType) -> IdxCTreeApp* {
            auto* app = new SlowValidityApp();
            app->setAppType(appType);
            return app;
        });
        const Received received = Synthesize(CycleFrom(1));
        EXPECT_EQ(received.vectorInfos.size(), 1u) << received.failure;
        EXPECT_EQ(ProgressCount(received), row.progress);
        TearDown();
    }
}

// ---- Stubs.

std::vector<RestoreRecord> WithFlag(const Vector& vector, uint32_t flag) {
    std::vector<RestoreRecord> records;
    for (const RestoreRecord& record : vector.records) {
        if (record.GetFlags() & flag) records.push_back(record);
    }
    return records;
}

// Gives the GUID in the same form as GuidsOf and FileGuidsOf, lower case and without dashes, so
// the texts can be compared directly.
std::string GuidOf(const RestoreRecord& record) { return Normalized(BinGuidStr_t(record.GetVersionGuid()).toString()); }

TEST_F(SyntheticFullRoadTest, AStubCarriesItsDataOrIsCountedDangling) {
    using IdxTest::FileItem;
    using IdxTest::StubItem;
    // /big's data is backed up in cycle 2, /old's only in cycle 1; both are stubbed in cycle 2.
    const PlayedJob cycle1 = JobAt(1, 0x2, {FileItem("/old"), FileItem("/keep")});
    // The new full holds /big and /keep but not /old, so cycle 2, which starts at this job's end
    // time, has no data of its own for a stub of /old.
    const PlayedJob full = JobAt(2, 0x2, {FileItem("/big"), FileItem("/keep")});
    // A GUID can be worked out from the job and the path before anything is played. The stubs need
    // that, as they name the version that holds their data.
    const std::string bigData = PlayedIndex::VersionGuidOf(full, "/big");
    const std::string oldData = PlayedIndex::VersionGuidOf(cycle1, "/old");
    struct Row {
        const char* name;
        std::vector<PlayedItem> stubs;
        int64_t jobOptions;
        const char* pullForward;
        std::vector<std::string> dataGuids;  // of the data records carried
        int64_t danglingEvents;              // the count the event names; 0: no event
        std::string failure;
    };
    // /big's data lies in the cycle and comes along. /old's is outside it: it is counted as one
    // dangling stub, or carried when pulling forward is on. The last stub is not marked resolved
    // and its job has option 0x1 set; there the whole run fails and asks for an incremental
    // instead of raising the event.
    const std::vector<Row> rows = {
        {"a resolved stub", {StubItem("/big", bigData, kStubResolved)}, 0, "0", {bigData}, 0, ""},
        {"data only in cycle 1", {StubItem("/old", oldData, kStubResolved)}, 0, "0", {}, 1, ""},
        {"data pulled forward", {StubItem("/old", oldData, kStubResolved)}, 0, "1", {oldData}, 0, ""},
        {"potentially dangling", {StubItem("/old", "00112233445566778899aabbccddeeff", 0)}, 0x1, "0", {}, 0,
         "Please run Incremental job for this sub-client."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PlayedJob stubJob = JobAt(3, 0x4, row.stubs);
        stubJob.jobOptions = row.jobOptions;
        Play({cycle1, full, stubJob});
        ASSERT_FALSE(HasFatalFailure());
        // Set for every row, also when it is "0", so the value of the row before cannot decide
        // this one.
        Utils::ConfigLoader::SetOverride(CONFIGID_SYNTHFULL_PULL_FORWARD_DATA_FOR_STUBS, row.pullForward);
        // Emptied after playback and just before the run, so the events collected below come from
        // the run itself.
        EvEventLog::Clear();
        const Received received = Synthesize(CycleFrom(2));
        std::vector<EvEventRecord> dangling;
        for (const EvEventRecord& event : EvEventLog::Events()) {
            if (event.id == 0xE000132) dangling.push_back(event);
        }
        // A row that expects a failure ends here. It needs its own TearDown() because continue
        // skips the one at the end of the loop.
        if (!row.failure.empty()) {
            EXPECT_NE(received.failure.find(row.failure), std::string::npos) << received.failure;
            EXPECT_TRUE(received.vectorInfos.empty());
            EXPECT_FALSE(ReadVector().complete);
            TearDown();
            continue;
        }
        ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;
        const Vector vector = ReadVector();
        const std::string stubGuid = Normalized(PlayedIndex::VersionGuidOf(stubJob, row.stubs[0]));
        const std::vector<std::string> files = FileGuidsOf(vector);
        // The stub itself is carried exactly once in each row that succeeds, also when its data is
        // not found: a dangling stub is reported but not dropped.
        EXPECT_EQ(std::count(files.begin(), files.end(), stubGuid), 1);
        std::vector<std::string> dataGuids;
        // The data records are told from the stub's own by their flag. Their version is older than
        // the stub of the same path, so they are in the vector for the stub's sake.
        for (const RestoreRecord& record : WithFlag(vector, RestoreRecordFlags::kStubData)) dataGuids.push_back(GuidOf(record));
        std::vector<std::string> expected;
        for (const std::string& guid : row.dataGuids) expected.push_back(Normalized(guid));
        EXPECT_EQ(dataGuids, expected);
        if (row.danglingEvents == 0) {
            EXPECT_TRUE(dangling.empty());
        } else {
            ASSERT_EQ(dangling.size(), 1u);
            EXPECT_EQ(dangling[0].jobId, kSynthJob);
            // The arguments are the number of dangling stubs, the job, the name of the list file
            // and the client, in that order; in the /old row the first one is "1".
            EXPECT_EQ(dangling[0].arguments,
                      (std::vector<std::string>{std::to_string(row.danglingEvents), std::to_string(kSynthJob),
                                                "DanglingStubsList.csv", kClient}));
        }
        TearDown();
    }
}

// ---- Container files.

// An extent row of the container at path of job, as a later job copies it again.
KeskMessageBase ExtentCopy(const PlayedJob& of, const std::string& path, const PlayedJob& in, int64_t id, int64_t offset) {
    // The row names the container version of the job given as of, but the archive file and backup
    // time of the job given as in. The archive-file number equals the copying job's id, which lets
    // the test tell whose copy of an extent was carried.
    ActionLogCommands::FSExtentSpec extent;
    extent.extentId = id;
    extent.archiveFileNumber = static_cast<int64_t>(in.jobId);
    extent.offset = offset;
    extent.size = 4096;
    extent.backupTime = in.backupTime;
    extent.containerVersionGuid = PlayedIndex::VersionGuidOf(of, path);
    return ActionLogCommands::MakeAddFSExtent(extent);
}

// Its own record lies apart from its first extent, where no other record of the job lies: records of
// one place would be written as one.
PlayedItem Container(const std::string& path, int64_t extents, std::vector<int64_t> missing = {}) {
    // The extent count stays at its full value even if extents are named as missing. With a count
    // of 8 and extent 3 missing, the index holds seven extents of a file that claims eight.
    PlayedItem item = IdxTest::FileItem(path, 0);
    item.dataOffset = 500000;
    item.extentCount = extents;
    item.missingExtents = std::move(missing);
    return item;
}

TEST_F(SyntheticFullRoadTest, AContainerFileCarriesTheNewestValidCopyOfEachExtent) {
    using IdxTest::FileItem;
    // One container case. jobs is a function, so a history is built when its row comes up. A
    // non-empty failure means that the run must fail with that text, and the counts of the row are
    // then not looked at.
    struct Row {
        const char* name;
        std::function<std::vector<PlayedJob>()> jobs;
        std::function<void(SyntheticFullRoadTest&)> prepare;
        std::map<uint64_t, int> extentsByAfile;  // archive-file number -> extent records from it
        int64_t hasExtents;
        std::string failure;
        int containerRecords = 0;  // records of the second job's /big: its own and its extents'
        bool aclOnly = false;      // a third job's ACL-only version of /big is carried: one record
    };
    // The second job's full, with which cycle 2 begins. Extents named as missing are left out of
    // /big while its count stays at 8.
    const auto full = [](std::vector<int64_t> missing = {}) {
        return JobAt(2, 0x2, {FileItem("/f"), Container("/big", 8, std::move(missing))});
    };
    // Jobs 3 and 4 each back up a small file of their own and copy the given extents of job 2's
    // /big again. For id 5 the offset is 1000 + 4096 * 5 = 21480, and extent 5 then exists three
    // times, in the archive files of jobs 2, 3 and 4.
    const auto copies = [full](std::vector<int64_t> ids) {
        std::vector<PlayedJob> jobs = {JobAt(1, 0x2, {FileItem("/f")}), full()};
        for (uint64_t k : {3u, 4u}) {
            PlayedJob job = JobAt(k, 0x4, {FileItem("/y" + std::to_string(k))});
            for (int64_t id : ids) job.commands.push_back(ExtentCopy(jobs[1], "/big", job, id, 1000 + 4096 * id));
            jobs.push_back(job);
        }
        return jobs;
    };
    // A third job changes only /big's ACL; its data (and so its extents) stay the second job's.
    const auto aclOnlyAfter = [](PlayedItem fullItem) {
        // All eight extents are named as missing, so the third job brings none of its own;
        // whatever extents end up in the vector must come from the second job's version.
        PlayedItem acl = Container("/big", 8, {0, 1, 2, 3, 4, 5, 6, 7});
        acl.aclOnly = true;
        PlayedJob aclJob = JobAt(3, 0x4, {acl});
        aclJob.largeFileBackup = 0;
        return std::vector<PlayedJob>{JobAt(1, 0x2, {FileItem("/f")}), JobAt(2, 0x2, {FileItem("/f"), fullItem}), aclJob};
    };
    // Extent ids run from 0 to 7. With extent 5 copied twice, seven extents come from archive file
    // 2 and one from 4, or from 3 once 4 has failed. The 9 is /big's own record plus eight extent
    // records, which bear the same GUID. A stored count of INT64_MAX still finds eight extents and
    // fails as a mismatch, while -3 is refused with a message of its own.
    const std::vector<Row> rows = {
        {"three copies of extent 5: the newest", [&] { return copies({5}); }, nullptr, {{2, 7}, {4, 1}}, 1, "", 9},
        {"the newest copy in a failed archive file: the older one", [&] { return copies({5}); },
         [](SyntheticFullRoadTest& t) { t.MarkAfilesOf(4, 0, kAfileIdxFlagFailed); }, {{2, 7}, {3, 1}}, 1, "", 9},
        {"ids at or above the count are ignored", [&] { return copies({8, 20}); }, nullptr, {{2, 8}}, 1, "", 9},
        {"an ACL-only container: its full version's record and extents", [&] { return aclOnlyAfter(Container("/big", 8)); },
         nullptr, {{2, 8}}, 1, "", 9, true},
        {"an ACL-only container over a plain file: that file's record alone",
         [&] { return aclOnlyAfter(FileItem("/big")); }, nullptr, {}, 1, "", 1, true},
        {"an extent missing", [&] { return std::vector<PlayedJob>{JobAt(1, 0x2, {FileItem("/f")}), full({3})}; },
         nullptr, {}, 0, "NumExtents [8] NumExtentsQualified [7]"},
        {"a negative count in the metadata", [&] { return std::vector<PlayedJob>{JobAt(1, 0x2, {FileItem("/f")}), full()}; },
         [](SyntheticFullRoadTest& t) { t.SetExtentCount("/big", -3); }, {}, 0,
         "Invalid extent count [-3] for container file version"},
        {"a huge count in the metadata", [&] { return std::vector<PlayedJob>{JobAt(1, 0x2, {FileItem("/f")}), full()}; },
         [](SyntheticFullRoadTest& t) { t.SetExtentCount("/big", INT64_MAX); }, {}, 0,
         "NumExtents [9223372036854775807] NumExtentsQualified [8]"},
        {"a container on a snapshot archive file: its record alone",
         [&] { return std::vector<PlayedJob>{JobAt(1, 0x2, {FileItem("/f")}), full()}; },
         [](SyntheticFullRoadTest& t) { t.MarkAfilesOf(2, kAfileFlagSnapshot, 0); }, {}, 0, "", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Play(row.jobs());
        ASSERT_FALSE(HasFatalFailure());
        if (row.prepare) row.prepare(*this);
        ASSERT_FALSE(HasFatalFailure());
        const Received received = Synthesize(CycleFrom(2));
        if (!row.failure.empty()) {
            EXPECT_NE(received.failure.find(row.failure), std::string::npos) << received.failure;
            // Rows whose text names the two counts must also show the general mismatch message;
            // the negative count fails with a different one and is left out of this check.
            if (row.failure.find("NumExtents") != std::string::npos) {
                EXPECT_NE(received.failure.find("Mismatch detected while qualifiying extents for version"), std::string::npos);
            }
            EXPECT_FALSE(ReadVector().complete);
            TearDown();
            continue;
        }
        ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;
        EXPECT_EQ(received.vectorInfos[0].get(Indexing::RestoreVectorInfo::kHasContainerFileExtents), row.hasExtents);
        const Vector vector = ReadVector();
        std::map<uint64_t, int> extentsByAfile;
        // The second job's version is the one that owns the extents, also in the rows where a
        // later job copied some of them again.
        const std::string container = Normalized(PlayedIndex::VersionGuidOf(m_jobs[1], "/big"));
        for (const RestoreRecord& record : WithFlag(vector, RestoreRecordFlags::kExtent)) {
            // Compared as a whole and not bit by bit, so any further flag on an extent record
            // would fail the test.
            EXPECT_EQ(record.GetFlags(), RestoreRecordFlags::kExtent | RestoreRecordFlags::kQualified);
            // An extent copied by a later job still has to carry the GUID of the container version
            // it belongs to, though it lies in that job's archive file.
            EXPECT_EQ(GuidOf(record), container);
            ++extentsByAfile[record.GetAfileId()];
        }
        EXPECT_EQ(extentsByAfile, row.extentsByAfile);
        const std::vector<std::string> files = FileGuidsOf(vector);
        // FileGuidsOf leaves out folders but not extents, so this counts the container's own
        // record together with its extent records: 1 + 8 = 9, or 1 where no extents are carried.
        EXPECT_EQ(std::count(files.begin(), files.end(), container), row.containerRecords);
        // The ACL-only version is a version of its own with its own GUID. It must appear once,
        // next to the full version that supplies the data.
        if (row.aclOnly) {
            const std::string acl = Normalized(PlayedIndex::VersionGuidOf(m_jobs[2], "/big"));
            EXPECT_EQ(std::count(files.begin(), files.end(), acl), 1);
        }
        TearDown();
    }
}

TEST_F(SyntheticFullRoadTest, ExtentsOfARunWithoutASessionCacheFail) {
    // Calls the qualifier directly, without a request or a worker, because a run through the
    // worker would have a session.
    Play({JobAt(1, 0x2, {Container("/big", 2)})});
    ASSERT_FALSE(HasFatalFailure());
    FSView* view = s_index->View("1");
    ASSERT_NE(view, nullptr);
    VersionTableCursor* version = NewestOf(view, "/big");
    // The view and the version are checked first, so the error expected below cannot come from a
    // missing input and is due to the qualifier's lack of a session.
    ASSERT_TRUE(version->IsOK());
    FSQualifier qualifier;  // initialised for no session
    NVersionRec_t record;
    const KeskError err = qualifier.SynthesizeFSExtentsForContainerFile(view, record, *version, 2, 1);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_EQ(err.GetText(), "Failed to get Session Cache");
    // The view and the cursor come from the index's reader, so it is closed after their last use.
    s_index->CloseReader();
}

// ---- Hard links.

TEST_F(SyntheticFullRoadTest, EveryNameOfLinkedDataReachesTheVector) {
    using IdxTest::FileItem;
    // The linked data lies after /plain's, apart from the folders' records.
    PlayedItem first = FileItem("/l/one");
    // Both names get the same flag, and the second is placed explicitly at offset 1000. The result
    // expected below is a single record with both paths, which needs the two names to stand for
    // the same data at one place.
    first.extraFlags = VersionFlags::kNotCounted;
    PlayedItem second = FileItem("/l/two");
    second.extraFlags = VersionFlags::kNotCounted;
    second.dataOffset = 1000;
    Play({JobAt(1, 0x2, {FileItem("/plain"), first, second})});
    ASSERT_FALSE(HasFatalFailure());
    const std::string cache = KeskPath::Append(VectorDir(), HardLinksPathCacheFileName);

    // The second pass repeats the request on the same index and the same vector directory, so it
    // meets the path cache that the first pass left behind.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        if (attempt == 2) {
            // A retry after a vector that did not complete: the cache is emptied and starts at 0.
            ASSERT_EQ(std::remove(RestoreVector(VectorDir()).GetHeaderPath().c_str()), 0);
        }
        const Received received = Synthesize(CycleFrom(1));
        ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;
        struct stat status {};
        ASSERT_EQ(stat(cache.c_str(), &status), 0);
        // The cache holds paths of the backed-up client, and its file must be readable and
        // writable by its owner alone.
        EXPECT_EQ(status.st_mode & 0777, 0600u);

        // Two entries, the first at offset 0, the second where the first ends.
        KeskMessageBaseFileHandler reader;
        ASSERT_TRUE(reader.Open(cache, "rb").IsSuccess());
        std::vector<std::pair<uint64_t, std::string>> entries;
        for (;;) {
            // The position is taken before each read, so it is the offset at which that entry
            // begins. The loop ends at the first read that yields no object, which is also how the
            // end of the file shows.
            const uint64_t at = reader.Tell();
            databrowse::BrowseData entry;
            if (reader.GetObjectFromFile(entry) != KeskMessageBaseFileHandler::kObjectRead) break;
            entries.emplace_back(at, entry.get(databrowse::BrowseData::kPath));
        }
        // If the second pass had appended to the old cache, four entries would be found here; two,
        // with the first at offset 0, show that the file was emptied.
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].first, 0u);
        EXPECT_GT(entries[1].first, 0u);
        // Sorted because the test does not fix which of the two names is written first; the
        // offsets above are checked in file order.
        std::vector<std::string> entryPaths = {entries[0].second, entries[1].second};
        std::sort(entryPaths.begin(), entryPaths.end());
        EXPECT_EQ(entryPaths, (std::vector<std::string>{"/l/one", "/l/two"}));
        EXPECT_LT(entries[1].first, static_cast<uint64_t>(status.st_size));

        const Vector vector = ReadVector();
        // hardLinkPaths runs parallel to records, so index i means the same record in both.
        // Records without paths are skipped, and the comparison at the end therefore also says
        // that exactly one record carries names.
        std::vector<std::vector<std::string>> names;
        for (size_t i = 0; i < vector.records.size(); ++i) {
            if (vector.hardLinkPaths[i].empty()) continue;
            names.push_back(vector.hardLinkPaths[i]);
            std::sort(names.back().begin(), names.back().end());
            EXPECT_NE(vector.records[i].GetFlags() & RestoreRecordFlags::kHardLink, 0u);
        }
        EXPECT_EQ(names, (std::vector<std::vector<std::string>>{{"/l/one", "/l/two"}}));
    }
}

TEST_F(SyntheticFullRoadTest, ARunWithoutHardLinksLeavesNoPathCache) {
    Play(TwoCycles());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Synthesize(CycleFrom(3)).vectorInfos.size(), 1u);
    struct stat status {};
    // A result other than 0 means that there is no such file: the cache must not even be left
    // behind empty.
    EXPECT_NE(stat(KeskPath::Append(VectorDir(), HardLinksPathCacheFileName).c_str(), &status), 0);
}

// ---- Views and components.

TEST_F(SyntheticFullRoadTest, EveryComponentOfTheQualifiedViewsIsNumberedInTheVector) {
    using IdxTest::FileItem;
    struct Placed {
        const char* view;
        const char* component;
    };
    // The two views that are not qualified stand last on purpose. The qualified places then belong
    // to jobs 1 to 5, which the loop over the carried files counts on.
    const std::vector<Placed> places = {{"default", "1"}, {"default", "2"}, {"[OCS]", "1"},       {"[OCS]", "2"},
                                        {"[OCS]", "3"},   {"Troubleshooting", "1"}, {"[System State BCD]", "1"}};
    std::vector<PlayedJob> jobs;
    // Each place gets a full of its own with one file named after its index, so job 3 holds /p2 in
    // component 1 of [OCS]. A file in the vector thus tells which component it came from.
    for (size_t i = 0; i < places.size(); ++i) {
        PlayedJob job = JobAt(i + 1, 0x2, {FileItem("/p" + std::to_string(i))});
        job.view = places[i].view;
        job.component = places[i].component;
        jobs.push_back(job);
    }
    Play(jobs);
    ASSERT_FALSE(HasFatalFailure());
    const Received received = Synthesize(CycleFrom(1));
    ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;
    std::vector<std::tuple<std::string, std::string, int64_t>> map;
    for (auto entry : received.vectorInfos[0].get(Indexing::RestoreVectorInfo::kCacheMapEntries)) {
        map.emplace_back(entry.get(Indexing::RestoreCacheMap::kViewId), entry.get(Indexing::RestoreCacheMap::kComponentId),
                         entry.get(Indexing::RestoreCacheMap::kComponentIndex));
    }
    // The entries are put in the order of their numbers, so the test does not depend on the order
    // in which they are listed.
    std::sort(map.begin(), map.end(), [](const auto& a, const auto& b) { return std::get<2>(a) < std::get<2>(b); });
    // Numbers start at 1 and run on across the views: component 1 of [OCS] gets 3 and not 1,
    // because the two components of default come before it.
    EXPECT_EQ(map, (std::vector<std::tuple<std::string, std::string, int64_t>>{{"default", "1", 1},
                                                                              {"default", "2", 2},
                                                                              {"[OCS]", "1", 3},
                                                                              {"[OCS]", "2", 4},
                                                                              {"[OCS]", "3", 5}}));
    // The files of the five qualified components, none of the views left out.
    std::vector<Carried> carried;
    // Job n holds the file /p(n - 1). The files of jobs 6 and 7 are missing from the list, so the
    // comparison fails if a view that should be left out is carried.
    for (uint64_t job = 1; job <= 5; ++job) carried.push_back({job, "/p" + std::to_string(job - 1)});
    EXPECT_EQ(FileGuidsOf(ReadVector()), GuidsOf(carried));
}

}  // namespace
}  // namespace I2::BrowseRoad
