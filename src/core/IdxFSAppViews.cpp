// IdxFSApp: the views of the open index database. View ids map to view types, view objects are
// made per type, and views are created, opened (upgrading an older one), kept and closed here. The
// database cache's lock makes the check, create or open, and registration of a view one step
// among the threads that have the database open.
#include <memory>
#include <optional>

#include "base/ConfigLoader.h"
#include "base/IdxUtils.h"
#include "base/IdxFileUtils.h"
#include "base/KeskPath.h"
#include "core/ConfigKeys.h"
#include "core/IdxFSApp.h"
#include "core/ViewAskedFor.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "indexdb/CommonView.h"
#include "indexdb/DamagedIndex.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

constexpr const char* kSystemStateViewId = "[System State]";
// A database opened to read opens its views to read: their connections are then kept for later readers.
static_assert(static_cast<int>(DBMODE_READ) == kDbViewReadMode);

std::string ViewDirOf(const std::string& dbDir, const std::string& viewId, const std::string& componentId) {
    return KeskPath::Append(KeskPath::Append(dbDir, viewId), componentId);
}

// A view's directory is database directory / view id / component id, and the store finds the view's
// index file two levels above it: an id that is no plain name ("..", "a/b", empty) would put the
// view, its catalog entry or a new index file outside the database, or outside the index home.
// The ids come from requests and action logs, so they are refused before any path is made of them.
KeskError CheckViewIds(const std::string& viewId, const std::string& componentId) {
    if (!KeskPath::IsPlainName(viewId)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid view id [%s]", viewId.c_str());
    }
    if (!KeskPath::IsPlainName(componentId)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid component id [%s] of view [%s]", componentId.c_str(),
                                       viewId.c_str());
    }
    return KeskError();
}

}  // namespace

// ---- View types and ids ----

DbView* IdxFSApp::CreateDbViewObj(DbViewType type) {
    switch (type) {
        case kDbViewFS:
            return new FSView();
        case kDbViewExtent:
            return new ExtentView();
        case kDbViewCommon:
            return new CommonView();
        default:
            return nullptr;
    }
}

DbViewType IdxFSApp::GetViewTypeFromViewId(const std::string& viewId) {
    if (viewId == kExtentViewId) return kDbViewExtent;
    if (viewId == kCommonViewId) return kDbViewCommon;
    return kDbViewFS;
}

bool IdxFSApp::IsFsView(const std::string& viewId) { return viewId != kExtentViewId; }

std::set<std::string> IdxFSApp::GetSecondaryViewIds() {
    return {"Troubleshooting", "DDB", "SmartContent", kExtentViewId, kSystemStateViewId, "[System State BCD]",
            "JOBINFO"};
}

bool IdxFSApp::IsSecondaryView(const std::string& viewId) {
    if (m_secondaryViewIds && viewId == m_lastViewAsked) return m_lastViewIsSecondary;
    if (!m_secondaryViewIds) m_secondaryViewIds = GetSecondaryViewIds();
    m_lastViewAsked = viewId;
    m_lastViewIsSecondary = m_secondaryViewIds->count(viewId) != 0;
    return m_lastViewIsSecondary;
}

KeskError IdxFSApp::SetCommonView(DbView* view, CommonView* commonView) {
    if (FSView* fsView = SafeCastDbView<FSView>(view, kDbViewFS)) {
        fsView->SetCommonView(commonView);
    } else if (ExtentView* extentView = SafeCastDbView<ExtentView>(view, kDbViewExtent)) {
        extentView->SetCommonView(commonView);
    }
    return KeskError();
}

// ---- Opening ----

void IdxFSApp::ApplySizeComputationRule(const std::string& viewId, const std::string& viewKey, DbView* view,
                                        DbCache* cache) {
    bool disable = !ComputeFolderSize();
    if (!disable) {
        std::set<std::string> noSizeViews = GetSecondaryViewIds();
        int systemStateSizes = 0;
        // An unset key leaves 0: system-state views then get no folder sizes.
        (void)Utils::ConfigLoader().GetProperty(CONFIGID_ENABLE_SIZE_COMPUTATION_FOR_SYSTEM_STATE, "",
                                                systemStateSizes);
        if (systemStateSizes != 0) noSizeViews.erase(kSystemStateViewId);
        disable = noSizeViews.count(viewId) != 0;
    }
    if (!disable) return;
    // The database cache's switch is what later opens of the view get; the open view gets it now.
    cache->AddViewCache(viewKey, nullptr)->DisableSizeCalc();
    if (view != nullptr) view->GetViewCache()->DisableSizeCalc();
}

KeskError IdxFSApp::OpenDbView(const std::string& viewId, const std::string& componentId, DbView*& view,
                               bool create) {
    KeskError err = CheckViewIds(viewId, componentId);
    if (err.IsError()) return err;
    const std::string viewKey = Utils::MangleViewComponentId(viewId, componentId);
    auto open = m_dbViews.find(viewKey);
    if (open != m_dbViews.end()) {
        view = open->second.get();
        if (view != nullptr && view->GetOpenMode() == m_dbMode) {
            view->SetJobInfo(m_jobInfo);
            return KeskError();
        }
        // Opened in the other mode: the new open replaces it.
        RetireView(std::move(open->second));
        m_dbViews.erase(open);
        view = nullptr;
    }

    CommonView* commonView = nullptr;
    err = OpenCommonView(commonView);
    if (err.IsError()) return err.Push(IDX_HERE);
    DbCache* cache = nullptr;
    err = IdxCTreeDbManager::Instance()->GetDbCache(m_dbParams, cache);
    if (err.IsError()) return err.Push(IDX_HERE);

    const std::string viewDir = ViewDirOf(cache->GetPath(), viewId, componentId);
    err = OpenDbViewInternal(viewDir, viewKey, GetViewTypeFromViewId(viewId), cache, view, commonView, create);
    if (err.IsError()) return err.Push(IDX_HERE);

    ApplySizeComputationRule(viewId, viewKey, view, cache);
    (void)SetCommonView(view, commonView);
    // A file-system view knows its view and component however it was opened (OpenAllDbViews too).
    if (FSView* fsView = SafeCastDbView<FSView>(view, kDbViewFS)) fsView->setComponentViewId(componentId, viewId);
    return KeskError();
}

KeskError IdxFSApp::OpenDbViewInternal(const std::string& viewDir, const std::string& viewKey, DbViewType type,
                                       DbCache* cache, DbView*& view, CommonView* commonView, bool create) {
    return OpenDbViewAttempt(viewDir, viewKey, type, cache, view, commonView, create, true);
}

KeskError IdxFSApp::OpenDbViewAttempt(const std::string& viewDir, const std::string& viewKey, DbViewType type,
                                      DbCache* cache, DbView*& view, CommonView* commonView, bool create,
                                      bool mayUpgrade) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    view = nullptr;
    if (IdxCTreeDbManager::Instance()->IsShutDownInitiated()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Shutdown in progress");
    }
    std::shared_ptr<DbView> made(CreateDbViewObj(type));
    if (!made) {
        m_logger.Debug(fn, "No view of type [%d] for [%s]", static_cast<int>(type), viewDir.c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unknown view type [%d]", static_cast<int>(type));
    }
    (void)SetCommonView(made.get(), commonView);
    const DbViewProps props = MakeDbViewProps(cache->GetDbProps());
    // A read never makes a view: its catalog entry, tables and directory and the properties that
    // list it are written only by a database opened to write. A view a reader names that is not
    // there is only not found.
    const bool mayCreate = create && m_dbMode == DBMODE_WRITE;

    KeskError err;
    // A missing view probed without create, or one another thread upgrades, says nothing about the
    // health of the database: it is not marked invalid for these.
    bool databaseSuspect = true;
    // Making a view writes the store. Its write lock is taken before the database cache's lock, so
    // a wait for another writer (busy timeout) never holds up the database's other threads, and a
    // lock that stays busy refuses this open without being taken for damage.
    // Whether it is made is decided by the store's catalog, not the listing: a view listed by
    // another thread's unit that has not committed yet, or by one that never will, is made (or found
    // once that unit has committed) under the write lock, never while the cache's lock is held.
    bool catalogued = true;
    if (mayCreate && type != kDbViewCommon && commonView != nullptr && commonView->IsOpen()) {
        IndexStore::ViewEntry entry;
        if (commonView->GetStore()->FindView(viewKey, entry, catalogued).IsError()) catalogued = false;
    }
    std::optional<IndexTransaction> unit;
    if (!catalogued) {
        unit.emplace(commonView->GetStoreShared());
        err = unit->Begin();
        if (err.IsError()) {
            databaseSuspect = false;
            err.Push(IDX_HERE);
        }
    }
    if (err.IsSuccess()) {
        MutexLock lock(cache->GetCacheLock());
        if (cache->IsDbViewBeingUpgraded(viewDir)) {
            databaseSuspect = false;
            err = FXErrorUtil::ErrorErrNo(IDX_HERE, 1009, "DbView is being upgraded by another thread");
        } else if (m_dbMode == DBMODE_WRITE && !cache->GetAccessible()) {
            err = FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Access denied");
        } else if (type != kDbViewCommon && !cache->ViewIdComponentIdExists(viewKey)) {
            if (create && !mayCreate) {
                databaseSuspect = false;
                err = FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "View*Component [%s] not found.", viewKey.c_str());
            } else if (!create) {
                databaseSuspect = false;
                err = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View*Component [%s] does not exists.",
                                              viewKey.c_str());
            } else if ((err = made->create(viewDir, props, m_dbMode)).IsError()) {
                err.Push(IDX_HERE);
            } else {
                err = cache->AddViewIdComponentId(viewKey, made->GetType());
                if (err.IsSuccess()) {
                    cache->AddViewCache(viewKey, made->GetViewCache());
                    err = cache->UpdateDBPropsOnDisk();
                }
                if (err.IsError()) {
                    // Later opens must not find a key whose files are gone.
                    (void)Utils::safeRmDir(viewDir, true, false);
                    cache->RemoveViewIdComponentId(viewKey);
                    err.Push(IDX_HERE);
                }
            }
        } else {
            DbViewCache* viewCache = cache->GetViewCache(viewKey);
            err = made->open(viewDir, props, m_dbMode, viewCache);
            if (err.GetErrNo() == 2 && type == kDbViewCommon && mayCreate &&
                cache->GetViews().empty()) {
                // The database's properties are there and list no view, its index or the common
                // view in it is not: its creation stopped between the two (the properties are
                // written first), before anything could be played into it. A writer makes it under
                // the properties it has; a reader only finds it missing. An index lost after views
                // were made stays missing.
                err = made->create(viewDir, props, m_dbMode);
            } else if (err.GetErrNo() == 2 && type != kDbViewCommon && commonView != nullptr) {
                // Listed, yet its catalog entry and tables are gone: the unit of work that made them
                // (the first log of the view) was rolled back or its process died before it
                // committed, and the log played again makes it anew inside its own unit. For any
                // other road it is damage (a component lost from the file, or properties not of
                // it): made there, empty, it would hide the loss from every later read.
                databaseSuspect = false;  // the rest of the database still reads
                if (mayCreate && ViewAskedFor::IsAsked(viewKey)) {
                    err = made->create(viewDir, props, m_dbMode);
                } else if (mayCreate) {
                    err = DamagedIndexError(IDX_HERE, cache->GetPath(),
                                            "component [" + viewKey + "] is listed in its properties but not in its file");
                }
            }
            if (err.GetErrNo() == 1008) cache->AddDbViewToUpgradeList(viewDir);
            if (err.IsError()) {
                err.Push(IDX_HERE);
            } else if (viewCache == nullptr) {
                cache->AddViewCache(viewKey, made->GetViewCache());
            }
        }
    }
    if (err.IsSuccess() && unit) err = unit->Commit();
    unit.reset();
    if (err.IsSuccess()) {
        made->SetJobInfo(m_jobInfo);
        std::shared_ptr<DbView>& entry = m_dbViews[viewKey];
        if (entry && entry != made) RetireView(std::move(entry));
        entry = made;
        view = made.get();
        if (m_logger.getDebugLevel() > 2) m_logger.Debug(fn, "Opened Db view [%s].", viewKey.c_str());
        return KeskError();
    }

    // Failure path, outside the lock.
    (void)made->close(false);
    made.reset();

    if (err.GetErrNo() == 1008 && mayUpgrade) {
        std::unique_ptr<DbView> fresh(CreateDbViewObj(type));
        (void)SetCommonView(fresh.get(), commonView);
        fresh->SetJobInfo(m_jobInfo);
        m_logger.Debug(fn, "Upgrading [%s]", viewDir.c_str());
        KeskError upgradeErr = fresh->upgrade(viewDir, IdxCTreeDbManager::Instance()->GetShutDownCheckFlag());
        cache->RemoveDbViewFromUpgradeList(viewDir);
        fresh.reset();
        if (upgradeErr.IsError()) return upgradeErr.Push(IDX_HERE);
        return OpenDbViewAttempt(viewDir, viewKey, type, cache, view, commonView, true, false);
    }
    if (err.GetErrNo() == 1008) {
        // Still old after its upgrade: nobody else will upgrade it while it stays listed.
        cache->RemoveDbViewFromUpgradeList(viewDir);
    }

    if (databaseSuspect && err.GetErrNo() != 1003 && cache->GetAccessible()) cache->SetIsValid(false);
    m_logger.Debug(fn, "Failed to open DbView at path [%s],  err [%s]", viewDir.c_str(), err.GetText().c_str());
    CloseDbAfterViewFailure();
    return err;
}

KeskError IdxFSApp::DamageMetByViews() const {
    auto damageOf = [](const std::shared_ptr<DbView>& view) {
        const IndexStore* store = view ? view->GetStore() : nullptr;
        return store != nullptr ? store->DamageMet() : KeskError();
    };
    for (const auto& [key, view] : m_dbViews) {
        KeskError damage = damageOf(view);
        if (damage.IsError()) return damage;
    }
    for (const std::shared_ptr<DbView>& view : m_retiredViews) {
        KeskError damage = damageOf(view);
        if (damage.IsError()) return damage;
    }
    return KeskError();
}

void IdxFSApp::RetireView(std::shared_ptr<DbView> view) {
    ++m_viewsRetired;
    if (view) m_retiredViews.push_back(std::move(view));
}

void IdxFSApp::CloseDbAfterViewFailure() {
    for (auto& [key, view] : m_dbViews) RetireView(std::move(view));
    m_dbViews.clear();
    (void)CloseDb();
}

std::map<std::string, DbView*> IdxFSApp::GetOpenDbViews() const {
    std::map<std::string, DbView*> views;
    for (const auto& [key, view] : m_dbViews) views.emplace(key, view.get());
    return views;
}

KeskError IdxFSApp::OpenIndexStore(std::shared_ptr<IndexStore>& store) {
    CommonView* common = nullptr;
    KeskError err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);
    store = common->GetStoreShared();
    if (!store) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The common view has no index store");
    return KeskError();
}

KeskError IdxFSApp::OpenCommonView(CommonView*& view) {
    auto open = m_dbViews.find(kCommonViewId);
    if (open != m_dbViews.end()) {
        view = SafeCastDbView<CommonView>(open->second.get(), kDbViewCommon);
        if (view != nullptr && view->GetOpenMode() == m_dbMode) return KeskError();
        RetireView(std::move(open->second));
        m_dbViews.erase(open);
        view = nullptr;
    }
    DbCache* cache = nullptr;
    KeskError err = IdxCTreeDbManager::Instance()->GetDbCache(m_dbParams, cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    DbView* opened = nullptr;
    err = OpenDbViewInternal(cache->GetPath(), kCommonViewId, kDbViewCommon, cache, opened, nullptr, true);
    if (err.IsError()) return err.Push(IDX_HERE);
    view = SafeCastDbView<CommonView>(opened, kDbViewCommon);
    if (view == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unexpected View type [%d] returned", opened->GetType());
    }
    return KeskError();
}

KeskError IdxFSApp::OpenFsView(const std::string& viewId, const std::string& componentId, FSView*& view) {
    // A view closed or retired since is not answered again: closing drops the last owner or
    // leaves the view closed, retiring bumps the count, a change of mode shows in the view.
    const std::shared_ptr<DbView> last = m_lastFsView.owner.lock();
    if (last && last.get() == m_lastFsView.view && m_lastFsView.viewsRetired == m_viewsRetired &&
        last->IsOpen() && last->GetOpenMode() == m_dbMode && m_lastFsView.view->getViewId() == viewId &&
        m_lastFsView.view->getComponentId() == componentId) {
        last->SetJobInfo(m_jobInfo);
        view = m_lastFsView.view;
        return KeskError();
    }
    m_lastFsView = LastFsView();
    DbView* opened = nullptr;
    KeskError err = OpenDbView(viewId, componentId, opened, true);
    if (err.IsError()) return err.Push(IDX_HERE);
    view = SafeCastDbView<FSView>(opened, kDbViewFS);
    if (view == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unexpected View type [%d] returned", opened->GetType());
    }
    view->setComponentViewId(componentId, viewId);
    auto open = m_dbViews.find(Utils::MangleViewComponentId(viewId, componentId));
    if (open != m_dbViews.end() && open->second.get() == opened) {
        m_lastFsView = LastFsView{open->second, view, m_viewsRetired};
    }
    return KeskError();
}

KeskError IdxFSApp::OpenExtentView(const std::string& viewId, const std::string& componentId, ExtentView*& view,
                                   bool create) {
    DbView* opened = nullptr;
    KeskError err = OpenDbView(viewId, componentId, opened, create);
    if (err.IsError()) return err.Push(IDX_HERE);
    view = SafeCastDbView<ExtentView>(opened, kDbViewExtent);
    if (view == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unexpected View type [%d] returned", opened->GetType());
    }
    return KeskError();
}

KeskError IdxFSApp::OpenAllDbViews(std::set<std::string>& skipViewIds) {
    DbCache* cache = nullptr;
    KeskError err = IdxCTreeDbManager::Instance()->GetDbCache(m_dbParams, cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    for (const Indexing::DbView& dbView : cache->GetViews()) {
        const std::string viewId = dbView.get(Indexing::DbView::kViewId);
        if (skipViewIds.count(viewId) != 0) continue;
        const auto components = dbView.get(Indexing::DbView::kComponents);
        for (size_t i = 0; i < components.size(); ++i) {
            const std::string componentId =
                components[i].get(Indexing::DbComponent::kComponentId);
            DbView* view = nullptr;
            err = OpenDbView(viewId, componentId, view, true);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }
    return KeskError();
}

KeskError IdxFSApp::CloseDbView(const std::string& viewId, const std::string& componentId) {
    auto open = m_dbViews.find(Utils::MangleViewComponentId(viewId, componentId));
    if (open == m_dbViews.end()) return KeskError();
    if (open->second) (void)open->second->close(false);
    m_dbViews.erase(open);
    if (m_logger.getDebugLevel() > 4) {
        m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__), "Closed Db view [%s] component [%s].",
                       viewId.c_str(), componentId.c_str());
    }
    return KeskError();
}

DbView* IdxFSApp::CreateDbViewAtPath(const std::string& dbDir, const std::string& viewId,
                                     const std::string& componentId, DbViewProps& props) {
    const std::string viewDir = ViewDirOf(dbDir, viewId, componentId);
    KeskError err = CheckViewIds(viewId, componentId);
    DbView* view = err.IsSuccess() ? CreateDbViewObj(GetViewTypeFromViewId(viewId)) : nullptr;
    if (err.IsSuccess()) {
        err = view != nullptr ? view->create(viewDir, props)
                              : FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No view for the id [%s]", viewId.c_str());
    }
    if (err.IsError()) {
        delete view;
        m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__), "Failed to create DbView at path [%s], err [%s]",
                       viewDir.c_str(), err.GetText().c_str());
        return nullptr;
    }
    return view;
}

}  // namespace I2
