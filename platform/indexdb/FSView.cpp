#include "indexdb/FSView.h"

#include "base/IdxUtils.h"
#include "base/KeskMD5.h"
#include "indexdb/CommonView.h"
#include "indexdb/DamagedIndex.h"
#include "indexdb/IndexStore.h"
#include "indexdb/NodeObjectGuids.h"
#include "indexdb/ResultSet.h"
#include "messages/MessageClasses.h"

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace I2 {

void FSView::SetCommonView(CommonView* common) {
    m_common = common;
    m_versions.DeriveGuidsWithJobsOf(common == nullptr ? nullptr : common->GetImageTable());
}

void FSView::UseViewCache(DbViewCache& cache) {
    m_versions.ShareGuidSet(cache.GuidSet(kVersionGuidColumn));
    m_nodes.ShareGuidSet(cache.GuidSet(kObjectGuidColumn));
    m_nodes.ShareAddedChildren(cache.AddedNodeChildren());
}

std::shared_ptr<IndexStore> FSView::SharedStore(const std::string& dbDir) const {
    return StoreOfView(m_common, dbDir);
}

std::string FSView::NormalizePath(const std::string& path) const {
    const char delim = GetDelimiter();
    std::string fixed = path;
    while (fixed.size() > 1 && fixed.back() == delim) fixed.pop_back();
    if (fixed.empty()) fixed.assign(1, delim);
    return fixed;
}

void FSView::SplitPath(const std::string& path, std::string& parent, std::string& base) const {
    const char delim = GetDelimiter();
    const std::string root(1, delim);
    size_t at = path.rfind(delim);
    if (at == std::string::npos || at == 0) {
        parent = root;
        base = at == 0 ? path.substr(1) : path;
        return;
    }
    parent = path.substr(0, at);
    base = path.substr(at + 1);
}

KeskError FSView::AddDirectoryRow(uint32_t nodeId, uint32_t parentNodeId, const std::string& path) {
    DirectoryTableCursor* record = m_directories.NewRecord();
    record->SetNodeId(nodeId);
    record->SetParentId(parentNodeId);
    record->SetPath(path);
    int rc = m_directories.AddRecord();
    if (rc != kAddRecordAdded && rc != kAddRecordKeyExists) {
        return TableFailure(IDX_HERE, m_directories, "add a directory");
    }
    if (rc == kAddRecordAdded) NoteKnownFolder(path, nodeId, path, true);
    return KeskError();
}

void FSView::NoteKnownFolder(const std::string& path, uint32_t node, const std::string& storedPath, bool added) {
    const uint64_t epoch = CurrentUndoEpoch();
    const uint64_t writes = m_directories.RowWrites();
    if (!m_folderChain.empty() &&
        (m_folderChain.back().epoch != epoch || m_folderChainWrites + (added ? 1 : 0) != writes)) {
        m_folderChain.clear();
    }
    m_folderChainWrites = writes;
    if (epoch == UINT64_MAX) return;
    // Only the folders above path stay.
    const char delimiter = GetDelimiter();
    auto isAbove = [&](const std::string& above) {
        if (above.size() == 1 && above[0] == delimiter) return path.size() > 1 && path[0] == delimiter;
        return path.size() > above.size() && path[above.size()] == delimiter &&
               path.compare(0, above.size(), above) == 0;
    };
    while (!m_folderChain.empty() && !isAbove(m_folderChain.back().path)) m_folderChain.pop_back();
    if (m_folderChain.size() >= kFolderChain) m_folderChain.erase(m_folderChain.begin());
    m_folderChain.push_back(KnownFolder{epoch, path, node, storedPath});
}

const FSView::KnownFolder* FSView::KnownFolderOf(const std::string& path) const {
    if (m_folderChain.empty() || !Remembers(m_folderChain.back().epoch) ||
        m_directories.RowWrites() != m_folderChainWrites) {
        return nullptr;
    }
    for (auto known = m_folderChain.rbegin(); known != m_folderChain.rend(); ++known) {
        if (known->path == path) return &*known;
    }
    return nullptr;
}

KeskError FSView::AddChildNode(uint32_t parentNodeId, const std::string& base, const std::string& objectGuid,
                               bool isFolder, uint32_t& nodeId) {
    // The name stays in the node's row only: a names table keyed by the name would take a write at
    // a random place for every new name. The node's id is the next one SQLite would give, read as
    // the insert will see the table (after a read snapshot of this connection ends).
    if (m_nodes.GetStore() != nullptr) m_nodes.GetStore()->BeforeWrite();
    if (Remembers(m_lastFolder.epoch) && m_lastFolder.node == parentNodeId) {
        m_nodes.NoteFolderPath(parentNodeId, m_lastFolder.storedPath);
    }
    const uint64_t next =
        (Remembers(m_madeNodes.epoch) ? uint64_t{m_madeNodes.highest} : m_nodes.GetHighestRowId()) + 1;
    uint32_t nameId = 0;
    if (next < kNameIdOfNode) {
        nameId = static_cast<uint32_t>(next) | kNameIdOfNode;
    } else if (m_common != nullptr && m_common->IsOpen()) {
        KeskError err = m_common->GenerateUniqueId(base, nameId);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    NodeTableCursor* record = m_nodes.NewRecord();
    if (next < kNameIdOfNode) record->SetNodeId(static_cast<uint32_t>(next));
    record->SetParentId(parentNodeId);
    record->SetNameId(nameId);
    record->SetName(base);
    record->SetObjectGuid(objectGuid);
    record->SetIsFolder(isFolder ? 1 : 0);
    if (m_nodes.AddRecord() != kAddRecordAdded) return TableFailure(IDX_HERE, m_nodes, "add a node");
    nodeId = record->GetNodeId();
    RememberNode(nodeId, nameId, parentNodeId, base);
    if (const KeskMD5::Digest* pathGuid = m_nodes.AddedPathGuid(nodeId); pathGuid != nullptr) {
        m_lastNode.pathGuidKnown = true;
        m_lastNode.pathGuid = *pathGuid;
    }
    NoteNodeMade(nodeId);
    // The GUID is at hand: the commit's merge need not read the node back and derive it.
    KeskError err = m_nodes.NoteNodeAdded(nodeId, objectGuid);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void FSView::RememberNode(uint32_t node, uint32_t nameId, uint32_t parent, std::string_view name) {
    m_lastNode.epoch = CurrentUndoEpoch();
    m_lastNode.node = node;
    m_lastNode.nameId = nameId;
    m_lastNode.parent = parent;
    m_lastNode.name.assign(name);
    m_lastNode.pathGuidKnown = false;
}

void FSView::NoteNodeMade(uint32_t nodeId) {
    const uint64_t epoch = CurrentUndoEpoch();
    if (m_madeNodes.epoch != epoch) m_madeNodes.highest = nodeId;
    m_madeNodes.epoch = epoch;
    m_madeNodes.highest = std::max(m_madeNodes.highest, nodeId);
}

KeskError FSView::EnsureDirectory(const std::string& path, uint32_t& nodeId, bool foldCase,
                                  const std::string& objectGuid) {
    if (FindFolder(path, nodeId)) return KeskError();
    // The folders missing above path, up to the deepest one found, are made from the top down in a
    // loop: a path nested thousands of folders deep takes no more stack than a shallow one.
    const std::string root(1, GetDelimiter());
    std::vector<std::string> missing{path};
    uint32_t parentNodeId = 0;
    while (missing.back() != root) {
        std::string parent;
        std::string base;
        SplitPath(missing.back(), parent, base);
        if (FindFolder(parent, parentNodeId)) break;
        missing.push_back(std::move(parent));
    }
    for (size_t i = missing.size(); i-- > 0;) {
        KeskError err = MakeFolder(missing[i], parentNodeId, foldCase, i == 0 ? objectGuid : std::string(), nodeId);
        if (err.IsError()) return err.Push(IDX_HERE);
        parentNodeId = nodeId;
    }
    return KeskError();
}

bool FSView::FindFolder(const std::string& path, uint32_t& nodeId) {
    if (Remembers(m_lastFolder.epoch) && m_lastFolder.path == path) {
        nodeId = m_lastFolder.node;
        return true;
    }
    if (const KnownFolder* known = KnownFolderOf(path); known != nullptr) {
        nodeId = known->node;
        m_lastFolder = *known;
        return true;
    }
    if (!StepToFolder(path)) {
        m_folderByPath.ReadOnlyColumns({DirectoryTableCursor::kNode, DirectoryTableCursor::kPath});
        m_directories.Search(m_folderByPath, DirectoryTable::kByPath, {KeyValue(path)}, kCompareExact);
    }
    if (const IndexStore* store = GetStore(); store != nullptr) {
        m_folderCursorEpoch = store->LiveEpoch();
        m_folderCursorChanges = store->ChangeCount();
    }
    if (!m_folderByPath.IsOK()) return false;
    nodeId = m_folderByPath.GetNodeId();
    m_lastFolder = KnownFolder{CurrentUndoEpoch(), path, nodeId, m_folderByPath.GetPath()};
    NoteKnownFolder(path, nodeId, m_lastFolder.storedPath, false);
    return true;
}

KeskError FSView::MakeFolder(const std::string& path, uint32_t parentNodeId, bool foldCase,
                             const std::string& objectGuid, uint32_t& nodeId) {
    std::string base = path;
    if (path != std::string(1, GetDelimiter())) {
        std::string parent;
        SplitPath(path, parent, base);
    }
    const std::string guid = objectGuid.empty() ? PathGuidBytes(path, foldCase, GetDelimiter()) : objectGuid;
    NodeTableCursor* node = m_nodes.IsKnownAbsent(parentNodeId, base)
                                ? nullptr
                                : m_nodes.SearchByParentName(parentNodeId, base, kCompareExact);
    if (node != nullptr && node->IsOK()) {
        // A path first seen as a file that now has children becomes a folder.
        nodeId = node->GetNodeId();
        bool changed = false;
        if (node->GetIsFolder() == 0) {
            node->SetIsFolder(1);
            changed = true;
        }
        const bool guidGiven = !node->HasObjectGuid() && !guid.empty();
        if (guidGiven) {
            node->SetObjectGuid(guid);
            changed = true;
        }
        if (changed && node->UpdateRecord() != 0) return TableFailure(IDX_HERE, m_nodes, "mark a node as folder");
        if (guidGiven) {
            KeskError err = m_nodes.NoteObjectGuidGiven(nodeId, guid);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    } else {
        KeskError err = AddChildNode(parentNodeId, base, guid, true, nodeId);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    KeskError err = AddDirectoryRow(nodeId, parentNodeId, path);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError FSView::AddNode(uint32_t, uint32_t, uint64_t, const std::string& path, const std::string& parent,
                          const std::string& base, const std::string& objectGuid, const std::string& parentGuid,
                          char, bool caseSensitive, bool isFolder, uint32_t& nodeId, uint32_t& parentNodeId,
                          bool& isNewNode) {
    if (!IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", GetPath().c_str());
    // Playback hands over paths already normalised: those are read in place, not copied.
    const bool normalized = !path.empty() && (path.size() == 1 || path.back() != GetDelimiter());
    std::string normalizedCopy;
    if (!normalized) normalizedCopy = NormalizePath(path);
    const std::string& fixed = normalized ? path : normalizedCopy;
    isNewNode = false;
    if (fixed == std::string(1, GetDelimiter())) {
        parentNodeId = 0;
        bool existed = DirectoryExists(fixed) != 0;
        KeskError err = EnsureDirectory(fixed, nodeId, !caseSensitive, objectGuid);
        if (err.IsError()) return err.Push(IDX_HERE);
        isNewNode = !existed;
        return KeskError();
    }
    // The parent and name playback gives are read in place when whole: only a parent with a
    // trailing delimiter, or a missing part, is made anew.
    const bool partsGiven = !parent.empty() && !base.empty() && (parent.size() == 1 || parent.back() != GetDelimiter());
    std::string madeParent;
    std::string madeBase;
    if (!partsGiven) {
        madeParent = parent.empty() ? std::string() : NormalizePath(parent);
        madeBase = base;
        if (madeParent.empty() || madeBase.empty()) SplitPath(fixed, madeParent, madeBase);
    }
    const std::string& parentPath = partsGiven ? parent : madeParent;
    const std::string& baseName = partsGiven ? base : madeBase;
    KeskError err = EnsureDirectory(parentPath, parentNodeId, !caseSensitive, parentGuid);
    if (err.IsError()) return err.Push(IDX_HERE);

    NodeTableCursor* node = m_nodes.IsKnownAbsent(parentNodeId, baseName)
                                ? nullptr
                                : m_nodes.SearchByParentName(parentNodeId, baseName, kCompareExact);
    if (node != nullptr && node->IsOK()) {
        nodeId = node->GetNodeId();
        bool changed = false;
        const bool guidGiven = !node->HasObjectGuid() && !objectGuid.empty();
        if (guidGiven) {
            node->SetObjectGuid(objectGuid);
            changed = true;
        }
        if (isFolder && node->GetIsFolder() == 0) {
            node->SetIsFolder(1);
            changed = true;
        }
        if (changed && node->UpdateRecord() != 0) return TableFailure(IDX_HERE, m_nodes, "update a node");
        RememberNode(nodeId, node->GetNameId(), node->GetParentId(), node->GetName());
        if (guidGiven) {
            err = m_nodes.NoteObjectGuidGiven(nodeId, objectGuid);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    } else {
        err = AddChildNode(parentNodeId, baseName, objectGuid, isFolder, nodeId);
        if (err.IsError()) return err.Push(IDX_HERE);
        isNewNode = true;
    }
    if (isFolder) {
        err = AddDirectoryRow(nodeId, parentNodeId, fixed);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

KeskError FSView::AddVersionWithNodeLock(uint32_t imageId, uint32_t afileId, uint32_t nodeId, uint32_t parentNodeId,
                                         const std::string&, const FSVersionItem& item, bool, bool, bool,
                                         uint64_t* versionId) {
    if (!item.versionGuid.empty()) {
        VersionTableCursor* existing = m_versions.GetCursor();
        m_versions.SearchByVersionGuid(*existing, item.versionGuid);
        if (existing->IsOK()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1012, "A version with this GUID exists already (version [%llu])",
                                           static_cast<unsigned long long>(existing->GetVersionId()));
        }
    }
    // The node's row, as this view last wrote or read it: the version takes its name, and the
    // check whether the version's GUID is the one it derives takes its parent and name.
    if (!Remembers(m_lastNode.epoch) || m_lastNode.node != nodeId) {
        NodeTableCursor* node = m_nodes.SearchByNodeId(nodeId, kCompareExact);
        if (!node->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1012, "No node [%u] to add a version to", nodeId);
        RememberNode(nodeId, node->GetNameId(), node->GetParentId(), node->GetName());
    }
    const uint32_t nameId = m_lastNode.nameId;
    // The folder the item's path named is most often the node's parent: its path is at hand for the
    // GUID the version derives, where a job of few items per folder would read it again per item.
    const bool parentKnown = Remembers(m_lastFolder.epoch) && m_lastFolder.node == m_lastNode.parent;

    VersionTableCursor* record = m_versions.NewRecord();
    record->SetNodeId(nodeId);
    record->SetParentId(parentNodeId);
    record->SetNameId(nameId);
    record->SetAfileId(afileId);
    record->SetOffset(item.offset);
    record->SetAppSize(item.appSize);
    record->SetDiskSize(item.diskSize);
    record->SetMtime(item.mtime);
    record->SetCtime(item.ctime);
    record->SetFlags(item.flags);
    record->SetIdxFlags(item.idxFlags);
    record->SetOrderBy(item.backupTime);
    record->SetBirthImage(imageId);
    record->SetVersionGuid(item.versionGuid);
    if (m_versions.AddRecordOfKnownNode({nodeId, m_lastNode.parent, m_lastNode.name,
                                         parentKnown ? &m_lastFolder.storedPath : nullptr,
                                         m_lastNode.pathGuidKnown ? &m_lastNode.pathGuid : nullptr}) != kAddRecordAdded) {
        return TableFailure(IDX_HERE, m_versions, "add a version");
    }
    const uint64_t newId = record->GetVersionId();
    NoteVersionAdded(newId);
    // The GUID is at hand: the next search by version GUID need not read the row back.
    KeskError err = m_versions.NoteVersionAdded(newId, item.versionGuid);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!item.metadata.empty()) {
        MetaDataTableCursor* meta = m_metadata.NewRecord();
        meta->SetVersionId(newId);
        meta->SetValue(item.metadata);
        if (m_metadata.AddRecord() != kAddRecordAdded) return TableFailure(IDX_HERE, m_metadata, "add metadata");
    }
    if ((item.flags & VersionFlags::kStub) != 0 && item.stubDataGuid.size() == 16) {
        StubTableCursor* stub = m_stubs.NewRecord();
        stub->SetVersionId(newId);
        stub->SetDataGuid(item.stubDataGuid);
        stub->SetStubType(item.stubType);
        if (m_stubs.AddRecord() != kAddRecordAdded) return TableFailure(IDX_HERE, m_stubs, "add a stub");
    }
    if (versionId != nullptr) *versionId = newId;
    return KeskError();
}

void FSView::NoteVersionAdded(uint64_t versionId) {
    const IndexStore* store = GetStore();
    if (store == nullptr || !store->InTransaction() || m_addTransaction == store->TransactionSerial()) return;
    m_addTransaction = store->TransactionSerial();
    m_firstVersionOfTransaction = versionId;
}

bool FSView::IsBornInCurrentTransaction(const VersionTableCursor& version, uint32_t imageId) const {
    const IndexStore* store = GetStore();
    return version.GetBirthImage() == imageId && store != nullptr && store->InTransaction() &&
           m_addTransaction == store->TransactionSerial() && version.GetVersionId() >= m_firstVersionOfTransaction;
}

bool FSView::HasImageEnded(uint32_t imageId) {
    // Only a job the common view knows can be unfinished: without the view, or for an image it
    // does not hold, the image is taken as ended.
    if (m_common == nullptr || !m_common->IsOpen()) return true;
    ImageTableCursor* image = m_common->GetImageTable()->SearchByImageId(imageId, kCompareExact);
    return image == nullptr || !image->IsOK() || image->GetEndTime() != 0;
}

KeskError FSView::MarkNewestLiveVersionDead(uint32_t nodeId, uint32_t imageId, uint64_t notAfter, bool& found) {
    found = false;
    auto cursor = m_versions.NewCursor();
    m_versions.Search(*cursor, VersionTable::kByNodeOrderBy, {nodeId, notAfter}, kCompareNextDown);
    for (; cursor->IsOK() && cursor->GetNodeId() == nodeId; (*cursor)++) {
        // Deletes are applied at the end of their log: a version this log added came after the
        // delete (a delete and a re-add of one path) and stays.
        if (IsBornInCurrentTransaction(*cursor, imageId)) continue;
        // Browse counts a birth or a death only once its image has ended. A version born in an
        // image that never ended (a killed or failed job) supersedes nothing: it is ended too and
        // the walk goes on to the version that browse shows.
        const uint32_t birth = cursor->GetBirthImage();
        const uint32_t death = cursor->GetDeathImage();
        const bool birthCounts = birth == imageId || HasImageEnded(birth);
        const bool deathCounts = death != 0 && (death == imageId || HasImageEnded(death));
        if (!deathCounts) {
            cursor->SetDeathImage(imageId);
            if (cursor->UpdateRecord() != 0) return TableFailure(IDX_HERE, m_versions, "mark a version deleted");
            found = found || birthCounts;
        }
        // The versions older than the one browse shows were superseded by it: a delete sent
        // again never reaches them.
        if (birthCounts) return KeskError();
    }
    if (cursor->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_versions, "read versions");
    return KeskError();
}

KeskError FSView::DeleteVersion(uint32_t imageId, uint32_t& nodeId, const FSVersionItem& item, bool& isFolder,
                                uint32_t& foldersDeleted, uint32_t& filesDeleted, bool) {
    isFolder = false;
    if (nodeId == 0 && !item.versionGuid.empty()) {
        VersionTableCursor* version =
            m_versions.SearchByVersionGuid(item.versionGuid.data(), item.versionGuid.size(), kCompareExact);
        if (version->IsOK()) nodeId = version->GetNodeId();
    }
    if (nodeId == 0) return KeskError();
    isFolder = IsFolder(nodeId);
    bool found = false;
    KeskError err = MarkNewestLiveVersionDead(nodeId, imageId, UINT64_MAX, found);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (found) ++(isFolder ? foldersDeleted : filesDeleted);
    return KeskError();
}

KeskError FSView::DeleteBelow(uint32_t folderNode, uint32_t imageId, uint64_t deleteTime, uint32_t& folders,
                              uint32_t& files) {
    // The folders still to walk are kept in a list, not on the stack: a tree nested thousands of
    // folders deep is deleted as a shallow one is. A node has one parent, so a sound tree meets each
    // folder once; one met again means nodes that name each other as parents.
    std::unordered_set<uint32_t> met{folderNode};
    std::vector<uint32_t> pending{folderNode};
    auto child = m_nodes.NewCursor();
    while (!pending.empty()) {
        const uint32_t folder = pending.back();
        pending.pop_back();
        m_nodes.Search(*child, NodeTable::kByParentName, {folder}, kCompareFirstPart);
        for (; child->IsOK() && child->GetParentId() == folder; (*child)++) {
            const uint32_t childId = child->GetNodeId();
            const bool childIsFolder = child->GetIsFolder() != 0;
            // Only folders are walked, so only a folder can be met again.
            if (childIsFolder && !met.insert(childId).second) {
                const IndexStore* store = GetStore();
                return DamagedIndexError(IDX_HERE, store != nullptr ? store->GetDbDir() : GetPath(),
                                         "the parents of node [" + std::to_string(childId) + "] loop");
            }
            bool found = false;
            KeskError err = MarkNewestLiveVersionDead(childId, imageId, deleteTime, found);
            if (err.IsError()) return err.Push(IDX_HERE);
            if (found) ++(childIsFolder ? folders : files);
            if (childIsFolder) pending.push_back(childId);
        }
        if (child->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_nodes, "read child nodes");
    }
    return KeskError();
}

KeskError FSView::DeleteChildren(uint32_t imageId, ResultSet& folders, uint32_t& foldersDeleted,
                                 uint32_t& filesDeleted, bool, uint64_t deleteTime) {
    for (uint64_t folder : folders.Ids()) {
        KeskError err = DeleteBelow(static_cast<uint32_t>(folder), imageId, deleteTime, foldersDeleted, filesDeleted);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

uint32_t FSView::NodeExists(const char* objectGuidBytes) {
    NodeTableCursor* cursor = m_nodes.SearchByObjectGuid(objectGuidBytes, 16, kCompareExact);
    return cursor->IsOK() ? cursor->GetNodeId() : 0;
}

uint32_t FSView::DirectoryExists(const std::string& path) {
    DirectoryTableCursor* cursor = m_directories.SearchByPath(NormalizePath(path), kCompareExact);
    return cursor->IsOK() ? cursor->GetNodeId() : 0;
}

uint32_t FSView::PathExists(const std::string& path) {
    const std::string fixed = NormalizePath(path);
    if (uint32_t dir = DirectoryExists(fixed)) return dir;
    if (fixed == std::string(1, GetDelimiter())) return 0;
    std::string parent;
    std::string base;
    SplitPath(fixed, parent, base);
    uint32_t parentNode = DirectoryExists(parent);
    if (parentNode == 0) return 0;
    NodeTableCursor* cursor = m_nodes.SearchByParentName(parentNode, base, kCompareExact);
    return cursor->IsOK() ? cursor->GetNodeId() : 0;
}

bool FSView::IsFolder(uint32_t nodeId) {
    NodeTableCursor* cursor = m_nodes.SearchByNodeId(nodeId, kCompareExact);
    return cursor->IsOK() && cursor->GetIsFolder() != 0;
}

bool FSView::GetPathForDir(uint32_t nodeId, std::string& path) {
    // The items of a page mostly share one folder: its path is read once under a snapshot.
    SnapshotReads* reads = ReadsOfSnapshot();
    if (reads != nullptr && nodeId != 0 && reads->lastFolderNode == nodeId) {
        path = reads->lastFolderPath;
        return true;
    }
    DirectoryTableCursor* cursor = m_directories.SearchByNodeId(nodeId, kCompareExact);
    if (!cursor->IsOK()) return false;
    path = cursor->GetPath();
    if (reads != nullptr) {
        reads->lastFolderNode = nodeId;
        reads->lastFolderPath = path;
    }
    return true;
}

bool FSView::GetFullPathForFile(uint32_t nodeId, std::string& path) {
    if (GetPathForDir(nodeId, path)) return true;
    NodeTableCursor* node = m_nodes.SearchByNodeId(nodeId, kCompareExact);
    if (!node->IsOK()) return false;
    const std::string base = node->GetName();
    std::string parent;
    if (!GetPathForDir(node->GetParentId(), parent)) return false;
    const char delim = GetDelimiter();
    path = parent == std::string(1, delim) ? parent + base : parent + delim + base;
    return true;
}

KeskError FSView::GetPathAndBaseName(uint32_t parentId, uint32_t nameId, char delim, std::string& path,
                                     std::string& baseName) {
    KeskError err = GetName(nameId, baseName);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (parentId == 0) {
        path = baseName;
        return KeskError();
    }
    std::string parent;
    if (!GetPathForDir(parentId, parent)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No folder path for node [%u]", parentId);
    }
    path = parent == std::string(1, delim) ? parent + baseName : parent + delim + baseName;
    return KeskError();
}

KeskError FSView::AnyAfileExists(const Utils::BitMappedValue& afiles, bool& found) {
    found = false;
    if (!IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", GetPath().c_str());
    if (afiles.isEmpty()) {
        found = GetNumVersions() > 0;
        return KeskError();
    }
    // The versions of one archive file are found by their run of ids, without a scan of the view.
    auto cursor = m_versions.NewCursor();
    for (uint64_t afileId = 0; afileId < afiles.getMaxSize() && afileId <= UINT32_MAX; ++afileId) {
        if (!afiles.isIdSet(afileId)) continue;
        m_versions.Search(*cursor, VersionTable::kByAfile, {afileId}, kCompareExact);
        if (cursor->IsOK()) {
            found = true;
            return KeskError();
        }
        if (cursor->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_versions, "read versions");
    }
    return KeskError();
}

KeskError FSView::GetName(uint32_t nameId, std::string& name) {
    std::string_view found;
    KeskError err = GetName(nameId, name, found);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (found.data() != name.data()) name.assign(found);
    return KeskError();
}

KeskError FSView::GetName(uint32_t nameId, std::string& spare, std::string_view& name) {
    if ((nameId & kNameIdOfNode) != 0) {
        // A cursor of its own: callers may be walking the node table on the table's cursor. Items
        // walked newest first ask for their names by descending id.
        const uint32_t nodeId = nameId & ~kNameIdOfNode;
        if (!m_snapshotReads.nodeNames.Empty()) {
            // Asking starts the reads afresh when the snapshot the names held for has ended.
            const SnapshotReads* reads = ReadsOfSnapshot();
            if (reads != nullptr && reads->snapshot != 0 && reads->nodeNames.Find(nodeId, name)) return KeskError();
        }
        const bool descending = m_nameNode.IsOK() && nodeId < m_nameNode.GetNodeId();
        if (!m_nodes.SeekId(m_nameNode, NodeTable::kById, nodeId, descending)) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No node holds name [%u]", nameId);
        }
        spare = m_nameNode.GetName();
        name = spare;
        return KeskError();
    }
    if (m_common == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "View [%s] has no common view", GetPath().c_str());
    KeskError err = m_common->GetSIValueForId(nameId, spare);
    if (err.IsError()) return err.Push(IDX_HERE);
    name = spare;
    return KeskError();
}

void FSView::KeepNodeNames(KeptNodeNames&& names) {
    SnapshotReads* reads = ReadsOfSnapshot();
    if (reads == nullptr || reads->snapshot == 0) return;
    if (reads->nodeNames.Empty()) {
        reads->nodeNames = std::move(names);
    } else {
        reads->nodeNames.Add(names);
    }
}

KeptNodeNames FSView::TakeNodeNames() {
    SnapshotReads* reads = ReadsOfSnapshot();
    if (reads == nullptr || reads->snapshot == 0) return KeptNodeNames();
    return std::move(reads->nodeNames);
}

bool FSView::KeepsNodeNames() {
    const SnapshotReads* reads = ReadsOfSnapshot();
    return reads != nullptr && reads->snapshot != 0;
}

KeskError FSView::GetMetaDataVal(uint64_t versionId, std::string& value) {
    MetaDataTableCursor* cursor = m_metadata.SearchByVersionId(versionId, kCompareExact);
    if (!cursor->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No metadata for version [%llu]",
                                       static_cast<unsigned long long>(versionId));
    }
    const std::string* read = cursor->ValueRead();
    if (read == nullptr) return TableFailure(IDX_HERE, m_metadata, "read metadata");
    value = *read;
    return KeskError();
}

KeskError FSView::MarkAllStubsAsNotResolvedForGUID(const char* dataGuid, const std::string&, const std::string&,
                                                   uint32_t* marked) {
    uint32_t count = 0;
    auto stub = m_stubs.NewCursor();
    m_stubs.Search(*stub, StubTable::kByVersionGuidId, {KeyValue(dataGuid, 16)}, kCompareFirstPart);
    for (; stub->IsOK() && stub->GetDataGuid() == std::string(dataGuid, 16); (*stub)++) {
        if (stub->GetStubType() != kStubResolved) continue;
        stub->SetStubType(kStubPotentiallyDangling);
        if (stub->UpdateRecord() != 0) return TableFailure(IDX_HERE, m_stubs, "mark a stub unresolved");
        ++count;
    }
    if (stub->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_stubs, "read stubs");
    if (marked != nullptr) *marked = count;
    return KeskError();
}

namespace {

// The folders whose direct children a copy selects: each criterion's folder (the root when it
// names none) and, unless it asks for direct children only, every folder below it. A folder the
// view does not hold selects nothing. No criteria at all select every version (all = true).
void FoldersOfCriteria(FSView& view, const KeskMessageList* criteria, std::set<uint32_t>& folders, bool& all) {
    all = criteria == nullptr || criteria->empty();
    using Criterion = Indexing::IdxCommandCopyChildren;
    DirectoryTable* directories = view.GetDirectoryTable();
    for (size_t i = 0; criteria != nullptr && i < criteria->size(); ++i) {
        const Criterion::CRef criterion((*criteria)[i]);
        std::string path = criterion.get(Criterion::kPath);
        if (path.empty()) path.assign(1, view.GetDelimiter());
        const uint32_t folder = view.DirectoryExists(path);
        if (folder == 0 || !folders.insert(folder).second) continue;
        if (criterion.get(Criterion::kNonRecursive) != 0) continue;
        std::vector<uint32_t> pending{folder};
        while (!pending.empty()) {
            const uint32_t parent = pending.back();
            pending.pop_back();
            DirectoryTableCursor* child = directories->SearchByParentNodeId(parent, kCompareExact);
            for (; child->IsOK() && child->GetParentId() == parent; (*child)++) {
                if (child->GetNodeId() != parent && folders.insert(child->GetNodeId()).second) {
                    pending.push_back(child->GetNodeId());
                }
            }
        }
    }
}

// The version GUID of a copy of a version into an image: a lookup by version GUID must find one
// version, so the copy cannot keep its source's; derived from both, so that a copy made again
// (a commit replayed after a crash) gets the same GUID. No GUID stays no GUID.
std::string CopiedVersionGuid(const std::string& sourceGuid, uint32_t imageId) {
    if (sourceGuid.empty()) return sourceGuid;
    KeskMD5 digest;
    digest.Update(sourceGuid.data(), sourceGuid.size());
    const unsigned char image[4] = {static_cast<unsigned char>(imageId), static_cast<unsigned char>(imageId >> 8),
                                    static_cast<unsigned char>(imageId >> 16),
                                    static_cast<unsigned char>(imageId >> 24)};
    digest.Update(image, sizeof(image));
    const KeskMD5::Digest bytes = digest.Final();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

KeskError FSView::CopySelectedChildren(const std::vector<uint32_t>& afileIds, uint32_t imageId, bool,
                                       const KeskMessageList* criteria, uint32_t* copied) {
    if (!IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", GetPath().c_str());
    const std::set<uint32_t> wanted(afileIds.begin(), afileIds.end());
    std::set<uint32_t> folders;
    bool allVersions = false;
    FoldersOfCriteria(*this, criteria, folders, allVersions);
    // Chosen first, written after: the walk must not meet the copies it makes.
    std::vector<uint64_t> chosen;
    std::set<uint32_t> nodesOfImage;
    auto version = m_versions.NewCursor();
    m_versions.ScanOrder(*version, VersionTable::kByNodeOrderBy, 0);
    for (; version->IsOK(); (*version)++) {
        if (version->GetDeathImage() != 0) continue;
        if (version->GetBirthImage() == imageId) {
            nodesOfImage.insert(version->GetNodeId());
            continue;
        }
        if (!wanted.empty() && wanted.count(version->GetAfileId()) == 0) continue;
        if (!allVersions && folders.count(version->GetParentId()) == 0) continue;
        chosen.push_back(version->GetVersionId());
    }
    if (version->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_versions, "read versions");

    uint32_t count = 0;
    for (uint64_t id : chosen) {
        m_versions.Search(*version, VersionTable::kById, {id}, kCompareExact);
        if (!version->IsOK() || nodesOfImage.count(version->GetNodeId()) != 0) continue;
        VersionTableCursor* record = m_versions.NewRecord();
        for (int column = VersionTableCursor::kNode; column <= VersionTableCursor::kGuid; ++column) {
            record->SetInt(column, version->GetInt(column));
            record->SetBytes(column, version->GetBytes(column));
        }
        record->SetVersionGuid(CopiedVersionGuid(version->GetVersionGuid(), imageId));
        record->SetBirthImage(imageId);
        record->SetDeathImage(0);
        if (m_versions.AddRecord() != kAddRecordAdded) return TableFailure(IDX_HERE, m_versions, "copy a version");
        const uint64_t copyId = record->GetVersionId();
        std::string metadata;
        if (GetMetaDataVal(id, metadata).IsSuccess()) {
            MetaDataTableCursor* meta = m_metadata.NewRecord();
            meta->SetVersionId(copyId);
            meta->SetValue(metadata);
            if (m_metadata.AddRecord() != kAddRecordAdded) return TableFailure(IDX_HERE, m_metadata, "copy metadata");
        }
        version->SetDeathImage(imageId);
        if (version->UpdateRecord() != 0) return TableFailure(IDX_HERE, m_versions, "end a copied version");
        nodesOfImage.insert(version->GetNodeId());
        ++count;
    }
    if (copied != nullptr) *copied = count;
    return KeskError();
}

}  // namespace I2
