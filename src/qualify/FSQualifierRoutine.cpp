// FSQualifier: the walk over every view and component of the database
// (QualifyFSItemsFromAllComponents) and the retention routine that runs it in mode 1.
#include <set>

#include "base/IdxUtils.h"
#include "core/IdxFSApp.h"
#include "core/ValidityParam.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/JobCommitViewUpdates.h"
#include "messages/IndexingMessages.h"
#include "qualify/FSQualifier.h"
#include "qualify/RetentionUtil.h"
#include "qualify/ValidityComputation.h"

namespace I2 {

namespace {

// How the walk treats a view, by its name.
enum class ViewRole { kSkipped, kDefault, kSystemState, kLatestOnly, kUnknown };

// Names are compared exactly, including case and brackets. "DDB" is skipped while "ddb" would be
// unknown; neither is walked, but the unknown one is logged at level 0 so that it gets noticed.
ViewRole RoleOf(const std::string& name) {
    static const std::set<std::string> skipped = {"Troubleshooting", "EXTENTVIEW", "TABLEVIEW", "TBLVIEW", "DDB",
                                                  "JOBINFO"};
    if (skipped.count(name) != 0) return ViewRole::kSkipped;
    if (name == "default") return ViewRole::kDefault;
    if (name == "[System State]") return ViewRole::kSystemState;
    if (name == "[OCS]" || name == "SmartContent") return ViewRole::kLatestOnly;
    return ViewRole::kUnknown;
}

}  // namespace

// Walks the views in the order the database properties list them. The pointer openView is handed
// down by reference through QualifyView to QualifyComponent, so that after a failure this method
// can tell whether a view is still open and has to be closed.
KeskError FSQualifier::QualifyFSItemsFromAllComponents() {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    Indexing::DbProps props;
    KeskError err = IdxCTreeDbManager::Instance()->ReadDbProps(m_app->getDBParams(), props);
    if (err.IsError()) return err.Push(IDX_HERE);
    InitHeartBeat();
    (void)InitializeReports();  // a report that cannot be opened stays disabled

    // Numbering starts at 1 and runs on across views: a view with two components takes 1 and 2,
    // and the next walked view starts at 3. Components of a skipped view use up no number.
    unsigned int componentIndex = 1;
    FSView* openView = nullptr;
    for (auto view : props.get(Indexing::DbProps::kViews)) {
        // Has to be set before QualifyView, because QualifyComponent opens and closes the view by
        // this member, and the error path below closes by it too.
        m_viewName = view.get(Indexing::DbView::kViewId);
        std::vector<std::string> components;
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            components.push_back(component.get(Indexing::DbComponent::kComponentId));
        }
        err = QualifyView(m_viewName, components, componentIndex, openView);
        // Leaves the loop instead of returning, so that the clean-up below runs for a view left
        // open.
        if (err.IsError()) break;
    }
    if (err.IsError()) {
        // The pointer is set only between a successful open and the close in QualifyComponent. A
        // failure before the open, or in the close itself, leaves it null, so no view is closed
        // twice.
        if (openView != nullptr) {
            if (isRetentionRoutine()) (void)FlushAccelerators(*openView);  // kept with the rows already
            (void)m_app->CloseDbView(m_viewName, m_componentName);            // always success
        }
        m_logger.DebugLvl(-1, caller, "Error while qualifying FSItems : [%s]", err.GetText().c_str());
        return err.Push(IDX_HERE);
    }

    FinishReports();
    return KeskError();
}

// Chooses by the view's role whether it is walked, whether only latest versions are kept and which
// filters apply, then runs its components in order. A skipped view counts as success and leaves
// componentIndex as it was. The first failing component ends the view.
KeskError FSQualifier::QualifyView(const std::string& viewName, const std::vector<std::string>& components,
                                   unsigned int& componentIndex, FSView*& openView) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const ViewRole role = RoleOf(viewName);
    // The retention routine walks neither the latest-only views nor, further down, the system
    // state; of the known roles only the default view is left to it.
    if (role == ViewRole::kSkipped || (role == ViewRole::kLatestOnly && isRetentionRoutine())) {
        m_logger.DebugLvl(5, caller, "Skipping view [%s].", viewName.c_str());
        return KeskError();
    }
    if (role == ViewRole::kUnknown) {
        m_logger.DebugLvl(0, caller, "Skipping unknown view [%s].", viewName.c_str());
        return KeskError();
    }
    if (role == ViewRole::kSystemState) {
        if (isRetentionRoutine()) {
            m_logger.DebugLvl(5, caller, "Skipping System State View.");
            return KeskError();
        }
        // QualifyVersion reads this member for each version it decides. Both branches set it, so
        // the mode of the preceding view does not carry over into this one.
        m_keepLatestOnly = true;
        bool found = false;
        KeskError err = PrepareSystemStateFilters(components, found);
        if (err.IsError()) return err.Push(IDX_HERE);
        // Having no valid image is no error: the view is left out and the walk goes on with the
        // next one.
        if (!found) {
            m_logger.DebugLvl(0, caller,
                              "No Valid System State Images found for System State View. Skipping System State View.");
            return KeskError();
        }
    } else {
        m_keepLatestOnly = role == ViewRole::kLatestOnly;
        // The run's filters are copied afresh for each such view, replacing whatever the view
        // before it left in the member.
        m_viewVersionFilters = m_versionFilters;
    }
    for (const std::string& component : components) {
        m_logger.DebugLvl(1, caller, "Processing view [%s] component [%s]", viewName.c_str(), component.c_str());
        KeskError err = QualifyComponent(component, componentIndex, openView);
        if (err.IsError()) return err.Push(IDX_HERE);
        ++componentIndex;
    }
    return KeskError();
}

// Opens one component, runs the walk over it and closes it again. On return openView is null after
// success, after a failed open and after a failed close; after a failure in between it still
// points to the open view, which the caller then closes.
KeskError FSQualifier::QualifyComponent(const std::string& componentName, unsigned int componentIndex,
                                        FSView*& openView) {
    openView = nullptr;
    KeskError err = m_app->OpenFsView(m_viewName, componentName, openView);
    if (err.IsError()) {
        // Cleared again because the failed call may have written to it, and the caller takes any
        // non-null value for an open view.
        openView = nullptr;
        return err.Push(IDX_HERE);
    }
    // Set only once the open has succeeded. Together with m_viewName it names the view to close,
    // here or on the caller's error path.
    m_componentName = componentName;
    m_viewComponentIdxMap[Utils::MangleViewComponentId(m_viewName, componentName)] = componentIndex;
    CStopWatch watch;
    watch.reset();
    watch.start();
    if (isRetentionRoutine()) {
        // One unit per component. The flags a failing pass wrote are kept: the pass only ever adds
        // the dropped flag, so what it flagged stays true of the rules whatever ended it.
        IndexTransaction unit(openView->GetStoreShared());
        // If the unit cannot begin, the component is not walked. The view stays open and openView
        // stays set, which leaves the close to the caller.
        err = unit.Begin();
        if (err.IsError()) return err.Push(IDX_HERE);
        err = SynthesizeComponent(openView, componentIndex);
        KeskError committed = unit.Commit();
        // The commit is attempted even after a failed walk. The walk's error takes precedence, and
        // the commit's own error is reported only if the walk succeeded.
        if (err.IsSuccess()) err = committed;
    } else {
        // One read snapshot for the component's walk: its versions are read as of one moment, and
        // the file's lock is taken once instead of once a statement (a third of the walk's time).
        IndexReadSnapshot snapshot(openView->GetStoreShared());
        err = SynthesizeComponent(openView, componentIndex);
    }
    // The transaction or the snapshot has ended with its block by now, so neither outlives the
    // view whose store it uses. It must not be moved out to the level of the method, past
    // CloseDbView.
    if (err.IsError()) return err.Push(IDX_HERE);
    watch.stop();
    m_logger.DebugLvl(0, m_logger.CallerName(__PRETTY_FUNCTION__), "Time taken to process view [%s] component [%s] is [%f]",
                      m_viewName.c_str(), componentName.c_str(), watch.seconds());
    SendHeartBeat();
    if (isRetentionRoutine()) (void)FlushAccelerators(*openView);  // the store keeps them with the rows
    err = m_app->CloseDbView(m_viewName, m_componentName);
    // Cleared before the result of the close is examined, so that a failed close is not tried a
    // second time by the caller.
    openView = nullptr;
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Fills three maps from the retention properties under the same GUID: the rules, the cycle times
// and the counters. Entries without a whole GUID are left out of all three, so a later lookup for
// them fails with an error instead of finding default rules.
KeskError FSQualifier::BuildSubclientRules(std::map<BinGuidStr_t, long long>& cycleTimes) {
    for (const App::GetSubClientRetentionPropsResp& entry : m_subclientRetentionProps) {
        const std::string text = entry.get(App::GetSubClientRetentionPropsResp::kSubclientGuid);
        m_logger.DebugJob(0, m_jobId, m_logger.CallerName(__PRETTY_FUNCTION__), "Retention Parameters for AppGUID [%s]",
                          text.c_str());
        // Only a whole GUID names a subclient; the null GUID of other text would match every image
        // whose GUID is no GUID either.
        if (!BinGuidStr_t::IsWholeGuidText(text)) continue;
        const BinGuidStr_t guid(text);
        FSRetentionRules rules;
        // The rules of all subclients are worked out against the same reference time, so the
        // length of the loop does not shift their cut-offs.
        RetentionUtil::GetFSRetentionRules(entry, m_referenceTime, rules);
        InsertRetentionInfoForSubclient(guid, rules);
        // Each subclient enters with a cycle time of 0. ComputeValidFilters hands this map to the
        // validity computation, so it has to be filled before that call.
        cycleTimes.emplace(guid, 0);
        InsertRetentionCountersForSubclient(guid);
    }
    return KeskError();
}

// Works out which afiles are still valid, then which images, then the full images. The order
// matters, since both later steps take the afile filter filled by the first. The number of valid
// afiles goes back to the caller, which decides by it whether to walk at all.
KeskError FSQualifier::ComputeValidFilters(std::map<BinGuidStr_t, long long>& cycleTimes, uint64_t& validAfiles) {
    ValidityParam_t validity(0, m_referenceTime, cycleTimes, true);
    validity.fifthFlag = true;
    KeskError err = ValidityComputation::GetValidAfileList(m_commonView, validity, m_versionFilters.afileFilter, {});
    if (err.IsError()) return err.Push(IDX_HERE);
    std::set<uint64_t> ids;
    m_versionFilters.afileFilter.validAfiles.getValidIds(ids);
    validAfiles = ids.size();
    // With no valid afile the image steps are left out and the image filter stays as it was. That
    // is harmless only because the caller then skips the walk.
    if (validAfiles == 0) return KeskError();
    err = ValidityComputation::GetValidImageList(m_commonView, validity, m_versionFilters.imageFilter,
                                                 m_versionFilters.afileFilter);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = ValidityComputation::GetValidFullImages(m_commonView, m_versionFilters.afileFilter, m_fullImagesBySubclient);
    if (err.IsError()) return err.Push(IDX_HERE);
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    m_logger.DebugJob(0, m_jobId, caller, "Valid afile Ids for this RetentionRoutine from [0] to [%u] are [%s]",
                      m_referenceTime, m_versionFilters.afileFilter.validAfiles.getValidIds(" ").c_str());
    m_logger.DebugJob(0, m_jobId, caller, "Valid Image Ids for this RetentionRoutine from [0] to [%u] are [%s]",
                      m_referenceTime, m_versionFilters.imageFilter.validImages.getValidIds(" ").c_str());
    return KeskError();
}

// Stores the time of this run in the database's cache entry. The pointer is borrowed from the
// manager and is not deleted here.
KeskError FSQualifier::RecordRun() {
    DbCache* cache = nullptr;
    KeskError err = IdxCTreeDbManager::Instance()->GetDbCache(m_app->getDBParams(), cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = cache->UpdateLastRetentionRoutineTime();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Runs one retention pass over the backup set: open for writing, build the rules, compute the
// filters, walk, record the run, close. The filters are member state that the walk reads, so they
// must be complete before it starts.
KeskError FSQualifier::RetentionRoutine() {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    // The steps sit in a lambda so that each of them can return its error early and still reach
    // the one place below that closes the database and logs the failure.
    auto run = [&]() -> KeskError {
        KeskError err = m_app->OpenDb(db_params_t(m_backupsetGuid, m_dbName), DBMODE_WRITE);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = m_app->OpenCommonView(m_commonView);
        if (err.IsError()) return err.Push(IDX_HERE);
        std::map<BinGuidStr_t, long long> cycleTimes;
        err = BuildSubclientRules(cycleTimes);
        if (err.IsError()) return err.Push(IDX_HERE);
        uint64_t validAfiles = 0;
        err = ComputeValidFilters(cycleTimes, validAfiles);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (validAfiles != 0) {
            err = QualifyFSItemsFromAllComponents();
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        // Recorded also when the walk was left out for lack of valid afiles, but not after a
        // failed walk, so the last routine time then stays at the previous run.
        err = RecordRun();
        if (err.IsError()) return err.Push(IDX_HERE);
        err = m_app->CloseDb();
        if (err.IsError()) return err.Push(IDX_HERE);
        if (validAfiles == 0) {
            m_logger.DebugJob(0, m_jobId, caller,
                              "Finished Retention Routine for Backupset [%s], since there are no valid afiles.",
                              m_backupsetGuid.c_str());
        } else {
            m_logger.DebugJob(0, m_jobId, caller, "Finished Retention Routine for BackupSet [%s]", m_backupsetGuid.c_str());
        }
        return KeskError();
    };
    KeskError err = run();
    if (err.IsError()) {
        (void)m_app->CloseDb();  // the failure is what is reported
        m_logger.DebugJob(0, m_jobId, caller, "Failed while executing Retention Routine for BackupSet [%s]. Reason: [%s]",
                          m_backupsetGuid.c_str(), err.GetText().c_str());
    }
    // Success is returned even after a failure, so callers learn of one only through the job log.
    return KeskError();
}

}  // namespace I2
