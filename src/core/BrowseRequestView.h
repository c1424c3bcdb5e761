// The parts of a browse request the browse road reads everywhere, through the named fields: the
// index target, its index database and database information, the session id, the browse options,
// and the facts every step of the road asks of a request (its operation code, whether it asks for
// a live update, whether its first path names a GUID alone, the browse job it runs as). Views
// borrow the request. Stateless.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/KeskError.h"
#include "base/KeskPath.h"
#include "dbmanager/DbConsistencyCheckItem.h"
#include "dbmanager/DbParams.h"
#include "framework/IndexingJobInfo.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"

namespace I2::BrowseRequestView {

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

// The request's operation code (databrowse::BrowseOpCode), as the 32-bit value the requester sent.
inline int32_t OpCodeOf(KeskCRef<databrowse::BrowseRequest> request) {
    return static_cast<int32_t>(request.get(databrowse::BrowseRequest::kOpType));
}

// Whether the operation code asks for a live update (three codes do).
inline bool IsLiveUpdateCode(int64_t opCode) {
    return opCode == databrowse::BROWSE_OPCODE_LIVE_UPDATE || opCode == databrowse::BROWSE_OPCODE_LIVE_UPDATE_ALT ||
           opCode == databrowse::BROWSE_OPCODE_LIVE_UPDATE_ALT2;
}

// Whether the request's first browse path names only a GUID: an empty path text and a GUID
// section with a GUID. A request without paths names none.
inline bool FirstPathIsGuidOnly(KeskCRef<databrowse::BrowseRequest> request) {
    const auto paths = request.get(databrowse::BrowseRequest::kPaths);
    if (paths.empty()) return false;
    const auto path = paths[0];
    return path.get(databrowse::BrowsePath::kPath).empty() && path.has(databrowse::BrowsePath::kDetails) &&
           !path.get(databrowse::BrowsePath::kDetails).get(databrowse::BrowsePathDetails::kGuid).empty();
}

inline int64_t OptionOf(KeskCRef<databrowse::BrowseRequest> request, const KeskIntField<databrowse::BrowseOptions>& option) {
    return request.get(databrowse::BrowseRequest::kOptions).get(option);
}

// The browse job a request runs as: the job of a synthetic full (not a reference copy's), named
// by the job's number; a restore's, named by its session id, which is the job's number; or a plain
// browse of the session (number 0).
struct BrowseJobOfRequest {
    uint32_t type = kJobTypeBrowse;
    uint64_t number = 0;
    std::string name;  // the job number's text or the session id
};

inline BrowseJobOfRequest BrowseJobOf(KeskCRef<databrowse::BrowseRequest> request) {
    BrowseJobOfRequest job;
    const auto target = TargetOf(request);
    job.name = SessionIdOf(request);
    if (OptionOf(request, databrowse::BrowseOptions::kSynthFull) != 0 &&
        OptionOf(request, databrowse::BrowseOptions::kReferenceCopy) == 0) {
        job.type = kJobTypeJobBrowse;
        job.number = static_cast<uint64_t>(target.get(databrowse::IndexTarget::kJob));
        job.name = std::to_string(job.number);
    } else if (target.get(databrowse::IndexTarget::kFlags).get(databrowse::RequestMode::kRestore) != 0) {
        job.type = kJobTypeJobBrowse;
        job.number = std::strtoull(job.name.c_str(), nullptr, 10);
    }
    return job;
}

// The name the request's browse job is known by in the database manager: what a stop of the
// session names, so that every road that runs as the job, or polls its quit flag, finds it by this.
inline std::string BrowseJobIdentifier(KeskCRef<databrowse::BrowseRequest> request) {
    const BrowseJobOfRequest job = BrowseJobOf(request);
    if (job.type == kJobTypeBrowse) return job.name;
    return IndexingJobInfo::JobIdentifier(job.type, job.name);
}

}  // namespace I2::BrowseRequestView
