// Enumerations of the browse messages that travel as plain integers inside the message fields:
// the operation codes of a browse request, the browse field numbers (sort, group-by, aggregate and
// top/bottom fields), the kinds of browse responses and the aggregate types. Values are compared
// and written as signed 32-bit numbers. The message table (MessageClasses.def) describes fields,
// not their values, so these are named here, once, for every reader and writer of the fields.
#pragma once

#include <cstdint>

namespace databrowse {

// A bit of the restore-flags word of a restore item (its archive details) that the restore's
// result processor reads as well as the formatters that write it: the item carries the data of a
// stub's data version, restored under the stub's path (the archive details name that path).
constexpr int64_t RESTORE_FLAG_STUB_DATA = 0x2;

// The operation code of a browse request (its opType field). A code the table does not name is
// read as a plain browse or mapped by the request's options.
enum BrowseOpCode : int32_t {
    BROWSE_OPCODE_BROWSE = 0,
    BROWSE_OPCODE_FIND = 1,
    BROWSE_OPCODE_ALL_VERSIONS = 2,
    BROWSE_OPCODE_LIST_MEDIA = 3,
    BROWSE_OPCODE_STOP = 5,
    BROWSE_OPCODE_ALL_VERSIONS_ALT = 6,
    // Three codes ask for a live update of the browsed items.
    BROWSE_OPCODE_LIVE_UPDATE = 7,
    BROWSE_OPCODE_DOWNLOAD_INDEX = 10,
    BROWSE_OPCODE_INDEX_LOGS = 11,
    BROWSE_OPCODE_TRANSLATE_LONG_PATHS = 12,
    BROWSE_OPCODE_LIVE_UPDATE_ALT = 13,
    BROWSE_OPCODE_COMMITTED_JOB_QUERY = 16,
    BROWSE_OPCODE_LIVE_UPDATE_ALT2 = 18,
    BROWSE_OPCODE_EXTENT_BITMAP = 21,
    BROWSE_OPCODE_NOOP = 27,
};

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
    FBF_FILE_NAME = 134,      // the item's own name, where 0 is the name shown
};

// The kind of a browse response (its response type field).
enum BrowseResponseType : int32_t {
    BROWSE_RESPONSE_RESULTS = 0,
    // Kinds whose contents are the sending worker's own: a fan-out passes them on to the requester
    // as they come, the second with the worker's prefix as its session id, as warnings are.
    BROWSE_RESPONSE_PASS_ON = 1,
    BROWSE_RESPONSE_PASS_ON_AS_WORKER = 2,
    BROWSE_RESPONSE_ERROR = 3,
    BROWSE_RESPONSE_WARNING = 4,
    BROWSE_RESPONSE_END = 5,
    BROWSE_RESPONSE_PROGRESS = 6,
    // Ours: the requester is asked to copy a file (its fileTransfer field) before the work goes on.
    BROWSE_RESPONSE_FILE_TRANSFER = 7,
    BROWSE_RESPONSE_PASS_ON_9 = 9,
    BROWSE_RESPONSE_PASS_ON_11 = 11,
    // An index export's files went to cloud storage; the end response follows.
    BROWSE_RESPONSE_UPLOADED_TO_CLOUD = BROWSE_RESPONSE_PASS_ON_9,
};

// The kind of a query of a browse request (its kind field).
enum QueryKind : int32_t {
    QUERY_KIND_DATA = 0,
    QUERY_KIND_AGGREGATE = 1,
    QUERY_KIND_TOP_BOTTOM = 2,
    QUERY_KIND_IGNORED = 4,
    QUERY_KIND_STUBBING = 5,  // the stubbing candidates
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
