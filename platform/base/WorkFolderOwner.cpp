#include "base/WorkFolderOwner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/Clock.h"
#include "base/IdxFileUtils.h"
#include "base/KeskDirectory.h"

namespace I2::Utils {

namespace {

// A claim meets a held mark only while another run looks at a folder it found: that look is short.
constexpr int kClaimRounds = 100;
constexpr int kClaimPauseMs = 10;

std::string MarkOf(const std::string& folder) { return folder + "/" + WorkFolderOwner::kMarkName; }

// Whether fd is the file the path names now: a run that found the folder left may have removed it
// between the open and the lock.
bool IsStillNamed(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

}  // namespace

WorkFolderOwner::~WorkFolderOwner() { Release(); }

WorkFolderOwner::WorkFolderOwner(WorkFolderOwner&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

WorkFolderOwner& WorkFolderOwner::operator=(WorkFolderOwner&& other) noexcept {
    if (this != &other) {
        Release();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

KeskError WorkFolderOwner::Claim(const std::string& folder) {
    const std::string mark = MarkOf(folder);
    for (int round = 0; round < kClaimRounds; ++round) {
        KeskError err = KeskDirectory::Create(folder, true);
        if (err.IsError()) return err.Push(IDX_HERE);
        const int fd = ::open(mark.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // the folder went again: made anew in the next round
            return FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Failed to make [%s]: %s", mark.c_str(), std::strerror(errno));
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (IsStillNamed(fd, mark)) {
                m_fd = fd;
                return KeskError();
            }
        } else if (errno != EWOULDBLOCK && errno != EINTR) {
            const int lockErrno = errno;
            ::close(fd);
            return FXErrorUtil::ErrorErrNo(IDX_HERE, lockErrno, "Failed to lock [%s]: %s", mark.c_str(),
                                           std::strerror(lockErrno));
        }
        ::close(fd);
        Clock::SleepMs(kClaimPauseMs);
    }
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The work folder [%s] is held by another run", folder.c_str());
}

void WorkFolderOwner::Release() {
    if (m_fd < 0) return;
    (void)::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

void WorkFolderOwner::RemoveLeft(const std::string& parent,
                                 const std::function<bool(const std::string& name)>& isWorkFolder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (!it->is_directory(kind) || !isWorkFolder(it->path().filename().string())) continue;
        const std::string folder = it->path().string();
        const int fd = ::open(MarkOf(folder).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;  // no mark: not a claimed folder, or one being claimed
        // Held while the folder goes, so that a claim of the same name waits and then makes it anew.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) (void)safeRmDir(folder, true, false);  // else: tried by the next run
        ::close(fd);
    }
}

}  // namespace I2::Utils
