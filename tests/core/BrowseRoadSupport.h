// What the browse-road tests share: an application that records the operations the browse
// dispatch runs (and can be told to fail or wait in them), the browse requests they send, and
// the answers read back from a recorded connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/BrowseRoad.h"
#include "core/IdxUnixFSApp.h"
#include "core/IdxWinFSApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/MsgHandlerParam.h"
#include "framework/RestoreResultProcessor.h"
#include "messages/MessageClasses.h"
#include "requests/Requests.h"
#include "results/BrowseInfo.h"
#include "results/SessionCache.h"
#include "session/CKeskNetworkServer.h"

namespace I2::BrowseRoad {

constexpr uint32_t kUnixAppType = 29;
constexpr uint32_t kWinAppType = 1;
constexpr uint32_t kUnknownAppType = 9999;

// One operation the dispatch ran.
struct Call {
    std::string operation;
    std::string queryText;
    DBMODE mode = DBMODE_READ;
};

// Process-wide record of the recording applications; thread-safe.
class Recorder {
public:
    static Recorder& Get() {
        static Recorder recorder;
        return recorder;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
        m_fills = 0;
        m_failFillWith = 0;
        m_failFillTimes = 0;
        m_inOperation = nullptr;
        m_inFill = nullptr;
    }
    void Add(Call call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::vector<std::string> Operations() {
        std::vector<std::string> names;
        for (const Call& call : Calls()) names.push_back(call.operation);
        return names;
    }
    int Fills() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fills;
    }
    // The next times fills fail with errNo.
    void FailFills(int errNo, int times) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failFillWith = errNo;
        m_failFillTimes = times;
    }
    // Runs inside every recorded operation (with its name), on the worker's thread.
    void OnOperation(std::function<KeskError(IdxFSApp&, const std::string&)> hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inOperation = std::move(hook);
    }
    // Runs inside every fill of version filters, on the worker's thread.
    void OnFill(std::function<KeskError(IdxFSApp&)> hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inFill = std::move(hook);
    }

    KeskError Operation(IdxFSApp& app, const std::string& name, const std::string& query) {
        std::function<KeskError(IdxFSApp&, const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(Call{name, query, app.GetDbMode()});
            hook = m_inOperation;
        }
        return hook ? hook(app, name) : KeskError();
    }
    // Counts the fill; an error to return instead of filling, or success.
    KeskError Fill(IdxFSApp& app) {
        std::function<KeskError(IdxFSApp&)> hook;
        int failWith = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_fills;
            hook = m_inFill;
            if (m_failFillTimes > 0) {
                --m_failFillTimes;
                failWith = m_failFillWith;
            }
        }
        if (hook) {
            KeskError err = hook(app);
            if (err.IsError()) return err;
        }
        if (failWith != 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, failWith, "Told to fail with [%d]", failWith);
        return KeskError();
    }

private:
    std::mutex m_mutex;
    std::vector<Call> m_calls;
    int m_fills = 0;
    int m_failFillWith = 0;
    int m_failFillTimes = 0;
    std::function<KeskError(IdxFSApp&, const std::string&)> m_inOperation;
    std::function<KeskError(IdxFSApp&)> m_inFill;
};

// A file-system application whose browse operations only record that they ran. The restore
// operations hand one item to the processor and finalise it, as a finished restore does.
template <class Base>
class RecordingApp : public Base {
public:
    KeskError FillVersionFilters(databrowse::BrowseRequest& request, VersionFilters_t& filters) override {
        KeskError err = Recorder::Get().Fill(*this);
        if (err.IsError()) return err;
        return Base::FillVersionFilters(request, filters);
    }
    KeskError Find(browse_info_t& s, databrowse::BrowseRequest&, BrowseResponseHandler*, BROWSE_REQ_OPTYPE) override {
        return Record("Find", s);
    }
    KeskError FilteredBrowse(browse_info_t& s, databrowse::BrowseRequest&, BrowseResponseHandler*) override {
        return Record("FilteredBrowse", s);
    }
    KeskError Restore(browse_info_t& s, databrowse::BrowseRequest&, BrowseResponseHandler*,
                      RestoreResultProcessor& processor) override {
        KeskError err = Record("Restore", s);
        if (err.IsError()) return err;
        databrowse::BrowseData item;
        item.set(databrowse::BrowseData::kName, "restored");
        err = processor.ProcessResult(item);
        if (err.IsError()) return err;
        return processor.Finalize();
    }
    KeskError ViewAllVersions(browse_info_t& s, databrowse::BrowseRequest&, BrowseResponseHandler*, BROWSE_REQ_OPTYPE,
                              RestoreResultProcessor* processor) override {
        return Record(processor != nullptr ? "ViewAllVersions+processor" : "ViewAllVersions", s);
    }
    KeskError FilterStubbingCandidates(databrowse::BrowseRequest&, BrowseResponseHandler*, VersionFilters_t&) override {
        return Record("FilterStubbingCandidates");
    }
    KeskError ListMedia(browse_info_t& s, databrowse::BrowseRequest&, BrowseResponseHandler*, BROWSE_REQ_OPTYPE) override {
        return Record("ListMedia", s);
    }
    KeskError ReferenceCopy(browse_info_t& s, databrowse::BrowseRequest&, BrowseResponseHandler*) override {
        return Record("ReferenceCopy", s);
    }
    KeskError DoLiveBrowse(browse_info_t& s, databrowse::BrowseRequest&, BrowseResponseHandler*) override {
        return Record("DoLiveBrowse", s);
    }
    KeskError ExtentBrowse(browse_info_t& s, databrowse::BrowseRequest&, BrowseResponseHandler*) override {
        return Record("ExtentBrowse", s);
    }
    KeskError TranslateBrowseViewPaths(browse_info_t& s, databrowse::BrowseRequest&, BrowseResponseHandler*,
                                       BROWSE_REQ_OPTYPE) override {
        return Record("TranslateBrowseViewPaths", s);
    }
    KeskError TranslateLongPaths(browse_info_t& s, databrowse::BrowseRequest&, BrowseResponseHandler*,
                                 BROWSE_REQ_OPTYPE) override {
        return Record("TranslateLongPaths", s);
    }
    KeskError DoLiveRestore(databrowse::BrowseRequest&, BrowseResponseHandler*, RestoreResultProcessor&) override {
        return Record("DoLiveRestore");
    }
    KeskError GenerateIdxLogs(databrowse::BrowseRequest&, BrowseResponseHandler*) override {
        return Record("GenerateIdxLogs");
    }
    KeskError LiveUpdate(browse_info_t& s, databrowse::BrowseRequest&, BrowseResponseHandler*, VersionFilters_t&) override {
        return Record("LiveUpdate", s);
    }
    KeskError FindByGuid(databrowse::BrowseRequest&, BrowseResponseHandler*, VersionFilters_t&) override {
        return Record("FindByGuid");
    }
    KeskError FetchIdxExtentBitmap(databrowse::BrowseRequest&, BrowseResponseHandler*) override {
        return Record("FetchIdxExtentBitmap");
    }
    // Forms no restore query, so that a query the dispatch built itself shows as it was built.
    void FormRestoreQuery(browse_info_t&, databrowse::BrowseRequest&, bool) override {}

private:
    KeskError Record(const std::string& name) { return Recorder::Get().Operation(*this, name, ""); }
    KeskError Record(const std::string& name, browse_info_t& state) {
        return Recorder::Get().Operation(*this, name, state.queryText);
    }
};

// The browse worker's applications: recording ones for the file-system types, none for others.
inline IdxCTreeApp* MakeRecordingApp(unsigned long appType) {
    IdxCTreeApp* app = nullptr;
    if (appType == kUnixAppType) app = new RecordingApp<IdxUnixFSApp>();
    if (appType == kWinAppType) app = new RecordingApp<IdxWinFSApp>();
    if (app != nullptr) app->setAppType(appType);
    return app;
}

// A browse request of the played index's view and component from the builder, with its session id
// and the application type the worker makes its application for.
// The request under sessionId for the application type, on the view the builder chose or else
// the default view of component "1".
inline databrowse::BrowseRequest Stamp(IdxTest::RequestBuilder builder, const std::string& sessionId,
                                       uint32_t appType = kUnixAppType) {
    const std::string view = builder.Get()
                                 .get(databrowse::BrowseRequest::kTarget)
                                 .get(databrowse::IndexTargetInfo::kIndexTarget)
                                 .get(databrowse::IndexTarget::kIndexDbInfo)
                                 .get(databrowse::IndexDBInfo::kDatabaseInfo)
                                 .get(databrowse::DatabaseInfo::kView);
    if (view.empty()) builder.View("default", "1");
    databrowse::BrowseRequest request = builder.Get();
    request.edit(databrowse::BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, sessionId);
    request.edit(databrowse::BrowseRequest::kTarget)
        .edit(databrowse::IndexTargetInfo::kIndexTarget)
        .set(databrowse::IndexTarget::kApplicationType, appType);
    return request;
}

inline auto Target(databrowse::BrowseRequest& request) {
    return request.edit(databrowse::BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
}

// One response as the requester reads it.
struct Answer {
    int64_t type = -1;  // 0 results, 3 error, 5 end
    int64_t code = 0;   // of an error
    std::string text;   // of an error
    bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    return out << "{type " << answer.type << ", code " << answer.code << ", \"" << answer.text << "\"}";
}

inline Answer End() { return Answer{5, 0, ""}; }
inline Answer Error(int64_t code, const std::string& text) { return Answer{3, code, text}; }

inline Answer AnswerOf(databrowse::BrowseResponse::CRef response) {
    Answer answer;
    answer.type = response.get(databrowse::BrowseResponse::kResponseType);
    const auto errors = response.get(databrowse::BrowseResponse::kErrors);
    if (!errors.empty()) {
        answer.code = errors[0].get(databrowse::BrowseError::kErrorNumber);
        answer.text = errors[0].get(databrowse::BrowseError::kErrorText);
    }
    return answer;
}

inline std::vector<Answer> Answers(CKeskNetwork* connection) {
    std::vector<Answer> answers;
    for (const CKeskNetwork::SentMessage& sent : connection->GetSentMessages()) {
        answers.push_back(AnswerOf(databrowse::BrowseResponse::CRef(sent.message)));
    }
    return answers;
}

// Waits until both pools ran everything queued, work queued again by a worker included.
inline void WaitForPools() {
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    for (int round = 0; round < 3; ++round) {
        manager->GetDbPool()->WaitForIdle();
        manager->GetNonDbPool()->WaitForIdle();
    }
}

}  // namespace I2::BrowseRoad
