/*
 * Holds the browse job through its access member for the handler's life, and answers every fan-out
 * request with the not-supported error.
 */
#include "core/CrossComponentBrowseReqHandler.h"

#include "core/NotSupportedYet.h"
#include "framework/BrowseJobInfo.h"

namespace I2 {

CrossComponentBrowseReqHandler::CrossComponentBrowseReqHandler(BrowseJobInfo* jobInfo)
    : m_jobInfoAccess(jobInfo) {}

CrossComponentBrowseReqHandler::~CrossComponentBrowseReqHandler() = default;

KeskError CrossComponentBrowseReqHandler::ProcessBrowseReq(IdxCTreeApp* /*app*/, std::vector<std::string>& /*views*/,
                                                           databrowse::BrowseRequest* /*request*/,
                                                           BrowseSession& /*session*/, bool& launched) {
    // Set before the error returns, so the caller knows no worker took over the handler and it
    // must still dispose of it.
    launched = false;
    return NotSupportedYet(IDX_HERE, "CrossComponentBrowseReqHandler::ProcessBrowseReq");
}

}  // namespace I2
