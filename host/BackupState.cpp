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
#include <vector>

#include "FolderRecords.h"
#include "base/IdxUtils.h"
#include "base/KeskDirectory.h"

namespace IdxHost {

namespace {

// The first format kept a text line per item; the second keeps folder records.
constexpr std::string_view kFirstMagic = "idxhost-backup-state 1";
constexpr std::string_view kMagic = "idxhost-backup-state 2";
constexpr size_t kLongestHead = 4096;  // the two lines before the items: far longer is damage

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
    // Renames the closed file to path; 0 or the errno of the failure. Unless it is there for good
    // (final), it is still removed when dropped.
    int MoveTo(const std::string& path, bool final = true) {
        if (std::rename(m_path.c_str(), path.c_str()) != 0) return errno;
        m_path = path;
        m_moved = final;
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

KeskError BackupState::Load(const std::string& path) { return Read(path, ItemsRead::kWhole); }

KeskError BackupState::LoadLastJob(const std::string& path) { return Read(path, ItemsRead::kNone); }

KeskError BackupState::Open(const std::string& path) { return Read(path, ItemsRead::kStream); }

bool BackupState::HasItems() const { return !items.empty() || (records != nullptr && records->Records() > 0); }

bool BackupState::HoldsOnlyTree(const std::string& root) const {
    if (root == "/") return true;
    const std::string below = root + "/";
    for (const auto& entry : items) {
        if (entry.first != root && entry.first.compare(0, below.size(), below) != 0) return false;
    }
    if (records == nullptr) return true;
    // A record holds the items of one folder part: those below the root, or the root's own
    // folder part, which may name the root alone.
    const size_t slash = root.find_last_of('/');
    const std::string_view rootKey = std::string_view(root).substr(0, slash + 1);
    const std::string_view rootName = std::string_view(root).substr(slash + 1);
    std::vector<NamedItem> named;
    for (size_t record = 0; record < records->Records(); ++record) {
        const std::string& key = records->KeyOf(record);
        if (key.compare(0, below.size(), below) == 0) continue;
        if (key != rootKey || !records->ItemsOf(record, named)) return false;
        if (named.size() != 1 || named.front().first != rootName) return false;
    }
    return true;
}

void BackupState::DropItems() {
    items.clear();
    records.reset();
}

namespace {

KeskError Unreadable(const FXCodeLocation& where, const std::string& path, unsigned lineNumber) {
    return FXErrorUtil::ErrorErrNo(where, 1001, "Unreadable backup state [%s] at line [%u]", path.c_str(), lineNumber);
}

// The two lines before the items of the file open as fd, and where the items begin; false (with the
// number of the line at fault) when they are not there.
bool ReadHead(int fd, std::string_view& magic, std::string_view& jobLine, std::string& head, uint64_t& itemsAt,
              unsigned& lineNumber) {
    head.resize(kLongestHead);
    ssize_t got = 0;
    do {
        got = ::pread(fd, head.data(), head.size(), 0);
    } while (got < 0 && errno == EINTR);
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    const std::string_view text(head);
    lineNumber = 1;
    const size_t first = text.find('\n');
    if (first == std::string_view::npos) return false;
    magic = text.substr(0, first);
    lineNumber = 2;
    const size_t second = text.find('\n', first + 1);
    if (second == std::string_view::npos) return false;
    jobLine = text.substr(first + 1, second - first - 1);
    itemsAt = second + 1;
    return true;
}

}  // namespace

KeskError BackupState::Read(const std::string& path, ItemsRead read) {
    lastJobId = 0;
    seenJobId = 0;
    walkStartNanos = 0;
    DropItems();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return KeskError();  // never backed up
    std::string head;
    std::string_view magic;
    std::string_view jobLine;
    uint64_t itemsAt = 0;
    unsigned lineNumber = 1;
    const bool headRead = ReadHead(fd, magic, jobLine, head, itemsAt, lineNumber);
    if (headRead && magic == kFirstMagic) {
        ::close(fd);
        return ReadFirstFormat(path, read);
    }
    auto damaged = [&](unsigned line) {
        lastJobId = 0;
        seenJobId = 0;
        walkStartNanos = 0;
        DropItems();
        return Unreadable(IDX_HERE, path, line);
    };
    if (!headRead || magic != kMagic) {
        ::close(fd);
        return damaged(headRead ? 1 : lineNumber);
    }
    if (!ParseJobLine(jobLine, lastJobId, seenJobId, walkStartNanos)) {
        ::close(fd);
        return damaged(2);
    }
    if (read == ItemsRead::kNone) {
        ::close(fd);
        return KeskError();
    }
    auto opened = std::make_shared<FolderRecords>();
    if (!opened->Open(fd, itemsAt)) return damaged(3);  // the records begin on the third line
    if (read == ItemsRead::kStream) {
        records = std::move(opened);
        return KeskError();
    }
    PreviousItems all(opened);
    std::string itemPath;
    ItemState item;
    while (all.Next(itemPath, item)) items.emplace_hint(items.end(), itemPath, item);
    if (all.Damaged()) return damaged(3);
    return KeskError();
}

// A state of the first format: a text line per item, in path order. Read whole, or turned into
// folder records in a file of no name for a stream; a line out of order is damage.
KeskError BackupState::ReadFirstFormat(const std::string& path, ItemsRead read) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    unsigned lineNumber = 1;
    auto damaged = [&] {
        lastJobId = 0;
        seenJobId = 0;
        walkStartNanos = 0;
        DropItems();
        return Unreadable(IDX_HERE, path, lineNumber);
    };
    if (!std::getline(in, line) || line != kFirstMagic) return damaged();
    ++lineNumber;
    if (!std::getline(in, line) || !ParseJobLine(line, lastJobId, seenJobId, walkStartNanos)) return damaged();
    if (read == ItemsRead::kNone) return KeskError();

    std::unique_ptr<FolderRecordsWriter> writer;
    int fd = -1;
    std::string buffer;
    int writeError = 0;
    auto flush = [&fd, &buffer, &writeError] {
        size_t done = 0;
        while (writeError == 0 && done < buffer.size()) {
            const ssize_t written = ::write(fd, buffer.data() + done, buffer.size() - done);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) writeError = errno;
            else done += static_cast<size_t>(written);
        }
        buffer.clear();
    };
    if (read == ItemsRead::kStream) {
        const std::string folder = path.substr(0, path.find_last_of('/') + 1);
        fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            return FXErrorUtil::ErrorErrNo(IDX_HERE, error, "Cannot read backup state [%s]: %s", path.c_str(),
                                           std::strerror(error));
        }
        writer = std::make_unique<FolderRecordsWriter>([&buffer, &flush](const std::string& bytes) {
            buffer += bytes;
            if (buffer.size() >= (1u << 20)) flush();
            return KeskError();
        });
    }
    std::string itemPath;
    std::string lastPath;
    ItemState item;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (!ParseItem(line, itemPath, item)) {
            if (fd >= 0) ::close(fd);
            return damaged();
        }
        if (writer == nullptr) {
            items.insert_or_assign(items.end(), itemPath, item);  // saved in path order: each goes last
            continue;
        }
        if (lineNumber > 3 && itemPath <= lastPath) {
            ::close(fd);
            return damaged();
        }
        (void)writer->Add(itemPath, item);  // the sink keeps its own error
        lastPath.swap(itemPath);
    }
    if (writer == nullptr) return KeskError();
    (void)writer->Finish();
    flush();
    if (writeError != 0) {
        ::close(fd);
        DropItems();
        return FXErrorUtil::ErrorErrNo(IDX_HERE, writeError, "Cannot read backup state [%s]: %s", path.c_str(),
                                       std::strerror(writeError));
    }
    auto opened = std::make_shared<FolderRecords>();
    if (!opened->Open(fd, 0)) return damaged();
    records = std::move(opened);
    return KeskError();
}

KeskError BackupState::Save(const std::string& path) const {
    StagedState staged;
    KeskError err = staged.Start(lastJobId, seenJobId, path, walkStartNanos, StagedPathOf(path));
    if (err.IsSuccess() && records != nullptr) {
        err = records->CopyTo([&staged](const std::string& bytes) {
            staged.m_buffer += bytes;
            return staged.Flush(false);
        });
    } else if (err.IsSuccess()) {
        for (auto it = items.begin(); err.IsSuccess() && it != items.end(); ++it) err = staged.Add(it->first, it->second);
        if (err.IsSuccess()) err = staged.m_records->Finish();
    }
    staged.m_records.reset();
    if (err.IsSuccess()) err = staged.Flush(true);
    if (err.IsSuccess()) err = staged.PutInPlace();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

StagedState::StagedState() = default;

StagedState::~StagedState() = default;

// Called from within the records' sink too: the writer stays, its next step answers that nothing
// is being written.
KeskError StagedState::Failed(const FXCodeLocation& where, int error) {
    m_file.reset();
    return FXErrorUtil::ErrorErrNo(where, error, "Cannot write backup state [%s]: %s", m_temporary.c_str(),
                                   std::strerror(error));
}

KeskError StagedState::Start(uint64_t lastJobId, uint64_t seenJobId, const std::string& path, int64_t walkStartNanos,
                             const std::string& temporary) {
    m_path = path;
    m_temporary = temporary;
    m_items = 0;
    m_file = std::make_unique<StagedFile>(temporary);
    if (!m_file->IsOpen()) return Failed(IDX_HERE, errno);
    m_buffer = std::string(kMagic) + "\n" + JobLine(lastJobId, seenJobId, walkStartNanos);
    m_records = std::make_unique<FolderRecordsWriter>([this](const std::string& bytes) {
        m_buffer += bytes;
        return Flush(false);
    });
    return KeskError();
}

KeskError StagedState::Flush(bool sync) {
    constexpr size_t kWriteAt = 1 << 20;
    if (!m_file) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No backup state written for [%s]", m_path.c_str());
    if (!sync && m_buffer.size() < kWriteAt) return KeskError();
    if (const int error = m_file->Write(m_buffer); error != 0) return Failed(IDX_HERE, error);
    m_buffer.clear();
    if (!sync) return KeskError();
    // The new state must be on disk before it replaces the old one, or a crash may leave an empty file.
    if (const int error = m_file->SyncAndClose(); error != 0) return Failed(IDX_HERE, error);
    m_buffer = std::string();
    return KeskError();
}

KeskError StagedState::Write(uint64_t lastJobId, const ItemMap& items, const std::string& path,
                             int64_t walkStartNanos) {
    KeskError err = Start(lastJobId, lastJobId, path, walkStartNanos, StagedPathOf(path));
    for (auto it = items.begin(); err.IsSuccess() && it != items.end(); ++it) err = Add(it->first, it->second);
    if (err.IsSuccess()) err = m_records->Finish();
    if (err.IsSuccess()) err = Flush(true);
    m_records.reset();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError StagedState::Begin(uint64_t lastJobId, const std::string& path, int64_t walkStartNanos) {
    KeskError err = Start(lastJobId, lastJobId, path, walkStartNanos, path + ".next");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError StagedState::Add(const std::string& itemPath, const ItemState& item) {
    if (!m_records) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No backup state begun for [%s]", m_path.c_str());
    KeskError err = m_records->Add(itemPath, item);
    if (err.IsError()) return err.Push(IDX_HERE);
    ++m_items;
    return KeskError();
}

KeskError StagedState::Stage() {
    if (!m_records) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No backup state begun for [%s]", m_path.c_str());
    KeskError err = m_records->Finish();
    m_records.reset();
    if (err.IsSuccess()) err = Flush(true);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string staged = StagedPathOf(m_path);
    if (const int error = m_file->MoveTo(staged, false); error != 0) return Failed(IDX_HERE, error);
    m_temporary = staged;
    return KeskError();
}

KeskError StagedState::PutInPlace() {
    if (!m_file || m_records) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No backup state written for [%s]", m_path.c_str());
    }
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
    if (committedJobId == 0 || state.Open(staged).IsError() || state.lastJobId != committedJobId ||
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
