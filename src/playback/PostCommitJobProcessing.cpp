// Post-commit processing of a backup job and the block-level synthetic-full check: the derived
// data of the index brought up to date once the job's items are in, under the database's
// job-end lock.
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/EvDebug.h"
#include "base/ScopeExit.h"
#include "core/AppTypes.h"
#include "core/BackupTypes.h"
#include "core/BinGuidStr.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbCache.h"
#include "foldersize/FolderSizeComputation.h"
#include "framework/BackupJobInfo.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "indexdb/JobCommitViewUpdates.h"
#include "messages/MessageClasses.h"
#include "playback/JobFolderSizes.h"
#include "playback/ManagementServerRequests.h"
#include "playback/PostCommitStubResolution.h"
#include "playback/UsageStats.h"

namespace I2 {

namespace {

constexpr const char* kDefaultViewId = "default";
// Application types whose block-level jobs never get the synthetic-full check (virtual machines).
constexpr AppTypes::AppType kNoBlockLevelCheckAppTypes[] = {AppTypes::kVCenter, AppTypes::kVirtualServer,
                                                              AppTypes::kVirtualMachine};

// The management server's form of an image's application GUID, which the image keeps as the
// subclient's GUID text of the job's stream; empty when that text is no GUID.
std::string ServerFormOfImageAppGuid(const std::string& text) {
    if (text.empty() || !BinGuidStr_t::IsValidText(text)) return std::string();
    const BinGuidStr_t guid(text);
    return ConvertIndexingToVQGuid(getGuidAsStr(std::string(guid.getBytes(), BinGuidStr_t::kSize)));
}

struct ViewComponents {
    std::string viewId;
    std::vector<std::string> componentIds;
};

// What one call of the post-commit processing works with.
struct PostCommitState {
    bool forced = false;  // the full folder-size computation runs at this commit
    // The archive files of the latest cycle were read: the job's own changes can keep sizes exact.
    bool cycleKnown = false;
    bool quotaOn = false;
    uint64_t quotaTotal = 0;
    std::set<unsigned int> latestCycleAfiles;          // filled when forced, and when it could be read
    std::map<std::string, uint64_t> extentSizes;       // component id -> bytes; first value wins
    bool syntheticFull = false;
};

// The views of the properties with their components, in list order.
std::vector<ViewComponents> ViewsOf(const Indexing::DbProps& props) {
    std::vector<ViewComponents> views;
    for (auto view : props.get(Indexing::DbProps::kViews)) {
        ViewComponents entry;
        entry.viewId = view.get(Indexing::DbView::kViewId);
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            entry.componentIds.push_back(component.get(Indexing::DbComponent::kComponentId));
        }
        views.push_back(std::move(entry));
    }
    return views;
}

bool RunsBlockLevelCheck(const BackupJobInfo& job) {
    if ((job.GetBkpType() & kBackupTypeBlockLevel) == 0) return false;
    return !AppTypes::IsIn(job.GetAppType(), kNoBlockLevelCheckAppTypes);
}


// The folder sizes of one component. Where only this job changed what they count since they were
// last made exact (jobSizes, when begun and its basis held), they are brought up to date from the
// job's changes: the same sizes a full computation writes, at the cost of the job. Otherwise a due
// full computation runs; when none is due the sizes stay as they are until one is, and no longer
// describe a basis.
KeskError UpdateFolderSizes(IdxFSApp& app, EvDebug& logger, const char* fn, FSView& fsView, const std::string& viewId,
                            const std::string& componentId, unsigned int imageId, JobFolderSizes* jobSizes,
                            const PostCommitState& state) {
    bool byJob = false;
    if (jobSizes != nullptr) {
        KeskError err = jobSizes->Apply(byJob);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (byJob) {
        logger.DebugLvl(4, fn, "Folder sizes of component [%s], view [%s] updated from the job's changes.",
                        componentId.c_str(), viewId.c_str());
    } else if (state.forced) {
        logger.DebugLvl(4, fn, "Performing folder size computation for component [%s], view [%s].",
                        componentId.c_str(), viewId.c_str());
        const int64_t startedMs = Utils::Clock::SteadyMs();
        KeskError err = app.DoFullFolderSizeComputation(imageId, &fsView, state.latestCycleAfiles);
        if (err.IsError()) return err.Push(IDX_HERE);
        logger.DebugLvl(1, fn, "Time spent in Full size computation sizes: [%lf] seconds.",
                        static_cast<double>(Utils::Clock::SteadyMs() - startedMs) / 1000.0);
    }
    KeskError err = byJob || state.forced ? KeepFolderSizeBasis(fsView, imageId, state.latestCycleAfiles)
                                          : fsView.ForgetFolderSizeBasis();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// The folder sizes of the job's changes, begun before the parent-folder pass so that they answer it
// from the folder reads they make anyway; null when they cannot be kept so (err tells a failure).
std::unique_ptr<JobFolderSizes> BeginJobFolderSizes(IdxFSApp& app, EvDebug& logger, FSView& fsView,
                                                    unsigned int imageId,
                                                    const std::vector<unsigned int>& archiveFileIds,
                                                    const PostCommitState& state, KeskError& err) {
    err = KeskError();
    if (!state.cycleKnown || !fsView.IsSizeCalcRequired()) return nullptr;
    auto sizes = std::make_unique<JobFolderSizes>(app, logger, fsView, imageId, archiveFileIds,
                                                  state.latestCycleAfiles);
    bool holds = false;
    err = sizes->Begin(holds);
    if (err.IsError()) {
        err.Push(IDX_HERE);
        return nullptr;
    }
    return holds ? std::move(sizes) : nullptr;
}

// Steps c-f for one opened component. A failure of the parent properties, the volume size or
// the full folder sizes is logged and ends the component's work; the view size failing ends the
// quota for the rest of the call.
void UpdateComponent(IdxFSApp& app, EvDebug& logger, const char* fn, FSView& fsView, const std::string& viewId,
                     const std::string& componentId, unsigned int imageId,
                     const std::vector<unsigned int>& archiveFileIds, const BackupJobInfo& job,
                     PostCommitState& state) {
    // A failure to read the sizes' basis ends the component's work where the sizes would be written.
    KeskError sizesErr;
    std::unique_ptr<JobFolderSizes> jobSizes = BeginJobFolderSizes(app, logger, fsView, imageId, archiveFileIds,
                                                                   state, sizesErr);
    // Without the job's changes to go by, the due full computation reads every version: those the
    // commit's unit began with are read from now on, on a connection of their own, beside the steps
    // before it; the computation reads what those steps add. Dropped at the component's end if the
    // computation did not take it.
    const ScopeExit dropUntaken([&app] { app.DropFolderScanAhead(); });
    if (state.forced && jobSizes == nullptr && sizesErr.IsSuccess() && fsView.IsSizeCalcRequired()) {
        app.BeginFolderScanAhead(imageId, fsView, state.latestCycleAfiles);
    }
    KeskError err = UpdateParentPropertiesOnJobCommit(fsView, imageId, job.GetEndTime(), archiveFileIds,
                                                      app.getDelimiter(), app.getIsCaseSensitive(),
                                                      state.syntheticFull, jobSizes.get());
    if (err.IsError()) {
        logger.DebugLvl(-2, fn, "Error [%s] occurred while updating Parent properties.", err.GetText().c_str());
        return;
    }
    auto extentSize = state.extentSizes.find(componentId);
    if (viewId == kDefaultViewId && extentSize != state.extentSizes.end()) {
        err = UpdateExtentVolAppSize(fsView, extentSize->second, archiveFileIds);
        if (err.IsError()) {
            logger.DebugLvl(-2, fn, "Error [%s] occurred while updating mount point app size for extents.",
                            err.GetText().c_str());
            return;
        }
    }
    if (!fsView.IsSizeCalcRequired()) return;
    err = sizesErr.IsError() ? sizesErr.Push(IDX_HERE)
                             : UpdateFolderSizes(app, logger, fn, fsView, viewId, componentId, imageId, jobSizes.get(), state);
    if (err.IsError()) {
        logger.DebugLvl(-2, fn, "Error [%s] occurred while updating folder sizes.", err.GetText().c_str());
        return;
    }
    if (!state.quotaOn) return;
    uint64_t size = 0;
    err = fsView.GetViewSize(size);
    if (err.IsError()) {
        logger.DebugLvl(0, fn,
                        "Root node is not found in the version table for component index [%s]. Quota size will not "
                        "be updated into Velmar database.",
                        componentId.c_str());
        state.quotaOn = false;
        return;
    }
    state.quotaTotal += size;
}

// One file-system view and component: opened, updated, flushed and closed. Stops on a failed open
// or flush, and with 1003 when the job is to quit.
KeskError PostCommitComponent(IdxFSApp& app, EvDebug& logger, const std::string& viewId,
                              const std::string& componentId, unsigned int imageId,
                              const std::vector<unsigned int>& archiveFileIds, const BackupJobInfo& job,
                              PostCommitState& state) {
    const char* fn = logger.CallerName(__PRETTY_FUNCTION__);
    FSView* fsView = nullptr;
    KeskError err = app.OpenFsView(viewId, componentId, fsView);
    if (err.IsError()) return err.Push(IDX_HERE);
    logger.DebugLvl(4, fn, "Performing computation for component [%s], view [%s].", componentId.c_str(),
                    viewId.c_str());
    UpdateComponent(app, logger, fn, *fsView, viewId, componentId, imageId, archiveFileIds, job, state);

    logger.DebugLvl(4, fn, "Flushing accelerators for component [%s], view [%s]", componentId.c_str(),
                    viewId.c_str());
    KeskError flushErr = FlushAccelerators(*fsView);
    (void)app.CloseDbView(viewId, componentId);  // always succeeds
    if (flushErr.IsError()) return flushErr.Push(IDX_HERE);
    if (job.ShouldQuitJob()) return IndexingJobInfo::QuitError(IDX_HERE);
    return KeskError();
}

}  // namespace

KeskError IdxFSApp::PostCommitJobProcessing(unsigned int imageId, std::vector<unsigned int>& archiveFileIds,
                                            DbCache* dbCache) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    auto* job = dynamic_cast<BackupJobInfo*>(m_jobInfo);
    if (job == nullptr || dbCache == nullptr) {
        m_logger.DebugLvl(-2, fn, "Post-commit processing needs a backup job and its database cache");
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    }
    RecursiveMutexLock jobEndLock(dbCache->GetJobEndProcessingLock());
    m_logger.DebugLvl(5, fn, "START");

    int incompleteLargeFiles = 0;
    KeskError err = DoLargeFileValidation(job, dbCache, imageId, incompleteLargeFiles);
    if (err.IsError()) return err.Push(IDX_HERE);

    const Indexing::DbProps props = dbCache->GetDbProps();
    PostCommitState state;
    state.syntheticFull = (job->GetBkpType() & kBackupTypeSyntheticFull) != 0;
    bool resolveStubs = false;
    if (!job->ShouldSkipJobEndProcessing()) {
        int days = 0;
        if (IsFullSizeComputationDue(props, Utils::Clock::Now(), days)) {
            m_logger.DebugLvl(5, fn, "[%d] days passed since last Full size computation, Forcing full size computation",
                              days);
            state.forced = true;
        }
        // The potentially dangling stubs are resolved once the job's commit is durable (below).
        resolveStubs = true;
    }
    state.quotaOn = CheckApptypeForQuota(getAppType()) && !job->ShouldSkipJobEndProcessing();

    CommonView* commonView = nullptr;
    if (state.forced) {
        err = OpenCommonView(commonView);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = commonView->GetLatestCycleAfileId(imageId, state.latestCycleAfiles, false);
        if (err.IsError()) return err.Push(IDX_HERE);
        state.cycleKnown = true;
    } else if (OpenCommonView(commonView).IsSuccess()) {
        // Not needed by this commit: without it the sizes are left for the next full computation.
        state.cycleKnown = commonView->GetLatestCycleAfileId(imageId, state.latestCycleAfiles, false).IsSuccess();
    } else {
        commonView = nullptr;
    }
    if (job->isContainsDelayedCatalogFlag()) {
        if (commonView == nullptr) {
            err = OpenCommonView(commonView);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        err = MarkImageAsCataloged(*commonView, imageId);
        if (err.IsError()) return err.Push(IDX_HERE);
    }

    const std::vector<ViewComponents> views = ViewsOf(props);
    for (const ViewComponents& view : views) {
        if (view.viewId != kExtentViewId) continue;
        for (const std::string& componentId : view.componentIds) {
            ExtentView* extentView = nullptr;
            err = OpenExtentView(view.viewId, componentId, extentView, true);
            if (err.IsError()) return err.Push(IDX_HERE);
            uint64_t size = 0;
            // Its result is not needed: a size that could not be computed stays 0 and is not used.
            (void)ComputeExtentFolderSize(*extentView, imageId, size);
            if (size != 0) state.extentSizes.emplace(componentId, size);
        }
    }

    for (const ViewComponents& view : views) {
        if (!IsFsView(view.viewId)) {
            m_logger.DebugLvl(0, fn, "view [%s] is skipped", view.viewId.c_str());
            continue;
        }
        for (const std::string& componentId : view.componentIds) {
            err = PostCommitComponent(*this, m_logger, view.viewId, componentId, imageId, archiveFileIds, *job, state);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }

    // A failed write leaves the computation due: it is forced again at the next commit.
    if (state.forced) (void)ChangePropsAfterIndexCommit(*dbCache, &DbCache::StampFullSizeComputation);
    // What follows tells others about the job (properties, statistics, the management server): it
    // must not run before the index changes above are committed, and it is not undone with them.
    auto tellOthers = [this, job, dbCache, incompleteLargeFiles, state, fn, resolveStubs,
                       afileIds = archiveFileIds]() -> KeskError {
        if (resolveStubs) {
            // In units of the resolver's own, after the job's: a stub that cannot be resolved never
            // undoes the job's commit, and stays potentially dangling for the next commit.
            RecursiveMutexLock jobEnd(dbCache->GetJobEndProcessingLock());
            KeskError stubsErr = PostCommitStubResolution::Run(*this, afileIds);
            if (stubsErr.IsError()) return stubsErr.Push(IDX_HERE);
        }
        if (incompleteLargeFiles != 0 && job->GetSkipLargeFileTrueUp()) {
            m_logger.DebugLvl(0, fn,
                              "[%d] large files are marked as incomplete.Option to skip updating VQ is present.",
                              incompleteLargeFiles);
        } else if (incompleteLargeFiles != 0) {
            m_logger.DebugLvl(0, fn,
                              "[%d] large files are marked as incomplete.We will set property to validate large "
                              "files in VQ.",
                              incompleteLargeFiles);
            KeskError propertyErr = ManagementServerRequests::Instance()->SetValidateLargeFilesProperty(
                job->GetAppGUID(), job->GetJobId());
            if (propertyErr.IsError()) m_logger.DebugLvl(0, fn, "Error [%s]", propertyErr.GetText().c_str());
        }
        if (state.quotaOn) {
            m_logger.DebugLvl(5, fn, "Quota size calculated as [%llu] bytes.",
                              static_cast<unsigned long long>(state.quotaTotal));
            // Neither result changes the commit: the server hears again at the next job's commit.
            (void)SendFileSystemUsage(job, state.quotaTotal);
            (void)SendPlaybackStats(job, state.quotaTotal);
        }
        KeskError reportErr = CreateJobStatsReport(dbCache, state.quotaTotal, state.quotaOn ? 0 : 2);
        if (reportErr.IsError()) {
            m_logger.DebugLvl(-2, fn, "Failed to create job stats report with error %s", reportErr.GetText().c_str());
        }
        if (RunsBlockLevelCheck(*job)) {
            KeskError checkErr = CheckForBlockLevelSynthFullDataDrop(dbCache);
            if (checkErr.IsError()) return checkErr.Push(IDX_HERE);
        }
        m_logger.DebugLvl(5, fn, "END");
        return KeskError();
    };
    return AfterIndexCommit(tellOthers);
}

KeskError IdxFSApp::CheckForBlockLevelSynthFullDataDrop(DbCache* dbCache) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (dbCache == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    const Indexing::DbProps props = dbCache->GetDbProps();
    if (props.get(Indexing::DbProps::kCheckForBlockLevelSynthFullDataDrop) == 0) return KeskError();

    m_logger.DebugLvl(-1, fn, "Processing check for jobtype mismatch for block level synthfull for dbpath :[%s]",
                      dbCache->GetPath().c_str());
    CommonView* commonView = nullptr;
    KeskError err = OpenCommonView(commonView);
    if (err.IsError()) return err.Push(IDX_HERE);

    ImageTable& images = *commonView->GetImageTable();
    auto image = images.NewCursor();
    images.ScanOrder(*image, ImageTable::kByJobOrbinType, 0);  // ascending by job, installation, type
    uint32_t previousType = 0;
    uint64_t previousJob = 0;
    uint32_t previousOrbin = 0;
    std::set<std::string> handledApps;
    bool resetFailed = false;
    for (; image->IsOK(); (*image)++) {
        const uint32_t type = image->GetType();
        const std::string appGuid = image->GetAppGuid();
        if ((type & kBackupTypeBlockLevel) == 0 || handledApps.count(appGuid) != 0) continue;
        const bool sameJob = image->GetJobId() == previousJob && image->GetOrbinNumber() == previousOrbin;
        if (sameJob && ((previousType | type) & kBackupTypeSyntheticFull) != 0) {
            m_logger.DebugLvl(-1, fn,
                              "Found multiple entries for a job in image table for blocklevel synthfull for jobId : "
                              "[%lld] backuptype : [%lld]",
                              static_cast<long long>(image->GetJobId()), static_cast<long long>(type));
            const std::string serverGuid = ServerFormOfImageAppGuid(appGuid);
            handledApps.insert(appGuid);
            // No server knows an application by such a name: nothing to reset, nothing to retry.
            err = serverGuid.empty() ? KeskError() : ManagementServerRequests::Instance()->ResetLastBackupTime(serverGuid);
            if (serverGuid.empty()) {
                m_logger.DebugLvl(-2, fn, "Application GUID [%s] is not a GUID, its last backup time is not reset",
                                  appGuid.c_str());
            }
            if (err.IsError()) {
                m_logger.DebugLvl(-2, fn, "Reset last backuptime failed with err : [%s]", err.GetText().c_str());
                resetFailed = true;
                break;
            }
        }
        previousType = type;
        previousJob = image->GetJobId();
        previousOrbin = image->GetOrbinNumber();
    }
    if (image->GetErrorCode() == kCursorFailed) {
        // An unreadable image table leaves the check requested for the next commit.
        m_logger.DebugLvl(-2, fn, "Unable to read the image table of [%s]", dbCache->GetPath().c_str());
        return KeskError();
    }
    if (!resetFailed) (void)dbCache->UpdateCheckForBlockLevelSynthFullDataDrop(false);  // retried next commit
    return KeskError();
}

}  // namespace I2
