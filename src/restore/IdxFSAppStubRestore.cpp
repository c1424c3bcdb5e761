// The data behind the stubs a restore or a reference copy met: each stub's data version looked up
// by its GUID in the open file-system views and sent under the stub's own path; then, for large
// files' stubs still unresolved, in the other components of the "default" view, opened one at a
// time for the search.
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "base/BitMappedValue.h"
#include "base/Clock.h"
#include "base/IdxUtils.h"
#include "base/Periods.h"
#include "qualify/ValidityComputation.h"
#include "core/BinGuidStr.h"
#include "core/CoreRecords.h"
#include "core/IdxFSApp.h"
#include "core/ValidityParam.h"
#include "core/VersionFilters.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/RestoreResultProcessor.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/IndexingMessages.h"
#include "messages/MessageClasses.h"
#include "results/FSAppResponseFormatter.h"
#include "results/FSAppRestoreResponseFormatter.h"
#include "restore/StubDataFilters.h"

namespace I2 {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;

constexpr const char* kDefaultView = "default";

// Sends the data versions of resolved stubs, to the restore's processor when there is one, else
// to the handler under the data query's id, with a progress message at most once per 55 seconds
// from the operation's start.
class StubDataSender {
public:
    // Keeps references and raw pointers without owning them, so what is passed in must outlive the
    // sender; both restore methods below create it on the stack for one call. The clock is read
    // here, so progress periods count from construction.
    StubDataSender(IdxFSApp& app, EvDebug& logger, FSView* stubView, databrowse::BrowseRequest& request,
                   BrowseResponseHandler* handler, FSAppResponseFormatter* formatter, VersionFilters_t& filters,
                   std::map<BinGuidStr_t, Utils::BitMappedValue>& extentMap, RestoreResultProcessor* processor,
                   std::string* queryId)
        : m_app(app),
          m_logger(logger),
          m_stubView(stubView),
          m_request(request),
          m_handler(handler),
          m_formatter(formatter),
          m_filters(filters),
          m_extentMap(extentMap),
          m_processor(processor),
          m_queryId(queryId),
          m_start(Utils::Clock::Now()) {}

    // The item of the data version on dataView, under the stub's path.
    KeskError Form(FSView* dataView, VersionTableCursor& data, const StubDataVersionGuid& stub, BrowseData& item) {
        // A null formatter is reported here, hence only once a stub's data version has been found;
        // a call that resolves no stub succeeds without one.
        if (m_formatter == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
        KeskError err = m_formatter->FormResponseItem(dataView, data, item);
        if (err.IsError()) return err.Push(IDX_HERE);
        // The flags the formatter set are read first and only added to, so the write at the end of
        // this method keeps them.
        int64_t flags = item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kRestoreFlags);
        // A container's extents are qualified while its item is being formed, before Send passes
        // on the item itself. The extra flag is set only when the call reports through extentsSent
        // that extents went out, not for every container.
        if ((data.GetFlags() & VersionFlags::kContainer) != 0) {
            bool extentsSent = false;
            err = m_app.QualifyExtentsForContainerFile(dataView, data, m_request, m_filters, extentsSent, m_handler,
                                                       m_extentMap, 0, m_processor, nullptr,
                                                       m_queryId != nullptr ? m_queryId->c_str() : nullptr);
            if (err.IsError()) return err.Push(IDX_HERE);
            if (extentsSent) flags |= kRestoreContainerExtentsSent;
        }
        std::string path;
        std::string baseName;
        // The parent and name ids come from the stub, so they are resolved in the stub's view;
        // dataView may belong to another component, where the same ids need not mean the same
        // path.
        err = m_stubView->GetPathAndBaseName(stub.parentNodeId, stub.nameId, m_app.getDelimiter(), path, baseName);
        if (err.IsError()) return err.Push(IDX_HERE);
        auto advanced = item.edit(BrowseData::kAdvanced);
        advanced.set(BrowseDataAdvanced::kStubPath, path);
        advanced.set(BrowseDataAdvanced::kRestoreFlags, flags | kRestoreStubData);
        return KeskError();
    }

    // The processor takes precedence: when it is set, the handler gets no item and serves only for
    // progress. Without it both the handler and the query id are needed. The restore methods check
    // only for a processor or an id, so a missing handler shows up here, at the first item.
    KeskError Send(BrowseData& item) {
        KeskError err;
        if (m_processor != nullptr) {
            err = m_processor->ProcessResult(item);
        } else if (m_handler == nullptr || m_queryId == nullptr) {
            err = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
        } else {
            err = m_handler->HandleDataQueryResult(std::string(*m_queryId), item);
        }
        if (err.IsError()) return err.Push(IDX_HERE);
        // Integer division numbers the periods since the start, and a message goes out when the
        // number differs from the last one. With 55-second periods, an item sent at 54 seconds
        // gives 0 and no message, one at 60 gives 1 and a message, one at 100 still gives 1 and
        // none, and one at 170 gives 3 and a single message, the skipped period not being made up
        // for. The test runs only after an item was sent, so a long search without hits reports
        // nothing.
        const time_t tick = (Utils::Clock::Now() - m_start) / kProgressPeriodSeconds;
        if (tick != m_lastTick) {
            m_logger.DebugLvl(4, m_logger.CallerName(__PRETTY_FUNCTION__), "Sending Progress message");
            // A lost progress message only delays the next one.
            if (m_handler != nullptr) (void)m_handler->SendProgressResponse();
            m_lastTick = tick;
        }
        return KeskError();
    }

private:
    IdxFSApp& m_app;
    EvDebug& m_logger;
    FSView* m_stubView;
    databrowse::BrowseRequest& m_request;
    BrowseResponseHandler* m_handler;
    FSAppResponseFormatter* m_formatter;
    VersionFilters_t& m_filters;
    std::map<BinGuidStr_t, Utils::BitMappedValue>& m_extentMap;
    RestoreResultProcessor* m_processor;
    std::string* m_queryId;
    time_t m_start;
    time_t m_lastTick = 0;
};

}  // namespace

KeskError FillStubDataFilters(CommonView* common, unsigned long toTime, VersionFilters_t& filters) {
    std::map<BinGuidStr_t, long long> noCycles;
    ValidityParam_t validity(0, toTime, noCycles, true);
    validity.forRestore = true;
    KeskError err = ValidityComputation::GetValidAfileList(common, validity, filters.afileFilter, {});
    if (err.IsError()) return err.Push(IDX_HERE);
    // The image list is computed from the archive file filter the call above has just filled, so
    // the two calls cannot change places.
    err = ValidityComputation::GetValidImageList(common, validity, filters.imageFilter, filters.afileFilter);
    if (err.IsError()) return err.Push(IDX_HERE);
    filters.skipFakeVersions = true;
    return KeskError();
}

// Sends what it can find and leaves in stubDataVersions just the stubs whose lookup failed, in
// their old order, ready for a further search. When forming or sending an item fails, it returns
// before that swap: the caller's list is then still complete, although some of its stubs may
// already have been sent.
KeskError IdxFSApp::RestoreStubs(FSView* view, databrowse::BrowseRequest& request, BrowseResponseHandler* handler,
                                 FSAppResponseFormatter* formatter, std::vector<StubDataVersionGuid>& stubDataVersions,
                                 VersionFilters_t& filters, std::map<BinGuidStr_t, Utils::BitMappedValue>& extentMap,
                                 RestoreResultProcessor* processor, std::string* queryId) {
    if ((processor == nullptr && queryId == nullptr) || view == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "IdxFSApp::RestoreStubs Input parameters are not set correctly");
    }
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    StubDataSender sender(*this, m_logger, view, request, handler, formatter, filters, extentMap, processor, queryId);
    std::vector<StubDataVersionGuid> unresolved;
    for (const StubDataVersionGuid& stub : stubDataVersions) {
        VersionTable unattached;  // only lends the cursor its kind: the lookup moves it to the view's table
        VersionTableCursor data(&unattached);
        FSView* dataView = nullptr;
        KeskError err = SearchForStubDataGuidInAllOpenFSViews(stub.dataGuid, data, dataView, filters, nullptr);
        // Whatever error the lookup gives counts as "not found here": it is logged and the stub
        // kept, and the restore goes on. Errors from forming or sending, in contrast, end the
        // call.
        if (err.IsError()) {
            m_logger.DebugLvl(-1, caller, "Unable to find data version. error [%s]", err.GetText().c_str());
            unresolved.push_back(stub);
            continue;
        }
        BrowseData item;
        err = sender.Form(dataView, data, stub, item);
        if (err.IsSuccess()) err = sender.Send(item);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    stubDataVersions.swap(unresolved);
    return KeskError();
}

// Works on its own list of the large files' stubs and leaves the caller's stubDataVersions as it
// was. The result tells whether that list was emptied: one stub left over makes the call fail,
// even if the others were sent.
KeskError IdxFSApp::RestoreStubsFromOtherComponentsForLargeFiles(
    FSView* view, databrowse::BrowseRequest& request, BrowseResponseHandler* handler, FSAppResponseFormatter* formatter,
    std::vector<StubDataVersionGuid>& stubDataVersions, VersionFilters_t& filters,
    std::map<BinGuidStr_t, Utils::BitMappedValue>& extentMap, RestoreResultProcessor* processor,
    std::string* queryId) {
    if ((processor == nullptr && queryId == nullptr) || view == nullptr) {
        return FXErrorUtil::ErrorErrNo(
            IDX_HERE, 1001, "IdxFSApp::RestoreStubsFromOtherComponentsForLargeFiles Input parameters are not set correctly");
    }
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    std::vector<StubDataVersionGuid> pending;
    for (const StubDataVersionGuid& stub : stubDataVersions) {
        if (stub.largeFile) pending.push_back(stub);
    }
    // With no large file's stub there is nothing to search, so neither the database cache is
    // fetched nor a view opened.
    if (pending.empty()) return KeskError();

    const std::string current = view->getComponentId();
    DbCache* cache = nullptr;
    KeskError err = IdxCTreeDbManager::Instance()->GetDbCache(m_dbParams, cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    StubDataSender sender(*this, m_logger, view, request, handler, formatter, filters, extentMap, processor, queryId);
    for (const Indexing::DbView& dbView : cache->GetViews()) {
        if (std::string(dbView.get(Indexing::DbView::kViewId)) != kDefaultView) continue;
        for (auto component : dbView.get(Indexing::DbView::kComponents)) {
            // Once the last stub is resolved no further component is opened.
            if (pending.empty()) break;
            const std::string componentId = component.get(Indexing::DbComponent::kComponentId);
            if (componentId == current) continue;
            // A view someone else opened stays open for them.
            const bool openedHere =
                GetOpenDbViews().count(Utils::MangleViewComponentId(kDefaultView, componentId)) == 0;
            FSView* other = nullptr;
            // The returned view is not used directly: the search below covers the open views,
            // which now include this one, and names the view it found the data in through
            // dataView. A component that fails to open ends the whole search.
            err = OpenFsView(kDefaultView, componentId, other);
            if (err.IsError()) return err.Push(IDX_HERE);
            for (auto stub = pending.begin(); stub != pending.end() && err.IsSuccess();) {
                VersionTable unattached;
                VersionTableCursor data(&unattached);
                FSView* dataView = nullptr;
                // The lookup's error is not stored in err, since that would end the loop; the stub
                // stays pending and is tried again with the next component.
                if (SearchForStubDataGuidInAllOpenFSViews(stub->dataGuid, data, dataView, filters, current.c_str())
                        .IsError()) {
                    ++stub;
                    continue;
                }
                BrowseData item;
                err = sender.Form(dataView, data, *stub, item);
                // Leaves the loop rather than the method, so that a view opened here is still
                // closed before the error is returned.
                if (err.IsError()) break;
                m_logger.DebugLvl(-1, caller, "Qualified data version  [%s]", item.AsString().c_str());
                err = sender.Send(item);
                // A stub leaves the list only after its item was sent; erase gives the next
                // position, so the iterator is not advanced again. After a failed send, the loop
                // condition sees err and stops.
                if (err.IsSuccess()) stub = pending.erase(stub);
            }
            // Closing only lets the view go early; the database's close frees it in any case.
            if (openedHere) (void)CloseDbView(kDefaultView, componentId);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }
    if (pending.empty()) return KeskError();
    // Names only the first stub left and gives the count of all: with three large stubs of which
    // the second and third were sent, the message carries the first one's GUID and the count 1.
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find data version for [%s]. Total dangling large file stubs [%d]",
                                   pending.front().dataGuid.toString().c_str(), static_cast<int>(pending.size()));
}

}  // namespace I2
