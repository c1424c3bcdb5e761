// The browse of a subclient whose index is split into checkpoint databases, one per backup cycle:
// one copy of the request per checkpoint, each asking only for the part of the requester's time
// range that the checkpoint covers, routed through the index client to the server of the
// subclient's index and merged as the cross-server fan-out merges its databases' answers, whose
// workers, merge and paging it shares.
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/BrowseReqStaticParam.h"
#include "core/BrowseRequestView.h"
#include "core/DbConsistencyCheckParam.h"
#include "core/IdxCTreeApp.h"
#include "crosscomponent/CCBrowseResponseHandler.h"
#include "crosscomponent/CrossComponentBrowseReqHandler.h"
#include "crosscomponent/IndexFanOut.h"
#include "framework/BrowseSession.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using databrowse::BrowseTimeRange;
using databrowse::SubclientInfo;
using namespace BrowseRequestView;
using CheckpointList = std::vector<std::pair<std::string, const checkPointDetails*>>;

// Where a checkpoint keeps what its browse reads (its values are numbered 1 to 7 from values[0]):
// value 4 and value 5 for the subclient's two fields, value 6 and value 7 for its time range.
constexpr size_t kSubclientField3Value = 3;
constexpr size_t kSubclientCycleTimeValue = 4;
constexpr size_t kRangeStartValue = 5;
constexpr size_t kRangeEndValue = 6;

// A time as checkpoint ranges and requests compare: unsigned 32 bits. Taken as signed, a bound
// at or after 2038 would compare below every other and clip the range the wrong way.
uint32_t TimeOf(uint64_t value) { return static_cast<uint32_t>(value); }

// The checkpoints by the start of their time range, then by name: the map has no order of its own,
// and an unsorted answer comes in the order of its workers.
CheckpointList CheckpointsInOrder(const std::unordered_map<std::string, checkPointDetails>& checkpoints) {
    CheckpointList ordered;
    for (const auto& [name, details] : checkpoints) ordered.emplace_back(name, &details);
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        const uint32_t startA = TimeOf(a.second->values[kRangeStartValue]);
        const uint32_t startB = TimeOf(b.second->values[kRangeStartValue]);
        return startA != startB ? startA < startB : a.first < b.first;
    });
    return ordered;
}

// Narrows the time range of copy (the requester's) to what checkpoint covers of it. Ranges that do
// not overlap leave the from-time after the to-time, and the checkpoint is still asked.
void ClipTimeRange(BrowseRequest& copy, const checkPointDetails& checkpoint) {
    auto range = copy.edit(BrowseRequest::kTimeRange);
    const uint32_t from = std::max(TimeOf(checkpoint.values[kRangeStartValue]),
                                   TimeOf(static_cast<uint64_t>(range.get(BrowseTimeRange::kFromTime))));
    const uint32_t to = std::min(TimeOf(checkpoint.values[kRangeEndValue]),
                                 TimeOf(static_cast<uint64_t>(range.get(BrowseTimeRange::kToTime))));
    range.set(BrowseTimeRange::kFromTime, from);
    range.set(BrowseTimeRange::kToTime, to);
}

}  // namespace

KeskError CrossComponentBrowseReqHandler::PrepareCheckpointBrowse(BrowseRequest& request, const CheckpointList& checkpoints,
                                                                  BrowseResponseHandler& outer, FanOutWorkers& params,
                                                                  bool& answered) {
    answered = false;
    MutexLock lock(m_lock);
    KeskError state = CheckState(FanOutState::kPreparing, "A checkpoint browse");
    if (state.IsError()) return state;
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const std::string sessionId = SessionIdOf(request);
    // Each checkpoint's request names its checkpoint in the first entry of the header's list.
    if (TargetOf(request).get(databrowse::IndexTarget::kIndexDbInfos).empty()) {
        m_logger.DebugLvl(-1, caller, "No index database in the browse request of session [%s]", sessionId.c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No index database in the browse request");
    }
    if (checkpoints.empty()) {
        m_logger.DebugLvl(-1, caller, "No checkpoint database to browse for session [%s]", sessionId.c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "No index database to browse");
    }

    // A checkpoint is always asked in the plain form: its request differs from the secured one.
    KeskError err = PrepareFanOutRestore(request, nullptr, outer, answered);
    if (err.IsError() || answered) return err;

    BrowseRequest pattern = request;
    {
        auto subclients = EditTarget(pattern).edit(databrowse::IndexTarget::kIndexDbInfo).edit(databrowse::IndexDBInfo::kSubclients);
        // Without its checkpoint list, the server of a checkpoint answers it from that database
        // instead of splitting it again.
        if (!subclients.empty()) subclients[0].clear(SubclientInfo::kCheckpoints);
        // No additional flag of the requester reaches a checkpoint: its jobs are the checkpoint's.
        if (!JobSelectionOf(pattern.get(BrowseRequest::kAdvancedConfig)).get(databrowse::BrowseJobSelection::kAdditionalFlags).empty()) {
            EditJobSelection(pattern.edit(BrowseRequest::kAdvancedConfig)).clear(databrowse::BrowseJobSelection::kAdditionalFlags);
        }
    }

    for (const auto& [name, checkpoint] : checkpoints) {
        auto param = std::make_unique<BrowseReqStaticParam_t>();
        param->request = pattern;
        BrowseRequest& copy = param->request;
        ClipTimeRange(copy, *checkpoint);
        auto target = EditTarget(copy);
        target.edit(databrowse::IndexTarget::kIndexDbInfo).edit(databrowse::IndexDBInfo::kDatabaseInfo).set(databrowse::DatabaseInfo::kDb, name);
        target.edit(databrowse::IndexTarget::kIndexDbInfos)[0].edit(databrowse::IndexDBInfo::kDatabaseInfo).set(databrowse::DatabaseInfo::kDb, name);
        auto subclients = target.edit(databrowse::IndexTarget::kIndexDbInfo).edit(databrowse::IndexDBInfo::kSubclients);
        if (!subclients.empty()) {
            subclients[0].set(SubclientInfo::kField3, static_cast<int64_t>(checkpoint->values[kSubclientField3Value]));
            subclients[0].set(SubclientInfo::kCycleTime, static_cast<int64_t>(checkpoint->values[kSubclientCycleTimeValue]));
        }
        if (!checkpoint->jobs.get(databrowse::JobInfoList::kDbJobInfos).empty()) {
            std::string jobs;
            if (checkpoint->jobs.serialize(jobs, false) != 0) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to write the job list of checkpoint [%s]", name.c_str());
            }
            auto flag = EditJobSelection(copy.edit(BrowseRequest::kAdvancedConfig)).edit(databrowse::BrowseJobSelection::kAdditionalFlags).add();
            flag.set(databrowse::AdditionalFlag::kFlagType, kJobListFlag);
            flag.set(databrowse::AdditionalFlag::kValue, jobs);
        }
        const std::string workerId = NameFanOutWorker(copy, sessionId, name);
        param->SetResponseHandler(std::make_unique<CCBrowseResponseHandler>(this, BrowseSession(), workerId, sessionId));
        AddFanOutWorker(request, outer, std::move(param), params);
        m_logger.DebugLvl(4, caller, "Sending browse request to DB [%s]", name.c_str());
    }
    HandOverToWorkers(params);
    return KeskError();
}

void* IdxCTreeApp::StartMultiIndexBrowse(void* arg) {
    auto* item = static_cast<DbConsistencyCheckParam*>(arg);
    if (item == nullptr) return nullptr;
    const CheckpointList checkpoints = CheckpointsInOrder(item->GetReq().checkpoints);
    return StartIndexFanOut(arg, "Checkpoint",
                            [&checkpoints](CrossComponentBrowseReqHandler& shared, BrowseRequest& request,
                                           databrowse::SecuredBrowseRequest* /*secured*/, BrowseResponseHandler& outer,
                                           std::vector<std::unique_ptr<BrowseReqStaticParam_t>>& params, bool& answered) {
                                return shared.PrepareCheckpointBrowse(request, checkpoints, outer, params, answered);
                            });
}

}  // namespace I2
