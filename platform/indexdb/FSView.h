// FSView is the file-system view of one component of an index database: nodes (every path ever
// indexed), directories (folder nodes with their full paths), versions of nodes per image, and their
// metadata, stubs, data locations and extents. It lives in <database directory>/<view id>/<component
// id>/ and keeps its tables in the database's store; handed its common view before create or open
// (SetCommonView), it shares the common view's connection and names table.
//
// Paths are in their stored form: the view's delimiter, no trailing delimiter, the root is the
// delimiter alone. A path without a leading delimiter sits below the root.
//
// Ownership: the caller owns the view; the common view is borrowed and must outlive it.
// Thread rules: one thread at a time (the playback lane of the database serialises writers).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/BitMappedValue.h"
#include "indexdb/DbView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/KeptNodeNames.h"
#include "indexdb/SearchAccelerator.h"
#include "messages/KeskTypedMessage.h"

class KeskMessageList;
namespace IdxMetadata {
class LinkMetadata;
}
namespace Indexing {
class IdxItem;
class FSExtentItem;
}  // namespace Indexing

namespace I2 {

class CommonView;
class ResultSet;

// What a version add stores of an item.
struct FSVersionItem {
    std::string versionGuid;  // 16 bytes, or empty
    uint64_t offset = 0;
    uint64_t appSize = 0;
    uint32_t diskSize = 0;
    int32_t mtime = 0;
    int32_t ctime = 0;
    uint32_t flags = 0;
    uint16_t idxFlags = 0;
    uint64_t backupTime = 0;  // the version's order-by value
    std::string metadata;     // serialized metadata; empty for none
    // A stub (flags 0x200) with a 16-byte data GUID gets a stub row of this type beside its version.
    std::string stubDataGuid;
    uint16_t stubType = 0;
};

class FSView : public DbView {
public:
    FSView() : DbView(kDbViewFS) { m_nameNode.ReadOnlyColumns({NodeTableCursor::kName}); }

    // Also the view whose image table a version table made from now on derives its GUIDs with.
    void SetCommonView(CommonView* common);
    // Compaction (see DbView): the copy's versions whose archive file is pruned go, with their
    // location, stub, metadata and extent rows, and so do the nodes left with neither a version nor
    // a child; the rows left are checked against the view's rules, those on the common view's rows
    // included (FSViewRules.h), once the copy is sealed (IndexStore::SealCopy), whose failure they
    // fail. empty: no version is left.
    KeskError compaction(const std::string& destDir, const Utils::BitMappedValue& pruned,
                         const Utils::BitMappedValue& kept, const std::set<uint32_t>& prunedAfiles, bool& empty,
                         bool isComponent) override;
    // Split (see DbView): the copy's versions of other archive files go, with their location, stub,
    // metadata and extent rows; nodes and folders stay. empty: no version of the subclient is left.
    KeskError split(const std::string& destDir, const Utils::BitMappedValue& afiles, bool& empty) override;
    CommonView* GetCommonView() const { return m_common; }
    void setComponentViewId(const std::string& componentId, const std::string& viewId) {
        m_componentId = componentId;
        m_viewId = viewId;
    }
    const std::string& getComponentId() const { return m_componentId; }
    const std::string& getViewId() const { return m_viewId; }
    char GetDelimiter() const { return GetProps().delimiter; }
    bool GetIsCaseSensitive() const { return GetProps().isCaseSensitive; }

    VersionTable* GetVersionTable() { return &m_versions; }
    // The versions by modification time, range by range (current with every write).
    SearchAccelerator* GetModifiedTimeAccelerator() { return &m_modifiedTimeAccelerator; }
    NodeTable* GetNodeTable() { return &m_nodes; }
    DirectoryTable* GetDirectoryTable() { return &m_directories; }
    MetaDataTable* GetMetaDataTable() { return &m_metadata; }
    StubTable* GetStubTable() { return &m_stubs; }
    LocationTable* GetLocationTable() { return &m_locations; }
    FSExtentTable* GetFSExtentTable() { return &m_fsExtents; }
    // Node ids are given in order from 1 and nodes are never deleted, so the highest id is the count
    // of nodes (and always enough to size a table indexed by node id); unlike a count it is read
    // without walking the table.
    uint64_t GetNumNodes() { return m_nodes.GetHighestRowId(); }
    uint64_t GetNumVersions() { return m_versions.GetRecordCount(); }

    // An item whose node has objectGuid and whose version has versionGuid (16 bytes each, or empty)
    // is about to be added (AddNode, then AddVersionWithNodeLock): the places the GUID searches and
    // notes will probe for them are fetched into the processor's cache meanwhile. Only speed
    // depends on it.
    void ExpectItem(const std::string& objectGuid, const std::string& versionGuid) {
        m_nodes.PrefetchObjectGuid(objectGuid);
        m_versions.PrefetchVersionGuid(versionGuid);
    }
    // Finds or creates the node of path, creating its missing ancestor folders (without versions).
    // parent and base may be empty, then they are taken from path. objectGuid (16 bytes or empty) is
    // recorded on a node that has none. REQUIRES: the view is open for write.
    KeskError AddNode(uint32_t imageId, uint32_t afileId, uint64_t backupTime, const std::string& path,
                      const std::string& parent, const std::string& base, const std::string& objectGuid,
                      const std::string& parentGuid, char delimiter, bool caseSensitive, bool isFolder,
                      uint32_t& nodeId, uint32_t& parentNodeId, bool& isNewNode);
    // Stores a version of the node born in imageId, with its stub row when the item is a stub that
    // names its data. 1012 when a version with the item's GUID exists.
    KeskError AddVersionWithNodeLock(uint32_t imageId, uint32_t afileId, uint32_t nodeId, uint32_t parentNodeId,
                                     const std::string& base, const FSVersionItem& item, bool backupType0x1,
                                     bool backupType0x8, bool isNewNode, uint64_t* versionId = nullptr);
    // Ends the node's current version in imageId: its newest version born in an ended image (or in
    // imageId by an earlier transaction), unless that one's death already counts (its image has
    // ended, or is imageId). Versions added under the store's current transaction (a log's re-add
    // after its delete) stay; newer versions of images that never ended are ended on the way;
    // older versions are never touched. nodeId 0: the node of the item's version GUID (set on
    // return). A node without a current version counts nothing.
    KeskError DeleteVersion(uint32_t imageId, uint32_t& nodeId, const FSVersionItem& item, bool& isFolder,
                            uint32_t& foldersDeleted, uint32_t& filesDeleted, bool backupType0x1);
    // Ends, as DeleteVersion does, the current version not after deleteTime of every node below
    // the folders.
    KeskError DeleteChildren(uint32_t imageId, ResultSet& folders, uint32_t& foldersDeleted,
                             uint32_t& filesDeleted, bool backupType0x1, uint64_t deleteTime);

    // Makes the resolved stubs (type 2000) whose data GUID is dataGuid (16 bytes) potentially
    // dangling again, so the stub resolver looks for their data anew. Large-file stubs stay.
    // guidText and path only name the data in the log. marked: how many changed (may be null).
    KeskError MarkAllStubsAsNotResolvedForGUID(const char* dataGuid, const std::string& guidText,
                                               const std::string& path, uint32_t* marked = nullptr);
    // Records that the data of stub version stubVersionId lies at (afileId, offset): a location
    // row of the stub version marked kLocationStubData (none is added where the version has a row
    // at that position already), and kIdxFurtherLocations on the version, which restore needs to
    // read its rows. 22 when the view has no such version. REQUIRES: the view is open for write.
    KeskError AddDataLocationForStubVersion(uint32_t afileId, uint64_t offset, uint64_t stubVersionId);
    // Carries items of earlier jobs into imageId: every live version whose data lies in one of
    // afileIds (any archive file when the list is empty) gets a copy born in imageId, unless its
    // node has a live version of imageId already. The copy keeps the data (archive file, offset,
    // GUID, sizes, flags, metadata); the older version ends in imageId. criteria (a list of
    // Indexing::IdxCommandCopyChildren) narrow the copy to the items below their folders, at any
    // depth or directly in them; null or empty: every item. copied may be null.
    KeskError CopySelectedChildren(const std::vector<uint32_t>& afileIds, uint32_t imageId, bool snap,
                                   const KeskMessageList* criteria, uint32_t* copied = nullptr);

    // Large files: the container file of the item's file-system extent (item field 8) is the
    // version of its version GUID or, without one, the newest version of its path born in imageId.
    // 22 when the extent names neither or names a folder, 2 when there is no such version.
    KeskError GetFSExtentContainerFileVersion(KeskCRef<Indexing::IdxItem> item, uint32_t imageId, uint32_t& nodeId,
                                              uint64_t& versionId);
    // Adds the extent's row to the container version found above: its archive file (by number, in
    // the container's installation and image, created when new), offset, flags and backup time.
    KeskError AddFSExtent(KeskCRef<Indexing::FSExtentItem> extent, uint32_t nodeId, uint64_t versionId);

    // Node ids, 0 when none.
    uint32_t NodeExists(const char* objectGuidBytes);
    uint32_t PathExists(const std::string& path);
    uint32_t DirectoryExists(const std::string& path);
    bool IsFolder(uint32_t nodeId);
    bool GetPathForDir(uint32_t nodeId, std::string& path);
    bool GetFullPathForFile(uint32_t nodeId, std::string& path);
    // The valid snapshot archive files among the keys of snapshots (archive-file id -> the
    // snapshot's record), ascending: those the common view holds as snapshots (archive-file flag
    // 2) that neither failed nor aged out. REQUIRES: the common view is set.
    template <class SnapInfo>
    KeskError GetValidSnapAfiles(std::vector<uint32_t>& ids, const std::map<uint32_t, SnapInfo>& snapshots) {
        std::vector<uint32_t> candidates;
        for (const auto& entry : snapshots) candidates.push_back(entry.first);
        return GetValidSnapAfiles(ids, candidates);
    }
    KeskError GetValidSnapAfiles(std::vector<uint32_t>& ids, const std::vector<uint32_t>& candidates);
    // The serialized metadata of a version; 2 when it has none.
    KeskError GetMetaDataVal(uint64_t versionId, std::string& value);
    // The browse-view links of this (link) view that concern paths: every node whose newest
    // version is a live view link (kViewLink) with a link record in its metadata, and whose path
    // is one of paths, lies above one or below one, compared a whole component at a time with
    // delimiter and the view's case rule. Each is added under its path, with its link record.
    // A link view holds few entries: they are found by a walk over the version table.
    KeskError FetchViewLinkRecords(const std::set<std::string>& paths, char delimiter,
                                   std::map<std::string, IdxMetadata::LinkMetadata>& links);
    // The name a node or version row's name id stands for (kNameIdOfNode); 2 when unknown.
    KeskError GetName(uint32_t nameId, std::string& name);
    // As GetName, without a copy where the name is kept: name views the kept name of a node row,
    // valid until the view's next read; a name read from a row goes into spare, which name views.
    KeskError GetName(uint32_t nameId, std::string& spare, std::string_view& name);
    // Names of node rows a search has just read, kept for GetName while the store's read snapshot
    // lasts: a find that sorts its matches by name then reads no node row again. Outside a read
    // snapshot nothing is kept.
    void KeepNodeNames(KeptNodeNames&& names);
    // Whether names kept now are kept (a read snapshot is held).
    bool KeepsNodeNames();
    // Hands over the names kept for the current read snapshot (none outside one): a reader that
    // orders by them after the snapshot takes them instead of copying them. GetName reads the rows
    // again from then on.
    KeptNodeNames TakeNodeNames();
    // The full path and base name of a version from its parent folder's node and its name id:
    // the parent's folder path, delim and the name; a version without a parent (the root) has its
    // name as its path. 2 when the name or the parent's folder path is unknown.
    KeskError GetPathAndBaseName(uint32_t parentId, uint32_t nameId, char delim, std::string& path,
                                 std::string& baseName);
    // Leaves the size of the folder version under the cursor in its application size. Folder
    // versions keep the total size of the live files below them as their application size, so
    // there is nothing to compute; validImages is accepted for the callers' sake.
    KeskError GetCurrentFolderSize(VersionTableCursor& /*folder*/, const Utils::BitMappedValue* /*validImages*/) {
        return KeskError();
    }

    // Folder sizes: a folder version keeps the total size of the live files below it as its
    // application size. Whether this view maintains them (switched off in its view cache).
    bool IsSizeCalcRequired() { return !GetViewCache()->IsSizeCalcDisabled(); }
    // Folder sizes live only in the folder versions' rows; no other copy is kept to clear.
    KeskError ClearCachedFolderSizes() { return KeskError(); }
    // The application size of the root folder's newest version. 2 when the root has no version.
    KeskError GetViewSize(uint64_t& size);
    // What this view's folder sizes were last made exact from, an opaque body of the caller's. It is
    // kept in the index, so it commits and rolls back with the sizes it describes; found is false
    // when none is kept. Whoever writes folder sizes another way forgets it.
    KeskError GetFolderSizeBasis(std::string& body, bool& found);
    KeskError SetFolderSizeBasis(const std::string& body);
    KeskError ForgetFolderSizeBasis();

    // The stored form of a path in this view (see the header comment).
    std::string NormalizePath(const std::string& path) const;

    // Data locations of a version: its own archive file and the rows of the location table for it.
    // A location is usable when the common view knows its archive file and the file is neither
    // failed nor aged (kAfileIdxFlagFailed, kAfileFlagAged); without a common view every location
    // is usable. None of these moves a cursor of the caller.
    //
    // Some location lies in validAfiles (null: any) and is usable, or failed with acceptFailed, or
    // aged with acceptAged.
    bool HasValidLocation(const VersionTableCursor& version, const Utils::BitMappedValue* validAfiles,
                          bool acceptFailed, bool acceptAged) {
        if (!version.IsOK()) return false;
        // A walk asks this of every version it reads. Most are valid by their own archive file, and
        // under a snapshot its state is mostly known already: that answer is given here.
        const SnapshotReads* reads = ReadsOfSnapshot();
        if (reads != nullptr) {
            const uint32_t afileId = version.GetAfileId();
            if (IsAcceptedState(reads->afileStates.Of(afileId), acceptFailed, acceptAged) &&
                (validAfiles == nullptr || validAfiles->isIdSet(afileId))) {
                return true;
            }
        }
        return HasValidLocationRead(version, validAfiles, acceptFailed, acceptAged);
    }
    // The version has a row of the location table (a data location recorded for it besides its own
    // archive file, as a stub's data location is) that lies in validAfiles (null: any) and is
    // usable, or failed with acceptFailed, or aged with acceptAged.
    bool HasValidLocationRecord(const VersionTableCursor& version, const Utils::BitMappedValue* validAfiles,
                                bool acceptFailed, bool acceptAged);
    // The first such row of the location table for the version that lies in validAfiles (null:
    // any) and whose archive file is usable: its archive file and offset. false when there is none.
    bool FindValidLocationRecord(const VersionTableCursor& version, const Utils::BitMappedValue* validAfiles,
                                 uint32_t& afileId, uint64_t& offset);
    // Whether the version under the cursor (its copy, as the caller may have changed it) can give
    // the data of a stub: a file that is neither a stub, nor a failed backup, nor a fake version.
    bool isDataVersionSuitableForStubbing(const VersionTableCursor& version) const;
    // Every usable location lies in afiles (null: any); false when no location is usable.
    bool AreAllValidLocationsInFilter(const VersionTableCursor& version, const Utils::BitMappedValue* afiles);
    // The id of the newest version of node whose order-by is not after timeBound; 0 when none.
    uint64_t GetLatestVersion(uint32_t node, uint64_t timeBound);
    // The latest version of each of nodes (ascending, unique), as GetLatestVersion with no time
    // bound gives it, read in one statement; in latest, in no particular order. A node without a
    // version adds none.
    KeskError GetLatestVersions(const std::vector<int64_t>& nodes, std::vector<uint64_t>& latest);
    // Positions cursor (of any version table: it is moved to this view's) on the newest version of
    // node whose order-by is not after timeBound and that has a location in validAfiles (null: any)
    // that is usable, or failed with acceptFailed, or aged with acceptAged. false, and cursor not
    // OK, when there is none.
    bool GetLatestValidVersion(uint32_t node, uint64_t timeBound, const Utils::BitMappedValue* validAfiles,
                               bool acceptFailed, bool acceptAged, VersionTableCursor& cursor);
    // The same, passing over the versions the version tests reject by their flags alone: erased by
    // the end user, failed, pseudo and fake versions.
    bool GetLatestValidVersionWithValidFlags(uint32_t node, uint64_t timeBound, const Utils::BitMappedValue* validAfiles,
                                             bool acceptFailed, bool acceptAged, VersionTableCursor& cursor);
    // found: some version of the view (live or deleted) lies in an archive file of afiles (an
    // empty bitmap admits every archive file). Reads on a cursor of its own. REQUIRES: the view
    // is open.
    KeskError AnyAfileExists(const Utils::BitMappedValue& afiles, bool& found);

    // The folders that lead to results (FSViewFilteredFolders.cpp). FindMatchingParents adds to
    // parents the folder node of every version of results. PopulateParentToChildDirNodesMap gives
    // every folder of folders, and every folder above one of them up to the root, an entry (an empty
    // list for a folder with no such child) listing, in ascending node id, its child folders that
    // are or lead to one of folders. A parent chain that loops ends at the first folder met again.
    KeskError FindMatchingParents(ResultSet& results, std::set<uint64_t>& parents);
    KeskError PopulateParentToChildDirNodesMap(const std::set<uint64_t>& folders,
                                               std::map<uint32_t, std::vector<uint32_t>>& childFolders);

    // What the location checks and the name searches read while it cannot change: whether the
    // location table has rows at all, the state of each archive file met, and the names a search
    // read (KeepNodeNames). That holds inside one read snapshot of the store, and inside its write
    // transaction until the connection changes a row or rolls some back (no other connection writes
    // meanwhile); names are kept in a read snapshot only.
    //
    // The state of each archive file met, kept by id. A walk asks it of every version it reads, so
    // ids below kDenseIds sit in a flat array as long as the highest one met; rarer larger ids sit in
    // a map. States are stored plus one: 0 is an archive file not read yet. Cleared, the array keeps
    // its room for the next snapshot.
    enum class AfileState : uint8_t { kUnknown, kUsable, kFailed, kAged };  // kUnknown: no such row
    class AfileStates {
    public:
        uint8_t Of(uint32_t afileId) const {
            if (afileId < m_dense.size()) return m_dense[afileId];
            return afileId < kDenseIds ? 0 : OfSparse(afileId);
        }
        void Keep(uint32_t afileId, uint8_t state);
        void Clear();

    private:
        static constexpr uint32_t kDenseIds = 1u << 20;
        uint8_t OfSparse(uint32_t afileId) const;
        std::vector<uint8_t> m_dense;
        std::map<uint32_t, uint8_t> m_sparse;
    };
    struct SnapshotReads {
        uint64_t snapshot = 0;    // the IndexStore::SnapshotSerial they were read under; 0: none
        uint64_t undoEpoch = 0;   // else the IndexStore::UndoEpoch of the write transaction ...
        int64_t changes = -1;     // ... and its IndexStore::ChangeCount then
        bool anyLocationRow = true;
        AfileStates afileStates;
        KeptNodeNames nodeNames;  // node id -> the name its row holds
        uint32_t lastFolderNode = 0;  // the folder whose path was read last, 0: none ...
        std::string lastFolderPath;   // ... and its path
    };

protected:
    std::vector<CTreeTableBase*> Tables() override {
        return {&m_versions, &m_nodes, &m_directories, &m_metadata, &m_stubs, &m_locations, &m_fsExtents};
    }
    std::shared_ptr<IndexStore> SharedStore(const std::string& dbDir) const override;
    void UseViewCache(DbViewCache& cache) override;

private:
    // Finds or creates the folder of path and its ancestors. A folder without an object GUID gets
    // objectGuid (16 bytes) when given, else the GUID of its path (case folded when foldCase), so
    // that a folder only ever seen as an ancestor is found by GUID like any other.
    KeskError EnsureDirectory(const std::string& path, uint32_t& nodeId, bool foldCase,
                              const std::string& objectGuid = {});
    // Whether the folder of path is known (remembered, or a row of the folder table): its node.
    bool FindFolder(const std::string& path, uint32_t& nodeId);
    // Makes the folder of path, not found, under the folder parentNodeId: its node (one of a file
    // of that path turned folder) and its folder row.
    KeskError MakeFolder(const std::string& path, uint32_t parentNodeId, bool foldCase, const std::string& objectGuid,
                         uint32_t& nodeId);
    // Moves the folder cursor, left on the last folder found with nothing written since, on to the
    // folder of path when it lies at most kFolderSteps rows further in the path order; false (the
    // cursor anywhere) otherwise. Only a row of exactly path's bytes is taken: any other answer is
    // the search's.
    bool StepToFolder(const std::string& path);
    KeskError AddChildNode(uint32_t parentNodeId, const std::string& base, const std::string& objectGuid,
                           bool isFolder, uint32_t& nodeId);
    // Adds the folder row of nodeId at path; a row there already is kept. The folder is then known
    // (NoteKnownFolder) when the row added holds path.
    KeskError AddDirectoryRow(uint32_t nodeId, uint32_t parentNodeId, const std::string& path);
    void SplitPath(const std::string& path, std::string& parent, std::string& base) const;
    KeskError MarkNewestLiveVersionDead(uint32_t nodeId, uint32_t imageId, uint64_t notAfter, bool& found);
    // Remembers the first version added under the store's current transaction.
    void NoteVersionAdded(uint64_t versionId);
    bool IsBornInCurrentTransaction(const VersionTableCursor& version, uint32_t imageId) const;
    // True when the image has an end time (browse counts its births and deaths).
    bool HasImageEnded(uint32_t imageId);
    KeskError DeleteBelow(uint32_t folderNode, uint32_t imageId, uint64_t deleteTime, uint32_t& folders,
                          uint32_t& files);

    CommonView* m_common = nullptr;
    std::string m_componentId;
    std::string m_viewId;
    VersionTable m_versions;
    SearchAccelerator m_modifiedTimeAccelerator{&m_versions};
    NodeTable m_nodes;
    DirectoryTable m_directories;
    MetaDataTable m_metadata;
    StubTable m_stubs;
    LocationTable m_locations;
    FSExtentTable m_fsExtents;
    // The node rows' own cursor for GetName, reading the name alone: the items of a folder were made
    // one after another, so a walk over them asks for node ids a few apart, which this cursor steps to.
    NodeTableCursor m_nameNode{&m_nodes};
    // The folder rows' own cursor for EnsureDirectory, reading the path alone: the path's index holds
    // it and the node (the row id), so a folder found by its path costs no read of its row. It stays
    // on the last folder found: a job that changes a file in folder after folder asks for folders
    // that follow one another in the path's order, which a step reaches for a fifth of a search.
    DirectoryTableCursor m_folderByPath{&m_directories};
    static constexpr int kFolderSteps = 2;
    // Where the store stood when the folder cursor was put on its row (its epoch of statements left
    // stepping, its count of changed rows): a step after any write is a search of its own, and the
    // search for the folder itself is cheaper.
    uint64_t m_folderCursorEpoch = 0;
    int64_t m_folderCursorChanges = -1;
    uint64_t m_addTransaction = 0;              // the store's transaction of m_firstVersionOfTransaction
    uint64_t m_firstVersionOfTransaction = 0;
    // Within the store's undo epoch (IndexStore::UndoEpoch): the folder the last item's path named
    // and the name of the node the last item was added to, which its version then takes.
    struct KnownFolder {
        uint64_t epoch = UINT64_MAX;
        std::string path;
        uint32_t node = 0;
        // The path as the folder's row holds it: in a case-insensitive view path may differ in case.
        std::string storedPath;
    } m_lastFolder;
    // Within the store's undo epoch, while no folder row is written but those noted: the folders
    // known last, each below the one before it, down to the last one noted. A walk that comes back
    // up the tree to a folder's next item finds the folder here without a search. Found by exactly
    // the path's bytes; at most kFolderChain of them.
    std::vector<KnownFolder> m_folderChain;
    uint64_t m_folderChainWrites = 0;  // the folder rows' writes (DirectoryTable::RowWrites) it holds for
    static constexpr size_t kFolderChain = 64;
    // The folder of path is node, its row holding storedPath; added tells that this row was just
    // written, as the one write since the last note.
    void NoteKnownFolder(const std::string& path, uint32_t node, const std::string& storedPath, bool added);
    const KnownFolder* KnownFolderOf(const std::string& path) const;
    struct KnownNode {
        uint64_t epoch = UINT64_MAX;
        uint32_t node = 0;
        uint32_t nameId = 0;
        uint32_t parent = 0;
        std::string name;  // as the node's row holds it
        // The node's object GUID, when it is its path's as a version's GUID hashes it
        // (NodeTable::AddedPathGuid): the node's version then hashes no path.
        bool pathGuidKnown = false;
        KeskMD5::Digest pathGuid{};
    } m_lastNode;
    void RememberNode(uint32_t node, uint32_t nameId, uint32_t parent, std::string_view name);
    // Within the undo epoch: the highest node this view made gives the next one without a search.
    struct MadeNodes {
        uint64_t epoch = UINT64_MAX;
        uint32_t highest = 0;
    } m_madeNodes;
    void NoteNodeMade(uint32_t nodeId);
    SnapshotReads m_snapshotReads;
    // m_snapshotReads of the store's current read snapshot or unchanged write transaction (started
    // afresh for another); null outside both. A walk asks it of every row it reads: the snapshot the
    // reads already hold is answered here.
    SnapshotReads* ReadsOfSnapshot() {
        const IndexStore* store = GetStore();
        if (store != nullptr && store->SnapshotSerial() != 0 && store->SnapshotSerial() == m_snapshotReads.snapshot) {
            return &m_snapshotReads;
        }
        return ReadsOfOtherSnapshot();
    }
    SnapshotReads* ReadsOfOtherSnapshot();
    // A state kept in AfileStates (0: none kept) that makes a location valid.
    static bool IsAcceptedState(uint8_t kept, bool acceptFailed, bool acceptAged) {
        return kept == static_cast<uint8_t>(AfileState::kUsable) + 1 ||
               (acceptFailed && kept == static_cast<uint8_t>(AfileState::kFailed) + 1) ||
               (acceptAged && kept == static_cast<uint8_t>(AfileState::kAged) + 1);
    }
    // HasValidLocation, reading what the snapshot's reads do not hold.
    bool HasValidLocationRead(const VersionTableCursor& version, const Utils::BitMappedValue* validAfiles,
                              bool acceptFailed, bool acceptAged);
};

}  // namespace I2
