#include "BackupState.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include "base/IdxUtils.h"
#include "base/KeskDirectory.h"

namespace IdxHost {

namespace {

constexpr const char* kMagic = "idxhost-backup-state 1";

// Paths may hold tabs and newlines; the file keeps one item per line. A state has a line per item
// of the tree and is read and written at every backup, so these work on views, without a string
// per field.
bool Unescape(std::string_view text, std::string& out) {
    out.clear();
    for (;;) {
        const size_t escape = text.find('\\');
        out.append(text.substr(0, escape));
        if (escape == std::string_view::npos) return true;
        if (escape + 1 == text.size()) return false;
        switch (text[escape + 1]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        default: return false;
        }
        text.remove_prefix(escape + 2);
    }
}

// Splits line at its tabs into exactly fields.size() fields; false for any other count.
template <size_t N>
bool SplitTabs(std::string_view line, std::array<std::string_view, N>& fields) {
    for (size_t i = 0; i < N; ++i) {
        const size_t tab = line.find('\t');
        if ((tab == std::string_view::npos) != (i + 1 == N)) return false;
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
    }
    return true;
}

// A whole field as a number: nothing before or after it.
template <typename Number>
bool ParseNumber(std::string_view field, Number& number) {
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), number);
    return error == std::errc() && end == field.data() + field.size();
}

// Writes text at out with each backslash, tab and newline as a backslash and '\\', 't' or 'n';
// returns the end. REQUIRES: room for twice text's length at out.
char* PutEscaped(char* out, std::string_view text) {
    // Paths seldom hold any of the three: a text without them is copied whole.
    const bool plain = std::memchr(text.data(), '\\', text.size()) == nullptr &&
                       std::memchr(text.data(), '\t', text.size()) == nullptr &&
                       std::memchr(text.data(), '\n', text.size()) == nullptr;
    if (plain) {
        if (!text.empty()) std::memcpy(out, text.data(), text.size());
        return out + text.size();
    }
    for (const char c : text) {
        if (c != '\\' && c != '\t' && c != '\n') {
            *out++ = c;
            continue;
        }
        *out++ = '\\';
        *out++ = c == '\t' ? 't' : c == '\n' ? 'n' : '\\';
    }
    return out;
}

// Appends the item's line to out: kind, the numbers, link target and path, tab-separated. The line
// is written in place, into room made once for its longest form: a state is saved at every backup
// with a line per item of the tree.
void AppendItemLine(std::string& out, const std::string& itemPath, const ItemState& item) {
    constexpr size_t kNumbers = 7;
    constexpr size_t kNumberRoom = 21;  // a tab, a sign and 19 digits
    const size_t start = out.size();
    out.resize(start + 1 + kNumbers * kNumberRoom + 2 + 2 * (item.linkTarget.size() + itemPath.size()) + 1);
    char* at = out.data() + start;
    *at++ = static_cast<char>(item.kind);
    for (int64_t number : {item.size, item.modTime, item.changeTime, item.inode, static_cast<int64_t>(item.mode),
                           static_cast<int64_t>(item.uid), static_cast<int64_t>(item.gid)}) {
        *at++ = '\t';
        at = std::to_chars(at, at + kNumberRoom, number).ptr;
    }
    *at++ = '\t';
    at = PutEscaped(at, item.linkTarget);
    *at++ = '\t';
    at = PutEscaped(at, itemPath);
    *at++ = '\n';
    out.resize(static_cast<size_t>(at - out.data()));
}

bool ParseItem(std::string_view line, std::string& path, ItemState& item) {
    std::array<std::string_view, 10> fields;
    if (!SplitTabs(line, fields) || fields[0].size() != 1) return false;
    const char kind = fields[0][0];
    if (kind != ItemState::kFolder && kind != ItemState::kFile && kind != ItemState::kLink &&
        kind != ItemState::kOther)
        return false;
    item.kind = static_cast<ItemState::Kind>(kind);
    // A number that does not parse whole means the line is damaged.
    return ParseNumber(fields[1], item.size) && ParseNumber(fields[2], item.modTime) &&
           ParseNumber(fields[3], item.changeTime) && ParseNumber(fields[4], item.inode) &&
           ParseNumber(fields[5], item.mode) && ParseNumber(fields[6], item.uid) && ParseNumber(fields[7], item.gid) &&
           Unescape(fields[8], item.linkTarget) && Unescape(fields[9], path) && !path.empty();
}

constexpr int64_t kNanosPerSecond = 1000000000;

// Where a state is written before it takes the place of the file at path.
std::string StagedPathOf(const std::string& path) { return path + ".tmp"; }

// The job line: "job <number>", then " seen <number>" (the job whose walk saw the items) and
// " walk <seconds>.<nine digits>" when the walk's start is known. A state of a run that kept
// neither has the job's number alone.
std::string JobLine(uint64_t lastJobId, uint64_t seenJobId, int64_t walkStartNanos) {
    std::string line = "job " + std::to_string(lastJobId) + " seen " + std::to_string(seenJobId);
    if (walkStartNanos <= 0) return line + "\n";
    char walk[48];
    std::snprintf(walk, sizeof(walk), " walk %lld.%09lld", static_cast<long long>(walkStartNanos / kNanosPerSecond),
                  static_cast<long long>(walkStartNanos % kNanosPerSecond));
    return line + walk + "\n";
}

bool ParseJobLine(std::string_view line, uint64_t& lastJobId, uint64_t& seenJobId, int64_t& walkStartNanos) {
    constexpr std::string_view kJob = "job ";
    constexpr std::string_view kSeen = " seen ";
    constexpr std::string_view kWalk = " walk ";
    walkStartNanos = 0;
    if (line.substr(0, kJob.size()) != kJob) return false;
    line.remove_prefix(kJob.size());
    const size_t walk = line.find(kWalk);
    const std::string_view jobs = line.substr(0, walk);
    const size_t seen = jobs.find(kSeen);
    if (!ParseNumber(jobs.substr(0, seen), lastJobId)) return false;
    seenJobId = lastJobId;  // a state written before the seen job was kept
    if (seen != std::string_view::npos) {
        if (!ParseNumber(jobs.substr(seen + kSeen.size()), seenJobId) || seenJobId > lastJobId) return false;
    }
    if (walk == std::string_view::npos) return true;
    const std::string_view start = line.substr(walk + kWalk.size());
    const size_t point = start.find('.');
    int64_t seconds = 0;
    int64_t nanos = 0;
    if (point == std::string_view::npos || start.size() - point - 1 != 9) return false;
    if (!ParseNumber(start.substr(0, point), seconds) || !ParseNumber(start.substr(point + 1), nanos)) return false;
    if (seconds <= 0 || seconds > INT64_MAX / kNanosPerSecond - 1 || nanos < 0) return false;
    walkStartNanos = seconds * kNanosPerSecond + nanos;
    return true;
}

}  // namespace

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

bool ItemState::DiffersFrom(const ItemState& other) const {
    return changedSincePreviousWalk || other.changedSincePreviousWalk || kind != other.kind || size != other.size ||
           modTime != other.modTime || changeTime != other.changeTime || inode != other.inode || mode != other.mode ||
           uid != other.uid || gid != other.gid || linkTarget != other.linkTarget;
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
    seenJobId = 0;
    walkStartNanos = 0;
    items.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return KeskError();  // never backed up

    std::string line;
    unsigned lineNumber = 1;
    auto damaged = [&] {
        items.clear();
        lastJobId = 0;
        seenJobId = 0;
        walkStartNanos = 0;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unreadable backup state [%s] at line [%u]", path.c_str(),
                                       lineNumber);
    };
    if (!std::getline(in, line) || line != kMagic) return damaged();
    ++lineNumber;
    if (!std::getline(in, line) || !ParseJobLine(line, lastJobId, seenJobId, walkStartNanos)) return damaged();
    if (!withItems) return KeskError();
    // The item lines at once, parsed in place: a line per item of the tree.
    const std::streamoff at = in.tellg();
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(at);
    std::string rest(at >= 0 && end > at ? static_cast<size_t>(end - at) : 0, '\0');
    if (!in.read(rest.data(), static_cast<std::streamsize>(rest.size()))) return damaged();
    std::string_view lines(rest);
    while (!lines.empty()) {
        ++lineNumber;
        const size_t end = lines.find('\n');
        const std::string_view itemLine = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        std::string itemPath;
        ItemState item;
        if (!ParseItem(itemLine, itemPath, item)) return damaged();
        items.insert_or_assign(items.end(), std::move(itemPath), item);  // saved in path order: each goes last
    }
    return KeskError();
}

KeskError BackupState::Save(const std::string& path) const {
    StagedState staged;
    KeskError err = staged.Write(lastJobId, seenJobId, items, path, walkStartNanos);
    if (err.IsSuccess()) err = staged.PutInPlace();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

StagedState::StagedState() = default;

StagedState::~StagedState() = default;

KeskError StagedState::Write(uint64_t lastJobId, const ItemMap& items, const std::string& path,
                             int64_t walkStartNanos) {
    return Write(lastJobId, lastJobId, items, path, walkStartNanos);
}

KeskError StagedState::Write(uint64_t lastJobId, uint64_t seenJobId, const ItemMap& items, const std::string& path,
                             int64_t walkStartNanos) {
    m_path = path;
    const std::string temporary = StagedPathOf(path);
    auto failed = [this, &temporary](const FXCodeLocation& where, int error) {
        m_file.reset();
        return FXErrorUtil::ErrorErrNo(where, error, "Cannot write backup state [%s]: %s", temporary.c_str(),
                                       std::strerror(error));
    };
    m_file = std::make_unique<StagedFile>(temporary);
    if (!m_file->IsOpen()) return failed(IDX_HERE, errno);

    constexpr size_t kWriteAt = 1 << 20;
    std::string buffer = std::string(kMagic) + "\n" + JobLine(lastJobId, seenJobId, walkStartNanos);
    buffer.reserve(2 * kWriteAt);
    for (const auto& [itemPath, item] : items) {
        AppendItemLine(buffer, itemPath, item);
        if (buffer.size() < kWriteAt) continue;
        if (const int error = m_file->Write(buffer); error != 0) return failed(IDX_HERE, error);
        buffer.clear();
    }
    if (const int error = m_file->Write(buffer); error != 0) return failed(IDX_HERE, error);
    // The new state must be on disk before it replaces the old one, or a crash may leave an empty file.
    if (const int error = m_file->SyncAndClose(); error != 0) return failed(IDX_HERE, error);
    return KeskError();
}

KeskError StagedState::PutInPlace() {
    if (!m_file) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No backup state written for [%s]", m_path.c_str());
    const int error = m_file->MoveTo(m_path);
    m_file.reset();
    if (error != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, error, "Cannot replace backup state [%s]: %s", m_path.c_str(),
                                       std::strerror(error));
    }
    const std::string folder = m_path.substr(0, m_path.find_last_of('/') + 1);
    KeskDirectory::Sync(folder);  // makes the rename durable
    return KeskError();
}

KeskError StagedState::ConfirmStaged(const std::string& path, uint64_t committedJobId, bool& confirmed) {
    confirmed = false;
    const std::string staged = StagedPathOf(path);
    BackupState state;
    // Only the state of a committed job has its own job's number as the seen one; what a run saves
    // before its job plays keeps the job before it.
    if (committedJobId == 0 || state.Load(staged).IsError() || state.lastJobId != committedJobId ||
        state.seenJobId != committedJobId) {
        return KeskError();
    }
    if (std::rename(staged.c_str(), path.c_str()) != 0) {
        const int error = errno;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, error, "Cannot replace backup state [%s]: %s", path.c_str(),
                                       std::strerror(error));
    }
    KeskDirectory::Sync(path.substr(0, path.find_last_of('/') + 1));  // makes the rename durable
    confirmed = true;
    return KeskError();
}

}  // namespace IdxHost
