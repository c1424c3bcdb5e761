// Playback through the handlers against input that lies, as an agent's damaged, stale or copied
// files and a careless or hostile requester give it: a job-commit file naming too few logs, a log
// of another job or database where a job's log should be, a request naming another job, files that
// are no regular files or far too large, an application type beyond 32 bits. Each run ends with
// the job failed and said so, nothing of the refused input in the index, and, once the host has
// failed the job and run it again, the index checked: every file of the tree current exactly once,
// the file total of the properties and of the job-statistics row equal to the current items, no job
// left open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/RequestHandlerFixture.h"
#include "support/ActionLogFixture.h"
#include "base/EvDebug.h"
#include "base/EvLogSink.h"
#include "base/InputLimits.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/ActionLogWriter.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "support/PlaybackFixture.h"

namespace I2 {
namespace {

using namespace IdxTest;

constexpr int64_t kJobCommitFile = 1;
// Job numbers of their own: the counter totals of a job are kept per job in the process.
constexpr uint64_t kJob = 121;
constexpr uint64_t kRerun = 122;
constexpr uint64_t kOldJob = 107;
constexpr uint16_t kAfileFailed = 0x2;

class HostilePlaybackInputTest : public DatabaseRequestTest {
public:  // the tables of cases drive the fixture
    using DatabaseRequestTest::m_home;
    void SetUp() override {
        DatabaseRequestTest::SetUp();  // each round of a table gets a home and logs of its own
        m_previousLevel = EvDebug::GetDefaultDebugLevel();
        EvDebug::SetDefaultDebugLevel(5);
    }
    void TearDown() override {
        DatabaseRequestTest::TearDown();
        EvDebug::SetDefaultDebugLevel(m_previousLevel);
    }
    void NextRound() {
        TearDown();
        SetUp();
        m_log.Clear();
    }

    // A job of a few logs of stream "1" in a folder of its own; with oneLogTooFew its job-commit
    // file names the log before the last as the stream's last.
    IdxTest::ActionLogJob WriteJobOfAppType(int64_t appType) { return WriteJob(kJob, false, "db1", appType); }
    IdxTest::ActionLogJob WriteJob(uint64_t jobId, bool oneLogTooFew = false, const std::string& dbName = "db1",
                                   int64_t appType = kFsAppType) {
        IdxTest::ActionLogJobSpec spec;
        spec.directory = m_home->file("logs-" + std::to_string(jobId) + dbName);
        spec.stream.jobId = jobId;
        spec.stream.appType = appType;
        spec.stream.dbGroup = "bs1";
        spec.stream.dbName = dbName;
        spec.stream.clientName = "client1";
        spec.archiveFileNumber = static_cast<int64_t>(jobId);  // each job writes its own
        spec.fileCount = 9;
        spec.commandsPerLog = 4;
        spec.commandsPerBatch = 2;
        IdxTest::ActionLogJob job;
        EXPECT_TRUE(IdxTest::WriteActionLogJob(spec, job).IsSuccess());
        EXPECT_GE(job.logPaths.size(), 3u);
        if (oneLogTooFew) {
            spec.jobCommit.streams.push_back({"1", "default", "1", static_cast<uint32_t>(job.logPaths.size() - 1)});
            EXPECT_TRUE(IdxTest::WriteActionLogJob(spec, job).IsSuccess());
        }
        return job;
    }

    // Hands path to the playback handler as the host does, with the stream information of stream
    // (the job's own unless the test lies about it).
    KeskError Queue(const std::string& path, const KeskMessageBase& stream, int64_t type = 0) {
        auto* request = IdxTest::NewPlaybackRequest(path, stream, type);
        MsgHandlerParam* param = Param(request);
        KeskError err = m_app->HandlePlayBackReqMsg(param);
        if (err.IsError()) delete param;  // a refused request stays the caller's
        return err;
    }
    // Logs [first, end) of the job; end 0: to the last.
    void PlayLogs(const IdxTest::ActionLogJob& job, size_t first = 0, size_t end = 0) {
        if (end == 0) end = job.logPaths.size();
        for (size_t i = first; i < end; ++i) ASSERT_TRUE(Queue(job.logPaths[i], job.streamInfo).IsSuccess());
        WaitForIdle();
    }
    void PlayCommitFile(const IdxTest::ActionLogJob& job) {
        ASSERT_TRUE(Queue(job.jobCommitPath, job.streamInfo, kJobCommitFile).IsSuccess());
        WaitForIdle();
    }
    static KeskMessageBase StreamOfJob(const IdxTest::ActionLogJob& job, uint64_t jobId) {
        KeskMessageBase stream = job.streamInfo;
        Indexing::StreamInfo::Ref(stream).set(Indexing::StreamInfo::kJob, static_cast<int64_t>(jobId));
        return stream;
    }
    static KeskMessageBase StreamOfDb(const IdxTest::ActionLogJob& job, const std::string& dbName) {
        KeskMessageBase stream = job.streamInfo;
        Indexing::StreamInfo::Ref(stream)
            .edit(Indexing::StreamInfo::kDatabaseInfo)
            .set(IdxMetadata::IdxDbInfo::kDb, dbName);
        return stream;
    }
    static KeskMessageBase StreamOfAppType(const IdxTest::ActionLogJob& job, int64_t appType) {
        KeskMessageBase stream = job.streamInfo;
        Indexing::StreamInfo::Ref(stream).set(Indexing::StreamInfo::kAppType, appType);
        return stream;
    }

    size_t Notices(uint64_t jobId, const std::string& kind, bool failed = false) {
        size_t count = 0;
        for (const auto& note : IdxCTreeDbManager::Instance()->GetNotifications()) {
            if (note.kind == kind && note.jobId == jobId && note.flag == failed) ++count;
        }
        return count;
    }
    void ExpectFailedNotCommitted(uint64_t jobId) {
        EXPECT_GE(Notices(jobId, "JobEnd", true), 1u) << "job " << jobId;
        EXPECT_EQ(Notices(jobId, "JobCommitted"), 0u) << "job " << jobId;
    }

    // What the host does with a job that ended failed: fails it in the index.
    void FailJobAsTheHostDoes(uint64_t jobId) {
        auto* r = new Indexing::FailJob();
        r->set(Indexing::FailJob::kOrbinId, 0);
        r->set(Indexing::FailJob::kJob, static_cast<int64_t>(jobId));
        r->set(Indexing::FailJob::kBackupSetGuid, "bs1");
        r->set(Indexing::FailJob::kDb, "db1");
        r->set(Indexing::FailJob::kAppType, kFsAppType);
        ASSERT_TRUE(m_app->HandleFailJobMsg(Param(r)).IsSuccess());
        WaitForIdle();
        EXPECT_EQ(m_connection->GetSentCount(), 0u) << "the fail-job request failed";
    }

    // Runs the tree again as a job of its own, whole, and checks the index it leaves.
    void RerunAndCheckTheIndex() {
        const IdxTest::ActionLogJob rerun = WriteJob(kRerun);
        PlayLogs(rerun);
        PlayCommitFile(rerun);
        EXPECT_EQ(Notices(kRerun, "JobCommitted"), 1u);
        EXPECT_EQ(Notices(kRerun, "JobEnd", true), 0u);
        std::set<std::string> paths(rerun.filePaths.begin(), rerun.filePaths.end());
        paths.insert(rerun.folderPaths.begin(), rerun.folderPaths.end());
        ExpectIndexHoldsJustThese(paths);
    }

    // Walks the index as the read rules see it: an image counts once it has ended, a version when
    // its image counts and its archive file did not fail, a death when its image counts. An item is
    // current when a version of it counts and is not dead.
    struct IndexState {
        std::map<std::string, size_t> currentByPath;  // path -> 1 when its node is current
        size_t currentItems = 0;                       // nodes with a current version
        std::vector<uint32_t> openImages;              // neither ended nor failed
    };
    IndexState ReadIndex() {
        IndexState state;
        std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(kFsAppType));
        auto* fsApp = dynamic_cast<IdxFSApp*>(app.get());
        EXPECT_NE(fsApp, nullptr);
        EXPECT_TRUE(fsApp->OpenDb(db_params_t("bs1", "db1"), DBMODE_READ).IsSuccess());
        CommonView* common = nullptr;
        EXPECT_TRUE(fsApp->OpenCommonView(common).IsSuccess());
        std::set<uint32_t> endedImages, failedAfiles;
        std::map<uint32_t, bool> imageFailed;  // image -> every archive file of it failed
        for (ArchiveFileTableCursor* a = common->GetArchiveFileTable()->ScanByAfileId(1); a->IsOK(); ++(*a)) {
            const bool failed = (a->GetIdxFlags() & kAfileFailed) != 0;
            if (failed) failedAfiles.insert(a->GetAfileId());
            auto [it, fresh] = imageFailed.emplace(a->GetImageId(), failed);
            if (!fresh) it->second = it->second && failed;
        }
        std::vector<uint32_t> images;
        for (uint32_t id = 1; id <= 64; ++id) {
            ImageTableCursor* image = common->GetImageTable()->SearchByImageId(id, 0);
            if (image == nullptr || !image->IsOK()) continue;
            if (image->GetEndTime() != 0) {
                endedImages.insert(id);
            } else if (!imageFailed[id]) {
                state.openImages.push_back(id);
            }
        }
        // A read never makes a view: an index that no log reached yet has none, and holds no item.
        FSView* view = nullptr;
        if (fsApp->OpenFsView("default", "1", view).IsError() || view == nullptr) {
            for (const std::string& path : m_expectPaths) state.currentByPath[path] = 0;
            (void)fsApp->CloseDb();
            return state;
        }
        std::map<uint32_t, size_t> currentByNode;
        VersionTable* versions = view->GetVersionTable();
        std::unique_ptr<VersionTableCursor> v = versions->NewCursor();
        versions->ScanOrder(*v, VersionTable::kByNodeOrderBy, 0);
        for (; v->IsOK(); (*v)++) {
            // The index's top folder holds what was backed up and is no item of its own.
            const bool born = endedImages.count(v->GetBirthImage()) != 0 && v->GetParentId() != 0 &&
                              failedAfiles.count(v->GetAfileId()) == 0;
            const bool dead = v->GetDeathImage() != 0 && endedImages.count(v->GetDeathImage()) != 0;
            if (born && !dead) ++currentByNode[v->GetNodeId()];
        }
        state.currentItems = currentByNode.size();
        for (const std::string& path : m_expectPaths) {
            const uint32_t node = view->PathExists(path);
            state.currentByPath[path] = node != 0 && currentByNode.count(node) != 0 ? 1 : 0;
        }
        (void)fsApp->CloseDb();
        return state;
    }

    // Every path current, nothing else current, the file totals equal to the current items, and
    // every job ended or failed.
    void ExpectIndexHoldsJustThese(const std::set<std::string>& paths) {
        m_expectPaths = paths;
        const IndexState state = ReadIndex();
        for (const auto& [path, current] : state.currentByPath) EXPECT_EQ(current, 1u) << path;
        EXPECT_EQ(state.currentItems, paths.size());
        EXPECT_TRUE(state.openImages.empty()) << "a job was left open";

        Indexing::DbProps props;
        ASSERT_TRUE(Utils::ReadDbPropsFromDisk(DbDir(), props).IsSuccess());
        EXPECT_EQ(props.get(Indexing::DbProps::kPlaybackStats).get(Indexing::DbPlaybackStats::kTotalFilesInIndex),
                  static_cast<int64_t>(state.currentItems))
            << "Total Files in Index of the properties";
        const std::vector<JobStatsRecord> rows = JobStatsRows();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().GetTotalFilesInIndex(), state.currentItems) << "Total Files in Index of the last row";
    }

    std::vector<JobStatsRecord> JobStatsRows(const std::string& file = "JobStats.csv") {
        return IdxTest::JobStatsRowsOf(DbDir() + "/" + file);
    }

    // Nothing of any job in the index: no archive file, no version.
    void ExpectIndexEmpty() {
        m_expectPaths.clear();
        const IndexState state = ReadIndex();
        EXPECT_EQ(state.currentItems, 0u);
        std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(kFsAppType));
        auto* fsApp = dynamic_cast<IdxFSApp*>(app.get());
        ASSERT_TRUE(fsApp->OpenDb(db_params_t("bs1", "db1"), DBMODE_READ).IsSuccess());
        CommonView* common = nullptr;
        ASSERT_TRUE(fsApp->OpenCommonView(common).IsSuccess());
        EXPECT_EQ(common->GetMaxAFile(), 0u);
        (void)fsApp->CloseDb();
    }

    int m_previousLevel = 1;
    EvLogCapture m_log;
    std::set<std::string> m_expectPaths;
};


TEST_F(HostilePlaybackInputTest, AJobCommitFileNamingTooFewLogsFailsTheJobInsteadOfLosingItsLastLog) {
    struct Case {
        const char* name;
        std::function<void(HostilePlaybackInputTest&, const IdxTest::ActionLogJob&)> run;
        bool committedFirst;  // the job was committed before its last log came
    };
    const Case cases[] = {
        {"job-commit file first",
         [](HostilePlaybackInputTest& t, const IdxTest::ActionLogJob& job) {
             t.PlayCommitFile(job);
             t.PlayLogs(job);
         },
         false},
        {"job-commit file between the logs it names and the last",
         [](HostilePlaybackInputTest& t, const IdxTest::ActionLogJob& job) {
             t.PlayLogs(job, 0, job.logPaths.size() - 1);
             t.PlayCommitFile(job);
             t.PlayLogs(job, job.logPaths.size() - 1);
         },
         false},
        {"job-commit file after every log",
         [](HostilePlaybackInputTest& t, const IdxTest::ActionLogJob& job) {
             t.PlayLogs(job);
             t.PlayCommitFile(job);
         },
         false},
        {"last log written after the job was committed",
         [](HostilePlaybackInputTest& t, const IdxTest::ActionLogJob& job) {
             const std::string& last = job.logPaths.back();
             ASSERT_EQ(::rename(last.c_str(), (last + ".aside").c_str()), 0);
             t.PlayLogs(job, 0, job.logPaths.size() - 1);
             t.PlayCommitFile(job);
             ASSERT_EQ(t.Notices(kJob, "JobCommitted"), 1u);
             ASSERT_EQ(::rename((last + ".aside").c_str(), last.c_str()), 0);
             t.PlayLogs(job, job.logPaths.size() - 1);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NextRound();
        const IdxTest::ActionLogJob job = WriteJob(kJob, true);
        c.run(*this, job);
        EXPECT_GE(Notices(kJob, "JobEnd", true), 1u) << "the job must end failed";
        if (!c.committedFirst) {
            ExpectFailedNotCommitted(kJob);
            EXPECT_TRUE(m_log.Contains("the job cannot be committed"));
            FailJobAsTheHostDoes(kJob);
        } else {
            EXPECT_TRUE(m_log.Contains("is already committed"));
            // The refused log is not recorded as played: sent again, it is refused again.
            const size_t failures = Notices(kJob, "JobEnd", true);
            PlayLogs(job, job.logPaths.size() - 1);
            EXPECT_EQ(Notices(kJob, "JobEnd", true), failures + 1);
        }
        EXPECT_EQ(IdxCTreeDbManager::Instance()->GetLogsToPlay("db1"), 0);
        RerunAndCheckTheIndex();
    }
}

TEST_F(HostilePlaybackInputTest, TheFileTotalCountsTheCurrentItemsWhateverFailedOrWasKilledBefore) {
    struct Case {
        const char* name;
        std::function<void(HostilePlaybackInputTest&, const IdxTest::ActionLogJob&)> run;
    };
    const Case cases[] = {
        {"killed after two logs",
         [](HostilePlaybackInputTest& t, const IdxTest::ActionLogJob& job) { t.PlayLogs(job, 0, 2); }},
        {"failed on a log cut short",
         [](HostilePlaybackInputTest& t, const IdxTest::ActionLogJob& job) {
             std::filesystem::resize_file(job.logPaths[2], std::filesystem::file_size(job.logPaths[2]) - 5);
             t.PlayLogs(job);
             t.PlayCommitFile(job);
             t.ExpectFailedNotCommitted(kJob);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NextRound();
        const IdxTest::ActionLogJob job = WriteJob(kJob);
        c.run(*this, job);
        EXPECT_EQ(Notices(kJob, "JobCommitted"), 0u);
        FailJobAsTheHostDoes(kJob);
        RerunAndCheckTheIndex();
    }
}

TEST_F(HostilePlaybackInputTest, AnEarlierLogOfAnotherJobFailsTheJobsInsteadOfLoopingForEver) {
    struct Case {
        const char* name;
        bool requestOfTheLogsOwnJob;  // else the request is of the job whose folder holds the log
        const char* says;
    };
    for (const Case& c : {Case{"request of the log's own job", true, "not the missing earlier log of"},
                          Case{"request of the job whose folder holds it", false, "belongs to job [107], not to job [121]"}}) {
        SCOPED_TRACE(c.name);
        NextRound();
        const IdxTest::ActionLogJob job = WriteJob(kJob);
        const IdxTest::ActionLogJob old = WriteJob(kOldJob);
        std::filesystem::copy_file(old.logPaths[1], job.logPaths[1], std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(Queue(job.logPaths[0], job.streamInfo).IsSuccess());
        ASSERT_TRUE(Queue(job.logPaths[1], c.requestOfTheLogsOwnJob ? old.streamInfo : job.streamInfo).IsSuccess());
        for (size_t i = 2; i < job.logPaths.size(); ++i) ASSERT_TRUE(Queue(job.logPaths[i], job.streamInfo).IsSuccess());
        WaitForIdle();
        PlayCommitFile(job);
        EXPECT_TRUE(m_log.Contains(c.says));
        EXPECT_LE(m_log.Count("missing log files before log #"), 1u) << "the missing log was added again";
        ExpectFailedNotCommitted(kJob);
        if (c.requestOfTheLogsOwnJob) ExpectFailedNotCommitted(kOldJob);
        EXPECT_EQ(IdxCTreeDbManager::Instance()->GetLogsToPlay("db1"), 0);
        FailJobAsTheHostDoes(kJob);
        RerunAndCheckTheIndex();
    }
}

TEST_F(HostilePlaybackInputTest, InputThatIsNotTheRequestsIsRefusedAndChangesNothing) {
    constexpr int64_t kBeyond32Bits = (int64_t{1} << 32) + 29;
    struct Case {
        const char* name;
        std::function<KeskError(HostilePlaybackInputTest&, const IdxTest::ActionLogJob&)> send;
        uint64_t failedJob;  // 0: the handler refuses the request itself
        const char* says;
    };
    const Case cases[] = {
        {"log of another database",
         [](HostilePlaybackInputTest& t, const IdxTest::ActionLogJob& job) {
             return t.Queue(job.logPaths[0], StreamOfDb(job, "db1"));
         },
         kJob, "belongs to database [bs1:db2], not to database [bs1:db1]"},
        {"request naming another job than its log",
         [](HostilePlaybackInputTest& t, const IdxTest::ActionLogJob& job) {
             return t.Queue(job.logPaths[0], StreamOfJob(job, 99));
         },
         99, "belongs to job [121], not to job [99] of its request"},
        {"job-commit file of another job",
         [](HostilePlaybackInputTest& t, const IdxTest::ActionLogJob& job) {
             return t.Queue(job.jobCommitPath, StreamOfJob(job, 99), kJobCommitFile);
         },
         99, "is of job [121], not of job [99] of its request"},
        {"log naming an application type beyond 32 bits",
         [](HostilePlaybackInputTest& t, const IdxTest::ActionLogJob& job) {
             return t.Queue(job.logPaths[0], StreamOfAppType(job, kFsAppType));
         },
         kJob, "names application type [4294967325], which is out of range"},
        {"request naming an application type beyond 32 bits",
         [](HostilePlaybackInputTest& t, const IdxTest::ActionLogJob& job) {
             return t.Queue(job.logPaths[0], StreamOfAppType(job, kBeyond32Bits));
         },
         0, "Application type [4294967325] of the playback request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NextRound();
        const std::string name = c.name;
        const IdxTest::ActionLogJob job = name == "log of another database" ? WriteJob(kJob, false, "db2")
                                          : name == "log naming an application type beyond 32 bits"
                                              ? WriteJobOfAppType(kBeyond32Bits)
                                              : WriteJob(kJob);
        const KeskError err = c.send(*this, job);
        WaitForIdle();
        EXPECT_EQ(err.IsError(), c.failedJob == 0) << err.GetText();
        EXPECT_TRUE(m_log.Contains(c.says));
        if (c.failedJob != 0) ExpectFailedNotCommitted(c.failedJob);
        EXPECT_EQ(Notices(kJob, "JobCommitted"), 0u);
        ExpectIndexEmpty();
        EXPECT_EQ(IdxCTreeDbManager::Instance()->GetLogsToPlay("db1"), 0);
        RerunAndCheckTheIndex();
    }
}

TEST_F(HostilePlaybackInputTest, FilesThatAreNoRegularFilesOrTooLargeAreRefusedWithoutWaitingOrReadingThem) {
    struct Case {
        const char* name;
        std::function<std::string(HostilePlaybackInputTest&)> path;
        int64_t type;
        const char* says;
    };
    const Case cases[] = {
        {"log that is a FIFO",
         [](HostilePlaybackInputTest& t) {
             const std::string fifo = t.m_home->file("fifo");
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             return fifo;
         },
         0, "is not a regular file"},
        {"job-commit file that is an endless device", [](HostilePlaybackInputTest&) { return std::string("/dev/zero"); },
         kJobCommitFile, "is not a regular file"},
        {"job-commit file larger than its cap",
         [](HostilePlaybackInputTest& t) {
             const std::string big = t.m_home->file("big.xml");
             { std::ofstream touch(big); }
             std::filesystem::resize_file(big, InputLimits::kMaxJobCommitFileBytes + 1);  // sparse: no disk used
             return big;
         },
         kJobCommitFile, "more than the [4194304] allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NextRound();
        const IdxTest::ActionLogJob job = WriteJob(kJob);
        ASSERT_TRUE(Queue(c.path(*this), job.streamInfo, c.type).IsSuccess());
        WaitForIdle();
        EXPECT_TRUE(m_log.Contains(c.says));
        ExpectFailedNotCommitted(kJob);
        ExpectIndexEmpty();
        EXPECT_EQ(IdxCTreeDbManager::Instance()->GetLogsToPlay("db1"), 0);
        RerunAndCheckTheIndex();
    }
}

TEST_F(HostilePlaybackInputTest, ADamagedJobStatisticsReportIsKeptAndTheJobsRowStartsANewOne) {
    const std::string dbDir = DbDir();
    const std::string damaged = "Total Files in Index,Job Id\n12,\x01\x02 garbage\nnot a row\n";
    {
        std::ofstream out(dbDir + "/JobStats.csv", std::ios::binary);
        out << damaged;
    }
    RerunAndCheckTheIndex();  // the row of the job is there, and its file total
    const std::vector<JobStatsRecord> rows = JobStatsRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].GetJobId(), kRerun);
    EXPECT_TRUE(m_log.Contains("cannot be read"));

    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dbDir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("JobStats.csv.damaged", 0) == 0) kept.push_back(entry.path().string());
    }
    ASSERT_EQ(kept.size(), 1u);
    std::ifstream in(kept[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
}

}  // namespace
}  // namespace I2
