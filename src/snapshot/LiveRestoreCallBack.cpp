/*
 * Takes the answers of a remote live restore one by one: an answer with items is fed item by item
 * to the result processor, and one without items is judged by its response type alone. The start
 * time and the last period seen live in the object, so progress is paced over the whole restore
 * and not per answer.
 */
#include "snapshot/LiveRestoreCallBack.h"

#include "base/Clock.h"
#include "base/Periods.h"
#include "framework/BrowseJobInfo.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/RestoreResultProcessor.h"
#include "indexdb/RestoreOrder.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

using databrowse::BrowseResponse;

constexpr int64_t kErrorResponse = 3;
constexpr int64_t kProgressResponse = 6;

}  // namespace

LiveRestoreCallBack::LiveRestoreCallBack(BrowseResponseHandler* handler, RestoreResultProcessor* processor,
                                         BrowseJobInfo* job)
    : m_handler(handler), m_startTime(Utils::Clock::Now()), m_processor(processor), m_job(job) {}

KeskError LiveRestoreCallBack::ProcessResponse(BrowseResponse& response) {
    const auto result = response.get(BrowseResponse::kResult);
    // Items take precedence over the type: an answer that carries them is handled as data even if
    // its type is 3 or 6.
    if (!result.has(databrowse::BrowseResult::kItems)) {
        const int64_t type = response.get(BrowseResponse::kResponseType);
        if (type == kErrorResponse) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Received error Response [%s]", response.AsString().c_str());
        }
        if (type == kProgressResponse && m_handler != nullptr) (void)m_handler->SendProgressResponse();
        return KeskError();
    }
    for (auto item : response.edit(BrowseResponse::kResult).edit(databrowse::BrowseResult::kItems)) {
        databrowse::BrowseData data(item.message());
        AppendRestoreAfileType(data, RESTORE_AFILE_TYPES::SNAP);
        // The first item that fails ends the answer; the items before it have already gone to the
        // processor.
        KeskError err = m_processor->ProcessResult(data);
        if (err.IsError()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to process browse data[%s], error[%s]",
                                           data.AsString().c_str(), err.GetText().c_str());
        }
        // Both times are cut to 32 bits and subtracted unsigned, so the difference wraps where a
        // signed subtraction could overflow.
        const auto elapsed = static_cast<int32_t>(static_cast<uint32_t>(Utils::Clock::Now()) -
                                                  static_cast<uint32_t>(m_startTime));
        // Items taken after 54, 56, 109 and 170 seconds fall in periods 0, 1, 1 and 3, so progress
        // is sent at 56 and at 170, once for the jump from 1 to 3.
        const int32_t period = elapsed / static_cast<int32_t>(kProgressPeriodSeconds);
        if (period != m_lastProgressPeriod) {
            m_lastProgressPeriod = period;
            if (m_handler != nullptr) (void)m_handler->SendProgressResponse();  // a lost progress loses nothing
        }
    }
    return KeskError();
}

KeskError LiveRestoreCallBack::PreProcessIndexingRequest(databrowse::BrowseRequest&) { return KeskError(); }

KeskError LiveRestoreCallBack::PostProcessResponse() { return KeskError(); }

KeskError LiveRestoreCallBack::ProcessGenericResponse(KeskMessageBase&) { return KeskError(); }

bool LiveRestoreCallBack::CheckQuitFlag() { return m_job != nullptr && m_job->ShouldQuitJob(); }

}  // namespace I2
