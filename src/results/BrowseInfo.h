// browse_info_t is the working state of one browse operation as the operations take it: the state
// core's dispatch sets and reads (core/BrowseState.h) with the result processors of the converted
// data query. One per request, made through the maker the results subsystem registers with the
// dispatch (results/ResultsRegistration.h); never copied; it belongs to the request's worker.
#pragma once

#include "core/BrowseState.h"
#include "results/ResultProcessors.h"

namespace I2 {

struct browse_info_t : BrowseState {
    QueryResultProcessors_t queryResultProcessors;  // of the converted data query
};

}  // namespace I2
