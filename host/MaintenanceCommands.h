// The host's commands that keep an index: age the archive files of old jobs, compact the index,
// validate it and erase a path from the backups. Each finds the index of its directory or path in
// the home (FindReadTarget), hands one request to the library's handler on a new session of the
// host's server, waits for its work (the aging's and compaction's workers, the validation's
// answer, the live update's answer to the log manager) and prints what the index says came of it.
//
// REQUIRES: the index home is set (IndexDirManager) and is options.home. The calls run on the
// caller's thread; each prints to out (what was done) and err (why not), and returns the
// program's exit status: 0 done, 1 refused or failed (validate: also an index found broken).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class EvLogCapture;

namespace IdxHost {

struct MaintenanceOptions {
    std::string home;
    unsigned long appType = 29;
    std::string path;    // the directory (age, compact, validate) or the path erased
    uint32_t keep = 0;   // age: the newest committed jobs whose archive files stay
    bool force = false;  // compact: whatever the criteria say
    static constexpr int64_t kNow = INT64_MIN;
    int64_t before = kNow;  // erase: the versions backed up before this time go; kNow every one so far
};

// How a compaction worker's run ended: the worker answers its requester before it starts, so the
// end is told by the status it reports to the management server and by the index's log. line: the
// log line that says why the index was not compacted, when it was not.
struct CompactionEnd {
    enum Kind { kCompacted, kNotDue, kFailed } kind = kNotDue;
    std::string line;
};
// The end of the compaction run since the management server had callsBefore calls, read from the
// lines capture took. REQUIRES: the worker has ended (HostServer::WaitForWorkers).
CompactionEnd ReadCompactionEnd(const EvLogCapture& capture, size_t callsBefore);

int RunAge(const MaintenanceOptions& options, std::FILE* out, std::FILE* err);
int RunCompact(const MaintenanceOptions& options, std::FILE* out, std::FILE* err);
int RunValidate(const MaintenanceOptions& options, std::FILE* out, std::FILE* err);
int RunErase(const MaintenanceOptions& options, std::FILE* out, std::FILE* err);

}  // namespace IdxHost
