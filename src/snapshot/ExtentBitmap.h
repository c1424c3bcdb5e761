// The byte extent bitmap of a file-system extent view, and the per-component bitmaps an
// extent-validation request carries. Extent id e is bit e & 7 (least significant first) of byte
// e >> 3; a set bit says that some copy of the extent is valid under the version filters. This is
// the layout the job commit's large-file validation reads.
//
// Free functions of one request's worker thread; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/KeskError.h"

namespace Indexing {
class ExtentValidationInfo;
}

namespace I2 {

class BrowseResponseHandler;
class ExtentView;
class IdxFSApp;
struct VersionFilters_t;

// The request's bitmaps by component id: in ascending id order, a component named twice with the
// bitmap of its later entry. 1001 when the request or its component list is absent.
KeskError GetExtentBitmapForComponents(Indexing::ExtentValidationInfo* info, std::map<std::string, std::string>& bitmaps);

// Fills bitmap with the valid extents of view: exactly size bytes, or, for size 0, enough for the
// largest extent id the table holds (1001 when it holds none). The rows are read in the order they
// were added, from the row startRowId (0: all of them). An extent id beyond a size the caller gave
// is logged and left out. The job's quit flag is looked at before each row (1001 "Quit received.",
// the bits set so far kept); handler, when given, has a progress message at most once a minute.
// REQUIRES: app runs a job (1001 otherwise) and has view open.
KeskError GenerateIdxExtentBitmap(IdxFSApp& app, ExtentView* view, VersionFilters_t& filters, uint64_t startRowId,
                                  std::vector<unsigned char>& bitmap, uint64_t size, BrowseResponseHandler* handler);

// Writes the set extent ids of bitmap (length bytes) to the debug log at level 7.
void InspectBitmap(const unsigned char* bitmap, unsigned long length);

}  // namespace I2
