/*
 * Turns what the agent saw of one item into its add command. MakeUnixItemCommand makes the version
 * GUID first, then the security text, and FillUnixItemSpecs puts both into the two specs the
 * command is built from. The GUID and the specs take size and flags from the same two helpers, so
 * the GUID agrees with the fields sent beside it.
 */
#include "framework/UnixAgentItem.h"

#include "base/IdxUtils.h"
#include "indexdb/IndexTables.h"

namespace I2::ActionLogCommands {

namespace {

// Counts down from the read bit, so the digits stand in rwx order: mode 0754 gives 111 at shift 6,
// 101 at shift 3 and 100 at shift 0.
std::string PermissionBits(uint32_t mode, int shift) {
    std::string bits;
    for (int bit = 2; bit >= 0; --bit) bits += (mode >> (shift + bit)) & 1 ? '1' : '0';
    return bits;
}

int64_t AppSizeOf(const UnixItem& item) { return item.IsFolder() ? 0 : item.size; }

}  // namespace

int64_t UnixItemVersionFlags(const UnixItem& item) {
    // The flags combine: another name of a symbolic link gets 0x4 | 0x8 = 0xc.
    return (item.IsFolder() ? VersionFlags::kFolder : 0) | (item.kind == UnixItem::kLink ? VersionFlags::kSymbolicLink : 0) |
           (item.mountPoint ? VersionFlags::kMountPoint : 0) | (item.hardLink ? VersionFlags::kNotCounted : 0);
}

// The owner and group are the SIDs of Unix identities.
std::string UnixItemSecurityText(const UnixItem& item) {
    std::string text = Utils::UnixUserSid(item.uid) + ":A:" + PermissionBits(item.mode, 6) + ";" +
                       Utils::UnixGroupSid(item.gid) + ":A:" + PermissionBits(item.mode, 3);
    if ((item.mode & 07) != 0) text += ";" + std::string(Utils::kEveryoneSid) + ":A:" + PermissionBits(item.mode, 0);
    return text;
}

void UnixItemVersionGuid(const std::string& path, const UnixItem& item, uint64_t jobId, std::string& guid) {
    Utils::GetVersionGuid(path, "", static_cast<uint64_t>(item.modTime), jobId, static_cast<uint64_t>(AppSizeOf(item)),
                          static_cast<uint64_t>(UnixItemVersionFlags(item)), false, '/', guid, 0);
}

void FillUnixItemSpecs(const std::string& path, const UnixItem& item, const UnixItemJob& job, int64_t offset,
                       const std::string& securityText, std::string_view versionGuid, FSItemSpec& fsItem,
                       MetadataSpec& metadata) {
    fsItem.path = path;
    fsItem.appSize = AppSizeOf(item);
    fsItem.inode = item.inode;
    fsItem.modTime = item.modTime;
    fsItem.backupTime = job.backupTime;
    fsItem.flags = UnixItemVersionFlags(item);
    fsItem.archiveFileNumber = job.archiveFileNumber;
    fsItem.changeTime = item.changeTime;
    fsItem.offset = item.IsFolder() ? 0 : offset;
    fsItem.versionGuid.assign(versionGuid);

    metadata.fileChangeTime = item.changeTime;
    // Cleared first because the specs may come from an earlier item: a file after a link would
    // otherwise keep that link's target, and a second link would be appended to the first.
    metadata.linkTarget.clear();
    if (item.kind == UnixItem::kLink) metadata.linkTarget.append(kUnixLinkTargetPrefix).append(item.linkTarget);
    metadata.securityText = securityText;
    metadata.fileAttributes = item.mode;
}

KeskMessageBase MakeUnixItemCommand(const std::string& path, const UnixItem& item, const UnixItemJob& job,
                                    int64_t offset) {
    FSItemSpec fsItem;
    MetadataSpec metadata;
    std::string versionGuid;
    UnixItemVersionGuid(path, item, job.jobId, versionGuid);
    FillUnixItemSpecs(path, item, job, offset, UnixItemSecurityText(item), versionGuid, fsItem, metadata);
    return MakeAddItem(fsItem, &metadata);
}

}  // namespace I2::ActionLogCommands
