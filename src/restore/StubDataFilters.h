// The version filters the data of stubs is looked for with, shared by the restore and the
// reference copy: computed once per request, at its first stub.
#pragma once

#include "base/KeskError.h"

namespace I2 {

class CommonView;
struct VersionFilters_t;

// Fills filters with the archive files and images valid from time 0 up to toTime (a stub's data
// may lie in any earlier cycle), fake versions left out. The validity computation's error is
// returned; filters may then be partly filled.
KeskError FillStubDataFilters(CommonView* common, unsigned long toTime, VersionFilters_t& filters);

}  // namespace I2
