// BrowseViewLinkFetchPropCallBack completes the browse item of a browse-view link from the answer
// of the internal find of its target: the target's modification time, size and link properties
// are copied into the waiting item. An error answer that carries no items fails the find.
//
// Ownership: the callback borrows the waiting item; both live on the stack of the one fetch.
// Threads: used on the fetching thread only, inside IdxSrvClient::FindInternal.
#pragma once

#include <string>

#include "base/EvDebug.h"
#include "framework/IdxBrowseResponseCallback.h"
#include "messages/MessageClasses.h"

namespace I2 {

class BrowseViewLinkFetchPropCallBack : public IdxBrowseResponseCallback {
public:
    // item: the link's item, filled from the first item of an answer; path: the target path found.
    BrowseViewLinkFetchPropCallBack(databrowse::BrowseData& item, const std::string& path);

    // Copies from the first item of a response with items: its link properties (when set), its
    // modification time and its size (also as the size of the item's file metadata). A later
    // response with items overwrites them. 1001 "Received error Response [%s]" for an error
    // response without items; success for every other response.
    KeskError ProcessResponse(databrowse::BrowseResponse& response) override;
    KeskError PreProcessIndexingRequest(databrowse::BrowseRequest&) override { return KeskError(); }
    KeskError PostProcessResponse() override { return KeskError(); }
    KeskError ProcessGenericResponse(KeskMessageBase&) override { return KeskError(); }
    bool CheckQuitFlag() override { return false; }

private:
    EvDebug m_logger;
    databrowse::BrowseData* m_item;
    std::string m_path;  // kept for the log only
};

}  // namespace I2
