// The bits of a backup job's type: the stream's backup type, the job information's GetBkpType(),
// and (without kBackupTypeAdmitIntoCommittedImage) the type of the job's image row. The bits the
// index itself reads (full, synthetic full, admit into a committed image) are defined with the
// image table in indexdb/IndexTables.h, included here; the others steer only playback.
#pragma once

#include <cstdint>

#include "indexdb/IndexTables.h"

namespace I2 {

constexpr uint32_t kBackupTypeFlag0x1 = 0x1;  // passed on to the view's version add and delete
constexpr uint32_t kBackupTypeIncremental = 0x4;
constexpr uint32_t kBackupTypeDifferential = 0x10;
constexpr uint32_t kBackupTypeBlockLevel = 0x40;
// With kBackupTypeIncremental: a deleted folder's contents stay (only the folder's version ends).
constexpr uint32_t kBackupTypeKeepFolderContents = 0x80;

}  // namespace I2
