#include "core/TapzoRestore.h"

#include "base/IdxUtils.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

constexpr uint32_t kOptionsNumber = 7;
constexpr int kOptionsModule = 100;
constexpr int kOptionsType = 4;
constexpr uint32_t kVolumeRestoreIndex = 39;
constexpr uint32_t kPathsNumber = 4;
constexpr uint32_t kPathTextNumber = 1;

}  // namespace

long long GetVolumeRestoreOption(const databrowse::BrowseRequest& request) {
    const auto options = request.get(databrowse::BrowseRequest::kOptions);
    return options.get(databrowse::BrowseOptions::kVolumeRestore);
}

bool IsTapzoRestoreForVolumes(const databrowse::BrowseRequest& request, char separator) {
    if (GetVolumeRestoreOption(request) == 0) return false;
    const auto paths = request.get(databrowse::BrowseRequest::kPaths);
    if (paths.size() != 1) return false;
    const std::string path = paths[0].get(databrowse::BrowsePath::kPath);
    const std::string fixed = Utils::FixPath(path, separator);
    return fixed == "\\" || fixed == "/";
}

}  // namespace I2
