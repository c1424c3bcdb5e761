/*
 * Builds the requests that tests use for index maintenance: data aging, compaction, validation,
 * erasing by live update and index download. The functions that return a pointer allocate the
 * request and keep no hold on it, so it is the caller's from then on. The download request comes
 * back as its builder instead, which lets SetCloudExport add the export settings before the
 * request is used.
 */
#include "requests/MaintenanceRequests.h"

#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"

namespace IdxTest {

Indexing::AfileTobackupSetGUID* NewDataAgingRequest(const std::string& backupSet, const std::string& dbName,
                                                    int64_t appType, const std::vector<int64_t>& afileNumbers) {
    auto* request = new Indexing::AfileTobackupSetGUID();
    request->set(Indexing::AfileTobackupSetGUID::kGroup, backupSet);
    request->set(Indexing::AfileTobackupSetGUID::kDbName, dbName);
    request->set(Indexing::AfileTobackupSetGUID::kAppType, appType);
    // With no numbers the field is left untouched, so the request names no archive files rather
    // than carrying an edited, empty list.
    if (!afileNumbers.empty()) request->edit(Indexing::AfileTobackupSetGUID::kAfileNumbers) = afileNumbers;
    return request;
}

Indexing::CompactDbReq* NewCompactRequest(const std::string& backupSet, const std::string& dbName, int64_t appType,
                                          int64_t jobId, const std::string& clientName, bool force) {
    auto* request = new Indexing::CompactDbReq();
    request->set(Indexing::CompactDbReq::kGroup, backupSet);
    request->set(Indexing::CompactDbReq::kDbName, dbName);
    request->set(Indexing::CompactDbReq::kAppType, appType);
    request->set(Indexing::CompactDbReq::kJob, jobId);
    request->set(Indexing::CompactDbReq::kClientName, clientName);
    // Without force the field stays unset instead of being set to 0, so the request reads like one
    // that never mentions it.
    if (force) request->set(Indexing::CompactDbReq::kForce, 1);
    return request;
}

Indexing::ValidateDbReq* NewValidateDbRequest(const std::string& backupSet, const std::string& dbName, int64_t appType,
                                              int64_t jobId, int64_t operation) {
    auto* request = new Indexing::ValidateDbReq();
    request->set(Indexing::ValidateDbReq::kGroup, backupSet);
    request->set(Indexing::ValidateDbReq::kDbName, dbName);
    request->set(Indexing::ValidateDbReq::kAppType, appType);
    request->set(Indexing::ValidateDbReq::kJob, jobId);
    request->set(Indexing::ValidateDbReq::kOperation, operation);
    return request;
}

// The paths travel in a browse request nested in the live update, with a time range from 0 to
// eraseTime and the paths in the order given. Backup set and database name are written into both
// the outer and the nested request from the same arguments, so the two agree.
Indexing::IdxLiveUpdateReq* NewLiveUpdateEraseRequest(const std::string& backupSet, const std::string& dbName,
                                                      int64_t appType, int64_t transactionId,
                                                      const std::vector<std::string>& paths, int64_t eraseTime) {
    auto* request = new Indexing::IdxLiveUpdateReq();
    request->set(Indexing::IdxLiveUpdateReq::kUpdateType, 0);
    request->set(Indexing::IdxLiveUpdateReq::kLastLiveUpdateTransactionId, transactionId);
    request->set(Indexing::IdxLiveUpdateReq::kAppType, appType);
    request->set(Indexing::IdxLiveUpdateReq::kGroup, backupSet);
    request->edit(Indexing::IdxLiveUpdateReq::kDatabaseInfo).set(databrowse::DatabaseInfo::kDb, dbName);
    RequestBuilder browse(backupSet, dbName);
    browse.OpType(databrowse::BROWSE_OPCODE_LIVE_UPDATE).Times(0, eraseTime);
    for (const std::string& path : paths) browse.Path(path);
    request->set(Indexing::IdxLiveUpdateReq::kBrowseRequest, databrowse::BrowseRequest::CRef(browse.Get()));
    return request;
}

RequestBuilder DownloadIndexRequest(const std::string& backupSet, const std::string& dbName,
                                    const std::string& destination, const std::string& clientName, int64_t appType) {
    constexpr int64_t kDownloadIndexOperation = 10;
    RequestBuilder builder(backupSet, dbName);
    builder.OpType(kDownloadIndexOperation);
    // The destination travels as the request's path; an empty one adds no path at all.
    if (!destination.empty()) builder.Path(destination);
    builder.Get().edit(databrowse::BrowseRequest::kClient).set(KeskEntities::ClientEntity::kClientName, clientName);
    builder.Get()
        .edit(databrowse::BrowseRequest::kTarget)
        .edit(databrowse::IndexTargetInfo::kIndexTarget)
        .set(databrowse::IndexTarget::kApplicationType, appType);
    return builder;
}

// Edits the builder in place and leaves the fields set by DownloadIndexRequest alone. The client
// name written here belongs to the download options and is separate from the one that function
// puts under kClient, so the two may differ.
void SetCloudExport(RequestBuilder& builder, const CloudExport& cloud) {
    using databrowse::DownloadIndexOptions;
    builder.Get().edit(databrowse::BrowseRequest::kEntity).set(KeskEntities::GenericEntity::kClientId, cloud.clientId);
    auto options = builder.Get().edit(databrowse::BrowseRequest::kDownloadIndexOptions);
    options.set(DownloadIndexOptions::kTransferType, cloud.transferType);
    options.set(DownloadIndexOptions::kOrbinID, cloud.orbinId);
    options.set(DownloadIndexOptions::kDownloadJobId, cloud.jobId);
    options.set(DownloadIndexOptions::kClientName, cloud.clientName);
    // Transfer type 0 fills the HTTP fields and every other value the FTP ones, both from the same
    // url, user and password. The handler goes out only with HTTP: with type 1 a handler given in
    // cloud is not sent, and passive mode is switched on instead.
    if (cloud.transferType == 0) {
        options.set(DownloadIndexOptions::kHttpUrl, cloud.url);
        options.set(DownloadIndexOptions::kHttpHandler, cloud.handler);
        options.set(DownloadIndexOptions::kHttpUser, cloud.user);
        options.set(DownloadIndexOptions::kHttpPassword, cloud.password);
    } else {
        options.set(DownloadIndexOptions::kFtpUrl, cloud.url);
        options.set(DownloadIndexOptions::kFtpUser, cloud.user);
        options.set(DownloadIndexOptions::kFtpPassword, cloud.password);
        options.set(DownloadIndexOptions::kFtpPassive, 1);
    }
}

}  // namespace IdxTest
