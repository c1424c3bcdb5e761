/*
 * Tests a browse request for a volume restore of the root alone, asking the option first so that
 * paths are read only when it is non-zero.
 */
#include "core/TapzoRestore.h"

#include "base/IdxUtils.h"
#include "messages/MessageClasses.h"

namespace I2 {

long long GetVolumeRestoreOption(const databrowse::BrowseRequest& request) {
    const auto options = request.get(databrowse::BrowseRequest::kOptions);
    return options.get(databrowse::BrowseOptions::kVolumeRestore);
}

bool IsTapzoRestoreForVolumes(const databrowse::BrowseRequest& request, char separator) {
    if (GetVolumeRestoreOption(request) == 0) return false;
    const auto paths = request.get(databrowse::BrowseRequest::kPaths);
    // Exactly one path qualifies: two paths, even both roots, give false.
    if (paths.size() != 1) return false;
    const std::string path = paths[0].get(databrowse::BrowsePath::kPath);
    const std::string fixed = Utils::FixPath(path, separator);
    return fixed == "\\" || fixed == "/";
}

}  // namespace I2
