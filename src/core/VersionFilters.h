// The version filters of a request: which archive files (AfileFilter) and which images
// (ImageFilter) the request may see, with the request's flags and allowed ACL ids
// (VersionFilters_t); every version test reads them. LocationFilters carries the valid archive
// files into a location check. All are plain values: copies are deep (bitmaps, maps and lists),
// and nothing is shared or locked. The validity computation of the index library fills the two
// filters; the browse engine's FillVersionFilters fills the rest.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/BitMappedValue.h"
#include "core/BinGuidStr.h"
#include "core/CoreRecords.h"

namespace I2 {

struct AfileFilter {
    // Clears the bitmap and both maps and sets both floating-point values to 0.
    void reset();

    Utils::BitMappedValue validAfiles;
    // Two values the validity computation keeps; they start at 0 so that copying a fresh filter
    // never reads an undefined value.
    float value1 = 0.0f;
    float value2 = 0.0f;
    std::map<uint32_t, SnapAfileInfo> snapAfileInfos;         // archive-file id -> snapshot
    std::map<uint32_t, std::vector<uint32_t>> imageAfiles;    // image id -> its valid archive files
};

struct ImageFilter {
    // Clears the three bitmaps and both maps.
    void reset();

    Utils::BitMappedValue validImages;
    Utils::BitMappedValue validImages2;
    std::map<uint32_t, BinGuidStr_t> imageGuids;  // image id -> GUID
    std::map<BinGuidStr_t, JobInfo_t> jobs;       // application GUID -> job
    Utils::BitMappedValue validImages3;
};

// Whether a version is valid by the archive file it names itself, kept per archive file by a walk
// that asks it of many versions: under one read snapshot and with filters that do not change, the
// answer is the same for every version of one archive file. A walk that holds one lends it to its
// filters for its own length (AfileVerdictsLent); nothing else keeps it, so an archive file aged or
// failed later is asked about afresh by the next walk.
class AfileVerdicts {
public:
    enum Verdict : uint8_t { kUnknown = 0, kValid, kNotByItself };

    Verdict Of(uint32_t afileId) const {
        return afileId < m_verdicts.size() ? static_cast<Verdict>(m_verdicts[afileId]) : kUnknown;
    }
    // An id past kMostIds is not kept: it is asked about each time.
    void Keep(uint32_t afileId, Verdict verdict);

private:
    static constexpr uint32_t kMostIds = 1u << 20;
    std::vector<uint8_t> m_verdicts;  // by archive-file id
};

// The verdicts lent to a set of filters, or none. A copy of the filters, or filters assigned
// afresh, have none: only the walk that lent them knows how long they hold.
class AfileVerdictsSlot {
public:
    AfileVerdictsSlot() = default;
    AfileVerdictsSlot(const AfileVerdictsSlot&) {}
    AfileVerdictsSlot& operator=(const AfileVerdictsSlot&) {
        m_lent = nullptr;
        return *this;
    }
    AfileVerdicts* Get() const { return m_lent; }

private:
    friend class AfileVerdictsLent;
    AfileVerdicts* m_lent = nullptr;
};

struct VersionFilters_t {
    explicit VersionFilters_t(bool showDeletedItems = false) : showDeleted(showDeletedItems) {}

    // Both filters reset and every member back to its default, except that showDeleted becomes
    // false (not the constructor's argument) and failedLocations keeps its value: it is written
    // again by the next fill.
    void reset();

    AfileFilter afileFilter;
    ImageFilter imageFilter;
    bool showDeleted;
    bool showOnlyDeleted = false;
    bool showHidden = false;              // hidden and troubleshooting versions qualify
    bool includeFailedFiles = false;
    bool userHiddenItemsAllowed = false;
    bool failedLocations = false;         // location checks accept failed locations
    uint32_t fromTime = 0;
    bool skipFakeVersions = false;
    bool skipPseudoVersions = false;
    bool skipDroppedVersions = true;
    bool agedLocations = false;           // location checks accept aged archive files
    std::vector<uint32_t> allowedAclIds;  // the requesting user's access entries
    bool strictAclCheck = false;
    // Set by a walk that reads under one snapshot, for its length (see AfileVerdicts).
    AfileVerdictsSlot afileVerdicts;
};

// Lends verdicts to filters for this object's life; the filters have none again after it.
// REQUIRES: the filters and their archive-file settings stay unchanged, and every read of the
// index asked meanwhile is of one read snapshot.
class AfileVerdictsLent {
public:
    AfileVerdictsLent(VersionFilters_t& filters, AfileVerdicts& verdicts) : m_filters(filters) {
        m_filters.afileVerdicts.m_lent = &verdicts;
    }
    ~AfileVerdictsLent() { m_filters.afileVerdicts.m_lent = nullptr; }
    AfileVerdictsLent(const AfileVerdictsLent&) = delete;
    AfileVerdictsLent& operator=(const AfileVerdictsLent&) = delete;

private:
    VersionFilters_t& m_filters;
};

// REQUIRES: the bitmap given outlives the filter (it is not owned); null admits any archive file.
struct LocationFilters {
    explicit LocationFilters(const Utils::BitMappedValue* afiles) : validAfiles(afiles) {}

    const Utils::BitMappedValue* validAfiles;
    bool acceptFailed = false;
    bool validityCheck = false;
    bool acceptAged = false;
    bool defaultOn = true;
    bool stubLookup = false;
};

}  // namespace I2
