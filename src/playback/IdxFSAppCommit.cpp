// IdxFSApp: the job end processing of a backup job on its open database: the job's image is ended
// (after its archive files, deferred commands and post-commit work), the last played job and the
// playback time are recorded in the database cache and the properties are written to disk.
#include <vector>

#include "base/Clock.h"
#include "base/ScopeExit.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "indexdb/JobCommitViewUpdates.h"
#include "indexdb/PendingJobWork.h"
#include "indexdb/VersionGuids.h"
#include "messages/MessageClasses.h"
#include "playback/JobImages.h"

namespace I2 {

namespace {

// Backup-type bits of a full and of a synthetic full job.

// DbProps field 46 (playbackStats) and its field 1 (totalFilesInIndex).

// The steps of one job's end processing; each failure ends it with its error.
class JobEndProcessing {
public:
    JobEndProcessing(IdxFSApp& app, BackupJobInfo& job, EvDebug& log, const char* fn)
        : m_app(app), m_job(job), m_log(log), m_fn(fn) {}

    KeskError Run() {
        DbCache* dbCache = nullptr;
        KeskError err = IdxCTreeDbManager::Instance()->GetDbCache(m_app.getDBParams(), dbCache);
        if (err.IsError()) return err.Push(IDX_HERE);
        CommonView* common = nullptr;
        err = m_app.OpenCommonView(common);
        if (err.IsError()) return err.Push(IDX_HERE);
        JobImages images(*common);

        // The job ends when it is committed: its job-commit file may have come before its last logs.
        if (m_job.GetEndTime() == 0) m_job.SetEndTime(static_cast<uint32_t>(Utils::Clock::Now()));
        const uint64_t jobId = m_job.GetJobId();
        uint32_t imageId = images.GetImageId(jobId, m_job.GetOrbinNumber(), m_job.GetBkpType());
        if (imageId == 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                           "Failed to find image for job id [%llu] backup type [%u] orbin number [%u]",
                                           static_cast<unsigned long long>(jobId), m_job.GetBkpType(),
                                           m_job.GetOrbinNumber());
        }
        const bool imageCommitted = m_app.isImageCommitted(imageId, true);
        const bool catalogPending = m_job.isContainsDelayedCatalogFlag() && !m_app.isImageCommittedForCatalog(imageId, true);

        // The commit's index changes (copies, parent-folder versions, folder sizes, the image's end)
        // are one unit: a crash or a failure leaves all or none of them, and the unit syncs once
        // whatever the number of items. What tells others about the job waits for its commit.
        m_store = common->GetStoreShared();
        IndexTransaction unit(m_store);
        err = unit.Begin();
        if (err.IsError()) return err.Push(IDX_HERE);
        m_changesAtBegin = m_store->RowChangeCount();
        const ScopeExit dropUnlessRun([this] { m_app.DropAfterIndexCommit(); });

        if (imageCommitted && !catalogPending) {
            m_log.DebugLvl(0, m_fn, "Skipping job end processing for job [%llu] as image [%u] is commited",
                           static_cast<unsigned long long>(jobId), imageId);
        } else {
            err = ProcessImageMergingBesideScan(images, imageId, dbCache);
            if (err.IsError()) return err.Push(IDX_HERE);
        }

        imageId = images.EndImage(m_job);
        if (imageId == 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Got bad image id for job id [%llu]",
                                           static_cast<unsigned long long>(jobId));
        }
        if (catalogPending) MarkCataloged(*common, imageId);
        err = images.UpdateCurrentItemCount(imageId);
        if (err.IsError()) return err.Push(IDX_HERE);
        // What the job's logs and job-commit file kept for this commit is done with once it commits.
        err = PendingJobWork::Clear(*m_store, m_job.GetIdentifier());
        if (err.IsError()) return err.Push(IDX_HERE);
        // The versions and nodes played since the last merge join the GUID searches' sorted parts, in
        // the commit's own unit, once they are enough to pay for it: the work is the jobs', done once
        // for several small ones, never at every log.
        err = RowGuidSet::MergeWhereDue(*m_store);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = unit.Commit();
        if (err.IsError()) return err.Push(IDX_HERE);

        // Counted once, from the committed index, before the work after the commit: the
        // job-statistics row and the playback statistics read the index's file total from the
        // properties on disk, so it must count this job, deferred commands included. Counting and
        // writing are one step under the properties' lock, so of two jobs committing at once the
        // one written last counts the other's items too.
        KeskError counted = CountJobFilesInProperties(images, imageId, *dbCache);
        m_app.RunAfterIndexCommit();
        RecordInCache(*dbCache);
        if (counted.IsError()) return counted.Push(IDX_HERE);
        return KeskError();
    }

private:
    // ProcessImage, with the GUID merge offered to a full folder-size computation of the job's
    // commit: the merge writes only the GUID tables and reads only the versions' and nodes' GUIDs,
    // none of which the computation reads, so while its scan reads the versions on a connection of
    // its own the merge runs on the writer. The merge below then finds nothing left to do.
    KeskError ProcessImageMergingBesideScan(JobImages& images, uint32_t imageId, DbCache* dbCache) {
        KeskError merged;
        m_app.SetWorkBesideFolderScan([&] { merged = RowGuidSet::MergeWhereDue(*m_store); }, m_changesAtBegin);
        const ScopeExit forget([this] { m_app.SetWorkBesideFolderScan(nullptr, 0); });
        KeskError err = ProcessImage(images, imageId, dbCache);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (merged.IsError()) return merged.Push(IDX_HERE);
        return KeskError();
    }

    // The archive files, the deferred commands and the post-commit work of an image still to end.
    KeskError ProcessImage(JobImages& images, uint32_t imageId, DbCache* dbCache) {
        // The job's archive files are those the index recorded for its image, whether the image is
        // still open or only its catalog is pending.
        std::vector<unsigned int> afileIds;
        KeskError err = images.GetAfileIdsOfImage(imageId, afileIds);
        if (err.IsError()) return err.Push(IDX_HERE);

        std::vector<std::string> commands;
        err = PendingJobWork::ReadCommands(*m_store, m_job.GetIdentifier(), commands);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (!commands.empty()) m_log.DebugLvl(-1, m_fn, "Processing post job commands for image [%u]", imageId);
        for (const std::string& bytes : commands) {
            Indexing::IdxCommand deferred;
            KeskError unreadable;
            if (deferred.UnserializeBinary(bytes.data(), bytes.size(), &unreadable) != 0) {
                // Written by this process from a command it had read: only a damaged file gets here.
                m_log.DebugLvl(-1, m_fn, "Skipping an unreadable post job command for image [%u]: %s", imageId,
                               unreadable.GetText().c_str());
                continue;
            }
            // A deferred command that fails leaves its own trace and none of its changes; the others
            // still run.
            IndexTransaction step(m_store);
            if (step.Begin().IsSuccess() && m_app.PlayCommandDefferred(imageId, &deferred, dbCache).IsSuccess()) {
                (void)step.Commit();
            }
        }

        err = m_app.PostCommitJobProcessing(imageId, afileIds, dbCache);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }

    // The index's item total: its current items once this job's image has ended, counted from the
    // index itself, so that what a failed or killed job left, or sent twice, never counts.
    KeskError CountJobFilesInProperties(JobImages& images, uint32_t imageId, DbCache& dbCache) {
        // Counted and written as one step: another job of the database may commit at the same time.
        // The changes the commit's work held for after it go into the same write.
        const std::vector<IdxFSApp::PropsChange> held = m_app.TakePropsAfterIndexCommit();
        KeskError counted;
        KeskError err = dbCache.ChangeDbProps([&](Indexing::DbProps& props) {
            for (const IdxFSApp::PropsChange& change : held) change(props);
            // The retention routine's trigger weighs the items added since its last run, the
            // compaction criteria those added since the last compaction (compactionAuxCounter).
            const auto added = static_cast<int64_t>(m_job.GetAddedItemsCount());
            props.set(Indexing::DbProps::kItemsAddedSinceRetentionRoutine,
                      props.get(Indexing::DbProps::kItemsAddedSinceRetentionRoutine) + added);
            props.set(Indexing::DbProps::kCompactionAuxCounter,
                      props.get(Indexing::DbProps::kCompactionAuxCounter) + added);
            uint64_t total = 0;
            counted = images.CountCurrentItems(imageId, total);
            if (counted.IsError()) return;  // the total stays as it was
            auto stats = props.edit(Indexing::DbProps::kPlaybackStats);
            stats.set(Indexing::DbPlaybackStats::kTotalFilesInIndex, static_cast<int64_t>(total));
        });
        if (counted.IsError()) return counted.Push(IDX_HERE);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }

    void MarkCataloged(CommonView& common, uint32_t imageId) {
        const unsigned long long jobId = m_job.GetJobId();
        KeskError err = MarkImageAsCataloged(common, imageId);
        if (err.IsSuccess()) {
            m_log.DebugLvl(0, m_fn, "Marked job [%llu] as cataloged for image [%u].", jobId, imageId);
        } else {
            m_log.DebugLvl(-2, m_fn, "Warning: unable to mark Job [%llu] as cataloged with message [%s].", jobId,
                           err.GetText().c_str());
        }
    }

    void RecordInCache(DbCache& dbCache) {
        const uint64_t jobId = m_job.GetJobId();
        const std::string appGuid = m_job.GetAppGUID();
        m_log.DebugLvl(5, m_fn, "Setting latest Job as [%llu] and logAFileCtime as [%u] for appGuid [%s]",
                       static_cast<unsigned long long>(jobId), m_job.GetLogAfileCtime(), appGuid.c_str());
        dbCache.UpdateLastPlayedJobInfo(jobId, m_job.GetLogAfileCtime(), appGuid, m_job.GetAddedItemsCount(),
                                        m_job.GetStartTime(), (m_job.GetBkpType() & kBackupTypeFullMask) != 0);
        dbCache.UpdatePlaybackTime(m_job.GetAddedItemsCount(), static_cast<double>(m_job.GetTime()), true);
        dbCache.UpdateDBLoad(m_app.GetDBLoad());
    }

    IdxFSApp& m_app;
    BackupJobInfo& m_job;
    EvDebug& m_log;
    const char* m_fn;
    std::shared_ptr<IndexStore> m_store;  // of the common view, for the commit's units
    int64_t m_changesAtBegin = 0;          // m_store's RowChangeCount when the commit's unit began
};

}  // namespace

namespace {

bool IndexUnitOpen(const std::map<std::string, std::shared_ptr<DbView>>& views) {
    auto common = views.find(kCommonViewId);
    return common != views.end() && common->second && common->second->IsOpen() &&
           common->second->GetStore()->InTransaction();
}

KeskError MakePropsChanges(DbCache& dbCache, const std::vector<IdxFSApp::PropsChange>& changes) {
    return dbCache.ChangeDbProps([&changes](Indexing::DbProps& props) {
        for (const IdxFSApp::PropsChange& change : changes) change(props);
    });
}

}  // namespace

KeskError IdxFSApp::AfterIndexCommit(std::function<KeskError()> work) {
    if (!IndexUnitOpen(m_dbViews)) return work();
    m_afterIndexCommit.push_back(std::move(work));
    return KeskError();
}

KeskError IdxFSApp::ChangePropsAfterIndexCommit(DbCache& dbCache, PropsChange change) {
    if (!IndexUnitOpen(m_dbViews)) return MakePropsChanges(dbCache, {std::move(change)});
    m_propsAfterIndexCommit.push_back(std::move(change));
    m_propsAfterIndexCommitCache = &dbCache;
    return KeskError();
}

std::vector<IdxFSApp::PropsChange> IdxFSApp::TakePropsAfterIndexCommit() {
    std::vector<PropsChange> changes;
    changes.swap(m_propsAfterIndexCommit);
    return changes;
}

void IdxFSApp::RunAfterIndexCommit() {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    // Changes that no write after the commit took are written before the work that may read them.
    const std::vector<PropsChange> changes = TakePropsAfterIndexCommit();
    if (!changes.empty()) {
        KeskError err = MakePropsChanges(*m_propsAfterIndexCommitCache, changes);
        if (err.IsError()) m_logger.DebugLvl(-2, fn, "Work after the commit failed [%s]", err.GetText().c_str());
    }
    std::vector<std::function<KeskError()>> work;
    work.swap(m_afterIndexCommit);
    for (auto& step : work) {
        KeskError err = step();
        // The index is committed whatever these say.
        if (err.IsError()) m_logger.DebugLvl(-2, fn, "Work after the commit failed [%s]", err.GetText().c_str());
    }
}

KeskError IdxFSApp::CommitJob() {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    auto* job = dynamic_cast<BackupJobInfo*>(GetJobInfoObject());
    KeskError err;
    if (job == nullptr) {
        err = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No backup job information to commit");
    } else {
        err = JobEndProcessing(*this, *job, m_logger, fn).Run();
    }
    if (err.IsError()) {
        m_logger.DebugLvl(-1, fn, "Error in Job end processing with error [%s]", err.GetText().c_str());
        return err.Push(IDX_HERE);
    }
    m_logger.DebugLvl(5, fn, "Job end processing done.");
    return KeskError();
}

}  // namespace I2
