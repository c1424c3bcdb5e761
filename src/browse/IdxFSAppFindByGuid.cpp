// The lookup of a stub's data by the GUID of its data version, over every open file-system view of
// the index, and the find by GUID that answers one item per GUID of a request with it.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/ConfigLoader.h"
#include "qualify/AclChecks.h"
#include "qualify/ValidityComputation.h"
#include "qualify/VersionLocations.h"
#include "core/ConfigKeys.h"
#include "core/IdxFSApp.h"
#include "core/ValidityParam.h"
#include "core/VersionFilters.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BrowseResponseHandler.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"
#include "results/FSAppResponseFormatter.h"
#include "results/ResponseFormatterFactory.h"

namespace I2 {

namespace {

// Finds the version record that holds a stub's data, and answers a request's GUIDs with the items
// found that way. The find opens the views, recomputes the valid archive files over all time where
// the latest cycle is not enough, then for each path with details runs the lookup, checks the
// requester's access and sends the formed item. The lookup goes over the open views twice, by stub
// tables and then by version tables, and the first fit ends it. Cursor and view pointer together
// are its result. The views must be open and the archive file filter ready before it runs, since
// it reads both.
constexpr const char* kTroxPrefix = "trox_";
constexpr uint32_t kAllImages = 0xFFFFFFFF;

// A stub version answered for its data is handed on as the data it holds.
constexpr uint32_t kClearedOnStubData = VersionFlags::kStubMarks | VersionFlags::kTroxGuid;

// The comparison gets a bare pointer without a length, so the size is tested first; a stub with an
// empty or short data GUID is simply no match.
bool HoldsDataGuid(const StubTableCursor& stub, const BinGuidStr_t& dataGuid) {
    const std::string& guid = stub.GetDataGuid();
    return guid.size() == BinGuidStr_t::kSize && dataGuid == guid.data();
}

// Whether the newest full image of some application leaves the latest cycle unfit for a recall:
// only the newest full-type image of each application GUID is looked at.
bool NewestFullImageWantsAllCycles(CommonView* common) {
    // The search starts at the highest possible id and steps down, so the first full-type image
    // met for an application GUID is its newest by id.
    ImageTable* images = common->GetImageTable();
    std::unique_ptr<ImageTableCursor> image = images->NewCursor();
    images->Search(*image, ImageTable::kById, {kAllImages}, kCompareNextDown);
    std::set<std::string> seen;
    for (; image->IsOK(); ++*image) {
        // This test comes before the GUID is noted in the set. Otherwise a newer image of another
        // type would take the application's place and hide its newest full one.
        if ((image->GetType() & kBackupTypeFullMask) == 0) continue;
        // A failed insert means a newer full image of this application was already judged. With
        // full images 9 and 5 of one application, 9 decides and 5 is passed over.
        if (!seen.insert(image->GetAppGuid()).second) continue;
        const uint32_t flags = image->GetFlags();
        // One application is enough to decide for all: its newest full image is not marked whole,
        // or it carries a flag that asks for recall across cycles.
        if ((flags & kImageFlagWhole) == 0 || (flags & kImageFlagsRecallAcrossCycles) != 0) return true;
    }
    return false;
}

}  // namespace

// On success the cursor stands on the version found and the view pointer names the view it belongs
// to. On failure the view pointer is left as the caller set it, while the cursor may have been
// moved and its flags changed, so the cursor means nothing without a success. The component to
// skip may be null, which skips none.
KeskError IdxFSApp::SearchForStubDataGuidInAllOpenFSViews(BinGuidStr_t dataGuid, VersionTableCursor& version,
                                                          FSView*& view, AfileFilter& validAfiles,
                                                          const char* skippedComponent) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const std::string guidText = dataGuid.toString();
    // Both passes walk this one map, in key order, so when several views could answer, the one
    // with the lowest key wins within a pass.
    const std::map<std::string, DbView*> openViews = GetOpenDbViews();

    // First the stubs that stand for the data and have a usable data location of their own.
    LocationFilters stubLocations(&validAfiles.validAfiles);
    stubLocations.validityCheck = true;
    stubLocations.stubLookup = true;
    // Tells the outer loop, and the log line after it, that the stub pass was given up on purpose
    // and not for want of a stub.
    bool largeFileStub = false;
    for (const auto& [key, dbView] : openViews) {
        FSView* fsView = SafeCastDbView<FSView>(dbView, kDbViewFS);
        // A view of another kind casts to null and is passed over; the second pass does the same.
        if (fsView == nullptr) continue;
        if (skippedComponent != nullptr && fsView->getComponentId() == skippedComponent) continue;
        StubTable* stubs = fsView->GetStubTable();
        std::unique_ptr<StubTableCursor> stub = stubs->NewCursor();
        // The key is the data GUID followed by a version id. Starting from the largest id and
        // going down meets the newest stub of this GUID first.
        stubs->Search(*stub, StubTable::kByVersionGuidId, {KeyValue(dataGuid.getBytes(), BinGuidStr_t::kSize), UINT64_MAX},
                      kCompareNextDown);
        // The index goes on into other GUIDs after the last stub of this one, so each step
        // compares the GUID again and ends at the first that differs.
        for (; stub->IsOK() && HoldsDataGuid(*stub, dataGuid); ++*stub) {
            const unsigned long long stubVersionId = stub->GetVersionId();
            // A large file stub ends the whole stub pass, not just this view: the flag breaks the
            // outer loop too, and the search goes straight to the version tables.
            if (stub->GetStubType() == kStubLargeFile) {
                m_logger.DebugLvl(3, caller,
                                  "Direct lookup in version table is required for large file stub version id=[%llu] "
                                  "with data GUID [%s]",
                                  stubVersionId, guidText.c_str());
                largeFileStub = true;
                break;
            }
            fsView->GetVersionTable()->Search(version, VersionTable::kById, {stub->GetVersionId()}, kCompareExact);
            // A stub entry without a version row of its own cannot answer; the next older stub of
            // the same GUID is tried.
            if (!version.IsOK()) continue;
            if (!VersionLocations::HasValidLocationRecord(fsView, version, stubLocations)) {
                m_logger.DebugLvl(3, caller,
                                  "Warning: No valid data location record found in latest cycle for stub version "
                                  "id=[%llu] with data GUID [%s]",
                                  stubVersionId, guidText.c_str());
                continue;
            }
            // The marks go before the suitability test, so the test and the caller both see the
            // version as plain data.
            version.SetFlags(version.GetFlags() & ~kClearedOnStubData);
            if (fsView->isDataVersionSuitableForStubbing(version)) {
                // The view is set only here and at the end of the second pass, each time just
                // before the success is returned, so a caller never gets a view for a rejected
                // version.
                view = fsView;
                return KeskError();
            }
            m_logger.DebugLvl(3, caller, "Warning: Location Record is not suitable for recall for stub's data GUID [%s]",
                              guidText.c_str());
        }
        if (largeFileStub) break;
    }
    if (!largeFileStub) {
        m_logger.DebugLvl(3, caller,
                          "No stub's data locations found for stub's data GUID [%s]. Try to lookup version table.",
                          guidText.c_str());
    }

    // Then the data version itself, in every view.
    const LocationFilters dataLocations(&validAfiles.validAfiles);
    for (const auto& [key, dbView] : openViews) {
        FSView* fsView = SafeCastDbView<FSView>(dbView, kDbViewFS);
        if (fsView == nullptr) continue;
        fsView->GetVersionTable()->SearchByVersionGuid(version,
                                                       std::string(dataGuid.getBytes(), BinGuidStr_t::kSize));
        if (!version.IsOK()) continue;
        const unsigned long long versionId = version.GetVersionId();
        // Remembered before the bit is cleared on the next line, because the warning below still
        // has to tell that the version was migrated.
        const bool migrated = (version.GetIdxFlags() & VersionFlags::kIdxMigratedStubData) != 0;
        version.SetIdxFlags(static_cast<uint16_t>(version.GetIdxFlags() & ~VersionFlags::kIdxMigratedStubData));
        // Suitability is tested before the locations, on the flags just changed. A version that
        // fails either test leaves the search to the next view.
        if (!fsView->isDataVersionSuitableForStubbing(version)) {
            m_logger.DebugLvl(3, caller,
                              "During check of version ID [%llu], no suitable location found for stub's data GUID [%s]. "
                              "Try to lookup version table.",
                              versionId, guidText.c_str());
            continue;
        }
        if (VersionLocations::HasValidLocation(fsView, version, dataLocations)) {
            if (migrated) {
                m_logger.Debug(caller,
                               "Warning: Returning Version Record of the Migrated Data version ID [%llu] for stub's "
                               "data GUID [%s]",
                               versionId, guidText.c_str());
            }
            view = fsView;
            return KeskError();
        }
        m_logger.DebugLvl(3, caller,
                          "During check of version ID [%llu], no valid location found for stub's data GUID [%s]. Try to "
                          "lookup version table.",
                          versionId, guidText.c_str());
    }
    // Reached when neither pass returned. The find by GUID gives the same number and text for a
    // version it may not show, so the two must be changed together.
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find guid [%s] in all open DbViews", guidText.c_str());
}

// Passes on the archive file filter held in the version filters, which is the one the find by GUID
// recomputes when it needs every cycle.
KeskError IdxFSApp::SearchForStubDataGuidInAllOpenFSViews(BinGuidStr_t dataGuid, VersionTableCursor& version,
                                                          FSView*& view, VersionFilters_t& filters,
                                                          const char* skippedComponent) {
    return SearchForStubDataGuidInAllOpenFSViews(dataGuid, version, view, filters.afileFilter, skippedComponent);
}

KeskError IdxFSApp::FindByGuid(databrowse::BrowseRequest& request, BrowseResponseHandler* handler,
                               VersionFilters_t& filters) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    std::set<std::string> secondaryViews = GetSecondaryViewIds();
    // The lookup goes only over views that are already open, so they are opened first, and a
    // failure here ends the request before any item is sent.
    KeskError err = OpenAllDbViews(secondaryViews);
    if (err.IsError()) return err.Push(IDX_HERE);
    CommonView* common = nullptr;
    err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);

    int32_t recallCrossCycle = 0;
    // An unset key leaves 0.
    (void)Utils::ConfigLoader().GetProperty(CONFIGID_RECALL_CROSS_CYCLE, "", recallCrossCycle);
    // Any one reason is enough: the configured key, a database under reconstruction, or the state
    // of the newest full images. The walk over the images comes last and runs only when the two
    // others are false.
    const bool allCycles = recallCrossCycle != 0 || IdxCTreeDbManager::Instance()->IsDbUnderRecon(m_dbParams) ||
                           NewestFullImageWantsAllCycles(common);
    if (allCycles) {
        ValidityParam_t everyCycle;
        // From 0 to the largest value leaves no time out, so no cycle is excluded by its date.
        everyCycle.fromTime = 0;
        everyCycle.toTime = UINT64_MAX;
        everyCycle.forRestore = true;  // the synthetic-full flag
        // Fills the filter that the lookup's location checks read through a pointer, so it has to
        // be done before the first search. When the latest cycle is enough, the filter stays as
        // the caller passed it.
        err = ValidityComputation::GetValidAfileList(common, everyCycle, filters.afileFilter, {});
        if (err.IsError()) return err.Push(IDX_HERE);
    }

    std::unique_ptr<FSAppResponseFormatter> formatter = GetResponseFormatter(getDelimiter(), request, filters);
    RequesterAccess access(AclChecker(m_logger, getAppType(), getDelimiter()), request);
    for (auto path : request.get(databrowse::BrowseRequest::kPaths)) {
        // A path without details carries no GUID to look up and gives neither an item nor an
        // error.
        if (!path.has(databrowse::BrowsePath::kDetails)) continue;
        std::string guidText = path.get(databrowse::BrowsePath::kDetails).get(databrowse::BrowsePathDetails::kGuid);
        // A GUID shown with its "trox_" prefix names the same version as the GUID alone.
        if (guidText.rfind(kTroxPrefix, 0) == 0) guidText.erase(0, std::char_traits<char>::length(kTroxPrefix));
        m_logger.DebugLvl(3, caller, "Searching for GUID [%s]", guidText.c_str());

        VersionTable unattached;  // only lends the cursor its kind: the lookup moves it to the view's table
        VersionTableCursor version(&unattached);
        // Starts at null for each path, so a view from the path before cannot be taken for this
        // one's.
        FSView* view = nullptr;
        err = SearchForStubDataGuidInAllOpenFSViews(BinGuidStr_t(guidText), version, view, filters, nullptr);
        // The first GUID not found ends the request with its error. Items of earlier paths have
        // already been handed to the handler, and later paths are not searched.
        if (err.IsError()) {
            m_logger.Debug(caller, "Failed to find Guid [%s] with error [%s]", guidText.c_str(), err.GetText().c_str());
            return err;
        }
        // A version the requester may not see is answered as one the index does not hold, so that
        // its GUID tells nothing either.
        if (!access.Admits(view, version, filters)) {
            m_logger.DebugLvl(3, caller, "Guid [%s] names a version the requester may not see", guidText.c_str());
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find guid [%s] in all open DbViews",
                                           guidText.c_str());
        }
        databrowse::BrowseData item;
        // An item whose forming failed is never sent half-filled.
        err = formatter->FormResponseItem(view, version, item);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
        // The item is passed as it is, not moved, because the log line at the end of the loop
        // still reads its path and archive file number.
        err = handler->HandleDataQueryResult("0", item);
        if (err.IsError()) return err.Push(IDX_HERE);
        // A container is sent first and its associated items after it, with the same view, cursor
        // and formatter.
        if ((version.GetFlags() & VersionFlags::kContainer) != 0) {
            err = CheckAndAddAssociatedItems(view, version, formatter.get(), handler, nullptr, request, filters);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        m_logger.DebugLvl(3, caller, "Found GUID [%s] file [%s] archive file [%u]", guidText.c_str(),
                          std::string(item.get(databrowse::BrowseData::kPath)).c_str(),
                          static_cast<uint32_t>(
                              item.get(databrowse::BrowseData::kAdvanced).get(databrowse::BrowseDataAdvanced::kAfileNumber)));
    }
    return KeskError();
}

}  // namespace I2
