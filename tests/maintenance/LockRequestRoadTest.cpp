// Lock and unlock requests through their handler on a played index: the lock kind the database
// manager holds, what the requester hears, and the writers a lock keeps out until the unlock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>

#include "base/EvLogSink.h"
#include "maintenance/MaintenanceRoad.h"

namespace IdxTest {
namespace {

using I2::IdxCTreeDbManager;
using Indexing::LockIdxDBReq;
using Indexing::LockIdxDBResp;

constexpr int64_t kLockJob = 501;

struct LockAnswer {
    bool answered = false;
    int64_t status = -1;
    bool hasError = false;
    std::string error;
};

class LockRequestRoadTest : public MaintenanceRoadTest {
protected:
    static LockIdxDBReq* LockRequest(int64_t lockDb, int64_t mode, std::optional<int64_t> option,
                                     int64_t job = kLockJob) {
        auto* request = new LockIdxDBReq();
        request->set(LockIdxDBReq::kGroup, PlayedIndex::kBackupSet);
        request->set(LockIdxDBReq::kDbName, PlayedIndex::kDbName);
        request->set(LockIdxDBReq::kLock, lockDb);
        request->set(LockIdxDBReq::kJob, job);
        request->set(LockIdxDBReq::kAppType, s_index->AppType());
        request->set(LockIdxDBReq::kMode, mode);
        if (option) request->set(LockIdxDBReq::kOption, *option);
        return request;
    }
    // Sends the request on handle and waits for its work; what the requester heard.
    LockAnswer Send(LockIdxDBReq* request, int64_t handle = kHandle) {
        EXPECT_TRUE(m_app->HandleLockDbReqMsg(new I2::MsgHandlerParam(request, handle, &m_server)).IsSuccess());
        I2::BrowseRoad::WaitForPools();
        const std::vector<CKeskNetwork::SentMessage> sent = m_connection->GetSentMessages();
        m_connection->ClearSentMessages();
        LockAnswer answer;
        EXPECT_LE(sent.size(), 1u);
        if (sent.empty()) return answer;
        EXPECT_EQ(sent[0].message.getTagID(), LockResp::kClassHash);
        const auto reply = LockResp::CRef(sent[0].message);
        answer.answered = true;
        answer.status = reply.get(LockResp::kStatus);
        answer.hasError = reply.has(LockResp::kError);
        answer.error = reply.get(LockResp::kError);
        return answer;
    }
    LockAnswer Lock(int64_t mode, int64_t job = kLockJob) { return Send(LockRequest(1, mode, std::nullopt, job)); }
    LockAnswer Unlock(int64_t job = kLockJob) { return Send(LockRequest(0, 0, std::nullopt, job)); }

    std::vector<int> Kinds(uint64_t job = kLockJob) const { return IdxCTreeDbManager::Instance()->GetLockKinds(Params(), job); }
    bool IsLocked() const { return IdxCTreeDbManager::Instance()->IsDbLocked(Params()); }

    // The error number and text a hard commit of the job was answered with.
    std::pair<int64_t, std::string> HardCommit(int64_t job) {
        auto* request = new Indexing::HardCommitReq();
        request->set(Indexing::HardCommitReq::kJob, job);
        request->set(Indexing::HardCommitReq::kJobType, 1);
        request->set(Indexing::HardCommitReq::kGroupName, PlayedIndex::kBackupSet);
        request->set(Indexing::HardCommitReq::kDbName, PlayedIndex::kDbName);
        request->set(Indexing::HardCommitReq::kApplicationType, s_index->AppType());
        EXPECT_TRUE(m_app->HandleHardCommitReq(new I2::MsgHandlerParam(request, kHandle, &m_server)).IsSuccess());
        I2::BrowseRoad::WaitForPools();
        const std::vector<CKeskNetwork::SentMessage> sent = m_connection->GetSentMessages();
        m_connection->ClearSentMessages();
        EXPECT_EQ(sent.size(), 1u);
        if (sent.size() != 1) return {-1, ""};
        const auto reply = Indexing::HardCommitResp::CRef(sent[0].message);
        return {reply.get(Indexing::HardCommitResp::kErrorCode), reply.get(Indexing::HardCommitResp::kErrorText)};
    }

    using LockResp = LockIdxDBResp;
};

// Which kind a request asks for, and that the option and its absence change nothing of it.
TEST_F(LockRequestRoadTest, LockAndUnlockTable) {
    struct Case {
        int64_t lockDb, mode;
        std::optional<int64_t> option;
        std::vector<int> kinds;  // held by the job afterwards
        bool isDbLocked;
    };
    const Case cases[] = {
        {1, 1, std::nullopt, {2}, true}, {1, 1, 0, {2}, true}, {1, 1, 1, {2}, true},
        {1, 0, std::nullopt, {0}, false}, {1, 0, 0, {0}, false}, {1, 0, 1, {0}, false},
        // Unlocks, of a job that holds kind 2 beforehand; the mode is not read.
        {0, 1, std::nullopt, {}, false}, {0, 0, 0, {}, false}, {0, 1, 1, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "lockDb " << c.lockDb << " mode " << c.mode << " option "
                                          << (c.option ? std::to_string(*c.option) : "unset"));
        if (c.lockDb == 0) { ASSERT_EQ(Lock(1).status, 1); }
        const LockAnswer answer = Send(LockRequest(c.lockDb, c.mode, c.option));
        EXPECT_TRUE(answer.answered);
        EXPECT_EQ(answer.status, 1);
        EXPECT_FALSE(answer.hasError) << answer.error;
        EXPECT_EQ(Kinds(), c.kinds);
        EXPECT_EQ(IsLocked(), c.isDbLocked);
        // Back to no lock for the next row.
        bool released = false;
        ASSERT_TRUE(IdxCTreeDbManager::Instance()
                        ->unlock(PlayedIndex::kBackupSet, PlayedIndex::kDbName, kLockJob, released, 0)
                        .IsSuccess());
        ASSERT_FALSE(IsLocked());
    }
}

TEST_F(LockRequestRoadTest, RefusedLockAndUnlockOfNoLockAnswerActiveConnections) {
    // Another job replaces the database's files: the lock is not granted, and no error is given.
    bool granted = false;
    ASSERT_TRUE(IdxCTreeDbManager::Instance()->lock(nullptr, Params(), 900, IdxCTreeDbManager::kLockWrite, granted, 0).IsSuccess());
    ASSERT_TRUE(granted);
    EvLogCapture log;
    LockAnswer answer = Lock(1);
    EXPECT_TRUE(answer.answered);
    EXPECT_EQ(answer.status, 0);
    EXPECT_FALSE(answer.hasError);
    EXPECT_TRUE(Kinds().empty());
    EXPECT_TRUE(log.Contains("Request failed. Reason [active connections]"));

    // An unlock of a job that holds nothing is answered the same way.
    log.Clear();
    answer = Unlock();
    EXPECT_EQ(answer.status, 0);
    EXPECT_FALSE(answer.hasError);
    EXPECT_TRUE(log.Contains("Request failed. Reason [active connections]"));
}

void RemoveTempFile(const std::string& tempPath) { ::unlink(tempPath.c_str()); }

TEST_F(LockRequestRoadTest, FailedFlushUndoesTheLock) {
    EvLogCapture log;
    I2::Utils::SetDbPropsBeforeRenameHook(&RemoveTempFile);
    const LockAnswer answer = Lock(1);
    I2::Utils::SetDbPropsBeforeRenameHook(nullptr);
    EXPECT_TRUE(answer.answered);
    EXPECT_EQ(answer.status, 0);
    // The undo succeeded: the flush error shows in the log only.
    EXPECT_FALSE(answer.hasError) << answer.error;
    EXPECT_TRUE(log.Contains("FlushDbCache failed with error"));
    EXPECT_TRUE(Kinds().empty());
    EXPECT_FALSE(IsLocked());
}

TEST_F(LockRequestRoadTest, UnsentAnswerUndoesTheLock) {
    for (bool timeOut : {true, false}) {
        SCOPED_TRACE(timeOut ? "time-out" : "send failure");
        if (timeOut) {
            m_connection->TimeOutSendsAfter(0);
        } else {
            m_connection->FailSendsAfter(0);
        }
        EvLogCapture log;
        EXPECT_FALSE(Lock(1).answered);
        m_connection->TimeOutSendsAfter(-1);
        m_connection->FailSendsAfter(-1);
        EXPECT_TRUE(log.Contains(timeOut ? "TimedOut:[true]" : "TimedOut:[false]"));
        EXPECT_TRUE(Kinds().empty());
        EXPECT_FALSE(IsLocked());
    }
}

TEST_F(LockRequestRoadTest, NoSessionTakesNoLockAndAnswersNothing) {
    EvLogCapture log;
    constexpr int64_t kUnknownHandle = 4242;
    EXPECT_FALSE(Send(LockRequest(1, 1, std::nullopt), kUnknownHandle).answered);
    EXPECT_TRUE(log.Contains("Unable to process Lock req for database"));
    EXPECT_TRUE(log.Contains("Failed to acquire Session"));
    EXPECT_TRUE(Kinds().empty());
}

TEST_F(LockRequestRoadTest, LockKeepsHardCommitAndAgingOutUntilItsJobUnlocks) {
    ASSERT_EQ(Lock(1).status, 1);

    auto [errNo, text] = HardCommit(3);
    EXPECT_EQ(errNo, 1001);
    EXPECT_NE(text.find("is locked"), std::string::npos) << text;
    EXPECT_EQ(Age({1}) & 0xFFFF, 1001);  // the answer carries the error number in its low bits

    // Another job's unlock leaves the lock in place.
    EXPECT_EQ(Unlock(kLockJob + 1).status, 0);
    EXPECT_TRUE(IsLocked());
    EXPECT_EQ(HardCommit(3).first, 1001);

    EXPECT_EQ(Unlock().status, 1);
    EXPECT_FALSE(IsLocked());
    std::tie(errNo, text) = HardCommit(3);
    EXPECT_EQ(errNo, 0) << text;
    EXPECT_EQ(Age({1}), 0);
}

}  // namespace
}  // namespace IdxTest
