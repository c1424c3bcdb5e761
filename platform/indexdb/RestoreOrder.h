// The keys and values of the additional flags a restore item carries in its installation
// settings: its place in the restore order, and the type of the archive file its data lies in.
// The value under either key is the number as four upper-case hexadecimal digits ("%04hX").
#pragma once

#include <cstdint>
#include <string>

namespace databrowse {
class BrowseData;
}

namespace I2 {

constexpr const char* RESTORE_ORDER_KEY_NAME = "RestoreOrder";

namespace RESTORE_AFILE_TYPES {
constexpr const char* KEY_NAME = "RestoreAfileType";
constexpr uint16_t TAPE = 1;                // a copy on media; items of it carry no type flag
constexpr uint16_t SNAP = 2;                // a snapshot
constexpr uint16_t BLOCKLEVELVOL_TAPE = 3;  // a block-level volume, from a copy on media
constexpr uint16_t BLOCKLEVELVOL_SNAP = 4;  // a block-level volume, from a snapshot
}  // namespace RESTORE_AFILE_TYPES

// The text of a restore-order or archive-file-type value: four upper-case hexadecimal digits.
std::string RestoreFlagValue(uint16_t value);
// Appends the additional flag (key, value) to item's installation settings (9 -> 22 -> 2 -> 2),
// after the flags it carries, making the objects on the way where absent.
void AppendRestoreItemFlag(databrowse::BrowseData& item, const std::string& key, const std::string& value);
// Appends the archive-file type flag of type; the snapshot mark is type SNAP.
void AppendRestoreAfileType(databrowse::BrowseData& item, uint16_t type);

}  // namespace I2
