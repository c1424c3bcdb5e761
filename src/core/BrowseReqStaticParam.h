// BrowseReqStaticParam_t is one fan-out worker's share of a browse: its own copy of the request,
// the secured form of the request when the requester sent one (owned), the browse job information
// (borrowed), its own response stream (owned) and its lane key. Never copied; one worker thread
// uses it at a time. The stream is usually of a class derived from BrowseResponseHandler, which
// has no virtual destructor: it is deleted as the class it was made (SetResponseHandler), so
// that its own destructor runs.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/BrowseResponseHandler.h"
#include "messages/MessageClasses.h"

namespace I2 {

class BrowseJobInfo;

// Deletes a response stream as the class it was made (set by SetResponseHandler).
struct ResponseHandlerDeleter {
    void (*destroy)(BrowseResponseHandler*) = nullptr;
    void operator()(BrowseResponseHandler* handler) const {
        if (destroy != nullptr) destroy(handler);
    }
};

struct BrowseReqStaticParam_t {
    BrowseReqStaticParam_t() = default;
    BrowseReqStaticParam_t(const BrowseReqStaticParam_t&) = delete;
    BrowseReqStaticParam_t& operator=(const BrowseReqStaticParam_t&) = delete;

    databrowse::BrowseRequest request;
    std::unique_ptr<databrowse::SecuredBrowseRequest> securedRequest;  // empty unless the requester sent one
    BrowseJobInfo* jobInfo = nullptr;                                   // not owned
    std::unique_ptr<BrowseResponseHandler, ResponseHandlerDeleter> responseHandler;  // set by SetResponseHandler
    uint32_t laneKey = 0;

    template <class Handler>
    void SetResponseHandler(std::unique_ptr<Handler> handler) {
        ResponseHandlerDeleter deleter;
        deleter.destroy = [](BrowseResponseHandler* base) { delete static_cast<Handler*>(base); };
        responseHandler = std::unique_ptr<BrowseResponseHandler, ResponseHandlerDeleter>(handler.release(), deleter);
    }
};

}  // namespace I2
