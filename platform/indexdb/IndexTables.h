// The tables of the views: each a TypedTable with its cursor class and the searches its callers use
// (each backed by an SQLite index or by id runs). Each table's columns, search orders and the forms
// its columns are stored in are described once, in IndexTables.def, which gives its cursor the
// typed accessors on the cursor's copy and its table the Order enum (IndexTableColumns.h). The
// file-system view holds Version, Node, Directory, MetaData, Stub, Location and FSExtent; the
// common view holds Image, ArchiveFile and SI (names); the extent view holds Extent. Searches
// return the table's own cursor (see CTreeTable.h for comparators, positions and thread rules).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "indexdb/AddedChildren.h"
#include "indexdb/CTreeTable.h"
#include "indexdb/IndexTableColumns.h"
#include "indexdb/NodeObjectGuids.h"
#include "indexdb/SharedValues.h"
#include "indexdb/VersionGuids.h"
#include "indexdb/VersionRowGuids.h"

namespace I2 {

class NamePattern;
class DirectoryTable;

// ---- What the bits of the rows' flag and type words mean. Each is defined here once; code that
// sets or tests one uses its name.

// Version row, flag word (VersionTableCursor::Flags).
namespace VersionFlags {
constexpr uint32_t kFolder = 0x1;
constexpr uint32_t kBlockLevelVolume = 0x2;    // a volume backed up block by block
constexpr uint32_t kSymbolicLink = 0x4;
constexpr uint32_t kNotCounted = 0x8;          // not counted in folder sizes, unless kCountedAnyway
constexpr uint32_t kViewLink = 0x10;           // a link to a browse view
constexpr uint32_t kDeletedByUser = 0x20;       // deleted by the user: a restore passing over first versions keeps it
constexpr uint32_t kHidden = 0x80;             // hidden or troubleshooting item (with bit 19)
constexpr uint32_t kFsAttributesInMetadata = 0x100;  // the metadata record holds the file-system attribute texts
constexpr uint32_t kStub = 0x200;              // the version is a stub of data kept elsewhere
constexpr uint32_t kFailed = 0x400;            // failed to back up
constexpr uint32_t kPseudo = 0x1000;           // pseudo version
constexpr uint32_t kUserHidden = 0x2000;       // hidden by the user
constexpr uint32_t kLongPath = 0x4000;         // stored under a shortened name; the long path is in its metadata
// Versions whose restore needs their stored metadata record (bits 15, 23 and 26).
constexpr uint32_t kRestoreNeedsMetadata = 0x8000 | 0x800000 | 0x4000000;
constexpr uint32_t kStubOther = 0x10000;        // the other mark of a stub version (with kStub)
constexpr uint32_t kStubMarks = kStub | kStubOther;
constexpr uint32_t kErased = 0x20000;          // erased by the end user
constexpr uint32_t kTroxGuid = 0x40000;         // its version GUID came with the "trox_" prefix
constexpr uint32_t kTroubleshooting = 0x80000;
// The item is where another file system is mounted (a snapshot mount point): the agent marks the
// folders it meets whose device differs from their parent's.
constexpr uint32_t kMountPoint = 0x400000;
constexpr uint32_t kDropped = 0x1000000;
constexpr uint32_t kContainer = 0x10000000;      // a large file or volume whose content is kept as extents
constexpr uint32_t kCountedAnyway = 0x20000000;
// An item an index log carries forward from earlier jobs, rebuilt from the index.
constexpr uint32_t kCarriedForward = 0x40000000;
constexpr uint32_t kBlockLevelMetadataFile = 0x80000000;  // a block-level backup's metadata file

// Version row, index-flag word (VersionTableCursor::IdxFlags).
// The version's data lies in further places, one location row each: whoever adds a location row
// of a version (a copy, a stub's data location) sets it, and restore reads the rows only then.
constexpr uint16_t kIdxFurtherLocations = 0x2;
// The version was read from a snapshot the job keeps: a restore may take it from the newest such
// snapshot of its subclient taken while it was current (the snapshot optimiser).
constexpr uint16_t kIdxSnapOptimizerCandidate = 0x8;
constexpr uint16_t kIdxMetadata = 0x10;           // the version has a metadata record
constexpr uint16_t kIdxFake = 0x20;
constexpr uint16_t kIdxFakeStubData = 0x40;       // fake data version made for a stub
constexpr uint16_t kIdxMigratedStubData = 0x80;   // migrated data version of a stub
constexpr uint16_t kIdxFailedInRange = 0x100;     // failed within the requested time range
constexpr uint16_t kIdxIncompleteLargeFile = 0x100;  // a container whose extents did not all arrive
constexpr uint16_t kIdxAclOnly = 0x200;           // the version carries only a new ACL of unchanged data
// A mail-server item's size is summed over its node's versions, newest first, down to the first
// one that carries this bit (and has a usable location).
constexpr uint16_t kIdxSizeWalkStop = 0x400;
// A folder version a job's commit made for a folder that its items lie under but that the agent
// never sent (a folder above the backed-up one): not an item of the backup.
constexpr uint16_t kIdxImplicitFolder = 0x2000;
}  // namespace VersionFlags

// Image row, type word: the backup type of the job the image records (ImageTableCursor::Type).
constexpr uint32_t kBackupTypeFull = 0x2;
constexpr uint32_t kBackupTypeSyntheticFull = 0x8;
constexpr uint32_t kBackupTypeFullMask = kBackupTypeFull | kBackupTypeSyntheticFull;
// A stream's backup type may carry this bit: its logs are still played into an image that is
// already committed. It says how to play, not what was backed up, so an image's type and the
// job's identity never carry it.
constexpr uint32_t kBackupTypeAdmitIntoCommittedImage = 0x800;

// Image row, flag word (ImageTableCursor::Flags).
constexpr uint32_t kImageFlagCommitted = 0x1;  // the job's image is committed: its logs are refused from then on
// Committed for catalog: a delayed-catalog image whose catalog logs have played.
constexpr uint32_t kImageFlagCommittedForCatalog = 0x2;

// What a recall of stub data by GUID reads on the newest full image of each application: unless
// the image is whole and carries none of kImageFlagsRecallAcrossCycles, the latest cycle may not
// hold the data, and the recall looks in every cycle. This store marks a committed image with
// 0x1, which the recall counts among those flags.
constexpr uint32_t kImageFlagWhole = 0x4;
constexpr uint32_t kImageFlagPartial = 0x20;
constexpr uint32_t kImageFlagsRecallAcrossCycles =
    kImageFlagCommitted | kImageFlagCommittedForCatalog | kImageFlagPartial;

// Archive-file row (ArchiveFileTableCursor::Flags and ::IdxFlags).
constexpr uint32_t kAfileFlagAged = 0x2000;     // aged out: no longer part of the browsable data
constexpr uint16_t kAfileIdxFlagFailed = 0x2;   // the archive file failed; its data is not usable
constexpr uint32_t kAfileFlagSnapshot = 0x2;    // the archive file is a snapshot, not a copy on media
// A snapshot whose volumes are still listed by their extents (list media expands them).
constexpr uint32_t kAfileFlagSnapshotVolumeExtents = 0x10;
constexpr uint32_t kAfileFlagPseudoOnly = 0x4000;  // only pseudo versions may take their data from it

// Location row, flag word (LocationTableCursor::Flags): a data location recorded for a stub
// version (where its data lies); clear, the row is one of the version's own locations.
constexpr uint16_t kLocationStubData = 0x1;

// File-system extent row, flag word (FSExtentTableCursor::Flags).
constexpr uint32_t kFSExtentFlag0 = 0x1;
constexpr uint32_t kFSExtentWholeRegularFile = 0x2;  // the extent is a whole regular file

// ---- Version (file-system view): one row per version of a node.
class VersionTableCursor : public VersionColumns {
public:
    using VersionColumns::VersionColumns;
};

class ImageTable;

class VersionTable : public TypedTable<VersionTableCursor>, public VersionOrders {
public:
    VersionTable();
    ~VersionTable() override;
    VersionTableCursor* SearchByVersionId(uint64_t id, int comparator) { return SearchOrder(kById, {id}, comparator); }
    // The oldest version whose GUID is guid (16 bytes), on the table's own cursor or on cursor,
    // positioned by id (the search is exact: ++ ends it; comparator must be 0). Served by the GUID
    // table merged at each job's commit and the view's set of the versions since, not by an index
    // on the table (see VersionGuids.h).
    VersionTableCursor* SearchByVersionGuid(const char* guid, size_t size, int comparator);
    void SearchByVersionGuid(VersionTableCursor& cursor, const std::string& guid);
    // A search for guid, or a version with it, is about to come (RowGuidSet::Prefetch).
    void PrefetchVersionGuid(const std::string& guid) { m_guids.Prefetch(guid); }
    // The set of unmerged version GUIDs the searches use: the table's own until its view shares the
    // one the view's cache keeps for every open of the view.
    void ShareGuidSet(std::shared_ptr<RowGuidSet> set);
    // The version versionId was just added with guid (16 bytes, or none): the searches by version
    // GUID take it without reading it back. REQUIRES: it is the table's highest version as the
    // store sees it.
    KeskError NoteVersionAdded(uint64_t versionId, const std::string& guid);
    // Adds the table's own record (AddRecord) of a version whose node is known (KnownNodeOfVersion):
    // whether the record's GUID is the one it derives is then told without reading the node's row.
    // REQUIRES: node is true of the node table as the store sees it.
    int AddRecordOfKnownNode(const KnownNodeOfVersion& node);
    // Flags the versions versionIds as erased by the end user (VersionFlags::kErased), in
    // statements of many rows. A derived GUID leaves that flag out, so no stored GUID changes with
    // it. int as UpdateRecord.
    int MarkErased(const std::vector<int64_t>& versionIds) {
        return SetBitsOfRows(VersionTableCursor::kFlags, VersionFlags::kErased, versionIds);
    }
    // order ~0 with comparator 4: the newest version of the node, ++ goes to older ones.
    VersionTableCursor* SearchByNodeOrderBy(uint32_t node, uint64_t order, int comparator) {
        return SearchOrder(kByNodeOrderBy, {node, order}, comparator);
    }
    // By node, newest first (direction 1), or oldest first (0).
    VersionTableCursor* ScanByNodeOrderBy(int direction) { return ScanBy(kByNodeOrderBy, direction); }
    VersionTableCursor* SearchByParentId(uint32_t parent, int comparator) {
        return SearchOrder(kByParent, {parent}, comparator);
    }

    // The image table of the common view, whose jobs a table made from now on derives its GUIDs
    // with; a table made while images is null or lives in another file stores its GUIDs whole.
    // REQUIRES: called before the table is attached; images outlives the attachment.
    void DeriveGuidsWithJobsOf(const ImageTable* images) { m_images = images; }

protected:
    void Reattached() override;
    std::string DerivedColumnName(bool caseSensitive, char delimiter) const override;
    bool TakeDerivedColumnName(const std::string& name) override;
    std::string DerivedStoredBytes(const CTreeCursorBase& cursor) override;
    bool ReadStoredBytes(std::string& bytes) override;
    void DeriveBytes(const CTreeCursorBase& cursor, std::string& value) override;
    bool DerivedValueTakes(const CTreeCursorBase& cursor, int column, uint64_t read) const override;
    // The blocks of its merged GUID keys (GuidKeyBlocks.h).
    std::string CompanionTablesSql() const override;

private:
    // The GUID cursor's row derives, into guid; false when it cannot.
    bool DerivedGuidOf(const CTreeCursorBase& cursor, KeskMD5::Digest& guid);

    GuidSearch m_guids{kVersionGuidColumn};
    std::vector<uint64_t> m_guidCandidates;  // a search's rows to check, kept to spare an allocation per search
    const ImageTable* m_images = nullptr;
    VersionGuidSources m_sources;  // of the attached table, when it derives GUIDs
    const KnownNodeOfVersion* m_knownNode = nullptr;  // while AddRecordOfKnownNode adds
};

// Node and version rows, name id: with this bit, the rest is the id of the node whose row holds the
// name (a name is stored once, in its node); without it, an id of the common view's names table
// (nodes of index files made before, or a node id too large to carry the bit). A row whose name id
// names its own node (a node's, or a version's of that node) stores it as 0 (see SelfTaggedColumnDef).
constexpr uint32_t kNameIdOfNode = 0x80000000;

// ---- Node (file-system view): one row per path ever indexed.
class NodeTableCursor : public NodeColumns {
public:
    using NodeColumns::NodeColumns;
    // Whether the node has an object GUID, without deriving it.
    bool HasObjectGuid() const { return HasBytes(kObjectGuid); }
};

class NodeTable : public TypedTable<NodeTableCursor>, public NodeOrders {
public:
    NodeTable();
    NodeTableCursor* SearchByNodeId(uint32_t id, int comparator) { return SearchOrder(kById, {id}, comparator); }
    // The oldest node whose object GUID is guid (16 bytes), positioned by id (exact only, as the
    // version GUID search: served by the GUID table merged at each job's commit and the view's set
    // of the nodes since, see VersionGuids.h).
    NodeTableCursor* SearchByObjectGuid(const char* guid, size_t size, int comparator);
    // A search for guid, or a node with it, is about to come (RowGuidSet::Prefetch).
    void PrefetchObjectGuid(const std::string& guid) { m_guids.Prefetch(guid); }
    // An exact search that finds nothing inside a transaction is judged as IsKnownAbsent judges:
    // the node then added under that key is held back with the others (HeldKeyIsFree) instead of
    // being written alone, after every row held before it.
    NodeTableCursor* SearchByParentName(uint32_t parent, const std::string& name, int comparator);
    // Whether no node named name (as the (parent, name) order compares names) lies under parent,
    // known without a search: parent is a node added through this table's store in its current
    // writer lineage (a job's logs, one after another), by this table object or another open of
    // the view sharing its AddedChildren, and no child named name (ASCII letters folded, whatever
    // the view's case rule) was added under it since (see AddedChildren.h). False outside a
    // transaction.
    bool IsKnownAbsent(uint32_t parent, const std::string& name) const;
    // The object GUID of the node this table object added last, when it is node and its GUID is
    // its path's as a version's GUID hashes paths (no case folding, '/' between names): its row
    // stored the GUID as derived, by that rule. Null otherwise. A version of the node may take it
    // for its path's instead of hashing the path again.
    const KeskMD5::Digest* AddedPathGuid(uint32_t node) const {
        return m_addedPathGuid.node == node && m_addedPathGuid.isPathGuid ? &m_addedPathGuid.guid : nullptr;
    }
    // The folder node's directory row holds path, as the open transaction sees it: a node added
    // below it next derives its GUID from path without reading the row.
    void NoteFolderPath(uint32_t node, const std::string& path);
    // Shares what the other opens of the view learnt of the nodes they added (the view cache's).
    void ShareAddedChildren(std::shared_ptr<AddedChildren> added) { m_added = std::move(added); }
    // A node written without an object GUID was given guid (its row updated in the open transaction).
    KeskError NoteObjectGuidGiven(uint32_t nodeId, const std::string& guid);
    // The node nodeId was just added with objectGuid (empty for none): the searches by object GUID
    // take it without reading it back. REQUIRES: it is the table's highest node as the store sees it.
    KeskError NoteNodeAdded(uint32_t nodeId, const std::string& objectGuid);
    // How FindNames walks the (parent, name) index. Every walk finds the same names.
    enum class NameWalk {
        kChosen,     // by folder where the pattern has a literal head and folders are large, else whole
        kWhole,      // every entry, matched inside SQLite, which hands back only the matching rows
        kByFolder,   // in each folder, the range of names that start with the pattern's literal head,
                     // the folders taken from folders' rows in the same statement; kWhole where the
                     // pattern has no such head or the index orders names by another case rule than
                     // caseSensitive
    };
    // Calls found with the id and name of each node whose name matches pattern (NamePattern.h), in
    // no order. folders: the view's directory table, which has a row for every node that is the
    // parent of another (the root's parent, 0, is taken besides).
    KeskError FindNames(const std::string& pattern, bool caseSensitive, const DirectoryTable& folders,
                        const std::function<void(uint32_t id, std::string_view name)>& found,
                        NameWalk walk = NameWalk::kChosen);
    void ShareGuidSet(std::shared_ptr<RowGuidSet> set);

protected:
    void Reattached() override;
    std::string DerivedColumnName(bool caseSensitive, char delimiter) const override;
    bool TakeDerivedColumnName(const std::string& name) override;
    std::string DerivedStoredBytes(const CTreeCursorBase& cursor) override;
    bool ReadStoredBytes(std::string& bytes) override;
    void DeriveBytes(const CTreeCursorBase& cursor, std::string& value) override;
    // Added nodes are held back (HoldAddedRows) when their (parent, name) is known absent.
    bool HeldKeyIsFree(const CTreeCursorBase& record) const override;
    void RowAdded(const CTreeCursorBase& record) override;
    // The blocks of its merged object GUID keys (GuidKeyBlocks.h).
    std::string CompanionTablesSql() const override;

private:
    // The child key IsKnownAbsent judged last, with what the store and table were then: the add of
    // a node asks for its key (FSView::AddNode), then the hold of its row asks again
    // (HeldKeyIsFree) and notes it (RowAdded). An answer stands while the table has had no row
    // write and the transaction is the same, since only a write changes what the shared knowledge
    // says of this store's lineage (another connection's write between fails this transaction's
    // own writes); the key's hash serves the note. Thread rules: the table's own (one thread).
    struct JudgedChild {
        uint64_t transaction = 0;  // IndexStore::TransactionSerial; 0: none judged
        uint64_t lineage = 0;
        uint64_t rowWrites = 0;
        uint32_t parent = 0;
        std::string name;
        uint64_t hash = 0;
        bool absent = false;
    };
    // The hash of (parent, name), from the key judged last when it is that key.
    uint64_t ChildHashOf(uint32_t parent, const std::string& name) const;

    std::shared_ptr<AddedChildren> m_added = std::make_shared<AddedChildren>();
    mutable JudgedChild m_judged;
    using NameFound = std::function<void(uint32_t id, std::string_view name)>;
    KeskError FindNamesWhole(const std::string& pattern, bool caseSensitive, const NameFound& found);
    KeskError FindNamesByFolder(const NamePattern& match, bool caseSensitive, const DirectoryTable& folders,
                                const NameFound& found);
    // Whether the (parent, name) index orders names by the case rule caseSensitive (false too when
    // the index cannot be read).
    bool NameIndexOrdersBy(bool caseSensitive);
    // The number of children of a node's folder, averaged (harmonically, so that it weighs each
    // folder once) over nodes spread across the ids; 0 when it cannot be read.
    double ChildrenPerFolder();

    // The object GUID the path of a node named name below the folder node parent gives, into guid;
    // false when the parent has no directory row.
    bool PathGuidOf(uint32_t parent, const std::string& name, KeskMD5::Digest& guid);

    GuidSearch m_guids{kObjectGuidColumn};
    std::vector<uint64_t> m_guidCandidates;  // a search's rows to check, kept to spare an allocation per search
    NodeGuidRule m_guidRule;  // how the attached table derives GUIDs, when it does
    // Of the attached view, kept within one undo epoch of a transaction or one read snapshot.
    FolderPaths m_parentPaths;
    uint64_t m_pathsEpoch = UINT64_MAX;  // the epoch, or the snapshot with the top bit set, they hold for
    // The GUID a row's stored bytes were last made from (DerivedStoredBytes), and whether it is its
    // path's by a version's rule; told to the node added with it (RowAdded), and kept as AddedPathGuid's.
    struct PathGuidOfRow {
        uint32_t node = 0;
        bool isPathGuid = false;
        KeskMD5::Digest guid{};
    };
    PathGuidOfRow m_madeStored;
    PathGuidOfRow m_addedPathGuid;
};

// ---- Directory (file-system view): one row per folder node, with its full path.
class DirectoryTableCursor : public DirectoryColumns {
public:
    using DirectoryColumns::DirectoryColumns;
};

class DirectoryTable : public TypedTable<DirectoryTableCursor>, public DirectoryOrders {
public:
    DirectoryTable();
    DirectoryTableCursor* SearchByNodeId(uint32_t id, int comparator) { return SearchOrder(kByNode, {id}, comparator); }
    DirectoryTableCursor* SearchByParentNodeId(uint32_t parent, int comparator) {
        return SearchOrder(kByParent, {parent}, comparator);
    }
    DirectoryTableCursor* SearchByPath(const std::string& path, int comparator) {
        return SearchOrder(kByPath, {KeyValue(path)}, comparator);
    }
    // Folder rows added, deleted or moved to another node or path through the store's connection.
    using CTreeTableBase::RowWrites;
};

// ---- Metadata (file-system and extent views): serialized metadata per version, may be absent.
class MetaDataTableCursor : public MetaDataColumns {
public:
    using MetaDataColumns::MetaDataColumns;
    // The row's value; null where the cursor is on no row, or where the value, kept apart from its
    // row in a table made now, failed to read (the cursor is then no longer OK, and the table's
    // GetLastError says why).
    const std::string* ValueRead() const {
        if (!IsOK()) return nullptr;
        const std::string& value = GetValue();
        return IsOK() ? &value : nullptr;
    }
};

// A table made from now on keeps each distinct value once (SharedValues.h), under the column name
// kSharedValueColumn, and its rows refer to it: a value is read from there the first time a caller
// reads it. A table made before keeps each row's value in the row, under "value".
class MetaDataTable : public TypedTable<MetaDataTableCursor>, public MetaDataOrders {
public:
    static constexpr const char* kSharedValueColumn = "value_id";
    MetaDataTable();
    MetaDataTableCursor* SearchByVersionId(uint64_t id, int comparator) {
        return SearchOrder(kByVersion, {id}, comparator);
    }

protected:
    void Reattached() override;
    std::string DerivedColumnName(bool caseSensitive, char delimiter) const override;
    bool TakeDerivedColumnName(const std::string& name) override;
    std::string DerivedStoredBytes(const CTreeCursorBase& cursor) override;
    bool ReadStoredBytes(std::string& bytes) override { return !bytes.empty(); }
    void DeriveBytes(const CTreeCursorBase& cursor, std::string& value) override;
    std::string CompanionTablesSql() const override;

private:
    SharedValues m_values;
};

// ---- Stub (file-system view).
enum StubType : uint16_t { kStubPotentiallyDangling = 0, kStubDangling = 1000, kStubResolved = 2000,
                           kStubLargeFile = 3000 };

class StubTableCursor : public StubColumns {
public:
    using StubColumns::StubColumns;
};

class StubTable : public TypedTable<StubTableCursor>, public StubOrders {
public:
    StubTable();
    StubTableCursor* SearchByVersionId(uint64_t vid, int comparator) { return SearchOrder(kByVersion, {vid}, comparator); }
    StubTableCursor* SearchByVersionGuidId(const char* guid, size_t size, uint64_t id, int comparator) {
        return SearchOrder(kByVersionGuidId, {KeyValue(guid, size), id}, comparator);
    }
    StubTableCursor* SearchByStubTypeVGuidId(uint16_t type, const std::string& guid, uint64_t id, int comparator) {
        return SearchOrder(kByStubTypeVGuidId, {static_cast<uint32_t>(type), KeyValue(guid), id}, comparator);
    }
};

// ---- Location (file-system view): further data locations of a version.
class LocationTableCursor : public LocationColumns {
public:
    using LocationColumns::LocationColumns;
};

class LocationTable : public TypedTable<LocationTableCursor>, public LocationOrders {
public:
    LocationTable();
    // Comparator 3 with (vid, 0xFFFFFFFF, ~0): the version's location rows, ++ while the vid matches.
    LocationTableCursor* SearchByVersionAfileOffset(uint64_t vid, uint32_t afile, uint64_t offset, int comparator) {
        return SearchOrder(kByVersionAfileOffset, {vid, afile, offset}, comparator);
    }
};

// ---- FS extent (file-system view): extents of large files.
class FSExtentTableCursor : public FSExtentColumns {
public:
    using FSExtentColumns::FSExtentColumns;
};

class FSExtentTable : public TypedTable<FSExtentTableCursor>, public FSExtentOrders {
public:
    FSExtentTable();
    // (vid, ~0, 4): newest first, ++ older while the vid matches.
    FSExtentTableCursor* SearchByVersionIdBackupTime(uint64_t vid, uint64_t time, int comparator) {
        return SearchOrder(kByVersionBackupTime, {vid, time}, comparator);
    }
};

// ---- Extent ("EXTENTVIEW").
class ExtentTableCursor : public ExtentColumns {
public:
    using ExtentColumns::ExtentColumns;
};

class ExtentTable : public TypedTable<ExtentTableCursor>, public ExtentOrders {
public:
    ExtentTable();
    ExtentTableCursor* SearchByExtentIdOrder(uint32_t extentId, uint64_t order, int comparator) {
        return SearchOrder(kByExtentIdOrder, {extentId, order}, comparator);
    }
    ExtentTableCursor* ScanByExtentIdOrder(int direction) { return ScanBy(kByExtentIdOrder, direction); }
    ExtentTableCursor* ScanById(int direction) { return ScanBy(kById, direction); }
    ExtentTableCursor* SearchById(uint64_t row, int comparator) { return SearchOrder(kById, {row}, comparator); }
};

// ---- SI / names (common view): text values by id.
class SITableCursor : public SIColumns {
public:
    using SIColumns::SIColumns;
};

class SITable : public TypedTable<SITableCursor>, public SIOrders {
public:
    SITable();
    SITableCursor* SearchById(uint32_t id, int comparator) { return SearchOrder(kById, {id}, comparator); }
    SITableCursor* SearchByValue(const std::string& value, int comparator) {
        return SearchOrder(kByValue, {KeyValue(value)}, comparator);
    }
};

// ---- Image (common view): one per job's backup image.
class ImageTableCursor : public ImageColumns {
public:
    using ImageColumns::ImageColumns;
};

class ImageTable : public TypedTable<ImageTableCursor>, public ImageOrders {
public:
    ImageTable();
    ImageTableCursor* SearchByImageId(uint32_t id, int comparator) { return SearchOrder(kById, {id}, comparator); }
    ImageTableCursor* SearchByJobOrbinNumberType(uint64_t job, uint32_t orbin, uint32_t type, int comparator) {
        return SearchOrder(kByJobOrbinType, {job, orbin, type}, comparator);
    }
    ImageTableCursor* ScanByJobOrbinNumberType(int direction) { return ScanBy(kByJobOrbinType, direction); }
    ImageTableCursor* ScanByImageId(int direction) { return ScanBy(kById, direction); }
};

// ---- Archive file (common view).
class ArchiveFileTableCursor : public ArchiveFileColumns {
public:
    using ArchiveFileColumns::ArchiveFileColumns;
};

class ArchiveFileTable : public TypedTable<ArchiveFileTableCursor>, public ArchiveFileOrders {
public:
    ArchiveFileTable();
    ArchiveFileTableCursor* SearchByAfileId(uint32_t id, int comparator) { return SearchOrder(kById, {id}, comparator); }
    ArchiveFileTableCursor* SearchByAfileOrbin(uint64_t number, uint32_t orbin, int comparator) {
        return SearchOrder(kByAfileOrbin, {number, orbin}, comparator);
    }
    ArchiveFileTableCursor* ScanByAfileId(int direction) { return ScanBy(kById, direction); }
};

}  // namespace I2
