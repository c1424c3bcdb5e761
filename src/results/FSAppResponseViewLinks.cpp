// The item of a browse-view link, completed from its target through an internal find.
#include <memory>

#include "base/IdxUtils.h"
#include "messages/BrowseEnums.h"
#include "idxclient/IdxSrvClient.h"
#include "messages/IdxMetadataMessages.h"
#include "results/BrowseViewLinkFetchPropCallBack.h"
#include "results/FSAppResponseFormatter.h"

namespace I2 {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseRequest;
using IdxMetadata::IdxMetaData;

constexpr const char* kFetchSessionSuffix = "_browseViewLinkFetch";
constexpr const char* kDefaultView = "default";
constexpr int64_t kNameField = 0;
constexpr int64_t kAllAtOnce = 2147483647;
// The index engine the client's index is served by: this system's own.
constexpr int kOwnEngineType = 1;

// The find that answers a view link's target: the request a formatter serves, asking instead for
// every name at the target path in the browse view "default", all at once, under a session of its
// own (so that it never shares the requester's session cache).
BrowseRequest ViewLinkFetchRequest(const BrowseRequest& served, const std::string& targetPath) {
    BrowseRequest request = served;
    auto advanced = request.edit(BrowseRequest::kAdvancedConfig);
    advanced.set(databrowse::BrowseAdvancedConfig::kView, kDefaultView);
    advanced.edit(databrowse::BrowseAdvancedConfig::kViews).clear();
    auto options = request.edit(BrowseRequest::kOptions);
    options.set(databrowse::BrowseOptions::kOption14, 0);
    options.set(databrowse::BrowseOptions::kFind, 1);
    request.set(BrowseRequest::kOpType, 0);

    const std::string sessionId =
        served.get(BrowseRequest::kSession).get(databrowse::BrowseSession::kSid) + kFetchSessionSuffix;
    request.edit(BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, sessionId);
    auto target = request.edit(BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
    target.edit(databrowse::IndexTarget::kFlags).set(databrowse::RequestMode::kRestore, 0);
    target.set(databrowse::IndexTarget::kLinkSource, "");
    target.set(databrowse::IndexTarget::kLinkOrigin, "");
    target.set(databrowse::IndexTarget::kWorkerId, sessionId);
    auto dbInfo = target.edit(databrowse::IndexTarget::kIndexDbInfo).edit(databrowse::IndexDBInfo::kDatabaseInfo);
    dbInfo.set(databrowse::DatabaseInfo::kView, "");
    dbInfo.set(databrowse::DatabaseInfo::kComponent, "");

    request.clear(BrowseRequest::kPaths);
    request.edit(BrowseRequest::kPaths).add().set(databrowse::BrowsePath::kPath, targetPath);

    request.clear(BrowseRequest::kQueries);
    auto query = request.edit(BrowseRequest::kQueries).add();
    query.set(databrowse::Query::kKind, databrowse::QUERY_KIND_DATA);
    auto criteria = query.edit(databrowse::Query::kCriteria).add();
    auto value = criteria.edit(databrowse::Criteria::kValue);
    value.set(databrowse::FilteredBrowseCriteriaValue::kField, kNameField);
    value.edit(databrowse::FilteredBrowseCriteriaValue::kValues).push_back("*");
    criteria.set(databrowse::Criteria::kJoinMode, 0);
    auto paging = query.edit(databrowse::Query::kDataParam).edit(databrowse::DataParam::kPaging);
    paging.set(databrowse::BrowsePaging::kField1, 0);
    paging.set(databrowse::BrowsePaging::kStart, 0);
    paging.set(databrowse::BrowsePaging::kCount, kAllAtOnce);
    return request;
}

}  // namespace

KeskError FSAppResponseFormatter::FetchPropertiesFromBrowseViewLinkTarget(BrowseData& item) {
    const std::string link = item.get(BrowseData::kAdvanced)
                                 .get(BrowseDataAdvanced::kMetadata)
                                 .get(IdxMetaData::kLink)
                                 .get(IdxMetadata::LinkMetadata::kLinkTarget);
    const std::string targetPath = Utils::FixPath(link, m_delimiter);
    BrowseRequest request = ViewLinkFetchRequest(m_request ? *m_request : BrowseRequest(), targetPath);

    if (m_idxSrvClient == nullptr) {
        const auto target = request.get(BrowseRequest::kTarget).get(databrowse::IndexTargetInfo::kIndexTarget);
        const auto indexDb = target.get(databrowse::IndexTarget::kIndexDbInfo);
        const std::string joinedName =
            Utils::FormBackupSetAndDbName(indexDb.get(databrowse::IndexDBInfo::kBackupSet),
                                          indexDb.get(databrowse::IndexDBInfo::kDatabaseInfo).get(databrowse::DatabaseInfo::kDb));
        // Only a client that is ready is kept: after a failed initialisation the next view link
        // tries again, rather than every later one finding a client that can never serve it.
        auto client = std::make_unique<IdxSrvClient>();
        KeskError err = client->Initialize(target.get(databrowse::IndexTarget::kIndexServer), joinedName, kOwnEngineType);
        if (err.IsError()) return err.Push(IDX_HERE);
        m_idxSrvClient = client.release();
    }
    BrowseViewLinkFetchPropCallBack callback(item, targetPath);
    KeskError err = m_idxSrvClient->FindInternal(request, callback);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
