#include "BackupState.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/IdxUtils.h"

namespace IdxHost {

namespace {

constexpr const char* kMagic = "idxhost-backup-state 1";

// Paths may hold tabs and newlines; the file keeps one item per line.
std::string Escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

bool Unescape(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        default: return false;
        }
    }
    return true;
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

bool ParseItem(const std::string& line, std::string& path, ItemState& item) {
    const std::vector<std::string> fields = SplitTabs(line);
    if (fields.size() != 10 || fields[0].size() != 1) return false;
    const char kind = fields[0][0];
    if (kind != ItemState::kFolder && kind != ItemState::kFile && kind != ItemState::kLink &&
        kind != ItemState::kOther)
        return false;
    item.kind = static_cast<ItemState::Kind>(kind);
    try {
        item.size = std::stoll(fields[1]);
        item.modTime = std::stoll(fields[2]);
        item.changeTime = std::stoll(fields[3]);
        item.inode = std::stoll(fields[4]);
        item.mode = static_cast<uint32_t>(std::stoul(fields[5]));
        item.uid = static_cast<uint32_t>(std::stoul(fields[6]));
        item.gid = static_cast<uint32_t>(std::stoul(fields[7]));
    } catch (...) {  // a number that does not parse: the line is damaged
        return false;
    }
    return Unescape(fields[8], item.linkTarget) && Unescape(fields[9], path) && !path.empty();
}

// A file being written beside its final path: closed and removed unless it was moved into place,
// so that whatever stops a save leaves the old file the one on disk and no partial file behind.
class StagedFile {
public:
    explicit StagedFile(std::string path)
        : m_path(std::move(path)), m_fd(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
    ~StagedFile() {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_moved) ::unlink(m_path.c_str());
    }
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    // 0 or the errno of the failed write.
    int Write(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t written = ::write(m_fd, data.data() + done, data.size() - done);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) return errno;
            done += static_cast<size_t>(written);
        }
        return 0;
    }
    // Syncs and closes the file; 0 or the errno of the failure.
    int SyncAndClose() {
        const int synced = ::fsync(m_fd) == 0 ? 0 : errno;
        const int closed = ::close(m_fd) == 0 ? 0 : errno;
        m_fd = -1;
        return synced != 0 ? synced : closed;
    }
    // Renames the closed file to path; 0 or the errno of the failure.
    int MoveTo(const std::string& path) {
        if (std::rename(m_path.c_str(), path.c_str()) != 0) return errno;
        m_moved = true;
        return 0;
    }

private:
    std::string m_path;
    int m_fd;
    bool m_moved = false;
};

}  // namespace

bool ItemState::DiffersFrom(const ItemState& other) const {
    return kind != other.kind || size != other.size || modTime != other.modTime || changeTime != other.changeTime ||
           inode != other.inode || mode != other.mode || uid != other.uid || gid != other.gid ||
           linkTarget != other.linkTarget;
}

std::string BackupState::PathFor(const std::string& home, const std::string& directory) {
    std::string guid;
    I2::Utils::GetObjectGuid(directory, false, '/', guid);
    return home + "/agent/" + guid + ".state";
}

KeskError BackupState::Load(const std::string& path) { return Read(path, true); }

KeskError BackupState::LoadLastJob(const std::string& path) { return Read(path, false); }

KeskError BackupState::Read(const std::string& path, bool withItems) {
    lastJobId = 0;
    items.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return KeskError();  // never backed up

    std::string line;
    unsigned lineNumber = 1;
    auto damaged = [&] {
        items.clear();
        lastJobId = 0;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unreadable backup state [%s] at line [%u]", path.c_str(),
                                       lineNumber);
    };
    if (!std::getline(in, line) || line != kMagic) return damaged();
    ++lineNumber;
    unsigned long long job = 0;
    if (!std::getline(in, line) || std::sscanf(line.c_str(), "job %llu", &job) != 1) return damaged();
    lastJobId = job;
    while (withItems && std::getline(in, line)) {
        ++lineNumber;
        std::string itemPath;
        ItemState item;
        if (!ParseItem(line, itemPath, item)) return damaged();
        items[itemPath] = item;
    }
    return KeskError();
}

KeskError BackupState::Save(const std::string& path) const {
    const std::string temporary = path + ".tmp";
    auto failed = [&temporary](const FXCodeLocation& where, int error) {
        return FXErrorUtil::ErrorErrNo(where, error, "Cannot write backup state [%s]: %s", temporary.c_str(),
                                       std::strerror(error));
    };
    StagedFile file(temporary);
    if (!file.IsOpen()) return failed(IDX_HERE, errno);

    constexpr size_t kWriteAt = 1 << 20;
    std::string buffer = std::string(kMagic) + "\njob " + std::to_string(lastJobId) + "\n";
    for (const auto& [itemPath, item] : items) {
        buffer += static_cast<char>(item.kind);
        for (int64_t number : {item.size, item.modTime, item.changeTime, item.inode, static_cast<int64_t>(item.mode),
                               static_cast<int64_t>(item.uid), static_cast<int64_t>(item.gid)}) {
            buffer += '\t';
            buffer += std::to_string(number);
        }
        buffer += '\t' + Escape(item.linkTarget) + '\t' + Escape(itemPath) + '\n';
        if (buffer.size() < kWriteAt) continue;
        if (const int error = file.Write(buffer); error != 0) return failed(IDX_HERE, error);
        buffer.clear();
    }
    if (const int error = file.Write(buffer); error != 0) return failed(IDX_HERE, error);
    // The new state must be on disk before it replaces the old one, or a crash may leave an empty file.
    if (const int error = file.SyncAndClose(); error != 0) return failed(IDX_HERE, error);
    if (const int error = file.MoveTo(path); error != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, error, "Cannot replace backup state [%s]: %s", path.c_str(),
                                       std::strerror(error));
    }
    const std::string folder = path.substr(0, path.find_last_of('/') + 1);
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);  // makes the rename durable; a folder that cannot sync still holds the new state
        ::close(dir);
    }
    return KeskError();
}

}  // namespace IdxHost
