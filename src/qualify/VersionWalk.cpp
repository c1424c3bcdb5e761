#include "qualify/VersionWalk.h"

#include <utility>

#include "base/EvDebug.h"
#include "core/IdxFSApp.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/ResultSet.h"
#include "indexdb/VersionTableIterator.h"

namespace I2 {

namespace {

constexpr int kSkipLineLevel = 7;

}  // namespace

VersionWalk::VersionWalk(IdxFSApp& app, EvDebug& logger, VersionFilters_t& filters, NVersionFilter& places,
                         VersionWalkOptions options)
    : m_app(app),
      m_logger(logger),
      m_filters(filters),
      m_places(places),
      m_options(std::move(options)),
      m_firstPassedOver(0, m_options.passOverFirstVersion ? 1 : 0),
      m_logEachVersion(logger.IsWritten(kSkipLineLevel)) {}

VersionWalk::Verdict VersionWalk::Decide(FSView* view, VersionTableCursor& version) {
    using HiddenVersion = VersionWalkOptions::HiddenVersion;
    ++m_met;
    const uint64_t every = m_options.quitCheckEvery;
    if (every != 0 && (every == 1 || m_met % every == 0) && ShouldQuit()) return Verdict::kQuit;
    const uint32_t node = version.GetNodeId();
    const unsigned long long id = version.GetVersionId();
    const char* caller = m_logEachVersion ? m_logger.CallerName(__PRETTY_FUNCTION__) : "";
    if (m_logEachVersion) m_logger.DebugLvl(kSkipLineLevel, caller, "Checking for version [%llu] ", id);
    const auto invalid = [&] {
        if (m_app.IsValidVersion(view, version, m_filters)) return false;
        if (m_logEachVersion) {
            m_logger.DebugLvl(kSkipLineLevel, caller, "Skipping  Version [%llu] as this version is not qualified", id);
        }
        return true;
    };
    if (m_options.validityBeforePlace && invalid()) return Verdict::kInvalid;
    if (!m_places.CanAddVersion(node)) {
        if (m_logEachVersion) {
            m_logger.DebugLvl(kSkipLineLevel, caller,
                              "Skipping  Version [%llu] as another version for same node is selected.", id);
        }
        return Verdict::kPassedOver;
    }
    if (!m_options.validityBeforePlace && invalid()) return Verdict::kInvalid;
    if (m_options.matchedWithinScan != nullptr) {
        m_places.AddVersion(node);
        if (!m_options.matchedWithinScan->IsPresent(id)) {
            if (m_logEachVersion) {
                m_logger.DebugLvl(kSkipLineLevel, caller,
                                  "Skipping  Version [%llu] as it does not match filter criteria", id);
            }
            return Verdict::kPassedOver;
        }
    }
    if (m_options.hidden == HiddenVersion::kHoldsPlace && !Qualified(view, version)) {
        m_places.AddVersion(node);
        return Verdict::kPassedOver;
    }
    if (m_options.criteria != nullptr && !m_app.PassesQueryFilters(version, *m_options.criteria)) {
        return Verdict::kPassedOver;
    }
    if (m_options.alsoAdmits && !m_options.alsoAdmits(version)) return Verdict::kMatching;
    if (m_options.passOverFirstVersion && (version.GetFlags() & VersionFlags::kDeletedByUser) == 0 &&
        m_firstPassedOver.AddVersion(node)) {
        return Verdict::kMatching;
    }
    const bool takesPlace = m_options.admittedTakesPlace;
    switch (m_options.hidden) {
    case HiddenVersion::kHoldsPlaceWhenMatching:
        if (takesPlace) m_places.AddVersion(node);
        if (!Qualified(view, version)) return Verdict::kMatching;
        break;
    case HiddenVersion::kLeavesPlaceFree:
        if (!Qualified(view, version)) return Verdict::kMatching;
        if (takesPlace) m_places.AddVersion(node);
        break;
    case HiddenVersion::kHoldsPlace:  // qualified above
        if (takesPlace) m_places.AddVersion(node);
        break;
    }
    return Verdict::kAdmitted;
}

VersionWalkOptions::Met VersionWalk::MetOf(Verdict verdict) {
    switch (verdict) {
    case Verdict::kAdmitted: return VersionWalkOptions::Met::kAdmitted;
    case Verdict::kInvalid: return VersionWalkOptions::Met::kInvalid;
    default: return VersionWalkOptions::Met::kPassedOver;
    }
}

bool VersionWalk::Qualified(FSView* view, VersionTableCursor& version) {
    return m_options.access == nullptr || m_app.IsVersionQualified(view, version, m_filters, *m_options.access);
}

bool VersionWalk::ShouldQuit() const {
    if (m_options.stop != nullptr && m_options.stop->load(std::memory_order_relaxed)) return true;
    IndexingJobInfo* job = m_app.GetJobInfoObject();
    return job != nullptr && job->ShouldQuitJob();
}

KeskError VersionWalk::QuitError() { return IndexingJobInfo::QuitError(IDX_HERE); }

VersionTableCursor* VersionWalk::First(VersionTableIterator& iterator, ResultSet* matched, FSView* view) {
    return iterator.First(matched, view->GetVersionTable());
}

VersionTableCursor* VersionWalk::Next(VersionTableIterator& iterator) { return iterator.Next(); }

bool VersionWalk::IsOK(const VersionTableCursor* version) { return version != nullptr && version->IsOK(); }

}  // namespace I2
