// TDanglingStubsResolverInternal: where the data of the loaded stubs lies, found by keyed searches
// (few stubs) or by one scan of every version and location row of each view (many).
#include <algorithm>

#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "stubs/TDanglingStubsResolverInternal.h"

namespace I2 {

using namespace VersionFlags;

namespace {

// Data of a stub is never a pseudo version, a folder, or a fake data version made for a stub.
constexpr uint32_t kNeverDataFlags = kPseudo | kFolder;
constexpr uint16_t kNeverDataIdxFlags = kIdxFakeStubData;

bool IsStubVersion(const VersionTableCursor& version) { return (version.GetFlags() & kStubMarks) != 0; }

// Tests two separate words of the row, the 32-bit version flags and the 16-bit index flags; each
// mask fits only its own word.
bool IsNeverData(const VersionTableCursor& version) {
    return (version.GetFlags() & kNeverDataFlags) != 0 || (version.GetIdxFlags() & kNeverDataIdxFlags) != 0;
}

// Such a version gives its GUID a mark instead of its own position, though its location rows are
// still read.
bool IsLargeFile(const VersionTableCursor& version) { return (version.GetFlags() & kContainer) != 0; }

// Tells where a stub's data lies from where the stub itself lies. Rows without the flag serve only
// to decide whether the stub is foreign.
bool IsStubDataLocation(const LocationTableCursor& location) { return (location.GetFlags() & kLocationStubData) != 0; }

// Sets bit on the version's index flags and writes the row, unless the bit is set already.
KeskError SetIdxFlagOnVersion(VersionTableCursor& version, uint16_t bit) {
    // Leaving early spares a write for each row that an earlier run has marked already.
    if ((version.GetIdxFlags() & bit) != 0) return KeskError();
    // The bit is added to those present: flags 0x1 with bit 0x4 are written as 0x5. The cursor
    // must stand on the row to be changed, as the update goes through it.
    version.SetIdxFlags(static_cast<uint16_t>(version.GetIdxFlags() | bit));
    if (version.UpdateRecord() != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "Failed to update Data Version [%llu] with MIGRATED_DATA_FOR_STUB flag",
                                       static_cast<unsigned long long>(version.GetVersionId()));
    }
    return KeskError();
}

}  // namespace

// One set of counts serves all holders, so the numbers logged for a view are running totals that
// include the views before it.
KeskError TDanglingStubsResolverInternal::loadAfileOffsets_search() {
    OffsetCounts counts;
    for (TResolverViewHolder& holder : m_holders) {
        KeskError err = searchHolder(holder, counts);
        if (err.IsError()) return err.Push(IDX_HERE);
        closeViewIfMany(holder);
    }
    return KeskError();
}

// Handles the holder's own stubs first and then every GUID of the resolution, and flushes once
// after both, so the flags set on version rows are committed before the next view is taken up.
KeskError TDanglingStubsResolverInternal::searchHolder(TResolverViewHolder& holder, OffsetCounts& counts) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    FSView* view = nullptr;
    KeskError err = holder.getView(view);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = searchStubsOfHolder(holder, *view, counts);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = searchGuidsInHolder(*view, counts);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Where the version and location tables are flushed: their changes are durable from here on.
    err = m_units.Flush();
    if (err.IsError()) {
        m_logger.DebugLvl(-2, fn, "%s", err.GetText().c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "Unable to flush Version table");
    }
    // Stays quiet until something is found; as the counts are totals, each later view is logged
    // once one has had a result.
    if (counts.offsetsAdded != 0 || counts.largeFiles != 0) {
        m_logger.DebugLvl(0, fn, "Read %llu versions and %llu locations. Detected large files %llu. Added %llu offsets",
                          static_cast<unsigned long long>(counts.versionsRead),
                          static_cast<unsigned long long>(counts.locationsRead),
                          static_cast<unsigned long long>(counts.largeFiles),
                          static_cast<unsigned long long>(counts.offsetsAdded));
    }
    return KeskError();
}

// The loaded stubs of the holder: their own archive files decide whether they are foreign, and
// the data positions recorded for them join both the stub and its data GUID.
KeskError TDanglingStubsResolverInternal::searchStubsOfHolder(TResolverViewHolder& holder, FSView& view,
                                                              OffsetCounts& counts) {
    VersionTable* versions = view.GetVersionTable();
    LocationTable* locations = view.GetLocationTable();
    bool foreign = false;
    for (const TResolverVersionIdHolder& stub : holder.getAllStubIds()) {
        // The counter is tested before it grows, so the first stub of the run polls the quit flag
        // at once.
        if (counts.operations++ % kStubResolverQuitCheckEvery == 0) {
            KeskError err = shouldQuit();
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        VersionTableCursor* version = versions->SearchByVersionId(stub.getId(), kCompareExact);
        // A stub row whose version is not in the version table is passed over: it gets no flag,
        // and its locations are not read.
        if (!version->IsOK() || version->GetVersionId() != stub.getId()) continue;
        ++counts.versionsRead;
        holder.markStubIdAccordingToAfileList(version->GetVersionId(), version->GetAfileId(), foreign);
        // Set on each stub version reached, whatever its location rows turn out to hold.
        KeskError err = SetIdxFlagOnVersion(*version, kIdxFurtherLocations);
        if (err.IsError()) return err.Push(IDX_HERE);

        const ResolverGuid& dataGuid = stub.getDataGuidBin();
        // Starting from archive file 0 and offset 0 lands on the version's first location row, and
        // the loop walks on while the id matches. For version 42 with rows (42,3,100) and
        // (42,7,0), it stops at the first row of a higher id, or at the end of the table.
        LocationTableCursor* location = locations->SearchByVersionAfileOffset(stub.getId(), 0, 0, kCompareNextUp);
        for (; location->IsOK() && location->GetVersionId() == stub.getId(); (*location)++) {
            ++counts.locationsRead;
            ++counts.operations;
            if (!IsStubDataLocation(*location)) {
                holder.markStubIdAccordingToAfileList(stub.getId(), location->GetAfileId(), foreign);
                continue;
            }
            // The position is kept twice: under the stub, as something it already has, and under
            // the data GUID, so that other stubs with the same data can get it too. One row may
            // therefore add 2 to offsetsAdded.
            if (holder.addAfileOffsetForStubId(stub.getId(), location->GetAfileId(), location->GetOffset())) {
                ++counts.offsetsAdded;
            }
            if (addAfileOffsetForDataGuid(dataGuid, location->GetAfileId(), location->GetOffset())) {
                ++counts.offsetsAdded;
            }
        }
        // A failed read also ends the walk. Without this test a partial list of positions would
        // pass for the complete one.
        if (location->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, *locations, "read locations");
    }
    return KeskError();
}

// Every data GUID of the resolution, in this view: a data version found here gives its own
// position (or its large-file mark) and its location rows' positions.
KeskError TDanglingStubsResolverInternal::searchGuidsInHolder(FSView& view, OffsetCounts& counts) {
    VersionTable* versions = view.GetVersionTable();
    LocationTable* locations = view.GetLocationTable();
    // Positions are added to records of this same list during the loop. That is allowed because
    // only a record's contents change; adding or removing a record here would break the iteration.
    for (const TResolverGuidHolder& record : m_guids) {
        if (counts.operations++ % kStubResolverQuitCheckEvery == 0) {
            KeskError err = shouldQuit();
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        const std::string guidBytes = ResolverGuidBytes(record.getGuid());
        // Each view is searched for all GUIDs, not just those of its own stubs, because a stub's
        // data may lie in another view than the stub.
        VersionTableCursor* version = versions->SearchByVersionGuid(guidBytes.data(), guidBytes.size(), kCompareExact);
        if (!version->IsOK()) continue;
        ++counts.versionsRead;
        // Leaves out the version's location rows as well as its own position.
        if (IsNeverData(*version)) continue;
        bool used = false;
        if (!IsLargeFile(*version)) {
            // False when the version's archive file is not in a non-empty valid list. The version
            // is then not flagged as stub data, but its location rows are still tried, since they
            // may lie in a valid file.
            used = addAfileOffsetForDataGuid(record.getGuid(), version->GetAfileId(), version->GetOffset());
            if (used) ++counts.offsetsAdded;
        } else {
            // Succeeds for each GUID here, as it comes from the very list being searched; the
            // count therefore needs no test, unlike in the scan.
            used = setLargeFile(record.getGuid());
            ++counts.largeFiles;
        }
        if (used) {
            KeskError err = SetIdxFlagOnVersion(*version, kIdxMigratedStubData);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        const uint64_t dataVersionId = version->GetVersionId();
        // Also done for a large file: positions recorded in its location rows join the GUID beside
        // the mark.
        LocationTableCursor* location = locations->SearchByVersionAfileOffset(dataVersionId, 0, 0, kCompareNextUp);
        for (; location->IsOK() && location->GetVersionId() == dataVersionId; (*location)++) {
            ++counts.locationsRead;
            ++counts.operations;
            if (addAfileOffsetForDataGuid(record.getGuid(), location->GetAfileId(), location->GetOffset())) {
                ++counts.offsetsAdded;
            }
        }
        if (location->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, *locations, "read locations");
    }
    return KeskError();
}

// Reads each view's tables in full, which costs the same however many stubs were loaded, while the
// search pays for each stub and for each GUID in each view.
KeskError TDanglingStubsResolverInternal::loadAfileOffsets_scan() {
    OffsetCounts counts;
    for (TResolverViewHolder& holder : m_holders) {
        KeskError err = scanHolder(holder, counts);
        if (err.IsError()) return err.Push(IDX_HERE);
        closeViewIfMany(holder);
    }
    return KeskError();
}

KeskError TDanglingStubsResolverInternal::scanHolder(TResolverViewHolder& holder, OffsetCounts& counts) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    FSView* view = nullptr;
    KeskError err = holder.getView(view);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Belongs to this view alone: the version ids in it are matched only against location rows of
    // the same view.
    std::vector<TDanglingStubResolverIdGuidMapper> dataVersions;
    err = scanVersionsOfHolder(holder, *view, counts, dataVersions);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Commits the flags set on version rows before the location scan begins, so a later failure
    // does not undo them.
    err = m_units.Flush();
    if (err.IsError()) {
        m_logger.DebugLvl(-2, fn, "%s", err.GetText().c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "Unable to flush Version table");
    }
    m_logger.DebugLvl(0, fn, "    Read %llu versions.Detected large files %llu.Added %llu offsets",
                      static_cast<unsigned long long>(counts.versionsRead),
                      static_cast<unsigned long long>(counts.largeFiles),
                      static_cast<unsigned long long>(counts.offsetsAdded));
    // The location scan looks ids up by halving, so the pairs must be in id order whatever order
    // the version scan gave them.
    std::sort(dataVersions.begin(), dataVersions.end());

    err = scanLocationsOfHolder(holder, *view, counts, dataVersions);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = m_units.Flush();
    if (err.IsError()) {
        m_logger.DebugLvl(-2, fn, "%s", err.GetText().c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "Unable to flush Location table");
    }
    m_logger.DebugLvl(0, fn, "Read %llu versions and %llu locations. Added %llu offsets",
                      static_cast<unsigned long long>(counts.versionsRead),
                      static_cast<unsigned long long>(counts.locationsRead),
                      static_cast<unsigned long long>(counts.offsetsAdded));
    return KeskError();
}

// Every version row of the view: stub versions (loaded or not) are marked examined and decide
// whether the loaded ones are foreign; every other version that may be data is kept as an id to
// GUID pair and gives its own position, or its large-file mark, to its GUID when that is a stub's.
KeskError TDanglingStubsResolverInternal::scanVersionsOfHolder(TResolverViewHolder& holder, FSView& view,
                                                               OffsetCounts& counts,
                                                               std::vector<TDanglingStubResolverIdGuidMapper>& dataVersions) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    VersionTable* versions = view.GetVersionTable();
    VersionTableCursor* version = versions->Scan(0);
    bool foreign = false;
    for (; version->IsOK(); (*version)++) {
        // Counted across holders, so the polling and the progress lines keep their pace from one
        // view to the next.
        ++counts.versionsRead;
        if (counts.versionsRead % kStubResolverQuitCheckEvery == 0) {
            KeskError err = shouldQuit();
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        if (counts.versionsRead % kStubResolverProgressEvery == 0) {
            m_logger.DebugLvl(2, fn, "    Read %llu versions. Added %llu offsets",
                              static_cast<unsigned long long>(counts.versionsRead),
                              static_cast<unsigned long long>(counts.offsetsAdded));
        }
        // Tested before anything else, so that a stub version never enters dataVersions; the
        // location scan then knows its rows for a stub's and not for data.
        if (IsStubVersion(*version)) {
            holder.markStubIdAccordingToAfileList(version->GetVersionId(), version->GetAfileId(), foreign);
            KeskError err = SetIdxFlagOnVersion(*version, kIdxFurtherLocations);
            if (err.IsError()) return err.Push(IDX_HERE);
            continue;
        }
        if (IsNeverData(*version)) continue;
        const ResolverGuid guid = ResolverGuidOf(version->GetVersionGuid());
        // Kept even if no loaded stub refers to the GUID. The location scan drops such a version's
        // rows later, when addAfileOffsetForDataGuid finds no record.
        dataVersions.emplace_back(version->GetVersionId(), guid);
        bool used = false;
        if (!IsLargeFile(*version)) {
            // Does two tests in one: the GUID must be one that a loaded stub needs, and the
            // archive file must be valid. Most of the work of filtering unrelated versions is done
            // by this false result.
            used = addAfileOffsetForDataGuid(guid, version->GetAfileId(), version->GetOffset());
            if (used) ++counts.offsetsAdded;
        } else if (setLargeFile(guid)) {
            ++counts.largeFiles;
            used = true;
        }
        // Only a version that gave a position or a large-file mark is written back; the others are
        // read and left as they are.
        if (used) {
            KeskError err = SetIdxFlagOnVersion(*version, kIdxMigratedStubData);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }
    if (version->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, *versions, "read versions");
    return KeskError();
}

// Every location row of the view outside archive file 0: a data version's row adds a position to
// its GUID; a loaded stub's own location decides whether it is foreign, and a data location
// recorded for it joins the stub and its data GUID.
KeskError TDanglingStubsResolverInternal::scanLocationsOfHolder(
    TResolverViewHolder& holder, FSView& view, OffsetCounts& counts,
    const std::vector<TDanglingStubResolverIdGuidMapper>& dataVersions) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    LocationTable* locations = view.GetLocationTable();
    LocationTableCursor* location = locations->Scan(0);
    bool foreign = false;
    for (; location->IsOK(); (*location)++) {
        ++counts.locationsRead;
        if (counts.locationsRead % kStubResolverProgressEvery == 0) {
            m_logger.DebugLvl(2, fn, "    Read %llu locations. Added %llu offsets",
                              static_cast<unsigned long long>(counts.locationsRead),
                              static_cast<unsigned long long>(counts.offsetsAdded));
        }
        if (counts.locationsRead % kStubResolverQuitCheckEvery == 0) {
            KeskError err = shouldQuit();
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        const uint32_t afileId = location->GetAfileId();
        if (afileId == 0) continue;
        const uint64_t versionId = location->GetVersionId();
        // With ids 10, 20 and 30, a row of version 20 finds its pair, while one of version 25
        // stops at 30 and is turned away by the id comparison.
        auto data = std::lower_bound(dataVersions.begin(), dataVersions.end(),
                                     TDanglingStubResolverIdGuidMapper(versionId));
        if (data != dataVersions.end() && data->getId() == versionId) {
            if (addAfileOffsetForDataGuid(data->getGuid(), afileId, location->GetOffset())) ++counts.offsetsAdded;
            // Done with the row even when the position was refused: a data version is not a stub,
            // so the lookup below has nothing to give for it.
            continue;
        }
        const ResolverGuid* stubDataGuid = holder.getDataGuidBin(versionId);
        // Neither data nor a loaded stub, for instance a folder or a stub that was resolved
        // before; its location has no bearing on this run.
        if (stubDataGuid == nullptr) continue;
        if (!IsStubDataLocation(*location)) {
            holder.markStubIdAccordingToAfileList(versionId, afileId, foreign);
            continue;
        }
        // The two calls are independent: the position may be refused for the GUID because of the
        // valid list and still be noted for the stub, or the other way round.
        if (holder.addAfileOffsetForStubId(versionId, afileId, location->GetOffset())) ++counts.offsetsAdded;
        if (addAfileOffsetForDataGuid(*stubDataGuid, afileId, location->GetOffset())) ++counts.offsetsAdded;
    }
    // As in the version scan, the end of the table and a read failure both stop the loop, and a
    // failure must not let the run go on to save with positions lacking.
    if (location->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, *locations, "read locations");
    return KeskError();
}

}  // namespace I2
