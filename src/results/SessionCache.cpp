#include "results/SessionCache.h"

#include "base/Clock.h"
#include "core/ConfigKeys.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/RestoreResultProcessor.h"
#include "idxclient/IdxSrvClient.h"

namespace I2 {

SessionCache::SessionCache(const std::string& sessionId)
    : m_lock(std::make_unique<KeskSemaphore>(1)),
      m_sessionId(sessionId),
      m_lastAccessTime(Utils::Clock::Now()) {}

// The session ends with its cache: the restores it answered are not answered again from memory.
SessionCache::~SessionCache() { RestoreResultProcessor::ForgetSession(m_sessionId); }

void SessionCache::AcquireCache() {
    ++m_holders[std::this_thread::get_id()];
    m_lastAccessTime = Utils::Clock::Now();
}

void SessionCache::ReleaseCache() {
    m_lastAccessTime = Utils::Clock::Now();
    m_holders.erase(std::this_thread::get_id());
}

void SessionCache::ReleaseCacheAndMarkAsNotNeeded() {
    m_lastAccessTime = 0;
    m_holders.erase(std::this_thread::get_id());
}

bool SessionCache::IsAcquiredByThisThread() const { return m_holders.count(std::this_thread::get_id()) != 0; }

int SessionCache::GetQPathCache(const std::string& first, const std::string& second, const std::string& third,
                                QPathCache*& out, bool create) {
    const int32_t bound = GetMaxWaitTimeforlock();
    if (m_lock->Wait(bound).IsError()) {
        m_logger.DebugLvl(-1, "SessionCache::GetQPathCache", "Timed out waiting for Lock, Time out period [%d]", bound);
        return -3;
    }
    KeskSemaphoreRelease release(*m_lock);
    const CacheIdentifier identifier(first, second, third);
    auto found = m_qpathCaches.find(identifier);
    if (found != m_qpathCaches.end()) {
        out = found->second.get();
        return 0;
    }
    if (!create) return -4;
    auto made = std::make_unique<QPathCache>(m_sessionId + "_" + std::to_string(m_nextQPathNumber++));
    out = made.get();
    m_qpathCaches.emplace(identifier, std::move(made));
    return 0;
}

IdxSrvClient* SessionCache::InitializeClient(std::unique_ptr<IdxSrvClient>& slot,
                                             const std::function<KeskError(IdxSrvClient&)>& initialize) {
    if (slot) return slot.get();
    auto client = std::make_unique<IdxSrvClient>();
    KeskError err = initialize(*client);
    if (err.IsError()) {
        m_logger.DebugLvl(-1, "SessionCache::InitializeClient", "Failed to initialize Live Browse Client, err [%s]",
                          err.GetText().c_str());
        return nullptr;
    }
    slot = std::move(client);
    return slot.get();
}

IdxSrvClient* SessionCache::InitializeLiveBrowseClient(const std::string& host) {
    return InitializeClient(m_liveBrowseClients[host], [&host](IdxSrvClient& client) {
        std::string unused;
        return client.Initialize(host, "REMOTELIVEBROWSE", unused);
    });
}

IdxSrvClient* SessionCache::InitializeBrowseViewLinkResolverClient(const std::string& clientName,
                                                                   const std::string& joinedName) {
    return InitializeClient(m_viewLinkResolverClient, [&](IdxSrvClient& client) {
        return client.Initialize(clientName, joinedName, IndexDirManager::kIndexEngineType);
    });
}

void SessionCache::Lock() {
    // An unbounded wait ends only with the unit taken.
    (void)m_lock->Wait();
}

void SessionCache::Release() { m_lock->Release(); }

int SessionCache::ClearAll() {
    const int32_t bound = GetMaxWaitTimeforlock();
    if (m_lock->Wait(bound).IsError()) {
        m_logger.DebugLvl(3, "SessionCache::ClearAll", "Timed out waiting for Lock, Time out period [%d]", bound);
        return -3;
    }
    KeskSemaphoreRelease release(*m_lock);
    int result = 0;
    for (auto& [identifier, qpathCache] : m_qpathCaches) {
        if (qpathCache->Lock() != 0) {
            result = -1;
            continue;
        }
        (void)qpathCache->ClearAll();  // always 0: it keeps everything
        // Clearing is over once this returns; a lock kept would stall every later clear.
        qpathCache->Unlock();
    }
    return result;
}

RestoreSessionCache::RestoreSessionCache(const std::string& sessionId) : SessionCache(sessionId) { m_kind = kRestore; }

FilteredBrowseSessionCache::FilteredBrowseSessionCache(const std::string& sessionId) : SessionCache(sessionId) {
    m_kind = kFilteredBrowse;
}

bool FilteredBrowseSessionCache::IsFilteredBrowseWithSizeComputation() const { return m_treeMap.size() != 0; }

}  // namespace I2
