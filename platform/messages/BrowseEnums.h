// Enumerations of the browse messages that travel as plain integers inside the message fields:
// the browse field numbers (sort, group-by, aggregate and top/bottom fields), the kinds of browse
// responses and the aggregate types. Values are compared and written as signed 32-bit numbers.
#pragma once

#include <cstdint>

namespace databrowse {

// A field of a browse item, as sort, group-by, aggregate and top/bottom queries name it. The
// values are the requester's; the formatter gives the named ones their meaning and ignores others.
enum FilteredBrowseField : int32_t {
    FBF_NAME = 0,
    FBF_MODIFICATION_TIME = 1,
    FBF_SIZE = 2,
    FBF_FOLDER_SIZE = 5,
    FBF_LAST_MODIFIED = 12,   // the modification time as well
    FBF_PARENT_PATH = 16,
    FBF_METADATA_TEXT_1 = 20, // two texts of the version's file-system attributes
    FBF_METADATA_TEXT_2 = 21,
    FBF_EXTENSION = 26,
    FBF_AFILE_NUMBER = 31,
    FBF_AFILE_OFFSET = 32,
    FBF_FOLDERS_FIRST = 38,
};

// The kind of a browse response (its response type field).
enum BrowseResponseType : int32_t {
    BROWSE_RESPONSE_RESULTS = 0,
    BROWSE_RESPONSE_ERROR = 3,
    BROWSE_RESPONSE_WARNING = 4,
    BROWSE_RESPONSE_END = 5,
    BROWSE_RESPONSE_PROGRESS = 6,
};

// The kind of a query of a browse request (its kind field).
enum QueryKind : int32_t {
    QUERY_KIND_DATA = 0,
    QUERY_KIND_AGGREGATE = 1,
    QUERY_KIND_TOP_BOTTOM = 2,
    QUERY_KIND_IGNORED = 4,
};

// What an aggregate query computes over a field.
enum AggrType : int32_t {
    AGGR_TYPE_MAXIMUM = 0,
    AGGR_TYPE_MINIMUM = 1,
    AGGR_TYPE_AVERAGE = 2,
    AGGR_TYPE_SUM = 3,
    AGGR_TYPE_COUNT = 4,
};

}  // namespace databrowse
