/*
 * Turns the answer of a find into properties of a waiting browse item, taking the first item of
 * each response and ignoring the others.
 */
#include "results/BrowseViewLinkFetchPropCallBack.h"

#include "messages/BrowseEnums.h"
#include "messages/IdxMetadataMessages.h"

namespace I2 {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseResponse;
using databrowse::BrowseResult;
using IdxMetadata::IdxMetaData;

}  // namespace

BrowseViewLinkFetchPropCallBack::BrowseViewLinkFetchPropCallBack(BrowseData& item, const std::string& path)
    : m_item(&item), m_path(path) {}

KeskError BrowseViewLinkFetchPropCallBack::ProcessResponse(BrowseResponse& response) {
    const auto items = response.get(BrowseResponse::kResult).get(BrowseResult::kItems);
    // An empty answer fails only when its type is the error type; otherwise the waiting item stays
    // untouched and the call succeeds.
    if (items.empty()) {
        if (response.get(BrowseResponse::kResponseType) != databrowse::BROWSE_RESPONSE_ERROR) return KeskError();
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Received error Response [%s]", response.AsString().c_str());
    }
    const auto target = items[0];
    const auto targetMetadata = target.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kMetadata);
    auto metadata = m_item->edit(BrowseData::kAdvanced).edit(BrowseDataAdvanced::kMetadata);
    // A target without this record leaves the item's own one in place, while time and size below
    // are overwritten regardless.
    if (targetMetadata.has(IdxMetaData::kVmInfo)) {
        metadata.set(IdxMetaData::kVmInfo, IdxMetadata::VmMetadata(targetMetadata.get(IdxMetaData::kVmInfo)));
    }
    m_item->set(BrowseData::kMtime, target.get(BrowseData::kMtime));
    const int64_t size = target.get(BrowseData::kSize);
    m_item->set(BrowseData::kSize, size);
    // The size is kept in two places of the item, so both are written from the same value to stay
    // equal.
    metadata.edit(IdxMetaData::kIndexing).set(IdxMetadata::IndexingMetadata::kSize, size);
    if (m_logger.getDebugLevel() > 5) {
        m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__), "Fetched properties of browse view link target [%s]",
                       m_path.c_str());
    }
    return KeskError();
}

}  // namespace I2
