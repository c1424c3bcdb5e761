// The items that carry the data of a found file version: the file-system extents of a container
// file within the requested extent range, and for an ACL-only container version the data of the
// full version it stands on (that version's extents, or the whole file when it is a regular file).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "qualify/VersionLocations.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "framework/BrowseResponseHandler.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/MessageClasses.h"
#include "foldersize/FolderSizeComputation.h"
#include "results/FSAppResponseFormatter.h"
#include "results/ResponseFormatterFactory.h"
#include "results/ResultProcessors.h"

namespace I2 {

namespace {

using databrowse::BrowseData;

// Where the items go: the caller's data processor, or straight to the requester under "0".
KeskError SendAssociatedItem(BrowseResponseHandler* handler, QueryResultProcessors_t* processors, BrowseData& item) {
    if (processors != nullptr) return processors->dataProcessor.SendResult(handler, item);
    if (handler == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    return handler->HandleDataQueryResult("0", item);
}

// The extents asked for: ids in [start, start + count).
struct ExtentRange {
    int64_t start = 0;
    int64_t count = 0;
    bool Holds(uint64_t extentId) const {
        const int64_t id = static_cast<int64_t>(extentId);
        return id >= start && id - start < count;
    }
};

// The whole file, unless the first browse path names a range: by its first extent id, else by
// its byte offset over the file's extent size. A byte offset over an extent size of 0 (or less)
// names no extent at all: the range is empty.
ExtentRange RangeOf(databrowse::BrowseRequest& request, int64_t extentCount, int64_t extentSize) {
    ExtentRange range{0, extentCount};
    const auto paths = request.get(databrowse::BrowseRequest::kPaths);
    if (paths.empty() || !paths[0].has(databrowse::BrowsePath::kDetails)) return range;
    const auto ranges = paths[0].get(databrowse::BrowsePath::kDetails).get(databrowse::BrowsePathDetails::kExtentRanges);
    if (ranges.empty()) return range;
    const auto first = ranges[0];
    range.count = std::max<int64_t>(first.get(databrowse::ExtentRange::kCount), 0);
    if (first.has(databrowse::ExtentRange::kFirstId)) {
        range.start = first.get(databrowse::ExtentRange::kFirstId);
    } else if (extentSize > 0) {
        range.start = first.get(databrowse::ExtentRange::kByteOffset) / extentSize;
    } else {
        range.count = 0;
    }
    // Ids start at 0: the part of a range before 0 names no extent.
    if (range.start < 0) {
        range.count = std::max<int64_t>(range.count + range.start, 0);
        range.start = 0;
    }
    return range;
}

}  // namespace

KeskError IdxFSApp::CheckAndAddAssociatedItems(FSView* view, VersionTableCursor& version,
                                               FSAppResponseFormatter* formatter, BrowseResponseHandler* handler,
                                               QueryResultProcessors_t* processors, databrowse::BrowseRequest& request,
                                               VersionFilters_t& filters) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (view == nullptr || formatter == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    BrowseData found;
    KeskError err = formatter->FormResponseItem(view, version, found);
    if (err.IsError()) return err.Push(IDX_HERE);
    const uint64_t foundId = version.GetVersionId();
    if (found.get(BrowseData::kFlags).get(databrowse::BrowseItemFlags::kContainer) == 0) return KeskError();

    uint64_t extentsOf = foundId;
    const Utils::BitMappedValue* validAfiles = &filters.afileFilter.validAfiles;
    if ((version.GetIdxFlags() & VersionFlags::kIdxAclOnly) != 0) {
        // The data of an ACL-only version is that of the newest valid full version before it.
        VersionTable* table = view->GetVersionTable();
        int rc = table->SaveContext(&version);
        if (rc != 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to save context with error [%d] for version [%llu]",
                                           rc, static_cast<unsigned long long>(foundId));
        }
        std::unique_ptr<VersionTableCursor> full = table->NewCursor();
        const bool fullFound = version.GetOrderBy() > 0 &&
                               GetLatestValidVersion(view, version.GetNodeId(), version.GetOrderBy() - 1, validAfiles, *full);
        if (!fullFound) {
            m_logger.Debug(caller, "Failed to find matching full version for ACL only container version guid [%llu]",
                           static_cast<unsigned long long>(foundId));
            // The caller's cursor is given back as it came, even though the request fails.
            (void)table->RestoreContext(&version);
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                           "Failed to find matching full version for ACL only container version");
        }
        const uint64_t fullId = full->GetVersionId();
        m_logger.DebugLvl(6, caller, "Found valid full version [%llu] for ACL only version [%llu]",
                          static_cast<unsigned long long>(fullId), static_cast<unsigned long long>(foundId));
        if ((full->GetFlags() & VersionFlags::kContainer) == 0) {
            // A regular file: one item for the whole file.
            std::unique_ptr<FSAppResponseFormatter> fileFormatter = GetResponseFormatter(getDelimiter(), request, filters);
            std::string path;
            std::string baseName;
            err = view->GetPathAndBaseName(full->GetParentId(), full->GetNameId(), getDelimiter(), path, baseName);
            if (err.IsError()) return err.Push(IDX_HERE);
            BrowseData item;
            err = fileFormatter->FormFSExtentResponseItemForRegularFile(view, *full, path, item);
            if (err.IsError()) return err.Push(IDX_HERE);
            err = SendAssociatedItem(handler, processors, item);
            if (err.IsError()) return err.Push(IDX_HERE);
            rc = table->RestoreContext(&version);
            if (rc != 0) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to restore context with error [%d] for version [%llu]",
                                               rc, static_cast<unsigned long long>(fullId));
            }
            return KeskError();
        }
        rc = table->RestoreContext(&version);
        m_logger.DebugLvl(7, caller, "Qualified [%lld] extents for version [%llu] ", 0LL,
                          static_cast<unsigned long long>(foundId));
        if (rc != 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to restore context with error [%d] for version [%llu]",
                                           rc, static_cast<unsigned long long>(foundId));
        }
        extentsOf = fullId;
    }

    const auto extentInfo = found.get(BrowseData::kAdvanced)
                                .get(databrowse::BrowseDataAdvanced::kMetadata)
                                .get(IdxMetadata::IdxMetaData::kExtents);
    const int64_t extentCount = std::max<int64_t>(extentInfo.get(IdxMetadata::ExtentMetadata::kField1), 0);
    const ExtentRange range = RangeOf(request, extentCount, extentInfo.get(IdxMetadata::ExtentMetadata::kExtentSize));
    // The extents answered so far. A row whose id lies beyond the file's count names no extent of
    // the file and is passed over. A set, not a bit per extent: the count comes from the item's
    // metadata, which must not decide how much memory a request takes.
    std::set<uint64_t> answered;
    int64_t answeredCount = 0;
    std::string path = found.get(BrowseData::kPath);
    FSExtentTable* extents = view->GetFSExtentTable();
    std::unique_ptr<FSExtentTableCursor> extent = extents->NewCursor();
    extents->Search(*extent, 0, {extentsOf, UINT64_MAX}, kCompareNextDown);
    for (; extent->IsOK() && extent->GetVersionId() == extentsOf && answeredCount < range.count; ++*extent) {
        const uint64_t extentId = extent->GetExtentId();
        if (!range.Holds(extentId) || extentId >= static_cast<uint64_t>(extentCount)) continue;
        if (!VersionLocations::HasValidLocation(*extent, validAfiles)) continue;
        if (!answered.insert(extentId).second) {
            m_logger.DebugLvl(7, caller, "Another version for extent [%llu] [%u] [%llu] is qualified",
                              static_cast<unsigned long long>(extentId), extent->GetAfileId(),
                              static_cast<unsigned long long>(extent->GetOffset()));
            continue;
        }
        m_logger.DebugLvl(7, caller, "Sending Extent [%llu], afile [%u], offset [%llu]",
                          static_cast<unsigned long long>(extentId), extent->GetAfileId(),
                          static_cast<unsigned long long>(extent->GetOffset()));
        BrowseData item;
        err = formatter->FSAppResponseFormatter::FormFSExtentResponseItem(view, *extent, path, item);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = SendAssociatedItem(handler, processors, item);
        if (err.IsError()) return err.Push(IDX_HERE);
        ++answeredCount;
    }
    return KeskError();
}

}  // namespace I2
