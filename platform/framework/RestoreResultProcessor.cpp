#include "framework/RestoreResultProcessor.h"

#include "framework/BrowseResponseHandler.h"

#include <map>
#include <mutex>

namespace I2 {

namespace {

struct ProcessorRegistry {
    std::mutex mutex;
    std::vector<std::string> calls;                                  // guarded by mutex
    int failAt = 0;                                                  // guarded by mutex; 0: none
    std::map<std::string, std::vector<databrowse::BrowseData>> finished;  // guarded by mutex; by directory
};

ProcessorRegistry& Registry() {
    static ProcessorRegistry registry;
    return registry;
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

KeskError RestoreResultProcessor::Initialize(databrowse::BrowseRequest& /*request*/, BrowseResponseHandler* handler,
                                             IndexingJobInfo* /*jobInfo*/, const std::string& restoreVectorDir,
                                             bool& answeredFromCache) {
    answeredFromCache = false;
    KeskError err = Record("Initialize " + restoreVectorDir);
    if (err.IsError()) return err;
    m_handler = handler;
    m_dir = restoreVectorDir;
    m_items.clear();
    m_initialized = true;
    if (!m_dir.empty()) {
        ProcessorRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        answeredFromCache = registry.finished.count(m_dir) != 0;
    }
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
        auto it = registry.finished.find(m_dir);
        if (m_dir.empty() || it == registry.finished.end()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No finished restore result cached for [%s]", m_dir.c_str());
        }
        items = it->second;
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
    std::vector<databrowse::BrowseData> items;
    items.swap(m_items);
    err = SendItems(*m_handler, items);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!m_dir.empty()) {
        ProcessorRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        std::vector<databrowse::BrowseData>& finished = registry.finished[m_dir];
        finished.insert(finished.end(), items.begin(), items.end());
    }
    return KeskError();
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
