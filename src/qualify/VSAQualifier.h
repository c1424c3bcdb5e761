// VSAQualifier is the qualifier the virtual-machine application hands out for a synthetic full. A
// virtual-machine index holds the machine-level items of each machine (the "default" view and the
// like), the block extents of every disk in "EXTENTVIEW" (one component per disk, named by the
// object GUID of the disk's base name) and the files inside the guests in "VSAFILEVIEW". The full
// carries the latest live version of every machine-level item whatever the request's retention
// rules, no guest file, and the extents of every disk the user did not delete, each with its
// backup time; the answer is a block-level restore vector. No start delay, no report files; never
// used for the retention routine.
//
// Adds no members to FSQualifier: one object serves one synthetic-full request, as FSQualifier.
// Used by one thread; nothing locks.
#pragma once

#include <set>
#include <string>

#include "qualify/FSQualifier.h"

namespace I2 {

class VSAQualifier : public FSQualifier {
public:
    VSAQualifier() = default;

    // The whole virtual-machine synthetic full; the block-level road runs the same.
    KeskError SyntheticFull() override;
    KeskError DoSyntheticFullForBlockLevel() override;
    // Extents carry their backup time (as its bitwise complement) as the record's first-seen time.
    bool CarryForwardExtBackupTime() override { return true; }

    // Every component of every view but the extents' and the guest files', each keeping only its
    // nodes' latest live versions; the disks deleted by the user are gathered into deletedDisks.
    // The sort cache is closed (sorted) at the end. REQUIRES: the sort cache is initialised.
    KeskError QualifyAllComponents(std::set<std::string>& deletedDisks);
    // Adds to deletedDisks the object GUID of the base name of every node of view whose latest
    // valid version is marked deleted by the user.
    KeskError GatherDeletedDisks(FSView* view, std::set<std::string>& deletedDisks);
};

}  // namespace I2
