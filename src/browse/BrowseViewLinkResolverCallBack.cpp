/*
 * Every answer enters through ProcessResponse, which walks the items and sends each one down one
 * of two routes, chosen by whether a restore processor was given. Without one, items are rewritten
 * in place inside the response, so the response passed to the requester's handler afterwards
 * already carries the link paths. With one, items go to the processor one by one and the response
 * itself is not forwarded. Both routes scan the same link targets and let the first match decide.
 */
#include "browse/BrowseViewLinkResolverCallBack.h"

#include "base/Clock.h"
#include "base/IdxUtils.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/IndexingJobInfo.h"
#include "framework/RestoreResultProcessor.h"
#include "messages/BrowseEnums.h"
#include "messages/IdxMetadataMessages.h"

namespace I2 {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseResponse;
using databrowse::BrowseResult;

constexpr int32_t kPathLink = 1;
constexpr int32_t kQueryLink = 2;

// Whether path is top or lies below it, letters compared as they are.
bool IsAtOrBelow(const std::string& path, const std::string& top, char delimiter) {
    // The helper's result alone is not enough: a path lying above top is reported through
    // topBelowPath and has to be refused here.
    bool topBelowPath = false;
    return Utils::IsRelevantMountPath(path, top, delimiter, true, topBelowPath) && !topBelowPath;
}

// The path of the item named base under the link path.
std::string UnderLink(const std::string& linkPath, const std::string& itemPath, char separator) {
    std::string parent;
    std::string base;
    Utils::SplitParentBaseName(itemPath, separator, parent, base);
    return !linkPath.empty() && linkPath.back() == separator ? linkPath + base : linkPath + separator + base;
}

}  // namespace

// The clock starts at construction, so progress intervals count from then and not from the first
// item.
BrowseViewLinkResolverCallBack::BrowseViewLinkResolverCallBack(BrowseResponseHandler* handler,
                                                               IndexingJobInfo* jobInfo,
                                                               browseViewTargetMap_t& targets,
                                                               RestoreResultProcessor* restoreProcessor,
                                                               char separator)
    : m_handler(handler),
      m_jobInfo(jobInfo),
      m_targets(targets),
      m_restoreProcessor(restoreProcessor),
      m_startTime(Utils::Clock::Now()),
      m_separator(separator) {}

bool BrowseViewLinkResolverCallBack::CheckQuitFlag() { return m_jobInfo != nullptr && m_jobInfo->ShouldQuitJob(); }

// An item that matches no target keeps its path and is still passed on with the response.
void BrowseViewLinkResolverCallBack::MapItemForRequester(const std::string& queryName, BrowseData::Ref item) {
    std::string path = Utils::FixPath(item.get(BrowseData::kPath), m_separator);
    for (const auto& [linkPath, target] : m_targets) {
        if (target.linkKind == kPathLink) {
            m_logger.DebugLvl(3, m_logger.CallerName(__PRETTY_FUNCTION__), "comparing [%s] [%s]", path.c_str(),
                              target.whereClause.c_str());
            // Only an item at or below the target, a whole component at a time: the target \A\B
            // never claims \A\BC.
            if (!IsAtOrBelow(path, target.whereClause, m_separator)) continue;
            // Records where the item was really found, because kPath is overwritten next.
            item.edit(BrowseData::kAdvanced)
                .edit(BrowseDataAdvanced::kMetadata)
                .edit(IdxMetadata::IdxMetaData::kLink)
                .set(IdxMetadata::LinkMetadata::kLinkTarget, path);
            // Folders below the target are kept: with target \A\B and link \L, \A\B\C\f becomes
            // \L\C\f.
            item.set(BrowseData::kPath, ReplaceLeadingPath(path, target.whereClause, linkPath, m_separator));
            return;
        }
        // A query link is matched by query id, not by path, and only the item's base name is kept
        // under the link.
        if (target.linkKind == kQueryLink && queryName == target.queryId) {
            const std::string shown = UnderLink(linkPath, path, m_separator);
            item.set(BrowseData::kPath, shown);
            item.set(BrowseData::kDisplayPath, shown);
            return;
        }
    }
}

KeskError BrowseViewLinkResolverCallBack::FeedRestoreProcessor(const std::string& queryName, BrowseData::Ref item) {
    for (const auto& [linkPath, target] : m_targets) {
        // Path links are skipped, so an item found through one reaches the processor without a
        // stub path set here.
        if (target.linkKind != kQueryLink || queryName != target.queryId) continue;
        const std::string path = Utils::FixPath(item.get(BrowseData::kPath), m_separator);
        // kPath stays as found; the place under the link travels only in the stub path.
        item.edit(BrowseData::kAdvanced).set(BrowseDataAdvanced::kStubPath, UnderLink(linkPath, path, m_separator));
        break;
    }
    BrowseData data(item.message());
    KeskError err = m_restoreProcessor->ProcessResult(data);
    if (err.IsError()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to process browse data[%s], error[%s]",
                                       data.AsString().c_str(), err.AsString().c_str());
    }
    // Whole periods elapsed: with 55 seconds, 54 gives 0 and sends nothing, 55 to 109 give 1, and
    // 110 gives 2. This is checked only when an item is processed, so a jump from 0 to 3 sends one
    // message, not three.
    const auto interval = static_cast<int32_t>(Utils::Clock::Now() - m_startTime) / kProgressSeconds;
    if (interval != m_progressInterval) {
        // Stored before sending, so a failed send is not repeated until the next period.
        m_progressInterval = interval;
        if (m_handler != nullptr) (void)m_handler->SendProgressResponse();  // progress only: the restore goes on without it
    }
    return KeskError();
}

KeskError BrowseViewLinkResolverCallBack::ProcessResponse(BrowseResponse& response) {
    const int64_t type = response.get(BrowseResponse::kResponseType);
    // Only an error response without items fails here. One that has items is handled like any
    // other, and an empty response of another type goes on to the forwarding below.
    if (response.get(BrowseResponse::kResult).get(BrowseResult::kItems).empty()) {
        if (type == databrowse::BROWSE_RESPONSE_ERROR) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Received error Response [%s]", response.AsString().c_str());
        }
    } else {
        auto result = response.edit(BrowseResponse::kResult);
        const std::string queryName = result.get(BrowseResult::kQueryId);
        for (BrowseData::Ref item : result.edit(BrowseResult::kItems)) {
            if (m_restoreProcessor == nullptr) {
                MapItemForRequester(queryName, item);
                continue;
            }
            KeskError err = FeedRestoreProcessor(queryName, item);
            if (err.IsError()) return err;
        }
    }
    // The resolution's own end is not the requester's: the operation that asked for it ends the
    // requester's answer.
    if (m_restoreProcessor == nullptr && m_handler != nullptr && type != databrowse::BROWSE_RESPONSE_END) {
        (void)m_handler->HandleBrowseResponse(response);  // a requester gone away is the requester's loss
    }
    return KeskError();
}

}  // namespace I2
