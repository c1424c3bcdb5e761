// TResolverViewHolder stands for one (view, component) pair of a database under dangling-stub
// resolution: it opens the component's file-system view when a step first needs it, holds the
// component's stubs, decides which stubs are foreign (their latest own archive file lies outside
// the valid-afile list), writes the data location rows of resolved stubs and saves the stub types.
//
// Ownership: the holder owns its open view (closed by unCacheView and by the destructor), so it
// moves but never copies. The application, the valid-afile list (sorted; empty: every archive
// file is valid), the job (may be null: nothing polls a quit flag) and the resolver's units of
// work are borrowed and outlive the holder.
// Thread rules: used by the one thread that runs the resolver; takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/EvDebug.h"
#include "base/KeskError.h"
#include "stubs/ResolverRecords.h"

namespace I2 {

class FSView;
class IdxFSApp;
class IndexingJobInfo;
class ResolverUnits;
class StubTableCursor;

class TResolverViewHolder {
public:
    TResolverViewHolder(IdxFSApp& app, std::string viewId, std::string componentId,
                        const std::vector<uint32_t>& validAfiles, IndexingJobInfo* job, ResolverUnits& units);
    // The list is borrowed: a temporary would be gone before the holder.
    TResolverViewHolder(IdxFSApp& app, std::string viewId, std::string componentId,
                        std::vector<uint32_t>&& validAfiles, IndexingJobInfo* job, ResolverUnits& units) = delete;
    ~TResolverViewHolder();
    TResolverViewHolder(TResolverViewHolder&& other) noexcept;
    TResolverViewHolder& operator=(TResolverViewHolder&& other) noexcept;
    TResolverViewHolder(const TResolverViewHolder&) = delete;
    TResolverViewHolder& operator=(const TResolverViewHolder&) = delete;

    const std::string& getViewId() const { return m_viewId; }
    const std::string& getComponentId() const { return m_componentId; }

    // The open view: the cached one, else opened and cached. A view that cannot be opened gives
    // its open's error and caches nothing.
    KeskError getView(FSView*& view);
    // Closes the cached view, if any, and forgets it.
    void unCacheView();
    // 1003 "Processing stubs interrupted" (logged) when the job wants to quit.
    KeskError shouldQuit() const;
    bool isAfileValid(uint32_t afileId) const;

    std::vector<TResolverVersionIdHolder>& getAllStubIds() { return m_stubs; }
    const std::vector<TResolverVersionIdHolder>& getAllStubIds() const { return m_stubs; }
    bool addId(uint64_t stubVersionId, const ResolverGuid& dataGuid);
    // The data GUID of the stub with that id; null when the holder has none.
    // REQUIRES: sortAndRemoveDupsVersionIds ran (as for every lookup by id below).
    const ResolverGuid* getDataGuidBin(uint64_t stubVersionId) const;
    // Sorts the stubs by id and removes repeated ids; answers how many went.
    uint64_t sortAndRemoveDupsVersionIds();
    // Adds the data position to the stub with that id; false when there is none.
    bool addAfileOffsetForStubId(uint64_t stubVersionId, uint32_t afileId, uint64_t offset);
    // The stub met one of its own locations in afileId: a higher archive file than any met so far
    // (0xFFFFFFFF never counts) decides whether the stub is foreign. foreign: the stub's flag after
    // this, true when the holder has no such stub.
    void markStubIdAccordingToAfileList(uint64_t stubVersionId, uint32_t afileId, bool& foreign);

    // Writes the data location rows the component's stubs are missing, from the data positions of
    // guids (sorted by GUID, each GUID's positions sorted and distinct), and sets the types the
    // stubs are to be saved with.
    KeskError addLocationRecords(const std::vector<TResolverGuidHolder>& guids);
    // Saves the stub's type on its row (cursor). saved: the row holds the stub's type now.
    KeskError saveOneStub(StubTableCursor& cursor, const TResolverVersionIdHolder& stub, bool& saved);
    // Saves the types of all the component's stubs, searching each by id or, with scan, walking
    // the whole stub table.
    KeskError saveModifiedStubs(bool scan);

private:
    TResolverVersionIdHolder* findStub(uint64_t stubVersionId);
    const TResolverVersionIdHolder* findStub(uint64_t stubVersionId) const;

    EvDebug m_logger;
    std::string m_viewId;
    std::string m_componentId;
    FSView* m_view = nullptr;  // open and owned while set
    IdxFSApp* m_app;
    std::vector<TResolverVersionIdHolder> m_stubs;
    const std::vector<uint32_t>* m_validAfiles;
    IndexingJobInfo* m_job;
    ResolverUnits* m_units;
};

// How often the resolver's walks poll the job's quit flag and log their progress, in rows or
// records; and the error number of a quit.
constexpr uint64_t kStubResolverQuitCheckEvery = 1000;
constexpr uint64_t kStubResolverProgressEvery = 1000000;
constexpr int kStubResolverInterrupted = 1003;

// The quit check every step of the resolver makes: 1003 "Processing stubs interrupted", logged on
// logger, when job (may be null) wants to quit.
KeskError StubResolverQuitCheck(EvDebug& logger, const IndexingJobInfo* job);

}  // namespace I2
