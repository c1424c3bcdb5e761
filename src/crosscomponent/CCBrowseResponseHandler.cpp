/*
 * Passes a worker's responses into the shared handler by direct calls. The multi-client class
 * first drops, replaces or rewrites a response, then calls the base version, which fills in the
 * worker id and calls ProcessBrowseResponse. That call reports through its second argument whether
 * the fan-out is over; from then on this stream holds no shared handler and answers success to
 * whatever follows. The destructor's flush takes the same road, so the finishing response may also
 * be met there.
 */
#include "crosscomponent/CCBrowseResponseHandler.h"

#include "base/EvDebug.h"
#include "crosscomponent/CrossComponentBrowseReqHandler.h"
#include "messages/BrowseEnums.h"

namespace I2 {

namespace {

using databrowse::BrowseResponse;

// The text of the warning that tells the requester a client's index could not be read.
std::string ClientFailedText(const std::string& clientName, KeskCRef<databrowse::BrowseResponse> error) {
    // Only the first error's text is used: client A with "disk full" gives "Index of client [A]
    // could not be read: disk full", and without a text the sentence ends at "read".
    const auto errors = error.get(BrowseResponse::kErrors);
    const std::string reason = errors.empty() ? std::string() : std::string(errors[0].get(databrowse::BrowseError::kErrorText));
    return "Index of client [" + clientName + "] could not be read" + (reason.empty() ? "" : ": " + reason);
}

// The path of a client's item as the requester sees it among all clients' items.
std::string UnderClient(const std::string& clientName, const std::string& path) {
    // The path is appended unchanged: client web1 and path data\x give \web1\data\x.
    return "\\" + clientName + "\\" + path;
}

}  // namespace

CCBrowseResponseHandler::CCBrowseResponseHandler(CrossComponentBrowseReqHandler* shared, const BrowseSession& session,
                                                 const std::string& workerId, const std::string& sessionId)
    : BrowseResponseHandler(session, workerId, sessionId), m_crossComponentHandler(shared), m_workerId(workerId) {}

CCBrowseResponseHandler::~CCBrowseResponseHandler() {
    // Must run in this destructor's body: while it runs, virtual calls still resolve to this
    // class, and the base's destructor would be too late. A failure can only be logged, as a
    // destructor returns nothing.
    KeskError err = FlushAll();
    if (err.IsError()) {
        EvDebug log;
        log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "Failed to hand on the last results of worker [%s], err [%s]",
                     m_workerId.c_str(), err.GetText().c_str());
    }
}

KeskError CCBrowseResponseHandler::HandleBrowseResponse(BrowseResponse& response) {
    if (m_crossComponentHandler == nullptr) return KeskError();
    // An id already in the response is kept; the warning built for a failed client arrives without
    // one and gets it here.
    if (!response.has(BrowseResponse::kWorkerId)) response.set(BrowseResponse::kWorkerId, m_workerId);
    bool finished = false;
    KeskError result = m_crossComponentHandler->ProcessBrowseResponse(response, finished);
    if (finished) {
        // Outside the shared handler's lock, which goes with it.
        delete m_crossComponentHandler;
        // Null makes later calls, including those of the destructor's flush, stop at the first
        // check instead of touching the freed handler.
        m_crossComponentHandler = nullptr;
    }
    return result;
}

CCMultiClientBrowseResponseHandler::CCMultiClientBrowseResponseHandler(const std::string& clientName,
                                                                       CrossComponentBrowseReqHandler* shared,
                                                                       const BrowseSession& session,
                                                                       const std::string& workerId,
                                                                       const std::string& sessionId)
    : CCBrowseResponseHandler(shared, session, workerId, sessionId), m_clientName(clientName) {}

KeskError CCMultiClientBrowseResponseHandler::HandleBrowseResponse(BrowseResponse& response) {
    // With an empty client name everything goes on unchanged, errors included.
    if (!m_clientName.empty()) {
        const int64_t type = response.get(BrowseResponse::kResponseType);
        // Dropping counts as success, so the worker carries on.
        if (type == databrowse::BROWSE_RESPONSE_PASS_ON_AS_WORKER || type == databrowse::BROWSE_RESPONSE_WARNING) {
            return KeskError();
        }
        if (type == databrowse::BROWSE_RESPONSE_ERROR) {
            // The other clients' items still go out; the requester is told which client's are
            // missing, where an error of its own would fail them all and silence would pass the
            // answer off as whole.
            BrowseResponse warning;
            warning.set(BrowseResponse::kResponseType, databrowse::BROWSE_RESPONSE_WARNING);
            warning.edit(BrowseResponse::kErrors).add().set(databrowse::BrowseError::kErrorText,
                                                            ClientFailedText(m_clientName, response));
            EvDebug log;
            log.DebugLvl(-1, log.CallerName(__PRETTY_FUNCTION__), "%s",
                         std::string(warning.get(BrowseResponse::kErrors)[0].get(databrowse::BrowseError::kErrorText)).c_str());
            // Calls the base version directly, since this override would drop the new warning by
            // its type.
            return CCBrowseResponseHandler::HandleBrowseResponse(warning);
        }
        // Only what the response holds is changed: an absent item or aggregate list stays absent.
        if (response.has(BrowseResponse::kResult)) {
            auto result = response.edit(BrowseResponse::kResult);
            if (result.has(databrowse::BrowseResult::kItems)) {
                for (auto item : result.edit(databrowse::BrowseResult::kItems)) {
                    if (item.has(databrowse::BrowseData::kPath)) {
                        item.set(databrowse::BrowseData::kPath,
                                 UnderClient(m_clientName, item.get(databrowse::BrowseData::kPath)));
                    }
                    if (item.has(databrowse::BrowseData::kDisplayPath)) {
                        item.set(databrowse::BrowseData::kDisplayPath,
                                 UnderClient(m_clientName, item.get(databrowse::BrowseData::kDisplayPath)));
                    }
                }
            }
            if (result.has(databrowse::BrowseResult::kAggregateResults)) {
                for (auto aggregate : result.edit(databrowse::BrowseResult::kAggregateResults)) {
                    // Set unconditionally, replacing a client name the aggregate already carries.
                    aggregate.set(databrowse::AggregateResult::kClient, m_clientName);
                }
            }
        }
    }
    return CCBrowseResponseHandler::HandleBrowseResponse(response);
}

}  // namespace I2
