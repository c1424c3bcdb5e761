#include "indexdb/SearchAccelerator.h"

#include <atomic>
#include <limits>
#include <memory>

#include "indexdb/IndexTables.h"
#include "indexdb/ResultSet.h"

namespace I2 {

namespace {

std::atomic<int> g_failAfter{-1};

// Bounds past either end of the times: a later call finds nothing. Neither is 0 (not placed).
constexpr int64_t kPastTheTop = std::numeric_limits<int64_t>::max();
constexpr int64_t kPastTheBottom = std::numeric_limits<int64_t>::min();

}  // namespace

void SearchAccelerator::FailRangeIntersectAfterForTests(int calls) { g_failAfter.store(calls); }

KeskError SearchAccelerator::RangeIntersect(uint64_t wanted, uint64_t& bound, bool ascending, ResultSet& bucket,
                                            ResultSet& matches, bool& noMore) {
    int expected = g_failAfter.load();
    while (expected >= 0 && !g_failAfter.compare_exchange_weak(expected, expected - 1)) {
    }
    if (expected == 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Modified time accelerator failed (injected)");
    if (m_versions == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");

    const int64_t from = static_cast<int64_t>(bound);
    std::unique_ptr<VersionTableCursor> cursor = m_versions->NewCursor();
    if (ascending) {
        m_versions->Search(*cursor, VersionTable::kByMtime, {bound == 0 ? kPastTheBottom : from}, kCompareNextUp);
    } else {
        m_versions->Search(*cursor, VersionTable::kByMtime, {bound == 0 ? kPastTheTop : from}, kCompareNextDown);
    }
    bool taken = false;
    int64_t lastTaken = 0;
    for (; cursor->IsOK(); (*cursor)++) {
        const int64_t mtime = cursor->GetMtime();
        // The range ends between two times, once it holds enough; a bound of 0 would read as "not
        // placed", so the range never ends right before time 0.
        if (taken && bucket.Size() >= wanted && mtime != lastTaken && mtime != 0) {
            bound = static_cast<uint64_t>(mtime);
            noMore = false;
            return KeskError();
        }
        const uint64_t id = cursor->GetVersionId();
        if (!matches.IsPresent(id)) continue;
        bucket.Add(id);
        taken = true;
        lastTaken = mtime;
    }
    if (cursor->GetErrorCode() == kCursorFailed) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to read the versions by modification time");
    }
    bound = static_cast<uint64_t>(ascending ? kPastTheTop : kPastTheBottom);
    noMore = true;
    return KeskError();
}

}  // namespace I2
