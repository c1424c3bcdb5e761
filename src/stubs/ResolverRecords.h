// The plain records the dangling-stub resolver collects in memory: one data position in an archive
// file, one stub of a component, one distinct data GUID with the positions of its data, and the
// pair of a data version's id and GUID that a scanned view keeps. They are values, copied and moved
// member by member; a record belongs to the resolver run that made it (no thread rules of its own).
//
// A GUID is 16 raw bytes compared bytewise as unsigned bytes, first byte most significant; the
// all-zero GUID is the empty one.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "indexdb/IndexTables.h"

namespace I2 {

using ResolverGuid = std::array<uint8_t, 16>;

// The GUID of 16 stored bytes; the empty GUID for a value of any other length.
ResolverGuid ResolverGuidOf(const std::string& bytes);
// The 16 bytes of guid, as the tables' searches take them.
std::string ResolverGuidBytes(const ResolverGuid& guid);

// One position of data in an archive file. Ordered by archive file, then offset.
struct TAfileOffsetHolder {
    TAfileOffsetHolder() = default;
    TAfileOffsetHolder(uint32_t afile, uint64_t at) : afileId(afile), offset(at) {}
    uint32_t afileId = 0;
    uint64_t offset = 0;
    bool operator==(const TAfileOffsetHolder&) const = default;
    bool operator<(const TAfileOffsetHolder& other) const {
        return afileId != other.afileId ? afileId < other.afileId : offset < other.offset;
    }
};

// Appends (afileId, offset) to positions unless an equal position is there already.
void AddDistinctAfileOffset(std::vector<TAfileOffsetHolder>& positions, uint32_t afileId, uint64_t offset);

// One stub of one component: its version id, the data GUID it stands for, the type to save for it
// (DANGLING until data is found), the data positions already recorded for it, and whether its
// latest own archive file lies outside the valid-afile list (foreign). Ordered by id.
class TResolverVersionIdHolder {
public:
    TResolverVersionIdHolder(uint64_t id, const ResolverGuid& dataGuid) : m_id(id), m_dataGuid(dataGuid) {}
    explicit TResolverVersionIdHolder(uint64_t id) : m_id(id) {}

    uint64_t getId() const { return m_id; }
    const ResolverGuid& getDataGuidBin() const { return m_dataGuid; }
    uint16_t getStubType() const { return m_stubType; }
    void setStubType(uint16_t type) { m_stubType = type; }
    std::vector<TAfileOffsetHolder>& getAfileOffsets() { return m_afileOffsets; }
    const std::vector<TAfileOffsetHolder>& getAfileOffsets() const { return m_afileOffsets; }
    void addAfileOffset(uint32_t afileId, uint64_t offset) { AddDistinctAfileOffset(m_afileOffsets, afileId, offset); }
    bool isForeignStub() const { return m_foreign; }
    void setForeignStubFlag(bool foreign) { m_foreign = foreign; }
    uint32_t getMaxAfileId() const { return m_maxAfileId; }
    void setMaxAfileId(uint32_t afileId) { m_maxAfileId = afileId; }

    bool operator<(const TResolverVersionIdHolder& other) const { return m_id < other.m_id; }

private:
    uint64_t m_id = 0;
    ResolverGuid m_dataGuid{};
    uint16_t m_stubType = kStubDangling;
    std::vector<TAfileOffsetHolder> m_afileOffsets;
    bool m_foreign = false;
    uint32_t m_maxAfileId = 0;
};

// One distinct data GUID of the stubs being resolved: where its data version's content lies, and
// whether that version is a large file. Ordered by GUID.
class TResolverGuidHolder {
public:
    explicit TResolverGuidHolder(const ResolverGuid& guid) : m_guid(guid) {}

    const ResolverGuid& getGuid() const { return m_guid; }
    std::vector<TAfileOffsetHolder>& getAfileOffsets() { return m_afileOffsets; }
    const std::vector<TAfileOffsetHolder>& getAfileOffsets() const { return m_afileOffsets; }
    void addAfileOffset(uint32_t afileId, uint64_t offset) { AddDistinctAfileOffset(m_afileOffsets, afileId, offset); }
    bool isLargeFile() const { return m_largeFile; }
    void setLargeFile() { m_largeFile = true; }

    bool operator<(const TResolverGuidHolder& other) const { return m_guid < other.m_guid; }

private:
    ResolverGuid m_guid;
    std::vector<TAfileOffsetHolder> m_afileOffsets;
    bool m_largeFile = false;
};

// A data version of a scanned view: its id and GUID, to find the data GUID of a location row.
// Ordered by id.
class TDanglingStubResolverIdGuidMapper {
public:
    TDanglingStubResolverIdGuidMapper(uint64_t id, const ResolverGuid& guid) : m_id(id), m_guid(guid) {}
    explicit TDanglingStubResolverIdGuidMapper(uint64_t id) : m_id(id) {}

    uint64_t getId() const { return m_id; }
    const ResolverGuid& getGuid() const { return m_guid; }

    bool operator<(const TDanglingStubResolverIdGuidMapper& other) const { return m_id < other.m_id; }

private:
    uint64_t m_id = 0;
    ResolverGuid m_guid{};
};

// Sorts records and removes every record equal to the one kept before it (same key as
// operator<); answers how many went.
template <class Record>
uint64_t SortAndRemoveDuplicates(std::vector<Record>& records) {
    std::sort(records.begin(), records.end());
    auto same = [](const Record& kept, const Record& next) { return !(kept < next); };
    const auto end = std::unique(records.begin(), records.end(), same);
    const auto removed = static_cast<uint64_t>(records.end() - end);
    if (removed == 0) return 0;
    records.erase(end, records.end());
    records.shrink_to_fit();
    return removed;
}

}  // namespace I2

