// Items of extents and index-log items: the browse item of an extent-view row, the index-log
// items of a version row and of an extent row, and the extent items of a large file (one per
// row of the file-system extent table, or the whole-file extent of a regular file).

#include "base/IdxUtils.h"
#include "base/OrbinIdMapper.h"
#include "indexdb/IndexTables.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "indexdb/RestoreOrder.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/KeskEntitiesMessages.h"
#include "results/FSAppResponseFormatter.h"

namespace I2 {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseOptions;
using databrowse::BrowseRequest;
using IdxMetadata::IdxMetaData;

using namespace VersionFlags;
// Bit 15 (0x8000) of an extent row's flags. Only a row with this bit has its metadata looked up
// when its browse item is built.
constexpr uint16_t kExtentFlagMetadata = 1u << 15;
// The restore order an extent item asks for.
constexpr unsigned short kExtentRestoreOrder = 8;
// Item masks of the whole-file extent.
constexpr int64_t kMaskWholeFileExtent = 0x800;
constexpr int64_t kMaskFolder = 0x10;
constexpr int64_t kMaskAclOnlyOfFile = 0x4000;

// The browse item of an extent row and the extent items of a file both take their names from here,
// so one extent number gives the same name in either answer.
std::string ExtentName(uint64_t number) {
    char buffer[64] = {};
    return Utils::ExtentNameConverter::Extent_dec_to_base32_v2(number, buffer, 8);
}

// An option counts when it is set and not zero.
bool OptionSet(const BrowseRequest* request, const KeskIntField<BrowseOptions>& option) {
    // A formatter may hold a null request. Every option then counts as off, so the optional fields
    // are simply left out.
    if (request == nullptr) return false;
    const auto options = request->get(BrowseRequest::kOptions);
    return options.has(option) && options.get(option) != 0;
}

// The archive-file row holds only the installation's number. It is translated to the id here, and
// the installation entity inside the advanced part is edited in place.
void SetInstallation(KeskRef<BrowseDataAdvanced> advanced, uint32_t orbinNumber) {
    advanced.edit(BrowseDataAdvanced::kInstallation)
        .set(KeskEntities::InstallationEntity::kInstallationId, Utils::OrbinIdMapper().numberToId(orbinNumber));
}

}  // namespace

// Follows the row to its archive file and from there to that file's image. Both lookups come
// before the first write, so a 1001 from either leaves the item as the caller passed it.
KeskError FSAppResponseFormatter::FormResponseItem(ExtentView* view, ExtentTableCursor& cursor, BrowseData& item) {
    CommonView* common = view->GetCommonView();
    ArchiveFileTableCursor* afile = common->GetArchiveFileTable()->SearchByAfileId(cursor.GetAfileId(), kCompareExact);
    if (!afile->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Can't find afile info for afileId [%d]",
                                       static_cast<int>(cursor.GetAfileId()));
    }
    // Everything needed from the archive-file row is copied out here, so nothing below depends on
    // that cursor once the image table is searched.
    const uint64_t afileNumber = afile->GetAfileNumber();
    const uint32_t group = afile->GetGroup();
    const uint32_t orbinNumber = afile->GetOrbinNumber();
    const uint32_t imageId = afile->GetImageId();
    ImageTableCursor* image = common->GetImageTable()->SearchByImageId(imageId, kCompareExact);
    if (!image->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Can't find image info for imageId [%d]",
                                       static_cast<int>(imageId));
    }
    // The flag is written only when the lowest bit of the image type is set. Otherwise it stays
    // unset, which is not the same as an explicit 0.
    if (image->GetType() & 0x1) item.edit(BrowseData::kFlags).set(databrowse::BrowseItemFlags::kFlag23, 1);
    KeskRef<BrowseDataAdvanced> advanced = item.edit(BrowseData::kAdvanced);
    advanced.set(BrowseDataAdvanced::kAfileNumber, static_cast<int64_t>(afileNumber));
    advanced.set(BrowseDataAdvanced::kAfileGroup, group);
    advanced.set(BrowseDataAdvanced::kOffset, static_cast<int64_t>(cursor.GetOffset()));
    SetInstallation(advanced, orbinNumber);
    // The CRC and the checksum go out only when the request asks for them, each by its own option.
    // The index-log item built by FormExtentItem carries both regardless.
    if (OptionSet(m_request, BrowseOptions::kCrc)) advanced.set(BrowseDataAdvanced::kCrc, cursor.GetCrc());
    if (OptionSet(m_request, BrowseOptions::kChecksum)) {
        advanced.set(BrowseDataAdvanced::kChecksum, GuidText(cursor.GetExtentCrc()));
    }
    // A row of the extent view has no folder above it, so path and name are the same text.
    // FormExtentResponseItem, by contrast, puts a base path in front.
    const std::string name = ExtentName(cursor.GetExtentId());
    item.set(BrowseData::kPath, name);
    item.set(BrowseData::kName, name);
    // The metadata record is found under the extent row's own id. It is optional: a null value, or
    // bytes that do not unserialize (a non-zero result), leave the item without metadata and the
    // call still succeeds.
    if (cursor.GetFlags() & kExtentFlagMetadata) {
        MetaDataTableCursor* row = view->GetMetaDataTable()->SearchByVersionId(cursor.GetId(), kCompareExact);
        IdxMetaData metadata;
        const std::string* value = row->ValueRead();
        if (value != nullptr && metadata.UnserializeBinary(value->data(), value->size()) == 0) {
            item.edit(BrowseData::kAdvanced).set(BrowseDataAdvanced::kMetadata, metadata);
        }
    }
    return KeskError();
}

KeskError FSAppResponseFormatter::FormExtentItem(ExtentView*, ExtentTableCursor& cursor, Indexing::IdxItem& item) {
    KeskRef<Indexing::IdxExtent> extent = item.edit(Indexing::IdxItem::kExtent);
    // The item gets the bitwise complement of the stored value, so a row holding ~T yields T. The
    // complement is taken in the getter's own type and widened afterwards. With a 32-bit unsigned
    // getter, widening first would set the upper 32 bits of the result.
    extent.set(Indexing::IdxExtent::kBackupTime, static_cast<int64_t>(~cursor.GetBackupTime()));
    extent.set(Indexing::IdxExtent::kCrc, cursor.GetCrc());
    // The same 32 hexadecimal characters the browse item carries, read from exactly the 16 bytes.
    extent.set(Indexing::IdxExtent::kChecksum, GuidText(cursor.GetExtentCrc()));
    extent.set(Indexing::IdxExtent::kExtentId, cursor.GetExtentId());
    extent.set(Indexing::IdxExtent::kOffset, static_cast<int64_t>(cursor.GetOffset()));
    // Going through uint32_t keeps the low 32 bits and makes the result non-negative: the pattern
    // 0x80000000 comes out as 2147483648, whatever the signedness of the getter.
    extent.set(Indexing::IdxExtent::kSize, static_cast<int64_t>(static_cast<uint32_t>(cursor.GetSize())));
    return KeskError();
}

// Works in the order path, row fields, GUIDs, metadata. If the path cannot be resolved the item is
// untouched, but a node lookup that fails later returns 1001 with the path, time, size and flags
// already set, so a caller must not use the item after an error.
KeskError FSAppResponseFormatter::FormFSItem(FSView* view, VersionTableCursor& cursor, Indexing::IdxItem& item,
                                             bool skipMetadata) {
    std::string path;
    // Name id 0 marks a version whose path is that of its own directory node. Any other version is
    // resolved from its parent and name ids. The base name is an output the call requires, and it
    // is not used further.
    if (cursor.GetNameId() == 0) {
        if (!view->GetPathForDir(cursor.GetNodeId(), path)) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find Path for directory node [%u]",
                                           cursor.GetNodeId());
        }
    } else {
        std::string baseName;
        KeskError err = view->GetPathAndBaseName(cursor.GetParentId(), cursor.GetNameId(), m_delimiter, path, baseName);
        if (err.IsError()) return err.Push(IDX_HERE);
        path = Utils::FixPath(path, m_delimiter);
    }
    const uint32_t flags = cursor.GetFlags();
    {
        // The reference lives only in this block. Each later write to the file-system item takes a
        // fresh edit().
        KeskRef<Indexing::FSItem> fsItem = item.edit(Indexing::IdxItem::kFsItem);
        fsItem.set(Indexing::FSItem::kPath, path);
        // The cast to uint32_t keeps times from 2^31 seconds on positive: 0x80000000 becomes
        // 2147483648 instead of a negative number.
        fsItem.set(Indexing::FSItem::kMtime, static_cast<int64_t>(static_cast<uint32_t>(cursor.GetMtime())));
        fsItem.set(Indexing::FSItem::kSize, static_cast<int64_t>(cursor.GetAppSize()));
        fsItem.set(Indexing::FSItem::kFlags, flags);
    }
    // The version row knows its file or folder only by node id. The object GUID is held in the
    // node row, hence this search.
    NodeTableCursor* node = view->GetNodeTable()->SearchByNodeId(cursor.GetNodeId(), kCompareExact);
    if (!node->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find node table record for NodeId %u",
                                       cursor.GetNodeId());
    }
    item.edit(Indexing::IdxItem::kFsItem).set(Indexing::FSItem::kObjectGuid, GuidText(node->GetObjectGuid()));
    // With kTroxGuid set, the text is "trox_" followed by the 32 hexadecimal characters, 37 in
    // all; otherwise it is the 32 alone. Readers of the index log have to accept both forms.
    item.edit(Indexing::IdxItem::kFsItem)
        .set(Indexing::FSItem::kVersionGuid,
             ((flags & kTroxGuid) ? "trox_" : "") + GuidText(cursor.GetVersionGuid()));
    // Parent id 0 means there is no parent, and the parent GUID then stays unset. The object GUID
    // has already been taken from the node row above, so this second search of the same table may
    // move its cursor.
    if (cursor.GetParentId() != 0) {
        NodeTableCursor* parent = view->GetNodeTable()->SearchByNodeId(cursor.GetParentId(), kCompareExact);
        if (!parent->IsOK()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find node table record for NodeId %u",
                                           cursor.GetParentId());
        }
        item.edit(Indexing::IdxItem::kFsItem).set(Indexing::FSItem::kParentGuid, GuidText(parent->GetObjectGuid()));
    }
    // Both the caller's choice and the row's index flag must allow the metadata. A value that is
    // null or does not unserialize is passed over without an error.
    if (!skipMetadata && (cursor.GetIdxFlags() & kIdxMetadata) != 0) {
        MetaDataTableCursor* row = view->GetMetaDataTable()->SearchByVersionId(cursor.GetVersionId(), kCompareExact);
        IdxMetaData metadata;
        const std::string* value = row->ValueRead();
        if (value != nullptr && metadata.UnserializeBinary(value->data(), value->size()) == 0) {
            // The access-control text has to be converted before the record goes into the item, so
            // that the item carries the converted form.
            DeNormalizeAcl(view, metadata);
            item.set(Indexing::IdxItem::kMetadata, metadata);
        }
    }
    return KeskError();
}

// Shared by the two extent builders below, which differ in where the number, archive file, offset
// and mask come from. basePath is only read, although it is taken by non-const reference.
KeskError FSAppResponseFormatter::FormExtentResponseItem(FSView* view, uint64_t extentNumber, uint32_t afileId,
                                                         uint64_t offset, std::string& basePath, int64_t itemMask,
                                                         BrowseData& item) {
    const std::string name = ExtentName(extentNumber);
    // A mask of 0 means no restore flags: the field is left unset, not written as 0.
    if (itemMask != 0) item.edit(BrowseData::kAdvanced).set(BrowseDataAdvanced::kRestoreFlags, itemMask);
    // The delimiter is the view's own, not m_delimiter, and one is inserted every time, so
    // basePath is expected without a trailing one. With '/' and base "/a/b" the path is "/a/b/"
    // plus the extent name.
    item.set(BrowseData::kPath, basePath + view->GetDelimiter() + name);
    item.set(BrowseData::kName, name);
    ArchiveFileTableCursor* afile =
        view->GetCommonView()->GetArchiveFileTable()->SearchByAfileId(afileId, kCompareExact);
    if (!afile->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to find archive file table cursor for afile [%u]",
                                       afileId);
    }
    KeskRef<BrowseDataAdvanced> advanced = item.edit(BrowseData::kAdvanced);
    advanced.set(BrowseDataAdvanced::kAfileNumber, static_cast<int64_t>(afile->GetAfileNumber()));
    advanced.set(BrowseDataAdvanced::kAfileGroup, afile->GetGroup());
    advanced.set(BrowseDataAdvanced::kOffset, static_cast<int64_t>(offset));
    SetInstallation(advanced, afile->GetOrbinNumber());
    // Added last, so an item whose archive file was not found does not carry a restore order.
    AppendRestoreItemFlag(item, RESTORE_ORDER_KEY_NAME, RestoreFlagValue(kExtentRestoreOrder));
    return KeskError();
}

// The number, archive file and offset come from the extent row itself. The mask is 0, so these
// items have no restore flags, unlike the whole-file extent.
KeskError FSAppResponseFormatter::FormFSExtentResponseItem(FSView* view, FSExtentTableCursor& cursor,
                                                           std::string& basePath, BrowseData& item) {
    KeskError err = FormExtentResponseItem(view, cursor.GetExtentId(), cursor.GetAfileId(), cursor.GetOffset(),
                                           basePath, 0, item);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// There is no extent row to read here: the archive file and offset are those of the version row,
// and the extent number is fixed at 0.
KeskError FSAppResponseFormatter::FormFSExtentResponseItemForRegularFile(FSView* view, VersionTableCursor& cursor,
                                                                         std::string& basePath, BrowseData& item) {
    // A version without kFolder gets 0x800 | 0x4000 = 0x4800, and one with kFolder also gets 0x10,
    // making 0x4810. The mask is therefore never 0, and the restore flags are always written.
    const int64_t mask =
        kMaskWholeFileExtent | ((cursor.GetFlags() & kFolder) ? kMaskFolder : 0) | kMaskAclOnlyOfFile;
    KeskError err = FormExtentResponseItem(view, 0, cursor.GetAfileId(), cursor.GetOffset(), basePath, mask, item);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
