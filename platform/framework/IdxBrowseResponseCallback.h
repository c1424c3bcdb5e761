// IdxBrowseResponseCallback receives the answers to a browse request that this system sends to an
// index (its own, through the index client's internal find, or another server's): every response
// as it comes, in order, the end included. Subclasses hold what they fill; the base holds nothing.
//
// Ownership: a callback lives on the caller's stack for the length of the one call it is handed
// to; the client never keeps it. Threads: it is called on the caller's thread only.
#pragma once

#include "base/KeskError.h"
#include "messages/MessageClasses.h"

class KeskMessageBase;

namespace I2 {

class IdxBrowseResponseCallback {
public:
    IdxBrowseResponseCallback() = default;
    virtual ~IdxBrowseResponseCallback() = default;
    IdxBrowseResponseCallback(const IdxBrowseResponseCallback&) = delete;
    IdxBrowseResponseCallback& operator=(const IdxBrowseResponseCallback&) = delete;

    // One response of the request; a failure ends the request with it.
    virtual KeskError ProcessResponse(databrowse::BrowseResponse& response) = 0;
    virtual KeskError PreProcessIndexingRequest(databrowse::BrowseRequest& request) = 0;
    virtual KeskError PostProcessResponse() = 0;
    virtual KeskError ProcessGenericResponse(KeskMessageBase& message) = 0;
    // True when the caller no longer wants the answers: the request is stopped.
    virtual bool CheckQuitFlag() = 0;
    // Whether progress responses are handed on; they are not unless a subclass says so.
    virtual bool ShouldProcessProgressMsg() { return false; }
};

}  // namespace I2
