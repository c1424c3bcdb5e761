#include "dbmanager/DbPropsFile.h"

#include "base/IdxUtils.h"
#include "base/KeskDirectory.h"
#include "messages/MessageClasses.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace I2::Utils {

namespace {

std::atomic<void (*)(const std::string&)> g_beforeRenameHook{nullptr};

// Creates a temporary file of a name no other writer has (the template's "XXXXXX" filled in),
// writes text to it and flushes it to the disk; on failure the file is gone again. Two writers of
// one directory, in this process or another, never share a temporary file, so neither can rename
// the other's half-written one into place.
KeskError WriteTempAndSync(std::string& path, const std::string& text) {
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return FXErrorUtil::ErrorSystem(IDX_HERE, errno, "Failed to create [%s]", path.c_str());
    const char* failedStep = nullptr;
    int failedErrno = 0;
    auto fail = [&](const char* step) {
        failedStep = step;
        failedErrno = errno;
    };
    if (::fchmod(fd, 0640) != 0) fail("set the mode of");
    size_t written = 0;
    while (failedStep == nullptr && written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write");
        else written += static_cast<size_t>(n);
    }
    if (failedStep == nullptr && ::fsync(fd) != 0) fail("flush");
    if (::close(fd) != 0 && failedStep == nullptr) fail("close");
    if (failedStep == nullptr) return KeskError();
    ::unlink(path.c_str());
    return FXErrorUtil::ErrorSystem(IDX_HERE, failedErrno, "Failed to %s [%s]", failedStep, path.c_str());
}

}  // namespace

std::string DbPropsFilePath(const std::string& dbDir) { return dbDir + "/" + kDbPropsFileName; }

void SetDbPropsBeforeRenameHook(void (*hook)(const std::string& tempPath)) { g_beforeRenameHook.store(hook); }

bool IsDbPropsWorkFile(const std::string& name) {
    const std::string prefix = std::string(kDbPropsFileName) + kDbPropsWorkFileInfix;
    return name.rfind(prefix, 0) == 0;
}

std::string DbPropsLockPath(const std::string& dbDir) { return DbPropsFilePath(dbDir) + ".lock"; }

KeskError DumpDbPropsToDisk(const std::string& dbDir, const Indexing::DbProps& props) {
    if (dbDir.empty()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    std::string text;
    KeskError serializeError;
    if (props.serialize(text, true, &serializeError) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to serialize the properties of [%s]: %s",
                                       dbDir.c_str(), serializeError.GetText().c_str());
    }
    const std::string finalPath = DbPropsFilePath(dbDir);
    std::string tempPath = finalPath + kDbPropsWorkFileInfix + "XXXXXX";
    KeskError err = WriteTempAndSync(tempPath, text);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (auto hook = g_beforeRenameHook.load()) hook(tempPath);
    if (::rename(tempPath.c_str(), finalPath.c_str()) != 0) {
        const int savedErrno = errno;
        ::unlink(tempPath.c_str());
        return FXErrorUtil::ErrorSystem(IDX_HERE, savedErrno, "Failed to replace [%s]", finalPath.c_str());
    }
    KeskDirectory::Sync(dbDir);  // makes the rename itself durable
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
    Indexing::DbProps readProps(read);
    // A version is 32 bits wide: anything wider is damage, which cut to 32 bits would pass for
    // another version (and start an upgrade of the index).
    const int64_t version = readProps.get(Indexing::DbProps::kDbVersion);
    if (!FitsUint32(version)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Invalid database properties file [%s] version [%lld]",
                                       path.c_str(), static_cast<long long>(version));
    }
    props = readProps;
    return KeskError();
}

}  // namespace I2::Utils
