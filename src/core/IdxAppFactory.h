// The library's one exported entry point: CreateIdxCTreeApp makes the index application of an
// application-type number (the agent that backed the data up), with its application type set, or
// returns null for a number it does not know (no log line, no error: the callers report it). The
// caller owns the object and deletes it through the virtual destructor. Thread-safe: it touches no
// shared state beyond what the application constructors read.
#pragma once

#include <cstdint>

#include "core/IdxExport.h"

namespace I2 {

class IdxCTreeApp;

extern "C++" IDX_EXPORT IdxCTreeApp* CreateIdxCTreeApp(unsigned long appType);

// Application types are 32-bit numbers. A message field holding anything else names no
// application and must be refused, not cut down to one that exists (2^32 + 29 is not 29).
constexpr bool IsAppTypeInRange(int64_t appType) { return appType >= 0 && appType <= INT64_C(0xffffffff); }

}  // namespace I2
