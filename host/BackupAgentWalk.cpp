// The agent's walk of a directory tree: ScanTree and WalkTree (see BackupAgent.h).
#include "BackupAgent.h"
#include "base/Mutex.h"
#include "FolderRecords.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace IdxHost {

namespace {

constexpr uint64_t kProgressEvery = 4096;

int64_t ChangeNanos(const struct stat& st) {
    return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_ctim.tv_nsec);
}

// The item as st gives it; changedFrom is when the previous job's walk began (0: not known).
ItemState StateOf(const struct stat& st, int64_t changedFrom) {
    ItemState item;
    if (S_ISDIR(st.st_mode)) {
        item.kind = ItemState::kFolder;
    } else if (S_ISREG(st.st_mode)) {
        item.kind = ItemState::kFile;
        item.size = static_cast<int64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
        item.kind = ItemState::kLink;
        item.size = static_cast<int64_t>(st.st_size);
    } else {
        item.kind = ItemState::kOther;
    }
    item.modTime = static_cast<int64_t>(st.st_mtime);
    item.changeTime = static_cast<int64_t>(st.st_ctime);
    item.inode = static_cast<int64_t>(st.st_ino);
    item.device = static_cast<uint64_t>(st.st_dev);
    item.linkCount = static_cast<uint64_t>(st.st_nlink);
    item.mode = static_cast<uint32_t>(st.st_mode);
    item.uid = static_cast<uint32_t>(st.st_uid);
    item.gid = static_cast<uint32_t>(st.st_gid);
    item.changedSincePreviousWalk = changedFrom > 0 && ChangeNanos(st) >= changedFrom;
    return item;
}

std::string Problem(const char* what, const std::string& path, int errNo) {
    return std::string(what) + " [" + path + "]: " + std::strerror(errNo);
}

// A backup reads every file it sends: one that cannot be opened would fail the agent's read.
bool CanReadFile(int folderFd, const char* name, int& errNo) {
    const int fd = ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        errNo = errno;
        return false;
    }
    ::close(fd);
    return true;
}

// What the previous job saw of one folder's children, asked for in name order (the walk sorts a
// folder's entries): each answer is a few steps on from the last.
class PreviousChildren {
public:
    PreviousChildren(const SeenFolders* previous, const std::string& folder) {
        if (previous != nullptr) previous->ChildrenOf(folder, m_children);
    }

    // True when the previous job saw the item named name as it is now: the job will not send it, so
    // it is not read. REQUIRES: name follows the names asked for before.
    bool SeenAsItIs(const std::string& name, const ItemState& item) {
        while (m_at < m_children.size() && m_children[m_at].first < name) ++m_at;
        return m_at < m_children.size() && m_children[m_at].first == name && !m_children[m_at].second.DiffersFrom(item);
    }

private:
    std::vector<NamedItem> m_children;
    size_t m_at = 0;
};

// Reads the names of an open folder's entries (without "." and "..") into names: 0, or why the
// folder could not be listed. Takes fd over: it is closed on return.
int ListFolder(int fd, std::vector<std::string>& names) {
    names.clear();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int errNo = errno;
        ::close(fd);
        return errNo;
    }
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        names.emplace_back(name);
    }
    const int errNo = errno;
    ::closedir(dir);
    return errNo;
}

// A folder the walk met: its state, its device and the names of its entries, all read when it was
// met, so that a folder is recorded only when it can be listed.
struct ListedFolder {
    ItemState state;
    dev_t device = 0;
    std::vector<std::string> names;
};

// Opens the folder name (relative to the folder open as parentFd, or absolute), reads its state
// and lists it; false, with the problem recorded under path, when it cannot.
bool ReadFolder(int parentFd, const char* name, const std::string& path, dev_t parentDevice, int64_t changedFrom,
                ListedFolder& folder, TreeScan& scan) {
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    int errNo = 0;
    const char* problem = nullptr;
    if (fd < 0) {
        errNo = errno;
        problem = "cannot list folder";
    } else if (::fstat(fd, &st) != 0) {
        errNo = errno;
        problem = "cannot read folder";
        ::close(fd);
    } else if ((errNo = ListFolder(fd, folder.names)) != 0) {
        problem = "cannot list folder";
    }
    if (problem != nullptr) {
        scan.problems.push_back(Problem(problem, path, errNo));
        scan.skipped.push_back(path);
        return false;
    }
    folder.state = StateOf(st, changedFrom);
    folder.state.mountPoint = st.st_dev != parentDevice;
    folder.device = st.st_dev;
    return true;
}

std::string ChildPath(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

struct FolderRead;

// One entry of a folder as it was read.
struct FolderEntry {
    std::string name;
    ItemState item;  // a folder's own state too
    bool isFolder = false;
    std::shared_ptr<FolderRead> contents;  // a folder's entries, read ahead of the walk
};

// The entries of one listed folder, read once, by whichever thread comes to it first.
struct FolderRead {
    std::string path;
    ListedFolder folder;  // its names and device
    std::vector<FolderEntry> entries;
    TreeScan problems;  // the problems and skipped paths of its entries
    // Both under the FolderReader's mutex, a lock of another object that the analysis cannot name
    // here: FolderReader's functions that read or write them hold it.
    bool started = false;
    bool done = false;
};

// Reads the entries of listed folders on a few threads of its own, ahead of the walk: each read
// queues the folders it finds, so the tree is read in parallel while the walk hands its items on
// in path order (the system calls, a stat per entry and an open per file sent, are most of a
// walk's time). A read no thread has started when the walk needs it is done by the walk itself.
class FolderReader {
public:
    FolderReader(const SeenFolders* previous, int64_t changedFrom) : m_previous(previous), m_changedFrom(changedFrom) {
        const unsigned cores = std::thread::hardware_concurrency();
        const unsigned threads = cores > 1 ? std::min(kMostThreads, cores - 1) : 0;
        try {
            for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Run(); });
        } catch (const std::system_error&) {
            // Fewer threads, or none: the walk reads what they do not.
        }
    }
    // Stops the threads; reads not started are dropped.
    ~FolderReader() {
        {
            I2::MutexLock lock(m_mutex);
            m_stopping = true;
            m_queue.clear();
        }
        m_queued.notify_all();
        for (std::thread& thread : m_threads) thread.join();
    }
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    std::shared_ptr<FolderRead> Queue(std::string path, ListedFolder&& folder) {
        auto read = std::make_shared<FolderRead>();
        read->path = std::move(path);
        read->folder = std::move(folder);
        if (m_threads.empty()) return read;
        {
            I2::MutexLock lock(m_mutex);
            if (m_stopping) return read;
            m_queue.push_back(read);
        }
        m_queued.notify_one();
        return read;
    }

    // Returns once read is done, reading it here when no thread has started it.
    // REQUIRES: read was queued here.
    void WaitFor(FolderRead& read) {
        I2::MutexLock lock(m_mutex);
        if (read.started) {
            while (!read.done) lock.Wait(m_read);
            return;
        }
        read.started = true;
        lock.Unlock();
        Read(read);
        lock.Lock();
        read.done = true;
    }

private:
    static constexpr unsigned kMostThreads = 3;

    void Run() {
        I2::MutexLock lock(m_mutex);
        for (;;) {
            while (!m_stopping && m_queue.empty()) lock.Wait(m_queued);
            if (m_stopping) return;
            std::shared_ptr<FolderRead> read = std::move(m_queue.front());
            m_queue.pop_front();
            if (read->started) continue;
            read->started = true;
            lock.Unlock();
            Read(*read);
            lock.Lock();
            read->done = true;
            m_read.notify_all();
        }
    }

    // Reads the state of every entry of the listed folder (those that cannot be read are left
    // out, as problems) and queues the folders among them.
    void Read(FolderRead& read) {
        // Opened again by its path: a folder is held open only while its entries are read.
        const int fd = ::open(read.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            read.problems.problems.push_back(Problem("cannot list folder", read.path, errno));
            read.problems.skipped.push_back(read.path);
            return;
        }
        std::vector<std::string>& names = read.folder.names;
        std::sort(names.begin(), names.end());
        PreviousChildren seenBefore(m_previous, read.path);
        read.entries.reserve(names.size());
        struct stat st {};
        for (std::string& name : names) {
            std::string child = ChildPath(read.path, name);
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                read.problems.problems.push_back(Problem("cannot read", child, errno));
                read.problems.skipped.push_back(child);
                continue;
            }
            FolderEntry entry;
            if (S_ISDIR(st.st_mode)) {
                ListedFolder folder;
                if (!ReadFolder(fd, name.c_str(), child, read.folder.device, m_changedFrom, folder, read.problems)) {
                    continue;
                }
                entry.isFolder = true;
                entry.item = std::move(folder.state);
                entry.contents = Queue(std::move(child), std::move(folder));
            } else if (!ReadItem(fd, name, child, st, seenBefore, m_changedFrom, entry.item, read.problems)) {
                continue;
            }
            entry.name = std::move(name);
            read.entries.push_back(std::move(entry));
        }
        ::close(fd);
        read.folder.names = std::vector<std::string>();
    }

    // The state of an entry that is no folder; false, with the problem recorded, when a file the
    // job would send cannot be opened or a link cannot be read.
    static bool ReadItem(int fd, const std::string& name, const std::string& path, const struct stat& st,
                         PreviousChildren& seenBefore, int64_t changedFrom, ItemState& item, TreeScan& problems) {
        item = StateOf(st, changedFrom);
        int errNo = 0;
        if (item.kind == ItemState::kFile && !seenBefore.SeenAsItIs(name, item) &&
            !CanReadFile(fd, name.c_str(), errNo)) {
            problems.problems.push_back(Problem("cannot read file", path, errNo));
            problems.skipped.push_back(path);
            return false;
        }
        if (item.kind == ItemState::kLink) {
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            const ssize_t length = ::readlinkat(fd, name.c_str(), target.data(), target.size());
            if (length < 0) {
                problems.problems.push_back(Problem("cannot read link", path, errno));
                problems.skipped.push_back(path);
                return false;
            }
            target.resize(static_cast<size_t>(length));
            item.linkTarget = std::move(target);
        }
        return true;
    }

    const SeenFolders* m_previous;  // null: nothing seen before
    const int64_t m_changedFrom;    // when the previous job's walk began
    I2::Mutex m_mutex;
    std::condition_variable m_queued;  // a read was queued, or the reader stops
    std::condition_variable m_read;    // a read is done
    std::deque<std::shared_ptr<FolderRead>> m_queue GUARDED_BY(m_mutex);
    bool m_stopping GUARDED_BY(m_mutex) = false;
    std::vector<std::thread> m_threads;
};

// The walk of one tree, handing its items on in path order, the order of an ItemMap. A folder's
// entries are read in two steps: while the folder is open, each entry is stated (a folder entry
// opened and listed too); then its items are handed on and the folders among them walked, in the
// order of their paths. A folder entry takes two places in that order: "b" itself sorts by its
// name, but what it holds sorts by "b/", after a sibling "b-x". So a folder is listed before it is
// handed on (one that cannot be listed is left out), and no folder is held open while another is
// walked, however deep the tree. The problems come in the walk's order too.
class TreeWalker {
public:
    TreeWalker(TreeScan& scan, const ItemFound& found, const SkipFound& skipped, const ScanProgress& progress,
               const SeenFolders* previous, int64_t previousWalkStart)
        : m_scan(scan),
          m_found(found),
          m_skipped(skipped),
          m_progress(progress),
          m_reader(previous, previousWalkStart) {}

    // Hands on root and everything below it. REQUIRES: root was listed into folder.
    void Walk(const std::string& root, ListedFolder& folder) {
        if (Hand(std::string(root), std::move(folder.state))) {
            const std::shared_ptr<FolderRead> contents = m_reader.Queue(root, std::move(folder));
            Below(*contents);
        }
        if (m_progress) m_progress(m_seen);
    }

private:
    bool Hand(std::string&& path, ItemState&& item) {
        if (m_stopped) return false;
        m_stopped = !m_found(std::move(path), std::move(item));
        if (m_progress && ++m_seen % kProgressEvery == 0) m_progress(m_seen);
        return !m_stopped;
    }

    // Walks what a listed folder holds.
    void Below(FolderRead& read) {
        m_reader.WaitFor(read);
        for (std::string& problem : read.problems.problems) m_scan.problems.push_back(std::move(problem));
        for (std::string& skipped : read.problems.skipped) {
            if (m_skipped) m_skipped(skipped);
            m_scan.skipped.push_back(std::move(skipped));
        }
        std::vector<FolderEntry>& entries = read.entries;
        // Each entry at its name, and each folder's contents again at its name and a slash.
        std::vector<std::pair<std::string, size_t>> order;
        order.reserve(entries.size() + entries.size() / 4);
        for (size_t i = 0; i < entries.size(); ++i) {
            order.emplace_back(entries[i].name, i);
            if (entries[i].isFolder) order.emplace_back(entries[i].name + "/", i);
        }
        std::sort(order.begin(), order.end());
        for (const auto& [key, index] : order) {
            FolderEntry& entry = entries[index];
            if (key.back() == '/') {
                Below(*entry.contents);
                entry.contents.reset();  // walked: the rest of the tree needs the memory more
            } else {
                Hand(ChildPath(read.path, entry.name), std::move(entry.item));
            }
            if (m_stopped) return;
        }
    }

    TreeScan& m_scan;
    const ItemFound& m_found;
    const SkipFound& m_skipped;
    const ScanProgress& m_progress;
    FolderReader m_reader;
    uint64_t m_seen = 0;
    bool m_stopped = false;
};

KeskError StatTreeRoot(const std::string& root, struct stat& st) {
    if (::lstat(root.c_str(), &st) != 0)
        return FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Cannot read [%s]: %s", root.c_str(), std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "[%s] is not a folder", root.c_str());
    return KeskError();
}

}  // namespace

KeskError CheckTreeRoot(const std::string& root) {
    struct stat st {};
    return StatTreeRoot(root, st);
}

KeskError WalkTree(const std::string& root, TreeScan& scan, const ItemFound& found, const ScanProgress& progress,
                   const SeenFolders* previous, int64_t previousWalkStart, const SkipFound& skipped) {
    struct stat st {};
    KeskError err = StatTreeRoot(root, st);
    if (err.IsError()) return err;
    // The root's own device: it is never a mount point of this backup.
    ListedFolder folder;
    if (ReadFolder(AT_FDCWD, root.c_str(), root, st.st_dev, previousWalkStart, folder, scan)) {
        TreeWalker(scan, found, skipped, progress, previous, previousWalkStart).Walk(root, folder);
    } else {
        if (skipped) skipped(root);
        if (progress) progress(0);
    }
    return KeskError();
}

KeskError ScanTree(const std::string& root, TreeScan& scan, const ScanProgress& progress, const ItemMap& previous,
                   int64_t previousWalkStart) {
    scan = TreeScan();
    ItemMap& items = scan.items;
    // In path order, each item's place in the map is its end: an insert there needs no search.
    const ItemFound keep = [&items](std::string&& path, ItemState&& item) {
        items.emplace_hint(items.end(), std::move(path), std::move(item));
        return true;
    };
    const ItemMapFolders seen(previous);
    return WalkTree(root, scan, keep, progress, &seen, previousWalkStart);
}

void KeepSkippedItems(const ItemMap& previous, TreeScan& scan) {
    for (const std::string& path : scan.skipped) {
        auto self = previous.find(path);
        if (self != previous.end()) scan.items.insert(*self);
        const std::string below = path + "/";
        for (auto it = previous.lower_bound(below); it != previous.end() && it->first.compare(0, below.size(), below) == 0; ++it) scan.items.insert(*it);
    }
}

}  // namespace IdxHost
