#include "framework/ActionLogCommands.h"

#include <cstdio>
#include <cstdlib>

#include "framework/ActionLogFormat.h"
#include "messages/MessageClasses.h"
#include "messages/MessageRegistry.h"

namespace I2::ActionLogCommands {

namespace {

using namespace ActionLogFormat;

[[noreturn]] void MissingDefinition(const KeskMessageBase& message, const char* what, uint32_t key) {
    std::fprintf(stderr, "action-log builder: class [0x%08x] %s has no field %s [%u] in the message registry\n",
                 message.getTagID(), message.getClassName().c_str(), what, key);
    std::abort();
}

const KeskFieldInfo& FieldByNumber(const KeskMessageBase& message, uint32_t number, KeskFieldKind kind) {
    const KeskClassInfo* info = message.getClassInfo();
    const KeskFieldInfo* field = info ? info->FieldByNumber(number) : nullptr;
    if (field == nullptr || field->kind != kind) MissingDefinition(message, "number", number);
    return *field;
}

const KeskClassInfo& ElementClass(const KeskMessageBase& message, const KeskFieldInfo& field) {
    const KeskClassInfo* element = MessageRegistry::Instance().FindByHash(field.elementClassHash);
    if (element == nullptr) MissingDefinition(message, "element class of number", field.number);
    return *element;
}

void SetTextIfAny(KeskMessageBase& message, uint32_t number, const std::string& value) {
    if (!value.empty()) SetText(message, number, value);
}

KeskMessageBase NewCommand(int64_t type) {
    KeskMessageBase command(kIdxCommandClassHash);
    SetInt(command, 1, type);
    return command;
}

// The command's item (field 2), marked set.
KeskMessageBase& ItemOf(KeskMessageBase& command) { return SubObject(command, 2); }

void SetExtentItem(KeskMessageBase& extent, const ExtentItemSpec& spec) {
    SetInt(extent, 1, spec.extentId);
    SetInt(extent, 2, spec.size);
    SetInt(extent, 3, spec.archiveFileNumber);
    SetInt(extent, 4, spec.offset);
    SetInt(extent, 5, static_cast<int64_t>(~static_cast<uint64_t>(spec.backupTime)));
    SetInt(extent, 6, spec.crc);
    SetTextIfAny(extent, 7, spec.checksum);
}

}  // namespace

void SetInt(KeskMessageBase& message, uint32_t number, int64_t value) {
    const KeskFieldInfo& f = FieldByNumber(message, number, KeskFieldKind::Int64);
    message.setint64(f.number, f.index, value, message.getTagID(), f.hash);
}

void SetIntByIndex(KeskMessageBase& message, uint32_t index, int64_t value) {
    const KeskClassInfo* info = message.getClassInfo();
    const KeskFieldInfo* f = info ? info->FieldByIndex(index) : nullptr;
    if (f == nullptr || f->kind != KeskFieldKind::Int64) MissingDefinition(message, "index", index);
    message.setint64(f->number, f->index, value, message.getTagID(), f->hash);
}

void SetText(KeskMessageBase& message, uint32_t number, const std::string& value) {
    const KeskFieldInfo& f = FieldByNumber(message, number, KeskFieldKind::Text);
    message.setstring(f.number, f.index, value, message.getTagID(), f.hash);
}

void SetBytes(KeskMessageBase& message, uint32_t number, const std::string& value) {
    const KeskFieldInfo& f = FieldByNumber(message, number, KeskFieldKind::Bytes);
    message.setbytes(f.number, f.index, value, message.getTagID(), f.hash);
}

KeskMessageBase& SubObject(KeskMessageBase& message, uint32_t number) {
    const KeskFieldInfo& f = FieldByNumber(message, number, KeskFieldKind::Object);
    const KeskClassInfo& element = ElementClass(message, f);
    return message.getObjectAccessor(true, true, f.number, f.index, element.module, element.type, message.getTagID(),
                                     f.hash);
}

KeskMessageBase MakeStreamInfo(const StreamInfoSpec& spec) {
    KeskMessageBase stream(kStreamInfoClassHash);
    SetInt(stream, 1, static_cast<int64_t>(spec.jobId));
    SetInt(stream, 2, spec.jobOptions);
    SetInt(stream, 3, spec.backupType);
    SetInt(stream, 4, spec.appType);
    SetTextIfAny(stream, 5, spec.subclient);
    SetTextIfAny(stream, 6, spec.dbGroup);
    KeskMessageBase& dbInfo = SubObject(stream, 7);
    SetTextIfAny(dbInfo, 1, spec.dbName);
    SetTextIfAny(dbInfo, 2, spec.viewName);
    SetTextIfAny(dbInfo, 3, spec.componentName);
    SetTextIfAny(stream, 8, spec.streamId);
    SetTextIfAny(stream, 11, spec.clientName);
    if (spec.softCommit) SetInt(stream, 13, *spec.softCommit);
    if (spec.orbinNumber != 0) SetIntByIndex(stream, 18, spec.orbinNumber);
    if (spec.spoolCopySnap != 0) SetIntByIndex(stream, 24, spec.spoolCopySnap);
    return stream;
}

KeskMessageBase MakeFSItem(const FSItemSpec& spec) {
    KeskMessageBase item(kFSItemClassHash);
    SetInt(item, 1, spec.appSize);
    if (spec.inode != 0) SetInt(item, 5, spec.inode);
    SetInt(item, 6, spec.modTime);
    SetInt(item, 7, spec.backupTime);
    SetInt(item, 8, spec.offset);
    SetInt(item, 9, spec.flags);
    SetInt(item, 10, spec.archiveFileNumber);
    SetTextIfAny(item, 12, spec.path);
    SetTextIfAny(item, 14, spec.objectGuid);
    SetTextIfAny(item, 15, spec.parentGuid);
    SetTextIfAny(item, 17, spec.versionGuid);
    if (spec.changeTime) SetInt(item, 18, *spec.changeTime);
    SetTextIfAny(item, 19, spec.dataGuid);
    if (spec.stubType != 0) SetInt(item, 20, spec.stubType);
    if (spec.aclOnly) SetInt(item, 21, 1);
    return item;
}

KeskMessageBase MakeMetadata(const MetadataSpec& spec) {
    KeskMessageBase metadata(kIdxMetaDataClassHash);
    if (spec.fileChangeTime || !spec.linkTarget.empty() || spec.orphan) {
        KeskMessageBase& indexing = SubObject(metadata, 1);
        if (spec.fileChangeTime) SetInt(indexing, 17, *spec.fileChangeTime);
        SetTextIfAny(indexing, 16, spec.linkTarget);
        if (spec.orphan) SetInt(SubObject(indexing, 21), 2, 1);
    }
    if (spec.mimeChanged) SetInt(SubObject(metadata, 26), 9, 2);
    if (!spec.securityText.empty()) SetText(SubObject(metadata, 19), 1, spec.securityText);
    if (spec.extents) {
        KeskMessageBase& extents = SubObject(metadata, 50);
        SetInt(extents, 1, spec.extents->extentCount);
        SetInt(extents, 2, spec.extents->extentSize);
        SetBytes(extents, 4, spec.extents->bitmap);
        SetInt(extents, 5, spec.extents->extentCount);
    }
    return metadata;
}

KeskMessageBase MakeAddItem(const FSItemSpec& item, const MetadataSpec* metadata) {
    KeskMessageBase command = NewCommand(ADD_ITEM);
    KeskMessageBase& idxItem = ItemOf(command);
    SubObject(idxItem, 1) = MakeFSItem(item);
    if (metadata) SubObject(idxItem, 3) = MakeMetadata(*metadata);
    return command;
}

KeskMessageBase MakeAddExtentItem(const ExtentItemSpec& extent, const MetadataSpec* metadata) {
    KeskMessageBase command = NewCommand(ADD_ITEM);
    KeskMessageBase& idxItem = ItemOf(command);
    SetExtentItem(SubObject(idxItem, 2), extent);
    if (metadata) SubObject(idxItem, 3) = MakeMetadata(*metadata);
    return command;
}

KeskMessageBase MakeAddFSExtent(const KeskMessageBase& fsExtent) { return MakeAddItemPayload(8, fsExtent); }

KeskMessageBase MakeAddFSExtent(const FSExtentSpec& fsExtent) { return MakeAddFSExtent(MakeFSExtentItem(fsExtent)); }

KeskMessageBase MakeFSExtentItem(const FSExtentSpec& spec) {
    KeskMessageBase extent(Indexing::FSExtentItem::kClassHash);
    SetInt(extent, 1, spec.extentId);
    SetInt(extent, 2, spec.archiveFileNumber);
    SetInt(extent, 3, spec.offset);
    SetInt(extent, 4, spec.size);
    SetInt(extent, 5, spec.flags);
    SetInt(extent, 6, spec.backupTime);
    SetTextIfAny(extent, 7, spec.containerVersionGuid);
    SetTextIfAny(extent, 8, spec.containerPath);
    return extent;
}

KeskMessageBase MakeCopyCriterion(const std::string& folder, bool recursive) {
    KeskMessageBase criterion(Indexing::IdxCommandCopyChildren::kClassHash);
    SetTextIfAny(criterion, 1, folder);
    if (!recursive) SetInt(criterion, 2, 1);
    return criterion;
}

KeskMessageBase MakeAddItemPayload(uint32_t itemFieldNumber, const KeskMessageBase& payload) {
    KeskMessageBase command = NewCommand(ADD_ITEM);
    KeskMessageBase& idxItem = ItemOf(command);
    const KeskFieldInfo& f = FieldByNumber(idxItem, itemFieldNumber, KeskFieldKind::Object);
    idxItem.setObjectAccessor(f.number, f.index, payload, idxItem.getTagID(), f.hash);
    return command;
}

KeskMessageBase MakeDeleteByPath(const std::string& path, int64_t backupTime, int64_t flags) {
    KeskMessageBase command = NewCommand(DELETE_ITEM);
    KeskMessageBase& fsItem = SubObject(ItemOf(command), 1);
    SetText(fsItem, 12, path);
    if (backupTime != 0) SetInt(fsItem, 7, backupTime);
    if (flags != 0) SetInt(fsItem, 9, flags);
    return command;
}

KeskMessageBase MakeDeleteByObjectGuid(const std::string& objectGuid, const std::string& path) {
    KeskMessageBase command = NewCommand(DELETE_ITEM);
    KeskMessageBase& fsItem = SubObject(ItemOf(command), 1);
    SetText(fsItem, 14, objectGuid);
    SetTextIfAny(fsItem, 12, path);
    return command;
}

KeskMessageBase MakeDeleteByVersionGuid(const std::string& versionGuid) {
    KeskMessageBase command = NewCommand(DELETE_ITEM);
    SetText(SubObject(ItemOf(command), 1), 17, versionGuid);
    return command;
}

KeskMessageBase MakeDeleteWithoutItem() { return NewCommand(DELETE_ITEM); }

KeskMessageBase MakeAfileInfo(int64_t type, const AfileInfoSpec& afile) {
    KeskMessageBase command = NewCommand(type);
    KeskMessageBase& info = SubObject(command, 4);
    SetInt(info, 1, afile.group);
    SetInt(info, 2, afile.orbinNumber);
    SetInt(info, 3, afile.archiveFileNumber);
    SetInt(info, 4, afile.time);
    SetInt(info, 5, afile.validOffset);
    SetInt(info, 6, afile.jobId);
    SetInt(info, 8, afile.flags);
    return command;
}

KeskMessageBase MakeCopySelectedChildren(const CopySpec& copy) {
    KeskMessageBase command = NewCommand(COPY_SELECTED_CHILDREN);
    KeskMessageBase& params = SubObject(command, 5);
    const KeskFieldInfo& criteria = FieldByNumber(params, 1, KeskFieldKind::ListObject);
    KeskMessageList& list = params.getlistobject(criteria.number, criteria.index, true, params.getTagID(), criteria.hash);
    for (const KeskMessageBase& element : copy.criteria) list.add(element);
    const KeskFieldInfo& jobs = FieldByNumber(params, 2, KeskFieldKind::ListInt64);
    params.getlistint64(jobs.number, jobs.index, true, params.getTagID(), jobs.hash) = copy.jobs;
    SetTextIfAny(params, 3, copy.view);
    SetInt(params, 8, copy.snap);
    return command;
}

KeskMessageBase MakeCommandOfType(int64_t type) { return NewCommand(type); }

}  // namespace I2::ActionLogCommands
