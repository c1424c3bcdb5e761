// The criteria of a filtered browse's where clause: the ids of their fields and their operators.
// The query converters turn most into query-language terms; the rest (ids 3, 38, 102 and 143) are
// tested row by row, by every road that walks versions (IdxFSApp::PassesQueryFilters).
#pragma once

#include <cstdint>

namespace I2 {

// Criterion ids of a where clause (the FilteredBrowseField of its value) and their operators.
namespace CriterionId {
constexpr int64_t kName = 0;               // the item's name: patterns with '*' and '?'
constexpr int64_t kModificationTime = 1;   // seconds
constexpr int64_t kSize = 2;               // the application size, bytes
constexpr int64_t kStubbed = 3;            // tested row by row
constexpr int64_t kFailed = 4;             // the item failed to back up
constexpr int64_t kLastModified = 12;      // the modification time as well
constexpr int64_t kExtension = 26;         // the name's extension, without its dot
constexpr int64_t kItemKind = 38;          // "file", "folder", "stub", "viewlink": tested row by row
constexpr int64_t kDeleted = 75;           // the item was deleted
constexpr int64_t kDeletedInRange = 92;    // deleted within the request's time range
constexpr int64_t kOrderKey = 102;         // the version's order key: tested row by row
constexpr int64_t kMetadataPattern = 143;  // tested by the table-object application
}  // namespace CriterionId

// The one application that tests criterion kMetadataPattern (IdxFSApp::FilterByMetadata).
constexpr unsigned long kTableObjectAppType = 200101;

namespace CriterionOperator {
constexpr int64_t kLess = 1;
constexpr int64_t kLessOrEqual = 2;
constexpr int64_t kGreater = 3;
constexpr int64_t kGreaterOrEqual = 4;
constexpr int64_t kAnyOf = 5;  // one of the value texts
constexpr int64_t kIs = 9;
constexpr int64_t kIsNot = 10;
}  // namespace CriterionOperator

}  // namespace I2
