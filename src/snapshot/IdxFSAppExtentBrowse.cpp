// Extent browse (browse operation 11) of a file-system index: a page of one component's extents,
// from the extent the page's start name gives (its base-32 name; empty: the first), one item per
// extent id from its first copy that is valid under the session's version filters. The extents
// are walked as every extent road walks them (qualify/ExtentWalk.h). The page ends after its size
// of items or at the table's end; the dispatch sends the end response. A component without an
// extent view answers no item: a browse never makes a view.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "base/IdxUtils.h"
#include "core/BrowseRequestView.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BrowseResponseHandler.h"
#include "indexdb/ExtentView.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"
#include "qualify/ExtentWalk.h"
#include "qualify/VersionRules.h"
#include "qualify/WalkStages.h"
#include "results/BrowseInfo.h"
#include "results/ResponseFormatterFactory.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"

namespace I2 {

namespace {

// The clock is read once per so many rows met, and progress sent at most once a minute.
constexpr uint64_t kRowsBetweenClockReads = 10000;
constexpr time_t kProgressSeconds = 60;

}  // namespace

KeskError IdxFSApp::ExtentBrowse(browse_info_t& state, databrowse::BrowseRequest& request,
                                 BrowseResponseHandler* handler) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    SessionCache* session = nullptr;
    if (GetCacheForSession(BrowseRequestView::SessionIdOf(request), BROWSE_OP_BROWSE, session, false) < 0 ||
        session == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get Session Cache");
    }
    VersionFilters_t& filters = session->getVersionFilter();
    const auto dbInfo = BrowseRequestView::DbInfoOf(request);
    const std::string viewId = dbInfo.get(databrowse::DatabaseInfo::kView);
    const std::string componentId = dbInfo.get(databrowse::DatabaseInfo::kComponent);

    DbCache* cache = nullptr;
    KeskError err = IdxCTreeDbManager::Instance()->GetDbCache(getDBParams(), cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!cache->ViewIdComponentIdExists(Utils::MangleViewComponentId(viewId, componentId))) {
        m_logger.DebugLvl(-1, caller, "No view [%s] of component [%s]: no extent to browse", viewId.c_str(),
                          componentId.c_str());
        return KeskError();
    }
    ExtentView* view = nullptr;
    err = OpenExtentView(viewId, componentId, view, false);
    if (err.IsError()) return err.Push(IDX_HERE);

    m_logger.DebugLvl(-1, caller, "Launching Extent browse on view [%s] component [%s]", viewId.c_str(),
                      componentId.c_str());
    uint64_t startId = 0;
    if (!state.pagingText.empty() && !Utils::ExtentNameConverter::Extent_base32_to_dec(state.pagingText, startId)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid extent name [%s] to start the page at",
                                       state.pagingText.c_str());
    }
    if (startId > UINT32_MAX) return KeskError();  // past every extent id
    m_logger.DebugLvl(-1, caller, " START PATH : [%s], lookup Extent Id [%u]", state.pagingText.c_str(),
                      static_cast<unsigned int>(startId));

    std::unique_ptr<FSAppResponseFormatter> formatter = GetResponseFormatter(getDelimiter(), request, filters);
    AppVersionRules rules(*this);
    ExtentPlaces places;
    OnePlacePerExtentId onePlace(places);
    ExtentValidity valid(rules, filters);
    TakeExtentPlace takePlace(places);
    uint64_t visits = 0;
    time_t lastProgress = Utils::Clock::Now();
    EachRow<ExtentView, ExtentTableCursor> progress([&](ExtentTableCursor&) {
        if (++visits % kRowsBetweenClockReads != 0 || Utils::Clock::Now() - lastProgress <= kProgressSeconds) return;
        m_logger.DebugLvl(4, caller, "Sending Progress message");
        if (handler != nullptr) (void)handler->SendProgressResponse();  // a lost progress message changes nothing
        lastProgress = Utils::Clock::Now();
    });
    const uint64_t pageSize = state.requestedCount;
    uint32_t sent = 0;
    ExtentWalk walk(m_logger, {&progress, &onePlace, &valid, &takePlace});
    err = walk.WalkFrom(
        view, static_cast<uint32_t>(startId), [&] { return sent >= pageSize; },
        [&](ExtentTableCursor& extent) -> KeskError {
            m_logger.DebugLvl(6, caller, "Sending Extent [%u], afile [%u]", extent.GetExtentId(), extent.GetAfileId());
            databrowse::BrowseData item;
            // One extent that cannot be formed or passed on does not end the page.
            KeskError formed = formatter->FormResponseItem(view, extent, item);
            if (formed.IsSuccess() && handler != nullptr) (void)handler->HandleDataQueryResult("0", std::move(item));
            ++sent;
            return KeskError();
        });
    if (err.IsError()) return err.Push(IDX_HERE);
    m_logger.DebugLvl(-1, caller, "Browsed [%u] Extents", sent);
    return KeskError();
}

}  // namespace I2
