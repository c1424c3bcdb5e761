// The keys and values of the additional flags a restore item carries in its installation
// settings: its place in the restore order, and the type of the archive file its data lies in.
// The value under either key is the number as four upper-case hexadecimal digits ("%04hX").
#pragma once

#include <cstdint>

namespace I2 {

constexpr const char* RESTORE_ORDER_KEY_NAME = "RestoreOrder";

namespace RESTORE_AFILE_TYPES {
constexpr const char* KEY_NAME = "RestoreAfileType";
constexpr uint16_t TAPE = 1;                // a copy on media; items of it carry no type flag
constexpr uint16_t SNAP = 2;                // a snapshot
constexpr uint16_t BLOCKLEVELVOL_TAPE = 3;  // a block-level volume, from a copy on media
constexpr uint16_t BLOCKLEVELVOL_SNAP = 4;  // a block-level volume, from a snapshot
}  // namespace RESTORE_AFILE_TYPES

}  // namespace I2
