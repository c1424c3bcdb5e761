/*
 * Keeps a database's properties in step between memory and disk by storing each memory-only change
 * as a function that can be run again. SetDbProps, the view edits and UpdateDBLoad apply such a
 * change at once and queue it. ChangeDbProps takes up the file if it differs from what was last
 * seen, replays the queue on it, adds its own change and writes the result. The write lock and a
 * lock across processes span that sequence, while m_mutex covers only its steps in memory.
 */
#include "dbmanager/DbCache.h"

#include "base/Clock.h"
#include "base/IdxFileLock.h"
#include "dbmanager/DbPropsFile.h"
#include "indexdb/DbView.h"

namespace I2 {

namespace {

// Where the properties keep their views.
using Indexing::DbComponent;
using Indexing::DbProps;
using DbViewMessage = Indexing::DbView;

KeskMessageList& ViewsOf(KeskMessageBase& props) { return DbProps::Ref(props).edit(DbProps::kViews).list(); }
const KeskMessageList& ViewsOf(const KeskMessageBase& props) {
    return DbProps::CRef(props).get(DbProps::kViews).list();
}
std::string ViewIdOf(const KeskMessageBase& view) { return DbViewMessage::CRef(view).get(DbViewMessage::kViewId); }
const KeskMessageList& ComponentsOf(const KeskMessageBase& view) {
    return DbViewMessage::CRef(view).get(DbViewMessage::kComponents).list();
}
KeskMessageList& ComponentsOf(KeskMessageBase& view) { return DbViewMessage::Ref(view).edit(DbViewMessage::kComponents).list(); }
std::string ComponentIdOf(const KeskMessageBase& component) {
    return DbComponent::CRef(component).get(DbComponent::kComponentId);
}

// "<view id>*<component id>" split at its first '*'; false when there is none.
bool SplitViewKey(const std::string& viewKey, std::string& viewId, std::string& componentId) {
    // The first '*' decides: "12*34*5" gives view id "12" and component id "34*5". Either part may
    // be empty, as in "*7".
    const size_t star = viewKey.find('*');
    if (star == std::string::npos) return false;
    viewId = viewKey.substr(0, star);
    componentId = viewKey.substr(star + 1);
    return true;
}

// Adds the component to the view of props, and the view (of viewType) when it has none.
void AddComponent(KeskMessageBase& props, const std::string& viewId, const std::string& componentId, int viewType) {
    KeskMessageList& views = ViewsOf(props);
    KeskMessageBase* target = nullptr;
    for (KeskMessageBase& view : views) {
        if (ViewIdOf(view) == viewId) target = &view;
    }
    if (target == nullptr) {
        // viewType is written only for a view made here; one already listed keeps its type.
        target = &views.add();
        DbViewMessage::Ref(*target).set(DbViewMessage::kViewType, viewType);
        DbViewMessage::Ref(*target).set(DbViewMessage::kViewId, viewId);
    }
    KeskMessageList& components = ComponentsOf(*target);
    for (const KeskMessageBase& component : components) {
        // Makes the addition repeatable: replayed on properties that already list the component,
        // it changes nothing.
        if (ComponentIdOf(component) == componentId) return;
    }
    DbComponent::Ref(components.add()).set(DbComponent::kComponentId, componentId);
}

// Removes the component from the view of props, and the view once it has no component left.
void RemoveComponent(KeskMessageBase& props, const std::string& viewId, const std::string& componentId) {
    KeskMessageList& views = ViewsOf(props);
    for (size_t v = 0; v < views.size(); ++v) {
        if (ViewIdOf(views[v]) != viewId) continue;
        KeskMessageList& components = ComponentsOf(views[v]);
        // Counts down because erase(c) shifts the later components. Removing A from [A, B, A]
        // visits 2, 1, 0 and leaves [B].
        for (size_t c = components.size(); c-- > 0;) {
            if (ComponentIdOf(components[c]) == componentId) components.erase(c);
        }
        // A view without components is unknown; keep the list free of empty entries.
        if (components.empty()) {
            views.erase(v);
            break;
        }
    }
}

}  // namespace

namespace {

// The properties in the form compared with what is on disk.
std::string Serialized(const Indexing::DbProps& props) {
    std::string text;
    (void)props.serialize(text, false);  // a message that cannot be written compares as empty
    return text;
}

}  // namespace

DbCache::DbCache(std::string path, const Indexing::DbProps& props) : m_path(std::move(path)), m_props(props) {
    MutexLock writeLock(m_propsWriteLock);
    // The given properties stand for the file's content until the first write, so a readable file
    // that differs by then is taken as written by another process.
    m_seenOnDisk = Serialized(props);
}

// Defined here because deleting the unique_ptr values of m_viewCaches needs the complete
// DbViewCache, which the header only declares.
DbCache::~DbCache() = default;

Indexing::DbProps DbCache::GetDbProps() const {
    MutexLock lock(m_mutex);
    return m_props;
}

void DbCache::SetDbProps(const Indexing::DbProps& props) {
    MutexLock lock(m_mutex);
    // Replayed on another process's properties, this replaces them whole, along with the effect of
    // changes queued before it.
    ChangeInMemory([props](Indexing::DbProps& changed) { changed = props; });
}

void DbCache::LoadedFromDisk(const Indexing::DbProps& props) {
    MutexLock writeLock(m_propsWriteLock);
    MutexLock lock(m_mutex);
    m_props = props;
    // Changes not yet written are dropped, not replayed. Both locks are held so that no write can
    // pair the new properties with the old queue or the old m_seenOnDisk.
    m_unwritten.clear();
    m_seenOnDisk = Serialized(props);
}

void DbCache::ChangeInMemory(std::function<void(Indexing::DbProps&)> change) {
    // Runs now and perhaps again later, after the caller has returned, so a change must capture
    // its values by copy, not by reference.
    change(m_props);
    m_unwritten.push_back(std::move(change));
}

KeskError DbCache::UpdateDBPropsOnDisk() {
    // The empty change still takes the full path of merge and write, which carries the queued
    // changes to disk.
    return ChangeDbProps([](Indexing::DbProps&) {});
}

KeskError DbCache::ChangeDbProps(const std::function<void(Indexing::DbProps&)>& change) {
    MutexLock writeLock(m_propsWriteLock);
    Utils::IdxFileLock acrossProcesses;
    if (!acrossProcesses.Lock(Utils::DbPropsLockPath(m_path), Utils::kDbPropsLockSeconds)) {
        // Here change has not run, so memory and queue are as before. After a failed write below,
        // memory keeps the change and it is queued.
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to lock the properties of [%s]", m_path.c_str());
    }
    // No file: nothing of another process's to keep (a database being made writes its first).
    Indexing::DbProps onDisk;
    const bool read = Utils::ReadDbPropsFromDisk(m_path, onDisk).IsSuccess();
    // A file that is missing or cannot be read does not count as written elsewhere: the properties
    // in memory then stand.
    const bool writtenElsewhere = read && Serialized(onDisk) != m_seenOnDisk;
    Indexing::DbProps snapshot;
    std::vector<std::function<void(Indexing::DbProps&)>> carried;
    {
        MutexLock lock(m_mutex);
        if (writtenElsewhere) {
            // Example: the file and memory say 5 aged archive files, and a failed write of +3
            // leaves memory at 8 with +3 queued. Another process then writes 10. The next call,
            // with +2, starts from 10, replays +3 to get 13, and its own change makes 15. Had the
            // file still said 5, memory would go from 8 to 10 without a replay.
            m_props = onDisk;
            for (const auto& unwritten : m_unwritten) unwritten(m_props);
        }
        change(m_props);
        snapshot = m_props;
        // Emptied under the same hold of m_mutex that takes the snapshot: a change made later is
        // not in the snapshot and must stay queued for the next write.
        carried.swap(m_unwritten);
    }
    KeskError err = Utils::DumpDbPropsToDisk(m_path, snapshot);
    if (err.IsError()) {
        // Still only in memory: the next write carries them, after those made meanwhile.
        MutexLock lock(m_mutex);
        // Rebuilds the queue in the order the changes were made: with a and b carried, c as this
        // change and d queued during the write, it becomes a, b, c, d. Replay depends on that
        // order.
        carried.push_back(change);
        carried.insert(carried.end(), m_unwritten.begin(), m_unwritten.end());
        m_unwritten.swap(carried);
        return err.Push(IDX_HERE);
    }
    // Set only after a successful write and still under the write lock, so the next call does not
    // mistake this write for another process's.
    m_seenOnDisk = Serialized(snapshot);
    return KeskError();
}

KeskError DbCache::SetDbVersion(uint32_t version) {
    m_version.store(version);
    KeskError err = ChangeDbProps(
        [version](Indexing::DbProps& props) { props.set(DbProps::kDbVersion, static_cast<int64_t>(version)); });
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError DbCache::UpdateAgedAfilesCount(uint32_t count) {
    KeskError err = ChangeDbProps([count](Indexing::DbProps& props) {
        props.set(DbProps::kAfilesAgedSinceCompaction, props.get(DbProps::kAfilesAgedSinceCompaction) + count);
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void DbCache::StampFullSizeComputation(Indexing::DbProps& props) {
    // Reads the clock whenever it runs, so a replay stamps the time of the replay.
    props.set(DbProps::kLastFullSizeComputationTime, static_cast<int64_t>(Utils::Clock::Now()));
}

KeskError DbCache::UpdateLastFullSizeComputationTime() {
    KeskError err = ChangeDbProps(&StampFullSizeComputation);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError DbCache::UpdateLastRetentionRoutineTime() {
    // Read once, outside the change, so a replay after a failed write still records the time of
    // this call.
    const int64_t now = static_cast<int64_t>(Utils::Clock::Now());
    KeskError err = ChangeDbProps([now](Indexing::DbProps& props) {
        props.set(Indexing::DbProps::kLastRetentionRoutineTime, now);
        props.set(Indexing::DbProps::kItemsAddedSinceRetentionRoutine, 0);
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

bool DbCache::CheckAndSetBeingUpgraded() {
    bool expected = false;
    // Only the thread that turns false into true gets true. The strong form is needed because the
    // weak one may fail spuriously and refuse a free claim.
    return m_beingUpgraded.compare_exchange_strong(expected, true);
}

bool DbCache::SetUnderCompaction() {
    bool expected = false;
    // A flag of its own: holding the upgrade claim does not refuse this one, nor the reverse.
    return m_underCompaction.compare_exchange_strong(expected, true);
}

int DbCache::GetConnectionCount(int mode) const {
    // mode is also the index into the two-element m_connections, so it is checked before use.
    if (mode != 0 && mode != 1) return 0;
    MutexLock lock(m_mutex);
    return m_connections[mode];
}

int DbCache::GetTotalConnectionCount() const {
    MutexLock lock(m_mutex);
    return m_connections[0] + m_connections[1];
}

KeskError DbCache::IncrConnection(int mode) {
    if (mode != 0 && mode != 1) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid open mode [%d]", mode);
    MutexLock lock(m_mutex);
    ++m_connections[mode];
    return KeskError();
}

KeskError DbCache::DecrConnection(int mode) {
    if (mode != 0 && mode != 1) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid open mode [%d]", mode);
    MutexLock lock(m_mutex);
    // A close without a matching open is refused, which keeps the count from going below zero.
    if (m_connections[mode] == 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No %s connection to close on [%s]",
                                       mode == 0 ? "read" : "write", m_path.c_str());
    }
    --m_connections[mode];
    return KeskError();
}

bool DbCache::ViewIdComponentIdExists(const std::string& viewKey) const {
    std::string viewId, componentId;
    if (!SplitViewKey(viewKey, viewId, componentId)) return false;
    MutexLock lock(m_mutex);
    for (const KeskMessageBase& view : ViewsOf(m_props)) {
        if (ViewIdOf(view) != viewId) continue;
        for (const KeskMessageBase& component : ComponentsOf(view)) {
            if (ComponentIdOf(component) == componentId) return true;
        }
    }
    return false;
}

KeskError DbCache::AddViewIdComponentId(const std::string& viewKey, int viewType) {
    std::string viewId, componentId;
    if (!SplitViewKey(viewKey, viewId, componentId)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid view key [%s]", viewKey.c_str());
    }
    MutexLock lock(m_mutex);
    ChangeInMemory([viewId, componentId, viewType](Indexing::DbProps& props) {
        AddComponent(props, viewId, componentId, viewType);
    });
    return KeskError();
}

void DbCache::RemoveViewIdComponentId(const std::string& viewKey) {
    std::string viewId, componentId;
    MutexLock lock(m_mutex);
    // Done before the split, so even a key without '*' loses its view cache. This frees the cache:
    // pointers handed out for the key must not be used afterwards.
    m_viewCaches.erase(viewKey);
    if (!SplitViewKey(viewKey, viewId, componentId)) return;
    ChangeInMemory([viewId, componentId](Indexing::DbProps& props) { RemoveComponent(props, viewId, componentId); });
}

DbViewCache* DbCache::GetViewCache(const std::string& viewKey) const {
    MutexLock lock(m_mutex);
    auto it = m_viewCaches.find(viewKey);
    // The pointer is used after the lock is released; it stays valid until RemoveViewIdComponentId
    // drops the key or this object is destroyed.
    return it == m_viewCaches.end() ? nullptr : it->second.get();
}

void DbCache::ForgetLearntRows() {
    MutexLock lock(m_mutex);
    for (auto& entry : m_viewCaches) entry.second->ForgetLearntRows();
}

DbViewCache* DbCache::AddViewCache(const std::string& viewKey, const DbViewCache* viewCache) {
    MutexLock lock(m_mutex);
    std::unique_ptr<DbViewCache>& slot = m_viewCaches[viewKey];
    // Check and creation share one hold of m_mutex, so two threads registering one key get the
    // same cache. For an existing cache, viewCache is ignored.
    if (!slot) {
        slot = std::make_unique<DbViewCache>();
        if (viewCache != nullptr && viewCache->IsSizeCalcDisabled()) slot->DisableSizeCalc();
        // The view that was made with viewCache has learnt rows already: later opens go on from there.
        if (viewCache != nullptr) slot->ShareLearntRows(*viewCache);
    }
    return slot.get();
}

bool DbCache::IsDbViewBeingUpgraded(const std::string& viewDir) const {
    MutexLock lock(m_mutex);
    return m_upgradingViewDirs.count(viewDir) != 0;
}

void DbCache::AddDbViewToUpgradeList(const std::string& viewDir) {
    MutexLock lock(m_mutex);
    // A set, not a count: a directory added twice is gone after one removal.
    m_upgradingViewDirs.insert(viewDir);
}

void DbCache::RemoveDbViewFromUpgradeList(const std::string& viewDir) {
    MutexLock lock(m_mutex);
    m_upgradingViewDirs.erase(viewDir);
}

std::vector<Indexing::DbView> DbCache::GetViews() const {
    MutexLock lock(m_mutex);
    std::vector<Indexing::DbView> views;
    for (const KeskMessageBase& view : ViewsOf(m_props)) views.emplace_back(view);
    return views;
}

bool DbCache::GetViewInfo(const std::string& viewId, Indexing::DbView& view) const {
    MutexLock lock(m_mutex);
    for (const KeskMessageBase& candidate : ViewsOf(m_props)) {
        // An entry without components is passed over and the scan goes on; view is left untouched
        // when nothing matches.
        if (ViewIdOf(candidate) == viewId && !ComponentsOf(candidate).empty()) {
            view = Indexing::DbView(candidate);
            return true;
        }
    }
    return false;
}

bool DbCache::ViewIdExists(const std::string& viewId) const {
    Indexing::DbView unused;
    return GetViewInfo(viewId, unused);
}

void DbCache::UpdateLastPlayedJobInfo(uint64_t jobId, uint32_t logAfileCtime, const std::string& appGuid,
                                      uint64_t addedItems, uint32_t startTime, bool fullOrSynthFull) {
    MutexLock lock(m_mutex);
    // The values fill LastPlayedJobInfo by position, so their order must follow the order of its
    // fields, which is not that of the parameters.
    m_lastPlayedJobs[appGuid] = LastPlayedJobInfo{jobId, logAfileCtime, addedItems, startTime, fullOrSynthFull};
}

bool DbCache::GetLastPlayedJobInfo(const std::string& appGuid, LastPlayedJobInfo& info) const {
    MutexLock lock(m_mutex);
    auto it = m_lastPlayedJobs.find(appGuid);
    if (it == m_lastPlayedJobs.end()) return false;
    info = it->second;
    return true;
}

void DbCache::UpdatePlaybackTime(uint64_t addedItems, double seconds, bool jobCommitted) {
    MutexLock lock(m_mutex);
    // Uncommitted jobs add items and time too: 100 items in 2 s committed, then 50 in 1 s not
    // committed, give 150 items, 3 s and 1 job.
    m_playbackItems += addedItems;
    m_playbackSeconds += seconds;
    if (jobCommitted) ++m_playbackJobs;
}

void DbCache::GetPlaybackTime(uint64_t& addedItems, double& seconds, uint64_t& committedJobs) const {
    MutexLock lock(m_mutex);
    addedItems = m_playbackItems;
    seconds = m_playbackSeconds;
    committedJobs = m_playbackJobs;
}

void DbCache::UpdateDBLoad(int load) {
    MutexLock lock(m_mutex);
    // Each call queues one more change until a write succeeds; on replay the last one decides.
    ChangeInMemory([load](Indexing::DbProps& props) { props.set(DbProps::kDbLoad, load); });
}

KeskError DbCache::SetStubPresentStatus(int status) {
    // Rejected before the store, so a bad value leaves the earlier status in place.
    if (status < 0 || status > 2) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid stub present status [%d]", status);
    }
    m_stubPresentStatus.store(status);
    return KeskError();
}

KeskError DbCache::UpdateCheckForBlockLevelSynthFullDataDrop(bool check) {
    KeskError err = ChangeDbProps(
        [check](Indexing::DbProps& props) { props.set(DbProps::kCheckForBlockLevelSynthFullDataDrop, check ? 1 : 0); });
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
