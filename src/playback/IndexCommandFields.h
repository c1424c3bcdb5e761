// The fields of the index commands that playback reads and writes (Indexing::IdxCommand, its item,
// the file-system item, metadata, archive-file information and copy parameters), each with its
// number, storage index and field hash, and small typed accessors over KeskMessageBase.
//
// Header only; pure functions over the message given.
#pragma once

#include <cstdint>
#include <string>

#include "framework/ActionLogFormat.h"
#include "messages/MessageClasses.h"

namespace I2::IndexCommandFields {

using Field = ActionLogFormat::FieldRef;

// Indexing::IdxCommand
constexpr Field kCommandType{1, 1, 0xb25794};
constexpr Field kCommandItem{2, 2, 0x317b13};
constexpr Field kCommandAfileInfo{4, 4, 0x11bfab};
constexpr Field kCommandCopy{5, 5, 0x8f3f3f};

// Indexing::IdxItem
constexpr Field kItemFSItem{1, 1, 0x85cd80};
constexpr Field kItemExtent{2, 2, 0x26095d};
constexpr Field kItemMetadata{3, 3, 0x1eef4f};
constexpr Field kItemFSExtent{8, 8, 0x7c160a};

// Indexing::FSItem
constexpr Field kFSAppSize{1, 1, 0x35e001};
constexpr Field kFSModTime{6, 6, 0xc5c916};
constexpr Field kFSBackupTime{7, 7, 0x538baf};
constexpr Field kFSOffset{8, 8, 0x376493};
constexpr Field kFSFlags{9, 9, 0xcfee87};
constexpr Field kFSAfileNumber{10, 10, 0x8e6b06};
constexpr Field kFSPath{12, 12, 0x346425};
constexpr Field kFSObjectGuid{14, 20, 0x90f668};
constexpr Field kFSParentGuid{15, 24, 0x64ae53};
constexpr Field kFSVersionGuid{17, 32, 0xcfb81};
constexpr Field kFSChangeTime{18, 36, 0xfc0e7d};

// IdxMetadata::IdxMetaData, its indexing metadata, orphan and content parts
constexpr Field kMetaIndexing{1, 1, 0xb4e5d0};
constexpr Field kMetaContent{26, 26, 0x23b04a};
constexpr Field kIndexingFileChangeTime{17, 32, 0x7a939};
constexpr Field kIndexingOrphan{21, 36, 0xa2de95};
constexpr Field kOrphanMarker{2, 2, 0x6cde9};
constexpr Field kContentMime{9, 9, 0x86b93a};

// Indexing::IdxExtent (the block-level extent item)
constexpr Field kExtentId{1, 1, 0xd1b};
constexpr Field kExtentSize{2, 2, 0xa0d97f};
constexpr Field kExtentAfileNumber{3, 3, 0x8e6b06};
constexpr Field kExtentOffset{4, 4, 0xc8d3de};
constexpr Field kExtentBackupTime{5, 5, 0x4b2f22};
constexpr Field kExtentCrc{6, 6, 0x105b4};
constexpr Field kExtentChecksum{7, 7, 0x15cbf2};

// Indexing::IdxAfileInfo
constexpr Field kAfileGroup{1, 1, 0x154ba7};
constexpr Field kAfileOrbin{2, 2, 0xae6b77};
constexpr Field kAfileNumber{3, 3, 0x8e6b06};
constexpr Field kAfileTime{4, 4, 0x88ae4c};
constexpr Field kAfileOffset{5, 5, 0x376493};
constexpr Field kAfileJob{6, 6, 0x9a9b8};
constexpr Field kAfileFlags{8, 8, 0xcfee87};

// Copy parameters (Indexing::IdxCopyChildrenInfo)
constexpr Field kCopyCriteria{1, 1, 0x57c1ea};
constexpr Field kCopyJobs{2, 2, 0x7b21b6};
constexpr Field kCopyView{3, 3, 0x532ea0};
constexpr Field kCopySnap{8, 8, 0xa8cc14};

inline bool IsSet(const KeskMessageBase& message, Field field) {
    return message.isSet(field.number, message.getTagID(), field.hash);
}
inline int64_t GetInt(const KeskMessageBase& message, Field field) {
    return message.getint64(field.index, message.getTagID(), field.hash);
}
inline void SetInt(KeskMessageBase& message, Field field, int64_t value) {
    message.setint64(field.number, field.index, value, message.getTagID(), field.hash);
}
inline std::string GetText(const KeskMessageBase& message, Field field) {
    return message.getstring(field.number, field.index, message.getTagID(), field.hash);
}
inline void SetText(KeskMessageBase& message, Field field, const std::string& value) {
    message.setstring(field.number, field.index, value, message.getTagID(), field.hash);
}
inline void Clear(KeskMessageBase& message, Field field) {
    message.clearField(field.number, field.index, message.getTagID(), field.hash);
}

// The sub-object of field, of class ElementT, for reading: an empty object when unset.
template <class ElementT>
const KeskMessageBase& Sub(const KeskMessageBase& message, Field field) {
    return message.getObjectAccessor(field.number, field.index, ElementT::kModule, ElementT::kType,
                                     message.getTagID(), field.hash);
}
// The stored sub-object of field, for editing in place; created empty (and marked set) when missing.
template <class ElementT>
KeskMessageBase& SubForEdit(KeskMessageBase& message, Field field) {
    return message.getObjectAccessor(true, true, field.number, field.index, ElementT::kModule, ElementT::kType,
                                     message.getTagID(), field.hash);
}

}  // namespace I2::IndexCommandFields
