// The index side of a backup-set split: which archive files belong to which subclient, and the
// building of one subclient's index as a work copy that the replacement later moves in place.
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <string>

#include "base/Clock.h"
#include "base/IdxFileUtils.h"
#include "base/KeskDirectory.h"
#include "base/KeskPath.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/DbView.h"
#include "indexdb/IndexStore.h"
#include "maintenance/SplitMoments.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

using Indexing::DbProps;

constexpr int kEngineType = 1;
constexpr int kSpaceFactorBesideIndex = 120;
constexpr int kSpaceFactorGivenRoot = 150;
constexpr const char* kSplitWorkArea = "SI";

std::atomic<SplitMomentHook> g_splitHook{nullptr};
std::atomic<int64_t> g_pollMs{SplitTimings().pollMs};
std::atomic<int64_t> g_lockRetryMs{SplitTimings().lockRetryMs};
std::atomic<int64_t> g_lockGiveUpSeconds{SplitTimings().lockGiveUpSeconds};

// The properties of a subclient's work copy: the backup set's, with the views that kept data,
// the compaction and checkpoint state reset, and only the subclient's own job record.
void RewriteSplitProps(const DbProps& source, const std::string& subclientDb, DbProps& props) {
    props.set(DbProps::kAfilesAgedSinceCompaction, 0);
    props.set(DbProps::kLastCheckpointTime, 0);
    props.set(DbProps::kLastCompactionRunTime, 0);
    props.set(DbProps::kCompactionAuxCounter, 0);
    props.set(DbProps::kCompactionChangeCounter, 0);
    props.clear(DbProps::kResetOnSplitObject);
    props.set(DbProps::kLastCompactionTime, 0);
    props.clear(DbProps::kCheckpointStatuses);
    props.clear(DbProps::kDbJobInfos);
    for (auto job : KeskCRef<DbProps>(source).get(DbProps::kDbJobInfos)) {
        if (std::string(job.get(Indexing::DbJobInfo::kSubclientGuid)) != subclientDb) continue;
        props.edit(DbProps::kDbJobInfos).add(Indexing::DbJobInfo(job));
        break;
    }
}

bool PathExists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

void SetSplitMomentHook(SplitMomentHook hook) { g_splitHook.store(hook); }

KeskError ReachSplitMoment(SplitMoment moment, const std::string& subject, int64_t lane) {
    const SplitMomentHook hook = g_splitHook.load();
    if (hook == nullptr) return KeskError();
    return hook(moment, subject, lane);
}

SplitTimings GetSplitTimings() {
    SplitTimings timings;
    timings.pollMs = g_pollMs.load();
    timings.lockRetryMs = g_lockRetryMs.load();
    timings.lockGiveUpSeconds = g_lockGiveUpSeconds.load();
    return timings;
}

void SetSplitTimingsForTests(const SplitTimings& timings) {
    g_pollMs.store(timings.pollMs);
    g_lockRetryMs.store(timings.lockRetryMs);
    g_lockGiveUpSeconds.store(timings.lockGiveUpSeconds);
}

KeskError IdxFSApp::GetValidAfilesForEachSubclient(const std::string& dbGroup, const std::string& dbName,
                                                   std::map<std::string, Utils::BitMappedValue>& afiles) {
    m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), "Opening DB [%s] in read mode.", dbName.c_str());
    KeskError err = OpenDb(db_params_t(dbGroup, dbName), DBMODE_READ);
    if (err.IsError()) return err.Push(IDX_HERE);
    CommonView* common = nullptr;
    KeskError result = OpenCommonView(common);
    if (result.IsSuccess()) result = common->GetAfilesForSubclient(afiles);
    if (result.IsError()) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Unable to get afile for DB [%s] with err [%s].",
                          dbName.c_str(), result.GetText().c_str());
    }
    KeskError closed = CloseDb();
    if (closed.IsError()) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Unable to close DB [%s] with err [%s].",
                          dbName.c_str(), closed.GetText().c_str());
    }
    if (result.IsError()) return result.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxFSApp::SpliBackupsetToSubclientIndex(const std::string& subclientDb, const Utils::BitMappedValue& afiles,
                                                  std::string tempRoot) {
    const time_t start = Utils::Clock::Now();
    IndexingJobInfo* job = m_jobInfo;
    if (job == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No job information to split with");
    const db_params_t params(job->GetDbGroup(), job->GetDbName());
    const std::string clientName = job->GetClientName();
    // The names become directories of the index home.
    KeskError err = IndexDirManager::CheckPathComponent(params.dbGroup);
    if (err.IsSuccess()) err = IndexDirManager::CheckPathComponent(params.dbName);
    if (err.IsSuccess()) err = IndexDirManager::CheckPathComponent(subclientDb);
    if (err.IsError()) return err.Push(IDX_HERE);

    std::string indexDir;
    err = IndexDirManager::Instance()->GetIndexDir(clientName, kEngineType, indexDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string groupDir = KeskPath::Append(indexDir, params.dbGroup);
    const std::string backupSetPath = KeskPath::Append(groupDir, params.dbName);
    DbProps source;
    err = Utils::ReadDbPropsFromDisk(backupSetPath, source);
    if (err.IsError()) return err.Push(IDX_HERE);

    const std::string subclientPath = KeskPath::Append(groupDir, subclientDb);
    DbProps present;
    if (Utils::ReadDbPropsFromDisk(subclientPath, present).IsSuccess()) {
        m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "Subclient Db is already present. Returning [%s].",
                          subclientPath.c_str());
        return KeskError();
    }
    if (job->GetNumOfSubclient() == 1) {
        // The backup-set index becomes the subclient's as it is: one rename, made lasting.
        IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
        (void)manager->CloseIdleConnections(params);  // a database unknown to the manager has none
        err = Utils::safeRename(backupSetPath, subclientPath);
        if (err.IsError()) return err.Push(IDX_HERE);
        KeskDirectory::Sync(groupDir);
        (void)manager->RemoveDatabase(params.dbGroup, params.dbName);  // its files live on under the new name
        return KeskError();
    }

    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    bool roomy = false;
    if (tempRoot.empty()) {
        err = IndexDirManager::Instance()->GetIndexTempDir(clientName, kEngineType, tempRoot, true);
        if (err.IsError()) return err.Push(IDX_HERE);
        roomy = manager->IsSpaceAvailableForCompaction(backupSetPath, clientName, kSpaceFactorBesideIndex);
    } else {
        if (!PathExists(tempRoot)) {
            err = KeskDirectory::Create(tempRoot, true);
            if (err.IsError()) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Error while creating temp dir [%s]. Error [%s].",
                                               tempRoot.c_str(), err.GetText().c_str());
            }
        }
        roomy = manager->IsSpaceAvailableForCompaction(tempRoot, clientName, kSpaceFactorGivenRoot);
    }
    if (!roomy) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Enough Free space is not available. Returning.");
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Enough Free space not available.");
    }

    const std::string workCopy =
        KeskPath::Append(KeskPath::Append(KeskPath::Append(tempRoot, kSplitWorkArea), params.dbGroup), subclientDb);
    DbProps built;
    if (Utils::ReadDbPropsFromDisk(workCopy, built).IsSuccess()) {
        m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "Subclient Db is already present. Returning [%s].",
                          subclientPath.c_str());
        job->SetWasDbSplit(true);
        return KeskError();
    }
    err = Utils::safeRmDir(workCopy, true, false);
    if (err.IsError()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Error while removing temporary database [%s]. Error [%s].",
                                       params.dbName.c_str(), err.GetText().c_str());
    }
    err = KeskDirectory::Create(workCopy, true);
    if (err.IsError()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Error while creating work path [%s]. Error [%s].",
                                       workCopy.c_str(), err.GetText().c_str());
    }

    m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), "Opening DB [%s] in read mode.", params.dbName.c_str());
    err = OpenDb(params, DBMODE_READ);
    if (err.IsError()) return err.Push(IDX_HERE);
    KeskError result = BuildSplitWorkCopy(source, subclientDb, afiles, workCopy);

    // The common tail, whatever the outcome.
    if (result.IsError()) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Unable to Split DB [%s] with err [%s].",
                          params.dbName.c_str(), result.GetText().c_str());
    }
    KeskError closed = CloseDb();
    if (closed.IsError()) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Unable to close DB [%s] with err [%s].",
                          params.dbName.c_str(), closed.GetText().c_str());
    }
    m_logger.DebugLvl(0, m_logger.getDebugLevel() >= 2 ? "SplitBackupsetSummary" : "", "Took [%lld] secs to Split DB [%s].",
                      static_cast<long long>(Utils::Clock::Now() - start), subclientDb.c_str());
    if (result.IsError()) return result.Push(IDX_HERE);
    return KeskError();
}

KeskError IdxFSApp::BuildSplitWorkCopy(const Indexing::DbProps& source, const std::string& subclientDb,
                                       const Utils::BitMappedValue& afiles, const std::string& workCopy) {
    const std::string dbName = m_jobInfo->GetDbName();
    CommonView* common = nullptr;
    KeskError err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);
    DbProps props(source);
    props.clear(DbProps::kViews);
    m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), "Started splitting tables for DB [%s].",
                      subclientDb.c_str());
    bool halfBuilt = false;
    for (auto sourceView : KeskCRef<DbProps>(source).get(DbProps::kViews)) {
        const std::string viewId = sourceView.get(Indexing::DbView::kViewId);
        Indexing::DbView keptView;
        keptView.set(Indexing::DbView::kViewId, viewId);
        keptView.set(Indexing::DbView::kViewType, sourceView.get(Indexing::DbView::kViewType));
        bool kept = false;
        for (auto component : sourceView.get(Indexing::DbView::kComponents)) {
            const std::string componentId = component.get(Indexing::DbComponent::kComponentId);
            bool empty = false;
            err = SplitComponent(viewId, componentId, afiles, workCopy, empty);
            if (err.IsError()) return err.Push(IDX_HERE);
            if (!halfBuilt) {
                halfBuilt = true;
                err = ReachSplitMoment(SplitMoment::kWorkCopyHalfBuilt, subclientDb);
                if (err.IsError()) return err.Push(IDX_HERE);
            }
            if (empty) {
                m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), "Empty component skipped [%s]",
                                  (workCopy + "/" + viewId + "/" + componentId).c_str());
                continue;
            }
            // The component's node and directory tables came whole with the copy of the index file.
            kept = true;
            keptView.edit(Indexing::DbView::kComponents).add(Indexing::DbComponent(component));
        }
        if (kept) props.edit(DbProps::kViews).add(std::move(keptView));
    }
    // The database-level tables: the copy of the index file when no component made it yet.
    bool unused = false;
    err = common->split(workCopy, afiles, unused);
    if (err.IsError()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to copy SimMetadata table from db [%s] to [%s]. Error [%s].",
                                       dbName.c_str(), workCopy.c_str(), err.GetText().c_str());
    }
    err = CloseDb();
    if (err.IsError()) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Unable to close DB [%s] with err [%s].",
                          dbName.c_str(), err.GetText().c_str());
    }
    // The copy stands alone and lies on the disk before the properties that declare it complete.
    err = IndexStore::SealCopy(workCopy);
    if (err.IsError()) return err.Push(IDX_HERE);
    RewriteSplitProps(source, subclientDb, props);
    err = Utils::DumpDbPropsToDisk(workCopy, props);
    if (err.IsError()) return err.Push(IDX_HERE);
    KeskDirectory::Sync(workCopy);
    m_jobInfo->SetWasDbSplit(true);
    return KeskError();
}

KeskError IdxFSApp::SplitComponent(const std::string& viewId, const std::string& componentId,
                                   const Utils::BitMappedValue& afiles, const std::string& workCopy, bool& empty) {
    const std::string dbName = m_jobInfo->GetDbName();
    m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), "Opening source DB component [%s] view [%s] in read mode.",
                      componentId.c_str(), viewId.c_str());
    DbView* view = nullptr;
    KeskError err = OpenDbView(viewId, componentId, view, true);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = view->check();
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string componentWorkPath = workCopy + "/" + viewId + "/" + componentId;
    err = KeskDirectory::Create(componentWorkPath, true);
    if (err.IsError()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Error while creating work path [%s]. Error [%s].",
                                       componentWorkPath.c_str(), err.GetText().c_str());
    }
    m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__),
                      "Started splitting component level tables for component [%s] for view [%s] in DB [%s].",
                      componentId.c_str(), viewId.c_str(), dbName.c_str());
    err = view->split(componentWorkPath, afiles, empty);
    m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), "Closing source DB component [%s] for view [%s] in Db [%s].",
                      componentId.c_str(), viewId.c_str(), dbName.c_str());
    (void)CloseDbView(viewId, componentId);  // always success
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
