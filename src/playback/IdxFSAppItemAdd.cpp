// Item add of the file-system application: a file or folder becomes a node and a version of its
// file-system view, an extent item a row of the extent view.
#include <atomic>
#include <charconv>
#include <string_view>

#include "base/IdxUtils.h"
#include "core/BackupTypes.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/ActionLogFormat.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/IndexingMessages.h"
#include "messages/MessageClasses.h"
#include "playback/FSItemRecords.h"

namespace I2 {


namespace {

bool IsOrphanedData(Indexing::IdxItem::CRef item) {
    if (!item.has(Indexing::IdxItem::kMetadata)) return false;
    const auto metadata = item.get(Indexing::IdxItem::kMetadata);
    const auto indexing = metadata.get(IdxMetadata::IdxMetaData::kIndexing);
    const auto orphan = indexing.get(IdxMetadata::IndexingMetadata::kOrphanInfo);
    return orphan.has(IdxMetadata::OrphanInfo::kOrphan) && orphan.get(IdxMetadata::OrphanInfo::kOrphan) != 0;
}

bool HasMimeChange(Indexing::IdxItem::CRef item) {
    // Most items carry no content metadata: an unset part is answered before reading through it.
    if (!item.has(Indexing::IdxItem::kMetadata)) return false;
    const auto metadata = item.get(Indexing::IdxItem::kMetadata);
    if (!metadata.has(IdxMetadata::IdxMetaData::kContent)) return false;
    return metadata.get(IdxMetadata::IdxMetaData::kContent).get(IdxMetadata::ContentMetadata::kMimeChanged) == 2;
}

bool IsAclIdText(std::string_view who) {
    size_t digits = who.size() > 1 && who[0] == '-' ? 1 : 0;
    if (digits == who.size()) return false;
    for (; digits < who.size(); ++digits) {
        if (who[digits] < '0' || who[digits] > '9') return false;
    }
    return true;
}

// The agent names who an entry of a security text is for by SID ("<SID>:<A|D>:<rwx>"); the index
// keeps entries by ACL id, the id a browse finds again from the requester's SIDs. Every SID named
// gets its ACL id here (made when new). Entries already carrying an id, and entries that are no
// entries at all, are kept as they are: the browse refuses a text it cannot read. Every item
// carries such a text: the entries are read in place and the new text written once, into out.
KeskError StoreAclIdsOfSecurityText(CommonView& common, std::string_view all, std::string& out) {
    out.clear();
    out.reserve(all.size());
    std::string sid;
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view entry = all.substr(start, end - start);
        const size_t permissions = entry.rfind(':');
        const size_t type = permissions == std::string_view::npos || permissions == 0
                                ? std::string_view::npos
                                : entry.rfind(':', permissions - 1);
        if (start > 0) out += ';';
        if (type != std::string_view::npos && type > 0 && !IsAclIdText(entry.substr(0, type))) {
            sid.assign(entry.substr(0, type));
            uint32_t id = 0;
            KeskError err = common.GenerateAclId(sid, id);
            if (err.IsError()) return err.Push(IDX_HERE);
            char digits[16];
            out.append(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
            out.append(entry.substr(type));
        } else {
            out.append(entry);
        }
        start = end + 1;
    }
    return KeskError();
}

// The security texts of the last two items' rewrites (StoreAclIdsOfSecurityText): the items of a
// folder mostly share their owner, group and permissions, and so their text, and a folder's text and
// its files' alternate where a walk meets a folder. A rewrite serves again while the ACL ids it names
// stand: inside the transaction it was made in, up to the next rollback (the store's undo epoch,
// unique across stores, moves on at both).
class SecurityTextRewrite {
public:
    // Points stored at the rewrite of text, made unless a kept one serves; stored stays valid
    // until the next call.
    KeskError Rewrite(CommonView& common, std::string_view text, const std::string*& stored) {
        const IndexStore* store = common.GetStore();
        const uint64_t epoch = store != nullptr && store->InTransaction() ? store->UndoEpoch() : kNoEpoch;
        for (int i : {m_newest, 1 - m_newest}) {
            const Kept& kept = m_kept[i];
            if (epoch != kNoEpoch && kept.epoch == epoch && kept.text == text) {
                m_newest = i;
                stored = &kept.stored;
                return KeskError();
            }
        }
        // The older is written over: its strings keep their room.
        m_newest = 1 - m_newest;
        Kept& kept = m_kept[m_newest];
        kept.epoch = kNoEpoch;  // a failed rewrite leaves nothing to serve again
        KeskError err = StoreAclIdsOfSecurityText(common, text, kept.stored);
        if (err.IsError()) return err.Push(IDX_HERE);
        kept.text.assign(text);
        kept.epoch = epoch;
        stored = &kept.stored;
        return KeskError();
    }

private:
    static constexpr uint64_t kNoEpoch = UINT64_MAX;
    struct Kept {
        uint64_t epoch = kNoEpoch;
        std::string text;    // as the item carried it
        std::string stored;  // with its SIDs' ACL ids
    };
    Kept m_kept[2];
    int m_newest = 0;
};

std::string ViewComponentName(Indexing::DbComponent::CRef component) {
    return component.get(Indexing::DbComponent::kComponentId);
}

}  // namespace

KeskError IdxFSApp::AddItem(unsigned int imageId, const std::string& view, const std::string& component,
                            Indexing::IdxItem::Ref item, PlayBackDebugInfo& counters) {
    if (item.has(Indexing::IdxItem::kFsItem)) {
        FSView* fsView = nullptr;
        KeskError err = OpenFsView(view, component, fsView);
        if (err.IsError()) return err.Push(IDX_HERE);
        return AddFSItem(fsView, view, imageId, item, counters, nullptr);
    }
    if (item.has(Indexing::IdxItem::kExtent)) {
        ExtentView* extentView = nullptr;
        KeskError err = OpenExtentView(view, component, extentView, true);
        if (err.IsError()) return err.Push(IDX_HERE);
        return AddExtentItem(extentView, imageId, item);
    }
    if (item.has(Indexing::IdxItem::kFsExtentItem)) {
        FSView* fsView = nullptr;
        KeskError err = OpenFsView(view, component, fsView);
        if (err.IsError()) return err.Push(IDX_HERE);
        return AddFSExtentItem(fsView, imageId, item);
    }
    return KeskError();
}

// Orphaned data: the stubs that point at this data version can no longer count on it and are
// resolved again; in the item's own component, or in every component of its view.
static KeskError UnresolveStubsOfOrphanedData(IdxFSApp& app, FSView* fsView, const std::string& view,
                                              const std::string& versionGuid, const std::string& path,
                                              const db_params_t& dbParams) {
    const std::string guidBytes = FSItemRecords::GuidBytes(versionGuid);
    if (guidBytes.empty()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Invalid version GUID [%s] of orphaned data for path [%s]",
                                       versionGuid.c_str(), path.c_str());
    }
    const int32_t setting = std::atomic_ref<int32_t>(IdxFSApp::m_regkeyEnableCrossComponentUnresolve).load();
    if (setting == 0) {
        KeskError err = fsView->MarkAllStubsAsNotResolvedForGUID(guidBytes.data(), versionGuid, path);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }
    DbCache* cache = nullptr;
    KeskError err = IdxCTreeDbManager::Instance()->GetDbCache(dbParams, cache);
    if (err.IsError()) return err.Push(IDX_HERE);
    Indexing::DbView viewInfo;
    (void)cache->GetViewInfo(view, viewInfo);  // a view without components leaves the list empty
    for (auto component :
         viewInfo.get(Indexing::DbView::kComponents)) {
        const std::string name = ViewComponentName(component);
        FSView* target = fsView;
        const bool ownComponent = name == fsView->getComponentId();
        if (!ownComponent) {
            err = app.OpenFsView(view, name, target);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        KeskError marked = target->MarkAllStubsAsNotResolvedForGUID(guidBytes.data(), versionGuid, path);
        if (!ownComponent) {
            err = app.CloseDbView(view, name);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        if (marked.IsError()) return marked.Push(IDX_HERE);
    }
    return KeskError();
}

KeskError IdxFSApp::AddFSItem(FSView* fsView, const std::string& view, unsigned int imageId, Indexing::IdxItem::Ref item,
                              PlayBackDebugInfo& counters, unsigned int* nodeIdOut) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (!item.has(Indexing::IdxItem::kFsItem)) return KeskError();
    if (fsView == nullptr || fsView->GetCommonView() == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No open view to add the item to");
    }
    // The view stores the normalised path: the item is edited in place.
    Indexing::FSItem::Ref fsItem = item.edit(Indexing::IdxItem::kFsItem);
    const uint32_t backupType = [this] {
        auto* job = dynamic_cast<BackupJobInfo*>(GetJobInfoObject());
        return job != nullptr ? job->GetBkpType() : 0u;
    }();
    const uint32_t orbinNumber = GetJobInfoObject() != nullptr ? GetJobInfoObject()->GetOrbinNumber() : 0;
    const bool isFolder = (fsItem.get(Indexing::FSItem::kFlags) & 0x1) != 0;
    const char delim = getDelimiter();
    const bool caseSensitive = getIsCaseSensitive();
    uint32_t nodeId = 0;
    uint32_t parentNodeId = 0;
    uint32_t afileId = 0;

    KeskError err = fsView->GetCommonView()->GetOrCreateAfileId(
        static_cast<uint64_t>(fsItem.get(Indexing::FSItem::kAfileNumber)), orbinNumber, imageId, afileId);
    if (err.IsError()) return err.Push(IDX_HERE);

    // The item carries the path as the view stores it. Most paths arrive in that form: the item's
    // own text serves, written again only where fixing changes it. A message's fields stay where
    // they are while others are set, so the reference holds until the item is done.
    {
        // Fixing only drops trailing delimiters: a text that keeps its length is its own fixed form.
        const std::string& given = fsItem.get(Indexing::FSItem::kPath);
        if (!fsItem.has(Indexing::FSItem::kPath) || Utils::FixedLength(given, delim) != given.size()) {
            fsItem.set(Indexing::FSItem::kPath, Utils::FixPath(given, delim));
        }
    }
    const std::string& path = fsItem.get(Indexing::FSItem::kPath);

    if ((backupType & kBackupTypeSyntheticFull) != 0 && !isFolder) {
        if (IsOrphanedData(item)) {
            const std::string versionGuid = fsItem.get(Indexing::FSItem::kVersionGuid);
            m_logger.DebugLvl(4, fn,
                              "Received orphaned data for path [%s] GUID [%s]. Marking all stubs for this data version "
                              "as unresolved.",
                              path.c_str(), versionGuid.c_str());
            fsItem.set(Indexing::FSItem::kObjectGuid, FSItemRecords::ObjectGuidOf(path, caseSensitive, delim));
            const size_t last = path.rfind(delim);
            if (last != std::string::npos) {
                const std::string parent = last == 0 ? std::string(1, delim) : path.substr(0, last);
                fsItem.set(Indexing::FSItem::kParentGuid, FSItemRecords::ObjectGuidOf(parent, caseSensitive, delim));
            }
            err = UnresolveStubsOfOrphanedData(*this, fsView, view, versionGuid, path, m_dbParams);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        err = CheckAndSetMissingGuidsForItem(fsItem, fsView);
        if (err.IsError()) return err.Push(IDX_HERE);
    }

    // The texts an item is taken apart into are made in the thread's room for them, which keeps
    // its size from one item to the next (an item is added on one thread, and its add starts no
    // other).
    struct ItemRoom {
        std::string parent;
        std::string base;
        std::string objectGuid;
        std::string parentGuid;
        FSVersionItem version;
        SecurityTextRewrite security;
    };
    thread_local ItemRoom room;
    std::string& parent = room.parent;
    std::string& base = room.base;
    FSItemRecords::SplitItemPath(path, delim, parent, base);
    if (parent.empty()) parent.assign(1, delim);
    if (base.empty()) {
        base.assign(1, delim);
        parent.clear();  // the root
    }
    // A GUID the item carries (or the lookup above found) stays; a missing one is the path's. Each
    // text is read as bytes once. A derived GUID goes to the store only: nothing reads the item's
    // GUID texts after its add, and writing them back cost as much as deriving them.
    auto keepOrDerive = [&](auto field, const std::string& of, std::string& bytes) {
        FSItemRecords::GuidBytesInto(fsItem.get(field), bytes);
        if (bytes.empty()) FSItemRecords::ObjectGuidBytesOf(of, caseSensitive, delim, bytes);
    };
    const std::string& objectGuid = room.objectGuid;
    const std::string& parentGuid = room.parentGuid;
    keepOrDerive(Indexing::FSItem::kObjectGuid, path, room.objectGuid);
    if (parent.empty()) {
        FSItemRecords::GuidBytesInto(fsItem.get(Indexing::FSItem::kParentGuid), room.parentGuid);
    } else {
        keepOrDerive(Indexing::FSItem::kParentGuid, parent, room.parentGuid);
    }

    // The version's GUID is read before the node is written, so that the places the GUID sets will
    // probe for the item are fetched meanwhile.
    const bool troxGuid = FSItemRecords::ReadVersionGuid(fsItem, room.version.versionGuid);
    fsView->ExpectItem(objectGuid, room.version.versionGuid);
    bool isNewNode = false;
    err = fsView->AddNode(imageId, afileId, static_cast<uint32_t>(fsItem.get(Indexing::FSItem::kBackupTime)), path, parent, base,
                          objectGuid, parentGuid, delim, caseSensitive, isFolder, nodeId, parentNodeId, isNewNode);
    if (err.IsError()) return err.Push(IDX_HERE);

    if (!IsSecondaryView(view)) {
        if (isNewNode) {
            ++counters.addedFiles;
        } else if (!isFolder && (backupType & kBackupTypeSyntheticFull) == 0) {
            ++counters.modifiedFiles;
        }
        if (HasMimeChange(item)) ++counters.mimeTypeChanges;
    }
    m_logger.DebugLvl(6, fn, "Added Node for path [%s], node [%u], parentNode [%u]", path.c_str(), nodeId,
                      parentNodeId);

    if (item.has(Indexing::IdxItem::kMetadata)) {
        auto metadata = item.edit(Indexing::IdxItem::kMetadata);
        if (metadata.has(IdxMetadata::IdxMetaData::kSecurity)) {
            auto security = metadata.edit(IdxMetadata::IdxMetaData::kSecurity);
            const std::string* stored = nullptr;
            err = room.security.Rewrite(*fsView->GetCommonView(), security.get(IdxMetadata::SecurityMetadata::kSecurity),
                                        stored);
            if (err.IsError()) return err.Push(IDX_HERE);
            security.set(IdxMetadata::SecurityMetadata::kSecurity, *stored);
        }
    }
    const KeskMessageBase* metadata =
        item.has(Indexing::IdxItem::kMetadata) ? &item.get(Indexing::IdxItem::kMetadata).message() : nullptr;
    FSItemRecords::MakeVersionItemOfReadGuid(fsItem, metadata, troxGuid, room.version);
    err = fsView->AddVersionWithNodeLock(imageId, afileId, nodeId, parentNodeId, base, room.version,
                                         (backupType & kBackupTypeFlag0x1) != 0,
                                         (backupType & kBackupTypeSyntheticFull) != 0, isNewNode);
    if (err.IsError()) {
        // One refused version fails its log only: the database stays open and whole, and the log
        // is played again once the cause is gone.
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                       "Can't add version record for node [%d] and parent [%d] versionguid [%s] path "
                                       "[%s] err [%s]",
                                       static_cast<int>(nodeId), static_cast<int>(parentNodeId),
                                       fsItem.get(Indexing::FSItem::kVersionGuid).c_str(), path.c_str(), err.GetText().c_str());
    }
    if (nodeIdOut != nullptr) *nodeIdOut = nodeId;

    if ((fsItem.get(Indexing::FSItem::kFlags) & 0x200) != 0) {
        DbCache* cache = nullptr;
        err = IdxCTreeDbManager::Instance()->GetDbCache(m_dbParams, cache);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = cache->SetStubPresentStatus(1);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

KeskError IdxFSApp::CheckAndSetMissingGuidsForItem(Indexing::FSItem::Ref fsItem, FSView* fsView) {
    if (fsView == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No item or view given");
    if (!fsItem.get(Indexing::FSItem::kParentGuid).empty() || !fsItem.get(Indexing::FSItem::kObjectGuid).empty()) return KeskError();

    const std::string versionGuid = FSItemRecords::GuidBytes(fsItem.get(Indexing::FSItem::kVersionGuid));
    VersionTableCursor* version =
        versionGuid.empty() ? nullptr
                            : fsView->GetVersionTable()->SearchByVersionGuid(versionGuid.data(), versionGuid.size(),
                                                                             kCompareExact);
    if (version != nullptr && version->IsOK()) {
        const uint32_t nodeId = version->GetNodeId();
        const uint32_t parentNodeId = version->GetParentId();
        NodeTableCursor* node = fsView->GetNodeTable()->SearchByNodeId(nodeId, kCompareExact);
        if (!node->IsOK()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to find node table entry for node [%u]", nodeId);
        }
        fsItem.set(Indexing::FSItem::kObjectGuid, FSItemRecords::GuidText(node->GetObjectGuid()));
        if (parentNodeId != 0) {
            node = fsView->GetNodeTable()->SearchByNodeId(parentNodeId, kCompareExact);
            if (!node->IsOK()) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to find node table entry for node [%u]",
                                               parentNodeId);
            }
            fsItem.set(Indexing::FSItem::kParentGuid, FSItemRecords::GuidText(node->GetObjectGuid()));
        }
        return KeskError();
    }

    const char delim = getDelimiter();
    const bool caseSensitive = getIsCaseSensitive();
    const std::string path = Utils::FixPath(fsItem.get(Indexing::FSItem::kPath), delim);
    fsItem.set(Indexing::FSItem::kObjectGuid, FSItemRecords::ObjectGuidOf(path, caseSensitive, delim));
    std::string parent;
    std::string base;
    Utils::SplitParentBaseName(path, delim, parent, base);
    if (!parent.empty() && !base.empty()) {
        fsItem.set(Indexing::FSItem::kParentGuid, FSItemRecords::ObjectGuidOf(parent, caseSensitive, delim));
    }
    return KeskError();
}

KeskError IdxFSApp::AddExtentItem(ExtentView* extentView, unsigned int, Indexing::IdxItem::CRef item) {
    if (extentView == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No item or view given");
    const auto extent = item.get(Indexing::IdxItem::kExtent);
    ExtentNodeItem node;
    node.extentId = static_cast<uint32_t>(extent.get(Indexing::IdxExtent::kExtentId));
    node.size = static_cast<uint64_t>(extent.get(Indexing::IdxExtent::kSize));
    node.afileNumber = static_cast<uint64_t>(extent.get(Indexing::IdxExtent::kAfileNumber));
    node.orbinNumber = GetJobInfoObject() != nullptr ? GetJobInfoObject()->GetOrbinNumber() : 0;
    node.offset = static_cast<uint64_t>(extent.get(Indexing::IdxExtent::kOffset));
    // The extent's backup time travels as its bitwise complement; an item without one has none.
    node.backupTime = extent.has(Indexing::IdxExtent::kBackupTime)
                          ? ~static_cast<uint64_t>(extent.get(Indexing::IdxExtent::kBackupTime))
                          : 0;
    node.crc = static_cast<int32_t>(extent.get(Indexing::IdxExtent::kCrc));
    // The checksum travels as 32 hexadecimal characters; any other text leaves the row without one.
    unsigned char checksum[16] = {};
    if (Utils::md5_str_to_bytes(extent.get(Indexing::IdxExtent::kChecksum).c_str(), checksum)) {
        node.extentCrc.assign(reinterpret_cast<const char*>(checksum), sizeof checksum);
    }
    if (item.has(Indexing::IdxItem::kMetadata) &&
        item.get(Indexing::IdxItem::kMetadata).message().SerializeBinary(node.metadata) != 0) {
        node.metadata.clear();
    }
    if (extentView->AddExtentNode(node).IsError()) {
        // The item names what failed better than the store's text does.
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Can't add item [%s] in the the extent db",
                                       item.message().AsString().c_str());
    }
    return KeskError();
}

KeskError IdxFSApp::AddFSExtentItem(FSView* fsView, unsigned int imageId, Indexing::IdxItem::CRef item) {
    if (!item.has(Indexing::IdxItem::kFsExtentItem)) return KeskError();
    if (fsView == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    uint32_t containerNode = 0;
    uint64_t containerVersion = 0;
    KeskError err = fsView->GetFSExtentContainerFileVersion(item, imageId, containerNode, containerVersion);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = fsView->AddFSExtent(item.get(Indexing::IdxItem::kFsExtentItem), containerNode, containerVersion);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
