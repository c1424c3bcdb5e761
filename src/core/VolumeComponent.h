// The component of a block-level volume's extents in "EXTENTVIEW": the object GUID of the volume's
// path. A virtual machine's paths (application type 106) are compared without regard to case
// whatever the index's case rule, every other application's by the index's rule. Every road that
// names a volume's extents by its path (the extent browse's view selection, the volume's restore)
// takes it from here, so that they meet the same component.
#pragma once

#include <string>

#include "messages/KeskTypedMessage.h"
#include "messages/MessageClasses.h"

namespace I2 {

std::string VolumeComponentId(const std::string& volumePath, KeskCRef<databrowse::BrowseRequest> request,
                              bool caseSensitive, char delimiter);

}  // namespace I2
