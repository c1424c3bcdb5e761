// FSQualifier: the synthetic full of a block-level backup. Such a backup indexes each volume as a
// mount-point item and block-level metadata files in the volume's component of the "default" view,
// and its blocks as extents in the component of the same name of "EXTENTVIEW". The full carries,
// per volume, the mount point and one metadata file, then the first valid copy of every extent of
// the volumes whose mount point was carried, into the same sort and vector as a file-level full.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/OrbinIdMapper.h"
#include "base/Periods.h"
#include "core/BrowseState.h"
#include "core/IdxFSApp.h"
#include "core/SessionVersionFilters.h"
#include "framework/BrowseResponseHandler.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "indexdb/ResultSet.h"
#include "indexdb/TVarlenSortCache.h"
#include "indexdb/VersionTableIterator.h"
#include "messages/IndexingMessages.h"
#include "qualify/ExtentWalk.h"
#include "qualify/FSQualifier.h"
#include "qualify/VersionRules.h"
#include "qualify/VersionWalk.h"
#include "qualify/WalkStages.h"
#include "qualify/VersionLocations.h"

namespace I2 {

namespace {

// DoSyntheticFullForBlockLevel finds the views by exact match with these names, so a view whose
// name differs in case is passed over. The component names found under the first are then matched
// against those under the second.
constexpr const char* kDefaultView = "default";
constexpr const char* kExtentView = "EXTENTVIEW";

// The views of the properties named viewName, each with its components in order.
std::vector<std::vector<std::string>> ComponentsOfViews(const Indexing::DbProps& props, const std::string& viewName) {
    // The nesting is kept because a name may match more than one view: each match adds its own
    // list, empty if the view has no components. No match gives an empty result, and the callers'
    // loops then do nothing.
    std::vector<std::vector<std::string>> views;
    for (auto view : props.get(Indexing::DbProps::kViews)) {
        if (std::string(view.get(Indexing::DbView::kViewId)) != viewName) continue;
        std::vector<std::string>& components = views.emplace_back();
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            components.push_back(component.get(Indexing::DbComponent::kComponentId));
        }
    }
    return views;
}

// The metadata-file query of the valid images: "bl_metadata_file:{7,9,12}", "{}" for none.
std::string MetadataFileQuery(const Utils::BitMappedValue& validImages) {
    // The set gives the ids in ascending order and once each, so the same images give the same
    // query text each time.
    std::set<uint64_t> ids;
    validImages.getValidIds(ids);
    std::string query = "bl_metadata_file:{";
    bool first = true;
    for (uint64_t id : ids) {
        // The comma goes before each id but the first: ids 7 and 9 append "7", then ",9", which
        // leaves no trailing comma to remove before the brace closes.
        if (!first) query += ",";
        query += std::to_string(id);
        first = false;
    }
    return query + "}";
}

}  // namespace

// Runs in two passes whose order matters. The "default" components come first, because the mount
// points carried there decide which extent components are read at all. Both passes put records
// into the one sorter, which is sorted once at the end and then sent.
KeskError FSQualifier::DoSyntheticFullForBlockLevel() {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    // Refused before anything is read or opened, so the retention routine leaves no half-done
    // state here.
    if (isRetentionRoutine()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Retention routine not supported for blocklevel");
    Indexing::DbProps props;
    KeskError err = ReadDbProps(props);
    if (err.IsError()) return err.Push(IDX_HERE);
    SynthFullStart start(*m_sorter);
    err = BeginSynthFull(false, start);
    if (err.IsError()) return err.Push(IDX_HERE);
    // When BeginSynthFull reports the request as answered, the method ends with success before any
    // view is opened, and no second result is sent.
    if (start.answered) return KeskError();
    RestoreSessionCache* cache = start.cache;

    // Collects the components whose mount point reached the sorter. A name may come up twice if
    // two "default" views share a component name; the set built below removes such duplicates.
    std::vector<std::string> mountPointComponents;
    for (const std::vector<std::string>& components : ComponentsOfViews(props, kDefaultView)) {
        for (const std::string& component : components) {
            m_logger.DebugLvl(1, caller, "Processing view [%s] component [%s]", kDefaultView, component.c_str());
            FSView* view = nullptr;
            err = m_app->OpenFsView(kDefaultView, component, view);
            if (err.IsError()) return err.Push(IDX_HERE);
            {
                // One read snapshot for the component: its rows are read as of one moment.
                IndexReadSnapshot snapshot(view->GetStoreShared());
                err = SynthesizeMountPoints(view, cache, component, mountPointComponents);
            }
            // The error is looked at outside the block, so the snapshot has ended by the time the
            // view is closed or the method returns.
            if (err.IsError()) return err.Push(IDX_HERE);
            err = m_app->CloseDbView(kDefaultView, component);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }
    // With "default" components C and D of which only C had its mount point carried, this holds
    // just C, and component D of "EXTENTVIEW" is skipped below without being opened. Blocks
    // without their mount point are thus kept out of the full.
    const std::set<std::string> carried(mountPointComponents.begin(), mountPointComponents.end());
    for (const std::vector<std::string>& components : ComponentsOfViews(props, kExtentView)) {
        for (const std::string& component : components) {
            if (carried.count(component) == 0) {
                m_logger.DebugLvl(1, caller, "Extents for Component [%s] will not be carried forward", component.c_str());
                continue;
            }
            m_logger.DebugLvl(1, caller, "Processing view [%s] component [%s]", kExtentView, component.c_str());
            ExtentView* extents = nullptr;
            err = m_app->OpenExtentView(kExtentView, component, extents, true);
            if (err.IsError()) return err.Push(IDX_HERE);
            {
                IndexReadSnapshot snapshot(extents->GetStoreShared());
                err = SynthesizeExtents(extents, cache);
            }
            if (err.IsError()) return err.Push(IDX_HERE);
            err = m_app->CloseDbView(kExtentView, component);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }
    // Has to follow both passes, since mount points, metadata files and extents share one order in
    // the result.
    err = SortRecords();
    if (err.IsError()) return err.Push(IDX_HERE);
    return SendSynthFullResult(cache, true);
}

// Fills in where an item's data lies: archive file, offset, group and orbin. Sizes, times and
// flags stay as a new record has them, so callers set those afterwards. A row whose archive file
// has no record is an error and not a skip, because the full could not say where to read the item.
KeskError FSQualifier::BlockLevelRecord(CommonView* common, uint32_t afileId, uint64_t offset, RestoreRecord& record) {
    // A null common view takes the same path as a missing row and ends in the same error.
    ArchiveFileTableCursor* afile = common != nullptr ? common->GetArchiveFileTable()->SearchByAfileId(afileId, 0) : nullptr;
    if (afile == nullptr || !afile->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to find archive file record for afile Id [%u]", afileId);
    }
    const Utils::OrbinIdMapper orbins;
    // Reset first, so nothing from an earlier use of the caller's record remains; a value set
    // before this call is lost.
    record = RestoreRecord();
    // The version row's afileId is just the key of the lookup; the record gets the number stored
    // in the archive file's row.
    record.SetAfileId(afile->GetAfileNumber());
    record.SetAfileOffset(offset);
    record.SetAgroupId(afile->GetGroup());
    record.SetOrbinId(orbins.numberToId(afile->GetOrbinNumber()));
    return KeskError();
}

// Evaluates the query on the view and offers each version found to a walk whose single stage is
// validity, until one gets through to carry. An error from carry ends the scan and is returned. If
// no version is valid, the result is success with nothing carried, so a caller that needs to know
// must note it inside carry.
KeskError FSQualifier::CarryFirstValidOfQuery(FSView* view, const std::string& query, VersionFilters_t& filters,
                                              const std::function<KeskError(VersionTableCursor&)>& carry) {
    ResultSet results;
    std::string text = query;
    KeskError err = m_app->ParseAndEvaluateQuery(view, text, results, QueryOptions());
    if (err.IsError()) return err.Push(IDX_HERE);
    AppVersionRules rules(*m_app);
    VersionValidity valid(rules, filters);
    VersionWalk validOnes(m_logger, {&valid});
    bool carried = false;
    const auto carryFirst = [&](VersionTableCursor& first) {
        // Set before carry runs: it means that a valid version was handed over, not that a record
        // was stored. A mount point that carry turns down for its age therefore ends the search
        // too.
        carried = true;
        return carry(first);
    };
    VersionTableIterator walk;
    VersionTableCursor* version = walk.First(&results, view->GetVersionTable());
    for (; version != nullptr && version->IsOK(); version = walk.Next()) {
        err = validOnes.Offer(view, *version, carryFirst);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (carried) return KeskError();
    }
    // The loop also ends when there is no cursor or the cursor stops being OK. No cursor, code 0
    // and kCursorScanComplete count as a normal end; other codes mean that part of the results was
    // not seen, and fail the call.
    const int code = version != nullptr ? version->GetErrorCode() : 0;
    if (code != 0 && code != kCursorScanComplete) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to scan Version table, Table error code [%d] ctree error [%d]",
                                       code, version->GetCTreeErrorCode());
    }
    return KeskError();
}

// Carries one valid mount point of the component, with its metadata file, and adds componentName
// to mountPointComponents only if it did. Returning success without adding the name is how a
// component is left out, and its extents are then left out as well.
KeskError FSQualifier::SynthesizeMountPoints(FSView* view, RestoreSessionCache* /*cache*/,
                                             const std::string& componentName,
                                             std::vector<std::string>& mountPointComponents) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    // The filter of the session's cache itself: the skip flags set below stay set in it.
    VersionFilters_t* filters = nullptr;
    KeskError err = GetSessionVersionFiltersInPlace(m_sessionId, BROWSE_OP_SYNTHETIC_FULL, filters);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (m_skipUnusedComponents != 0) {
        // Starts as true, and the skip needs both a successful lookup and a false answer, so a
        // failed lookup leads to a scan and not to a lost component.
        bool used = true;
        if (view->AnyAfileExists(filters->afileFilter.validAfiles, used).IsSuccess() && !used) {
            m_logger.DebugLvl(0, caller, "Skipping the component [%s] as there are no items for given afiles",
                              view->getComponentId().c_str());
            return KeskError();
        }
    }
    // Both flags must be set before the query runs, as its validity stage reads this same filter
    // object. The metadata-file query below is handed that object too.
    filters->skipFakeVersions = true;
    filters->skipPseudoVersions = true;
    CommonView* common = view->GetCommonView();
    return CarryFirstValidOfQuery(view, "mountpoint:true", *filters, [&](VersionTableCursor& version) -> KeskError {
        RestoreRecord record;
        KeskError found = BlockLevelRecord(common, version.GetAfileId(), version.GetOffset(), record);
        if (found.IsError()) return found.Push(IDX_HERE);
        // A deleted mount point is judged by the start time of the image in which it died. With a
        // cutoff of 1000, a death at 900 leaves the component out; a death at 1000 or later still
        // carries it.
        if (VersionLocations::IsDeletedVersion(version, &filters->imageFilter.validImages)) {
            const uint32_t death = version.GetDeathImage();
            ImageTableCursor* image = common->GetImageTable()->SearchByImageId(death, 0);
            if (!image->IsOK()) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to find Image table record for image Id [%u]", death);
            }
            const uint32_t cutoff = m_retentionRules.deletionCutoffTime;
            if (image->GetStartTime() < cutoff) {
                m_logger.DebugLvl(0, caller, "Deleted Mount Point/Component [%s] will not be carried forward",
                                  componentName.c_str());
                return KeskError();
            }
            m_logger.DebugLvl(0, caller,
                              "Deleted Mount Point/Component [%s] will be carried forward as it met the cutoff, Cutoff "
                              "time [%u], Death Image [%d] ",
                              componentName.c_str(), cutoff, static_cast<int>(death));
            // The death's time and job go into the record as the last appearance. A mount point
            // that is not deleted keeps the defaults of these fields and of the first-seen time.
            record.SetLastSeenAppearance(image->GetStartTime());
            record.SetLastSeenJobId(image->GetJobId());
            record.SetFirstSeenTime(version.GetOrderBy());
        }
        found = StoreInSorter(record);
        if (found.IsError()) return found.Push(IDX_HERE);
        // Added only after the record is stored, so the extent pass does not take up a component
        // whose mount point is missing from the sorter.
        mountPointComponents.push_back(componentName);
        // Runs inside the mount point's own walk and goes through the same version table, so
        // version should not be read after this call. The outer scan returns without using its
        // cursor again, because a version was handed over.
        found = SynthesizeBlockLevelMetadataFiles(view, *filters);
        if (found.IsError()) return found.Push(IDX_HERE);
        return KeskError();
    });
}

// Called once a mount point has been stored, with the filter the mount point was judged by. The
// query names the valid images, and the first valid version it finds is stored. Finding none is
// not an error: the mount point then stays without a metadata file.
KeskError FSQualifier::SynthesizeBlockLevelMetadataFiles(FSView* view, VersionFilters_t& filters) {
    CommonView* common = view->GetCommonView();
    return CarryFirstValidOfQuery(view, MetadataFileQuery(filters.imageFilter.validImages), filters,
                                  [&](VersionTableCursor& version) -> KeskError {
                                      RestoreRecord record;
                                      KeskError err = BlockLevelRecord(common, version.GetAfileId(), version.GetOffset(), record);
                                      if (err.IsError()) return err.Push(IDX_HERE);
                                      err = StoreInSorter(record);
                                      if (err.IsError()) return err.Push(IDX_HERE);
                                      return KeskError();
                                  });
}

// Walks the component's extents through a chain of stages and stores a record for each extent that
// passes them all. An error while building or storing a record ends the walk and fails the full.
KeskError FSQualifier::SynthesizeExtents(ExtentView* extentView, RestoreSessionCache* /*cache*/) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const time_t start = Utils::Clock::Now();
    int64_t lastPeriod = 0;
    VersionFilters_t* filters = nullptr;
    KeskError err = GetSessionVersionFiltersInPlace(m_sessionId, BROWSE_OP_SYNTHETIC_FULL, filters);
    if (err.IsError()) return err.Push(IDX_HERE);
    CommonView* common = extentView->GetCommonView();
    const bool carryBackupTime = CarryForwardExtBackupTime();

    // Only the first valid copy of an extent is carried: the others of its id are passed.
    AppVersionRules rules(*m_app);
    // Shared by the first and third stages: one looks an extent's id up here and the other enters
    // it. Validity stands between them in the walk, so an invalid copy does not use up the place
    // of a valid one that follows.
    ExtentPlaces places;
    OnePlacePerExtentId onePlace(places);
    ExtentValidity valid(rules, *filters);
    TakeExtentPlace takePlace(places);
    EachFate<ExtentView, ExtentTableCursor> progress([&](ExtentTableCursor&, const WalkFate&) {
        // Integer division turns the elapsed time into a count of whole periods, and a message
        // goes out when that count changes. After one and a half periods the count is 1 against 0
        // and one message is sent; the next waits for 2. A row that takes several periods still
        // leads to one message.
        const int64_t period = (Utils::Clock::Now() - start) / kProgressPeriodSeconds;
        if (period == lastPeriod) return;
        m_logger.DebugLvl(5, caller, "Sending Progress message");
        // A progress response that does not arrive changes nothing: the scan goes on.
        if (m_responseHandler != nullptr) (void)m_responseHandler->SendProgressResponse();
        lastPeriod = period;
    });
    ExtentWalk walk(m_logger, {&onePlace, &valid, &takePlace, &progress});
    err = walk.Walk(extentView, [&](ExtentTableCursor& extent) -> KeskError {
        RestoreRecord record;
        KeskError found = BlockLevelRecord(common, extent.GetAfileId(), extent.GetOffset(), record);
        if (found.IsError()) return found.Push(IDX_HERE);
        // Set after BlockLevelRecord, which would have reset it.
        record.SetAppSize(extent.GetSize());
        // The bitwise complement turns the order of times around: a later backup time gives a
        // smaller value, as ~5 is less than ~3.
        if (carryBackupTime) record.SetFirstSeenTime(~extent.GetBackupTime());
        found = StoreInSorter(record);
        if (found.IsError()) return found.Push(IDX_HERE);
        return KeskError();
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
