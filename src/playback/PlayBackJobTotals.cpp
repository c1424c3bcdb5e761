/*
 * Keeps running sums per job identifier in one file-local map. A single mutex is held for the
 * whole of each operation, so a reader never copies a record with a log half added.
 */
#include "playback/PlayBackJobTotals.h"
#include "base/Mutex.h"

#include <map>
#include <mutex>

namespace I2 {

namespace {

Mutex g_totalsMutex;
std::map<std::string, PlayBackDebugInfo> g_totals GUARDED_BY(g_totalsMutex);

}  // namespace

void PlayBackJobTotals::UpdatePlayBackDebugInfo(const std::string& jobIdentifier, const PlayBackDebugInfo& counters) {
    MutexLock lock(g_totalsMutex);
    // The first log of a job creates its record here; logs with 3 and then 4 commandsPlayed leave
    // 7.
    PlayBackDebugInfo& total = g_totals[jobIdentifier];
    total.commandsPlayed += counters.commandsPlayed;
    total.addItemCommands += counters.addItemCommands;
    total.deletedFiles += counters.deletedFiles;
    total.deletedFolders += counters.deletedFolders;
    total.invalidDeleteCommands += counters.invalidDeleteCommands;
    total.addedFiles += counters.addedFiles;
    total.modifiedFiles += counters.modifiedFiles;
    total.mimeTypeChanges += counters.mimeTypeChanges;
}

PlayBackDebugInfo PlayBackJobTotals::GetPlayBackDebugInfo(const std::string& jobIdentifier) {
    MutexLock lock(g_totalsMutex);
    // Looked up with find, since operator[] would leave an entry behind for an unknown job.
    auto it = g_totals.find(jobIdentifier);
    return it != g_totals.end() ? it->second : PlayBackDebugInfo();
}

void PlayBackJobTotals::Forget(const std::string& jobIdentifier) {
    MutexLock lock(g_totalsMutex);
    g_totals.erase(jobIdentifier);
}

}  // namespace I2
