// Bucket sort: a find with very many matches sorted by modification time alone takes its matches
// in slices of modification time (buckets) from the view's modified-time accelerator, in the
// requested order, qualifies and sorts only the buckets the requested page needs, and appends them
// to the session's partial result set, which remembers where the next bucket begins.
#include <cstdlib>
#include <memory>

#include "base/EvDebug.h"
#include "qualify/AclChecks.h"
#include "core/BrowseRequestView.h"
#include "core/ConfigKeys.h"
#include "core/IdxFSApp.h"
#include "core/SortTieBreak.h"
#include "core/VersionFilters.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/ResultSet.h"
#include "indexdb/SearchAccelerator.h"
#include "indexdb/TVarlenSortCache.h"
#include "indexdb/VersionTableIterator.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"
#include "qualify/VersionRules.h"
#include "qualify/VersionWalk.h"
#include "qualify/WalkStages.h"
#include "results/BrowseInfo.h"
#include "results/FSAppResponseFormatter.h"
#include "results/ResultSetCache.h"

namespace I2 {

namespace {

constexpr int64_t kDeletedInRangeField = 92;
constexpr int64_t kLess = 1;
constexpr int64_t kLessOrEqual = 2;
constexpr int64_t kGreater = 3;
constexpr int64_t kGreaterOrEqual = 4;
constexpr uint64_t kProgressEvery = 1000000;

bool ShouldQuit(IndexingJobInfo* job) { return job != nullptr && job->ShouldQuitJob(); }

}  // namespace

// Where the first bucket of a sort by modification time begins: the last criterion on the time
// that bounds it from the side the sort starts at. A criterion without a value is passed over.
KeskError GetAdjustedBucketValue(std::vector<databrowse::Criteria>& criteria, bool ascending, unsigned long& bound) {
    using databrowse::FilteredBrowseCriteriaValue;
    for (const databrowse::Criteria& criterion : criteria) {
        if (!criterion.has(databrowse::Criteria::kValue)) continue;
        const auto value = criterion.get(databrowse::Criteria::kValue);
        if (!value.has(FilteredBrowseCriteriaValue::kField)) continue;
        const int64_t field = value.get(FilteredBrowseCriteriaValue::kField);
        if (field != databrowse::FBF_MODIFICATION_TIME && field != databrowse::FBF_LAST_MODIFIED &&
            field != kDeletedInRangeField) {
            continue;
        }
        const int64_t op = value.get(FilteredBrowseCriteriaValue::kDataOperator);
        const bool startsTheSort = ascending ? (op == kGreater || op == kGreaterOrEqual) : (op == kLess || op == kLessOrEqual);
        if (!startsTheSort) continue;
        const std::vector<std::string>& values = value.get(FilteredBrowseCriteriaValue::kValues);
        if (values.empty()) continue;
        bound = std::strtoul(values.front().c_str(), nullptr, 10);
    }
    return KeskError();
}

bool IdxFSApp::DoBucketSort(std::vector<databrowse::FilteredBrowseField>& sortFields) {
    return sortFields.size() == 1 &&
           (sortFields[0] == databrowse::FBF_MODIFICATION_TIME || sortFields[0] == databrowse::FBF_LAST_MODIFIED);
}

KeskError IdxFSApp::BucketSort(databrowse::BrowseRequest& request, FSView* view, browse_info_t& state,
                               ResultSet& matches, PartialResultSetCache* partial, VersionFilters_t& filters,
                               std::vector<databrowse::FilteredBrowseCriteriaValue>& criteriaValues,
                               std::vector<databrowse::Criteria>& whereClause, const std::string& directory,
                               FSAppResponseFormatter* formatter) {
    if (view == nullptr || partial == nullptr || formatter == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    }
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const uint64_t wanted = state.pagingStart + state.requestedCount;
    TVarlenSortCache sortCache;
    const int initialized = sortCache.Initialize(static_cast<uint32_t>(state.filteredBrowseFields.size()) + kPathTieBreakParts,
                                                 sizeof(uint64_t), partial->GetUniqueId(), directory,
                                                 partial->GetOrder(), false, nullptr);
    if (initialized != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to Initialize sort cache, ret [%d]", initialized);
    }
    EvDebug logger;
    logger.Debug(logger.CallerName(__PRETTY_FUNCTION__), "** Doing Bucket Sort **");

    uint64_t& bound = partial->GetNextBucket();
    if (bound == 0) {
        unsigned long adjusted = 0;
        (void)GetAdjustedBucketValue(whereClause, state.sortOrder, adjusted);  // never fails
        bound = adjusted;
        m_logger.DebugLvl(1, caller, "Adjusted bucket value[%llu]", static_cast<unsigned long long>(bound));
    }
    // A failed call leaves the partial set as it found it, so that the next page loses nothing.
    const uint64_t boundBefore = bound;
    const NVersionFilter perNodeBefore = partial->GetNversionFilter();
    const bool noMoreBefore = partial->GetNoMore();
    auto fail = [&](KeskError err) {
        bound = boundBefore;
        partial->GetNversionFilter() = perNodeBefore;
        partial->SetNoMore(noMoreBefore);
        return err.Push(IDX_HERE);
    };

    RequesterAccess access(AclChecker(m_logger, getAppType(), getDelimiter()), request);

    NVersionFilter& perNode = partial->GetNversionFilter();
    // An item's places go to its newest versions that the find admits before qualification, as in
    // a scan newest first: buckets come in time order, and an older version met in an earlier
    // bucket must not take the place of a newer one still to come.
    AppVersionRules rules(*this);
    NewestVersionStages stages(rules, filters, perNode, &criteriaValues, &access);
    AlsoAdmits<FSView, VersionTableCursor> matched(
        [&](VersionTableCursor& version) { return matches.IsPresent(version.GetVersionId()); });
    // The newer versions of a node that the find admits before qualification, whatever their places.
    VersionWalk newerAdmitted(m_logger, {&matched, &stages.valid, &stages.matches});
    VersionTable* versions = view->GetVersionTable();
    std::unique_ptr<VersionTableCursor> newer = versions->NewCursor();
    AlsoAdmits<FSView, VersionTableCursor> amongNewestAdmitted([&](VersionTableCursor& version) {
        const uint32_t places = state.perItemVersions;
        if (places >= NVersionFilter::kAllVersions) return true;
        const uint32_t node = version.GetNodeId();
        uint32_t before = 0;
        const auto count = [&before](VersionTableCursor&) {
            ++before;
            return KeskError();
        };
        versions->Search(*newer, VersionTable::kByNodeOrderBy, {node, uint64_t{UINT64_MAX}}, kCompareNextDown);
        for (; newer->IsOK() && newer->GetNodeId() == node; (*newer)++) {
            if (newer->GetVersionId() == version.GetVersionId()) return before < places;
            (void)newerAdmitted.Offer(view, *newer, count);  // it has no stage that fails
            if (before >= places) return false;
        }
        return before < places;
    });
    // Every version of a bucket is looked at against the quit flag before its tests.
    QuitCheck<FSView, VersionTableCursor> quit(QuitRule(rules, 1));
    uint64_t taken = 0;
    EachFate<FSView, VersionTableCursor> progress([&](VersionTableCursor&, const WalkFate&) {
        if (++taken % kProgressEvery == 0) {
            m_logger.DebugLvl(2, caller, "Processes [%llu] versions", static_cast<unsigned long long>(taken));
        }
    });
    VersionWalk walk(m_logger, {&quit, &stages.onePlace, &stages.valid, &stages.matches, &amongNewestAdmitted,
                                &stages.takePlace, &stages.qualified, &progress});
    bool noMore = false;
    while (sortCache.GetNumRecords() < wanted && !noMore) {
        if (ShouldQuit(GetJobInfoObject())) return fail(IndexingJobInfo::QuitError(IDX_HERE));
        ResultSet bucket;
        KeskError err = view->GetModifiedTimeAccelerator()->RangeIntersect(
            wanted, bound, state.sortOrder, bucket, matches, partial->GetModifiedTimeOrder(), noMore);
        if (err.IsError()) return fail(err);
        VersionTableIterator iterator;
        iterator.SetNewestFirst(true);
        err = walk.Walk(view, iterator, &bucket, [&](VersionTableCursor& version) {
            return formatter->FillSortKey(view, &version, &sortCache, state.filteredBrowseFields);
        });
        if (err.IsError()) return fail(err);
        partial->SetNoMore(noMore);
        m_logger.DebugLvl(1, caller,
                          "Unqualified version count [%llu], Qualified so far [%llu] and looking for [%llu] qualified "
                          "items",
                          static_cast<unsigned long long>(bucket.Size()),
                          static_cast<unsigned long long>(sortCache.GetNumRecords()),
                          static_cast<unsigned long long>(wanted));
    }
    if (sortCache.Close(false) != 0) return fail(FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to Close Sort Cache"));
    partial->PickResultsFromSortCache(sortCache, false);
    return KeskError();
}

}  // namespace I2
