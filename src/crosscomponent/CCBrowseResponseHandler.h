// The response streams of a fan-out's workers. Each worker answers through its own
// CCBrowseResponseHandler, which hands every response (items, progress, errors, the end) to the
// one shared CrossComponentBrowseReqHandler instead of a connection; the stream that delivers the
// response finishing the fan-out deletes the shared handler and ignores every response after it.
// CCMultiClientBrowseResponseHandler, the stream of a worker over one client's index in a request
// over several clients, puts the client's name before its items' paths and on its aggregates, and
// drops its own warnings: one client's failing index does not fail the request, its error going on
// as a warning that names the client instead.
//
// Ownership: the worker's parameter owns its stream; the stream borrows the shared handler until
// the finishing response, and owns it then. Threads: a stream is used by its worker's thread only.
#pragma once

#include <string>

#include "base/KeskError.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/BrowseSession.h"

namespace I2 {

class CrossComponentBrowseReqHandler;

class CCBrowseResponseHandler : public BrowseResponseHandler {
public:
    CCBrowseResponseHandler(CrossComponentBrowseReqHandler* shared, const BrowseSession& session,
                            const std::string& workerId, const std::string& sessionId);
    // Hands on what the stream still buffers: the base's destructor would send it past this
    // class, on the worker's own session, which has no connection.
    virtual ~CCBrowseResponseHandler();
    CCBrowseResponseHandler(const CCBrowseResponseHandler&) = delete;
    CCBrowseResponseHandler& operator=(const CCBrowseResponseHandler&) = delete;

    KeskError HandleBrowseResponse(databrowse::BrowseResponse& response) override;
    // The shared handler this stream hands its responses to; null once the fan-out finished.
    CrossComponentBrowseReqHandler* GetSharedHandler() const { return m_crossComponentHandler; }

private:
    CrossComponentBrowseReqHandler* m_crossComponentHandler;  // null once the fan-out finished
    std::string m_workerId;
};

class CCMultiClientBrowseResponseHandler : public CCBrowseResponseHandler {
public:
    CCMultiClientBrowseResponseHandler(const std::string& clientName, CrossComponentBrowseReqHandler* shared,
                                       const BrowseSession& session, const std::string& workerId,
                                       const std::string& sessionId);

    KeskError HandleBrowseResponse(databrowse::BrowseResponse& response) override;

private:
    std::string m_clientName;
};

}  // namespace I2
