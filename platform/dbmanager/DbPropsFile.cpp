#include "dbmanager/DbPropsFile.h"

#include "messages/MessageClasses.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace I2::Utils {

namespace {

std::atomic<void (*)(const std::string&)> g_beforeRenameHook{nullptr};

KeskError WriteAllAndSync(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Failed to create [%s]", path.c_str());
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int savedErrno = errno;
            ::close(fd);
            return FXErrorUtil::ErrorSystem(IDX_HERE, savedErrno, "Failed to write [%s]", path.c_str());
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int savedErrno = errno;
        ::close(fd);
        return FXErrorUtil::ErrorSystem(IDX_HERE, savedErrno, "Failed to flush [%s]", path.c_str());
    }
    if (::close(fd) != 0) return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Failed to close [%s]", path.c_str());
    return KeskError();
}

// Makes the rename itself durable.
void SyncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // A directory that cannot be synced still holds the renamed file; nothing more to do.
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string DbPropsFilePath(const std::string& dbDir) { return dbDir + "/dbprops.xml"; }

void SetDbPropsBeforeRenameHook(void (*hook)(const std::string& tempPath)) { g_beforeRenameHook.store(hook); }

KeskError DumpDbPropsToDisk(const std::string& dbDir, const Indexing::DbProps& props) {
    if (dbDir.empty()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    std::string text;
    KeskError serializeError;
    if (props.serialize(text, true, &serializeError) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to serialize the properties of [%s]: %s",
                                       dbDir.c_str(), serializeError.GetText().c_str());
    }
    const std::string finalPath = DbPropsFilePath(dbDir);
    const std::string tempPath = finalPath + ".tmp";
    KeskError err = WriteAllAndSync(tempPath, text);
    if (err.IsError()) {
        ::unlink(tempPath.c_str());
        return err.Push(IDX_HERE);
    }
    if (auto hook = g_beforeRenameHook.load()) hook(tempPath);
    if (::rename(tempPath.c_str(), finalPath.c_str()) != 0) {
        const int savedErrno = errno;
        ::unlink(tempPath.c_str());
        return FXErrorUtil::ErrorSystem(IDX_HERE, savedErrno, "Failed to replace [%s]", finalPath.c_str());
    }
    SyncDirectory(dbDir);
    return KeskError();
}

KeskError ReadDbPropsFromDisk(const std::string& dbDir, Indexing::DbProps& props) {
    const std::string path = DbPropsFilePath(dbDir);
    std::ifstream in(path, std::ios::binary);
    if (!in) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No database properties at [%s]", path.c_str());
    std::ostringstream text;
    text << in.rdbuf();
    KeskMessageBase read;
    KeskError parseError;
    if (read.unserialize(text.str(), &parseError) != 0 || read.getTagID() != Indexing::DbProps::kClassHash) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Invalid database properties file [%s] %s", path.c_str(),
                                       parseError.GetText().c_str());
    }
    props = Indexing::DbProps(read);
    return KeskError();
}

}  // namespace I2::Utils
