// Builders of what an action log carries, as a backup agent writes it: the stream information
// of the header and one Indexing::IdxCommand per builder, for every command type playback knows:
//   0  add item: a file-system item (with optional metadata), an extent item, a file-system
//      extent, or any other item payload (table item, NAS inode, extended item);
//   2  delete item: by path, by object GUID, by version GUID, or with no item at all;
//   3, 4, 7  archive-file information;
//   6  copy of selected children;
//   any other type (1, 5, 8, -1 ...) as a bare command.
// The builders write every field through its descriptor of the message table. The helpers that
// set a field by its number (for builders elsewhere) look it up in the message registry; a field
// missing from the registry is a programming error and stops the process with a message naming it.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "messages/KeskMessageBase.h"

namespace I2::ActionLogCommands {

// Indexing::StreamInfo.
struct StreamInfoSpec {
    uint64_t jobId = 1;
    int64_t jobOptions = 0;      // bit 0: skip job end processing
    uint32_t backupType = 0x2;   // full
    int64_t appType = 33;
    std::string subclient;
    std::string dbGroup;
    std::string dbName;
    std::string viewName = "default";
    std::string componentName = "1";
    std::string streamId = "1";
    std::string clientName;
    std::optional<int64_t> softCommit;  // unset: the field stays absent
    int64_t orbinNumber = 0;
    int64_t spoolCopySnap = 0;
};
KeskMessageBase MakeStreamInfo(const StreamInfoSpec& spec);

// Indexing::FSItem. Empty texts and unset optionals stay absent from the message.
struct FSItemSpec {
    std::string path;
    int64_t appSize = 0;
    int64_t inode = 0;
    int64_t modTime = 0;
    int64_t backupTime = 0;
    int64_t offset = 0;
    int64_t flags = 0;  // 0x1 folder, 0x200 stub
    int64_t archiveFileNumber = 0;
    std::string objectGuid;
    std::string parentGuid;
    std::string versionGuid;
    std::optional<int64_t> changeTime;
    std::string dataGuid;  // a stub's data version GUID (32 hexadecimal characters)
    int64_t stubType = 0;  // a stub's kind: 3000 a large file's stub; 0 stays absent
    bool aclOnly = false;  // the version carries only a new ACL of unchanged data
};
KeskMessageBase MakeFSItem(const FSItemSpec& spec);

// The extent record of IdxMetadata field 50. Both the count field (1) and extentCount (5) get
// the count, so readers of either see the same number.
struct ExtentInfoSpec {
    int64_t extentCount = 0;
    int64_t extentSize = 0;
    std::string bitmap;  // bytes, bit i = extent i present
};

// IdxMetadata::IdxMetaData with the parts playback reads.
struct MetadataSpec {
    std::optional<int64_t> fileChangeTime;  // indexing metadata "fileChangeTime"
    std::string linkTarget;                 // indexing metadata link target
    bool orphan = false;                    // orphaned-data marker
    bool mimeChanged = false;               // MIME classification changed (value 2)
    std::string securityText;               // the security record's text: "<SID>:<A|D>:<rwx>;..."
    std::optional<int64_t> fileAttributes;  // the file-system attributes word (a Unix agent's mode)
    std::optional<ExtentInfoSpec> extents;
};
KeskMessageBase MakeMetadata(const MetadataSpec& spec);

// The block-level extent item (Indexing class 51).
struct ExtentItemSpec {
    int64_t extentId = 0;
    int64_t size = 0;
    int64_t archiveFileNumber = 0;
    int64_t offset = 0;
    int64_t backupTime = 0;  // written as its bitwise complement, as the agent writes it
    int64_t crc = 0;
    std::string checksum;    // 32 hexadecimal characters; empty stays absent
};

// Indexing::FSExtentItem: one extent of a large file, naming its container file by version
// GUID or, when the GUID is empty, by path. Empty texts stay absent.
struct FSExtentSpec {
    int64_t extentId = 0;
    int64_t archiveFileNumber = 0;
    int64_t offset = 0;
    int64_t size = 0;
    int64_t flags = 0;  // bit 1: the extent is the whole regular file
    int64_t backupTime = 0;
    std::string containerVersionGuid;
    std::string containerPath;
};
KeskMessageBase MakeFSExtentItem(const FSExtentSpec& spec);

// One selection of a copy (Indexing::IdxCommandCopyChildren): the items below folder (the whole
// view when empty), at any depth or only directly in it.
KeskMessageBase MakeCopyCriterion(const std::string& folder, bool recursive = true);

// Indexing::IdxAfileInfo.
struct AfileInfoSpec {
    int64_t group = 0;
    int64_t orbinNumber = 0;
    int64_t archiveFileNumber = 0;
    int64_t time = 0;
    int64_t validOffset = -1;  // -1: none
    int64_t jobId = 0;
    int64_t flags = 0;
};

// The copy-children parameters (Indexing class 14).
struct CopySpec {
    std::vector<KeskMessageBase> criteria;  // Indexing::IdxCommandCopyChildren elements
    std::vector<int64_t> jobs;
    std::string view;
    int64_t snap = 0;
};

// ---- commands ----
KeskMessageBase MakeAddItem(const FSItemSpec& item, const MetadataSpec* metadata = nullptr);
// Appends to out the binary form of MakeAddItem(item, metadata), the bytes its SerializeBinary
// appends, without building the message: an agent's writer of many items pays for the bytes alone.
void AppendAddItem(const FSItemSpec& item, const MetadataSpec* metadata, std::string& out);
KeskMessageBase MakeAddExtentItem(const ExtentItemSpec& extent, const MetadataSpec* metadata = nullptr);
// fsExtent: an Indexing::FSExtentItem (module 48, type 264) filled by the caller.
KeskMessageBase MakeAddFSExtent(const KeskMessageBase& fsExtent);
KeskMessageBase MakeAddFSExtent(const FSExtentSpec& fsExtent);

KeskMessageBase MakeDeleteByPath(const std::string& path, int64_t backupTime = 0, int64_t flags = 0);
KeskMessageBase MakeDeleteByObjectGuid(const std::string& objectGuid, const std::string& path = "");
KeskMessageBase MakeDeleteByVersionGuid(const std::string& versionGuid);
// A delete whose item is absent: playback queues an empty item.
KeskMessageBase MakeDeleteWithoutItem();

// type: 3, 4 or 7.
KeskMessageBase MakeAfileInfo(int64_t type, const AfileInfoSpec& afile);
KeskMessageBase MakeCopySelectedChildren(const CopySpec& copy);
// A command with only its type set.
KeskMessageBase MakeCommandOfType(int64_t type);

}  // namespace I2::ActionLogCommands
