// Enumerations of the browse messages that travel as plain integers inside the message fields:
// the browse field numbers (sort, group-by, aggregate and top/bottom fields) and the aggregate
// types. Values are compared and written as signed 32-bit numbers.
#pragma once

#include <cstdint>

namespace databrowse {

// A field of a browse item, as sort, group-by, aggregate and top/bottom queries name it. The
// values are the requester's; the formatter gives them their meaning.
enum FilteredBrowseField : int32_t {};

// What an aggregate query computes over a field.
enum AggrType : int32_t {
    AGGR_TYPE_MAXIMUM = 0,
    AGGR_TYPE_MINIMUM = 1,
    AGGR_TYPE_AVERAGE = 2,
    AGGR_TYPE_SUM = 3,
    AGGR_TYPE_COUNT = 4,
};

}  // namespace databrowse
