#include "playback/ManagementServerRequests.h"

#include <atomic>
#include <cctype>

#include "base/EvDebug.h"
#include "base/IdxUtils.h"
#include "core/NotSupportedYet.h"

namespace I2 {

namespace {

std::atomic<ManagementServerRequests*> g_installed{nullptr};

}  // namespace

KeskError ManagementServerRequests::SetValidateLargeFilesProperty(const std::string& appGuid, uint64_t jobId) {
    EvDebug logger;
    logger.DebugLvl(2, logger.CallerName(__PRETTY_FUNCTION__),
                    "Validate-large-files property for application [%s] job [%llu] not sent: no management "
                    "server request carries it",
                    appGuid.c_str(), static_cast<unsigned long long>(jobId));
    return NotSupportedYet(IDX_HERE, "SetValidateLargeFilesProperty");
}

KeskError ManagementServerRequests::ResetLastBackupTime(const std::string& vqGuid) {
    EvDebug logger;
    logger.DebugLvl(2, logger.CallerName(__PRETTY_FUNCTION__),
                    "Reset of the last backup time of application [%s] not sent: no management server request "
                    "carries it",
                    vqGuid.c_str());
    return NotSupportedYet(IDX_HERE, "ResetLastBackupTime");
}

ManagementServerRequests* ManagementServerRequests::Instance() {
    static ManagementServerRequests defaultRequests;
    ManagementServerRequests* installed = g_installed.load();
    return installed != nullptr ? installed : &defaultRequests;
}

void ManagementServerRequests::Install(ManagementServerRequests* requests) { g_installed.store(requests); }

std::string getGuidAsStr(const std::string& guidBytes) {
    if (guidBytes.size() != 16) return std::string();
    char text[33] = {};
    Utils::md5_bytes_to_str(reinterpret_cast<const unsigned char*>(guidBytes.data()), text);
    return std::string(text);
}

std::string ConvertIndexingToVQGuid(const std::string& guidText) {
    if (guidText.size() != 32) return guidText;
    std::string vq;
    for (size_t i = 0; i < guidText.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(guidText[i]);
        if (std::isxdigit(c) == 0) return guidText;
        if (i == 8 || i == 12 || i == 16 || i == 20) vq.push_back('-');
        vq.push_back(static_cast<char>(std::toupper(c)));
    }
    return vq;
}

}  // namespace I2
