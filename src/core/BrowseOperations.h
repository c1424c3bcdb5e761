// BrowseOperations is the browse dispatch's table (IdxFSApp::ProcessBrowseRequest): the handler
// that runs each browse operation, the maker of a request's browse state and converted queries,
// and the two steps every browse-type request takes before its operation (its queries converted
// into result processors, the view's archive-file filter filled into the session's cache). Core
// answers a few operations itself; the subsystems that answer the others, and the results
// subsystem whose types the state and the processors are, register their rows, maker and steps,
// once, in the library's registration (library/SubsystemRegistration.h), so that the dispatch
// names none of them. An operation without a row answers nothing (success).
// Threads: registration runs before any request is handed in; the table is then read on any
// thread (one lock).
#pragma once

#include "base/EvDebug.h"
#include "base/KeskError.h"
#include "core/BrowseOpType.h"
#include "core/BrowseState.h"

namespace databrowse {
class BrowseRequest;
class DatabaseInfo;
}  // namespace databrowse

namespace I2 {

class BrowseResponseHandler;
class IdxFSApp;
class SessionCache;
struct browse_info_t;

// The browse state and the converted queries of one request, made by the registered maker in the
// types of the subsystem that registers it; the dispatch owns it for the request's run.
class BrowseRequestScope {
public:
    virtual ~BrowseRequestScope() = default;
    // The state, as the operations take it and as core sets and reads it: one object.
    virtual browse_info_t& Info() = 0;
    virtual BrowseState& State() = 0;
    virtual QResultProcessorsMap_t& Processors() = 0;
};

// What one browse operation runs with: the application and the request, the answer stream, the
// request's browse state and converted queries, the session's cache, the log of the dispatch; and
// what the operation decides of the dispatch's tail: whether the session's sort cache may go at
// once.
struct BrowseOperationRun {
    IdxFSApp& app;
    databrowse::BrowseRequest& request;
    BrowseResponseHandler* handler;
    browse_info_t& state;
    QResultProcessorsMap_t& processors;
    SessionCache* cache;
    BROWSE_REQ_OPTYPE operation;
    EvDebug& logger;
    const char* caller;
    bool dropAtOnce = false;
};

class BrowseOperations {
public:
    using Handler = KeskError (*)(BrowseOperationRun&);
    using ScopeMaker = std::unique_ptr<BrowseRequestScope> (*)();
    // Converts the request's queries into result processors and the browse state's query.
    using QueryConversion = KeskError (*)(IdxFSApp& app, databrowse::BrowseRequest& request,
                                          QResultProcessorsMap_t& processors, browse_info_t& state);
    // Fills the view's archive-file filter into a session cache that took the job's filters anew.
    using FilterFill = KeskError (*)(IdxFSApp& app, databrowse::DatabaseInfo* dbInfo,
                                     databrowse::BrowseRequest& request, BROWSE_REQ_OPTYPE operation,
                                     SessionCache*& cache);

    // Registers handler for operation; an operation registered again keeps its first handler.
    static void Register(BROWSE_REQ_OPTYPE operation, Handler handler);
    // The handler of operation, or null when no one answers it.
    static Handler HandlerOf(BROWSE_REQ_OPTYPE operation);

    // Registers the maker of the requests' browse states; a maker registered again replaces the first.
    static void RegisterScopeMaker(ScopeMaker maker);
    // A new request's state, or null while no maker is registered.
    static std::unique_ptr<BrowseRequestScope> NewRequestScope();

    static void RegisterRequestSteps(QueryConversion convert, FilterFill fill);
    // The registered steps; each does nothing (no error) while none is registered.
    static KeskError ConvertQueries(IdxFSApp& app, databrowse::BrowseRequest& request,
                                    QResultProcessorsMap_t& processors, browse_info_t& state);
    static KeskError FillFilter(IdxFSApp& app, databrowse::DatabaseInfo* dbInfo, databrowse::BrowseRequest& request,
                                BROWSE_REQ_OPTYPE operation, SessionCache*& cache);
};

}  // namespace I2
