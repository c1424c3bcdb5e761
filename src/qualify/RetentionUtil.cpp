// RetentionUtil: a subclient's retention properties turned into the rules the qualifier reads.
#include "qualify/RetentionUtil.h"
#include "base/Periods.h"

#include <algorithm>
#include <limits>

#include "qualify/RetentionRecords.h"

namespace I2 {

namespace {

using Props = App::GetSubClientRetentionPropsResp;

// A count read from the properties, clamped into 32 bits: a negative or oversized count from the
// management server must not wrap into another rule.
uint32_t CountOf(int64_t value) {
    return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

// The subtraction is made in signed 64 bits, so a cut-off before 1970 shows as a negative number
// and does not wrap into a far-future time. From reference time 1000000, 10 days give 136000; 12
// days give -36800, which becomes 0. A negative day count is taken as 0 and gives the reference
// time itself.
uint32_t RetentionUtil::CutoffBefore(uint32_t referenceTime, int64_t days) {
    // Days are clamped first so that the product stays within 64 bits.
    const int64_t clampedDays = std::clamp<int64_t>(days, 0, std::numeric_limits<uint32_t>::max());
    const int64_t cutoff = static_cast<int64_t>(referenceTime) - clampedDays * kSecondsPerDay;
    return cutoff < 0 ? 0 : static_cast<uint32_t>(cutoff);
}

// The switches and their day counts are read independently. A cut-off may be set while its switch
// stays off, and a switch that comes without its day count leaves the cut-off at the value the
// caller passed in, 0 in a freshly constructed object.
void RetentionUtil::GetFSRetentionRules(Props::CRef props, uint32_t referenceTime, FSRetentionRules& rules) {
    if (props.has(Props::kRetentionEnabled)) rules.retentionEnabled = props.get(Props::kRetentionEnabled) != 0;
    if (props.has(Props::kKeepLatestUnlessDeleted)) {
        rules.latestByDeletionTime = props.get(Props::kKeepLatestUnlessDeleted) != 0;
    }
    if (props.has(Props::kDeletedItemDays)) {
        rules.deletionCutoffTime = CutoffBefore(referenceTime, props.get(Props::kDeletedItemDays));
    }
    if (props.has(Props::kKeepLatestIfModified)) {
        rules.latestByModifiedTime = props.get(Props::kKeepLatestIfModified) != 0;
    }
    if (props.has(Props::kModifiedDays)) {
        rules.latestModifiedCutoffTime = CutoffBefore(referenceTime, props.get(Props::kModifiedDays));
    }
    if (props.has(Props::kOlderVersionRule)) rules.olderVersionRule = CountOf(props.get(Props::kOlderVersionRule));
    if (props.has(Props::kNumVersionsToKeep)) rules.numVersionsToKeep = CountOf(props.get(Props::kNumVersionsToKeep));
    if (props.has(Props::kOlderModifiedDays)) {
        rules.olderModifiedCutoffTime = CutoffBefore(referenceTime, props.get(Props::kOlderModifiedDays));
    }
    if (props.has(Props::kRefCopyRule)) rules.refCopyRule = CountOf(props.get(Props::kRefCopyRule));
    if (props.has(Props::kRefCopyAgeDays)) {
        // This limit is an age in seconds and not a point in time, so referenceTime plays no part.
        // CountOf caps the product: 30 days give 2592000, while 49711 days or more are held at
        // 4294967295.
        const int64_t days = std::clamp<int64_t>(props.get(Props::kRefCopyAgeDays), 0, std::numeric_limits<uint32_t>::max());
        rules.refCopyAgeLimit = CountOf(days * kSecondsPerDay);
    }
    if (props.has(Props::kDailyWindowWeeks)) rules.dailyWeeks = CountOf(props.get(Props::kDailyWindowWeeks));
    if (props.has(Props::kWeeklyWindowMonths)) rules.weeklyMonths = CountOf(props.get(Props::kWeeklyWindowMonths));
    if (props.has(Props::kMonthlyWindowMonths)) rules.monthlyMonths = CountOf(props.get(Props::kMonthlyWindowMonths));
}

KeskError RetentionUtil::GetFSRetentionRules(const databrowse::BrowseRequest& request, uint32_t referenceTime,
                                             FSRetentionRules& rules) {
    // Leaves rules untouched, so the caller must pass a freshly constructed object to get the
    // defaults.
    if (!request.has(databrowse::BrowseRequest::kRetentionRules)) return KeskError();
    GetFSRetentionRules(request.get(databrowse::BrowseRequest::kRetentionRules), referenceTime, rules);
    return KeskError();
}

}  // namespace I2
