// The shape of an action-log file: its three kinds of objects (Indexing::ActionLogHeader,
// ActionLogBatch, ActionLogEnd) and the command types of a batch. An action log is an object file (KeskMessageBaseFileHandler) that
// holds, in order:
//   - one header object, whose field 1 is the stream information (Indexing::StreamInfo);
//   - any number of command batches, each with field 1 a list of Indexing::IdxCommand in playing
//     order;
//   - one end-of-log object, which ends the log; nothing after it is read.
// Objects of other classes may stand between the batches; readers skip them.
#pragma once

#include <cstdint>

#include "messages/IndexingMessages.h"

namespace I2::ActionLogFormat {

constexpr uint32_t kHeaderClassHash = Indexing::ActionLogHeader::kClassHash;
constexpr uint32_t kBatchClassHash = Indexing::ActionLogBatch::kClassHash;
constexpr uint32_t kEndClassHash = Indexing::ActionLogEnd::kClassHash;

constexpr auto kHeaderStreamInfo = Indexing::ActionLogHeader::kStreamInfo;
constexpr auto kBatchCommands = Indexing::ActionLogBatch::kCommands;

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
