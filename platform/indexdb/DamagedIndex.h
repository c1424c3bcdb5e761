// The answer of an index store that found its file damaged: a page that fails its checksum, a
// structure SQLite finds broken, or the whole check's findings. A damaged index answers this error,
// never what it read.
#pragma once

#include <string>

#include "base/KeskError.h"

namespace I2 {

// Number 1001, "Index store of [dbDir] is damaged: detail".
KeskError DamagedIndexError(const FXCodeLocation& where, const std::string& dbDir, const std::string& detail);

}  // namespace I2
