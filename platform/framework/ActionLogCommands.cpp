/*
 * Turns plain spec structs into the messages an action log is made of. Commands built as messages
 * get their type first, mostly through NewCommand, and the payload is then written in place
 * through views opened with edit. The plain add item is the exception: FillAddItem sets type, item
 * and metadata itself, so MakeAddItem and AppendAddItem share one description of the command and
 * differ only in the target they pass. FillMetadata serves file-system items, extent items and
 * standalone metadata alike, so a change there reaches all of them. Nothing is kept between calls.
 */
#include "framework/ActionLogCommands.h"

#include "framework/ActionLogFormat.h"
#include "messages/KeskBinaryWriter.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/IndexingMessages.h"

namespace I2::ActionLogCommands {

namespace {

using namespace ActionLogFormat;

// Keeps an empty text absent instead of storing it as a present but empty field. The forwarding
// reference lets one helper take a named view, a temporary one such as S::Ref(stream), or the
// binary writer.
template <class View, class Field>
void SetTextIfAny(View&& message, const Field& field, const std::string& value) {
    if (!value.empty()) message.set(field, value);
}

Indexing::IdxCommand NewCommand(int64_t type) {
    Indexing::IdxCommand command;
    command.set(Indexing::IdxCommand::kCommandType, type);
    return command;
}

void SetExtentItem(Indexing::IdxExtent::Ref extent, const ExtentItemSpec& spec) {
    using E = Indexing::IdxExtent;
    extent.set(E::kExtentId, spec.extentId);
    extent.set(E::kSize, spec.size);
    extent.set(E::kAfileNumber, spec.archiveFileNumber);
    extent.set(E::kOffset, spec.offset);
    // The complement is taken on the unsigned form and cast back: a backup time of 0 is stored as
    // -1, and 1000 as -1001. Applying the same step to the stored value gives the time back.
    extent.set(E::kBackupTime, static_cast<int64_t>(~static_cast<uint64_t>(spec.backupTime)));
    extent.set(E::kCrc, spec.crc);
    SetTextIfAny(extent, E::kChecksum, spec.checksum);
}

// The fillers below write through a message's view (Ref) or straight into the binary form
// (KeskBinaryWriter): one filler gives a command both ways. The binary form takes its fields in
// storage-index order, so each filler sets them in that order.

template <class Item>
void FillFSItem(Item&& item, const FSItemSpec& spec) {
    using F = Indexing::FSItem;
    item.set(F::kSize, spec.appSize);
    // Zero means no inode here, so the field is left out. The size, times, offset, flags and
    // archive file number around it are written even when they are zero.
    if (spec.inode != 0) item.set(F::kInode, spec.inode);
    item.set(F::kMtime, spec.modTime);
    item.set(F::kBackupTime, spec.backupTime);
    item.set(F::kOffset, spec.offset);
    item.set(F::kFlags, spec.flags);
    item.set(F::kAfileNumber, spec.archiveFileNumber);
    SetTextIfAny(item, F::kPath, spec.path);
    SetTextIfAny(item, F::kObjectGuid, spec.objectGuid);
    SetTextIfAny(item, F::kParentGuid, spec.parentGuid);
    SetTextIfAny(item, F::kVersionGuid, spec.versionGuid);
    // Presence is decided by the optional and not by the value, so a change time of 0 that was set
    // is still written.
    if (spec.changeTime) item.set(F::kChangeTime, *spec.changeTime);
    SetTextIfAny(item, F::kDataGuid, spec.dataGuid);
    if (spec.stubType != 0) item.set(F::kStubType, spec.stubType);
    if (spec.aclOnly) item.set(F::kAclOnly, 1);
}

template <class Metadata>
void FillMetadata(Metadata&& metadata, const MetadataSpec& spec) {
    using M = IdxMetadata::IdxMetaData;
    // The indexing part is opened only when at least one of its three fields will be set. A field
    // added to this block must also join the condition, or it is lost whenever it is the only one
    // given.
    if (spec.fileChangeTime || !spec.linkTarget.empty() || spec.orphan) {
        using I = IdxMetadata::IndexingMetadata;
        auto indexing = metadata.edit(M::kIndexing);
        SetTextIfAny(indexing, I::kLinkTarget, spec.linkTarget);
        if (spec.fileChangeTime) indexing.set(I::kFileChangeTime, *spec.fileChangeTime);
        if (spec.orphan) indexing.edit(I::kOrphanInfo).set(IdxMetadata::OrphanInfo::kOrphan, 1);
    }
    // The attributes word travels as decimal text: a mode of octal 0644 is written as "420". A
    // value of 0 that was set gives "0", while an unset one leaves the part untouched.
    if (spec.fileAttributes) {
        metadata.edit(M::kFsMetadata)
            .edit(IdxMetadata::FsMetadata::kAttributes)
            .set(IdxMetadata::FsAttributes::kText1, std::to_string(*spec.fileAttributes));
    }
    if (!spec.securityText.empty()) {
        metadata.edit(M::kSecurity).set(IdxMetadata::SecurityMetadata::kSecurity, spec.securityText);
    }
    if (spec.mimeChanged) metadata.edit(M::kContent).set(IdxMetadata::ContentMetadata::kMimeChanged, 2);
    if (spec.extents) {
        using E = IdxMetadata::ExtentMetadata;
        auto extents = metadata.edit(M::kExtents);
        extents.set(E::kField1, spec.extents->extentCount);
        extents.set(E::kExtentSize, spec.extents->extentSize);
        extents.set(E::kBitmap, spec.extents->bitmap);
        // The second copy of the count comes last, not beside the first, to keep the storage-index
        // order the binary form needs.
        extents.set(E::kField5, spec.extents->extentCount);
    }
}

// The add command of an item: the command type, then the item's file-system item and metadata.
template <class Command>
void FillAddItem(Command&& command, const FSItemSpec& item, const MetadataSpec* metadata) {
    command.set(Indexing::IdxCommand::kCommandType, ADD_ITEM);
    auto idxItem = command.edit(Indexing::IdxCommand::kItem);
    FillFSItem(idxItem.edit(Indexing::IdxItem::kFsItem), item);
    // Null leaves the metadata out. A pointer to a default MetadataSpec is different: the metadata
    // part is still opened, though FillMetadata then sets nothing in it.
    if (metadata) FillMetadata(idxItem.edit(Indexing::IdxItem::kMetadata), *metadata);
}

}  // namespace

KeskMessageBase MakeStreamInfo(const StreamInfoSpec& spec) {
    using S = Indexing::StreamInfo;
    S stream;
    stream.set(S::kJob, static_cast<int64_t>(spec.jobId));
    stream.set(S::kStreamOptions, spec.jobOptions);
    stream.set(S::kBackupType, spec.backupType);
    stream.set(S::kAppType, spec.appType);
    SetTextIfAny(S::Ref(stream), S::kSubclientGuid, spec.subclient);
    SetTextIfAny(S::Ref(stream), S::kGroup, spec.dbGroup);
    using D = IdxMetadata::IdxDbInfo;
    // The database part is opened whatever the three names hold. With a default spec it gets the
    // view "default" and the component "1" but no database name.
    D::Ref dbInfo = stream.edit(S::kDatabaseInfo);
    SetTextIfAny(dbInfo, D::kDb, spec.dbName);
    SetTextIfAny(dbInfo, D::kView, spec.viewName);
    SetTextIfAny(dbInfo, D::kComponent, spec.componentName);
    SetTextIfAny(S::Ref(stream), S::kStreamId, spec.streamId);
    SetTextIfAny(S::Ref(stream), S::kClientName, spec.clientName);
    // A soft commit of 0 that was set is written, whereas the two numbers after it treat 0 as
    // absent.
    if (spec.softCommit) stream.set(S::kSoftCommit, *spec.softCommit);
    if (spec.orbinNumber != 0) stream.set(S::kOrbinNo, spec.orbinNumber);
    if (spec.spoolCopySnap != 0) stream.set(S::kSpoolCopySnap, spec.spoolCopySnap);
    return stream;
}

KeskMessageBase MakeFSItem(const FSItemSpec& spec) {
    Indexing::FSItem item;
    FillFSItem(item, spec);
    return item;
}

KeskMessageBase MakeMetadata(const MetadataSpec& spec) {
    IdxMetadata::IdxMetaData metadata;
    FillMetadata(metadata, spec);
    return metadata;
}

KeskMessageBase MakeAddItem(const FSItemSpec& item, const MetadataSpec* metadata) {
    Indexing::IdxCommand command;
    FillAddItem(Indexing::IdxCommand::Ref(command), item, metadata);
    return command;
}

void AppendAddItem(const FSItemSpec& item, const MetadataSpec* metadata, std::string& out) {
    FillAddItem(KeskBinaryWriter<Indexing::IdxCommand>(out), item, metadata);
}

KeskMessageBase MakeAddExtentItem(const ExtentItemSpec& extent, const MetadataSpec* metadata) {
    Indexing::IdxCommand command = NewCommand(ADD_ITEM);
    Indexing::IdxItem::Ref idxItem = command.edit(Indexing::IdxCommand::kItem);
    // The extent takes its own slot of the item in place of the file-system item; the metadata
    // goes into the same slot as for MakeAddItem.
    SetExtentItem(idxItem.edit(Indexing::IdxItem::kExtent), extent);
    if (metadata) FillMetadata(idxItem.edit(Indexing::IdxItem::kMetadata), *metadata);
    return command;
}

KeskMessageBase MakeAddFSExtent(const KeskMessageBase& fsExtent) {
    Indexing::IdxCommand command = NewCommand(ADD_ITEM);
    command.edit(Indexing::IdxCommand::kItem)
        .set(Indexing::IdxItem::kFsExtentItem, Indexing::FSExtentItem::CRef(fsExtent));
    return command;
}

// The inner call returns a KeskMessageBase, which selects the other overload, so this does not
// call itself. The temporary lives until that overload has returned its command.
KeskMessageBase MakeAddFSExtent(const FSExtentSpec& fsExtent) { return MakeAddFSExtent(MakeFSExtentItem(fsExtent)); }

KeskMessageBase MakeFSExtentItem(const FSExtentSpec& spec) {
    using E = Indexing::FSExtentItem;
    E extent;
    extent.set(E::kExtentId, spec.extentId);
    extent.set(E::kAfileNumber, spec.archiveFileNumber);
    extent.set(E::kOffset, spec.offset);
    extent.set(E::kSize, spec.size);
    extent.set(E::kFlags, spec.flags);
    extent.set(E::kBackupTime, spec.backupTime);
    SetTextIfAny(E::Ref(extent), E::kVersionGuid, spec.containerVersionGuid);
    SetTextIfAny(E::Ref(extent), E::kPath, spec.containerPath);
    return extent;
}

KeskMessageBase MakeCopyCriterion(const std::string& folder, bool recursive) {
    using C = Indexing::IdxCommandCopyChildren;
    C criterion;
    SetTextIfAny(C::Ref(criterion), C::kPath, folder);
    // Only the restricted case is marked. An empty folder with recursive true gives a criterion
    // with no field set, which selects the whole view at any depth.
    if (!recursive) criterion.set(C::kNonRecursive, 1);
    return criterion;
}

KeskMessageBase MakeDeleteByPath(const std::string& path, int64_t backupTime, int64_t flags) {
    using F = Indexing::FSItem;
    Indexing::IdxCommand command = NewCommand(DELETE_ITEM);
    F::Ref fsItem = command.edit(Indexing::IdxCommand::kItem).edit(Indexing::IdxItem::kFsItem);
    // The path is set even when empty, unlike the optional texts elsewhere. Backup time and flags
    // narrow the delete only when nonzero, so a 0 cannot be asked for explicitly.
    fsItem.set(F::kPath, path);
    if (backupTime != 0) fsItem.set(F::kBackupTime, backupTime);
    if (flags != 0) fsItem.set(F::kFlags, flags);
    return command;
}

KeskMessageBase MakeDeleteByObjectGuid(const std::string& objectGuid, const std::string& path) {
    using F = Indexing::FSItem;
    Indexing::IdxCommand command = NewCommand(DELETE_ITEM);
    F::Ref fsItem = command.edit(Indexing::IdxCommand::kItem).edit(Indexing::IdxItem::kFsItem);
    fsItem.set(F::kObjectGuid, objectGuid);
    // The GUID is always written; the path accompanies it only when the caller gave one.
    SetTextIfAny(fsItem, F::kPath, path);
    return command;
}

KeskMessageBase MakeDeleteByVersionGuid(const std::string& versionGuid) {
    Indexing::IdxCommand command = NewCommand(DELETE_ITEM);
    command.edit(Indexing::IdxCommand::kItem)
        .edit(Indexing::IdxItem::kFsItem)
        .set(Indexing::FSItem::kVersionGuid, versionGuid);
    return command;
}

KeskMessageBase MakeDeleteWithoutItem() { return NewCommand(DELETE_ITEM); }

KeskMessageBase MakeAfileInfo(int64_t type, const AfileInfoSpec& afile) {
    using A = Indexing::IdxAfileInfo;
    Indexing::IdxCommand command = NewCommand(type);
    A::Ref info = command.edit(Indexing::IdxCommand::kAfileInfo);
    info.set(A::kAfileGroup, afile.group);
    info.set(A::kOrbinNo, afile.orbinNumber);
    info.set(A::kAfileNumber, afile.archiveFileNumber);
    info.set(A::kTime, afile.time);
    // The -1 that stands for no valid offset is stored as it is, not left absent, as are zeros in
    // the other fields.
    info.set(A::kOffset, afile.validOffset);
    info.set(A::kJob, afile.jobId);
    info.set(A::kFlags, afile.flags);
    return command;
}

KeskMessageBase MakeCopySelectedChildren(const CopySpec& copy) {
    using C = Indexing::IdxCopyChildrenInfo;
    Indexing::IdxCommand command = NewCommand(COPY_SELECTED_CHILDREN);
    C::Ref params = command.edit(Indexing::IdxCommand::kCopyChildren);
    // This is a reference into the command's own list, so the criteria added below land in the
    // command directly, in the caller's order and with duplicates kept.
    KeskListRef<Indexing::IdxCommandCopyChildren> criteria = params.edit(C::kChildren);
    for (const KeskMessageBase& element : copy.criteria) criteria.add(Indexing::IdxCommandCopyChildren::CRef(element));
    params.edit(C::kJobs) = copy.jobs;
    SetTextIfAny(params, C::kViewId, copy.view);
    params.set(C::kSnap, copy.snap);
    return command;
}

// The type is passed through unchanged, so values outside IdxCmdType, such as 5 or -1, can be
// built too.
KeskMessageBase MakeCommandOfType(int64_t type) { return NewCommand(type); }

}  // namespace I2::ActionLogCommands
