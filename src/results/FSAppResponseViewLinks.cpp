// The item of a browse-view link, completed from its target through an internal find: a target in
// this index (the base formatter), or the index of the machine a vCenter entry links to.
#include <memory>
#include <vector>

#include "base/IdxUtils.h"
#include "core/AppTypes.h"
#include "dbmanager/IndexDirManager.h"
#include "idxclient/IdxDbInfoCache.h"
#include "messages/BrowseEnums.h"
#include "idxclient/IdxSrvClient.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/KeskEntitiesMessages.h"
#include "results/AppResponseFormatters.h"
#include "results/BrowseViewLinkFetchPropCallBack.h"
#include "results/FSAppResponseFormatter.h"

namespace I2 {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseAdvancedConfig;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseRequest;
using databrowse::IndexDBInfo;
using databrowse::IndexTarget;
using IdxMetadata::IdxMetaData;

// Appended to the requester's session id to name the fetch session. A served id of "s1" becomes
// "s1_browseViewLinkFetch".
constexpr const char* kFetchSessionSuffix = "_browseViewLinkFetch";
// Suffix for the machine find. The backup set goes in front of it, so "s1" and backup set "B" give
// "s1B_browseViewLink", and links to different machines get different sessions.
constexpr const char* kLinkSessionSuffix = "_browseViewLink";
constexpr const char* kDefaultView = "default";
constexpr int64_t kNameField = 0;
// The largest signed 32-bit value, used as the page count with a start of 0, so that one page
// holds the whole answer and no paging loop is needed.
constexpr int64_t kAllAtOnce = 2147483647;

// The find that answers a view link's target: the request a formatter serves, asking instead for
// every name at the target path in the browse view "default", all at once, under a session of its
// own (so that it never shares the requester's session cache).
BrowseRequest ViewLinkFetchRequest(const BrowseRequest& served, const std::string& targetPath) {
    // Works on a copy, so the served request stays as it was. Whatever is not overwritten below,
    // such as the index server and the database name, carries over and decides where the find
    // goes.
    BrowseRequest request = served;
    auto advanced = request.edit(BrowseRequest::kAdvancedConfig);
    advanced.set(databrowse::BrowseAdvancedConfig::kView, kDefaultView);
    // The list of views is emptied along with setting the single view, so that views the requester
    // listed do not travel with the fetch.
    advanced.edit(databrowse::BrowseAdvancedConfig::kViews).clear();
    auto options = request.edit(BrowseRequest::kOptions);
    options.set(databrowse::BrowseOptions::kOption14, 0);
    options.set(databrowse::BrowseOptions::kFind, 1);
    request.set(BrowseRequest::kOpType, databrowse::BROWSE_OPCODE_BROWSE);

    // Built from the served request rather than from the copy, and used twice below: as the
    // session id and as the worker id. Both must stay the same string.
    const std::string sessionId =
        served.get(BrowseRequest::kSession).get(databrowse::BrowseSession::kSid) + kFetchSessionSuffix;
    request.edit(BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, sessionId);
    auto target = request.edit(BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
    // The copy may come from a restore request. The restore mode is switched off because this find
    // just reads properties.
    target.edit(databrowse::IndexTarget::kFlags).set(databrowse::RequestMode::kRestore, 0);
    target.set(databrowse::IndexTarget::kLinkSource, "");
    target.set(databrowse::IndexTarget::kLinkOrigin, "");
    target.set(databrowse::IndexTarget::kWorkerId, sessionId);
    // The database name inside this record is left alone, as the caller still needs it to open the
    // client. The view and component are blanked so the requester's choice does not narrow the
    // lookup.
    auto dbInfo = target.edit(databrowse::IndexTarget::kIndexDbInfo).edit(databrowse::IndexDBInfo::kDatabaseInfo);
    dbInfo.set(databrowse::DatabaseInfo::kView, "");
    dbInfo.set(databrowse::DatabaseInfo::kComponent, "");

    // Cleared before adding, so the target path is the sole path of the find, whatever paths the
    // requester had asked for.
    request.clear(BrowseRequest::kPaths);
    request.edit(BrowseRequest::kPaths).add().set(databrowse::BrowsePath::kPath, targetPath);

    // The requester's queries, with their filters and paging, are dropped in favour of a single
    // data query. Otherwise a filter meant for the visible listing could hide the link's target.
    request.clear(BrowseRequest::kQueries);
    auto query = request.edit(BrowseRequest::kQueries).add();
    query.set(databrowse::Query::kKind, databrowse::QUERY_KIND_DATA);
    auto criteria = query.edit(databrowse::Query::kCriteria).add();
    auto value = criteria.edit(databrowse::Criteria::kValue);
    value.set(databrowse::FilteredBrowseCriteriaValue::kField, kNameField);
    // The pattern "*" on the name field lets every name through, so the path alone selects what is
    // found.
    value.edit(databrowse::FilteredBrowseCriteriaValue::kValues).push_back("*");
    criteria.set(databrowse::Criteria::kJoinMode, 0);
    auto paging = query.edit(databrowse::Query::kDataParam).edit(databrowse::DataParam::kPaging);
    paging.set(databrowse::BrowsePaging::kField1, 0);
    paging.set(databrowse::BrowsePaging::kStart, 0);
    paging.set(databrowse::BrowsePaging::kCount, kAllAtOnce);
    return request;
}

// The find of the linked path in the machine index: the request the formatter serves, turned to
// the machine's database (backupSet, on server) under a session of its own.
BrowseRequest MachineFindRequest(const BrowseRequest& served, const std::string& backupSet, const std::string& server,
                                 const std::string& path) {
    // Unlike the view-link fetch, this copy keeps the served request's queries. Paths, client,
    // entity and database are replaced, since they describe the vCenter side and not the machine.
    BrowseRequest request = served;
    request.set(BrowseRequest::kOpType, databrowse::BROWSE_OPCODE_FIND);
    request.clear(BrowseRequest::kPaths);
    auto advanced = request.edit(BrowseRequest::kAdvancedConfig);
    advanced.set(BrowseAdvancedConfig::kOption7, 2);
    advanced.set(BrowseAdvancedConfig::kOption8, 10);
    auto options = request.edit(BrowseRequest::kOptions);
    options.set(databrowse::BrowseOptions::kOption44, 0);
    advanced.set(BrowseAdvancedConfig::kView, kDefaultView);
    advanced.edit(BrowseAdvancedConfig::kViews).clear();

    // The backup set is part of the id because one served request can lead to several machines,
    // whose databases differ.
    const std::string sessionId =
        served.get(BrowseRequest::kSession).get(databrowse::BrowseSession::kSid) + backupSet + kLinkSessionSuffix;
    options.set(databrowse::BrowseOptions::kOption14, 0);
    auto target = request.edit(BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
    target.edit(IndexTarget::kFlags).set(databrowse::RequestMode::kRestore, 0);
    request.edit(BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, sessionId);
    // The client of the served request is removed. The machine is identified by its backup set,
    // through the entity and the database records below.
    request.clear(BrowseRequest::kClient);

    target.set(IndexTarget::kLinkSource, "");
    target.set(IndexTarget::kLinkOrigin, "");
    target.set(IndexTarget::kApplicationType, AppTypes::kVirtualMachine);
    target.set(IndexTarget::kWorkerId, sessionId);

    // A request that names no index database yet gets its first entry here.
    auto entries = target.edit(IndexTarget::kIndexDbInfos);
    if (entries.empty()) entries.add();
    // A handle onto the first entry, so the sets below change the request itself. Further entries,
    // if the request had them, stay as they were.
    auto first = entries[0];
    first.set(IndexDBInfo::kIndexServer, server);
    first.set(IndexDBInfo::kBackupSet, backupSet);
    first.set(IndexDBInfo::kEngineType, IndexDirManager::kIndexEngineType);
    first.edit(IndexDBInfo::kDatabaseInfo).set(databrowse::DatabaseInfo::kDb, backupSet);

    // The target names its database twice, in the list above and in this single record. Both must
    // point to the same server and backup set, so change them together.
    auto indexDb = target.edit(IndexTarget::kIndexDbInfo);
    indexDb.set(IndexDBInfo::kIndexServer, server);
    indexDb.set(IndexDBInfo::kBackupSet, backupSet);
    indexDb.edit(IndexDBInfo::kDatabaseInfo).set(databrowse::DatabaseInfo::kDb, backupSet);
    indexDb.clear(IndexDBInfo::kSubclients);

    KeskEntities::GenericEntity entity;
    // The entity carries the virtual server type, while the target above carries the virtual
    // machine type. The two constants are not interchangeable here.
    entity.set(KeskEntities::GenericEntity::kAppId, AppTypes::kVirtualServer);
    entity.set(KeskEntities::GenericEntity::kBackupSetGuid, backupSet);
    // No particular subclient is named: the id is -1, in line with the subclient list cleared
    // above.
    entity.set(KeskEntities::GenericEntity::kSubclientId, -1);
    request.set(BrowseRequest::kEntity, entity);

    // The paths were cleared at the top, so this is the one path searched. It must equal the path
    // the caller gives its callback.
    request.edit(BrowseRequest::kPaths).add().set(databrowse::BrowsePath::kPath, path);

    target.set(IndexTarget::kIndexServer, server);
    auto database = indexDb.edit(IndexDBInfo::kDatabaseInfo);
    database.set(databrowse::DatabaseInfo::kDb, backupSet);
    indexDb.set(IndexDBInfo::kBackupSet, backupSet);
    database.set(databrowse::DatabaseInfo::kView, kDefaultView);
    database.set(databrowse::DatabaseInfo::kComponent, "");
    return request;
}

}  // namespace

// Resolves the link in the index already being served. Failures are returned to the caller with
// this location pushed on, in contrast to the vCenter override, which logs or swallows them.
KeskError FSAppResponseFormatter::FetchPropertiesFromBrowseViewLinkTarget(BrowseData& item) {
    const std::string link = item.get(BrowseData::kAdvanced)
                                 .get(BrowseDataAdvanced::kMetadata)
                                 .get(IdxMetaData::kLink)
                                 .get(IdxMetadata::LinkMetadata::kLinkTarget);
    // The normalised path goes both into the request and into the callback, so that the two agree
    // on what is being looked for.
    const std::string targetPath = Utils::FixPath(link, m_delimiter);
    BrowseRequest request = ViewLinkFetchRequest(m_request ? *m_request : BrowseRequest(), targetPath);

    // The client is created on the first view link and reused for later ones. Server and database
    // are therefore taken from the request of that first link.
    if (m_idxSrvClient == nullptr) {
        const auto target = request.get(BrowseRequest::kTarget).get(databrowse::IndexTargetInfo::kIndexTarget);
        const auto indexDb = target.get(databrowse::IndexTarget::kIndexDbInfo);
        const std::string joinedName =
            Utils::FormBackupSetAndDbName(indexDb.get(databrowse::IndexDBInfo::kBackupSet),
                                          indexDb.get(databrowse::IndexDBInfo::kDatabaseInfo).get(databrowse::DatabaseInfo::kDb));
        // Only a client that is ready is kept: after a failed initialisation the next view link
        // tries again, rather than every later one finding a client that can never serve it.
        auto client = std::make_unique<IdxSrvClient>();
        KeskError err = client->Initialize(target.get(databrowse::IndexTarget::kIndexServer), joinedName,
                                           IndexDirManager::kIndexEngineType);
        if (err.IsError()) return err.Push(IDX_HERE);
        // Ownership passes from the local pointer to the raw member, after initialisation has
        // succeeded. An earlier return destroys the client and leaves the member null.
        m_idxSrvClient = client.release();
    }
    // The results reach the item through this callback, which is given a reference to it. Nothing
    // is read back from the client afterwards.
    BrowseViewLinkFetchPropCallBack callback(item, targetPath);
    KeskError err = m_idxSrvClient->FindInternal(request, callback);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Completes the item on a best-effort basis. Each path returns success, so a machine whose index
// cannot be reached leaves its entry without the extra properties but does not fail the whole
// listing.
KeskError VCenterAppResponseFormatter::FetchPropertiesFromBrowseViewLinkTarget(BrowseData& item) {
    const auto metadata = item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kMetadata);
    // An item that already holds virtual machine information needs no second index, which saves a
    // server lookup and a new client.
    if (metadata.has(IdxMetaData::kVmInfo)) return KeskError();
    const auto link = metadata.get(IdxMetaData::kBackupSetPath);
    const std::string backupSet = link.get(IdxMetadata::BackupSetPath::kBackupSet);
    const std::string linkedPath = link.get(IdxMetadata::BackupSetPath::kPath);
    const char* where = m_logger.CallerName(__PRETTY_FUNCTION__);

    std::vector<Utils::IdxSrvrInfo> servers;
    // The backup set is passed as the database name too, since the machine's database carries the
    // same name. The joined name further down is formed from the same pair.
    KeskError err = Utils::IdxDbInfoCache::Instance()->FetchOrSetIdxSrvrForDb(backupSet, backupSet, AppTypes::kVirtualServer,
                                                                              std::string(), servers);
    if (err.IsError()) {
        m_logger.DebugLvl(-1, where, "Unable to fetch index server for backupset - [%s] with error: code [%d] message [%s]",
                          backupSet.c_str(), err.GetErrNo(), err.AsString().c_str());
        return KeskError();
    }
    if (servers.empty()) {
        m_logger.DebugLvl(-1, where, "Index server list for backupset - [%s] is empty", backupSet.c_str());
        return KeskError();
    }
    // The first server of the list is used and the others are not tried. The reference stays valid
    // because the vector is not changed again.
    const std::string& server = servers.front().name;

    // The stored path lacks the leading delimiter: with a backslash delimiter, "disk1" is looked
    // up as "\disk1".
    const std::string path = std::string(1, m_delimiter) + linkedPath;
    BrowseRequest request = MachineFindRequest(m_request ? *m_request : BrowseRequest(), backupSet, server, path);
    const std::string database = Utils::FormBackupSetAndDbName(backupSet, backupSet);
    std::string serialized;
    (void)request.serialize(serialized, false);
    m_logger.Debug(where, "Serialized browse request - [%s]", serialized.c_str());

    // This client lives for one call, unlike the shared one of the base formatter, because the
    // next link may lead to another server or database.
    auto client = std::make_unique<IdxSrvClient>();
    if (client->Initialize(server, database, IndexDirManager::kIndexEngineType).IsError()) return KeskError();
    BrowseViewLinkFetchPropCallBack callback(item, path);
    err = client->FindInternal(request, callback);
    if (err.IsError()) m_logger.DebugLvl(-1, where, "Error while fetching link properties: error [%s]", err.AsString().c_str());
    return KeskError();
}

}  // namespace I2
