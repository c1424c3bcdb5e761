// The index side of a backup-set split: which archive files belong to which subclient, and the
// building of one subclient's index as a work copy that the replacement later moves in place.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/Clock.h"
#include "base/IdxFileUtils.h"
#include "base/KeskCRC32.h"
#include "base/KeskDirectory.h"
#include "base/KeskFile.h"
#include "base/KeskPath.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/DbView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "maintenance/SplitMoments.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

using Indexing::DbProps;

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

// Beside each work copy, the state of the backup-set index it was built from.
constexpr const char* kSourceStampSuffix = ".source";

template <typename Value>
void AddToStamp(KeskCRC32& crc, Value value) {
    crc.UpdateCRC32(&value, sizeof value);
}

// Adds every row of the table, in id order, to the stamp: addRow adds the row's columns.
template <typename Table, typename AddRow>
KeskError AddRowsToStamp(Table& table, int idOrder, const char* what, uint64_t& rows, AddRow addRow) {
    auto row = table.NewCursor();
    table.ScanOrder(*row, idOrder, 0);
    for (; row->IsOK(); (*row)++, ++rows) addRow(*row);
    if (row->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, table, what);
    return KeskError();
}

// The state of the backup-set index a work copy is built from: its properties and its image and
// archive-file rows. A job played, committed or failed and an archive file aged between two splits
// change the rows; a live update, a retention run or a compaction that the properties record
// changes them. REQUIRES: the backup-set index is open.
KeskError SourceStampOf(CommonView& common, const DbProps& source, std::string& stamp) {
    std::string text;
    KeskError err;
    if (source.serialize(text, false, &err) != 0) return err.Push(IDX_HERE);
    KeskCRC32 crc;
    crc.UpdateCRC32(text.data(), text.size());
    uint64_t images = 0;
    err = AddRowsToStamp(*common.GetImageTable(), ImageTable::kById, "read images", images,
                         [&crc](ImageTableCursor& image) {
                             AddToStamp(crc, image.GetImageId());
                             AddToStamp(crc, image.GetJobId());
                             AddToStamp(crc, image.GetEndTime());
                             AddToStamp(crc, image.GetFlags());
                             AddToStamp(crc, image.GetState());
                         });
    if (err.IsError()) return err.Push(IDX_HERE);
    uint64_t afiles = 0;
    err = AddRowsToStamp(*common.GetArchiveFileTable(), ArchiveFileTable::kById, "read archive files", afiles,
                         [&crc](ArchiveFileTableCursor& afile) {
                             AddToStamp(crc, afile.GetAfileId());
                             AddToStamp(crc, afile.GetImageId());
                             AddToStamp(crc, afile.GetFlags());
                             AddToStamp(crc, afile.GetIdxFlags());
                         });
    if (err.IsError()) return err.Push(IDX_HERE);
    std::ostringstream out;
    out << "properties " << text.size() << " images " << images << " archive files " << afiles << " crc " << crc.GetCRC32();
    stamp = out.str();
    return KeskError();
}

// The stamp of the backup-set index as it is now, read through an open of its own.
KeskError CurrentStampOf(IdxFSApp& app, const db_params_t& params, const DbProps& source, std::string& stamp) {
    KeskError err = app.OpenDb(params, DBMODE_READ);
    if (err.IsError()) return err.Push(IDX_HERE);
    CommonView* common = nullptr;
    err = app.OpenCommonView(common);
    if (err.IsSuccess()) err = SourceStampOf(*common, source, stamp);
    KeskError closed = app.CloseDb();
    if (err.IsError()) return err.Push(IDX_HERE);
    if (closed.IsError()) return closed.Push(IDX_HERE);
    return KeskError();
}

// The work copy of a subclient, below the temporary root (the client's index temporary folder
// when the root is empty).
std::string WorkCopyOf(const std::string& tempRoot, const std::string& dbGroup, const std::string& subclientDb) {
    return KeskPath::Append(KeskPath::Append(KeskPath::Append(tempRoot, kSplitWorkArea), dbGroup), subclientDb);
}

// The stamp kept beside a work copy; empty when there is none.
std::string ReadStamp(const std::string& workCopy) {
    std::ifstream in(workCopy + kSourceStampSuffix);
    std::string stamp;
    std::getline(in, stamp);
    return stamp;
}

// Whether the subclient index in the group, when an earlier split that did not end moved it
// there, was built from the backup-set index as it is now. One that no split of this backup-set
// index left a stamp for is taken as current.
KeskError IsMovedInCopyCurrent(IdxFSApp& app, const std::string& clientName, const db_params_t& params,
                               const DbProps& source, const std::string& subclientDb, std::string tempRoot,
                               bool& current) {
    current = true;
    // Only the folder's name is wanted: it is not made.
    if (tempRoot.empty()) (void)IndexDirManager::Instance()->GetIndexTempDir(clientName, IndexDirManager::kIndexEngineType, tempRoot, false);
    const std::string kept = ReadStamp(WorkCopyOf(tempRoot, params.dbGroup, subclientDb));
    if (kept.empty()) return KeskError();
    std::string stamp;
    KeskError err = CurrentStampOf(app, params, source, stamp);
    if (err.IsError()) return err.Push(IDX_HERE);
    current = kept == stamp;
    return KeskError();
}

// Writes the stamp beside the work copy and makes it lasting, before the work copy is built: the
// copy's properties, written last, then find it on the disk.
KeskError WriteStamp(const std::string& workCopy, const std::string& stamp) {
    KeskFile file;
    KeskError err = file.Open(workCopy + kSourceStampSuffix, "wb");
    if (err.IsSuccess()) err = file.Write(stamp + "\n");
    if (err.IsSuccess()) err = file.Sync();
    if (err.IsSuccess()) err = file.Close();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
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
    err = IndexDirManager::Instance()->GetIndexDir(clientName, IndexDirManager::kIndexEngineType, indexDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string groupDir = KeskPath::Append(indexDir, params.dbGroup);
    const std::string backupSetPath = KeskPath::Append(groupDir, params.dbName);
    DbProps source;
    err = Utils::ReadDbPropsFromDisk(backupSetPath, source);
    if (err.IsError()) return err.Push(IDX_HERE);

    const std::string subclientPath = KeskPath::Append(groupDir, subclientDb);
    DbProps present;
    if (Utils::ReadDbPropsFromDisk(subclientPath, present).IsSuccess()) {
        bool current = true;
        err = IsMovedInCopyCurrent(*this, clientName, params, source, subclientDb, tempRoot, current);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (current) {
            m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "Subclient Db is already present. Returning [%s].",
                              subclientPath.c_str());
            return KeskError();
        }
        // Kept, it would lack what the backup-set index gained since, and lose it with that index.
        m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__),
                          "Subclient Db [%s] was put in place by a split that did not end, from an earlier state of DB "
                          "[%s]. Building it again.",
                          subclientPath.c_str(), params.dbName.c_str());
        err = IdxCTreeDbManager::Instance()->RemoveDatabase(db_params_t(params.dbGroup, subclientDb), true);
        if (err.IsError()) return err.Push(IDX_HERE);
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
        err = IndexDirManager::Instance()->GetIndexTempDir(clientName, IndexDirManager::kIndexEngineType, tempRoot, true);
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

    const std::string workCopy = WorkCopyOf(tempRoot, params.dbGroup, subclientDb);
    std::string stamp;
    err = CurrentStampOf(*this, params, source, stamp);
    if (err.IsError()) return err.Push(IDX_HERE);
    DbProps built;
    if (Utils::ReadDbPropsFromDisk(workCopy, built).IsSuccess()) {
        if (ReadStamp(workCopy) == stamp) {
            m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "Subclient Db is already present. Returning [%s].",
                              subclientPath.c_str());
            job->SetWasDbSplit(true);
            return KeskError();
        }
        // Reused, it would lack what the index gained since, and lose it with the backup-set index.
        m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__),
                          "Work copy [%s] was built from an earlier state of DB [%s]. Building it again.",
                          workCopy.c_str(), params.dbName.c_str());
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
    err = WriteStamp(workCopy, stamp);
    if (err.IsError()) return err.Push(IDX_HERE);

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
