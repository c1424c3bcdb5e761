// The shape of an action-log file: the classes of its three kinds of objects and the fields the
// reader and writer address. An action log is an object file (KeskMessageBaseFileHandler) that
// holds, in order:
//   - one header object, whose field 1 is the stream information (Indexing::StreamInfo);
//   - any number of command batches, each with field 1 a list of Indexing::IdxCommand in playing
//     order;
//   - one end-of-log object, which ends the log; nothing after it is read.
// Objects of other classes may stand between the batches; readers skip them.
#pragma once

#include <cstdint>

namespace I2::ActionLogFormat {

// Addressing of one message field: number, storage index, field hash.
struct FieldRef {
    uint32_t number;
    uint32_t index;
    uint32_t hash;
};

constexpr uint32_t kHeaderClassHash = 0x302f0ed1;
constexpr uint32_t kBatchClassHash = 0x30ff9bac;
constexpr uint32_t kEndClassHash = 0x3058e1df;

constexpr FieldRef kHeaderStreamInfo{1, 1, 0xc4684e};
constexpr FieldRef kBatchCommands{1, 1, 0x160a88};

constexpr uint32_t kStreamInfoClassHash = 0x3096446e;
constexpr uint32_t kIdxCommandClassHash = 0x30181dee;
constexpr uint32_t kIdxItemClassHash = 0x30097750;
constexpr uint32_t kFSItemClassHash = 0x3027c980;
constexpr uint32_t kExtentItemClassHash = 0x30f7e57d;
constexpr uint32_t kIdxAfileInfoClassHash = 0x30eee18e;
constexpr uint32_t kCopyParametersClassHash = 0x304051e9;
constexpr uint32_t kIdxMetaDataClassHash = 0x65f4850c;
constexpr uint32_t kIdxDbInfoClassHash = 0x65f65749;
constexpr uint32_t kJobCommitClassHash = 0x30314f34;
constexpr uint32_t kJobCommitStreamClassHash = 0x30a1c2d7;
constexpr uint32_t kJobCommitStreamsFieldHash = 0x5d1c27;  // JobCommit field 20: each stream's last log

// Module and type of classes that have no fixed class hash of their own.
constexpr int kIndexingModule = 48;
constexpr int kFSExtentItemType = 264;
constexpr int kStreamInfoType = 214;

// Command types (field 1 of Indexing::IdxCommand).
enum IdxCmdType : int64_t {
    ADD_ITEM = 0,
    DELETE_ITEM = 2,
    AFILE_INFO = 3,
    AFILE_COMMIT = 4,
    COPY_SELECTED_CHILDREN = 6,
    AFILE_UPDATE = 7,
};

}  // namespace I2::ActionLogFormat
