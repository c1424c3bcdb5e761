// Periods the system measures on its clock (Utils::Clock), each named once.
#pragma once

#include <cstdint>

namespace I2 {

// The seconds of one day: retention, aging and compaction count in days.
constexpr int64_t kSecondsPerDay = 86400;

// A long answer (a restore, a sort, an extent scan, an index log's playback) tells its requester
// that it goes on at least this often.
constexpr int64_t kProgressPeriodSeconds = 55;

}  // namespace I2
