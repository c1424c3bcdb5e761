// The parts of a browse request the browse road reads everywhere, through the named fields: the
// index target, its index database and database information, the session id, the browse options,
// and the request's operation codes. Views borrow the request. Stateless.
#pragma once

#include <cstdint>
#include <string>

#include "dbmanager/DbParams.h"
#include "messages/MessageClasses.h"

namespace I2::BrowseRequestView {

// Operation codes of a browse-type request.
constexpr int64_t kOpFind = 1;
constexpr int64_t kOpListMedia = 3;
constexpr int64_t kOpStop = 5;
constexpr int64_t kOpDownloadIndex = 10;
constexpr int64_t kOpIndexLogs = 11;
constexpr int64_t kOpCommittedJobQuery = 16;
constexpr int64_t kOpNoop = 27;

inline KeskCRef<databrowse::IndexTarget> TargetOf(KeskCRef<databrowse::BrowseRequest> request) {
    return request.get(databrowse::BrowseRequest::kTarget).get(databrowse::IndexTargetInfo::kIndexTarget);
}

inline KeskCRef<databrowse::IndexDBInfo> IndexDbOf(KeskCRef<databrowse::BrowseRequest> request) {
    return TargetOf(request).get(databrowse::IndexTarget::kIndexDbInfo);
}

inline KeskCRef<databrowse::DatabaseInfo> DbInfoOf(KeskCRef<databrowse::BrowseRequest> request) {
    return IndexDbOf(request).get(databrowse::IndexDBInfo::kDatabaseInfo);
}

// The database a request reads: its index database's backup set and database name.
inline db_params_t DbParamsOf(KeskCRef<databrowse::BrowseRequest> request) {
    return db_params_t(IndexDbOf(request).get(databrowse::IndexDBInfo::kBackupSet),
                       DbInfoOf(request).get(databrowse::DatabaseInfo::kDb));
}

// The application type of a request: its index target's, else its entity's.
inline unsigned long AppTypeOf(KeskCRef<databrowse::BrowseRequest> request) {
    const int64_t targetType = TargetOf(request).get(databrowse::IndexTarget::kApplicationType);
    if (targetType != 0) return static_cast<unsigned long>(targetType);
    return static_cast<unsigned long>(request.get(databrowse::BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kAppId));
}

inline std::string SessionIdOf(KeskCRef<databrowse::BrowseRequest> request) {
    return request.get(databrowse::BrowseRequest::kSession).get(databrowse::BrowseSession::kSid);
}

// The path of the request's first browse path; empty when it has none.
inline std::string FirstPathOf(KeskCRef<databrowse::BrowseRequest> request) {
    const auto paths = request.get(databrowse::BrowseRequest::kPaths);
    return paths.empty() ? std::string() : std::string(paths[0].get(databrowse::BrowsePath::kPath));
}

inline int64_t OptionOf(KeskCRef<databrowse::BrowseRequest> request, const KeskIntField<databrowse::BrowseOptions>& option) {
    return request.get(databrowse::BrowseRequest::kOptions).get(option);
}

}  // namespace I2::BrowseRequestView
