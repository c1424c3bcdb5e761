// SearchAccelerator answers a search by a version property in ranges: the modified-time
// accelerator hands out, in order of modification time, the versions of a result set one range of
// times (a bucket) at a time, so that a sort by that time only sorts the buckets a page needs.
//
// It reads the version table's kByMtime order, an index of the store that every write of the table
// keeps, so it is current whatever was played, committed or removed, and it has nothing of its own
// to rebuild or flush.
//
// Ownership: belongs to its view, borrows the view's version table. Thread rules: the table's.
#pragma once

#include <cstdint>

#include "base/KeskError.h"

namespace I2 {

class ResultSet;
class VersionTable;

class SearchAccelerator {
public:
    explicit SearchAccelerator(VersionTable* versions) : m_versions(versions) {}

    // Fills bucket with the versions of matches whose modification time lies in the next range
    // from bound, in the order asked (ascending: times from bound up; else from bound down; bound
    // 0: from the first time of that order). A range takes whole times and at least wanted
    // versions of matches, unless the times run out first. bound moves past the range; noMore is
    // set once no time is left after it (a later call then finds nothing).
    KeskError RangeIntersect(uint64_t wanted, uint64_t& bound, bool ascending, ResultSet& bucket, ResultSet& matches,
                             bool& noMore);

    // Failure injection, process-wide: after `calls` more successful calls, the next one fails with
    // 1001 and changes nothing; -1 clears it.
    static void FailRangeIntersectAfterForTests(int calls);

private:
    VersionTable* m_versions;
};

}  // namespace I2
