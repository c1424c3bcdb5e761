// The restore record of one extent as a media listing sorts it: the extent's archive file (its
// number), installation and offset, the application size its caller gives, and the flags every
// extent record carries. The sort cache orders such records by archive-file number, installation
// id and offset, the order in which the media are read.
#pragma once

#include <cstdint>

#include "base/KeskError.h"

namespace I2 {

class TVarlenSortCache;

// Stores the record in sorter, set up for three key parts and values of a RestoreRecord; 22 when
// the cache refuses it.
KeskError StoreExtentRecord(TVarlenSortCache& sorter, uint64_t afileNumber, uint32_t installationId, uint64_t offset,
                            uint64_t appSize);

}  // namespace I2
