// The parts of a browse request the browse road reads everywhere, through the named fields: the
// index target, its index database and database information, the session id, the browse options,
// and the request's operation codes. Views borrow the request. Stateless.
#pragma once

#include <cstdint>
#include <string>

#include "base/KeskError.h"
#include "base/KeskPath.h"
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

// The request's to-time as a bound on the end times of the jobs it reads, taken whole (64 bits):
// 0, or no time range, is no bound (all ones); a time before 1970 lies before every job (0, which
// no ended job has).
inline uint64_t ToTimeBoundOf(KeskCRef<databrowse::BrowseRequest> request) {
    const int64_t to = request.get(databrowse::BrowseRequest::kTimeRange).get(databrowse::BrowseTimeRange::kToTime);
    if (to == 0) return UINT64_MAX;
    return to < 0 ? 0 : static_cast<uint64_t>(to);
}

// A data query's page start, as the road counts places (32 bits). A start past that range, or a
// negative one, lies past the end of every result: taken as the largest start, not wrapped round
// onto an early page.
inline uint32_t PageStartOf(KeskCRef<databrowse::BrowsePaging> paging) {
    const int64_t start = paging.get(databrowse::BrowsePaging::kStart);
    return start < 0 || start > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(start);
}

// A data query's page size: a negative one (-1 asks for every result) or one past 32 bits is every
// result.
inline uint32_t PageCountOf(KeskCRef<databrowse::BrowsePaging> paging) {
    const int64_t count = paging.get(databrowse::BrowsePaging::kCount);
    return count < 0 || count > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(count);
}

// Refuses (22) a request whose backup set, database, view or component is set to anything but a
// plain name (KeskPath::IsPlainName): each names a folder of the index home, and a request must
// never lead a read outside its database, or outside the home. An empty name is left to the step
// that reads it (the database open refuses an empty database, a view open an empty component).
inline KeskError CheckNamesOf(KeskCRef<databrowse::BrowseRequest> request) {
    const struct {
        const char* what;
        std::string name;
    } names[] = {
        {"backup set", IndexDbOf(request).get(databrowse::IndexDBInfo::kBackupSet)},
        {"database", DbInfoOf(request).get(databrowse::DatabaseInfo::kDb)},
        {"view", DbInfoOf(request).get(databrowse::DatabaseInfo::kView)},
        {"component", DbInfoOf(request).get(databrowse::DatabaseInfo::kComponent)},
    };
    for (const auto& named : names) {
        if (!named.name.empty() && !KeskPath::IsPlainName(named.name)) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid %s name [%s] in the request", named.what,
                                           named.name.c_str());
        }
    }
    return KeskError();
}

inline int64_t OptionOf(KeskCRef<databrowse::BrowseRequest> request, const KeskIntField<databrowse::BrowseOptions>& option) {
    return request.get(databrowse::BrowseRequest::kOptions).get(option);
}

}  // namespace I2::BrowseRequestView
