/*
 * Holds the process-wide table through which the browse dispatch reaches its operation handlers,
 * the request-scope maker and the two request steps. Registration writes the table and the other
 * calls look entries up, all under one lock. What is found is called only after the lock is
 * released, so requests do not wait for one another's work here.
 */
#include "core/BrowseOperations.h"

#include <map>

#include "base/Mutex.h"

namespace I2 {

namespace {

// The three single pointers start null, which the lookups read as not registered.
struct Table {
    Mutex lock;
    std::map<BROWSE_REQ_OPTYPE, BrowseOperations::Handler> handlers GUARDED_BY(lock);
    BrowseOperations::QueryConversion convert GUARDED_BY(lock) = nullptr;
    BrowseOperations::FilterFill fill GUARDED_BY(lock) = nullptr;
    BrowseOperations::ScopeMaker makeScope GUARDED_BY(lock) = nullptr;
};

Table& TheTable() {
    static Table* table = new Table();  // never destroyed: requests may run during exit
    return *table;
}

}  // namespace

void BrowseOperations::Register(BROWSE_REQ_OPTYPE operation, Handler handler) {
    Table& table = TheTable();
    MutexLock hold(table.lock);
    // An operation already present keeps its handler, unlike the scope maker and the request
    // steps, where a later registration overwrites the earlier one.
    table.handlers.emplace(operation, handler);
}

BrowseOperations::Handler BrowseOperations::HandlerOf(BROWSE_REQ_OPTYPE operation) {
    Table& table = TheTable();
    MutexLock hold(table.lock);
    const auto found = table.handlers.find(operation);
    return found != table.handlers.end() ? found->second : nullptr;
}

void BrowseOperations::RegisterScopeMaker(ScopeMaker maker) {
    Table& table = TheTable();
    MutexLock hold(table.lock);
    table.makeScope = maker;
}

std::unique_ptr<BrowseRequestScope> BrowseOperations::NewRequestScope() {
    ScopeMaker make = nullptr;
    {
        Table& table = TheTable();
        MutexLock hold(table.lock);
        // Only the pointer is copied under the lock; the maker itself runs outside it.
        make = table.makeScope;
    }
    if (make == nullptr) return nullptr;
    return make();
}

void BrowseOperations::RegisterRequestSteps(QueryConversion convert, FilterFill fill) {
    Table& table = TheTable();
    MutexLock hold(table.lock);
    // Both steps are replaced together, so passing null for one unregisters it, and its call then
    // returns an empty KeskError.
    table.convert = convert;
    table.fill = fill;
}

KeskError BrowseOperations::ConvertQueries(IdxFSApp& app, databrowse::BrowseRequest& request,
                                           QResultProcessorsMap_t& processors, browse_info_t& state) {
    QueryConversion convert = nullptr;
    {
        Table& table = TheTable();
        MutexLock hold(table.lock);
        convert = table.convert;
    }
    // Without a step, processors and state stay as the caller passed them.
    if (convert == nullptr) return KeskError();
    return convert(app, request, processors, state);
}

KeskError BrowseOperations::FillFilter(IdxFSApp& app, databrowse::DatabaseInfo* dbInfo,
                                       databrowse::BrowseRequest& request, BROWSE_REQ_OPTYPE operation,
                                       SessionCache*& cache) {
    FilterFill fill = nullptr;
    {
        Table& table = TheTable();
        MutexLock hold(table.lock);
        fill = table.fill;
    }
    if (fill == nullptr) return KeskError();
    // The cache pointer is passed by reference, so the step can change which cache the caller goes
    // on with.
    return fill(app, dbInfo, request, operation, cache);
}

}  // namespace I2
