// ValidityParam_t describes a request to the index library's validity computation
// (CommonView::GetValidImageList / GetValidAfileList), which fills the version filters from it.
// JobIdFilter narrows that computation to one job (job id 0: no job filter). Plain values: copies
// are deep, nothing is shared or locked.
#pragma once

#include <cstdint>
#include <list>
#include <map>

#include "core/BinGuidStr.h"

namespace databrowse {
class AFileFilterEntry;
}

namespace I2 {

struct JobIdFilter {
    uint64_t jobId = 0;
    uint32_t orbinNumber = 0;  // installation number
    bool flag = false;
};

struct ValidityParam_t {
    // Covers every time: from 0 to the largest 64-bit value; every flag false.
    ValidityParam_t();
    ValidityParam_t(unsigned long from, unsigned long to, std::map<BinGuidStr_t, long long>& cycleTimes,
                    bool forRestore);
    ValidityParam_t(const ValidityParam_t& other);
    ValidityParam_t& operator=(const ValidityParam_t& other);
    ~ValidityParam_t();

    uint64_t fromTime = 0;
    uint64_t toTime = UINT64_MAX;
    uint32_t archiveManagerId1 = 0;
    uint32_t archiveManagerId2 = 0;
    uint32_t copyPrecedence = 0;
    std::map<BinGuidStr_t, long long> cycleTimes;  // subclient GUID -> its cycle time
    bool forRestore = false;                       // the volume restore flag
    bool agedAfilesValid = false;
    bool volumeLevelRestore = false;
    bool skipBlockLevelContent = false;
    bool fifthFlag = false;
    std::list<databrowse::AFileFilterEntry> afileFilterEntries;
    JobIdFilter jobFilter;
    bool firstTrailingFlag = false;
    bool agedDataValidAndInvalid = false;
    bool failedLocations = false;
    bool fourthTrailingFlag = false;
    bool fifthTrailingFlag = false;
    bool sixthTrailingFlag = false;
    // A copy's archive files narrowed to those of its newest image (the virtual-machine
    // application's restores).
    bool newestImageOnly = false;
};

}  // namespace I2
