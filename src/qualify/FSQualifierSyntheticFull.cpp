// FSQualifier: the synthetic-full driver (SyntheticFull) and the writing of its restore vector
// (SendSynthFullResult). A retried job whose vector is complete is answered from it; otherwise
// every view is qualified into the sort cache, which is sorted and written as the job's vector.
#include <memory>

#include "base/Clock.h"
#include "core/IdxFSApp.h"
#include "core/SessionRestoreVector.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/IndexingJobInfo.h"
#include "idxclient/VelmarCallHelper.h"
#include "indexdb/TVarlenSortCache.h"
#include "messages/IndexingMessages.h"
#include "qualify/FSQualifier.h"

namespace I2 {

namespace {

// A synthetic full that qualified nothing: the job is told why at the management server.
constexpr uint32_t kNothingQualifiedCause = 0xE00013F;
constexpr int kPendingCauseOfJob = 1;
// The start delay is slept in steps of this many seconds, the quit flag read before each.
constexpr int kDelayStepSeconds = 5;

}  // namespace

KeskError FSQualifier::SyntheticFull() {
    SynthFullStart start(*m_sorter);
    KeskError err = BeginSynthFull(true, start);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (start.answered) return KeskError();
    err = m_app->OpenCommonView(m_commonView);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = QualifyFSItemsFromAllComponents();
    if (err.IsError()) return err.Push(IDX_HERE);

    err = SortRecords();
    if (err.IsError()) return err.Push(IDX_HERE);
    err = SendSynthFullResult(start.cache, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError FSQualifier::WaitBeforeQualifying() {
    if (m_delayProcessingSecs <= 0) return KeskError();
    m_logger.DebugJob(0, m_jobId, m_logger.CallerName(__PRETTY_FUNCTION__), "Sleeping for %d seconds",
                      m_delayProcessingSecs);
    IndexingJobInfo* jobInfo = m_app->GetJobInfoObject();
    for (int step = 0; step < m_delayProcessingSecs / kDelayStepSeconds; ++step) {
        if (jobInfo != nullptr && jobInfo->ShouldQuitJob()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Quit flag received.");
        }
        Utils::Clock::SleepMs(kDelayStepSeconds * 1000);
    }
    return KeskError();
}

KeskError FSQualifier::SendSynthFullResult(RestoreSessionCache* cache, bool blockLevel) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (m_sorter->GetNumRecords() == 0) {
        // The failure below is what the requester is told; a cause that does not reach the
        // management server is only logged.
        KeskError raised = Utils::NoParamSetPendingCause(m_jobId, kPendingCauseOfJob, kNothingQualifiedCause);
        if (raised.IsError()) {
            m_logger.DebugJob(0, m_jobId, caller, "Failed to set the pending cause of the job: [%s]",
                              raised.GetText().c_str());
        }
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Zero records found in sorter");
    }
    if (cache == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get Session Cache");
    Indexing::RestoreVectorInfo info;
    info.set(Indexing::RestoreVectorInfo::kJob, std::to_string(m_jobId));
    info.set(Indexing::RestoreVectorInfo::kBlockLevel, blockLevel ? 1 : 0);
    info.set(Indexing::RestoreVectorInfo::kHasContainerFileExtents, m_hasContainerFileExtents ? 1 : 0);

    CStopWatch watch;
    watch.reset();
    watch.start();
    std::string path = SessionRestoreVector::PathOf(*cache);
    KeskError err = m_app->CreateRestoreVector(m_sorter.get(), path, &info, m_responseHandler, m_extendedOptions,
                                               &m_viewComponentIdxMap);
    if (err.IsError()) return err.Push(IDX_HERE);
    m_logger.DebugJob(0, m_jobId, caller, "Number of records in Restore Vector = [%lld]",
                      static_cast<long long>(info.get(Indexing::RestoreVectorInfo::kRecordCount)));
    watch.stop();
    SessionRestoreVector::MarkCreated(*cache);
    m_logger.DebugJob(0, m_jobId, caller, "Successfully created restore vector at [%s] in [%f] secs", path.c_str(),
                      watch.seconds());
    if (m_responseHandler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No response handler");
    err = m_responseHandler->HandleSynthFullResult(info);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
