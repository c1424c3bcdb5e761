#include "core/VolumeComponent.h"

#include "base/IdxUtils.h"

namespace I2 {

namespace {

constexpr int64_t kCaseInsensitiveAppType = 106;

}  // namespace

std::string VolumeComponentId(const std::string& volumePath, KeskCRef<databrowse::BrowseRequest> request,
                              bool caseSensitive, char delimiter) {
    const bool foldCase =
        request.get(databrowse::BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kAppId) == kCaseInsensitiveAppType
            ? true
            : !caseSensitive;
    std::string guid;
    (void)Utils::GetObjectGuid(volumePath, foldCase, delimiter, guid);  // it always answers one
    return guid;
}

}  // namespace I2
