// Compaction of a file-system index: the rows of pruned archive files are left out of a copy of
// the index, which then takes the index's place in one rename under the database's locks.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/Clock.h"
#include "base/ConfigLoader.h"
#include "base/IdxFileLock.h"
#include "base/IdxFileUtils.h"
#include "base/IdxNamedMutex.h"
#include "base/KeskDirectory.h"
#include "base/KeskPath.h"
#include "base/Periods.h"
#include "core/ConfigKeys.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "idxclient/VelmarCallHelper.h"
#include "indexdb/CommonView.h"
#include "indexdb/IndexStore.h"
#include "maintenance/CompactionMoments.h"
#include "maintenance/CompactionRun.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

using Indexing::DbProps;

constexpr int kSpaceFactor = 120;
// Serves three waits in ReplaceCompactedDb: the timeout given to the named mutex, the one given to
// the file lock, and, as 30,000 ms, the time open connections get to end.
constexpr int kReplaceMutexSeconds = 30;
// 30 days of 86,400 seconds. It applies when isDelayedAgingAppType answers true; otherwise
// CompactOpenDb passes a delay of 0.
constexpr uint32_t kDelayedAgingSeconds = 2592000;
// The database state in which CompactOpenDb asks for a prune time; in another state that step is
// skipped, even when compaction is forced.
constexpr uint32_t kDbStatePruneTimeComputable = 2;
// Lies in the database's own directory, so processes working on the same index meet at the same
// file.
constexpr const char* kReplaceLockFile = "compaction.lock";
// The name of a run's folder in the temporary folder: the job's number, then this.
constexpr const char* kJobDirSuffix = "_cmp";
// The copy's directory beside the index when the temporary folder lies on another file system.
constexpr const char* kCopyBesidePrefix = "index.db.compact.";

// Left in the folder of a component that a compaction emptied, before the properties stop naming
// it: a run killed between that write and the folder's removal leaves a folder that no later run
// would open, and the mark tells the next run that it may go.
constexpr const char* kEmptiedMark = "emptied-by-compaction";

// A plain pointer without synchronisation, so it has to be set while no compaction is running.
CompactionMomentHook g_momentHook = nullptr;

// No application type of this system delays the pruning of aged archive files.
bool isDelayedAgingAppType(unsigned long /*appType*/) { return false; }

// A threshold that is not configured therefore counts as reached in CompactOpenDb: an aged
// percentage of 0 already meets a minimum of 0, and so does a last compaction less than a day ago.
int ReadKey(const char* key) {
    int value = 0;
    (void)Utils::ConfigLoader().GetProperty(key, "", value);  // unset: 0
    return value;
}

// Whole days, with the rest cut off: 47 hours give 1. A time in the future by a day or more gives
// a negative number, which stays below a threshold of 0.
int32_t DaysSince(int64_t time) {
    return static_cast<int32_t>((static_cast<int64_t>(Utils::Clock::Now()) - time) / kSecondsPerDay);
}

uint64_t DirectorySize(const std::string& path) {
    uint64_t size = 0;
    (void)Utils::GetDirectorySize(path, size);  // only the size line reads it
    return size;
}

// Compares the device numbers of the two paths, because a rename cannot cross file systems. If
// either path cannot be read the answer is false, which makes PrepareCompaction put the copy
// beside the index, where the rename stays within one file system.
bool SameFileSystem(const std::string& a, const std::string& b) {
    struct stat first, second;
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

// The copies that killed runs of dead processes left beside the index.
void RemoveLeftCopies(const std::string& dbPath) {
    namespace fs = std::filesystem;
    // The error_code overloads do not throw: a directory that cannot be read ends the loop, and
    // the leftovers wait for another run.
    std::error_code ec;
    for (fs::directory_iterator it(dbPath, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kCopyBesidePrefix, 0) != 0) continue;
        // The number after the prefix is the process id of the run that made the copy:
        // "index.db.compact.4321" gives 4321. A name without a number gives 0 and is removed.
        const long pid = std::strtol(name.c_str() + std::strlen(kCopyBesidePrefix), nullptr, 10);
        // Signal 0 delivers nothing and just tests whether the process exists. A failure other
        // than ESRCH, such as EPERM for a process of another user, counts as alive, so its copy
        // stays. A copy carrying this process's own id is removed, since this run has not made its
        // copy yet.
        if (pid > 0 && pid != getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
        (void)Utils::safeRmDir(it->path().string(), true, false);
    }
}

// Whether the properties name the component.
bool NamesComponent(KeskCRef<DbProps> props, const std::string& viewId, const std::string& componentId) {
    // A view with the right id but without the component does not end the search; the answer is
    // false once the list is exhausted.
    for (auto view : props.get(DbProps::kViews)) {
        if (view.get(Indexing::DbView::kViewId) != viewId) continue;
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            if (component.get(Indexing::DbComponent::kComponentId) == componentId) return true;
        }
    }
    return false;
}

// The folders of components emptied by compactions that were killed after the properties stopped
// naming them; a mark of a component the properties name again is dropped.
void RemoveMarkedComponents(const std::string& dbPath, const DbProps& props) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Walks two levels, view folder and then component folder, and takes the folder names as the
    // ids to look up in props. Plain files at the view level are passed over.
    for (fs::directory_iterator view(dbPath, ec), end; !ec && view != end; view.increment(ec)) {
        std::error_code inner;
        if (!view->is_directory(inner)) continue;
        for (fs::directory_iterator component(view->path(), inner); !inner && component != end;
             component.increment(inner)) {
            const fs::path mark = component->path() / kEmptiedMark;
            std::error_code found;
            // A component folder without the mark is left alone, even if the properties do not
            // name it. An entry that is a plain file has no mark below it and is skipped here as
            // well.
            if (!fs::exists(mark, found)) continue;
            // A component that is still named is in use, so its folder must stay and just the mark
            // goes. Left in place, the mark would let a later run delete the folder as soon as the
            // name was missing from the properties.
            if (NamesComponent(props, view->path().filename().string(), component->path().filename().string())) {
                fs::remove(mark, found);
                continue;
            }
            (void)Utils::safeRmDir(component->path().string(), true, false);  // tried again by the next run
        }
    }
}

}  // namespace

void SetCompactionMomentHook(CompactionMomentHook hook) { g_momentHook = hook; }

// Calls the hook on the compacting thread and waits for it. At kReplaced and kPropertiesWritten
// the replace locks are held, so a slow hook keeps others waiting.
void ReachCompactionMoment(CompactionMoment moment) {
    if (g_momentHook != nullptr) g_momentHook(moment);
}

// Edits props in place and takes out each pair listed in emptied. An erase moves the following
// entries down, so the index advances only past entries that stay: with a, b, c and b emptied, c
// moves to position 1 and is looked at next.
KeskError IdxFSApp::RemoveComponentsFromDbProps(Indexing::DbProps& props,
                                                std::set<std::pair<std::string, std::string>>& emptied) {
    EvDebug log;
    auto views = props.edit(DbProps::kViews);
    for (size_t v = 0; v < views.size();) {
        const std::string viewId = views[v].get(Indexing::DbView::kViewId);
        auto components = views[v].edit(Indexing::DbView::kComponents);
        for (size_t c = 0; c < components.size();) {
            const std::string componentId = components[c].get(Indexing::DbComponent::kComponentId);
            if (emptied.count({viewId, componentId}) == 0) {
                ++c;
                continue;
            }
            log.DebugLvl(3, log.CallerName(__PRETTY_FUNCTION__), "Removing empty component [%s/%s] from dbprops",
                         viewId.c_str(), componentId.c_str());
            components.erase(c);
        }
        // A view left without components goes too, including one that had none to begin with.
        if (!components.empty()) {
            ++v;
            continue;
        }
        log.DebugLvl(3, log.CallerName(__PRETTY_FUNCTION__), "Removing empty view [%s] from dbprops", viewId.c_str());
        views.erase(v);
    }
    return KeskError();
}

// Prepares the run, lets CompactOpenDb decide and do the work, then goes through one tail that
// reports, closes and cleans up. The tail runs once PrepareCompaction has succeeded. Failures to
// send the statistics, to close or to remove folders do not change the result, which is that of
// CompactOpenDb.
KeskError IdxFSApp::CompactDb(const int& retentionDays, const int& retentionCycles, const long long& lastCheckpointTime,
                              bool force) {
    if (m_jobInfo == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No job information to compact with");
    CompactionRun run;
    KeskError err = PrepareCompaction(run);
    if (err.IsError()) return err.Push(IDX_HERE);

    KeskError result = CompactOpenDb(run, retentionDays, retentionCycles, lastCheckpointTime, force);

    // The common tail, whatever the outcome.
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    if (result.IsError()) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Unable to compact DB [%s] with err [%s].",
                          run.params.dbName.c_str(), result.GetText().c_str());
        // Set just when the swap of the files itself failed. The cache may then no longer match
        // what is on disk, so it is marked as not valid. Earlier failures leave the index as it
        // was and the cache untouched.
        DbCache* cache = nullptr;
        if (run.replaceFailed && manager->GetDbCache(run.params, cache).IsSuccess()) cache->SetIsValid(false);
    } else {
        m_logger.DebugLvl(1, m_logger.CallerName(__PRETTY_FUNCTION__),
                          "Adding lastCompactionTime for db [%s], time [%ld] to Ventrix db.", run.params.dbName.c_str(),
                          static_cast<long>(run.runTime));
        KeskError sent = SendCompactionStatistics(run);
        if (sent.IsError()) {
            m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__),
                              "Unable to update lastCompactionTime in Velmar for DB [%s] with err [%s].",
                              run.params.dbName.c_str(), sent.GetText().c_str());
        }
    }
    // The paths that succeed have closed the database before this point; a run that failed midway
    // may still hold it and its views open. The close comes before the work folder is removed.
    KeskError closed = CloseDb();
    if (closed.IsError()) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Unable to close DB [%s] with err [%s].",
                          run.params.dbName.c_str(), closed.GetText().c_str());
    }
    // The work folder is handled apart from the job folder because it can lie beside the index
    // instead of inside jobDir. The job folder is removed while this run still holds its claim,
    // and the claim is released after that.
    IndexStore::DropCopySource(run.workDir);
    (void)Utils::safeRmDir(run.workDir, true, false);  // a leftover is removed by the next run
    if (run.jobDirOwner.IsClaimed()) (void)Utils::safeRmDir(run.jobDir, true, false);  // so is this
    run.jobDirOwner.Release();
    m_logger.DebugLvl(0, m_logger.getDebugLevel() >= 2 ? "CompactionSummary" : "", "Took [%lld] secs to compact DB [%s].",
                      static_cast<long long>(Utils::Clock::Now() - run.start), run.params.dbName.c_str());
    // A failed compaction is reported as one: the caller tells the management server.
    if (result.IsError()) return result.Push(IDX_HERE);
    return KeskError();
}

// Fills run with the paths, a snapshot of the properties and the size before, and leaves the
// database open for reading. The checks for space and readable properties come before the first
// folder is made, so a run that fails them has written nothing.
KeskError IdxFSApp::PrepareCompaction(CompactionRun& run) {
    run.start = Utils::Clock::Now();
    run.params = db_params_t(m_jobInfo->GetDbGroup(), m_jobInfo->GetDbName());
    run.clientName = m_jobInfo->GetClientName();
    run.jobId = m_jobInfo->GetJobId();
    std::string indexDir;
    KeskError err = IndexDirManager::Instance()->GetIndexDir(run.clientName, IndexDirManager::kIndexEngineType, indexDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Group and name become parts of paths under which folders are later created and removed
    // recursively, so both are checked before they are joined to the index directory.
    err = IndexDirManager::CheckPathComponent(run.params.dbGroup);
    if (err.IsSuccess()) err = IndexDirManager::CheckPathComponent(run.params.dbName);
    if (err.IsError()) return err.Push(IDX_HERE);
    run.dbPath = KeskPath::Append(KeskPath::Append(indexDir, run.params.dbGroup), run.params.dbName);

    // The old index and its copy exist side by side until the swap, so the room for the copy is
    // checked first.
    if (!IdxCTreeDbManager::Instance()->IsSpaceAvailableForCompaction(run.dbPath, run.clientName, kSpaceFactor)) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Enough Free space is not available. Returning.");
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Enough Free space not available.");
    }
    run.sizeBefore = DirectorySize(run.dbPath);
    // A snapshot from the start of the run. CompactTables takes its list of components from it,
    // and StampCompactionRun uses its aged-file count as the baseline, so it must not be refreshed
    // in between.
    err = Utils::ReadDbPropsFromDisk(run.dbPath, run.props);
    if (err.IsError()) return err.Push(IDX_HERE);

    std::string tempDir;
    err = IndexDirManager::Instance()->GetIndexTempDir(run.clientName, IndexDirManager::kIndexEngineType, tempDir, true);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Job 42 on database db7 works in 42_cmp/db7 below the temporary folder.
    run.jobDir = KeskPath::Append(tempDir, std::to_string(run.jobId) + kJobDirSuffix);
    run.workDir = KeskPath::Append(run.jobDir, run.params.dbName);
    // What killed runs left, each a whole copy of an index, goes before this run adds its own.
    Utils::WorkFolderOwner::RemoveLeft(tempDir, [](const std::string& name) {
        // Matches names that end in the suffix and have something before it: "42_cmp" is compared
        // from position 2 and matches, while "_cmp" alone is too short.
        return name.size() > std::strlen(kJobDirSuffix) &&
               name.compare(name.size() - std::strlen(kJobDirSuffix), std::string::npos, kJobDirSuffix) == 0;
    });
    err = run.jobDirOwner.Claim(run.jobDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    // The copy is renamed into the index's place, so it must lie on the index's file system.
    RemoveLeftCopies(run.dbPath);
    // Here the copy goes beside the index under this process's id, the number RemoveLeftCopies
    // later reads to tell whether its maker still lives. The claimed job folder stays in the
    // temporary folder.
    if (!SameFileSystem(tempDir, run.dbPath)) {
        run.workDir = KeskPath::Append(run.dbPath, kCopyBesidePrefix + std::to_string(getpid()));
    }
    // The copy must start from an empty folder, or tables of an earlier run could end up in it.
    // Unlike the cleanups above, a failure here ends the run.
    err = Utils::safeRmDir(run.workDir, true, false);
    if (err.IsError()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Error while removing temporary database [%s]. Error [%s].",
                                       run.params.dbName.c_str(), err.GetText().c_str());
    }
    err = KeskDirectory::Create(run.workDir, true);
    if (err.IsError()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Error while creating work path [%s]. Error [%s].",
                                       run.workDir.c_str(), err.GetText().c_str());
    }
    m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), "Opening DB [%s] in read mode.",
                      run.params.dbName.c_str());
    err = OpenDb(run.params, DBMODE_READ);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Works out what can be pruned, decides whether a copy is worth making, and either just stamps the
// properties or builds the copy and swaps it in. It expects the database open for reading, as
// PrepareCompaction leaves it.
KeskError IdxFSApp::CompactOpenDb(CompactionRun& run, int retentionDays, int retentionCycles,
                                  long long lastCheckpointTime, bool force) {
    CommonView* common = nullptr;
    KeskError err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);

    const int prunedDbEnforceDays = ReadKey(CONFIGID_PRUNED_DB_ENFORCE_DAYS);
    // force overrides the waiting time but not the state test on the next line. If either
    // condition fails, run.pruneTime keeps the value it had.
    const bool pruneDue = DaysSince(run.props.get(DbProps::kPrunedDbTimeBase)) >= prunedDbEnforceDays || force;
    if (pruneDue && static_cast<uint32_t>(run.props.get(DbProps::kDbState)) == kDbStatePruneTimeComputable) {
        err = common->GetIdxDbPruneTime(static_cast<uint32_t>(retentionDays), static_cast<uint32_t>(retentionCycles),
                                        lastCheckpointTime, run.pruneTime);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__),
                      "PruneTime [%u] calculated based on retDays [%d], retCycles [%d], and lastCheckPtTime [%lld] for db [%s].",
                      run.pruneTime, retentionDays, retentionCycles, lastCheckpointTime, run.params.dbName.c_str());
    const uint32_t agingDelay = isDelayedAgingAppType(getAppType()) ? kDelayedAgingSeconds : 0;
    err = common->GetAfilesToBePruned(run.pruned, run.agedPercent, run.kept, run.prunedAfiles, run.pruneTime, agingDelay);
    if (err.IsError()) return err.Push(IDX_HERE);

    // Without force, both the aged share and the time since the last compaction must reach their
    // thresholds. With a minimum of 20 percent and 7 days, 25 percent aged after 3 days gives
    // false, and so does 10 percent after 30 days.
    run.compact = force;
    if (!force && static_cast<int32_t>(run.agedPercent) >= ReadKey(CONFIGID_FULL_COMPACTION_MIN_PERCENT_AFILE_AGED)) {
        run.compact = DaysSince(run.props.get(DbProps::kLastCompactionTime)) >= ReadKey(CONFIGID_COMPACTION_ENFORCE_DAYS);
    }
    // Taken once, so that the properties and the statistics sent to the server carry the same
    // time.
    run.runTime = Utils::Clock::Now();
    if (!run.compact) {
        // The read connection is closed before the properties are changed through the cache.
        err = CloseDb();
        if (err.IsError()) return err.Push(IDX_HERE);
        err = IdxCTreeDbManager::Instance()->GetDbCache(run.params, run.cache);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = run.cache->ChangeDbProps([&run](Indexing::DbProps& props) { StampCompactionRun(run, props); });
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }
    err = CompactTables(run);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = ReplaceCompactedDb(run);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Runs inside ChangeDbProps on the current properties, while run.props still holds those from the
// start of the run. The counters are reset only by a run that made a copy.
void IdxFSApp::StampCompactionRun(const CompactionRun& run, Indexing::DbProps& props) {
    if (run.compact) {
        // Archive files aged while this run compacted count for the next one.
        const int64_t agedSince = props.get(DbProps::kAfilesAgedSinceCompaction) - run.props.get(DbProps::kAfilesAgedSinceCompaction);
        // With 10 aged files counted at the start and 13 now, 3 remain for the next compaction.
        // The lower bound of 0 covers a counter that has dropped in the meantime.
        props.set(DbProps::kAfilesAgedSinceCompaction, std::max<int64_t>(agedSince, 0));
        props.set(DbProps::kCompactionAuxCounter, 0);
        if (!run.prunedAfiles.empty()) {
            props.set(DbProps::kCompactedOnce, 1);
            props.set(DbProps::kPruneTime, run.pruneTime);
        }
    }
    // Outside a compaction that pruned files, a prune time is stored only where none is recorded
    // yet; an existing one stays.
    if (props.get(DbProps::kPruneTime) == 0 && run.pruneTime != 0) props.set(DbProps::kPruneTime, run.pruneTime);
    props.set(DbProps::kLastCompactionRunTime, static_cast<int64_t>(run.runTime));
    props.set(DbProps::kLastCompactionTime, static_cast<int64_t>(run.runTime));
}

// Builds the whole copy in the work folder: the components first, then the common view, and the
// seal after the last write. The live index is not replaced here, so a failure at any step leaves
// it in place.
KeskError IdxFSApp::CompactTables(CompactionRun& run) {
    m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), "Started compacting group level tables for DB [%s].",
                      run.params.dbName.c_str());
    bool halfWritten = false;
    for (auto view : KeskCRef<DbProps>(run.props).get(DbProps::kViews)) {
        const std::string viewId = view.get(Indexing::DbView::kViewId);
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            const std::string componentId = component.get(Indexing::DbComponent::kComponentId);
            KeskError err = CompactComponent(run, viewId, componentId);
            if (err.IsError()) return err.Push(IDX_HERE);
            // Reached once, after the first component, when the common tables are still to be
            // copied. A database without components skips it.
            if (!halfWritten) ReachCompactionMoment(CompactionMoment::kCopyHalfWritten);
            halfWritten = true;
        }
    }
    CommonView* common = nullptr;
    KeskError err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Filled by the call but not read afterwards: run.emptied lists components, and the common
    // view is not one of them.
    bool empty = false;
    err = common->compaction(run.workDir, run.pruned, run.kept, run.prunedAfiles, empty, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    // ReplaceCompactedDb later waits for the database's connection count to reach zero, so this
    // run ends its own reading first. A failure is logged and the run goes on to the seal.
    err = CloseDb();
    if (err.IsError()) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Unable to close DB [%s] with err [%s].",
                          run.params.dbName.c_str(), err.GetText().c_str());
    }
    err = IndexStore::SealCopy(run.workDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    ReachCompactionMoment(CompactionMoment::kCopySealed);
    return KeskError();
}

// Copies one component and closes its source view again, so the views need not all stay open
// during the run. After an error the view is left to the CloseDb in CompactDb.
KeskError IdxFSApp::CompactComponent(CompactionRun& run, const std::string& viewId, const std::string& componentId) {
    m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), "Opening source DB component [%s] view [%s] in read mode.",
                      componentId.c_str(), viewId.c_str());
    DbView* view = nullptr;
    KeskError err = OpenDbView(viewId, componentId, view, true);
    if (err.IsError()) return err.Push(IDX_HERE);
    // The copy mirrors the live layout: the component c1 of the view default lies in default/c1
    // under both the work folder and the database path.
    const std::string componentWorkPath = run.workDir + "/" + viewId + "/" + componentId;
    err = KeskDirectory::Create(componentWorkPath, true);
    if (err.IsError()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Error while creating work path [%s]. Error [%s].",
                                       componentWorkPath.c_str(), err.GetText().c_str());
    }
    m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__),
                      "Started compacting component level tables for component [%s] for view [%s] in DB [%s].",
                      componentId.c_str(), viewId.c_str(), run.params.dbName.c_str());
    bool empty = false;
    err = view->compaction(componentWorkPath, run.pruned, run.kept, run.prunedAfiles, empty, true);
    if (err.IsError()) return err.Push(IDX_HERE);
    m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), "Closing source DB component [%s] for view [%s] in Db [%s].",
                      componentId.c_str(), viewId.c_str(), run.params.dbName.c_str());
    (void)CloseDbView(viewId, componentId);  // always success
    // Just the copy's folder goes here. The live folder and the properties still describe the
    // index in use, so the pair is noted for ReplaceCompactedDb, which deals with both after the
    // swap.
    if (empty) {
        m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), "Removing empty component [%s]",
                          componentWorkPath.c_str());
        (void)KeskDirectory::Remove(componentWorkPath, true, false);  // the copy's file keeps its (empty) tables
        run.emptied.insert({viewId, componentId});
    }
    return KeskError();
}

// Swaps the copy in and brings the properties into line with it. The order matters: shut out new
// opens, take the locks, let existing connections end, swap the files, mark the emptied folders,
// write the properties, remove the folders. Up to the swap a failure leaves the old index in
// place; after it the new one is live, whatever later steps return.
KeskError IdxFSApp::ReplaceCompactedDb(CompactionRun& run) {
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    bool granted = false;
    (void)manager->lock(nullptr, run.params, run.jobId, IdxCTreeDbManager::kLockWrite, granted, 0);  // granted tells
    if (!granted) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to get lock while replacing DB [%s].", run.params.dbName.c_str());
    }
    std::string mutexName = run.dbPath;
    // The slashes are taken out because this is a name for a mutex, not a path: /idx/g1/db7
    // becomes idxg1db7.
    mutexName.erase(std::remove(mutexName.begin(), mutexName.end(), '/'), mutexName.end());
    Utils::IdxNamedMutexLock inProcess(mutexName, kReplaceMutexSeconds);
    Utils::IdxFileLock acrossProcesses;
    // The mutex covers threads of this process and the file lock other processes. If the mutex is
    // not obtained the file lock is not tried.
    if (!inProcess.isLocked() ||
        !acrossProcesses.Lock(KeskPath::Append(run.dbPath, kReplaceLockFile), kReplaceMutexSeconds)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to get lock while replacing DB [%s].", run.params.dbName.c_str());
    }
    KeskError err = manager->GetDbCache(run.params, run.cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Opens wait while the write lock is held; those made before it are let finish.
    const int64_t deadline = Utils::Clock::SteadyMs() + int64_t{kReplaceMutexSeconds} * 1000;
    // Looks every 10 ms for at most 30 seconds, on a steady clock so that a change of the system
    // time cannot stretch or cut the wait. The count is tested before the deadline, so a database
    // without connections passes at once.
    while (run.cache->GetTotalConnectionCount() != 0) {
        if (Utils::Clock::SteadyMs() >= deadline) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to get lock while replacing DB [%s].",
                                           run.params.dbName.c_str());
        }
        Utils::Clock::SleepMs(10);
    }

    m_logger.DebugLvl(2, m_logger.CallerName(__PRETTY_FUNCTION__), "Replacing compacted tables on source db[%s].",
                      run.params.dbName.c_str());
    err = IndexStore::ReplaceWithCopy(run.dbPath, run.workDir);
    if (err.IsError()) {
        // Tells CompactDb that the failure came from the swap itself and that the cache must be
        // marked as not valid.
        run.replaceFailed = true;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to replace compacted tables for db [%s]. Error [%s].",
                                       run.params.dbName.c_str(), err.GetText().c_str());
    }
    // What the views learnt of the old file's rows does not hold for the new one.
    run.cache->ForgetLearntRows();
    ReachCompactionMoment(CompactionMoment::kReplaced);

    // Tests the snapshot, so the call is made for the first compaction that prunes files. It comes
    // before the properties are written: if it fails, kCompactedOnce stays unset and a later run
    // that prunes files makes the call again.
    if (!run.prunedAfiles.empty() && run.props.get(DbProps::kCompactedOnce) == 0) {
        err = Utils::VelmarCallHelper::Instance(false)->UpdatePostCompactionOperation(run.params.dbName,
                                                                                      run.params.dbGroup, 1);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    // A run killed after the marks but before the properties are written leaves components that
    // are still named, and the next replace drops their marks. Killed after the write, it leaves
    // marked folders without a name, and the next replace removes them.
    for (const auto& [viewId, componentId] : run.emptied) {
        // A folder that is not there has nothing to leave behind: the mark is not made then.
        std::ofstream(run.dbPath + "/" + viewId + "/" + componentId + "/" + kEmptiedMark).close();
    }
    // The properties follow the file at once, still under the locks, so that no reader finds an
    // emptied component named by them with its folder gone.
    DbProps written;
    // The change is applied to the current properties and not to the snapshot, so what others
    // changed during the copying is kept. Removal and stamp go out in one write, and written
    // receives the result for the cleanup below.
    err = run.cache->ChangeDbProps([&run, &written](Indexing::DbProps& props) {
        (void)RemoveComponentsFromDbProps(props, run.emptied);  // always success
        StampCompactionRun(run, props);
        written = props;
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    ReachCompactionMoment(CompactionMoment::kPropertiesWritten);
    for (const auto& [viewId, componentId] : run.emptied) {
        const std::string livePath = run.dbPath + "/" + viewId + "/" + componentId;
        m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), "Removing empty component [%s]", livePath.c_str());
        // The cache knows a component by view and component id joined with an asterisk, such as
        // default*c1. The entry goes before the folder does.
        run.cache->RemoveViewIdComponentId(viewId + "*" + componentId);
        (void)KeskDirectory::Remove(livePath, true, false);  // its mark has the next run try again
    }
    // Needs the properties as just written: run.props still names the components emptied by this
    // run, and would make this call drop their marks even where removing the folder failed.
    RemoveMarkedComponents(run.dbPath, written);
    // Shifting by 20 bits turns bytes into whole megabytes, rounded down: 1,572,864 bytes are
    // logged as 1.
    m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "Size of db [%s] reduced from [%u] MB to [%u] MB",
                      run.params.dbName.c_str(), static_cast<unsigned>(run.sizeBefore >> 20),
                      static_cast<unsigned>(DirectorySize(run.dbPath) >> 20));
    return KeskError();
}

// Sends one record with the run's time, the same one StampCompactionRun stored. The content of the
// answer is not examined; only an error of the call counts, and CompactDb logs it without failing
// the compaction.
KeskError IdxFSApp::SendCompactionStatistics(const CompactionRun& run) {
    Indexing::SetIdxDbStatistics request;
    request.set(Indexing::SetIdxDbStatistics::kClientName, IdxCTreeDbManager::Instance()->GetClientName());
    auto statistics = request.edit(Indexing::SetIdxDbStatistics::kStatistics).add();
    statistics.set(Indexing::IdxDbStatistics::kDbName, run.params.dbName);
    statistics.set(Indexing::IdxDbStatistics::kDone, 1);
    statistics.set(Indexing::IdxDbStatistics::kLastCompactionRunTime, static_cast<int64_t>(run.runTime));
    Common::Ack answer;
    KeskError err = Utils::VelmarCallHelper::Instance(false)->request(request, answer);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
