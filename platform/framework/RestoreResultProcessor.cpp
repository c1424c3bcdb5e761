#include "framework/RestoreResultProcessor.h"
#include "base/Mutex.h"

#include "framework/BrowseResponseHandler.h"
#include "indexdb/TVarlenSortCache.h"
#include "messages/BrowseEnums.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>

namespace I2 {

namespace {

// A restore answered: the directory and the request it answered, and the items it sent (their
// binary forms: a fraction of an item's room in memory).
struct FinishedResult {
    std::string dir;
    std::string requestForm;
    std::vector<std::string> items;
};

struct ProcessorRegistry {
    Mutex mutex;
    std::vector<std::string> calls GUARDED_BY(mutex);
    int failAt GUARDED_BY(mutex) = 0;  // 0: none
    std::map<std::string, std::vector<FinishedResult>> finished GUARDED_BY(mutex);  // by session id

    // The finished result of this session, directory and request; null when there is none.
    FinishedResult* Find(const std::string& sessionId, const std::string& dir, const std::string& requestForm)
        REQUIRES(mutex) {
        auto session = finished.find(sessionId);
        if (session == finished.end()) return nullptr;
        for (FinishedResult& result : session->second) {
            if (result.dir == dir && result.requestForm == requestForm) return &result;
        }
        return nullptr;
    }
    // Forgets that result, if there is one.
    void Forget(const std::string& sessionId, const std::string& dir, const std::string& requestForm) REQUIRES(mutex) {
        auto session = finished.find(sessionId);
        if (session == finished.end()) return;
        std::erase_if(session->second, [&](const FinishedResult& result) {
            return result.dir == dir && result.requestForm == requestForm;
        });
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

// Whether the item carries a stub's data under the stub's path: the mark that tells the requester
// so. Where a stub's own item and its data's lie at one place and path (a stub whose data location
// was recorded), this one is the item the place keeps.
bool CarriesStubData(const databrowse::BrowseData& item) {
    return (item.get(databrowse::BrowseData::kAdvanced).get(databrowse::BrowseDataAdvanced::kRestoreFlags) &
            databrowse::RESTORE_FLAG_STUB_DATA) != 0;
}

std::atomic<size_t> g_sortMemoryLimit{RestoreResultProcessor::kDefaultSortMemoryLimit};

// The sort compares keys bytewise, so each part is written to order as the media order wants:
// a signed number with its sign bit flipped (so the unsigned order is the signed one), the path
// with each zero byte as 00 FF and ended by 00 00 (so a path comes before every longer path it
// begins, whatever follows it), then 0 for an item that carries a stub's data and 1 for any
// other (so the stub's data is the first, and kept, item of its place and path), then the store
// order, then the item's binary form, which never decides an order (the store order differs
// first) and is carried in the key only to come back with it. A key part holds at most kPartBytes: a longer text takes several parts.
constexpr size_t kPartBytes = 0xFFFF;
constexpr uint32_t kKeyPartsUnbounded = UINT32_MAX;

uint64_t Ordered(int64_t value) { return static_cast<uint64_t>(value) ^ (uint64_t{1} << 63); }

void AddBytes(TVarlenSortCache& sort, std::string_view bytes) {
    for (size_t at = 0; at < bytes.size(); at += kPartBytes) {
        const size_t size = std::min(kPartBytes, bytes.size() - at);
        sort.AddFieldToKey(std::string(bytes.substr(at, size)), static_cast<uint16_t>(size));
    }
}

std::string EscapedPath(const std::string& path) {
    std::string escaped;
    escaped.reserve(path.size() + 2);
    for (const char c : path) {
        escaped += c;
        if (c == '\0') escaped += '\xFF';
    }
    escaped.append(2, '\0');
    return escaped;
}

KeskError SortFailure(const char* what, int ret) {
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to %s the restore's items, ret [%d]", what, ret);
}

KeskError SendForms(BrowseResponseHandler& handler, const std::vector<std::string>& forms) {
    for (const std::string& form : forms) {
        databrowse::BrowseData item;
        if (item.UnserializeBinary(form.data(), form.size()) != 0) return SortFailure("read back", 22);
        KeskError err = handler.HandleDataQueryResult(RestoreResultProcessor::kQueryId, std::move(item));
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    KeskError err = handler.FlushAll();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace

RestoreResultProcessor::RestoreResultProcessor() = default;
RestoreResultProcessor::~RestoreResultProcessor() = default;

void RestoreResultProcessor::SetSortMemoryLimit(size_t items) {
    g_sortMemoryLimit = items == 0 ? kDefaultSortMemoryLimit : items;
}

size_t RestoreResultProcessor::GetPendingCount() const {
    return m_sort ? static_cast<size_t>(m_sort->GetNumRecords()) : 0;
}

KeskError RestoreResultProcessor::Record(const std::string& call) {
    ProcessorRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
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
    m_isFanOutPart = request.get(databrowse::BrowseRequest::kTarget)
                         .get(databrowse::IndexTargetInfo::kIndexTarget)
                         .get(databrowse::IndexTarget::kFlags)
                         .get(databrowse::RequestMode::kFanOutPart) != 0;
    m_requestForm.clear();
    m_sort.reset();
    m_stored = 0;
    m_initialized = true;
    if (!Reusable()) return KeskError();
    if (request.SerializeBinary(m_requestForm) != 0) {
        m_requestForm.clear();  // a request without a form of its own is never answered from a cache
        m_sessionId.clear();
        return KeskError();
    }
    ProcessorRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    answeredFromCache = registry.Find(m_sessionId, m_dir, m_requestForm) != nullptr;
    return KeskError();
}

KeskError RestoreResultProcessor::SendRestoreResultCacheInfo(BrowseResponseHandler* handler) {
    KeskError err = Record("SendRestoreResultCacheInfo");
    if (err.IsError()) return err;
    if (handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No response handler for the cached restore");
    std::vector<std::string> items;
    {
        ProcessorRegistry& registry = Registry();
        MutexLock lock(registry.mutex);
        const FinishedResult* finished = Reusable() ? registry.Find(m_sessionId, m_dir, m_requestForm) : nullptr;
        if (finished == nullptr) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No finished restore result cached for [%s]", m_dir.c_str());
        }
        items = finished->items;
    }
    return SendForms(*handler, items);
}

KeskError RestoreResultProcessor::ProcessResult(databrowse::BrowseData& item) {
    KeskError err = Record("ProcessResult");
    if (err.IsError()) return err;
    if (!m_sort) {
        auto sort = std::make_unique<TVarlenSortCache>();
        std::error_code ec;
        const std::string dir = m_spillDir.empty() ? std::filesystem::temp_directory_path(ec).string() : m_spillDir;
        const int ret = sort->Initialize(kKeyPartsUnbounded, sizeof(uint64_t), "restore", dir, true, true, nullptr);
        if (ret != 0) return SortFailure("start the sort of", ret);
        sort->SetMemoryLimit(g_sortMemoryLimit);
        m_sort = std::move(sort);
    }
    const MediaPlace place = PlaceOf(item);
    std::string form;
    if (item.SerializeBinary(form) != 0) return SortFailure("keep", 22);
    const std::string path = EscapedPath(std::get<3>(place));
    TVarlenSortCache& sort = *m_sort;
    sort.PrepareKey();
    sort.AddFieldToKey(Ordered(std::get<0>(place)));
    sort.AddFieldToKey(Ordered(std::get<1>(place)));
    sort.AddFieldToKey(Ordered(std::get<2>(place)));
    AddBytes(sort, path);
    sort.AddFieldToKey(static_cast<uint16_t>(CarriesStubData(item) ? 0 : 1));
    sort.AddFieldToKey(m_stored);
    // The value says where the item's form starts in the key it comes back with.
    const uint64_t formAt = 3 * sizeof(uint64_t) + path.size() + sizeof(uint16_t) + sizeof(uint64_t);
    AddBytes(sort, form);
    err = sort.FinishKey();
    if (err.IsError()) return err.Push(IDX_HERE);
    const int ret = sort.StoreCurrentKeywithVal(formAt);
    if (ret != 0) return SortFailure("keep", ret);
    ++m_stored;
    return KeskError();
}

KeskError RestoreResultProcessor::SendSorted(TVarlenSortCache& sort, std::vector<std::string>* sent,
                                             size_t& sentCount) {
    int ret = sort.Close(true);
    if (ret != 0) return SortFailure("sort", ret);
    const size_t rememberAtMost = g_sortMemoryLimit;
    std::string key;
    std::string value;
    bool first = true;
    MediaPlace previous;
    for (ret = sort.FirstPair(key, value); ret == 0; ret = sort.NextPair(key, value)) {
        uint64_t formAt = 0;
        std::memcpy(&formAt, value.data(), sizeof formAt);
        databrowse::BrowseData item;
        if (formAt > key.size() || item.UnserializeBinary(key.data() + formAt, key.size() - formAt) != 0) {
            return SortFailure("read back", 22);
        }
        MediaPlace place = PlaceOf(item);
        // The paths of one place come together: a path handed over twice goes once.
        if (!first && !std::get<3>(place).empty() && place == previous) continue;
        first = false;
        previous = std::move(place);
        if (sent != nullptr && sent->size() < rememberAtMost) {
            sent->emplace_back(key, formAt);
        } else if (sent != nullptr) {
            std::vector<std::string>().swap(*sent);
            sent = nullptr;  // too many to remember: its retry runs again
        }
        KeskError err = m_handler->HandleDataQueryResult(kQueryId, std::move(item));
        if (err.IsError()) return err.Push(IDX_HERE);
        ++sentCount;
    }
    if (ret != TVarlenSortCache::kNoMoreRecords) return SortFailure("read back", ret);
    KeskError err = m_handler->FlushAll();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void RestoreResultProcessor::RememberFinished(std::vector<std::string>* sent) {
    ProcessorRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    if (sent == nullptr) {
        registry.Forget(m_sessionId, m_dir, m_requestForm);
        return;
    }
    FinishedResult* finished = registry.Find(m_sessionId, m_dir, m_requestForm);
    if (finished == nullptr) {
        finished = &registry.finished[m_sessionId].emplace_back();
        finished->dir = m_dir;
        finished->requestForm = m_requestForm;
    }
    if (finished->items.size() + sent->size() > g_sortMemoryLimit) {
        registry.Forget(m_sessionId, m_dir, m_requestForm);
        return;
    }
    std::move(sent->begin(), sent->end(), std::back_inserter(finished->items));
}

KeskError RestoreResultProcessor::Finalize() {
    KeskError err = Record("Finalize");
    if (err.IsError()) return err;
    if (!m_initialized || m_handler == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Restore result processor finalised before it was initialised");
    }
    // The sort goes when this returns, whatever it answers, and its spill file with it.
    const std::unique_ptr<TVarlenSortCache> sort = std::move(m_sort);
    m_spilledLastSort = sort && sort->HasSpilled();
    std::vector<std::string> sent;
    size_t sentCount = 0;
    std::vector<std::string>* remember = Reusable() ? &sent : nullptr;
    err = sort ? SendSorted(*sort, remember, sentCount) : SendForms(*m_handler, {});
    if (remember != nullptr) {
        // A result cut by a failure, or too long to keep whole, is never answered as the whole one.
        RememberFinished(err.IsSuccess() && sent.size() == sentCount ? &sent : nullptr);
    }
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void RestoreResultProcessor::ForgetSession(const std::string& sessionId) {
    ProcessorRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    registry.finished.erase(sessionId);
}

std::vector<std::string> RestoreResultProcessor::GetCallsForTests() {
    ProcessorRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    return registry.calls;
}

void RestoreResultProcessor::FailCallForTests(int n) {
    ProcessorRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    registry.failAt = n < 0 ? 0 : n;
}

void RestoreResultProcessor::ResetForTests() {
    ProcessorRegistry& registry = Registry();
    MutexLock lock(registry.mutex);
    registry.calls.clear();
    registry.failAt = 0;
    registry.finished.clear();
}

}  // namespace I2
