// TDanglingStubsResolverInternal: the run, the loading of the stubs and the saving; the data
// positions are found in TDanglingStubsResolverOffsets.cpp.
#include "stubs/TDanglingStubsResolverInternal.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <utility>

#include "base/ConfigLoader.h"
#include "core/ConfigKeys.h"
#include "core/IdxFSApp.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/JobCommitViewUpdates.h"

namespace I2 {

namespace {

// Compared with the number of holders, not of open views: with 5 pairs no view is closed between
// steps, with 6 each one is closed after its step and opened again by the next.
constexpr size_t kMostOpenViews = 5;

// The number of loaded stubs from which a run scans; 0 until a run reads the key.
std::atomic<uint64_t> g_upgradeToScanLimit{0};

// Puts the threshold back to unread, so that a test (or a new configuration) has the next run
// read the key again.
[[maybe_unused]] const bool kResetHookAdded = [] {
    Utils::ConfigLoader::AddResetHook([] { g_upgradeToScanLimit.store(0); });
    return true;
}();

// The threshold, read from the key while it is 0. Two runs that read it at once store the same.
uint64_t UpgradeToScanLimit(EvDebug& logger, const char* fn) {
    uint64_t limit = g_upgradeToScanLimit.load();
    if (limit != 0) return limit;
    int value = 0;
    // An unset key leaves 0, which has every run scan and read the key again.
    (void)Utils::ConfigLoader().GetProperty(CONFIGID_STUB_RESOLVER_THRESHOLD, "", value);
    // A negative setting becomes a huge limit: every run searches.
    limit = static_cast<uint64_t>(static_cast<int64_t>(value));
    // A setting of -1 has become 18446744073709551615 here, a limit no stub count reaches; a
    // setting of 0 makes "count < limit" false for every count.
    g_upgradeToScanLimit.store(limit);
    if (value != TDanglingStubsResolverInternal::kDefaultScanLimit) {
        logger.DebugLvl(0, fn, "Changed stub resolver threshold to %d", value);
    }
    return limit;
}

long SecondsSince(time_t start) { return static_cast<long>(std::time(nullptr) - start); }

}  // namespace

TDanglingStubsResolverInternal::TDanglingStubsResolverInternal(IdxFSApp& app, bool allStubs,
                                                               std::vector<uint32_t> validAfiles,
                                                               IndexingJobInfo* job)
    : m_allStubs(allStubs), m_validAfiles(std::move(validAfiles)), m_app(&app), m_job(job) {
    // isAfileValid searches this list by halves, so it must be sorted before the first lookup;
    // nothing changes it later.
    std::sort(m_validAfiles.begin(), m_validAfiles.end());
}

bool TDanglingStubsResolverInternal::addView(const std::string& viewId, const std::string& componentId) {
    for (const TResolverViewHolder& holder : m_holders) {
        // Both ids must match: the same view with another component gets a holder of its own.
        if (holder.getViewId() == viewId && holder.getComponentId() == componentId) return false;
    }
    m_holders.emplace_back(*m_app, viewId, componentId, m_validAfiles, m_job, m_units);
    return true;
}

// Appends without looking for duplicates, which leaves the list unsorted; findGuid can be used
// again only after sortAndRemoveDupsGUIDS.
void TDanglingStubsResolverInternal::addGuid(const ResolverGuid& guid) { m_guids.emplace_back(guid); }

bool TDanglingStubsResolverInternal::isAfileValid(uint32_t afileId) const {
    // An empty list gives false for every file, although empty means "any file" to the resolver,
    // so a caller tests for emptiness first.
    return std::binary_search(m_validAfiles.begin(), m_validAfiles.end(), afileId);
}

TResolverGuidHolder* TDanglingStubsResolverInternal::findGuid(const ResolverGuid& guid) {
    // lower_bound stops at the first record not less than the probe, which may hold a larger GUID,
    // hence the equality test. The pointer returned goes into m_guids and lasts only until a GUID
    // is added or the list is sorted.
    auto found = std::lower_bound(m_guids.begin(), m_guids.end(), TResolverGuidHolder(guid));
    return found != m_guids.end() && found->getGuid() == guid ? &*found : nullptr;
}

bool TDanglingStubsResolverInternal::setLargeFile(const ResolverGuid& guid) {
    TResolverGuidHolder* record = findGuid(guid);
    if (record == nullptr) return false;
    record->setLargeFile();
    return true;
}

bool TDanglingStubsResolverInternal::addAfileOffsetForDataGuid(const ResolverGuid& guid, uint32_t afileId,
                                                               uint64_t offset) {
    if (!m_validAfiles.empty() && !isAfileValid(afileId)) return false;
    TResolverGuidHolder* record = findGuid(guid);
    if (record == nullptr) return false;
    // The same position may be added more than once; saveData removes the repeats before any of
    // them is used.
    record->addAfileOffset(afileId, offset);
    return true;
}

KeskError TDanglingStubsResolverInternal::shouldQuit() {
    KeskError err = StubResolverQuitCheck(m_logger, m_job);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void TDanglingStubsResolverInternal::closeViewIfMany(TResolverViewHolder& holder) {
    if (m_holders.size() > kMostOpenViews) holder.unCacheView();
}

// Wraps the steps in units of work: the units begin before anything is written, and Finish commits
// the last one only on success or interruption.
KeskError TDanglingStubsResolverInternal::run() {
    std::shared_ptr<IndexStore> store;
    KeskError err = m_app->OpenIndexStore(store);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = m_units.Begin(store);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = runSteps();
    // A quit keeps what was written; any other failure undoes what its unit wrote.
    if (err.IsSuccess() || err.GetErrNo() == kStubResolverInterrupted) {
        // A failed commit is returned in place of the interruption, since the caller would
        // otherwise take the run for a success.
        KeskError committed = m_units.Finish();
        if (committed.IsError()) return committed.Push(IDX_HERE);
    }
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Runs load, locate and save in that order: locating needs the sorted GUIDs that loading leaves,
// and saving needs the positions collected from all views.
KeskError TDanglingStubsResolverInternal::runSteps() {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    const uint64_t scanLimit = UpgradeToScanLimit(m_logger, fn);
    KeskError err = shouldQuit();
    if (err.IsError()) return err.Push(IDX_HERE);

    m_logger.DebugLvl(6, fn, "Processing stubs with %llu views", static_cast<unsigned long long>(m_holders.size()));
    const time_t started = std::time(nullptr);
    m_logger.DebugLvl(2, fn, "Loading stubs started");
    uint64_t count = 0;
    err = loadStubs(count);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (count == 0) {
        m_logger.DebugLvl(2, fn, "No un-resolved stubs detected. Skip the rest of the processing.");
    } else {
        m_logger.DebugLvl(2, fn, "Loading stubs completed in [%ld] seconds", SecondsSince(started));
        const time_t loaded = std::time(nullptr);
        // The count is of loaded rows, taken before duplicate GUIDs are removed. With a limit of
        // 10000, 9999 stubs are searched one by one and 10000 cause whole scans.
        err = count < scanLimit ? loadAfileOffsets_search() : loadAfileOffsets_scan();
        if (err.IsError()) return err.Push(IDX_HERE);
        m_logger.DebugLvl(2, fn, "Loading offsets completed in [%ld] seconds", SecondsSince(loaded));
        const time_t offsetsLoaded = std::time(nullptr);
        err = saveData(m_allStubs);
        if (err.IsError()) return err.Push(IDX_HERE);
        m_logger.DebugLvl(2, fn, "Save completed in [%ld] seconds", SecondsSince(offsetsLoaded));
    }
    m_logger.DebugLvl(2, fn, "Processing stubs completed. Total time taken: [%ld] seconds", SecondsSince(started));
    return KeskError();
}

KeskError TDanglingStubsResolverInternal::loadStubs(uint64_t& count) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    count = 0;
    uint64_t read = 0;
    for (TResolverViewHolder& holder : m_holders) {
        KeskError err = loadStubsOfHolder(holder, read, count);
        if (err.IsError()) return err.Push(IDX_HERE);
        closeViewIfMany(holder);
    }
    m_logger.DebugLvl(0, fn, "Read %llu stubs. Added %llu stubs", static_cast<unsigned long long>(read),
                      static_cast<unsigned long long>(count));
    m_logger.DebugLvl(2, fn, "    Sorting [%llu] stubs' data GUIDS", static_cast<unsigned long long>(count));
    // Waits until every holder is loaded, because m_guids is shared by all of them and the lookups
    // of the next step rely on its order.
    const uint64_t duplicates = sortAndRemoveDupsGUIDS();
    m_logger.DebugLvl(2, fn, "    Detected [%llu] duplicates", static_cast<unsigned long long>(duplicates));
    return KeskError();
}

KeskError TDanglingStubsResolverInternal::loadStubsOfHolder(TResolverViewHolder& holder, uint64_t& read,
                                                            uint64_t& count) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    FSView* view = nullptr;
    KeskError err = holder.getView(view);
    if (err.IsError()) return err.Push(IDX_HERE);
    StubTable* table = view->GetStubTable();
    // The lowest type present tells whether the component has an unresolved stub at all.
    StubTableCursor* lowest = table->SearchByStubTypeVGuidId(kStubPotentiallyDangling, std::string(), 0,
                                                             kCompareNextUp);
    if (lowest->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, *table, "read stubs");
    // When the lowest type is already kStubDangling or above, no row can pass the filter below, so
    // the whole scan is saved. With the all-stubs flag every row counts and this shortcut must not
    // be taken.
    if (!m_allStubs && (!lowest->IsOK() || lowest->GetStubType() >= kStubDangling)) return KeskError();

    StubTableCursor* row = table->Scan(0);
    for (; row->IsOK(); (*row)++) {
        if (m_allStubs || row->GetStubType() < kStubDangling) {
            const ResolverGuid dataGuid = ResolverGuidOf(row->GetDataGuid());
            holder.addId(row->GetVersionId(), dataGuid);
            addGuid(dataGuid);
            ++count;
        }
        // Rows that are filtered out count too, and the number runs on across holders, so the quit
        // flag is polled at a steady pace even when few stubs qualify.
        ++read;
        if (read % kStubResolverQuitCheckEvery == 0) {
            err = shouldQuit();
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        if (read % kStubResolverProgressEvery == 0) {
            m_logger.DebugLvl(2, fn, "    Read %llu stubs. Added %llu stubs", static_cast<unsigned long long>(read),
                              static_cast<unsigned long long>(count));
        }
    }
    // The loop ends in the same way at the last row and on a read failure; only the error code
    // tells them apart.
    if (row->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, *table, "read stubs");
    return KeskError();
}

uint64_t TDanglingStubsResolverInternal::sortAndRemoveDupsGUIDS() {
    uint64_t removed = SortAndRemoveDuplicates(m_guids);
    for (TResolverViewHolder& holder : m_holders) removed += holder.sortAndRemoveDupsVersionIds();
    return removed;
}

uint64_t TDanglingStubsResolverInternal::sortAndRemoveDupsAfileOffsets() {
    uint64_t removed = 0;
    for (TResolverGuidHolder& guid : m_guids) removed += SortAndRemoveDuplicates(guid.getAfileOffsets());
    return removed;
}

KeskError TDanglingStubsResolverInternal::saveData(bool all) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    m_logger.DebugLvl(2, fn, "    Sorting data Locations");
    // One position can be found several times, for instance as a data version's own place and
    // again as a location recorded for a stub, so repeats go before rows are made from them.
    const uint64_t duplicates = sortAndRemoveDupsAfileOffsets();
    m_logger.DebugLvl(2, fn, "    Detected [%llu] duplicates", static_cast<unsigned long long>(duplicates));
    for (TResolverViewHolder& holder : m_holders) {
        // Location rows come before the stub types, because a stub's new type depends on whether
        // locations were added or already there.
        KeskError err = holder.addLocationRecords(m_guids);
        if (err.IsError()) return err.Push(IDX_HERE);
        err = holder.saveModifiedStubs(all);
        if (err.IsError()) return err.Push(IDX_HERE);
        // A failure in this block is only logged: the stubs of this holder are saved by now, and
        // the remaining holders still get their turn.
        if (all) {
            FSView* view = nullptr;
            err = holder.getView(view);
            if (err.IsSuccess()) err = FlushAccelerators(*view);
            if (err.IsError()) {
                m_logger.DebugLvl(0, fn, "Unable to flush of the accelerators for [%s/%s] with error [%s]",
                                  holder.getViewId().c_str(), holder.getComponentId().c_str(), err.GetText().c_str());
            }
        }
        closeViewIfMany(holder);
    }
    return KeskError();
}

}  // namespace I2
