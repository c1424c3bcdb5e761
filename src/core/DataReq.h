// The data request of a browse, data validation or hard commit (I2::Utils::data_req): the job
// lists, the browse-by-job settings, the subclient and the time window a request narrows the
// index to. A plain value, copied member by member; no locks.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "messages/MessageClasses.h"

namespace I2::Utils {

// The placeholder names (text1 and text2, the backup set and database; flag1, flag2) are the ones
// the request's fillers and readers know the fields by; they stay as they are.
class data_req {
public:
    std::string text1;
    std::string text2;
    databrowse::JobInfoList jobList;  // a browse request's job list
    databrowse::JobInfoList jobList2;
    databrowse::JobInfoList jobList3;
    databrowse::BrowseAdvancedConfigBrowseByJob browseByJob;
    databrowse::SubclientInfo subclient;
    bool flag1 = false;
    bool flag2 = false;
    bool option84 = false;  // option 84 of a browse request is set and not 0
    int64_t fromTime = std::numeric_limits<int64_t>::max();
    int64_t toTime = std::numeric_limits<int64_t>::min();
};

}  // namespace I2::Utils
