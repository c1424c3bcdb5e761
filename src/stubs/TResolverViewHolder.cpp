/*
 * Carries one component's stubs from collection to saved types. Stubs are first appended
 * unordered, then sorted and stripped of repeated ids; the steps that look a stub up by id use
 * binary search, so they depend on that sort. Next, each stub's own archive file positions are
 * recorded and its foreign flag settled. addLocationRecords then matches stubs to data by GUID,
 * writes the missing rows and leaves a type on the stub, which saveModifiedStubs later puts on the
 * table rows. Both writing steps share the lazily opened view, poll the job for a quit and flush
 * through the shared units.
 */
#include "stubs/TResolverViewHolder.h"

#include <algorithm>
#include <utility>

#include "core/IdxFSApp.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "stubs/ResolverUnits.h"

namespace I2 {

namespace {

// The largest uint32_t: if it were accepted as a stub's newest archive file, no later one could
// compare higher and the foreign flag would be frozen.
constexpr uint32_t kNoAfile = 0xFFFFFFFF;

}  // namespace

KeskError StubResolverQuitCheck(EvDebug& logger, const IndexingJobInfo* job) {
    // A null job never interrupts, so callers need no check of their own.
    if (job == nullptr || !job->ShouldQuitJob()) return KeskError();
    logger.DebugLvl(0, logger.CallerName(__PRETTY_FUNCTION__), "Processing stubs interrupted");
    return FXErrorUtil::ErrorErrNo(IDX_HERE, kStubResolverInterrupted, "Processing stubs interrupted");
}

TResolverViewHolder::TResolverViewHolder(IdxFSApp& app, std::string viewId, std::string componentId,
                                         const std::vector<uint32_t>& validAfiles, IndexingJobInfo* job,
                                         ResolverUnits& units)
    : m_viewId(std::move(viewId)),
      m_componentId(std::move(componentId)),
      m_app(&app),
      m_validAfiles(&validAfiles),
      m_job(job),
      m_units(&units) {}

TResolverViewHolder::~TResolverViewHolder() { unCacheView(); }

// The view pointer is taken and nulled in the source; otherwise both destructors would close the
// same view.
TResolverViewHolder::TResolverViewHolder(TResolverViewHolder&& other) noexcept
    : m_logger(other.m_logger),
      m_viewId(std::move(other.m_viewId)),
      m_componentId(std::move(other.m_componentId)),
      m_view(std::exchange(other.m_view, nullptr)),
      m_app(other.m_app),
      m_stubs(std::move(other.m_stubs)),
      m_validAfiles(other.m_validAfiles),
      m_job(other.m_job),
      m_units(other.m_units) {}

TResolverViewHolder& TResolverViewHolder::operator=(TResolverViewHolder&& other) noexcept {
    if (this == &other) return *this;
    // Must come before the ids and the application are overwritten: the close is addressed by
    // them, so a later call would name the other holder's view.
    unCacheView();
    m_logger = other.m_logger;
    m_viewId = std::move(other.m_viewId);
    m_componentId = std::move(other.m_componentId);
    m_view = std::exchange(other.m_view, nullptr);
    m_app = other.m_app;
    m_stubs = std::move(other.m_stubs);
    m_validAfiles = other.m_validAfiles;
    m_job = other.m_job;
    m_units = other.m_units;
    return *this;
}

KeskError TResolverViewHolder::getView(FSView*& view) {
    // On a failed open the caller is left with null here, and since nothing is cached the next
    // call tries again.
    view = m_view;
    if (m_view != nullptr) return KeskError();
    FSView* opened = nullptr;
    KeskError err = m_app->OpenFsView(m_viewId, m_componentId, opened);
    if (err.IsError()) return err.Push(IDX_HERE);
    m_view = opened;
    view = opened;
    return KeskError();
}

void TResolverViewHolder::unCacheView() {
    // Makes a repeated call, or the destructor after an explicit close, do nothing.
    if (m_view == nullptr) return;
    (void)m_app->CloseDbView(m_viewId, m_componentId);  // always succeeds
    m_view = nullptr;
}

KeskError TResolverViewHolder::shouldQuit() const {
    // The quit check takes a non-const logger, so this const method passes it a copy.
    EvDebug logger(m_logger);
    KeskError err = StubResolverQuitCheck(logger, m_job);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

bool TResolverViewHolder::isAfileValid(uint32_t afileId) const {
    // An empty list answers false for every id, although empty means that no restriction applies;
    // callers must test for emptiness themselves.
    return std::binary_search(m_validAfiles->begin(), m_validAfiles->end(), afileId);
}

bool TResolverViewHolder::addId(uint64_t stubVersionId, const ResolverGuid& dataGuid) {
    // Appending breaks the id order, so sortAndRemoveDupsVersionIds has to run again before the
    // next lookup.
    m_stubs.emplace_back(stubVersionId, dataGuid);
    return true;
}

TResolverVersionIdHolder* TResolverViewHolder::findStub(uint64_t stubVersionId) {
    // lower_bound gives the first stub not below the id, which may be a different one: with ids
    // 10, 20 and 30, a search for 15 lands on 20, and the id comparison turns that into null. The
    // pointer refers into m_stubs and is good only until the vector changes.
    auto found = std::lower_bound(m_stubs.begin(), m_stubs.end(), TResolverVersionIdHolder(stubVersionId));
    return found != m_stubs.end() && found->getId() == stubVersionId ? &*found : nullptr;
}

const TResolverVersionIdHolder* TResolverViewHolder::findStub(uint64_t stubVersionId) const {
    return const_cast<TResolverViewHolder*>(this)->findStub(stubVersionId);
}

const ResolverGuid* TResolverViewHolder::getDataGuidBin(uint64_t stubVersionId) const {
    const TResolverVersionIdHolder* stub = findStub(stubVersionId);
    return stub != nullptr ? &stub->getDataGuidBin() : nullptr;
}

// Sorting moves elements, so stub and GUID pointers obtained earlier must not be used afterwards.
uint64_t TResolverViewHolder::sortAndRemoveDupsVersionIds() { return SortAndRemoveDuplicates(m_stubs); }

bool TResolverViewHolder::addAfileOffsetForStubId(uint64_t stubVersionId, uint32_t afileId, uint64_t offset) {
    TResolverVersionIdHolder* stub = findStub(stubVersionId);
    if (stub == nullptr) return false;
    stub->addAfileOffset(afileId, offset);
    return true;
}

void TResolverViewHolder::markStubIdAccordingToAfileList(uint64_t stubVersionId, uint32_t afileId, bool& foreign) {
    foreign = true;
    TResolverVersionIdHolder* stub = findStub(stubVersionId);
    if (stub == nullptr) return;
    // The stub's newest own archive file decides, whatever order its locations are met in.
    if (afileId > stub->getMaxAfileId() && afileId != kNoAfile) {
        // With valid files {5, 9} and a stub whose highest so far is 0: file 5 makes it not
        // foreign, 7 makes it foreign, 6 is ignored as lower than 7, and 9 makes it not foreign
        // again. An empty list never makes a stub foreign.
        stub->setForeignStubFlag(!m_validAfiles->empty() && !isAfileValid(afileId));
        stub->setMaxAfileId(afileId);
    }
    foreign = stub->isForeignStub();
}

KeskError TResolverViewHolder::addLocationRecords(const std::vector<TResolverGuidHolder>& guids) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    FSView* view = nullptr;
    KeskError err = getView(view);
    if (err.IsError()) return err.Push(IDX_HERE);
    // The merge walk below advances through these positions once and would miss matches if they
    // were out of order.
    for (TResolverVersionIdHolder& stub : m_stubs) std::sort(stub.getAfileOffsets().begin(), stub.getAfileOffsets().end());

    uint64_t records = 0;
    uint64_t added = 0;
    for (TResolverVersionIdHolder& stub : m_stubs) {
        // The counter is tested before it grows, so the job is polled ahead of the first stub and
        // then at 1000, 2000 and so on.
        if (records++ % kStubResolverQuitCheckEvery == 0) {
            // The rows written so far commit with the resolver's unit (1003 keeps what was
            // written); the stubs not reached keep their types for the next commit.
            err = shouldQuit();
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        auto data = std::lower_bound(guids.begin(), guids.end(), TResolverGuidHolder(stub.getDataGuidBin()));
        // A stub whose GUID has no entry in guids is passed over with its type untouched.
        if (data == guids.end() || data->getGuid() != stub.getDataGuidBin()) continue;
        if (data->isLargeFile()) {
            // Large-file data gets a type but no location rows; counting it in added still brings
            // about the flush below.
            stub.setStubType(kStubLargeFile);
            ++added;
            continue;
        }
        // Both lists are sorted: one walk over the stub's recorded positions finds those the
        // data's positions already have.
        const std::vector<TAfileOffsetHolder>& recorded = stub.getAfileOffsets();
        // j never moves back, because both lists ascend. With recorded (3,0), (7,50) and data
        // (3,0), (5,20), (7,50), only (5,20) is written.
        size_t j = 0;
        for (const TAfileOffsetHolder& position : data->getAfileOffsets()) {
            while (j < recorded.size() && recorded[j] < position) ++j;
            const bool alreadyRecorded = j < recorded.size() && recorded[j] == position;
            if (alreadyRecorded || position.afileId == 0) continue;
            err = view->AddDataLocationForStubVersion(position.afileId, position.offset, stub.getId());
            if (err.IsError()) return err.Push(IDX_HERE);
            // The new position is not added to the stub's own list, so the type has to carry the
            // result to saveOneStub.
            stub.setStubType(kStubResolved);
            if (++added % kStubResolverProgressEvery == 0) {
                m_logger.DebugLvl(2, fn, "    Added [%llu] location records", static_cast<unsigned long long>(added));
            }
        }
    }
    if (added == 0) return KeskError();
    // The flush's own error text goes to the log only; the caller receives error 5 in its place.
    err = m_units->Flush();
    if (err.IsError()) {
        m_logger.DebugLvl(-2, fn, "Component [%s/%s]: %s", m_viewId.c_str(), m_componentId.c_str(),
                          err.GetText().c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "Unable to flush Location table");
    }
    m_logger.DebugLvl(0, fn, "Component [%s/%s]: added [%llu] location records", m_viewId.c_str(),
                      m_componentId.c_str(), static_cast<unsigned long long>(added));
    return KeskError();
}

KeskError TResolverViewHolder::saveOneStub(StubTableCursor& cursor, const TResolverVersionIdHolder& stub,
                                           bool& saved) {
    saved = false;
    // A stub whose newest own data lies outside the archive files this resolution may judge is
    // left as it is.
    if (stub.isForeignStub() && !m_validAfiles->empty()) return KeskError();
    // Recorded positions of its own outweigh the type held by the stub; the held type is used only
    // when there are none.
    const uint16_t type = stub.getAfileOffsets().empty() ? stub.getStubType() : uint16_t{kStubResolved};
    // A row that already has the type is not rewritten, yet it is still reported as saved.
    if (cursor.GetStubType() != type) {
        cursor.SetStubType(type);
        const int result = cursor.UpdateRecord();
        if (result != 0) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to update Stub type for version [%llu] , ret [%d]",
                                           static_cast<unsigned long long>(cursor.GetVersionId()), result);
        }
    }
    saved = true;
    return KeskError();
}

KeskError TResolverViewHolder::saveModifiedStubs(bool scan) {
    const char* fn = m_logger.CallerName(__PRETTY_FUNCTION__);
    if (m_stubs.empty()) return KeskError();
    FSView* view = nullptr;
    KeskError err = getView(view);
    if (err.IsError()) return err.Push(IDX_HERE);
    StubTable* table = view->GetStubTable();
    uint64_t visited = 0;
    uint64_t saved = 0;
    // One step of either walk: the row's stub saved when the holder has it, then the counters'
    // progress line and quit check.
    auto visit = [&](StubTableCursor& row, const TResolverVersionIdHolder* stub) -> KeskError {
        KeskError stepErr;
        if (stub != nullptr) {
            bool rowSaved = false;
            stepErr = saveOneStub(row, *stub, rowSaved);
            if (stepErr.IsError()) return stepErr.Push(IDX_HERE);
            if (rowSaved) ++saved;
        }
        ++visited;
        if (visited % kStubResolverProgressEvery == 0) {
            m_logger.DebugLvl(2, fn,
                              scan ? "    Iterated %llu stubs and saved %llu stubs"
                                   : "    Searched %llu stubs and saved %llu stubs",
                              static_cast<unsigned long long>(visited), static_cast<unsigned long long>(saved));
        }
        // Here the counter has already grown, so the first poll follows the 1000th row, after that
        // row's save.
        if (visited % kStubResolverQuitCheckEvery == 0) {
            stepErr = shouldQuit();
            if (stepErr.IsError()) return stepErr.Push(IDX_HERE);
        }
        return KeskError();
    };
    if (!scan) {
        for (const TResolverVersionIdHolder& stub : m_stubs) {
            StubTableCursor* row = table->SearchByVersionId(stub.getId(), kCompareExact);
            // A stub missing from the table is no error: it counts as visited and nothing is saved
            // for it.
            const bool found = row->IsOK() && row->GetVersionId() == stub.getId();
            err = visit(*row, found ? &stub : nullptr);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    } else {
        // Costs one binary search in m_stubs per table row, where the other branch costs one table
        // search per held stub.
        StubTableCursor* row = table->Scan(0);
        for (; row->IsOK(); (*row)++) {
            err = visit(*row, findStub(row->GetVersionId()));
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        // The loop ends alike at the table's end and on a read failure; without this check a
        // partial walk would pass for a complete one.
        if (row->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, *table, "read stubs");
    }
    if (saved != 0) {
        err = m_units->Flush();
        if (err.IsError()) {
            m_logger.DebugLvl(-2, fn, "Component [%s/%s]: %s", m_viewId.c_str(), m_componentId.c_str(),
                              err.GetText().c_str());
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "Unable to flush Stub table");
        }
    }
    if (saved != 0 || visited != 0) {
        m_logger.DebugLvl(1, fn, "Component [%s/%s]: scanned %llu stubs and saved %llu stubs", m_viewId.c_str(),
                          m_componentId.c_str(), static_cast<unsigned long long>(visited),
                          static_cast<unsigned long long>(saved));
    }
    return KeskError();
}

}  // namespace I2
