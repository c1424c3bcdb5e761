// FSQualifier: the retention decision of one version, the sparse cut-offs, the reference-copy
// decision and the retention routine's rules and counters per subclient.
#include <ctime>

#include "base/Clock.h"
#include "base/Periods.h"
#include "qualify/FSQualifier.h"

namespace I2 {

namespace {

constexpr uint32_t kSecondsPerWeek = 604800;
// Month windows are multiples of this fixed length and not calendar months: 3 months make 8035200
// seconds, or 93 days.
constexpr uint32_t kSecondsPerMonthWindow = 2678400;  // 31 days
constexpr uint64_t kFolderFlag = 0x1;

// How long before `reference` a time lies; a time after it (a clock that ran ahead) is age 0, not a
// wrapped age that would read as very old.
uint64_t AgeAt(uint64_t reference, uint64_t time) { return time > reference ? 0 : reference - time; }

// Takes the code location as an argument so that the error names the lookup that failed and not
// this helper.
KeskError NoSubclientError(const FXCodeLocation& where, const BinGuidStr_t& guid) {
    return FXErrorUtil::ErrorErrNo(where, 1001, "Failed to get QualifierInfo For Current Subclient AppGUID: [%s]",
                                   guid.toString().c_str());
}

}  // namespace

// The daily and weekly types round up to the next whole multiple, strictly above t: 100000 gives
// 172800 for a day, and 86400 gives 172800 as well. Every other type goes the opposite way and
// returns the start of the month t lies in, which is never later than t. KeepSparse therefore
// passes ages to the first two and a modification time to the last.
uint32_t FSQualifier::GetNextCutoff(uint32_t t, SparseCutoffType type) {
    switch (type) {
    case SPARSE_CUTOFF_DAILY:
        return (t / kSecondsPerDay + 1) * kSecondsPerDay;
    case SPARSE_CUTOFF_WEEKLY:
        return (t / kSecondsPerWeek + 1) * kSecondsPerWeek;
    default: {
        // The start of t's calendar month in UTC, built back in UTC as well: a month begins at
        // 00:00:00 UTC whatever the server's zone.
        const time_t when = static_cast<time_t>(t);
        struct tm broken {};
        gmtime_r(&when, &broken);
        broken.tm_mday = 1;
        broken.tm_hour = 0;
        broken.tm_min = 0;
        broken.tm_sec = 0;
        return static_cast<uint32_t>(timegm(&broken));
    }
    }
}

// Thins out older versions to about one per day, week and month. The cut-offs in the counters are
// ages: a version is kept if it lies inside a tier's window and is older than that tier's cut-off,
// which then moves on. This relies on versions arriving from newest to oldest. After one of age
// 100000 is kept by the daily tier, the next daily one must be older than 172800.
bool FSQualifier::KeepSparse(const NVersionRec_t& record, const FSRetentionRules& rules,
                             RetentionCountersPerSubclient& c) {
    const uint32_t modified = static_cast<uint32_t>(record.mTime);
    const uint64_t age = AgeAt(m_referenceTime, modified);
    const uint64_t monthStart = GetNextCutoff(modified, SPARSE_CUTOFF_MONTHLY);
    // This is the age of the start of the version's month. Once a version of 15 March is kept, one
    // of 10 March is not older than the cut-off and fails the monthly test, while one of 28
    // February passes.
    const uint32_t monthCutoff = static_cast<uint32_t>(AgeAt(m_referenceTime, monthStart));
    // Window ends in 64 bits: a window of many months must not wrap into a short one.
    if (age < uint64_t{rules.dailyWeeks} * kSecondsPerWeek && age > c.dayCutoff) {
        // A version kept for its day also stands for its week and its month, so all three cut-offs
        // move. The weekly tier moves two and the monthly tier only its own.
        c.dayCutoff = GetNextCutoff(static_cast<uint32_t>(age), SPARSE_CUTOFF_DAILY);
        c.weekCutoff = GetNextCutoff(static_cast<uint32_t>(age), SPARSE_CUTOFF_WEEKLY);
        c.monthCutoff = monthCutoff;
        return true;
    }
    // Reached when the daily window has ended or the day already has its version. The window's end
    // is exclusive, and a tier set to 0 keeps nothing because no age is below 0.
    if (age < uint64_t{rules.weeklyMonths} * kSecondsPerMonthWindow && age > c.weekCutoff) {
        c.weekCutoff = GetNextCutoff(static_cast<uint32_t>(age), SPARSE_CUTOFF_WEEKLY);
        c.monthCutoff = monthCutoff;
        return true;
    }
    if (age < uint64_t{rules.monthlyMonths} * kSecondsPerMonthWindow && age > c.monthCutoff) {
        c.monthCutoff = monthCutoff;
        return true;
    }
    return false;
}

// Decides whether one version is kept and, if not, sets the reason; for a kept version the reason
// is left untouched. The result depends on the counters of earlier versions of the same item, so
// the newest has to come first and the counters must be reset between items.
KeskError FSQualifier::QualifyVersion(NVersionRec_t& record, FSRetentionRules rules, bool danglingStub,
                                      RetentionCountersPerSubclient** counters, unsigned int& reason) {
    RetentionCountersPerSubclient& c = **counters;
    if (m_keepLatestOnly || !rules.retentionEnabled) {
        // In this mode an item survives only through its latest version, and only while it has not
        // been deleted, which a deathImageTime of 0 stands for.
        record.isQualified = c.isLatestVersion && record.deathImageTime == 0;
        if (!record.isQualified) reason = c.isLatestVersion ? kReasonLatestNotKept : kReasonOlderNotKept;
    } else if (c.isLatestVersion) {
        // Either condition is enough, and both comparisons are strict. With a deletion cut-off of
        // 1000, a version with deathImageTime 0 or 1001 is kept and one with 1000 is not. With
        // neither rule switched on the latest version is dropped.
        record.isQualified =
            (rules.latestByModifiedTime && record.mTime > rules.latestModifiedCutoffTime) ||
            (rules.latestByDeletionTime && (record.deathImageTime == 0 || record.deathImageTime > rules.deletionCutoffTime));
        if (record.isQualified) {
            // Older versions are considered only after this flag is set; once the latest version
            // is refused, the branch below refuses the rest too.
            c.latestVersionKept = true;
        } else {
            reason = kReasonLatestNotKept;
        }
    } else if (!c.latestVersionKept || rules.olderVersionRule == 0) {
        // Only the reason is set here. The record keeps the isQualified it came in with, so it
        // must arrive as false.
        reason = kReasonOlderNotKept;
    } else if (rules.olderVersionRule == 3) {
        // The sparse rule has the last word: the fallback further down that keeps one version with
        // data does not apply to it.
        record.isQualified = KeepSparse(record, rules, c);
        if (!record.isQualified) reason = kReasonOlderNotKept;
    } else {
        if (rules.olderVersionRule == 2) {
            // With numVersionsToKeep at 3, a numVersionsIterated of 2 or 3 passes and 4 does not.
            // A value of 1 admits no older version, as the latest has already been kept.
            record.isQualified = rules.numVersionsToKeep > 1 && c.numVersionsIterated <= rules.numVersionsToKeep;
        } else if (rules.olderVersionRule == 1) {
            record.isQualified = record.mTime > rules.olderModifiedCutoffTime;
        }
        // Whatever rule 1 or 2 (or an unknown rule) refuses, one restorable version is still kept
        // when every version kept so far is a stub without data.
        if (!record.isQualified && !c.versionWithDataKept && !danglingStub) {
            record.isQualified = true;
            c.versionWithDataKept = true;
        }
        if (!record.isQualified) reason = kReasonOlderNotKept;
    }
    // Covers the versions kept by the other branches as well. A latest version with data thus
    // already satisfies the fallback, and no older one is rescued later.
    if (record.isQualified && !danglingStub) c.versionWithDataKept = true;
    if (m_debugVersionLevelRetention && m_logger.getDebugLevel() >= 0) {
        m_logger.DebugJob(0, m_jobId, m_logger.CallerName(__PRETTY_FUNCTION__),
                          "versionid=%llu,numVersionsIterated=%u,deathImageTime=%llu,mTime=%llu => isQualified=%d",
                          static_cast<unsigned long long>(record.versionid), c.numVersionsIterated,
                          static_cast<unsigned long long>(record.deathImageTime),
                          static_cast<unsigned long long>(record.mTime), record.isQualified ? 1 : 0);
    }
    return KeskError();
}

// Starts from keeping the record and only looks for a ground to refuse it, so folders and unknown
// rule numbers end up kept.
void FSQualifier::QualifyVersionForRefCopySF(NVersionRec_t& record, FSRetentionRules rules) {
    record.isQualified = true;
    if (record.versionFlags & kFolderFlag) return;
    // Ages are measured here against the current clock and not against m_referenceTime, which the
    // other decisions use.
    const uint64_t now = static_cast<uint64_t>(Utils::Clock::Now());
    const uint64_t firstSeen = record.restoreRecord.GetFirstSeenTime();
    // A time of 0 counts as unknown and does not disqualify. The limit itself is still allowed:
    // with a refCopyAgeLimit of 100, an age of 100 is kept and 101 is refused.
    if (rules.refCopyRule == 1 && record.mTime != 0 && AgeAt(now, record.mTime) > rules.refCopyAgeLimit) {
        record.isQualified = false;
    } else if (rules.refCopyRule == 2 && firstSeen != 0 && AgeAt(now, firstSeen) > rules.refCopyAgeLimit) {
        record.isQualified = false;
    }
    if (!record.isQualified) {
        EvDebug log;
        log.DebugLvl(7, log.CallerName(__PRETTY_FUNCTION__),
                     "Item with afileId [%llu] ,offet [%llu] ,modified time [%llu] and reference copy time [%llu] is "
                     "not qualified in reference copy synthetic full job",
                     static_cast<unsigned long long>(record.restoreRecord.GetAfileId()),
                     static_cast<unsigned long long>(record.restoreRecord.GetAfileOffset()),
                     static_cast<unsigned long long>(record.mTime), static_cast<unsigned long long>(record.refCopyTime));
    }
}

void FSQualifier::InsertRetentionInfoForSubclient(BinGuidStr_t guid, FSRetentionRules& rules) {
    // If a GUID is inserted twice, emplace leaves the first rules in place and ignores the later
    // ones.
    m_retentionRulesBySubclient.emplace(guid, rules);
}

// Hands out a copy of the rules, so changes by the caller do not reach the map. For an unknown
// GUID the output is left as it was.
KeskError FSQualifier::GetRetentionInfoForSubclient(BinGuidStr_t guid, FSRetentionRules& rules) {
    auto found = m_retentionRulesBySubclient.find(guid);
    if (found == m_retentionRulesBySubclient.end()) return NoSubclientError(IDX_HERE, guid);
    rules = found->second;
    return KeskError();
}

void FSQualifier::InsertRetentionCountersForSubclient(BinGuidStr_t guid) {
    // The map owns its counters through raw pointers. Without this check a repeated GUID would
    // overwrite the pointer and leak the object behind it.
    if (m_retentionCountersBySubclient.count(guid) != 0) return;
    m_retentionCountersBySubclient[guid] = new RetentionCountersPerSubclient();
}

// Hands out the map's own object and not a copy, so what QualifyVersion changes is seen by the
// next version of that subclient. The pointer must not be deleted by the caller.
KeskError FSQualifier::GetRetentionCountersForSubclient(BinGuidStr_t guid, RetentionCountersPerSubclient** counters) {
    auto found = m_retentionCountersBySubclient.find(guid);
    if (found == m_retentionCountersBySubclient.end()) return NoSubclientError(IDX_HERE, guid);
    *counters = found->second;
    return KeskError();
}

KeskError FSQualifier::ResetRetentionCountersForAllSubclients() {
    // The objects are reset in place, so pointers obtained earlier stay valid.
    for (auto& entry : m_retentionCountersBySubclient) entry.second->reset();
    return KeskError();
}

KeskError FSQualifier::FreeRetentionCountersForAllSubclients() {
    for (auto& entry : m_retentionCountersBySubclient) delete entry.second;
    // Clearing the map makes a second call harmless and lets later lookups fail with an error
    // instead of returning freed memory. Pointers handed out before this call must no longer be
    // used.
    m_retentionCountersBySubclient.clear();
    return KeskError();
}

}  // namespace I2
