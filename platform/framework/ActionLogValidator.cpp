#include "framework/ActionLogValidator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/EvDebug.h"
#include "messages/KeskMessageBaseFileHandler.h"

namespace I2 {

KeskError ActionLogValidator::IsActionLogFile(const std::string& path, bool& isLog) {
    isLog = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Failed to open action log [%s]", path.c_str());
    unsigned char header[KeskMessageBaseFileHandler::kFileHeaderSize];
    ssize_t got;
    do {
        got = ::pread(fd, header, sizeof header, 0);
    } while (got < 0 && errno == EINTR);
    int readErrno = errno;
    ::close(fd);
    if (got < 0) return FXErrorUtil::ErrorSystem(IDX_HERE, readErrno, "Failed to read action log [%s]", path.c_str());

    isLog = KeskMessageBaseFileHandler::IsObjectFileHeader(header, static_cast<size_t>(got));
    if (!isLog) {
        EvDebug log;
        log.DebugLvl(0, "", "File [%s] is not an action log", path.c_str());
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "File [%s] is not an action log", path.c_str());
    }
    return {};
}

}  // namespace I2
