// TDanglingStubsResolverInternal resolves the stubs of one index database: for the (view,
// component) pairs added it loads the unresolved stub rows (or, with the all-stubs flag, every
// stub row), collects their distinct data GUIDs, finds where each data version's content lies (by
// keyed searches when the stubs are fewer than the threshold, by whole scans of the version and
// location tables otherwise), writes the stubs' missing data location rows, saves each stub's new
// type and marks the data versions it used. The types a stub ends with: RESOLVED when data
// locations were added or already recorded for it; the large-file type when its data is a large
// file and nothing was recorded for it; DANGLING when no data was found; unchanged when it is
// foreign and the valid-afile list is not empty.
//
// Its writes go in units of their own (ResolverUnits): each flush point commits what came before
// it. A quit of the job (1003) keeps what was written; any other failure rolls back what was
// written since the last flush point, and the stubs not reached keep their types.
//
// Process-wide: the threshold, read from STUB_RESOLVER_THRESHOLD by the first run that finds it 0
// (an unset key reads 0, so it is read again by every run while it stays 0) and forgotten by
// Utils::ConfigLoader::ResetOncePerProcessReads. Runs of different databases read and set it at
// once, so it is atomic.
//
// Ownership: owns its holders and records; the application and the job (may be null: nothing
// polls a quit flag) are borrowed. Thread rules: one thread runs a resolver, on the application
// of the open database; it takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/EvDebug.h"
#include "base/KeskError.h"
#include "stubs/ResolverRecords.h"
#include "stubs/ResolverUnits.h"
#include "stubs/TResolverViewHolder.h"

namespace I2 {

class IdxFSApp;
class IndexingJobInfo;

class TDanglingStubsResolverInternal {
public:
    // The number of loaded stubs from which a run scans when the key is not set.
    static constexpr int kDefaultScanLimit = 10000;

    TDanglingStubsResolverInternal(IdxFSApp& app, bool allStubs, std::vector<uint32_t> validAfiles,
                                   IndexingJobInfo* job);
    TDanglingStubsResolverInternal(const TDanglingStubsResolverInternal&) = delete;
    TDanglingStubsResolverInternal& operator=(const TDanglingStubsResolverInternal&) = delete;

    // Adds the pair; false, adding nothing, when it is there already. REQUIRES: run has not begun.
    bool addView(const std::string& viewId, const std::string& componentId);
    // The whole resolution. REQUIRES: the application's database is open for write.
    KeskError run();

    void addGuid(const ResolverGuid& guid);
    bool isAfileValid(uint32_t afileId) const;
    // Marks the GUID's data as a large file; false when no record has the GUID.
    bool setLargeFile(const ResolverGuid& guid);
    // Adds a data position of the GUID; false when the valid-afile list is not empty and lacks
    // afileId, or when no record has the GUID.
    bool addAfileOffsetForDataGuid(const ResolverGuid& guid, uint32_t afileId, uint64_t offset);
    KeskError shouldQuit();

private:
    KeskError runSteps();
    KeskError loadStubs(uint64_t& count);
    KeskError loadStubsOfHolder(TResolverViewHolder& holder, uint64_t& read, uint64_t& count);
    uint64_t sortAndRemoveDupsGUIDS();
    KeskError loadAfileOffsets_search();
    KeskError loadAfileOffsets_scan();
    uint64_t sortAndRemoveDupsAfileOffsets();
    KeskError saveData(bool all);
    // More than 5 holders: each view is closed after each step, so that at most 5 stay open.
    void closeViewIfMany(TResolverViewHolder& holder);
    TResolverGuidHolder* findGuid(const ResolverGuid& guid);

    struct OffsetCounts {
        uint64_t versionsRead = 0;
        uint64_t locationsRead = 0;
        uint64_t offsetsAdded = 0;
        uint64_t largeFiles = 0;
        uint64_t operations = 0;  // the search's quit-check counter
    };
    KeskError searchHolder(TResolverViewHolder& holder, OffsetCounts& counts);
    KeskError searchStubsOfHolder(TResolverViewHolder& holder, FSView& view, OffsetCounts& counts);
    KeskError searchGuidsInHolder(FSView& view, OffsetCounts& counts);
    KeskError scanHolder(TResolverViewHolder& holder, OffsetCounts& counts);
    KeskError scanVersionsOfHolder(TResolverViewHolder& holder, FSView& view, OffsetCounts& counts,
                                   std::vector<TDanglingStubResolverIdGuidMapper>& dataVersions);
    KeskError scanLocationsOfHolder(TResolverViewHolder& holder, FSView& view, OffsetCounts& counts,
                                    const std::vector<TDanglingStubResolverIdGuidMapper>& dataVersions);

    EvDebug m_logger;
    ResolverUnits m_units;  // before the holders, which write in them and close views at their end
    std::vector<TResolverViewHolder> m_holders;
    std::vector<TResolverGuidHolder> m_guids;
    bool m_allStubs;
    std::vector<uint32_t> m_validAfiles;  // sorted
    IdxFSApp* m_app;
    IndexingJobInfo* m_job;
};

}  // namespace I2
