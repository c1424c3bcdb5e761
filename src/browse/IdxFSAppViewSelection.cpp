// Which views and components of the open database a browse request covers: the view (and, for an
// extent browse, the component) of a request that names none, the views a cross-component browse
// fans out to, and the views whose entries are links to other indexes.
#include "base/CExtendedOptions.h"
#include "core/BrowseRequestView.h"
#include "core/IdxFSApp.h"
#include "core/VolumeComponent.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

using databrowse::BrowseOptions;
using databrowse::BrowseRequest;

const std::string kDefaultView = "default";
const std::string kExtentView = "EXTENTVIEW";
const std::string kTableView = "TABLEVIEW";
const std::string kSystemStateView = "[System State]";
const std::string kOcsView = "[OCS]";
const std::string kTroubleshootingView = "Troubleshooting";
const std::string kDdbView = "DDB";
const std::string kSmartContentView = "SmartContent";

// An option that is absent counts as switched off, the same as one sent as 0.
bool IsSet(BrowseOptions::CRef options, const KeskIntField<BrowseOptions>& option) {
    return options.has(option) && options.get(option) != 0;
}

}  // namespace

// Fills in the view of a request that names none, writing it into the request itself, where later
// steps read it. The first match decides: the extent option, the volume option, the view named in
// the advanced configuration, then the default view. A view already present is left untouched
// together with its component. Only an extent browse sets a component.
KeskError IdxFSApp::SetViewIdComponentIdForBrowse(databrowse::BrowseRequest& request) {
    auto dbInfo = request.edit(BrowseRequest::kTarget)
                      .edit(databrowse::IndexTargetInfo::kIndexTarget)
                      .edit(databrowse::IndexTarget::kIndexDbInfo)
                      .edit(databrowse::IndexDBInfo::kDatabaseInfo);
    if (!dbInfo.get(databrowse::DatabaseInfo::kView).empty()) return KeskError();
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const BrowseOptions::CRef options = request.get(BrowseRequest::kOptions);
    auto setView = [&](const std::string& view) {
        dbInfo.set(databrowse::DatabaseInfo::kView, view);
        if (m_logger.getDebugLevel() <= 2) return;
        if (view == kDefaultView) {
            m_logger.DebugLvl(-1, caller, "Setting browse request view name to default");
        } else {
            m_logger.DebugLvl(-1, caller, "Setting browse request view name to [%s]", view.c_str());
        }
    };

    if (IsSet(options, BrowseOptions::kExtent)) {
        dbInfo.set(databrowse::DatabaseInfo::kView, kExtentView);
        // The view is already set at this point, so an extent request without a usable path still
        // succeeds and simply has no component. Only the first path is looked at.
        const auto paths = request.get(BrowseRequest::kPaths);
        if (paths.empty()) return KeskError();
        const char separator = getDelimiter();
        std::string path = paths[0].get(databrowse::BrowsePath::kPath);
        // Without this, a path ending right after the view name, such as \EXTENTVIEW\, would seem
        // to have a volume part consisting of the separator alone.
        if (!path.empty() && path.back() == separator) path.pop_back();
        const size_t view = path.find(kExtentView);
        // The volume part begins at the first separator after the view name and keeps that
        // separator. For \EXTENTVIEW\C: the view is found at 1 and the separator at 11, so \C: is
        // passed on to form the component id.
        const size_t volume = view == std::string::npos ? std::string::npos : path.find(separator, view);
        if (volume == std::string::npos) return KeskError();
        dbInfo.set(databrowse::DatabaseInfo::kComponent,
                   VolumeComponentId(path.substr(volume), request, getIsCaseSensitive(), separator));
        return KeskError();
    }
    // Tested before the advanced configuration, so a volume browse uses the default view even if
    // the configuration names another.
    if (IsSet(options, BrowseOptions::kVolume)) {
        setView(kDefaultView);
        return KeskError();
    }
    if (request.has(BrowseRequest::kAdvancedConfig)) {
        const std::string& named = request.get(BrowseRequest::kAdvancedConfig).get(databrowse::BrowseAdvancedConfig::kView);
        // An empty name counts as no name and falls through to the default view.
        if (!named.empty()) {
            setView(named);
            return KeskError();
        }
    }
    setView(kDefaultView);
    return KeskError();
}

// Collects the views of the database that the request covers, in the order the cache lists them.
// The result vector is cleared only once the cache has been obtained, so a failure there leaves
// its old content. Finding no view at all is an error.
KeskError IdxFSApp::GetViewInfo(const std::string& backupSet, databrowse::DatabaseInfo& dbInfo,
                                std::vector<Indexing::DbView>& views, databrowse::BrowseRequest& request) {
    DbCache* cache = nullptr;
    KeskError err =
        IdxCTreeDbManager::Instance()->GetDbCache(db_params_t(backupSet, dbInfo.get(databrowse::DatabaseInfo::kDb)), cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    views.clear();
    const CExtendedOptions extended(
        BrowseRequestView::TargetOf(request).get(databrowse::IndexTarget::kExtendedOptions));
    const bool laptopSync = extended.getOptionAsUInt("LaptopSync") != 0;
    const bool ddbOnly = extended.getOptionAsUInt("DDB") != 0;
    const bool troubleshooting = IsSet(request.get(BrowseRequest::kOptions), BrowseOptions::kShowHidden);
    const std::string& requested = dbInfo.get(databrowse::DatabaseInfo::kView);
    const bool extentBitmap = request.get(BrowseRequest::kOpType) == databrowse::BROWSE_OPCODE_EXTENT_BITMAP;

    for (Indexing::DbView& view : cache->GetViews()) {
        const std::string& name = view.get(Indexing::DbView::kViewId);
        // This option outranks everything else: only the DDB view is taken, whatever view was
        // requested.
        if (ddbOnly) {
            if (name != kDdbView) continue;
            views.push_back(view);
            break;
        }
        // An extent-bitmap request takes the extent view alone, with its component list replaced
        // by the components the request selects. The replacement comes before the view is added to
        // the result, and a request that selects no components fails the whole call.
        if (extentBitmap) {
            if (name != kExtentView) continue;
            std::vector<Indexing::DbComponent> components;
            err = GetComponentListForFetchIdxExtentBitmapReq(request, components);
            if (err.IsError()) return err.Push(IDX_HERE);
            auto list = view.edit(Indexing::DbView::kComponents);
            list.clear();
            for (const Indexing::DbComponent& component : components) list.add(component);
            views.push_back(view);
            break;
        }
        // Extra views join only a request for the default view. Such a request covers default,
        // TABLEVIEW, [System State] and [OCS] as far as the database has them; the show-hidden
        // option adds Troubleshooting and DDB, and LaptopSync adds SmartContent. A request for any
        // other view gets that view and TABLEVIEW.
        const bool secondary = requested == kDefaultView &&
                               (name == kSystemStateView || name == kOcsView ||
                                (troubleshooting && (name == kTroubleshootingView || name == kDdbView)) ||
                                (laptopSync && name == kSmartContentView));
        if (name == requested || name == kTableView || secondary) views.push_back(view);
    }
    if (views.empty()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No such view [%s] Exists", requested.c_str());
    return KeskError();
}

// Reads the selected components from the advanced settings and appends them to the vector, of
// which only the component id is filled in. Pass an empty vector: the check at the end looks at
// its total content, so earlier entries would hide a missing selection.
KeskError IdxFSApp::GetComponentListForFetchIdxExtentBitmapReq(databrowse::BrowseRequest& request,
                                                               std::vector<Indexing::DbComponent>& components) {
    const auto selection = request.get(BrowseRequest::kAdvancedConfig)
                               .get(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                               .get(databrowse::BrowseAdvancedSettings::kExtendedConfig)
                               .get(databrowse::BrowseExtendedConfig::kComponentSelection);
    // The plain id list takes precedence by being present, not by having entries. If it is present
    // but empty, the component records are not consulted and the call ends in the error below.
    if (selection.has(databrowse::ComponentSelection::kComponentIds)) {
        for (const std::string& id : selection.get(databrowse::ComponentSelection::kComponentIds)) {
            Indexing::DbComponent component;
            component.set(Indexing::DbComponent::kComponentId, id);
            components.push_back(component);
        }
    } else if (selection.has(databrowse::ComponentSelection::kComponents)) {
        for (databrowse::ComponentInfo::CRef info : selection.get(databrowse::ComponentSelection::kComponents)) {
            Indexing::DbComponent component;
            component.set(Indexing::DbComponent::kComponentId, info.get(databrowse::ComponentInfo::kComponentId));
            components.push_back(component);
        }
    }
    if (components.empty()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Component list not set or empty.");
    return KeskError();
}

// The match is exact, including case. This is the same view that GetViewInfo adds to a default
// browse when LaptopSync is set.
bool IdxFSApp::IsLinkView(std::string& viewName) { return viewName == kSmartContentView; }

}  // namespace I2
