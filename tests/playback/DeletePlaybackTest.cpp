// Deletes played end to end through the playback handler, checked under browse's read rules (a
// birth or a death counts once its image has ended): a file deleted by a later log of the job that
// added it, and a file whose delete was played by a job that never ended and is sent again by the
// next job, are gone once the deleting job commits; the other files stay current.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/RequestHandlerFixture.h"
#include "support/ActionLogFixture.h"
#include "core/IdxFSApp.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/ActionLogCommands.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"

namespace I2 {
namespace {

using namespace IdxTest;

constexpr int64_t kJobCommitFile = 1;
// The first file of every job the fixture writes; the one the cases delete.
const std::string kDeleted = "/data/dir0/file0.dat";

class DeletePlaybackTest : public DatabaseRequestTest {
protected:
    // Writes and plays job jobId: fileCount files (the same paths in every job), then deletes;
    // committed unless the job is left unfinished, as a killed job leaves it.
    void PlayJob(uint64_t jobId, uint32_t fileCount, const std::vector<std::string>& deletes, bool commit) {
        IdxTest::ActionLogJobSpec spec;
        spec.directory = m_home->file("logs-" + std::to_string(jobId));
        spec.stream.jobId = jobId;
        spec.stream.backupType = jobId == 1 ? 0x2 : 0x4;
        spec.stream.appType = kFsAppType;
        spec.stream.dbGroup = "bs1";
        spec.stream.dbName = "db1";
        spec.stream.clientName = "client1";
        spec.fileCount = fileCount;
        spec.commandsPerLog = 3;  // adds and deletes land in different logs
        spec.commandsPerBatch = 1;
        spec.backupTime = 1700000000 + static_cast<int64_t>(jobId) * 1000;
        for (const std::string& path : deletes) {
            spec.extraCommands.push_back(ActionLogCommands::MakeDeleteByPath(path, spec.backupTime));
        }
        IdxTest::ActionLogJob job;
        ASSERT_TRUE(IdxTest::WriteActionLogJob(spec, job).IsSuccess());
        ASSERT_GT(job.logPaths.size(), 1u);
        if (jobId == 1) m_files = job.filePaths;
        for (const std::string& path : job.logPaths) Queue(job, path, 0);
        if (commit) Queue(job, job.jobCommitPath, kJobCommitFile);
        WaitForIdle();
    }

    void Queue(const IdxTest::ActionLogJob& job, const std::string& path, int64_t type) {
        auto* request = IdxTest::NewPlaybackRequest(path, job.streamInfo, type);
        ASSERT_TRUE(m_app->HandlePlayBackReqMsg(Param(request)).IsSuccess()) << path;
    }

    // The files current under the read rules: the newest version born in an ended image, not
    // ended by a death of an ended image.
    std::vector<std::string> CurrentFiles() {
        std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(kFsAppType));
        auto* reader = dynamic_cast<IdxFSApp*>(app.get());
        std::vector<std::string> current;
        EXPECT_NE(reader, nullptr);
        if (reader == nullptr || reader->OpenDb(db_params_t("bs1", "db1"), DBMODE_READ).IsError()) return current;
        FSView* view = nullptr;
        CommonView* common = nullptr;
        EXPECT_TRUE(reader->OpenFsView("default", "1", view).IsSuccess());
        EXPECT_TRUE(reader->OpenCommonView(common).IsSuccess());
        auto ended = [common](uint32_t image) {
            ImageTableCursor* row = common->GetImageTable()->SearchByImageId(image, kCompareExact);
            return row->IsOK() && row->GetEndTime() != 0;
        };
        for (const std::string& path : m_files) {
            const uint32_t node = view->PathExists(path);
            auto version = view->GetVersionTable()->NewCursor();
            view->GetVersionTable()->Search(*version, VersionTable::kByNodeOrderBy, {node, UINT64_MAX},
                                            kCompareNextDown);
            for (; node != 0 && version->IsOK() && version->GetNodeId() == node; (*version)++) {
                if (!ended(version->GetBirthImage())) continue;
                if (version->GetDeathImage() == 0 || !ended(version->GetDeathImage())) current.push_back(path);
                break;
            }
        }
        EXPECT_TRUE(reader->CloseDb().IsSuccess());
        return current;
    }

    std::vector<std::string> m_files;
};

struct JobStep {
    uint64_t jobId;
    uint32_t fileCount;
    bool deletes;  // the job deletes kDeleted
    bool commits;  // false: the job never ends, as a killed job
};

TEST_F(DeletePlaybackTest, ADeletedFileIsGoneOnceTheDeletingJobCommits) {
    struct Case {
        const char* name;
        std::vector<JobStep> jobs;
    };
    const Case cases[] = {
        {"added in a log of a job, deleted in a later log of it", {{1, 4, true, true}}},
        {"deleted by a job that never ended, deleted again by the next job",
         {{1, 4, false, true}, {2, 0, true, false}, {3, 0, true, true}}},
        {"changed by a later job, deleted by a job that never ended, deleted again by the next job",
         {{1, 4, false, true}, {2, 4, false, true}, {3, 0, true, false}, {4, 0, true, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (const JobStep& job : c.jobs) {
            PlayJob(job.jobId, job.fileCount, job.deletes ? std::vector<std::string>{kDeleted} : std::vector<std::string>{},
                    job.commits);
        }
        ASSERT_EQ(m_files.size(), 4u);
        ASSERT_EQ(m_files[0], kDeleted);
        EXPECT_EQ(CurrentFiles(), std::vector<std::string>(m_files.begin() + 1, m_files.end()));
    }
}

}  // namespace
}  // namespace I2
