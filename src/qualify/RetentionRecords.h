// The plain records the qualifier works with while it judges versions: the retention rules of one
// subclient, the state of the walk over one node for one subclient, the record of one version
// being judged and the data location found for a stub. Plain values copied member by member;
// nothing is owned, shared or locked. Times are seconds since 1970.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/RestoreRecord.h"

namespace I2 {

// What a subclient's retention keeps of each node. Off (or in a view that keeps only the latest
// version): the latest version, unless deleted. On: the latest version by the deletion and the
// modification rules, the older ones by olderVersionRule (0 none, 1 modified after a time, 2 the
// newest numVersionsToKeep, 3 sparse daily/weekly/monthly windows).
struct FSRetentionRules {
    bool retentionEnabled = false;
    bool latestByDeletionTime = false;   // keep the latest unless deleted by deletionCutoffTime
    bool latestByModifiedTime = false;   // keep the latest when modified after latestModifiedCutoffTime
    uint32_t olderVersionRule = 0;
    uint32_t deletionCutoffTime = 0;
    uint32_t latestModifiedCutoffTime = 0;
    uint32_t numVersionsToKeep = 1;      // rule 2, the latest included
    uint32_t olderModifiedCutoffTime = 0;  // rule 1
    uint32_t refCopyAgeLimit = 0;        // reference-copy synthetic full: largest age kept, seconds
    uint32_t refCopyRule = 0;            // 1 age by modification time, 2 by first-seen time, else all kept
    uint32_t dailyWeeks = 1;             // rule 3: weeks of 604800 s, one version a day
    uint32_t weeklyMonths = 1;           // rule 3: months of 2678400 s, one version a week
    uint32_t monthlyMonths = 6;          // rule 3: months of 2678400 s, one version a calendar month
};

// The walk's state over one node's versions for one subclient; reset at every node.
struct RetentionCountersPerSubclient {
    RetentionCountersPerSubclient() { reset(); }
    void reset() {
        isLatestVersion = true;
        latestVersionKept = false;
        versionWithDataKept = false;
        numVersionsIterated = 0;
        dayCutoff = kDay;
        weekCutoff = kDay;
        monthCutoff = kDay;
    }

    static constexpr uint32_t kDay = 86400;

    bool isLatestVersion;       // the version being judged is the node's first one judged
    bool latestVersionKept;
    bool versionWithDataKept;   // a version that is not a stub without data has been kept
    uint32_t numVersionsIterated;  // versions judged so far, the current one included
    uint32_t dayCutoff;         // rule 3: ages a further version must exceed, per window
    uint32_t weekCutoff;
    uint32_t monthCutoff;
};

// One version as the decision reads it; a fresh one per version judged.
struct NVersionRec_t {
    uint64_t versionid = 0;
    uint64_t versionFlags = 0;
    uint64_t mTime = 0;
    char dataVersionGuid[16] = {};  // a stub's data version
    bool isQualified = false;       // the decision: kept
    uint64_t refCopyTime = 0;       // shown by the reference-copy decision; nothing sets it
    uint32_t imageId = 0;           // the image of the version's archive file
    // The job whose image recorded the deletion (for the retention routine, also a later full job
    // that did not back the item up), and that image's start time; 0: not deleted.
    uint64_t deathJobId = 0;
    uint64_t deathImageTime = 0;
    RestoreRecord restoreRecord;
    RestoreRecord dataRestoreRecord;  // a stub's data version, when found
};

// Where a stub's data lies.
struct LocationRecordInfo {
    LocationRecordInfo() { reset(); }
    void reset() {
        afileId = 0;
        afileOffset = 0;
        agroupId = 0;
        found = false;
    }
    uint64_t afileId;
    uint64_t afileOffset;
    uint32_t agroupId;
    bool found;
};

}  // namespace I2
