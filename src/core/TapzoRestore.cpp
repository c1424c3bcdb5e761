#include "core/TapzoRestore.h"

#include "base/IdxUtils.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

constexpr uint32_t kRequestClassHash = 0x644c8485;
constexpr uint32_t kOptionsNumber = 7;
constexpr uint32_t kOptionsHash = 0x86869e;
constexpr int kOptionsModule = 100;
constexpr int kOptionsType = 4;
constexpr uint32_t kOptionsClassHash = 0x64841894;
constexpr uint32_t kVolumeRestoreIndex = 39;
constexpr uint32_t kVolumeRestoreHash = 0x7fc14b;
constexpr uint32_t kPathsNumber = 4;
constexpr uint32_t kPathsHash = 0x5820ee;
constexpr uint32_t kBrowsePathClassHash = 0x640305ef;
constexpr uint32_t kPathTextNumber = 1;
constexpr uint32_t kPathTextHash = 0x346425;

}  // namespace

long long GetVolumeRestoreOption(const databrowse::BrowseRequest& request) {
    const KeskMessageBase& options = request.getObjectAccessor(kOptionsNumber, kOptionsNumber, kOptionsModule,
                                                               kOptionsType, kRequestClassHash, kOptionsHash);
    return options.getint64(kVolumeRestoreIndex, kOptionsClassHash, kVolumeRestoreHash);
}

bool IsTapzoRestoreForVolumes(const databrowse::BrowseRequest& request, char separator) {
    if (GetVolumeRestoreOption(request) == 0) return false;
    const KeskMessageList& paths = request.getlistobject(kPathsNumber, kPathsNumber, kRequestClassHash, kPathsHash);
    if (paths.size() != 1) return false;
    const std::string path = paths[0].getstring(kPathTextNumber, kPathTextNumber, kBrowsePathClassHash, kPathTextHash);
    const std::string fixed = Utils::FixPath(path, separator);
    return fixed == "\\" || fixed == "/";
}

}  // namespace I2
