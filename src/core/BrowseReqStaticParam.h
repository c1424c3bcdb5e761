// BrowseReqStaticParam_t is one fan-out worker's share of a browse: its own copy of the request,
// the secured form of the request when the requester sent one (owned), the browse job information
// (borrowed), its own response stream (owned) and its lane key. Never copied; one worker thread
// uses it at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/BrowseResponseHandler.h"
#include "messages/MessageClasses.h"

namespace I2 {

class BrowseJobInfo;

struct BrowseReqStaticParam_t {
    BrowseReqStaticParam_t() = default;
    BrowseReqStaticParam_t(const BrowseReqStaticParam_t&) = delete;
    BrowseReqStaticParam_t& operator=(const BrowseReqStaticParam_t&) = delete;

    databrowse::BrowseRequest request;
    std::unique_ptr<databrowse::SecuredBrowseRequest> securedRequest;  // empty unless the requester sent one
    BrowseJobInfo* jobInfo = nullptr;                                   // not owned
    std::unique_ptr<BrowseResponseHandler> responseHandler;
    uint32_t laneKey = 0;
};

}  // namespace I2
