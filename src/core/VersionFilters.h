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
