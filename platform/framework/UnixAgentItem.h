// The add command of one item of a directory tree as the Unix file-system agent sends it. What
// the agent knows of an item is what lstat gives (kind, size, times, device, inode, link count,
// mode, owner and group) and a link's target; the command carries:
//   - the file-system item: the path, the size (0 for a folder), the inode, the modification and
//     change times, the job's backup time, the archive file and the data's offset in it (0 for a
//     folder), the version flags (0x1 folder, 0x4 symbolic link, 0x8 hard link, a mount point's
//     flag) and the version GUID made of the path, time, job, size and flags;
//   - the metadata: the change time, a link's target behind the prefix "///device/" (readers take
//     the target from after it), the owner's, the group's and (when it has any) everyone's
//     permissions as the security text "<SID>:A:<rwx>;...", and the whole mode as the file-system
//     attributes.
// The agent sends no folder above the one it backs up: the index makes those when it meets their
// contents, without a security text.
//
// Both the host's agent and the tests' played indexes write their items through these functions,
// so what a test plays is what the agent writes. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/ActionLogCommands.h"
#include "messages/KeskMessageBase.h"

namespace I2::ActionLogCommands {

// One item as the agent saw it.
struct UnixItem {
    enum Kind : char { kFolder = 'd', kFile = 'f', kLink = 'l', kOther = 'o' };
    Kind kind = kFile;
    int64_t size = 0;
    int64_t modTime = 0;     // seconds
    int64_t changeTime = 0;  // seconds
    int64_t inode = 0;
    uint32_t mode = 0;  // permission bits and file type, as lstat gives them
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string linkTarget;  // symbolic links only
    // A folder where another file system is mounted (its device differs from its parent's).
    bool mountPoint = false;
    uint64_t device = 0;     // the file system the item lies on: its inode is unique there
    uint64_t linkCount = 1;  // the names the item's data has (hard links)
    // Another name of a file whose data an earlier item of the same job carries: the agent sends
    // it as a hard link, at that item's place in the archive file, so that the data is kept once
    // and a synthetic full carries every name with it.
    bool hardLink = false;

    bool IsFolder() const { return kind == kFolder; }
};

// The job an item is sent in: its number, its backup time (seconds) and its archive file.
struct UnixItemJob {
    uint64_t jobId = 0;
    int64_t backupTime = 0;
    int64_t archiveFileNumber = 0;
};

// The prefix a link's target is recorded behind.
constexpr std::string_view kUnixLinkTargetPrefix = "///device/";

// The item's version flags and security text, as its command carries them.
int64_t UnixItemVersionFlags(const UnixItem& item);
std::string UnixItemSecurityText(const UnixItem& item);

// The version GUID of the item's command (32 hexadecimal characters) into guid.
void UnixItemVersionGuid(const std::string& path, const UnixItem& item, uint64_t jobId, std::string& guid);

// The item's command as the specs it is made of, given its security text and version GUID (made
// already: a writer of many items keeps the text of the item before and makes GUIDs on another
// thread). Every field is set, so that specs kept from an item before serve again.
void FillUnixItemSpecs(const std::string& path, const UnixItem& item, const UnixItemJob& job, int64_t offset,
                       const std::string& securityText, std::string_view versionGuid, FSItemSpec& fsItem,
                       MetadataSpec& metadata);

// The add command of the item at path, whose data lies at offset in the job's archive file.
KeskMessageBase MakeUnixItemCommand(const std::string& path, const UnixItem& item, const UnixItemJob& job,
                                    int64_t offset);

}  // namespace I2::ActionLogCommands
