// FSQualifier: the extents of a container file a synthetic full carries forward. A container
// file's data lies in extents, each possibly copied by several backups; the restore vector gets
// one record per extent the version's metadata announces, from its newest copy that still has a
// valid location, and the run fails when an announced extent has none.
#include <memory>
#include <vector>

#include "base/Clock.h"
#include "base/OrbinIdMapper.h"
#include "base/Periods.h"
#include "core/SessionVersionFilters.h"
#include "framework/BrowseResponseHandler.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/TVarlenSortCache.h"
#include "messages/IdxMetadataMessages.h"
#include "qualify/FSQualifier.h"
#include "qualify/VersionLocations.h"

namespace I2 {

namespace {

// Extent row flag: this single extent is the whole content of a regular file.
constexpr uint32_t kExtentIsWholeFile = 0x2;

// Whether the archive file under the cursor may give data: neither failed nor aged.
bool IsUsableAfile(ArchiveFileTableCursor& afile) {
    // The two marks sit in different flag words, failed in the index flags and aged in the plain
    // flags, so both words are read and either mark alone rules the archive file out.
    return (afile.GetIdxFlags() & kAfileIdxFlagFailed) == 0 && (afile.GetFlags() & kAfileFlagAged) == 0;
}

// The record of data at (afile, offset) of the version whose GUID is versionGuid.
RestoreRecord DataRecord(ArchiveFileTableCursor& afile, uint64_t offset, const std::string& versionGuid,
                         unsigned int componentIndex, uint32_t flags) {
    const Utils::OrbinIdMapper orbins;
    RestoreRecord record;
    record.SetAfileId(afile.GetAfileNumber());
    record.SetAfileOffset(offset);
    record.SetAgroupId(afile.GetGroup());
    // The archive file row holds an orbin number while a restore record holds an orbin id.
    // CarryContainerFile maps the other way when it looks up the archive file of a record.
    record.SetOrbinId(orbins.numberToId(afile.GetOrbinNumber()));
    record.SetViewComponentIdx(componentIndex);
    // A GUID string shorter than kGuidSize is passed as null, because a reader taking kGuidSize
    // bytes from its data would run past the end.
    record.SetVersionGuid(versionGuid.size() >= RestoreRecord::kGuidSize ? versionGuid.data() : nullptr);
    record.SetFlags(flags);
    return record;
}

}  // namespace

// The key is built from archive file id, offset and orbin id, in that order, and the whole record
// goes in as the value. Flags, component index and GUID are not part of the key, so two records
// for the same place have equal keys even when those differ. PrepareKey has to come before the
// fields are added.
KeskError FSQualifier::StoreInSorter(const RestoreRecord& record) {
    m_sorter->PrepareKey();
    m_sorter->AddFieldToKey(static_cast<uint64_t>(record.GetAfileId()));
    m_sorter->AddFieldToKey(static_cast<uint64_t>(record.GetAfileOffset()));
    m_sorter->AddFieldToKey(static_cast<uint32_t>(record.GetOrbinId()));
    const int stored = m_sorter->StoreCurrentKeywithVal(&record);
    if (stored != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to add to sorter with error [%d] for afileId [%llu] offset [%llu]",
                                       stored, static_cast<unsigned long long>(record.GetAfileId()),
                                       static_cast<unsigned long long>(record.GetAfileOffset()));
    }
    return KeskError();
}

// Finds the archive file of the version's own record, reads the announced extent count from the
// stored metadata, and passes that count to SynthesizeFSExtentsForContainerFile unless the archive
// file is a snapshot. The metadata is checked before the snapshot exit, so a snapshot version
// without an extent count fails too.
KeskError FSQualifier::CarryContainerFile(FSView* view, NVersionRec_t& record, VersionTableCursor& cursor,
                                          unsigned int componentIndex) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const Utils::OrbinIdMapper orbins;
    const RestoreRecord& own = record.restoreRecord;
    ArchiveFileTableCursor* afile = m_commonView->GetArchiveFileTable()->SearchByAfileOrbin(
        own.GetAfileId(), orbins.idToNumber(own.GetOrbinId()), 0);
    if (!afile->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to find archive file record for afile Number [%lu]",
                                       static_cast<unsigned long>(own.GetAfileId()));
    }
    const bool snapshot = (afile->GetFlags() & kAfileFlagSnapshot) != 0;
    std::string stored;
    KeskError err = view->GetMetaDataVal(record.versionid, stored);
    if (err.IsError()) return err.Push(IDX_HERE);
    IdxMetadata::IdxMetaData metadata;
    // The size is passed along with the data because the serialized form is binary and may contain
    // zero bytes. Any result other than 0 ends the run for this version.
    if (metadata.UnserializeBinary(stored.data(), stored.size()) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to read the metadata of version [%llu]",
                                       static_cast<unsigned long long>(record.versionid));
    }
    const auto extents = metadata.get(IdxMetadata::IdxMetaData::kExtents);
    // A missing count is an error and is not read as 0: a count of 0 would match zero qualified
    // extents in the final check, and the file would be carried forward without data.
    if (!metadata.has(IdxMetadata::IdxMetaData::kExtents) || !extents.has(IdxMetadata::ExtentMetadata::kField1)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Metadata is not set for container file");
    }
    const int64_t expected = extents.get(IdxMetadata::ExtentMetadata::kField1);
    if (m_logger.getDebugLevel() > 2) {
        m_logger.Debug(caller, "Fetching extents for version [%llu] afile [%d] offset [%ld]",
                       static_cast<unsigned long long>(record.versionid), static_cast<int>(cursor.GetAfileId()),
                       static_cast<long>(cursor.GetOffset()));
    }
    // A snapshot version succeeds here with nothing added to the sorter and without this call
    // setting m_hasContainerFileExtents.
    if (snapshot) {
        if (m_logger.getDebugLevel() > 2) {
            m_logger.Debug(caller, "Not synthesizing extents for version[%llu] as snap afile[%u]",
                           static_cast<unsigned long long>(record.versionid), cursor.GetAfileId());
        }
        return KeskError();
    }
    // Set before the extents are gathered, so it stays true even when the gathering fails.
    m_hasContainerFileExtents = true;
    err = SynthesizeFSExtentsForContainerFile(view, record, cursor, expected, componentIndex);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Walks the extent rows of one version, stores a record for the first usable row of each extent
// id, and compares the number stored with the announced count. For an ACL-only version the rows
// walked are those of an earlier version of the same node.
KeskError FSQualifier::SynthesizeFSExtentsForContainerFile(FSView* view, NVersionRec_t& /*record*/,
                                                           VersionTableCursor& cursor, int64_t expectedExtents,
                                                           unsigned int componentIndex) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const uint64_t versionId = cursor.GetVersionId();
    const unsigned long long shownVersion = versionId;
    // The count comes from stored metadata: one below 0 is damage, not an empty container.
    if (expectedExtents < 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Invalid extent count [%lld] for container file version [%llu]",
                                       static_cast<long long>(expectedExtents), shownVersion);
    }
    VersionFilters_t filters(false);
    KeskError err = GetSessionVersionFilters(m_sessionId, BROWSE_OP_SYNTHETIC_FULL, filters);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Points into filters, which therefore has to live as long as the location checks below.
    const Utils::BitMappedValue* validAfiles = &filters.afileFilter.validAfiles;
    const time_t start = Utils::Clock::Now();
    if (m_logger.getDebugLevel() >= 8) {
        m_logger.DebugJob(8, m_jobId, caller, "Restoring FSExtents for ContainerFileVersion [%llu], afileId[%u], offset [%llu]",
                          shownVersion, cursor.GetAfileId(), static_cast<unsigned long long>(cursor.GetOffset()));
    }
    VersionTable* versions = view->GetVersionTable();
    // The searches below may move the shared version table, so the caller's position is saved
    // first and put back through restoreContext.
    const int saved = versions->SaveContext(&cursor);
    if (saved != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to save context with error [%d] for version [%llu]", saved,
                                       shownVersion);
    }
    auto restoreContext = [&]() -> KeskError {
        const int restored = versions->RestoreContext(&cursor);
        if (restored != 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to restore context with error [%d] for version [%llu]",
                                           restored, shownVersion);
        }
        return KeskError();
    };
    ArchiveFileTable* afiles = m_commonView->GetArchiveFileTable();

    uint64_t searchVersionId = versionId;
    // This GUID and searchVersionId change together in the ACL-only branch, so that the records
    // carry the GUID of the version whose extents they describe.
    std::string extentGuid = cursor.GetVersionGuid();
    if (cursor.GetIdxFlags() & VersionFlags::kIdxAclOnly) {
        // Only the ACL changed: the data, and so the extents, are the latest full version's.
        std::unique_ptr<VersionTableCursor> full = versions->NewCursor();
        // The key starts one order-by value below the cursor's own: for a version at 7 the search
        // begins from 6, so the ACL-only version cannot find itself.
        versions->Search(*full, VersionTable::kByNodeOrderBy, {cursor.GetNodeId(), cursor.GetOrderBy() - 1},
                         kCompareNextDown);
        // Versions without a valid location are passed over. The loop also stops when the cursor
        // runs out or reaches another node, which is why the same two conditions are tested again
        // below.
        while (full->IsOK() && full->GetNodeId() == cursor.GetNodeId() &&
               !view->HasValidLocation(*full, validAfiles, false, false)) {
            ++*full;
        }
        if (!full->IsOK() || full->GetNodeId() != cursor.GetNodeId()) {
            (void)restoreContext();  // the missing version is what is reported
            m_logger.DebugLvl(1, caller, "Failed to find matching full version for ACL only container version id [%llu]",
                              shownVersion);
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find matching full version for ACL only container version");
        }
        ArchiveFileTableCursor* afile = afiles->SearchByAfileId(full->GetAfileId(), 0);
        if (!afile->IsOK()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to find archive file record for afile Id [%u]",
                                           full->GetAfileId());
        }
        extentGuid = full->GetVersionGuid();
        searchVersionId = full->GetVersionId();
        // The full version's own record has no flags and is not counted in qualified, unlike the
        // extent records stored further down.
        err = StoreInSorter(DataRecord(*afile, full->GetOffset(), extentGuid, componentIndex, 0));
        if (err.IsError()) return err.Push(IDX_HERE);
        // A full version that is no container has all its data in the record just stored, so there
        // are no extents to walk and the announced count is not compared.
        if ((full->GetFlags() & VersionFlags::kContainer) == 0) {
            err = restoreContext();
            if (err.IsError()) return err.Push(IDX_HERE);
            return KeskError();
        }
    }

    // One mark per extent id met below the announced count: the set grows with what the rows hold,
    // never by the count itself.
    std::vector<bool> seen;
    // Counts distinct extent ids, not rows, and goes up only where an id is newly marked in seen.
    int64_t qualified = 0;
    int64_t lastPeriod = 0;
    const uint32_t extentFlags = RestoreRecordFlags::kExtent | RestoreRecordFlags::kQualified;
    // The search begins at the highest possible backup time. Since the loop keeps the first usable
    // row of an extent id, the order in which rows arrive decides which copy is restored.
    FSExtentTableCursor* extent = view->GetFSExtentTable()->SearchByVersionIdBackupTime(searchVersionId, UINT64_MAX, 4);
    for (; extent->IsOK() && extent->GetVersionId() == searchVersionId; ++*extent) {
        const uint32_t afileId = extent->GetAfileId();
        const uint64_t extentId = extent->GetExtentId();
        // A row that fails this check or the archive file check below is skipped without an error,
        // because another copy of the same extent may still qualify. Only the final count tells
        // whether an extent was left without one.
        if (VersionLocations::HasValidLocation(*extent, validAfiles)) {
            ArchiveFileTableCursor* afile = afiles->SearchByAfileId(afileId, 0);
            if (!afile->IsOK()) {
                err = restoreContext();
                if (err.IsError()) return err.Push(IDX_HERE);
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to find archive file record for afile Id [%lu]",
                                               static_cast<unsigned long>(afileId));
            }
            if (IsUsableAfile(*afile)) {
                // With 3 extents announced, ids 0, 1 and 2 are taken and id 3 is ignored. The cast
                // relies on the negative check at the top: -1 would turn into the largest unsigned
                // value and filter out almost nothing.
                if (extentId >= static_cast<uint64_t>(expectedExtents)) continue;
                if (extentId < seen.size() && seen[extentId]) {
                    m_logger.DebugLvl(30, caller, "Another version for extent [%u] [%d] [%ld] is qualified",
                                      static_cast<unsigned int>(extentId), static_cast<int>(afileId),
                                      static_cast<long>(extent->GetOffset()));
                    continue;
                }
                // Grows just far enough for this id: with 2 marks held, id 5 makes the size 6 and
                // leaves 2, 3 and 4 unmarked.
                if (extentId >= seen.size()) seen.resize(extentId + 1, false);
                seen[extentId] = true;
                ++qualified;
                m_logger.DebugLvl(30, caller, "extent [%u] [%d] [%ld] is qualified", static_cast<unsigned int>(extentId),
                                  static_cast<int>(afileId), static_cast<long>(extent->GetOffset()));
                err = StoreInSorter(DataRecord(*afile, extent->GetOffset(), extentGuid, componentIndex, extentFlags));
                if (err.IsError()) return err.Push(IDX_HERE);
                // The remaining rows are not needed, but the count is still compared: with 1
                // extent announced the version passes.
                if (extent->GetFlags() & kExtentIsWholeFile) {
                    m_logger.DebugLvl(8, caller,
                                      "Single extent [%u] [%d] [%ld] is qualified for version [%ld] as extent is "
                                      "actually a regular file",
                                      static_cast<unsigned int>(extentId), static_cast<int>(afileId),
                                      static_cast<long>(extent->GetOffset()), static_cast<long>(versionId));
                    break;
                }
            }
        }
        // Whole periods elapsed since the start. With a period of 30 seconds, 65 seconds gives 2;
        // if the last value was 0, one message goes out, and none is sent for the period in
        // between.
        const int64_t period = (Utils::Clock::Now() - start) / kProgressPeriodSeconds;
        if (period != lastPeriod) {
            m_logger.DebugLvl(5, caller, "Sending Progress message, numItemsProcessed [%lld]",
                              static_cast<long long>(qualified));
            // A progress response that does not arrive changes nothing: the scan goes on.
            if (m_responseHandler != nullptr) (void)m_responseHandler->SendProgressResponse();
            lastPeriod = period;
        }
    }
    // Restored before the comparison because the mismatch message reads the archive file id and
    // offset from the caller's cursor.
    err = restoreContext();
    if (err.IsError()) return err.Push(IDX_HERE);
    // The counted ids are distinct and below the announced count, so equality means that none is
    // missing. With 4 announced and ids 0, 1 and 3 found, 3 differs from 4 and the call fails;
    // records already stored are not taken back here.
    if (qualified == expectedExtents) return KeskError();
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                   "Mismatch detected while qualifiying extents for version [%llu] afileId [%u] offset "
                                   "[%llu]. NumExtents [%lld] NumExtentsQualified [%lld]",
                                   shownVersion, cursor.GetAfileId(), static_cast<unsigned long long>(cursor.GetOffset()),
                                   static_cast<long long>(expectedExtents), static_cast<long long>(qualified));
}

}  // namespace I2
