// SubsystemSteps are the steps of core's request handlers and browse job that subsystems above
// core serve: the playback's workers and job checks, the browse's version filters, the index
// export, the cross-component and cross-server fan-outs, the retention routine, and the
// maintenance subsystem's upgrade chain and workers. Each subsystem fills its own
// in the library's registration (library/SubsystemRegistration.h), so that core never names them;
// a step no subsystem registered answers error 1001.
// Threads: filled once, before any request is handed in; read from any thread after.
#pragma once

#include <string>
#include <vector>

#include "base/KeskError.h"
#include "core/AppForwards.h"
#include "core/IdxCTreeApp.h"
#include "dbmanager/KeskThreadPool.h"

namespace I2 {

class BrowseJobWithFilters;
class BrowseResponseHandler;
class BrowseSession;
struct browse_info_t;

struct SubsystemSteps {
    // Playback: the stream worker the playback handler queues, failing and hard-committing a job,
    // and whether a job is committed.
    KeskWorkerFn playLogFile = nullptr;
    KeskError (*failJob)(IdxCTreeApp& app, Indexing::FailJob* request) = nullptr;
    KeskError (*hardCommit)(IdxCTreeApp& app, Indexing::HardCommitReq* request) = nullptr;
    KeskError (*isJobCommitted)(IdxCTreeApp& app, Utils::data_req& query, bool& committed, ImageState& state) = nullptr;
    // Browse: the version filters a browse job keeps for its requests, and the archive files of an
    // application's last full backup that an ACL-only version of a container takes its data from.
    KeskError (*fillVersionFilters)(IdxCTreeApp& app, databrowse::BrowseRequest& request,
                                    VersionFilters_t& filters) = nullptr;
    KeskError (*fillAclOnlyFileFilter)(IdxFSApp& app, BinGuidStr_t& application, CommonView* common,
                                       databrowse::BrowseRequest& request, AfileFilter& filter) = nullptr;
    // Browse: a plain browse answered from the index (a live browse's path above the mount points),
    // and a request's queries made into a restore's (a live restore's request to the mount host).
    KeskError (*browseFromIndex)(IdxFSApp& app, browse_info_t& state, databrowse::BrowseRequest& request,
                                 BrowseResponseHandler* handler) = nullptr;
    void (*prepareRestoreQuery)(IdxFSApp& app, databrowse::BrowseRequest& request) = nullptr;
    // Index logs: the download-index (index export) request.
    KeskError (*downloadIndex)(IdxCTreeApp& app, databrowse::BrowseRequest& request,
                               DownloadIndexProcessResult& result) = nullptr;
    // Cross-component browse: launches the fan-out of request over views; launched once the
    // workers own the answer.
    KeskError (*browseAcrossComponents)(IdxCTreeApp& app, BrowseJobWithFilters& job,
                                        std::vector<std::string>& views, databrowse::BrowseRequest& request,
                                        BrowseSession& session, bool& launched) = nullptr;
    // Qualification: the retention routine of a pruning request.
    KeskError (*retention)(IdxCTreeApp& app, Indexing::IdxPruningRequestMsg* request) = nullptr;
    // Maintenance: the upgrade chain a database of an older version takes as it opens, a lock
    // request, a data-validation request; and the workers of database validation, of a compaction and of the deletion or split
    // a compaction request may ask for instead, and of a live update.
    KeskError (*upgradeDb)(IdxCTreeApp& app, const db_params_t& params, unsigned int fromVersion) = nullptr;
    KeskError (*lockDb)(IdxCTreeApp& app, MsgHandlerParam* param) = nullptr;
    KeskError (*dataValidation)(IdxCTreeApp& app, MsgHandlerParam* param) = nullptr;
    KeskWorkerFn validateDb = nullptr;
    KeskWorkerFn compactDb = nullptr;
    KeskWorkerFn deleteDb = nullptr;
    KeskWorkerFn splitBackupset = nullptr;
    KeskWorkerFn liveUpdate = nullptr;
    // Cross-component browse: the workers of a browse across servers and of one across checkpoint
    // databases.
    KeskWorkerFn crossServerBrowse = nullptr;
    KeskWorkerFn multiIndexBrowse = nullptr;

    // The registered steps.
    static SubsystemSteps& Registered();

    // The error of a step no subsystem registered.
    static KeskError NotServed(const FXCodeLocation& where, const char* step);
};

}  // namespace I2
