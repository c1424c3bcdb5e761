#include "core/BrowseOperations.h"

#include <map>
#include <mutex>

namespace I2 {

namespace {

struct Table {
    std::mutex lock;
    std::map<BROWSE_REQ_OPTYPE, BrowseOperations::Handler> handlers;  // guarded by lock
    BrowseOperations::QueryConversion convert = nullptr;             // guarded by lock
    BrowseOperations::FilterFill fill = nullptr;                     // guarded by lock
    BrowseOperations::ScopeMaker makeScope = nullptr;                // guarded by lock
};

Table& TheTable() {
    static Table* table = new Table();  // never destroyed: requests may run during exit
    return *table;
}

}  // namespace

void BrowseOperations::Register(BROWSE_REQ_OPTYPE operation, Handler handler) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> hold(table.lock);
    table.handlers.emplace(operation, handler);
}

BrowseOperations::Handler BrowseOperations::HandlerOf(BROWSE_REQ_OPTYPE operation) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> hold(table.lock);
    const auto found = table.handlers.find(operation);
    return found != table.handlers.end() ? found->second : nullptr;
}

void BrowseOperations::RegisterScopeMaker(ScopeMaker maker) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> hold(table.lock);
    table.makeScope = maker;
}

std::unique_ptr<BrowseRequestScope> BrowseOperations::NewRequestScope() {
    ScopeMaker make = nullptr;
    {
        Table& table = TheTable();
        std::lock_guard<std::mutex> hold(table.lock);
        make = table.makeScope;
    }
    if (make == nullptr) return nullptr;
    return make();
}

void BrowseOperations::RegisterRequestSteps(QueryConversion convert, FilterFill fill) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> hold(table.lock);
    table.convert = convert;
    table.fill = fill;
}

KeskError BrowseOperations::ConvertQueries(IdxFSApp& app, databrowse::BrowseRequest& request,
                                           QResultProcessorsMap_t& processors, browse_info_t& state) {
    QueryConversion convert = nullptr;
    {
        Table& table = TheTable();
        std::lock_guard<std::mutex> hold(table.lock);
        convert = table.convert;
    }
    if (convert == nullptr) return KeskError();
    return convert(app, request, processors, state);
}

KeskError BrowseOperations::FillFilter(IdxFSApp& app, databrowse::DatabaseInfo* dbInfo,
                                       databrowse::BrowseRequest& request, BROWSE_REQ_OPTYPE operation,
                                       SessionCache*& cache) {
    FilterFill fill = nullptr;
    {
        Table& table = TheTable();
        std::lock_guard<std::mutex> hold(table.lock);
        fill = table.fill;
    }
    if (fill == nullptr) return KeskError();
    return fill(app, dbInfo, request, operation, cache);
}

}  // namespace I2
