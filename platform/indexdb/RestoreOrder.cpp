/*
 * Writes key and value flags into a restore item's nested installation settings, with numbers as
 * fixed-width hexadecimal text.
 */
#include "indexdb/RestoreOrder.h"

#include <cstdio>

#include "messages/MessageClasses.h"

namespace I2 {

std::string RestoreFlagValue(uint16_t value) {
    // Four digits hold any uint16_t and the closing zero still fits: 26 gives 001A and 65535 gives
    // FFFF.
    char text[8] = {};
    std::snprintf(text, sizeof text, "%04hX", value);
    return text;
}

void AppendRestoreItemFlag(databrowse::BrowseData& item, const std::string& key, const std::string& value) {
    // Adds an entry without looking for the key among those present, so two calls with one key
    // leave two flags.
    KeskRef<databrowse::AdditionalFlag> flag = item.edit(databrowse::BrowseData::kAdvanced)
                                                   .edit(databrowse::BrowseDataAdvanced::kAdvancedSettings)
                                                   .edit(databrowse::BrowseAdvancedSettings::kInstallationSettings)
                                                   .edit(databrowse::InstallationSettings::kAdditionalFlags)
                                                   .add();
    flag.set(databrowse::AdditionalFlag::kKey, key);
    flag.set(databrowse::AdditionalFlag::kValue, value);
}

void AppendRestoreAfileType(databrowse::BrowseData& item, uint16_t type) {
    AppendRestoreItemFlag(item, RESTORE_AFILE_TYPES::KEY_NAME, RestoreFlagValue(type));
}

}  // namespace I2
