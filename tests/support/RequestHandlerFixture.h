// Fixtures for the request handlers: a fresh database manager, a recorded connection for session
// 7, a gate that holds a pool lane busy, a fresh index home with one database, and builders of the
// requests the handlers read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/ConfigLoader.h"
#include "base/IdxUtils.h"
#include "base/KeskCRC32.h"
#include "core/IdxAppFactory.h"
#include "core/IdxCTreeApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/MsgHandlerParam.h"
#include "messages/MessageClasses.h"
#include "requests/Requests.h"
#include "session/CKeskNetworkServer.h"
#include "support/IndexHome.h"

namespace IdxTest {

constexpr int64_t kSession = 7;
constexpr int64_t kFsAppType = 1;
constexpr int64_t kUnknownAppType = 9999;

inline int64_t Key(const std::string& text) { return KeskCRC32::LaneKey(text); }

// Holds one lane of the database pool busy until Open (or destruction).
class LaneGate {
public:
    explicit LaneGate(int64_t lane) : m_future(m_promise.get_future().share()) {
        EXPECT_TRUE(I2::IdxCTreeDbManager::Instance()->GetDbPool()->doWork(lane, &LaneGate::Wait, this).IsSuccess());
        m_started.get_future().wait();
    }
    ~LaneGate() { Open(); }
    void Open() {
        if (!m_opened) m_promise.set_value();
        m_opened = true;
    }

private:
    static void* Wait(void* raw) {
        auto* gate = static_cast<LaneGate*>(raw);
        std::shared_future<void> future = gate->m_future;
        gate->m_started.set_value();
        future.wait();
        return nullptr;
    }
    std::promise<void> m_started;
    std::promise<void> m_promise;
    std::shared_future<void> m_future;
    bool m_opened = false;
};

// Waits for the lane to hold count waiting items, woken by each change of the lane; false when it
// does not within a minute (the items never came, or more than count did).
inline bool WaitForPending(int64_t lane, uint64_t count) {
    return I2::IdxCTreeDbManager::Instance()->GetDbPool()->WaitForPendingWorkCount(lane, count, std::chrono::minutes(1));
}

class RequestHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        I2::IdxCTreeDbManager::Instance()->Reset();
        m_connection = m_server.OpenSession(kSession);
        m_app.reset(I2::CreateIdxCTreeApp(kFsAppType));
        ASSERT_NE(m_app, nullptr);
    }
    void TearDown() override {
        I2::IdxCTreeDbManager::Instance()->GetDbPool()->WaitForIdle();
        I2::IdxCTreeDbManager::Instance()->Reset();
        I2::Utils::ConfigLoader::ClearOverrides();
    }
    void WaitForIdle() { I2::IdxCTreeDbManager::Instance()->GetDbPool()->WaitForIdle(); }

    I2::MsgHandlerParam* Param(KeskMessageBase* request) {
        return new I2::MsgHandlerParam(request, kSession, &m_server, m_connection);
    }

    CKeskNetworkServer m_server;
    CKeskNetwork* m_connection = nullptr;
    std::unique_ptr<I2::IdxCTreeApp> m_app;
};

// The request handlers over a fresh index home holding the database kRequestBackupSet:kRequestDbName.
// A table's rows call TearDown() and SetUp() between them to start again from a fresh home;
// files beside the home (logs, job-commit files) go to m_home->file(name).
class DatabaseRequestTest : public RequestHandlerTest {
protected:
    void SetUp() override {
        m_home.emplace("request-handlers");
        RequestHandlerTest::SetUp();
        ASSERT_TRUE(m_home->CreateDatabase(kRequestBackupSet, kRequestDbName, kFsAppType).IsSuccess());
    }
    void TearDown() override {
        RequestHandlerTest::TearDown();
        m_home.reset();
    }
    // The directory of the database.
    std::string DbDir() const { return m_home->Path() + "/" + kRequestBackupSet + "/" + kRequestDbName; }

    std::optional<IndexHome> m_home;
};

// A playback request of one stream's log.
inline Indexing::IdxPlaybackRequest* PlaybackRequest(const std::string& db, const std::string& stream,
                                                     const std::string& logPath, int64_t type = 0) {
    return NewPlaybackRequest(db, stream, logPath, type);
}

inline int64_t StreamKey(const std::string& stream) { return Key(I2::Utils::MangleStreamId(stream, "v1", "c1")); }

}  // namespace IdxTest
