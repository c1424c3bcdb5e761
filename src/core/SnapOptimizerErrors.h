// What the snapshot optimiser of a restore answers beside success and the failures a restore only
// logs: it could not put the restore's version cursor back on the version it was given, so the
// cursor may name another version, and forming the restore item from it would restore that one's
// data under this one's name. The restore skips the version instead, with a log line.
#pragma once

namespace I2 {

constexpr int kSnapOptimizerLostVersion = 1020;

}  // namespace I2
