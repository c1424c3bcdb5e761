// The snapshot mount points of a file-system index: the folders a snapshot backup left in the
// index in place of the files below them, each with the snapshot archive file that holds it and
// the snapshot's mount record; and which of them a request's paths touch.
#include <memory>

#include "base/IdxUtils.h"
#include "core/BrowseRequestView.h"
#include "core/IdxFSApp.h"
#include "core/MountPointInfo.h"
#include "core/VersionFilters.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/BrowseJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/ResultSet.h"
#include "indexdb/VersionTableIterator.h"
#include "qualify/ValidityComputation.h"
#include "qualify/VersionRules.h"
#include "results/BrowseInfo.h"

namespace I2 {

namespace {

using databrowse::BrowsePath;
using databrowse::BrowseRequest;

// Query text that GetMountPointInfoForLiveBrowse evaluates against a view; its hits are only
// candidates, since each version must still pass the validity, subclient and snapshot tests.
constexpr const char* kMountPointQuery = "mountpoint:true";
constexpr const char* kMountPointView = "default";

bool IsSnapshot(const ArchiveFileTableCursor& afile) { return (afile.GetFlags() & kAfileFlagSnapshot) != 0; }

// The archive-file and image tables of a view's common view, with cursors of their own.
struct JobRecords {
    // Each instance makes its own pair of cursors, so a search here does not move a cursor that
    // other code holds on the same tables.
    explicit JobRecords(CommonView& common)
        : afiles(common.GetArchiveFileTable()), images(common.GetImageTable()), afile(afiles->NewCursor()),
          image(images->NewCursor()) {}

    // Moves the one archive-file cursor, so whatever was read through it before now belongs to
    // another row. False means there is no row with that id, and the cursor must not be read then.
    bool FindAfile(uint32_t afileId) {
        afiles->Search(*afile, ArchiveFileTable::kById, {afileId}, kCompareExact);
        return afile->IsOK();
    }
    bool FindImage(uint32_t imageId) {
        images->Search(*image, ImageTable::kById, {imageId}, kCompareExact);
        return image->IsOK();
    }

    // The order of these members matters: they are initialised as declared, and the cursors are
    // made from the two table pointers. With the cursors first, NewCursor would be called through
    // pointers not yet set.
    ArchiveFileTable* afiles;
    ImageTable* images;
    std::unique_ptr<ArchiveFileTableCursor> afile;
    std::unique_ptr<ImageTableCursor> image;
};

KeskError MissingAfile(const FXCodeLocation& where, uint32_t afileId) {
    return FXErrorUtil::ErrorErrNo(where, 1001, "Failed to find record for afile Id [%u]", afileId);
}

// Adds the mount point of version, on the snapshot archive file afileId, unless its path is in the
// map already: the first version met for a path keeps it.
KeskError AddMountPoint(FSView* view, VersionTableCursor& version, uint32_t afileId,
                               MountPointList_t& mountPoints) {
    // A path that cannot be built is an error that ends the whole collection, unlike a missing or
    // unreadable mount record further down, which is tolerated.
    std::string path;
    if (!view->GetPathForDir(version.GetNodeId(), path)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find Path for directory node [%u]",
                                       version.GetNodeId());
    }
    // The entry is made before the record is read, so a mount point with no usable record still
    // stays in the map with its archive file. If two versions give the path /data/m1 with archive
    // files 12 and 15, in that order, the second try_emplace adds nothing and 12 stays.
    auto [entry, added] = mountPoints.try_emplace(path);
    if (!added) return KeskError();
    entry->second.afileId = afileId;
    // From here on each way out reports success. A caller must therefore expect entries whose
    // mountInfo was never filled in: no metadata flag, a failed read, bytes that do not parse, or
    // metadata without a snapshot record.
    if ((version.GetIdxFlags() & VersionFlags::kIdxMetadata) == 0) return KeskError();
    std::string serialized;
    if (view->GetMetaDataVal(version.GetVersionId(), serialized).IsError()) return KeskError();  // a mount point without its record
    IdxMetadata::IdxMetaData metadata;
    if (metadata.UnserializeBinary(serialized.data(), serialized.size()) != 0) return KeskError();
    if (metadata.has(IdxMetadata::IdxMetaData::kMountSnapInfo)) {
        entry->second.mountInfo =
            IdxMetadata::MountSnapInfo(metadata.get(IdxMetadata::IdxMetaData::kMountSnapInfo).message());
    }
    return KeskError();
}

}  // namespace

// Takes each version the query finds from its archive file to the image and so to the subclient,
// then looks for a snapshot: first the version's own archive file, then its further locations.
// Results are added to mountPoints without clearing it, so paths already there win, and an error
// leaves those gathered so far. Once a version has been looked at, the two skip flags stay set in
// the caller's filters.
KeskError IdxFSApp::GetMountPointInfoForLiveBrowse(FSView* view, VersionFilters_t& filters,
                                                   MountPointList_t& mountPoints, BinGuidStr_t* subclient) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    ResultSet result;
    std::string query = kMountPointQuery;
    KeskError err = ParseAndEvaluateQuery(view, query, result, QueryOptions());
    if (err.IsError()) return err.Push(IDX_HERE);
    CommonView* common = view->GetCommonView();
    if (common == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] has no common view", view->GetPath().c_str());
    JobRecords records(*common);
    LocationTable* locations = view->GetLocationTable();
    std::unique_ptr<LocationTableCursor> location = locations->NewCursor();
    // A null pointer and a null GUID mean the same: mount points of every subclient are wanted.
    const bool bySubclient = subclient != nullptr && !subclient->nullguid();

    AppVersionRules rules(*this);
    VersionTableIterator iterator;
    for (VersionTableCursor* version = iterator.First(&result, view->GetVersionTable());
         version != nullptr && version->IsOK(); version = iterator.Next()) {
        filters.skipFakeVersions = true;
        filters.skipPseudoVersions = true;
        if (!rules.IsValidVersion(view, *version, filters)) continue;
        // A version that names an archive file without a row fails the call, while a missing image
        // below only drops that version.
        if (!records.FindAfile(version->GetAfileId())) return MissingAfile(IDX_HERE, version->GetAfileId());
        if (!records.FindImage(records.afile->GetImageId())) {
            // No job to say whose the mount point is: it can be neither matched nor mounted.
            m_logger.Debug(caller, "Skipping mount point version [%llu]: no image record [%u]",
                           static_cast<unsigned long long>(version->GetVersionId()), records.afile->GetImageId());
            continue;
        }
        // Tested before either way of adding, so a further location can only add a mount point for
        // a version whose own archive file belongs to the wanted subclient.
        if (bySubclient && AppGuidOfImage(records.image->GetAppGuid()) != *subclient) continue;
        // The version itself lies on a snapshot, so its own archive file is taken and its further
        // locations are not looked at.
        if (IsSnapshot(*records.afile)) {
            err = AddMountPoint(view, *version, version->GetAfileId(), mountPoints);
            if (err.IsError()) return err.Push(IDX_HERE);
            continue;
        }
        // Without this flag there is no second place to search, and a version outside a snapshot
        // gives no mount point.
        if ((version->GetIdxFlags() & VersionFlags::kIdxFurtherLocations) == 0) continue;
        // A copy of the mount point on a snapshot among the version's further locations; the scan
        // ends at the first location of an archive file the request may not read.
        const uint64_t versionId = version->GetVersionId();
        locations->Search(*location, 0, {versionId, uint32_t{0xFFFFFFFF}, UINT64_MAX}, kCompareFirstPart);
        // The version id is compared at each step because the cursor runs on into the locations of
        // the next version.
        for (; location->IsOK() && location->GetVersionId() == versionId; ++*location) {
            if (!filters.afileFilter.validAfiles.isIdSet(location->GetAfileId())) break;
            // Repositions the shared archive-file cursor from the version's file to the
            // location's, so the snapshot test below is about this copy.
            if (!records.FindAfile(location->GetAfileId())) return MissingAfile(IDX_HERE, location->GetAfileId());
            if (!IsSnapshot(*records.afile)) continue;
            // The location's archive file is passed, not the version's. With the version on file
            // 20 and copies on 21 (no snapshot) and 22 (snapshot), both readable, 22 is recorded
            // and the loop ends.
            err = AddMountPoint(view, *version, location->GetAfileId(), mountPoints);
            if (err.IsError()) return err.Push(IDX_HERE);
            break;
        }
    }
    return KeskError();
}

// Builds a map from mount path to component id by running the collection over each component of
// the default view. The map is emptied first; after an error it may hold the components done so
// far, so it should be used only on success.
KeskError IdxFSApp::FetchMountPointToComponentMapForLiveBrowse(const db_params_t& params, VersionFilters_t& filters,
                                                               std::map<std::string, std::string>& mountPoints) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    mountPoints.clear();
    KeskError err = OpenDb(params, DBMODE_READ);
    if (err.IsError()) return err.Push(IDX_HERE);
    DbCache* cache = nullptr;
    err = IdxCTreeDbManager::Instance()->GetDbCache(m_dbParams, cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    Indexing::DbView defaultView;
    if (!cache->GetViewInfo(kMountPointView, defaultView) || defaultView.get(Indexing::DbView::kComponents).empty()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] not present for the db", kMountPointView);
    }
    for (auto component : defaultView.get(Indexing::DbView::kComponents)) {
        const std::string componentId = component.get(Indexing::DbComponent::kComponentId);
        FSView* view = nullptr;
        err = OpenFsView(kMountPointView, componentId, view);
        if (err.IsError()) return err.Push(IDX_HERE);
        // A fresh list for each component. With a shared one, paths of earlier components would
        // come up again and be assigned to the later component.
        MountPointList_t found;
        // The null subclient switches the subclient test off, so mount points of all subclients
        // are mapped.
        err = GetMountPointInfoForLiveBrowse(view, filters, found, nullptr);
        if (err.IsError()) return err.Push(IDX_HERE);
        for (const auto& [mountPath, info] : found) {
            mountPoints[mountPath] = componentId;  // a mount path of a later component replaces the earlier
            m_logger.DebugLvl(2, caller, "MountPoint [%s] Component [%s]", mountPath.c_str(), componentId.c_str());
        }
        (void)CloseDbView(kMountPointView, componentId);  // the database's close closes it as well
    }
    err = CloseDb();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Removes nothing from mountPoints: a relevant one is known by the request paths added to its
// list. One request path can be added to several mount points. anyRelevant is only ever set to
// true, so the caller must start it at false.
KeskError IdxFSApp::NarrowDownRelevantMountPaths(BrowseRequest& request, MountPointList_t& mountPoints,
                                                 bool& anyRelevant) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const char delimiter = getDelimiter();
    const bool caseSensitive = getIsCaseSensitive();
    for (auto browsePath : request.get(BrowseRequest::kPaths)) {
        const std::string& path = browsePath.get(BrowsePath::kPath);
        bool mountBelowPath = false;
        for (auto& [mountPath, info] : mountPoints) {
            // Relevance runs both ways. A request for /data touches a mount point /data/m1 below
            // it, and a request for /data/m1/docs lies inside that mount point. The direction only
            // selects the log text.
            if (!Utils::IsRelevantMountPath(path, mountPath, delimiter, caseSensitive, mountBelowPath)) continue;
            anyRelevant = true;
            info.paths.push_back(path);
            if (mountBelowPath) {
                m_logger.DebugLvl(2, caller, "Mount Point [%s] belongs to Path [%s]", mountPath.c_str(), path.c_str());
            } else {
                m_logger.DebugLvl(2, caller, "Path [%s] belongs to Mount Point [%s]", path.c_str(), mountPath.c_str());
            }
        }
    }
    return KeskError();
}

// Replaces the request's excluded paths with the known mount points that lie below mountPath, so a
// browse of this one does not also answer for those nested in it.
void IdxFSApp::SetFilterPathsForLiveBrowseReq(const std::string& mountPath, BrowseRequest& request) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    std::map<std::string, std::string> mountPoints;
    // When the job information is missing or of another type the map stays empty, and the request
    // ends up with no excluded paths, including those it came with.
    if (auto* job = dynamic_cast<BrowseJobInfo*>(GetJobInfoObject()); job != nullptr) {
        mountPoints = job->MountPointsForLiveBrowse();
    }
    const char delimiter = getDelimiter();
    const bool caseSensitive = getIsCaseSensitive();
    auto filters = request.edit(BrowseRequest::kExcludedPaths);
    filters.clear();
    for (const auto& [other, component] : mountPoints) {
        bool otherBelow = false;
        // Both conditions are needed: a mount point that contains mountPath is relevant too, but
        // excluding it would shut out the very path being browsed. For /data/m1, /data/m1/sub is
        // excluded and /data is not.
        if (!Utils::IsRelevantMountPath(mountPath, other, delimiter, caseSensitive, otherBelow) || !otherBelow) continue;
        m_logger.DebugLvl(2, caller, "Path [%s] filtered out, it is a mountpoint in another component.", other.c_str());
        filters.add().set(BrowsePath::kPath, other);
    }
}

}  // namespace I2
