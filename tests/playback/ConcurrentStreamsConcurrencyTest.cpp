// Two backup jobs played into one database at the same time: each job's stream has a lane of its
// own, so two pool threads play their logs at once, each with its own application and its own
// connection to the database's index file. Both jobs must commit once, every item of both must be
// in the index exactly once, the logs-to-play count must come back to zero, the index file must
// stay sound, and no error may be logged on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/RequestHandlerFixture.h"
#include "support/ActionLogFixture.h"
#include "base/EvLogSink.h"
#include "core/IdxFSApp.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "support/PlaybackFixture.h"

namespace I2 {
namespace {

using namespace IdxTest;

constexpr int64_t kJobCommitFile = 1;

struct StreamJob {
    uint64_t jobId;
    std::string streamId;
    std::string rootPath;
    int64_t archiveFileNumber;
};

// Two jobs of one subclient's view, on different streams, under different folders.
const StreamJob kJobs[] = {
    {31, "1", "/alpha", 1},
    {32, "2", "/beta", 2},
};
constexpr size_t kJobCount = sizeof(kJobs) / sizeof(kJobs[0]);

class ConcurrentStreamsConcurrencyTest : public DatabaseRequestTest {
protected:
    void SetUp() override {
        DatabaseRequestTest::SetUp();
        for (size_t j = 0; j < kJobCount; ++j) ASSERT_NO_FATAL_FAILURE(WriteJob(kJobs[j], m_jobs[j]));
    }

    // A few hundred items in logs of 25 commands, so that the two streams' logs overlap.
    void WriteJob(const StreamJob& which, IdxTest::ActionLogJob& job) {
        IdxTest::ActionLogJobSpec spec;
        spec.directory = m_home->file("logs" + which.streamId);
        spec.stream.jobId = which.jobId;
        spec.stream.appType = kFsAppType;
        spec.stream.dbGroup = "bs1";
        spec.stream.dbName = "db1";
        spec.stream.clientName = "client1";
        spec.stream.streamId = which.streamId;
        spec.rootPath = which.rootPath;
        spec.archiveFileNumber = which.archiveFileNumber;
        spec.fileCount = 300;
        spec.commandsPerLog = 25;
        spec.commandsPerBatch = 5;
        ASSERT_TRUE(IdxTest::WriteActionLogJob(spec, job).IsSuccess());
        ASSERT_GT(job.logPaths.size(), 10u);
        ASSERT_FALSE(job.jobCommitPath.empty());
    }

    void Queue(const IdxTest::ActionLogJob& job, const std::string& path, int64_t type = 0) {
        auto* request = IdxTest::NewPlaybackRequest(path, job.streamInfo, type);
        ASSERT_TRUE(m_app->HandlePlayBackReqMsg(Param(request)).IsSuccess()) << path;
    }

    size_t CountNotices(uint64_t jobId, const std::string& kind, bool failed = false) {
        size_t count = 0;
        for (const auto& note : IdxCTreeDbManager::Instance()->GetNotifications()) {
            if (note.kind == kind && note.jobId == jobId && note.flag == failed) ++count;
        }
        return count;
    }

    static bool IsMilestone(const std::string& text) {
        for (const char* prefix : {"Begin playback of job", "Finished playback, Took", "Processing post job commands",
                                   "Detected Out of order playback of job",
                                   "has large files, performing extent validation"}) {
            if (text.find(prefix) != std::string::npos) return true;
        }
        return false;
    }

    IdxTest::ActionLogJob m_jobs[kJobCount];
    EvLogCapture m_log;
};

TEST_F(ConcurrentStreamsConcurrencyTest, TwoStreamsPlayedAtOnceCommitBothJobsWithEveryItemOnce) {
    // Each stream has a lane of its own in the database pool (no streams-per-database limit set).
    const TP_SerialID dbKey = Key("db1");
    ASSERT_NE(Key(Utils::MangleStreamId(kJobs[0].streamId, "default", "1")) + dbKey + 1,
              Key(Utils::MangleStreamId(kJobs[1].streamId, "default", "1")) + dbKey + 1);

    // The two streams' logs interleaved, the first job's commit file halfway (so it waits for its
    // last log while the other stream plays), the second's at the end.
    const size_t longest = std::max(m_jobs[0].logPaths.size(), m_jobs[1].logPaths.size());
    for (size_t i = 0; i < longest; ++i) {
        for (size_t j = 0; j < kJobCount; ++j) {
            if (i < m_jobs[j].logPaths.size()) Queue(m_jobs[j], m_jobs[j].logPaths[i]);
        }
        if (i == longest / 2) Queue(m_jobs[0], m_jobs[0].jobCommitPath, kJobCommitFile);
    }
    Queue(m_jobs[1], m_jobs[1].jobCommitPath, kJobCommitFile);
    WaitForIdle();

    for (size_t j = 0; j < kJobCount; ++j) {
        SCOPED_TRACE("job " + std::to_string(kJobs[j].jobId));
        EXPECT_EQ(CountNotices(kJobs[j].jobId, "JobEnd"), 1u);
        EXPECT_EQ(CountNotices(kJobs[j].jobId, "JobEnd", true), 0u);
        EXPECT_EQ(CountNotices(kJobs[j].jobId, "JobCommitted"), 1u);
        EXPECT_EQ(CountNotices(kJobs[j].jobId, "FailJob"), 0u);
    }
    EXPECT_EQ(IdxCTreeDbManager::Instance()->GetLogsToPlay("db1"), 0);

    std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(kFsAppType));
    auto* reader = dynamic_cast<IdxFSApp*>(app.get());
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(reader->OpenDb(db_params_t("bs1", "db1"), DBMODE_READ).IsSuccess());
    FSView* view = nullptr;
    ASSERT_TRUE(reader->OpenFsView("default", "1", view).IsSuccess());
    uint64_t items = 0;
    for (const IdxTest::ActionLogJob& job : m_jobs) {
        for (const auto* paths : {&job.folderPaths, &job.filePaths}) {
            for (const std::string& path : *paths) EXPECT_EQ(IdxTest::VersionsOf(*view, path), 1u) << path;
            items += paths->size();
        }
    }
    // Besides the jobs' items, the view's root folder holds one version, whichever job made it.
    EXPECT_EQ(view->GetNumVersions(), items + 1) << "versions beyond the jobs' items and the root's";
    std::string integrity;
    ASSERT_TRUE(view->GetStore()->IntegrityCheck(integrity).IsSuccess());
    EXPECT_EQ(integrity, "ok");
    ASSERT_TRUE(reader->CloseDb().IsSuccess());

    // Lines below level 0 are always written: a few are a job's milestones, any other is an error.
    for (const EvLogRecord& record : m_log.Records()) {
        if (record.level >= 0 || IsMilestone(record.text)) continue;
        ADD_FAILURE() << "logged at level " << record.level << ": " << record.text;
    }
}

}  // namespace
}  // namespace I2
