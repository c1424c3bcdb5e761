// What a played index holds of its stubs and their data, read back for the stub-resolution tests:
// a stub's type, the data locations recorded for it and whether the resolver examined it; where a
// data version's content lies and whether it serves a stub.
#pragma once

#include <compare>
#include <memory>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/KeskError.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"

namespace IdxTest {

struct Position {
    uint32_t afileId = 0;
    uint64_t offset = 0;
    auto operator<=>(const Position&) const = default;
};

inline void PrintTo(const Position& position, std::ostream* out) {
    *out << "(" << position.afileId << ", " << position.offset << ")";
}

// The id of the newest version of path in view; 0 when there is none.
inline uint64_t NewestVersionId(I2::FSView& view, const std::string& path) {
    const uint32_t node = view.PathExists(path);
    if (node == 0) return 0;
    I2::VersionTableCursor* version = view.GetVersionTable()->SearchByNodeOrderBy(node, UINT64_MAX, I2::kCompareNextDown);
    return version->IsOK() && version->GetNodeId() == node ? version->GetVersionId() : 0;
}

// The newest version of path, as a cursor of its own (not positioned when there is none).
inline std::unique_ptr<I2::VersionTableCursor> NewestVersion(I2::FSView& view, const std::string& path) {
    auto cursor = view.GetVersionTable()->NewCursor();
    const uint64_t id = NewestVersionId(view, path);
    if (id != 0) view.GetVersionTable()->Search(*cursor, I2::VersionTable::kById, {id}, I2::kCompareExact);
    return cursor;
}

// Where the data of path's newest version lies: its own archive file and offset.
inline Position DataPositionOf(I2::FSView& view, const std::string& path) {
    auto version = NewestVersion(view, path);
    return version->IsOK() ? Position{version->GetAfileId(), version->GetOffset()} : Position{};
}

// Whether path's newest version is marked as data that serves a stub.
inline bool ServesAStub(I2::FSView& view, const std::string& path) {
    auto version = NewestVersion(view, path);
    return version->IsOK() && (version->GetIdxFlags() & I2::VersionFlags::kIdxMigratedStubData) != 0;
}

struct StubState {
    int type = -1;                        // -1: no stub row
    std::vector<Position> dataLocations;  // the location rows marked as the stub's data, in key order
    std::vector<Position> ownLocations;   // its other location rows
    bool examined = false;                // index flag 1 of the stub version
    bool operator==(const StubState&) const = default;
};

inline void PrintTo(const StubState& state, std::ostream* out) {
    *out << "type " << state.type << (state.examined ? ", examined" : ", not examined") << ", data at";
    for (const Position& position : state.dataLocations) *out << " (" << position.afileId << ", " << position.offset << ")";
    *out << ", own rows " << state.ownLocations.size();
}

inline StubState StubStateOf(I2::FSView& view, const std::string& path) {
    StubState state;
    auto version = NewestVersion(view, path);
    if (!version->IsOK()) return state;
    const uint64_t id = version->GetVersionId();
    state.examined = (version->GetIdxFlags() & I2::VersionFlags::kIdxFurtherLocations) != 0;
    I2::StubTableCursor* stub = view.GetStubTable()->SearchByVersionId(id, I2::kCompareExact);
    if (stub->IsOK() && stub->GetVersionId() == id) state.type = stub->GetStubType();
    auto location = view.GetLocationTable()->NewCursor();
    view.GetLocationTable()->Search(*location, 0, {id}, I2::kCompareFirstPart);
    for (; location->IsOK() && location->GetVersionId() == id; ++*location) {
        const Position position{location->GetAfileId(), location->GetOffset()};
        if ((location->GetFlags() & I2::kLocationStubData) != 0) {
            state.dataLocations.push_back(position);
        } else {
            state.ownLocations.push_back(position);
        }
    }
    return state;
}

// Rewrites the type of the stub row of path's newest version.
inline KeskError SetStubTypeOf(I2::FSView& view, const std::string& path, uint16_t type) {
    const uint64_t id = NewestVersionId(view, path);
    I2::StubTableCursor* stub = view.GetStubTable()->SearchByVersionId(id, I2::kCompareExact);
    if (!stub->IsOK() || stub->GetVersionId() != id) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "no stub row");
    stub->SetStubType(type);
    if (stub->UpdateRecord() != 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "stub row not written");
    return KeskError();
}

// Sets the flags of the image of jobId, as a job's state would.
inline KeskError SetImageFlagsOfJob(I2::CommonView& common, uint64_t jobId, uint32_t flags) {
    I2::ImageTableCursor* image = common.GetImageTable()->Scan(0);
    while (image->IsOK() && image->GetJobId() != jobId) (*image)++;
    if (!image->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "no image of job %llu", static_cast<unsigned long long>(jobId));
    image->SetFlags(flags);
    if (image->UpdateRecord() != 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "image not written");
    return KeskError();
}

}  // namespace IdxTest
