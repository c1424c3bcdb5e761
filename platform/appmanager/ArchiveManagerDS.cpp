/*
 * Answers which archive files of a registered copy match a type and a time window. SetCopy stores
 * a whole copy under its precedence, and getAfileList later filters that list into the caller's
 * reply. One static map holds the copies, and its mutex is held for the full look-up, so a copy
 * cannot be replaced halfway through a query.
 */
#include "appmanager/ArchiveManagerDS.h"
#include "base/Mutex.h"

#include <map>
#include <mutex>
#include <utility>

using I2::Mutex;
using I2::MutexLock;

namespace {

constexpr int kAfiles = 0;
constexpr int kNoAfiles = 1;
constexpr int kUnknownCopy = 2;

struct Copies {
    Mutex mutex;
    std::map<uint32_t, std::vector<ArchiveManagerDS::CopyAfile>> byPrecedence GUARDED_BY(mutex);
};

Copies& Registry() {
    static Copies copies;
    return copies;
}

}  // namespace

int ArchiveManagerDS::getAfileList(const GetAfileListArgs_t* args, GetAfileListRet_t* reply) const {
    if (args == nullptr || reply == nullptr) return kUnknownCopy;
    Copies& copies = Registry();
    MutexLock lock(copies.mutex);
    auto copy = copies.byPrecedence.find(args->copyPrecedence);
    if (copy == copies.byPrecedence.end()) return kUnknownCopy;
    // Cleared only once the copy is found: a reply that comes back with kUnknownCopy keeps its
    // former content.
    reply->afiles.clear();
    for (const CopyAfile& afile : copy->second) {
        // With fromTime 100 and toTime 200, files at 100 and 200 pass and one at 201 is skipped.
        if (afile.afileType != args->afileType || afile.time < args->fromTime || afile.time > args->toTime) continue;
        reply->afiles.push_back(afile.id);
    }
    return reply->afiles.empty() ? kNoAfiles : kAfiles;
}

// An empty list still registers the copy, so queries for it then answer kNoAfiles, not
// kUnknownCopy.
void ArchiveManagerDS::SetCopy(uint32_t copyPrecedence, std::vector<CopyAfile> afiles) {
    Copies& copies = Registry();
    MutexLock lock(copies.mutex);
    copies.byPrecedence[copyPrecedence] = std::move(afiles);
}

void ArchiveManagerDS::ClearCopies() {
    Copies& copies = Registry();
    MutexLock lock(copies.mutex);
    copies.byPrecedence.clear();
}
