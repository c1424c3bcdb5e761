#include "transfer/KeskPlatformInfo.h"

#include <unistd.h>

#include <cstring>

std::string KESKPI_Base::getHomeDirectory() {
    char buffer[4096];
    if (::getcwd(buffer, sizeof(buffer)) == nullptr) return ".";
    return buffer;
}

std::string KESKPI_Focus::getFocusClientName(bool /*unused*/) {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return "localhost";
    return buffer;
}

int KESKPlatformInfo::findVentrixHostNameMangled(char* buffer, size_t size) {
    static constexpr char kHost[] = "localhost";
    if (buffer == nullptr || size < sizeof(kHost)) return -1;
    std::memcpy(buffer, kHost, sizeof(kHost));
    return 0;
}
