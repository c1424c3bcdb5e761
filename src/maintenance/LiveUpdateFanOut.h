// What the erase fan-out decides from its browse request alone, named for its tests.
#pragma once

#include <string>
#include <vector>

#include "messages/MessageClasses.h"

namespace I2 {

// The views an erase covers: the view its database entry names; else every view its view
// selection lists except "SmartContent" (none when that is all it lists); else "default".
std::vector<std::string> EraseViewsOf(const databrowse::BrowseRequest& request);

// Whether a path (in its stored form) lies in the smart-content folder: after its first
// character it begins with that folder's GUID, braces included.
bool IsSmartContentPath(const std::string& path);

}  // namespace I2
