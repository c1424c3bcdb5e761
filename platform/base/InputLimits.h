// The caps on what is read from outside input: action logs, job-commit files and request
// messages come from agents and people, and no such input may make a reader allocate, read or
// wait without bound. Readers open such files with KeskFile::OpenInput, which refuses what is not
// a regular file (a FIFO would block, a device never ends) and what is larger than its cap.
#pragma once

#include <cstdint>

namespace InputLimits {

// An action log is read object by object, each object checked against what is left of the file;
// the cap bounds the time one log can hold its database.
constexpr uint64_t kMaxActionLogBytes = 4ull << 30;
// A job-commit file is one XML message with a line per stream of the job.
constexpr uint64_t kMaxJobCommitFileBytes = 4ull << 20;
// A request message given as a file, read whole before it is parsed.
constexpr uint64_t kMaxRequestMessageBytes = 64ull << 20;

}  // namespace InputLimits
