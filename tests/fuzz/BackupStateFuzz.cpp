// Feeds arbitrary bytes, as the backup agent's state file, to its reader: the whole state and the
// last job alone. Either answers the state or error 1001 with nothing kept, never crashes; both
// agree on the last job; a state it accepts, saved and read again, is the same state.
#include <cstddef>
#include <cstdint>
#include <string>

#include "BackupState.h"
#include "FuzzBytes.h"

namespace {

using FuzzBytes::Check;
using FuzzBytes::WorkDir;
using FuzzBytes::WriteFile;

bool SameState(const IdxHost::BackupState& a, const IdxHost::BackupState& b) {
    if (a.lastJobId != b.lastJobId || a.walkStartNanos != b.walkStartNanos || a.items.size() != b.items.size()) {
        return false;
    }
    for (auto ia = a.items.begin(), ib = b.items.begin(); ia != a.items.end(); ++ia, ++ib) {
        if (ia->first != ib->first || ia->second.DiffersFrom(ib->second)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = WorkDir() + "/read.state";
    WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));

    IdxHost::BackupState state;
    const KeskError err = state.Load(path);
    IdxHost::BackupState lastJob;
    const KeskError lastJobErr = lastJob.LoadLastJob(path);
    Check(lastJob.items.empty());
    if (err.IsError()) {
        Check(err.GetErrNo() == 1001 && state.items.empty() && state.lastJobId == 0 && state.walkStartNanos == 0);
        return 0;
    }
    Check(lastJobErr.IsSuccess() && lastJob.lastJobId == state.lastJobId &&
          lastJob.walkStartNanos == state.walkStartNanos);

    const std::string copy = WorkDir() + "/saved.state";
    Check(state.Save(copy).IsSuccess());
    IdxHost::BackupState again;
    Check(again.Load(copy).IsSuccess());
    Check(SameState(state, again));
    return 0;
}
