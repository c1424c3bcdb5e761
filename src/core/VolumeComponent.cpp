/*
 * Turns a volume's path into its component id through the object GUID.
 */
#include "core/VolumeComponent.h"

#include "base/IdxUtils.h"
#include "core/AppTypes.h"

namespace I2 {

std::string VolumeComponentId(const std::string& volumePath, KeskCRef<databrowse::BrowseRequest> request,
                              bool caseSensitive, char delimiter) {
    // With caseSensitive true, a virtual server still folds case while other types do not; with
    // false, both fold.
    const bool foldCase =
        request.get(databrowse::BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kAppId) == AppTypes::kVirtualServer
            ? true
            : !caseSensitive;
    std::string guid;
    (void)Utils::GetObjectGuid(volumePath, foldCase, delimiter, guid);  // it always answers one
    return guid;
}

}  // namespace I2
