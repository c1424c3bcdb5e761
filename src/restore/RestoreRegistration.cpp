/*
 * Connects the restore operations to the browse dispatch: RegisterRestore binds an operation code
 * to a function that takes the run's request, state and handler and passes them on to the
 * application object. Those that deliver items through a RestoreResultProcessor first go through
 * StartRestore, which either answers from a cached result, so that the function ends there, or
 * leaves the processor ready to be handed on. The synthetic full takes another path, putting its
 * vector directory into the session's cache before qualification starts. List media and reference
 * copy need neither and forward directly.
 */
#include "restore/RestoreRegistration.h"

#include <string>

#include "base/KeskPath.h"
#include "browse/QueryConverters.h"
#include "core/BrowseOperations.h"
#include "core/BrowseRequestView.h"
#include "core/IdxFSApp.h"
#include "core/TapzoRestore.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/RestoreResultProcessor.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"
#include "results/BrowseInfo.h"
#include "results/SessionCache.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using BrowseRequestView::TargetOf;

// Builds the query for mount points less the excluded paths. With two exclusions whose terms are A
// and B the text is "mountpoint:true AND_NOTIN l_path:{A,B}".
std::string TapzoVolumeRestoreQuery(BrowseRequest& request, char separator) {
    std::string query = "mountpoint:true";
    const auto excluded = request.get(BrowseRequest::kExcludedPaths);
    // Without exclusions the query ends here, so an empty list "{}" is never written.
    if (excluded.begin() == excluded.end()) return query;
    query += " AND_NOTIN l_path:{";
    bool first = true;
    for (auto path : excluded) {
        if (!first) query += ",";
        first = false;
        query += QueryPathTerm(path.get(databrowse::BrowsePath::kPath), separator, true);
    }
    return query + "}";
}

// A restore's start: answered from the session's cached finished result of the same request
// (answered), or its processor made ready to take the restore's items. The directory keys the
// session's finished result; a restore answered here writes no vector, so nothing is made in the
// home.
KeskError StartRestore(BrowseOperationRun& run, bool withSubfolder, bool& answered,
                       RestoreResultProcessor& processor) {
    const auto target = TargetOf(run.request);
    const std::string clientName = run.request.get(BrowseRequest::kClient).get(KeskEntities::ClientEntity::kClientName);
    const uint64_t jobId = static_cast<uint64_t>(target.get(databrowse::IndexTarget::kJob));
    std::string dir;
    KeskError err = IndexDirManager::Instance()->GetRstVecDir(clientName, IndexDirManager::kIndexEngineType, jobId,
                                                              target.get(databrowse::IndexTarget::kRestoreVectorDir),
                                                              dir, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string subfolder =
        run.request.get(BrowseRequest::kAdvancedConfig).get(databrowse::BrowseAdvancedConfig::kRestoreVectorSubfolder);
    // Only the volume restore asks for the subfolder. As the directory keys the finished result,
    // requests that differ in their subfolder do not share one there.
    if (withSubfolder && !subfolder.empty()) dir = KeskPath::Append(dir, subfolder);
    // A long restore's sort spills to the home's temporary directory, made only if it does.
    std::string tempDir;
    err = IndexDirManager::Instance()->GetIndexTempDir(clientName, IndexDirManager::kIndexEngineType, tempDir, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    processor.SetSpillDirectory(tempDir);
    bool cached = false;
    err = processor.Initialize(run.request, run.handler, run.app.GetJobInfoObject(), dir, cached);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Set before the cache info is sent, so answered can be true together with an error; callers
    // have to look at the error as well.
    answered = cached;
    if (!cached) return KeskError();
    err = processor.SendRestoreResultCacheInfo(run.handler);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError RunRestore(BrowseOperationRun& run) {
    RestoreResultProcessor processor;
    bool answered = false;
    KeskError err = StartRestore(run, false, answered, processor);
    // Covers both early ends: an error is passed on, and for an answered restore err is a success,
    // which is the right result to return.
    if (err.IsError() || answered) return err;
    run.app.FormRestoreQuery(run.state, run.request, false);
    err = run.app.Restore(run.state, run.request, run.handler, processor);
    // Set after the restore whether it succeeded or failed, as err is returned only afterwards.
    run.dropAtOnce = true;
    return err;
}

// Forms no restore query: the run's state goes to ViewAllVersions as it came, with the processor
// added to receive the versions.
KeskError RunRestoreAllVersions(BrowseOperationRun& run) {
    RestoreResultProcessor processor;
    bool answered = false;
    KeskError err = StartRestore(run, false, answered, processor);
    if (err.IsError() || answered) return err;
    return run.app.ViewAllVersions(run.state, run.request, run.handler, run.operation, &processor);
}

KeskError RunSyntheticFull(BrowseOperationRun& run) {
    const auto target = TargetOf(run.request);
    const std::string clientName = run.request.get(BrowseRequest::kClient).get(KeskEntities::ClientEntity::kClientName);
    const uint64_t jobId = static_cast<uint64_t>(target.get(databrowse::IndexTarget::kJob));
    std::string dir;
    KeskError err = IndexDirManager::Instance()->GetRstVecDir(clientName, IndexDirManager::kIndexEngineType, jobId, dir);
    if (err.IsError()) return err.Push(IDX_HERE);
    // The cast also gives null when the run has no cache at all, so the check below covers both
    // cases and the later uses of run.cache can rely on it.
    auto* restoreCache = dynamic_cast<RestoreSessionCache*>(run.cache);
    if (restoreCache == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get Session Cache");
    // The directory has to be in the cache before the qualification below, which is not given it
    // as an argument.
    restoreCache->SetRstVectorPath(dir);
    bool blockLevel = false;
    // One block-level job among the images is enough: false, true, false gives true, and no jobs
    // at all gives false.
    for (const auto& [guid, job] : run.cache->getVersionFilter().imageFilter.jobs) blockLevel |= job.isBlockLevel;
    err = run.app.QualifyForSyntheticFull(run.request, run.handler, blockLevel);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError RunListMedia(BrowseOperationRun& run) {
    run.app.FormRestoreQuery(run.state, run.request, false);
    return run.app.ListMedia(run.state, run.request, run.handler, BROWSE_OP_LIST_MEDIA);
}

KeskError RunReferenceCopy(BrowseOperationRun& run) {
    return run.app.ReferenceCopy(run.state, run.request, run.handler);
}

// The query depends on the kind of request: for volumes, the mount point query replaces the
// state's text; otherwise the usual restore query is formed. Both then take the same Restore call.
KeskError RunVolumeTapzoRestore(BrowseOperationRun& run) {
    RestoreResultProcessor processor;
    bool answered = false;
    KeskError err = StartRestore(run, true, answered, processor);
    if (err.IsError() || answered) return err;
    const char separator = run.app.getDelimiter();
    if (IsTapzoRestoreForVolumes(run.request, separator)) {
        run.state.queryText = TapzoVolumeRestoreQuery(run.request, separator);
        run.logger.DebugLvl(-1, run.caller, "This is volume browse for tapzo restore, query [%s]",
                            run.state.queryText.c_str());
    } else {
        run.app.FormRestoreQuery(run.state, run.request, false);
    }
    return run.app.Restore(run.state, run.request, run.handler, processor);
}

KeskError RunLiveRestore(BrowseOperationRun& run) {
    RestoreResultProcessor processor;
    bool answered = false;
    KeskError err = StartRestore(run, false, answered, processor);
    if (err.IsError()) return err;
    // Kept apart from the error test because an answered live restore also sets dropAtOnce; one
    // that really runs leaves it unchanged here.
    if (answered) {
        run.dropAtOnce = true;
        return err;
    }
    return run.app.DoLiveRestore(run.request, run.handler, processor);
}

}  // namespace

// Each function has the same signature, a BrowseOperationRun in and a KeskError out; a new
// operation needs such a function and a line here.
void RegisterRestore() {
    BrowseOperations::Register(BROWSE_OP_RESTORE, RunRestore);
    BrowseOperations::Register(BROWSE_OP_RESTORE_ALL_VERSIONS, RunRestoreAllVersions);
    BrowseOperations::Register(BROWSE_OP_SYNTHETIC_FULL, RunSyntheticFull);
    BrowseOperations::Register(BROWSE_OP_LIST_MEDIA, RunListMedia);
    BrowseOperations::Register(BROWSE_OP_REFERENCE_COPY, RunReferenceCopy);
    BrowseOperations::Register(BROWSE_OP_VOLUME_TAPZO_RESTORE, RunVolumeTapzoRestore);
    BrowseOperations::Register(BROWSE_OP_LIVE_RESTORE, RunLiveRestore);
}

}  // namespace I2
