// Validate-database requests, several at once, through their handler on a played index (two
// file-system components of the "default" view): the states an entry walks through (STOP,
// STATUS, START, CLEAN), a validation held inside a component while STOP, STATUS and CLEAN
// arrive, and the requests that are refused. The registry is the process's own; each test starts
// and ends without its entry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/IdxUtils.h"
#include "core/IdxFSApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "indexdb/FSView.h"
#include "indexdb/FSViewValidator.h"
#include "maintenance/MaintenanceRoad.h"
#include "maintenance/ValidateDbRequestHandler.h"

namespace IdxTest {
namespace {

using I2::ValidateDbRequestHandler;
using Indexing::ValidateDbResp;

constexpr int64_t kStart = 0;
constexpr int64_t kStop = 1;
constexpr int64_t kStatus = 2;
constexpr int64_t kClean = 3;
const std::string kKey = std::string(PlayedIndex::kBackupSet) + ":" + PlayedIndex::kDbName;

struct Answer {
    int64_t status = -1;
    std::string message;
    int64_t resultCount = -1;
};

// The file-system validator, counting its runs; with a latch set, its first run waits inside
// until the latch opens.
class LatchValidator : public I2::FSViewValidator {
public:
    KeskError Validate() override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const bool first = ++m_runs == 1;
            if (first && m_latched) {
                m_inside = true;
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return !m_latched; });
            }
        }
        return FSViewValidator::Validate();
    }
    void Latch() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_latched = true;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_latched = false;
        m_changed.notify_all();
    }
    void WaitInside() {
        std::unique_lock<std::mutex> lock(m_mutex);
        ASSERT_TRUE(m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_inside; }));
    }
    int Runs() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_runs;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_latched = false;
    bool m_inside = false;
    int m_runs = 0;
};

class ValidateDbConcurrencyTest : public MaintenanceRoadTest {
protected:
    void SetUp() override {
        MaintenanceRoadTest::SetUp();
        if (HasFatalFailure()) return;
        m_other = m_server.OpenSession(kOtherHandle);
        Registry()->SetValidatorMaker([this] {
            auto validator = std::make_shared<LatchValidator>();
            std::lock_guard<std::mutex> lock(m_madeMutex);
            if (m_latchNext) validator->Latch();
            m_validators.push_back(validator);
            m_made.notify_all();
            return validator;
        });
    }
    void TearDown() override {
        for (const auto& validator : Validators()) validator->Open();
        MaintenanceRoadTest::TearDown();
        (void)Registry()->RemoveValidator(kKey, -1);  // none is fine
        Registry()->SetValidatorMaker(nullptr);
        Registry()->SetEntryWaitSeconds(60);
    }
    static ValidateDbRequestHandler* Registry() { return ValidateDbRequestHandler::Instance(); }

    // A session of its own for a request sent while another runs: a session serves one at a time.
    static constexpr int64_t kOtherHandle = 42;

    // Sends a request without waiting for it, on the test's session or the one given.
    void Send(int64_t operation, int64_t appType = 29, int64_t handle = kHandle) {
        auto* request = new Indexing::ValidateDbReq();
        request->set(Indexing::ValidateDbReq::kGroup, PlayedIndex::kBackupSet);
        request->set(Indexing::ValidateDbReq::kDbName, PlayedIndex::kDbName);
        request->set(Indexing::ValidateDbReq::kAppType, appType);
        request->set(Indexing::ValidateDbReq::kJob, 5);
        request->set(Indexing::ValidateDbReq::kOperation, operation);
        EXPECT_TRUE(m_app->HandleValidateDbReqMsg(new I2::MsgHandlerParam(request, handle, &m_server)).IsSuccess());
    }
    // The answers sent on connection so far, once there are count of them (30 s at most).
    std::vector<Answer> AnswersOnceThere(size_t count, CKeskNetwork* connection = nullptr) {
        if (connection == nullptr) connection = m_connection;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (connection->GetSentCount() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::vector<Answer> answers;
        for (const CKeskNetwork::SentMessage& sent : connection->GetSentMessages()) {
            EXPECT_EQ(sent.message.getTagID(), ValidateDbResp::kClassHash);
            const auto reply = ValidateDbResp::CRef(sent.message);
            answers.push_back({reply.get(ValidateDbResp::kStatus), reply.get(ValidateDbResp::kMessage),
                               reply.get(ValidateDbResp::kResultCount)});
        }
        return answers;
    }
    // Sends a request, waits for its work and takes its one answer.
    Answer Ask(int64_t operation, int64_t appType = 29) {
        Send(operation, appType);
        I2::BrowseRoad::WaitForPools();
        std::vector<Answer> answers = AnswersOnceThere(1);
        m_connection->ClearSentMessages();
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? Answer() : answers[0];
    }
    int Runs() {
        int runs = 0;
        for (const auto& validator : Validators()) runs += validator->Runs();
        return runs;
    }
    void Latch() {
        std::lock_guard<std::mutex> lock(m_madeMutex);
        m_latchNext = true;
    }
    std::vector<std::shared_ptr<LatchValidator>> Validators() {
        std::lock_guard<std::mutex> lock(m_madeMutex);
        return m_validators;
    }
    // The validator of the entry, once a request has made it (30 s at most).
    std::shared_ptr<LatchValidator> FirstValidator() {
        std::unique_lock<std::mutex> lock(m_madeMutex);
        m_made.wait_for(lock, std::chrono::seconds(30), [this] { return !m_validators.empty(); });
        return m_validators.empty() ? std::make_shared<LatchValidator>() : m_validators[0];
    }
    // A location row whose version is missing, in component 1.
    void BreakARow() {
        auto* app = dynamic_cast<I2::IdxFSApp*>(m_app.get());
        ASSERT_NE(app, nullptr);
        ASSERT_TRUE(app->OpenDb(Params(), I2::DBMODE_WRITE).IsSuccess());
        I2::FSView* view = nullptr;
        ASSERT_TRUE(app->OpenFsView("default", "1", view).IsSuccess());
        EXPECT_TRUE(view->GetStore()
                        ->Execute("INSERT INTO " + view->GetLocationTable()->GetTableName() +
                                  " (version, afile, offset, flags) VALUES (900005, 1, 0, 0)")
                        .IsSuccess());
        EXPECT_TRUE(app->CloseDb().IsSuccess());
    }
    // Removes the row BreakARow wrote, as a repair of the index would.
    void MendTheRow() {
        WriteIntoView("default", "1", [](I2::FSView& view) {
            return "DELETE FROM " + view.GetLocationTable()->GetTableName() + " WHERE version = 900005";
        });
    }

    CKeskNetwork* m_other = nullptr;
    std::mutex m_madeMutex;
    std::condition_variable m_made;
    bool m_latchNext = false;                                      // guarded by m_madeMutex
    std::vector<std::shared_ptr<LatchValidator>> m_validators;  // guarded by m_madeMutex
};

void ExpectAnswer(const Answer& answer, int64_t status, const std::string& message) {
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.message, message);
}

TEST_F(ValidateDbConcurrencyTest, AnEntryWalksThroughStopStartStatusAndClean) {
    BreakARow();
    ExpectAnswer(Ask(kStop), 3, "canceled");
    ExpectAnswer(Ask(kStatus), 0, "standing-by");

    // The stop was meant for the next run: it ends without validating, and takes the stop with it.
    ExpectAnswer(Ask(kStart), 3, "canceled");
    EXPECT_EQ(Runs(), 0);
    const Answer validated = Ask(kStart);
    ExpectAnswer(validated, 3, "");
    EXPECT_EQ(validated.resultCount, 1) << "one rule broken";
    EXPECT_EQ(Runs(), 2) << "both file-system components";

    ExpectAnswer(Ask(kStatus), 2, "running");
    ExpectAnswer(Ask(kClean), 3, "removed");
    ExpectAnswer(Ask(kClean), 1, "Validator entry not found for DB[bs1:db1]");
    EXPECT_FALSE(Registry()->Exists(kKey));
}

// Each start answers what its own run found: an entry kept between runs does not carry the finds
// of the run before into the next.
TEST_F(ValidateDbConcurrencyTest, AStartCountsOnlyWhatItsOwnRunFound) {
    ASSERT_NO_FATAL_FAILURE(BreakARow());
    EXPECT_EQ(Ask(kStart).resultCount, 1);
    ASSERT_NO_FATAL_FAILURE(MendTheRow());
    const Answer mended = Ask(kStart);
    ExpectAnswer(mended, 3, "");
    EXPECT_EQ(mended.resultCount, 0) << "the index is sound again";
    ASSERT_NO_FATAL_FAILURE(BreakARow());
    EXPECT_EQ(Ask(kStart).resultCount, 1);
}

TEST_F(ValidateDbConcurrencyTest, StatusIsAnsweredWhileAStartValidates) {
    Latch();
    Send(kStart);
    const std::shared_ptr<LatchValidator> validator = FirstValidator();
    ASSERT_NO_FATAL_FAILURE(validator->WaitInside());
    Send(kStatus, 29, kOtherHandle);
    std::vector<Answer> answers = AnswersOnceThere(1, m_other);
    ASSERT_EQ(answers.size(), 1u);
    ExpectAnswer(answers[0], 2, "running");
    EXPECT_EQ(m_connection->GetSentCount(), 0u) << "the start still validates";

    validator->Open();
    I2::BrowseRoad::WaitForPools();
    answers = AnswersOnceThere(1);
    ASSERT_EQ(answers.size(), 1u);
    ExpectAnswer(answers[0], 3, "");
    EXPECT_EQ(Runs(), 2);
}

TEST_F(ValidateDbConcurrencyTest, AStopThatCannotWaitForTheRunningComponentTimesOut) {
    Latch();
    Registry()->SetEntryWaitSeconds(1);
    Send(kStart);
    const std::shared_ptr<LatchValidator> validator = FirstValidator();
    ASSERT_NO_FATAL_FAILURE(validator->WaitInside());
    Send(kStop, 29, kOtherHandle);
    std::vector<Answer> answers = AnswersOnceThere(1, m_other);
    ASSERT_EQ(answers.size(), 1u);
    ExpectAnswer(answers[0], 1, "Timeout while waiting to lock validator entry for DB[bs1:db1]");

    // The run was told all the same: it starts no further component.
    validator->Open();
    I2::BrowseRoad::WaitForPools();
    answers = AnswersOnceThere(1);
    ASSERT_EQ(answers.size(), 1u);
    ExpectAnswer(answers[0], 3, "canceled");
    EXPECT_EQ(Runs(), 1);
}

TEST_F(ValidateDbConcurrencyTest, AStopEndsTheRunAtTheNextComponentAndNotTheRunAfter) {
    Latch();
    Send(kStart);
    const std::shared_ptr<LatchValidator> validator = FirstValidator();
    ASSERT_NO_FATAL_FAILURE(validator->WaitInside());
    Send(kStop, 29, kOtherHandle);
    // The stop has told the validator before it waits for the running component.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!validator->IsCanceled() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(validator->IsCanceled());
    validator->Open();
    I2::BrowseRoad::WaitForPools();
    std::vector<Answer> started = AnswersOnceThere(1);
    std::vector<Answer> stopped = AnswersOnceThere(1, m_other);
    m_connection->ClearSentMessages();
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(stopped.size(), 1u);
    ExpectAnswer(started[0], 3, "canceled");
    ExpectAnswer(stopped[0], 3, "canceled");
    EXPECT_EQ(Runs(), 1);

    ExpectAnswer(Ask(kStart), 3, "");
    EXPECT_EQ(Runs(), 3);
}

TEST_F(ValidateDbConcurrencyTest, ACleanDuringAStartLeavesItsApplicationToIt) {
    Latch();
    Send(kStart);
    const std::shared_ptr<LatchValidator> validator = FirstValidator();
    ASSERT_NO_FATAL_FAILURE(validator->WaitInside());
    Send(kClean, 29, kOtherHandle);
    validator->Open();
    I2::BrowseRoad::WaitForPools();
    const std::vector<Answer> cleaned = AnswersOnceThere(1, m_other);
    ASSERT_EQ(cleaned.size(), 1u);
    ExpectAnswer(cleaned[0], 3, "removed");
    // The start goes on with the application it holds; an entry gone reads as canceled, so it
    // ends at its next component, or after it when it took the lock first.
    const std::vector<Answer> started = AnswersOnceThere(1);
    ASSERT_EQ(started.size(), 1u);
    ExpectAnswer(started[0], 3, "");
    EXPECT_FALSE(Registry()->Exists(kKey));
}

// A stop sent beside a start is taken by exactly one run: that start, or the one after it.
TEST_F(ValidateDbConcurrencyTest, AStopBesideAStartIsNeverLost) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Send(kStart);
        Send(kStop, 29, kOtherHandle);
        I2::BrowseRoad::WaitForPools();
        Send(kStart);
        I2::BrowseRoad::WaitForPools();
        const std::vector<Answer> started = AnswersOnceThere(2);
        const std::vector<Answer> stopped = AnswersOnceThere(1, m_other);
        m_connection->ClearSentMessages();
        m_other->ClearSentMessages();
        ASSERT_EQ(started.size(), 2u);
        ASSERT_EQ(stopped.size(), 1u);
        ExpectAnswer(stopped[0], 3, "canceled");
        EXPECT_EQ(started[0].status, 3);
        EXPECT_EQ(started[1].status, 3);
        EXPECT_EQ((started[0].message == "canceled") + (started[1].message == "canceled"), 1);
        ASSERT_TRUE(Registry()->RemoveValidator(kKey, -1).IsSuccess());
    }
}

TEST_F(ValidateDbConcurrencyTest, RefusedRequestsAreAnsweredOnce) {
    ExpectAnswer(Ask(kStart, 13), 1, "Invalid App type for DB[bs1:db1]");
    EXPECT_FALSE(Registry()->Exists(kKey));

    const Answer unknown = Ask(7);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.message, "Unknown validate operation [7]");

    I2::IdxCTreeDbManager* manager = I2::IdxCTreeDbManager::Instance();
    ASSERT_TRUE(manager->AcquireDbMutex(kKey));
    ExpectAnswer(Ask(kStart), 1, "Unable to acquire Mutex for DB [bs1:db1].");
    manager->ReleaseDbMutex(kKey);
    EXPECT_EQ(Runs(), 0);
}

}  // namespace
}  // namespace IdxTest
