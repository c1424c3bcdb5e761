// FSView: where the data of a version lies, and whether the archive files holding it are usable.
#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "base/BitMappedValue.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"

namespace I2 {

namespace {

using AfileState = FSView::AfileState;

// Reads the state from the archive-file table itself, with nothing remembered; StateOfAfile puts
// the memory of the snapshot in front of it.
AfileState ReadStateOfAfile(CommonView* common, uint32_t afileId) {
    if (common == nullptr) return AfileState::kUsable;  // no common view to consult: the id alone decides
    // A cursor of its own: the caller may be walking the archive-file table with the table's cursor.
    ArchiveFileTable* table = common->GetArchiveFileTable();
    std::unique_ptr<ArchiveFileTableCursor> afile = table->NewCursor();
    table->Search(*afile, ArchiveFileTable::kById, {afileId}, kCompareExact);
    // A missing row and a failed read both end here. No accept flag admits kUnknown, so such an
    // archive file never makes a version valid.
    if (!afile->IsOK()) return AfileState::kUnknown;
    // Failed is tested before aged: an archive file carrying both marks counts as failed, and
    // acceptAged alone does not admit it.
    if ((afile->GetIdxFlags() & kAfileIdxFlagFailed) != 0) return AfileState::kFailed;
    if ((afile->GetFlags() & kAfileFlagAged) != 0) return AfileState::kAged;
    return AfileState::kUsable;
}

}  // namespace

// Gives the remembered reads, emptied first if they belong to another state of the store. Null
// means neither a read snapshot nor a transaction is open: nothing then holds the tables still
// between two calls, so callers must read afresh.
FSView::SnapshotReads* FSView::ReadsOfOtherSnapshot() {
    const IndexStore* store = GetStore();
    if (store == nullptr) return nullptr;
    const uint64_t snapshot = store->SnapshotSerial();
    const bool writing = snapshot == 0 && store->InTransaction();
    if (snapshot == 0 && !writing) return nullptr;
    // A job's commit walks every version of the job inside its transaction: without this, each
    // version would look up its archive file and its location rows again.
    const uint64_t undoEpoch = writing ? store->UndoEpoch() : 0;
    // Inside a transaction the view's own writes can change what was read, so a changed count of
    // changes or a new undo epoch drops the memory. Under a read snapshot the serial alone tells
    // states apart, and these two stay at 0 and -1.
    const int64_t changes = writing ? store->ChangeCount() : -1;
    if (m_snapshotReads.snapshot != snapshot || m_snapshotReads.undoEpoch != undoEpoch ||
        m_snapshotReads.changes != changes) {
        // The states are moved out, cleared and moved back around the reset, so that the memory
        // already allocated for them serves the next snapshot too.
        AfileStates states = std::move(m_snapshotReads.afileStates);
        states.Clear();
        m_snapshotReads = SnapshotReads();
        m_snapshotReads.afileStates = std::move(states);
        m_snapshotReads.snapshot = snapshot;
        m_snapshotReads.undoEpoch = undoEpoch;
        m_snapshotReads.changes = changes;
        // Asked once per state of the store: when the location table is empty, LocationAfiles can
        // skip its search for each version.
        m_snapshotReads.anyLocationRow = m_locations.GetHighestRowId() != 0;
    }
    return &m_snapshotReads;
}

// Small ids index a vector directly, and larger ones go to a map, so that one huge id does not
// size the vector. Keeping id 7 in an empty vector grows it to 8 entries, and entries 0 to 6 stay
// 0, which reads as not known.
void FSView::AfileStates::Keep(uint32_t afileId, uint8_t state) {
    if (afileId >= kDenseIds) {
        m_sparse[afileId] = state;
        return;
    }
    if (afileId >= m_dense.size()) m_dense.resize(static_cast<size_t>(afileId) + 1, 0);
    m_dense[afileId] = state;
}

void FSView::AfileStates::Clear() {
    // The entries are zeroed rather than removed: 0 means not known, and the vector keeps its
    // length, so later calls of Keep seldom have to grow it.
    std::fill(m_dense.begin(), m_dense.end(), 0);
    m_sparse.clear();
}

uint8_t FSView::AfileStates::OfSparse(uint32_t afileId) const {
    auto known = m_sparse.find(afileId);
    return known == m_sparse.end() ? 0 : known->second;
}

namespace {

// Looks the state up at most once per archive file while reads stays valid; without reads each
// call goes to the table. A kUnknown answer is remembered like the others.
AfileState StateOfAfile(CommonView* common, uint32_t afileId, FSView::SnapshotReads* reads) {
    if (reads == nullptr) return ReadStateOfAfile(common, afileId);
    const uint8_t known = reads->afileStates.Of(afileId);
    // States are kept one higher than their value, since 0 stands for not known: a state of value
    // 2 is stored as 3 and comes back as 2.
    if (known != 0) return static_cast<AfileState>(known - 1);
    const AfileState state = ReadStateOfAfile(common, afileId);
    reads->afileStates.Keep(afileId, static_cast<uint8_t>(state) + 1);
    return state;
}

// The archive files of the version's locations: its own (unless only the location table's are
// asked for), then those of the location table.
std::vector<uint32_t> LocationAfiles(LocationTable& table, const VersionTableCursor& version,
                                     const FSView::SnapshotReads* reads, bool withOwn = true) {
    std::vector<uint32_t> afiles;
    if (withOwn) afiles.push_back(version.GetAfileId());
    // Only a known empty table allows this shortcut; with no reads at hand the search has to be
    // made.
    if (reads != nullptr && !reads->anyLocationRow) return afiles;
    std::unique_ptr<LocationTableCursor> location = table.NewCursor();
    // The search fixes only the first part of the key, the version, so the loop must stop by
    // itself at the first row of another version.
    table.Search(*location, 0, {version.GetVersionId()}, kCompareFirstPart);
    for (; location->IsOK() && location->GetVersionId() == version.GetVersionId(); ++*location) {
        afiles.push_back(location->GetAfileId());
    }
    return afiles;
}

// True at the first archive file that passes both the filter and the state test; an empty list
// gives false. A null validAfiles means no filter.
bool AnyLocationValid(CommonView* common, std::span<const uint32_t> afiles,
                      const Utils::BitMappedValue* validAfiles, bool acceptFailed, bool acceptAged,
                      FSView::SnapshotReads* reads) {
    for (uint32_t afileId : afiles) {
        // The filter goes first, so the state of an archive file outside it is never looked up.
        if (validAfiles != nullptr && !validAfiles->isIdSet(afileId)) continue;
        switch (StateOfAfile(common, afileId, reads)) {
            case AfileState::kUsable: return true;
            case AfileState::kFailed:
                if (acceptFailed) return true;
                break;
            case AfileState::kAged:
                if (acceptAged) return true;
                break;
            case AfileState::kUnknown: break;
        }
    }
    return false;
}

}  // namespace

// REQUIRES: version stands on a row, since its archive file is read without a check;
// FindLatestValidVersion tests the cursor before each call.
bool FSView::HasValidLocationRead(const VersionTableCursor& version, const Utils::BitMappedValue* validAfiles,
                                  bool acceptFailed, bool acceptAged) {
    SnapshotReads* reads = ReadsOfSnapshot();
    // The version's own archive file first: most versions are valid by it alone, and then their
    // location rows are neither searched nor gathered.
    const uint32_t own[] = {version.GetAfileId()};
    if (AnyLocationValid(m_common, own, validAfiles, acceptFailed, acceptAged, reads)) return true;
    return AnyLocationValid(m_common, LocationAfiles(m_locations, version, reads, false), validAfiles, acceptFailed,
                            acceptAged, reads);
}

// Looks at the location table's rows alone: a version valid only by its own archive file gives
// false here, though HasValidLocationRead gives true.
bool FSView::HasValidLocationRecord(const VersionTableCursor& version, const Utils::BitMappedValue* validAfiles,
                                    bool acceptFailed, bool acceptAged) {
    if (!version.IsOK()) return false;
    SnapshotReads* reads = ReadsOfSnapshot();
    return AnyLocationValid(m_common, LocationAfiles(m_locations, version, reads, false), validAfiles, acceptFailed,
                            acceptAged, reads);
}

// Finds the first usable row of the location table, leaving out the version's own archive file.
// Failed and aged archive files are not taken, and afileId and offset are written only when the
// answer is true.
bool FSView::FindValidLocationRecord(const VersionTableCursor& version, const Utils::BitMappedValue* validAfiles,
                                     uint32_t& afileId, uint64_t& offset) {
    if (!version.IsOK()) return false;
    std::unique_ptr<LocationTableCursor> location = m_locations.NewCursor();
    m_locations.Search(*location, 0, {version.GetVersionId()}, kCompareFirstPart);
    for (; location->IsOK() && location->GetVersionId() == version.GetVersionId(); ++*location) {
        if (validAfiles != nullptr && !validAfiles->isIdSet(location->GetAfileId())) continue;
        if (StateOfAfile(m_common, location->GetAfileId(), ReadsOfSnapshot()) != AfileState::kUsable) continue;
        afileId = location->GetAfileId();
        offset = location->GetOffset();
        return true;
    }
    return false;
}

// Folders, versions bearing a stub mark, failed versions and those with fake data or fake stub
// data are refused; one such bit in either flag word is enough.
bool FSView::isDataVersionSuitableForStubbing(const VersionTableCursor& version) const {
    if (!version.IsOK()) return false;
    using namespace VersionFlags;
    if ((version.GetFlags() & (kFolder | kStubMarks | kFailed)) != 0) return false;
    return (version.GetIdxFlags() & (kIdxFake | kIdxFakeStubData)) == 0;
}

// Locations that are not usable are ignored, and a version with no usable location gives false.
// With locations 3, 5 and 8, where 8 is failed, a filter of 3 and 5 gives true and a filter of 3
// alone gives false.
bool FSView::AreAllValidLocationsInFilter(const VersionTableCursor& version, const Utils::BitMappedValue* afiles) {
    if (!version.IsOK()) return false;
    bool any = false;
    SnapshotReads* reads = ReadsOfSnapshot();
    for (uint32_t afileId : LocationAfiles(m_locations, version, reads)) {
        if (StateOfAfile(m_common, afileId, reads) != AfileState::kUsable) continue;
        any = true;
        if (afiles != nullptr && !afiles->isIdSet(afileId)) return false;
    }
    return any;
}

KeskError FSView::GetValidSnapAfiles(std::vector<uint32_t>& ids, const std::vector<uint32_t>& candidates) {
    if (m_common == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "View [%s] has no common view", GetPath().c_str());
    // Cleared before candidates is read, so the two must not be the same vector. A view without a
    // common view returns earlier and leaves ids as it was.
    ids.clear();
    ArchiveFileTable* table = m_common->GetArchiveFileTable();
    std::unique_ptr<ArchiveFileTableCursor> afile = table->NewCursor();
    for (uint32_t afileId : candidates) {
        table->Search(*afile, ArchiveFileTable::kById, {afileId}, kCompareExact);
        if (!afile->IsOK() || (afile->GetFlags() & kAfileFlagSnapshot) == 0) continue;
        if (StateOfAfile(m_common, afileId, ReadsOfSnapshot()) != AfileState::kUsable) continue;
        ids.push_back(afileId);
    }
    // The result is in ascending order whatever the order of candidates; an id given twice is also
    // returned twice.
    std::sort(ids.begin(), ids.end());
    return KeskError();
}

// Takes the newest version up to the bound without looking at flags or locations, unlike
// GetLatestValidVersion. 0 means that there is none.
uint64_t FSView::GetLatestVersion(uint32_t node, uint64_t timeBound) {
    if (node == 0) return 0;
    std::unique_ptr<VersionTableCursor> cursor = m_versions.NewCursor();
    m_versions.Search(*cursor, VersionTable::kByNodeOrderBy, {node, timeBound}, kCompareNextDown);
    // The next row down may belong to another node when this one has no version within the bound.
    if (!cursor->IsOK() || cursor->GetNodeId() != node) return 0;
    return cursor->GetVersionId();
}

// A node without versions adds nothing, so latest can be shorter than nodes and must not be
// matched to it by index. After an error it may hold part of the answer.
KeskError FSView::GetLatestVersions(const std::vector<int64_t>& nodes, std::vector<uint64_t>& latest) {
    latest.clear();
    if (nodes.empty()) return KeskError();
    std::unique_ptr<VersionTableCursor> cursor = m_versions.NewCursor();
    // Only these two columns are loaded, so the callback below must not read others from the row.
    cursor->ReadOnlyColumns({VersionTableCursor::kId, VersionTableCursor::kNode});
    // Newest first: the first row of a node is its latest, and the rest of its rows are passed over.
    uint64_t passBelow = 0;
    const bool visited = m_versions.VisitKeyRows(*cursor, VersionTable::kByNodeOrderBy, nodes, true,
                                                 [&](CTreeCursorBase& row) {
        latest.push_back(static_cast<VersionTableCursor&>(row).GetVersionId());
        passBelow = UINT64_MAX;
        return true;
    }, UINT64_MAX, &passBelow);
    if (!visited) return TableFailure(IDX_HERE, m_versions, "read the latest versions of nodes");
    return KeskError();
}

// The stub version must exist before a row is added for it, so that no location names a missing
// version; the version is marked last.
KeskError FSView::AddDataLocationForStubVersion(uint32_t afileId, uint64_t offset, uint64_t stubVersionId) {
    std::unique_ptr<VersionTableCursor> stub = m_versions.NewCursor();
    m_versions.Search(*stub, VersionTable::kById, {stubVersionId}, kCompareExact);
    // A failed read is told apart from a missing version, which gets error 22 below.
    if (stub->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_versions, "read a stub version");
    if (!stub->IsOK() || stub->GetVersionId() != stubVersionId) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No stub version [%llu] to record a data location for",
                                       static_cast<unsigned long long>(stubVersionId));
    }
    LocationTableCursor* location = m_locations.NewRecord();
    location->SetVersionId(stubVersionId);
    location->SetAfileId(afileId);
    location->SetOffset(offset);
    location->SetFlags(kLocationStubData);
    // A row at that very position already tells where the stub's data lies.
    const int added = m_locations.AddRecord();
    // An existing row counts as success and the code goes on, so a repeated call still sets the
    // version's bit if it is not set yet.
    if (added != kAddRecordAdded && added != kAddRecordKeyExists) {
        return TableFailure(IDX_HERE, m_locations, "add a stub's data location");
    }
    // Restore reads a version's location rows only when this bit says it has some.
    if ((stub->GetIdxFlags() & VersionFlags::kIdxFurtherLocations) != 0) return KeskError();
    // The new bit is joined to those already there, which must survive the update.
    stub->SetIdxFlags(static_cast<uint16_t>(stub->GetIdxFlags() | VersionFlags::kIdxFurtherLocations));
    if (stub->UpdateRecord() != 0) return TableFailure(IDX_HERE, m_versions, "mark a stub version's locations");
    return KeskError();
}

}  // namespace I2
