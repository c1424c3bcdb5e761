// The restore items: of a version row, of a container file's extent, and of a block-level volume.
#include "results/FSAppRestoreResponseFormatter.h"

#include <cstdio>
#include <cstring>

#include "base/OrbinIdMapper.h"
#include "qualify/ValidityComputation.h"
#include "qualify/VersionLocations.h"
#include "core/BackupTypes.h"
#include "core/VersionFilters.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/RestoreOrder.h"
#include "messages/DaxMessages.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/KeskEntitiesMessages.h"

namespace I2 {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseItemFlags;
using databrowse::BrowseRequest;
using IdxMetadata::IdxMetaData;
using namespace VersionFlags;

// The restore flags word.
constexpr int64_t kRestoreDirectory = 4;
// The values are single bits combined by OR into one word. A deleted folder, for example, gets 4 +
// 512 = 516. A new flag needs a free bit.
constexpr int64_t kRestoreNotCounted = 8;
constexpr int64_t kRestoreLongPath = 16;
constexpr int64_t kRestoreDeleted = 512;
constexpr int64_t kRestoreExtent = 2048;
constexpr int64_t kRestoreContainer = 4096;
// Marks an extent that covers a whole regular file. It is combined with the extent bit, giving
// 2048 + 16384 = 18432.
constexpr int64_t kRestoreWholeFileExtent = 16384;
// The extent flag that adds kRestoreLongPath's value to an extent's word.
constexpr int64_t kRestoreExtentFlag0 = 16;

constexpr const char* kExtendedOptionsKey = "extdOptions";
constexpr const char* kSystemStateView = "[System State]";
constexpr const char* kSystemStateBcdFolder = "[System State BCD]";
// The order assumed for an item that names none. Items of this order get no order flag, so a
// reader of the response must take 2 as the default.
constexpr uint16_t kDefaultRestoreOrder = 2;
constexpr uint16_t kSystemStateRestoreOrder = 6;
constexpr uint16_t kSystemStateBcdRestoreOrder = 4;
// Bytes per sector, used to turn a block device's sector count into a size in bytes.
constexpr uint64_t kSectorSize = 512;

std::string TextOf(const KeskMessageBase& message) {
    std::string text;
    (void)message.serialize(text, false);  // a message in memory always has a text form
    return text;
}

bool OnSnapshot(const ArchiveFileTableCursor& afile) { return (afile.GetFlags() & kAfileFlagSnapshot) != 0; }

// The archive-file and image rows of a version; 1001 when either is missing.
KeskError FindAfileAndImage(FSView* view, uint32_t afileId, ArchiveFileTableCursor*& afile, ImageTableCursor*& image) {
    // The archive file comes first because its row supplies the image id for the second search.
    // When this returns success both pointers are set and stand on matching rows; on an error they
    // must not be used.
    CommonView* common = view->GetCommonView();
    afile = common->GetArchiveFileTable()->SearchByAfileId(afileId, kCompareExact);
    if (!afile->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Can't find afile info for afileId [%d]",
                                       static_cast<int>(afileId));
    }
    image = common->GetImageTable()->SearchByImageId(afile->GetImageId(), kCompareExact);
    if (!image->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Can't find image info for imageId [%d]",
                                       static_cast<int>(afile->GetImageId()));
    }
    return KeskError();
}

// Sets the flag when the bit is present and otherwise leaves the item alone, so it never clears a
// flag.
void SetImageTypeFlag(const ImageTableCursor& image, BrowseData& item) {
    if (image.GetType() & kBackupTypeFlag0x1) item.edit(BrowseData::kFlags).set(BrowseItemFlags::kFlag23, 1);
}

// The same installation is recorded in two forms: the plain number in the settings and the mapped
// id in the entity. They must come from one number, so both are written here.
void SetInstallation(KeskRef<BrowseDataAdvanced> advanced, uint32_t orbinNumber) {
    advanced.edit(BrowseDataAdvanced::kAdvancedSettings)
        .edit(databrowse::BrowseAdvancedSettings::kInstallationSettings)
        .set(databrowse::InstallationSettings::kOrbinNumber, orbinNumber);
    advanced.edit(BrowseDataAdvanced::kInstallation)
        .set(KeskEntities::InstallationEntity::kInstallationId, Utils::OrbinIdMapper().numberToId(orbinNumber));
}

// A version without a node row is an error, not an item with an empty GUID. The item is untouched
// in that case.
KeskError SetObjectGuid(FSView* view, const VersionTableCursor& version, BrowseData& item) {
    NodeTableCursor* node = view->GetNodeTable()->SearchByNodeId(version.GetNodeId(), kCompareExact);
    if (!node->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find node table record for NodeId %u",
                                       version.GetNodeId());
    }
    item.edit(BrowseData::kAdvanced)
        .set(BrowseDataAdvanced::kObjectGuid, FSAppResponseFormatter::GuidText(node->GetObjectGuid()));
    return KeskError();
}

}  // namespace

// Adds a new entry on each call without looking for an existing key. Calling it twice with one key
// leaves two entries.
void AppendAdditionalFlag(BrowseData& item, const std::string& key, const std::string& value) {
    KeskRef<databrowse::AdditionalFlag> flag = item.edit(BrowseData::kAdvanced)
                                                   .edit(BrowseDataAdvanced::kAdvancedSettings)
                                                   .edit(databrowse::BrowseAdvancedSettings::kInstallationSettings)
                                                   .edit(databrowse::InstallationSettings::kAdditionalFlags)
                                                   .add();
    flag.set(databrowse::AdditionalFlag::kKey, key);
    flag.set(databrowse::AdditionalFlag::kValue, value);
}

FSAppRestoreResponseFormatter::FSAppRestoreResponseFormatter(char delimiter, VersionFilters_t& filters, bool itemType,
                                                             databrowse::BrowseRequest* request)
    : FSAppResponseFormatter(delimiter, filters, request), m_itemType(itemType) {}

// Places an item in the restore sequence. Outside the system state view the answer is 2; within
// it, 4 for the boot configuration folder and what lies below it, and 6 for the rest.
uint16_t FSAppRestoreResponseFormatter::RestoreOrderOf(FSView* view, const VersionTableCursor& cursor) {
    if (m_request == nullptr) return kDefaultRestoreOrder;
    const std::string& viewName = m_request->get(BrowseRequest::kTarget)
                                      .get(databrowse::IndexTargetInfo::kIndexTarget)
                                      .get(databrowse::IndexTarget::kIndexDbInfo)
                                      .get(databrowse::IndexDBInfo::kDatabaseInfo)
                                      .get(databrowse::DatabaseInfo::kView);
    if (viewName != kSystemStateView) return kDefaultRestoreOrder;
    // The path lookup takes directories, so a folder is judged by its own node and a file by its
    // parent.
    const uint32_t folder = (cursor.GetFlags() & kFolder) ? cursor.GetNodeId() : cursor.GetParentId();
    std::string path;
    // An unresolved path is not fatal. The view is already known to be the system state, so its
    // general order 6 is a usable answer.
    if (!view->GetPathForDir(folder, path)) {
        if (m_logger.getDebugLevel() > 1) {
            m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__), "Failed to find path for directory node [%llu].",
                           static_cast<unsigned long long>(folder));
        }
        return kSystemStateRestoreOrder;
    }
    // The boot configuration lies right under the top of the system state, after its delimiter.
    const size_t length = std::strlen(kSystemStateBcdFolder);
    // The comparison starts at index 1 to step over the delimiter. The folder name has 18
    // characters, so the path needs at least 19: "\[System State BCD]\Boot" matches and gives 4,
    // while "\[System State]\x" gives 6. The size test comes first and guards the comparison.
    if (path.size() > length && path.compare(1, length, kSystemStateBcdFolder) == 0) return kSystemStateBcdRestoreOrder;
    return kSystemStateRestoreOrder;
}

// Fills the item step by step from the version, its archive file and its image, then adds flags
// derived from them. On an error the item may be partly filled and should be dropped by the
// caller.
KeskError FSAppRestoreResponseFormatter::FormResponseItem(FSView* view, VersionTableCursor& cursor, BrowseData& item) {
    ArchiveFileTableCursor* afile = nullptr;
    ImageTableCursor* image = nullptr;
    KeskError err = FindAfileAndImage(view, cursor.GetAfileId(), afile, image);
    if (err.IsError()) return err;
    const bool onSnapshot = OnSnapshot(*afile);
    const uint32_t orbinNumber = afile->GetOrbinNumber();
    SetImageTypeFlag(*image, item);
    // Option 31 dates the item by the version's own backup time instead of its job's end.
    const bool datedByVersion =
        m_request != nullptr &&
        m_request->get(BrowseRequest::kOptions).get(databrowse::BrowseOptions::kReferenceCopy) != 0;
    {
        KeskRef<BrowseDataAdvanced> advanced = item.edit(BrowseData::kAdvanced);
        advanced.set(BrowseDataAdvanced::kJobId, static_cast<int64_t>(image->GetJobId()));
        advanced.set(BrowseDataAdvanced::kAfileNumber, static_cast<int64_t>(afile->GetAfileNumber()));
        advanced.set(BrowseDataAdvanced::kAfileGroup, afile->GetGroup());
        advanced.set(BrowseDataAdvanced::kOffset, static_cast<int64_t>(cursor.GetOffset()));
        advanced.set(BrowseDataAdvanced::kBackupTime, datedByVersion ? static_cast<int64_t>(cursor.GetOrderBy())
                                                                     : static_cast<int64_t>(image->GetEndTime()));
    }
    item.set(BrowseData::kMtime, static_cast<int64_t>(cursor.GetMtime()));
    // A first value, which later steps may replace: files take the application size when item
    // types are asked for, and so do versions flagged as needing metadata. Other items keep the
    // size on disk.
    item.set(BrowseData::kSize, static_cast<int64_t>(cursor.GetDiskSize()));
    item.edit(BrowseData::kAdvanced)
        .edit(BrowseDataAdvanced::kMetadata)
        .edit(IdxMetaData::kIndexing)
        .set(IdxMetadata::IndexingMetadata::kFileChangeTime, cursor.GetCtime());

    const uint32_t flags = cursor.GetFlags();
    if (m_itemType) {
        BrowseItemFlags kind;
        if (flags & kFolder) {
            kind.set(BrowseItemFlags::kDir, 1);
        } else {
            kind.set(BrowseItemFlags::kFile, 1);
            item.set(BrowseData::kSize, static_cast<int64_t>(cursor.GetAppSize()));
        }
        item.set(BrowseData::kFlags, kind);
    }
    if (flags & kRestoreNeedsMetadata) {
        IdxMetaData metadata;
        // A failed read does not fail the item. The metadata is simply not replaced, and the
        // application size is still used below.
        if (ReadVersionMetadata(view, cursor.GetVersionId(), metadata).IsSuccess()) {
            item.edit(BrowseData::kAdvanced).set(BrowseDataAdvanced::kMetadata, metadata);
        }
        item.set(BrowseData::kSize, static_cast<int64_t>(cursor.GetAppSize()));
    }
    SetInstallation(item.edit(BrowseData::kAdvanced), orbinNumber);
    item.edit(BrowseData::kAdvanced).set(BrowseDataAdvanced::kVersionId, static_cast<int64_t>(cursor.GetVersionId()));
    item.edit(BrowseData::kAdvanced).set(BrowseDataAdvanced::kVersionGuid, GuidText(cursor.GetVersionGuid()));

    std::string path;
    std::string name;
    err = view->GetPathAndBaseName(cursor.GetParentId(), cursor.GetNameId(), m_delimiter, path, name);
    if (err.IsError()) return err.Push(IDX_HERE);
    item.set(BrowseData::kPath, path);
    if (flags & kNotCounted) item.edit(BrowseData::kAdvanced).set(BrowseDataAdvanced::kStubPath, path);
    err = SetObjectGuid(view, cursor, item);
    if (err.IsError()) return err;

    // Built up in a local word and stored once at the end. A deleted file with a long path ends
    // with 16 + 512 = 528.
    int64_t restoreFlags = 0;
    if (flags & kFolder) restoreFlags |= kRestoreDirectory;
    if (flags & kLongPath) restoreFlags |= kRestoreLongPath;
    if (flags & kNotCounted) restoreFlags |= kRestoreNotCounted;
    // Deletion is judged against the images valid for this request, so the same version can count
    // as deleted in one request and not in another.
    if (VersionLocations::IsDeletedVersion(cursor, &m_versionFilters->imageFilter.validImages)) {
        restoreFlags |= kRestoreDeleted;
    }
    if (flags & kStub) restoreFlags |= kRestoreStub;
    // A container on a snapshot is restored from the snapshot as a whole: no extent options.
    if ((flags & kContainer) && !onSnapshot) {
        restoreFlags |= kRestoreContainer;
        // The options are the text of the item's own metadata, so this has to run after the
        // metadata has been stored above.
        AppendRestoreItemFlag(item, kExtendedOptionsKey,
                             TextOf(item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kMetadata).message()));
    }
    item.edit(BrowseData::kAdvanced).set(BrowseDataAdvanced::kRestoreFlags, restoreFlags);

    if (onSnapshot) AppendRestoreAfileType(item, RESTORE_AFILE_TYPES::SNAP);
    const uint16_t order = RestoreOrderOf(view, cursor);
    // The order travels as text in an additional flag, and just when it differs from the default,
    // which keeps ordinary items small.
    if (order != kDefaultRestoreOrder) AppendRestoreItemFlag(item, RESTORE_ORDER_KEY_NAME, RestoreFlagValue(order));
    return KeskError();
}

// The base class builds the extent's item and this override adds the restore word. The base call
// comes first, so the word written here is the one that remains.
KeskError FSAppRestoreResponseFormatter::FormFSExtentResponseItem(FSView* view, FSExtentTableCursor& extent,
                                                                  std::string& containerPath, BrowseData& item) {
    KeskError err = FSAppResponseFormatter::FormFSExtentResponseItem(view, extent, containerPath, item);
    if (err.IsError()) return err.Push(IDX_HERE);
    // The extent bit is present in each case. With both optional flags the word is 2048 + 16 +
    // 16384 = 18448.
    int64_t restoreFlags = kRestoreExtent;
    if (extent.GetFlags() & kFSExtentFlag0) restoreFlags |= kRestoreExtentFlag0;
    if (extent.GetFlags() & kFSExtentWholeRegularFile) restoreFlags |= kRestoreWholeFileExtent;
    item.edit(BrowseData::kAdvanced).set(BrowseDataAdvanced::kRestoreFlags, restoreFlags);
    return KeskError();
}

// Describes a whole volume as one restore item. The jobs of its latest cycle and the volume's size
// go along as serialized options, since a single version row cannot express them.
KeskError FSAppRestoreResponseFormatter::FormVolRestoreResponseItem(FSView* view, VersionTableCursor& version,
                                                                    uint32_t itemCount, std::string& componentId,
                                                                    BrowseData& item) {
    ArchiveFileTableCursor* afile = nullptr;
    ImageTableCursor* image = nullptr;
    KeskError err = FindAfileAndImage(view, version.GetAfileId(), afile, image);
    if (err.IsError()) return err;
    const bool onSnapshot = OnSnapshot(*afile);
    // Serves two purposes: the subclient id for the job information, and the application GUID by
    // which the cycle is looked up.
    const std::string appGuidText = image->GetAppGuid();
    const int subclientId = SubclientIdOf(appGuidText);
    SetImageTypeFlag(*image, item);
    {
        KeskRef<BrowseDataAdvanced> advanced = item.edit(BrowseData::kAdvanced);
        advanced.set(BrowseDataAdvanced::kAfileNumber, static_cast<int64_t>(afile->GetAfileNumber()));
        advanced.set(BrowseDataAdvanced::kAfileGroup, afile->GetGroup());
        advanced.set(BrowseDataAdvanced::kOffset, static_cast<int64_t>(version.GetOffset()));
        SetInstallation(advanced, afile->GetOrbinNumber());
        advanced.set(BrowseDataAdvanced::kVersionId, static_cast<int64_t>(version.GetVersionId()));
        advanced.set(BrowseDataAdvanced::kVersionGuid, GuidText(version.GetVersionGuid()));
    }
    item.set(BrowseData::kMtime, static_cast<int64_t>(version.GetMtime()));
    // The fallback size, kept when no block device record can be read below.
    item.set(BrowseData::kSize, static_cast<int64_t>(version.GetAppSize()));

    std::string path;
    std::string name;
    err = view->GetPathAndBaseName(version.GetParentId(), version.GetNameId(), m_delimiter, path, name);
    if (err.IsError()) return err.Push(IDX_HERE);
    item.set(BrowseData::kPath, path);
    err = SetObjectGuid(view, version, item);
    if (err.IsError()) return err;

    // A volume is restored as a directory. None of the version's own flags are carried into the
    // word, which is always 4.
    item.edit(BrowseData::kAdvanced).set(BrowseDataAdvanced::kRestoreFlags, kRestoreDirectory);
    // The snapshot test picks the type, and the type in turn is the last argument of the cycle
    // lookup below, so item and job list describe the same kind of copy.
    const uint16_t type = onSnapshot ? RESTORE_AFILE_TYPES::BLOCKLEVELVOL_SNAP : RESTORE_AFILE_TYPES::BLOCKLEVELVOL_TAPE;
    AppendRestoreAfileType(item, type);

    std::vector<blocklevel_info_t> cycle;
    // Without the cycle the volume cannot be described, so a failure here ends the item, unlike a
    // failure to read the metadata below.
    err = ValidityComputation::GetLatestCycleJobInfoForBlkLvl(view->GetCommonView(), AppGuidOfImage(appGuidText),
                                                              m_versionFilters->imageFilter.validImages, cycle,
                                                              type == RESTORE_AFILE_TYPES::BLOCKLEVELVOL_TAPE);
    if (err.IsError()) return err.Push(IDX_HERE);

    // A volume backed up block by block knows its device's size in sectors.
    IdxMetaData metadata;
    if ((version.GetIdxFlags() & kIdxMetadata) && ReadVersionMetadata(view, version.GetVersionId(), metadata).IsSuccess() &&
        metadata.has(IdxMetaData::kBlockLevel)) {
        const std::string& serialized =
            metadata.get(IdxMetaData::kBlockLevel).get(IdxMetadata::BlockLevelMetadata::kBlockBackupDevice);
        Dax::BlockBackupDevice device;
        // Zero means the record was decoded. With another result the size set earlier stands.
        if (device.UnserializeBinary(serialized.data(), serialized.size()) == 0) {
            // The count is widened to 64 bits before multiplying, so large volumes do not overflow
            // 32 bits. For example, 2097152 sectors * 512 = 1073741824 bytes.
            item.set(BrowseData::kSize,
                     static_cast<int64_t>(static_cast<uint64_t>(device.get(Dax::BlockBackupDevice::kSectorCount)) *
                                          kSectorSize));
        }
    }

    Dax::VolumeLevelSnapJobInfo jobInfo;
    jobInfo.set(Dax::VolumeLevelSnapJobInfo::kSubclientId, subclientId);
    // The jobs are added in the order in which the cycle lists them.
    for (const blocklevel_info_t& entry : cycle) jobInfo.edit(Dax::VolumeLevelSnapJobInfo::kSnapJobs).add(entry.details);
    // Path and size are copied from the item, so this must follow the sector calculation. Done
    // earlier, it would report the fallback size.
    KeskRef<Dax::VolumeSizeInfo> size = jobInfo.edit(Dax::VolumeLevelSnapJobInfo::kVolumeSizes).add();
    size.set(Dax::VolumeSizeInfo::kPath, item.get(BrowseData::kPath));
    size.set(Dax::VolumeSizeInfo::kSize, item.get(BrowseData::kSize));
    size.set(Dax::VolumeSizeInfo::kItemCount, itemCount);
    size.set(Dax::VolumeSizeInfo::kComponentId, componentId);
    // Serialized last, once the job information is complete; later changes to it would not reach
    // the item.
    AppendRestoreItemFlag(item, kExtendedOptionsKey, TextOf(jobInfo));
    return KeskError();
}

}  // namespace I2
