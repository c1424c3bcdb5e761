// The snapshot mount points a live browse or live restore reads: those of the request's view
// whose snapshot the request's subclient (3 -> 7) took.
#pragma once

#include "base/KeskError.h"
#include "core/MountPointInfo.h"

namespace databrowse {
class BrowseRequest;
}

namespace I2 {

class FSView;
class IdxFSApp;
struct VersionFilters_t;

namespace LiveMountPoints {

// Opens the request's view (view, owned by app) and collects its mount points into mountPoints,
// judged by filters; none found is logged and is no failure.
KeskError Collect(IdxFSApp& app, databrowse::BrowseRequest& request, VersionFilters_t& filters, FSView*& view,
                  MountPointList_t& mountPoints);

}  // namespace LiveMountPoints
}  // namespace I2
