// IdxFSApp: validation of a committed job's large files against the extents the index holds.
// A large-file version announces its extents in a byte bitmap (bit n of byte n / 8, least
// significant bit first, stands for extent id n); it is marked complete (index flag bit 8
// cleared) only when every announced extent below its extent count has a record in the job's
// archive files. ACL-only versions are checked against the full version they belong to.
#include <memory>
#include <string>
#include <vector>

#include "base/BitMappedValue.h"
#include "core/BrowseState.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "dbmanager/DbCache.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/ResultSet.h"
#include "messages/MessageClasses.h"
#include "foldersize/FolderSizeComputation.h"

namespace I2 {

namespace {

// Decides at job commit which large-file versions of an image can lose their incomplete flag, and
// counts those that fail the check. DoLargeFileValidation collects the image's archive files, then
// queries each component of the "default" view for versions with extents. A first pass compares
// each ordinary version's bitmap with the extent records; a second, run only if the first met
// ACL-only versions, compares those with an earlier full version through ValidateAClOnlyFile. Both
// passes end in MarkComplete for a version that qualifies. The order matters: full versions of the
// same image have been dealt with before ACL-only ones look for them.
constexpr uint32_t kExtentAcceptedFlag = 0x2;     // extent flag bit 1
// Upper bound for a believable extent count. ExtentsComplete allocates one element per extent, so
// a damaged count must be refused before it becomes a size.
constexpr int64_t kMaxExtentCount = int64_t{1} << 31;
constexpr const char* kValidatedViewId = "default";

// The fields of a version's extent information (metadata field 50).
struct ExtentInfo {
    int64_t fullExtentCount = 0;  // field 1: read on the full version of an ACL-only version
    // Has to be equal on an ACL-only version and its full version for the two to belong together;
    // it is filled from the extent size.
    int64_t matchKey = 0;         // field 2
    std::string bitmap;           // field 4
    // How many leading bits of the bitmap count. On an ACL-only version this value is compared
    // with the full version's fullExtentCount, not with its extentCount.
    int64_t extentCount = 0;      // field 5
};

KeskError ReadExtentInfo(FSView* view, uint64_t versionId, ExtentInfo& info, std::string& text) {
    std::string value;
    KeskError err = view->GetMetaDataVal(versionId, value);
    if (err.IsError()) return err.Push(IDX_HERE);
    IdxMetadata::IdxMetaData metadata;
    KeskError parseErr;
    // UnserializeBinary signals failure by a nonzero result and puts the details into parseErr, so
    // that object is what gets returned. The output fields are still untouched at this point.
    if (metadata.UnserializeBinary(value.data(), value.size(), &parseErr) != 0) return parseErr.Push(IDX_HERE);
    const auto extents = metadata.get(IdxMetadata::IdxMetaData::kExtents);
    info.fullExtentCount = extents.get(IdxMetadata::ExtentMetadata::kField1);
    info.matchKey = extents.get(IdxMetadata::ExtentMetadata::kExtentSize);
    info.bitmap = extents.get(IdxMetadata::ExtentMetadata::kBitmap);
    info.extentCount = extents.get(IdxMetadata::ExtentMetadata::kField5);
    text = metadata.AsString();
    return KeskError();
}

// The archive files of the image, not failed, in a bitmap with room for the highest id.
Utils::BitMappedValue AfilesOfImage(CommonView* common, uint32_t imageId) {
    // Ids run from 0 to the highest one, hence the extra place: a highest id of 41 needs 42 bits.
    Utils::BitMappedValue afiles(static_cast<uint64_t>(common->GetMaxAFile()) + 1);
    ArchiveFileTable* table = common->GetArchiveFileTable();
    std::unique_ptr<ArchiveFileTableCursor> afile = table->NewCursor();
    table->ScanOrder(*afile, ArchiveFileTable::kById, 0);
    for (; afile->IsOK(); ++*afile) {
        // Leaving failed archive files out here means that an extent stored in one of them later
        // counts as absent.
        if (afile->GetImageId() == imageId && (afile->GetIdxFlags() & kAfileIdxFlagFailed) == 0) {
            afiles.setId(afile->GetAfileId());
        }
    }
    return afiles;
}

// Bit 10, for example, is in byte 1 under mask 4. There is no range check, so callers must keep n
// below eight times the bitmap's size.
bool BitSet(const std::string& bitmap, uint64_t n) {
    return (static_cast<unsigned char>(bitmap[n / 8]) & (1u << (n % 8))) != 0;
}

// Whether every extent the version announces has a record in the image's archive files. A bitmap
// that cannot hold extentCount bits (or is empty), or an extent count that is no size at all,
// leaves the version incomplete: the bitmap is never read past its end.
bool ExtentsComplete(FSView* view, const VersionTableCursor& version, const ExtentInfo& info,
                     const Utils::BitMappedValue& imageAfiles, EvDebug& logger, const char* fn) {
    const unsigned long long versionId = version.GetVersionId();
    const uint64_t bitsHeld = static_cast<uint64_t>(info.bitmap.size()) * 8;
    // The sign is tested before the cast to unsigned, since a negative count would turn into a
    // huge one. A count of 20 needs at least 3 bytes: 24 bits are enough, 16 are not.
    const bool usable = !info.bitmap.empty() && info.extentCount >= 0 && info.extentCount <= kMaxExtentCount &&
                        bitsHeld >= static_cast<uint64_t>(info.extentCount);
    auto logBadBitmap = [&]() {
        logger.DebugLvl(7, fn,
                        "Invalid bitmap size with actual size [%llu] and numExtent [%llu] received for version [%llu] "
                        "afile [%d] offset [%llu]",
                        static_cast<unsigned long long>(bitsHeld), static_cast<unsigned long long>(info.extentCount),
                        versionId, static_cast<int>(version.GetAfileId()),
                        static_cast<unsigned long long>(version.GetOffset()));
    };
    // An element turns true once its extent has been found, so the final loop looks for announced
    // bits whose element is still false. An unusable bitmap gets no elements at all.
    std::vector<bool> expected(usable ? static_cast<size_t>(info.extentCount) : 0, false);

    FSExtentTable* table = view->GetFSExtentTable();
    std::unique_ptr<FSExtentTableCursor> extent = table->NewCursor();
    // Seeks with the largest possible second key part, so no particular extent record has to be
    // known; the loop ends at the first row of another version.
    table->Search(*extent, 0, {version.GetVersionId(), UINT64_MAX}, kCompareNextDown);
    for (; extent->IsOK() && extent->GetVersionId() == version.GetVersionId(); ++*extent) {
        // Extents held by other images' archive files do not help this version, whatever their
        // flags say.
        if (!imageAfiles.isIdSet(extent->GetAfileId())) continue;
        // One accepted extent settles the whole version, without looking at the bitmap. This test
        // therefore stands before the check for a usable bitmap.
        if ((extent->GetFlags() & kExtentAcceptedFlag) != 0) return true;
        if (!usable) {
            logBadBitmap();
            return false;
        }
        const uint64_t n = extent->GetExtentId();
        // The size test must come first, as it keeps BitSet inside the bitmap for extent ids
        // beyond the count. The last test makes a repeated extent count and log only once.
        if (n < expected.size() && BitSet(info.bitmap, n) && !expected[n]) {
            logger.DebugLvl(7, fn, "qualified extent [%d] afile [%d] offset [%llu]", static_cast<int>(n),
                            static_cast<int>(extent->GetAfileId()),
                            static_cast<unsigned long long>(extent->GetOffset()));
            expected[n] = true;
        }
    }
    // Reached with an unusable bitmap when the loop met no extent of this image, since any such
    // extent would have returned already.
    if (!usable) {
        logBadBitmap();
        return false;
    }
    // With bits 0, 1 and 3 set, a count of 4 and records for 0 and 1 only, extent 3 is missing and
    // the version stays incomplete. With a count of 3, bit 3 is never looked at and the same
    // records are enough.
    for (uint64_t n = 0; n < expected.size(); ++n) {
        if (BitSet(info.bitmap, n) && !expected[n]) {
            logger.DebugLvl(7, fn,
                            "Mismatch detected for for extent [%d].Version Id [%llu] afileId [%d] offset [%llu] will "
                            "remain as a fake file",
                            static_cast<int>(n), versionId, static_cast<int>(version.GetAfileId()),
                            static_cast<unsigned long long>(version.GetOffset()));
            return false;
        }
    }
    return true;
}

// Clears a single bit and writes the row back, leaving the other index flags as they were. The
// cursor must stand on the version to be changed, because the update goes to its current record.
KeskError MarkComplete(VersionTableCursor& version) {
    const uint16_t flags = version.GetIdxFlags() & static_cast<uint16_t>(~VersionFlags::kIdxIncompleteLargeFile);
    version.SetIdxFlags(flags);
    if (version.UpdateRecord() != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to update version [%llu] with flag [%u]",
                                       static_cast<unsigned long long>(version.GetVersionId()),
                                       static_cast<unsigned>(flags));
    }
    return KeskError();
}

}  // namespace

namespace {

// The versions born in the image that have extents.
KeskError FindVersionsWithExtents(IdxFSApp& app, FSView* view, unsigned int imageId, ResultSet& result) {
    // The query engine does the selection; image 7 gives the text "hasExtent:7".
    std::string query = "hasExtent:" + std::to_string(imageId);
    KeskError err = app.ParseAndEvaluateQuery(view, query, result, QueryOptions());
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Positions version on the row of versionId; false when there is none.
bool FindVersion(FSView* view, uint64_t versionId, VersionTableCursor& version) {
    view->GetVersionTable()->Search(version, VersionTable::kById, {versionId}, kCompareExact);
    // The id is compared as well as the cursor state, so a cursor on some other row is not taken
    // for a hit.
    return version.IsOK() && version.GetVersionId() == versionId;
}

// First pass: every version but the ACL-only ones is checked against its extents.
KeskError ValidateLargeFileVersions(FSView* view, const ResultSet& versions, const Utils::BitMappedValue& imageAfiles,
                                    const LocationFilters& locations, int& incompleteCount, bool& aclOnlySeen,
                                    EvDebug& logger, const char* fn) {
    std::unique_ptr<VersionTableCursor> version = view->GetVersionTable()->NewCursor();
    for (uint64_t versionId : versions) {
        if (!FindVersion(view, versionId, *version)) continue;
        if ((version->GetIdxFlags() & VersionFlags::kIdxAclOnly) != 0) {
            // Tells the caller that a second pass is needed; without it the list is not walked
            // again.
            aclOnlySeen = true;
            continue;
        }
        const unsigned long long offset = version->GetOffset();
        const int afile = static_cast<int>(version->GetAfileId());
        logger.DebugLvl(7, fn, "Validating extents for version [%llu] afile [%d] offset [%llu]",
                        static_cast<unsigned long long>(versionId), afile, offset);
        // A version without a valid location is left alone: its flag stays, and it does not add to
        // the incomplete count.
        if (!view->HasValidLocation(*version, locations.validAfiles, locations.acceptFailed, locations.acceptAged)) {
            continue;
        }
        ExtentInfo info;
        std::string text;
        if (ReadExtentInfo(view, versionId, info, text).IsError()) continue;  // unreadable: neither valid nor counted
        logger.DebugLvl(7, fn,
                        "Validating extents for original version [%llu] full version [%llu] afile [%d] offset [%llu] "
                        "metadata [%s]",
                        static_cast<unsigned long long>(versionId), static_cast<unsigned long long>(versionId), afile,
                        offset, text.c_str());
        // An incomplete version is counted and the pass goes on, whereas a failed index update
        // below ends the pass with an error.
        if (!ExtentsComplete(view, *version, info, imageAfiles, logger, fn)) {
            ++incompleteCount;
            continue;
        }
        logger.DebugLvl(7, fn, "Large file version Id [%llu] afileId [%d] offset [%llu] will be marked as a valid file",
                        static_cast<unsigned long long>(versionId), afile, offset);
        KeskError err = MarkComplete(*version);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

// Second pass: each ACL-only version is checked against the full version it belongs to.
KeskError ValidateAclOnlyVersions(IdxFSApp& app, FSView* view, const ResultSet& versions,
                                  Utils::BitMappedValue* fullVersionAfiles, const LocationFilters& locations,
                                  int& incompleteCount, EvDebug& logger, const char* fn) {
    std::unique_ptr<VersionTableCursor> version = view->GetVersionTable()->NewCursor();
    for (uint64_t versionId : versions) {
        if (!FindVersion(view, versionId, *version)) continue;
        // The mirror image of the first pass's filter, so each version is handled by one pass
        // only.
        if ((version->GetIdxFlags() & VersionFlags::kIdxAclOnly) == 0) continue;
        logger.DebugLvl(7, fn, "Validating extents for version [%llu] afile [%u] offset [%llu]",
                        static_cast<unsigned long long>(versionId), version->GetAfileId(),
                        static_cast<unsigned long long>(version->GetOffset()));
        if (!view->HasValidLocation(*version, locations.validAfiles, locations.acceptFailed, locations.acceptAged)) {
            continue;
        }
        ExtentInfo info;
        std::string text;
        if (ReadExtentInfo(view, versionId, info, text).IsError()) continue;
        // Starts as false for each version, because ValidateAClOnlyFile sets it only to true and
        // never resets it.
        bool incomplete = false;
        KeskError err =
            app.ValidateAClOnlyFile(view, *version, fullVersionAfiles, info.extentCount, info.matchKey, incomplete);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (incomplete) ++incompleteCount;
    }
    return KeskError();
}

}  // namespace

// Adds to incompleteCount without setting it to zero first, so the caller has to initialise it.
// Incomplete versions are not an error here; they show only in that count.
KeskError IdxFSApp::DoLargeFileValidation(BackupJobInfo* job, DbCache* dbCache, unsigned int imageId,
                                          int& incompleteCount) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    // The job-commit file says whether the job backed up large files; a job without them has no
    // version waiting for its extents, and its commit spends no query on finding none.
    if (job != nullptr && !job->GetLargeFileBackup()) return KeskError();
    m_logger.DebugLvl(-1, fn, "Job [%ld] has large files, performing extent validation",
                      job != nullptr ? static_cast<long>(job->GetJobId()) : 0L);
    // A null job gets past the large-file test above and is rejected here, before anything is
    // opened.
    if (job == nullptr || dbCache == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "JobInfo or dbCache is invalid.");
    }
    CommonView* common = nullptr;
    KeskError err = OpenCommonView(common);
    if (err.IsError()) return err.Push(IDX_HERE);
    const Indexing::DbProps props = dbCache->GetDbProps();
    Utils::BitMappedValue imageAfiles = AfilesOfImage(common, imageId);
    // The filters keep the address of imageAfiles, so the bitmap must stay in place for as long as
    // they are used.
    LocationFilters locations(&imageAfiles);
    locations.acceptFailed = true;
    locations.defaultOn = false;
    // For a synthetic full, the full version behind an ACL-only one is searched among this image's
    // archive files only; other jobs pass null instead of a bitmap.
    const bool restrictFullVersion = (job->GetBkpType() & kBackupTypeSyntheticFull) != 0;

    for (auto entry : props.get(Indexing::DbProps::kViews)) {
        const std::string viewId = entry.get(Indexing::DbView::kViewId);
        if (viewId != kValidatedViewId) continue;
        for (auto component : entry.get(Indexing::DbView::kComponents)) {
            const std::string componentId = component.get(Indexing::DbComponent::kComponentId);
            FSView* view = nullptr;
            err = OpenFsView(viewId, componentId, view);
            if (err.IsError() || view == nullptr) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Error failed to open view [%s] for component [%s]",
                                               viewId.c_str(), componentId.c_str());
            }
            ResultSet versions;
            err = FindVersionsWithExtents(*this, view, imageId, versions);
            if (err.IsError()) {
                (void)CloseDbView(viewId, componentId);
                return err.Push(IDX_HERE);
            }
            bool aclOnlySeen = false;
            err = ValidateLargeFileVersions(view, versions, imageAfiles, locations, incompleteCount, aclOnlySeen,
                                            m_logger, fn);
            if (err.IsSuccess() && aclOnlySeen) {
                locations.validityCheck = true;
                err = ValidateAclOnlyVersions(*this, view, versions, restrictFullVersion ? &imageAfiles : nullptr,
                                              locations, incompleteCount, m_logger, fn);
                locations.validityCheck = false;
            }
            // The view is closed before the pass results are examined, so it is closed after a
            // failed pass too. If both went wrong, the error of the pass is the one returned.
            KeskError closeErr = CloseDbView(viewId, componentId);
            if (err.IsError()) return err.Push(IDX_HERE);
            if (closeErr.IsError()) return closeErr.Push(IDX_HERE);
        }
    }
    return KeskError();
}

// Looks for the node's latest valid version older than the ACL-only one and compares the two.
// Finding a different one sets incomplete and returns success; errors are kept for failures of the
// index itself.
KeskError IdxFSApp::ValidateAClOnlyFile(FSView* view, VersionTableCursor& aclVersion, Utils::BitMappedValue* validAfiles,
                                        long long extentCount, long long matchKey, bool& incomplete) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (view == nullptr || !aclVersion.IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    const unsigned long long versionId = aclVersion.GetVersionId();
    VersionTable* table = view->GetVersionTable();
    // The search for the full version works on the same table, so the position of the caller's
    // cursor is saved first and restored before MarkComplete writes through it.
    int rc = table->SaveContext(&aclVersion);
    if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to save context with error [%d] for version [%llu]", rc,
                                       versionId);
    }
    const uint64_t appSize = aclVersion.GetAppSize();
    const int32_t modTime = aclVersion.GetMtime();
    const uint64_t orderBy = aclVersion.GetOrderBy();

    std::unique_ptr<VersionTableCursor> full = table->NewCursor();
    // An order value of 42 searches from 41 downwards, which excludes the ACL-only version itself.
    // The test for 0 comes first because 0 - 1 would wrap to the largest unsigned value.
    const bool found =
        orderBy != 0 && GetLatestValidVersion(view, aclVersion.GetNodeId(), orderBy - 1, validAfiles, *full);
    bool match = false;
    KeskError err;
    if (found) {
        match = full->GetMtime() == modTime && full->GetAppSize() == appSize;
        // Time and size are enough for a full version that is not a container. A container must
        // also agree in extent count and match key, which costs a metadata read.
        if (match && (full->GetFlags() & VersionFlags::kContainer) != 0) {
            ExtentInfo info;
            std::string text;
            err = ReadExtentInfo(view, full->GetVersionId(), info, text);
            // A read error is only remembered here, because returning now would skip
            // RestoreContext and leave the caller's cursor unrestored.
            match = err.IsSuccess() && info.fullExtentCount == extentCount && info.matchKey == matchKey;
        }
    } else {
        m_logger.DebugLvl(0, fn,
                          "Failed to find matching full version for ACL only container version id [%llu]. Container "
                          "file  will remain as incomplete",
                          versionId);
    }
    rc = table->RestoreContext(&aclVersion);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to restore context with error [%d] for version [%llu]",
                                       rc, versionId);
    }
    if (!found) return KeskError();
    if (!match) {
        incomplete = true;
        return KeskError();
    }
    err = MarkComplete(aclVersion);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
