#include "framework/RestoreResultProcessor.h"

#include "framework/BrowseResponseHandler.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <iterator>
#include <numeric>
#include <tuple>

namespace I2 {

namespace {

// A restore answered: the directory and the request it answered, and the items it sent.
struct FinishedResult {
    std::string dir;
    std::string requestForm;
    std::vector<databrowse::BrowseData> items;
};

struct ProcessorRegistry {
    std::mutex mutex;
    std::vector<std::string> calls;                                  // guarded by mutex
    int failAt = 0;                                                  // guarded by mutex; 0: none
    std::map<std::string, std::vector<FinishedResult>> finished;     // guarded by mutex; by session id

    // The finished result of this session, directory and request; null when there is none.
    // REQUIRES: mutex is held.
    FinishedResult* Find(const std::string& sessionId, const std::string& dir, const std::string& requestForm) {
        auto session = finished.find(sessionId);
        if (session == finished.end()) return nullptr;
        for (FinishedResult& result : session->second) {
            if (result.dir == dir && result.requestForm == requestForm) return &result;
        }
        return nullptr;
    }
};

// Never destroyed: a session's end reaches it from the session caches' clean-up thread, which may
// run while the process exits and its statics go.
ProcessorRegistry& Registry() {
    static ProcessorRegistry* registry = new ProcessorRegistry;
    return *registry;
}

// Where an item's data lies on media (archive file, offset, installation), and its path.
using MediaPlace = std::tuple<int64_t, int64_t, int64_t, std::string>;

MediaPlace PlaceOf(const databrowse::BrowseData& item) {
    const auto advanced = item.get(databrowse::BrowseData::kAdvanced);
    return {advanced.get(databrowse::BrowseDataAdvanced::kAfileNumber),
            advanced.get(databrowse::BrowseDataAdvanced::kOffset),
            advanced.get(databrowse::BrowseDataAdvanced::kInstallation)
                .get(KeskEntities::InstallationEntity::kInstallationId),
            item.get(databrowse::BrowseData::kPath)};
}

// The items in the order a restore reads its media by. The paths of one place (hard links) come
// by path; a version handed over twice (found by the pass and again as a link's target) once.
std::vector<databrowse::BrowseData> InMediaOrder(std::vector<databrowse::BrowseData>& items) {
    std::vector<MediaPlace> places;
    places.reserve(items.size());
    for (const databrowse::BrowseData& item : items) places.push_back(PlaceOf(item));
    std::vector<size_t> order(items.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&places](size_t a, size_t b) { return places[a] < places[b]; });
    std::vector<databrowse::BrowseData> sorted;
    sorted.reserve(items.size());
    for (size_t i = 0; i < order.size(); ++i) {
        const MediaPlace& place = places[order[i]];
        if (i > 0 && !std::get<3>(place).empty() && place == places[order[i - 1]]) continue;
        sorted.push_back(std::move(items[order[i]]));
    }
    items.clear();
    return sorted;
}

KeskError SendItems(BrowseResponseHandler& handler, const std::vector<databrowse::BrowseData>& items) {
    for (const databrowse::BrowseData& item : items) {
        KeskError err = handler.HandleDataQueryResult(RestoreResultProcessor::kQueryId, item);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    KeskError err = handler.FlushAll();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace

KeskError RestoreResultProcessor::Record(const std::string& call) {
    ProcessorRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.calls.push_back(call);
    if (registry.failAt == 0) return KeskError();
    if (--registry.failAt != 0) return KeskError();
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Restore result processor told to fail at [%s]", call.c_str());
}

KeskError RestoreResultProcessor::Initialize(databrowse::BrowseRequest& request, BrowseResponseHandler* handler,
                                             IndexingJobInfo* /*jobInfo*/, const std::string& restoreVectorDir,
                                             bool& answeredFromCache) {
    answeredFromCache = false;
    KeskError err = Record("Initialize " + restoreVectorDir);
    if (err.IsError()) return err;
    m_handler = handler;
    m_dir = restoreVectorDir;
    m_sessionId = request.get(databrowse::BrowseRequest::kSession).get(databrowse::BrowseSession::kSid);
    m_requestForm.clear();
    m_items.clear();
    m_initialized = true;
    if (!Reusable()) return KeskError();
    if (request.SerializeBinary(m_requestForm) != 0) {
        m_requestForm.clear();  // a request without a form of its own is never answered from a cache
        m_sessionId.clear();
        return KeskError();
    }
    ProcessorRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    answeredFromCache = registry.Find(m_sessionId, m_dir, m_requestForm) != nullptr;
    return KeskError();
}

KeskError RestoreResultProcessor::SendRestoreResultCacheInfo(BrowseResponseHandler* handler) {
    KeskError err = Record("SendRestoreResultCacheInfo");
    if (err.IsError()) return err;
    if (handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No response handler for the cached restore");
    std::vector<databrowse::BrowseData> items;
    {
        ProcessorRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        const FinishedResult* finished = Reusable() ? registry.Find(m_sessionId, m_dir, m_requestForm) : nullptr;
        if (finished == nullptr) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No finished restore result cached for [%s]", m_dir.c_str());
        }
        items = finished->items;
    }
    return SendItems(*handler, items);
}

KeskError RestoreResultProcessor::ProcessResult(databrowse::BrowseData& item) {
    KeskError err = Record("ProcessResult");
    if (err.IsError()) return err;
    m_items.push_back(item);
    return KeskError();
}

KeskError RestoreResultProcessor::Finalize() {
    KeskError err = Record("Finalize");
    if (err.IsError()) return err;
    if (!m_initialized || m_handler == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Restore result processor finalised before it was initialised");
    }
    std::vector<databrowse::BrowseData> items = InMediaOrder(m_items);
    err = SendItems(*m_handler, items);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!Reusable()) return KeskError();
    ProcessorRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    FinishedResult* finished = registry.Find(m_sessionId, m_dir, m_requestForm);
    if (finished == nullptr) {
        finished = &registry.finished[m_sessionId].emplace_back();
        finished->dir = m_dir;
        finished->requestForm = m_requestForm;
    }
    std::move(items.begin(), items.end(), std::back_inserter(finished->items));
    return KeskError();
}

void RestoreResultProcessor::ForgetSession(const std::string& sessionId) {
    ProcessorRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.finished.erase(sessionId);
}

std::vector<std::string> RestoreResultProcessor::GetCallsForTests() {
    ProcessorRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.calls;
}

void RestoreResultProcessor::FailCallForTests(int n) {
    ProcessorRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.failAt = n < 0 ? 0 : n;
}

void RestoreResultProcessor::ResetForTests() {
    ProcessorRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.calls.clear();
    registry.failAt = 0;
    registry.finished.clear();
}

}  // namespace I2
