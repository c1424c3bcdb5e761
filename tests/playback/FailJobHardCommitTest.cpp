// Fail-job and hard-commit requests end to end, from the handler through the pool worker to the
// index: a failed job's uncommitted data is marked failed (and a failure to do so is reported, not
// swallowed); a committed job is hard-committed once, a locked index or a hard commit already under
// way is refused; the hard-commit reply on the connection carries the result.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/RequestHandlerFixture.h"
#include "support/ActionLogFixture.h"
#include "base/EvLogSink.h"
#include "core/IdxFSApp.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/CommonView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "indexdb/PendingJobWork.h"
#include "playback/JobImages.h"
#include "playback/PlayBackJobTotals.h"
#include "framework/IndexingJobInfo.h"

namespace I2 {
namespace {

using namespace IdxTest;

constexpr uint64_t kJob = 5;
constexpr uint16_t kAfileFailed = 0x2;

class FailJobHardCommitTest : public DatabaseRequestTest {
protected:
    // Runs f on the common view of bs1:db1 opened for writing.
    void WithCommonView(const std::function<void(CommonView&)>& f) {
        std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(kFsAppType));
        auto* fsApp = dynamic_cast<IdxFSApp*>(app.get());
        ASSERT_NE(fsApp, nullptr);
        ASSERT_TRUE(fsApp->OpenDb(db_params_t("bs1", "db1"), DBMODE_WRITE).IsSuccess());
        CommonView* common = nullptr;
        ASSERT_TRUE(fsApp->OpenCommonView(common).IsSuccess());
        f(*common);
        ASSERT_TRUE(fsApp->CloseDb().IsSuccess());
    }

    // An image of job kJob with two archive files, with the given flags and state.
    void MakeImage(uint32_t flags, uint32_t state = 1) {
        WithCommonView([&](CommonView& common) {
            uint32_t imageId = 0;
            ASSERT_TRUE(common.GetOrCreateImage(kJob, 0, 0x2, 100, "guid", imageId).IsSuccess());
            uint32_t afileId = 0;
            ASSERT_TRUE(common.GetOrCreateAfileId(11, 0, imageId, afileId).IsSuccess());
            ASSERT_TRUE(common.GetOrCreateAfileId(12, 0, imageId, afileId).IsSuccess());
            ImageTableCursor* image = common.GetImageTable()->SearchByImageId(imageId, 0);
            image->SetFlags(flags);
            image->SetState(state);
            ASSERT_EQ(image->UpdateRecord(), 0);
        });
    }

    std::vector<uint16_t> AfileIdxFlags() {
        std::vector<uint16_t> flags;
        WithCommonView([&](CommonView& common) {
            for (ArchiveFileTableCursor* c = common.GetArchiveFileTable()->ScanByAfileId(1); c->IsOK(); ++(*c)) {
                flags.push_back(c->GetIdxFlags());
            }
        });
        return flags;
    }

    uint32_t ImageState() {
        uint32_t state = 0;
        WithCommonView([&](CommonView& common) {
            ImageTableCursor* image = common.GetImageTable()->SearchByImageId(common.GetImageId(kJob, 0, 0x2), 0);
            state = image->GetState();
        });
        return state;
    }

    // Makes every change of the archive-file table fail, as a full or damaged disk would.
    void RefuseArchiveFileUpdates() {
        WithCommonView([](CommonView& common) {
            const std::string table = common.GetArchiveFileTable()->GetTableName();
            ASSERT_TRUE(common.GetStore()
                            ->Execute("CREATE TRIGGER refuse_afile BEFORE UPDATE ON \"" + table +
                                      "\" BEGIN SELECT RAISE(ABORT, 'disk refused'); END")
                            .IsSuccess());
        });
    }

    static KeskMessageBase* FailJobRequest(const std::string& db) {
        auto* r = new Indexing::FailJob();
        r->set(Indexing::FailJob::kOrbinId, 0);
        r->set(Indexing::FailJob::kJob, kJob);
        r->set(Indexing::FailJob::kBackupSetGuid, "bs1");
        r->set(Indexing::FailJob::kDb, db);
        r->set(Indexing::FailJob::kAppType, kFsAppType);
        return r;
    }

    static KeskMessageBase* HardCommitRequest() {
        auto* r = new Indexing::HardCommitReq();
        r->set(Indexing::HardCommitReq::kJob, kJob);
        r->set(Indexing::HardCommitReq::kOrbinNumber, 0);
        r->set(Indexing::HardCommitReq::kJobType, 1);
        r->set(Indexing::HardCommitReq::kGroupName, "bs1");
        r->set(Indexing::HardCommitReq::kDbName, "db1");
        r->set(Indexing::HardCommitReq::kApplicationType, kFsAppType);
        return r;
    }

    // Sends the hard commit through its handler; the reply's error number and text.
    std::pair<int64_t, std::string> HardCommit() {
        m_connection->ClearSentMessages();
        EXPECT_TRUE(m_app->HandleHardCommitReq(Param(HardCommitRequest())).IsSuccess());
        WaitForIdle();
        const std::vector<CKeskNetwork::SentMessage> sent = m_connection->GetSentMessages();
        EXPECT_EQ(sent.size(), 1u);
        if (sent.empty()) return {-1, ""};
        EXPECT_EQ(sent[0].message.getTagID(), Indexing::HardCommitResp::kClassHash);
        return {Indexing::HardCommitResp::CRef(sent[0].message).get(Indexing::HardCommitResp::kErrorCode),
                Indexing::HardCommitResp::CRef(sent[0].message).get(Indexing::HardCommitResp::kErrorText)};
    }

    // The release of the hard commit's job information: found, and whether it was released as a success.
    bool Released(bool& success) {
        for (const auto& note : IdxCTreeDbManager::Instance()->GetNotifications()) {
            if (note.kind == "ReleaseJobInfo" && note.jobId == kJob) {
                EXPECT_FALSE(note.flag);
                success = note.backupType == 1;
                return true;
            }
        }
        return false;
    }

};

// A job whose playback failed keeps its information (holding its error), its counter totals and
// what its logs kept in the index for its commit until it is failed: then all go, and another
// job's stay, as does a hard commit's of the job.
TEST_F(FailJobHardCommitTest, FailJobLetsGoOfTheFailedJobsInformationAndTotals) {
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    const std::string failed = IndexingJobInfo::JobIdentifier(1, "db1", kJob, 0x4);
    const std::string running = IndexingJobInfo::JobIdentifier(1, "db1", kJob + 1, 0x4);
    const std::string hardCommit = "bs1:db1_HardCommit_" + std::to_string(kJob);
    for (const auto& [identifier, jobId] : {std::pair{failed, kJob}, std::pair{running, kJob + 1}, std::pair{hardCommit, kJob}}) {
        bool created = false;
        IndexingJobInfo* job = manager->GetJobInfo(1, identifier, "bs1", "db1", created, jobId);
        ASSERT_NE(job, nullptr);
        job->SetError(FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "log failed"));
        PlayBackDebugInfo counters;
        counters.deletedFiles = 3;
        PlayBackJobTotals::UpdatePlayBackDebugInfo(identifier, counters);
    }
    MakeImage(0);
    const std::string failedOtherType = IndexingJobInfo::JobIdentifier(1, "db1", kJob, 0x2);
    const auto keptCommands = [&](const std::string& identifier) {
        std::vector<std::string> commands;
        WithCommonView([&](CommonView& common) {
            EXPECT_TRUE(PendingJobWork::ReadCommands(*common.GetStore(), identifier, commands).IsSuccess());
        });
        return commands.size();
    };
    WithCommonView([&](CommonView& common) {
        for (const std::string& identifier : {failed, failedOtherType, running}) {
            ASSERT_TRUE(PendingJobWork::AddCommand(*common.GetStore(), identifier, "copy").IsSuccess());
        }
    });

    ASSERT_TRUE(m_app->HandleFailJobMsg(Param(FailJobRequest("db1"))).IsSuccess());
    WaitForIdle();
    EXPECT_EQ(keptCommands(failed) + keptCommands(failedOtherType), 0u);
    EXPECT_EQ(keptCommands(running), 1u);
    EXPECT_TRUE(manager->FindJobIdentifiers(1, "db1", kJob).empty());
    EXPECT_EQ(PlayBackJobTotals::GetPlayBackDebugInfo(failed).deletedFiles, 0u);
    EXPECT_EQ(manager->FindJobIdentifiers(1, "db1", kJob + 1), std::vector<std::string>{running});
    for (const std::string& kept : {running, hardCommit}) {
        EXPECT_EQ(PlayBackJobTotals::GetPlayBackDebugInfo(kept).deletedFiles, 3u) << kept;
        PlayBackJobTotals::Forget(kept);
    }
    bool created = true;
    manager->GetJobInfo(1, hardCommit, "bs1", "db1", created, kJob);
    EXPECT_FALSE(created);  // the hard commit's information is still registered
}

TEST_F(FailJobHardCommitTest, FailJobMarksTheUncommittedJobsDataFailedAndAnswersNothing) {
    struct Case {
        const char* name;
        uint32_t imageFlags;
        uint16_t expectIdxFlags;
    };
    for (const Case& c : {Case{"uncommitted image", 0, kAfileFailed},
                          Case{"committed image", kImageFlagCommitted | kImageFlagCommittedForCatalog, 0}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        MakeImage(c.imageFlags);
        EvLogCapture logs;
        ASSERT_TRUE(m_app->HandleFailJobMsg(Param(FailJobRequest("db1"))).IsSuccess());
        WaitForIdle();
        EXPECT_EQ(AfileIdxFlags(), std::vector<uint16_t>({c.expectIdxFlags, c.expectIdxFlags}));
        EXPECT_EQ(m_connection->GetSentCount(), 0u);
        EXPECT_FALSE(logs.Contains("Unable to process fail job req"));
        bool managerTold = false;
        for (const auto& note : IdxCTreeDbManager::Instance()->GetNotifications()) managerTold |= note.kind == "FailJob";
        EXPECT_TRUE(managerTold);
    }
}

TEST_F(FailJobHardCommitTest, FailJobThatCannotMarkTheDataIsReportedAndChangesNothing) {
    // The requester hears of the failure (silence means success to it), and the session is given back.
    auto expectFailureAnswered = [this]() {
        const std::vector<CKeskNetwork::SentMessage> sent = m_connection->GetSentMessages();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].message.getTagID(), App::GenericResp::kClassHash);
        EXPECT_NE(App::GenericResp::CRef(sent[0].message).get(App::GenericResp::kErrorCode), 0);
        EXPECT_FALSE(m_server.IsSessionAcquired(kSession));
        m_connection->ClearSentMessages();
    };
    MakeImage(0);
    RefuseArchiveFileUpdates();
    EvLogCapture logs;
    ASSERT_TRUE(m_app->HandleFailJobMsg(Param(FailJobRequest("db1"))).IsSuccess());
    WaitForIdle();
    EXPECT_TRUE(logs.Contains("Unable to process fail job req for database [db1]. Error:["));
    EXPECT_EQ(AfileIdxFlags(), std::vector<uint16_t>({0, 0}));
    expectFailureAnswered();

    // A database that cannot be opened is reported the same way.
    logs.Clear();
    ASSERT_TRUE(m_app->HandleFailJobMsg(Param(FailJobRequest("nodb"))).IsSuccess());
    WaitForIdle();
    EXPECT_TRUE(logs.Contains("Unable to process fail job req for database [nodb]. Error:["));
    expectFailureAnswered();
}

TEST_F(FailJobHardCommitTest, HardCommitOfACommittedJobOnceAndAnsweredOnTheConnection) {
    struct Case {
        const char* name;
        uint32_t imageFlags;
        uint32_t stateBefore;
        uint32_t expectState;
    };
    const uint32_t committed = kImageFlagCommitted | kImageFlagCommittedForCatalog;
    for (const Case& c : {Case{"committed job", committed, 1, kImageStateHardCommitted},
                          Case{"job not committed", 0, 1, 1},
                          Case{"job hard-committed before", committed, kImageStateHardCommitted,
                               kImageStateHardCommitted}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        MakeImage(c.imageFlags, c.stateBefore);
        const auto [errNo, text] = HardCommit();
        EXPECT_EQ(errNo, 0) << text;
        EXPECT_EQ(ImageState(), c.expectState);
        bool success = false;
        EXPECT_TRUE(Released(success));
        EXPECT_TRUE(success);
        EXPECT_FALSE(m_server.IsSessionAcquired(kSession));
    }
}

TEST_F(FailJobHardCommitTest, HardCommitRefusals) {
    const uint32_t committed = kImageFlagCommitted | kImageFlagCommittedForCatalog;

    // A locked index: refused, the job information still released, as a failure.
    MakeImage(committed);
    IdxCTreeDbManager::Instance()->SetDbLocked(db_params_t("bs1", "db1"), true);
    auto [errNo, text] = HardCommit();
    EXPECT_EQ(errNo, 1001);
    EXPECT_NE(text.find("Index [bs1:db1] is locked"), std::string::npos) << text;
    EXPECT_EQ(ImageState(), 1u);
    bool success = true;
    EXPECT_TRUE(Released(success));
    EXPECT_FALSE(success);
    IdxCTreeDbManager::Instance()->SetDbLocked(db_params_t("bs1", "db1"), false);

    // A hard commit of the same job already under way holds the job name: this one does nothing.
    bool created = false;
    (void)IdxCTreeDbManager::Instance()->GetJobInfo(1, "bs1:db1_HardCommit_5", "bs1", "db1", created, kJob);
    ASSERT_TRUE(created);
    std::tie(errNo, text) = HardCommit();
    EXPECT_EQ(errNo, 1001);
    EXPECT_NE(text.find("Failed to create job info object for hard commit."), std::string::npos) << text;
    EXPECT_EQ(ImageState(), 1u);

    // Once it is gone, the hard commit goes through.
    (void)IdxCTreeDbManager::Instance()->ReleaseJobInfo("bs1:db1_HardCommit_5", false, false);
    std::tie(errNo, text) = HardCommit();
    EXPECT_EQ(errNo, 0) << text;
    EXPECT_EQ(ImageState(), kImageStateHardCommitted);
}

}  // namespace
}  // namespace I2
