// BrowseViewLinkResolverCallBack takes the answers of the internal find that resolves browse-view
// links (a find on the index's "default" view standing for entries of a link view) and hands them
// to the requester as if the link view held them: an item found below a path link's target is
// moved under the link's own path, an item answering a query link is placed under that link's
// path. In a restore the items go to the restore result processor instead, with a progress
// message to the requester every 55 seconds.
//
// Ownership: the callback borrows the requester's handler, the job information and the restore
// processor, and keeps its own copy of the link targets. It lives on the stack of one resolution.
// Threads: used on the resolving thread only, inside IdxSrvClient::FindInternal.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "base/EvDebug.h"
#include "base/Periods.h"
#include "core/BrowseViewLinks.h"
#include "core/CoreRecords.h"
#include "framework/IdxBrowseResponseCallback.h"
#include "messages/MessageClasses.h"

namespace I2 {

class BrowseResponseHandler;
class IndexingJobInfo;
class RestoreResultProcessor;

class BrowseViewLinkResolverCallBack : public IdxBrowseResponseCallback {
public:
    // Seconds between two progress messages of a restore.
    static constexpr int32_t kProgressSeconds = static_cast<int32_t>(kProgressPeriodSeconds);

    // handler: the requester's; jobInfo: the application's, or null; restoreProcessor: null
    // outside a restore; separator: the application's path delimiter.
    BrowseViewLinkResolverCallBack(BrowseResponseHandler* handler, IndexingJobInfo* jobInfo,
                                   browseViewTargetMap_t& targets, RestoreResultProcessor* restoreProcessor,
                                   char separator);

    // Maps the items of one response back under their link paths and passes the response on (the
    // finishing response excepted), or feeds the items to the restore processor. 1001 for an error
    // response without items, and for an item the restore processor refuses (the items after it
    // are left).
    KeskError ProcessResponse(databrowse::BrowseResponse& response) override;
    KeskError PreProcessIndexingRequest(databrowse::BrowseRequest&) override { return KeskError(); }
    KeskError PostProcessResponse() override { return KeskError(); }
    KeskError ProcessGenericResponse(KeskMessageBase&) override { return KeskError(); }
    // Whether the job is to quit; false without job information.
    bool CheckQuitFlag() override;

protected:
    BrowseResponseHandler* m_handler;
    IndexingJobInfo* m_jobInfo;
    browseViewTargetMap_t m_targets;
    RestoreResultProcessor* m_restoreProcessor;
    int32_t m_progressInterval = 0;
    time_t m_startTime;
    char m_separator;
    EvDebug m_logger;

private:
    void MapItemForRequester(const std::string& queryName, databrowse::BrowseData::Ref item);
    KeskError FeedRestoreProcessor(const std::string& queryName, databrowse::BrowseData::Ref item);
};

}  // namespace I2
