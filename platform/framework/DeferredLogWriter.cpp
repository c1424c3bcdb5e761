/*
 * Writes a stream's commands into numbered action logs and keeps a separate record of how many of
 * them are complete. Append opens a file when needed and adds a batch; CloseLog ends the file and
 * remembers its number; CommitLogCounter then raises the recorded count to that number. Until that
 * last step a file does not count as complete, so the calls must come in this order. Each change
 * of the count reads and writes through one StreamCommitFileLocker, whose lock spans both.
 */
#include "framework/DeferredLogWriter.h"

#include <algorithm>

#include "base/IdxFileUtils.h"
#include "base/IdxNamedMutex.h"
#include "base/IdxUtils.h"
#include "base/KeskDirectory.h"
#include "base/KeskMD5.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {


std::string CountPath(const std::string& dir) { return dir + "/" + StreamCommitFileLocker::kCountFileName; }

}  // namespace

// ---------------------------------------------------------------- StreamCommitFileLocker

StreamCommitFileLocker::StreamCommitFileLocker() = default;
// Defined here, where IdxNamedMutex is a complete type: the header only declares it, and
// destroying the unique_ptr needs the full definition.
StreamCommitFileLocker::~StreamCommitFileLocker() = default;

void StreamCommitFileLocker::Lock(const std::string& dir) {
    // A read followed by a write on the same locker locks once. A later call for another directory
    // would still hold only the first one's lock, hence one directory per locker.
    if (m_lock) return;
    m_lock = std::make_unique<Utils::IdxNamedMutex>("StreamFilesCount:" + dir);
    // No time-out: the lock is held only for a read or a write of one small record.
    (void)m_lock->Lock(-1);
}

int64_t StreamCommitFileLocker::CountOf(const KeskMessageBase& record) {
    return Indexing::StreamFilesCount::CRef(record).get(Indexing::StreamFilesCount::kFilesCount);
}

void StreamCommitFileLocker::SetCount(KeskMessageBase& record, int64_t count) {
    Indexing::StreamFilesCount::Ref(record).set(Indexing::StreamFilesCount::kFilesCount, count);
}

KeskError StreamCommitFileLocker::read(const std::string& dir, KeskMessageBase& record) {
    Lock(dir);
    // Emptied before anything can fail, so that after an error the caller finds a count of 0 and
    // not an old value.
    record = Indexing::StreamFilesCount();
    const std::string path = CountPath(dir);
    KeskMessageBaseFileHandler file;
    KeskError err = file.Open(path, "rb");
    if (err.IsError()) {
        // Callers test for this number: OpenNextFile and CommitLogCounter take it as a count of 0
        // and carry on.
        if (err.GetErrNo() == 2) return err;  // no file closed yet
        return err.Push(IDX_HERE);
    }
    KeskMessageBase* raw = nullptr;
    const int status = file.GetObjectFromFile(raw);
    std::unique_ptr<KeskMessageBase> object(raw);
    if (status != KeskMessageBaseFileHandler::kObjectRead || object->getTagID() != Indexing::StreamFilesCount::kClassHash ||
        CountOf(*object) < 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Deferred log count [%s] is unreadable", path.c_str());
    }
    record = *object;
    return KeskError();
}

KeskError StreamCommitFileLocker::write(const std::string& dir, const KeskMessageBase& record) {
    Lock(dir);
    // Written aside and renamed over the record, so that a reader sees the old count or the new.
    const std::string path = CountPath(dir);
    const std::string temporary = path + ".tmp";
    KeskError err;
    {
        // The inner scope destroys the handler before the rename, so the temporary file is no
        // longer held by it when it replaces the record.
        KeskMessageBaseFileHandler file;
        err = file.Open(temporary, "wb");
        uint32_t bytes = 0;
        if (err.IsSuccess() && file.AddObjectToFile(record, bytes) != KeskMessageBaseFileHandler::kObjectRead) {
            err = file.GetLastError();
        }
    }
    if (err.IsSuccess()) err = Utils::safeRename(temporary, path);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// ---------------------------------------------------------------- DeferredLogWriter

DeferredLogWriter::DeferredLogWriter(std::string dir, const KeskMessageBase& streamInfo)
    : m_dir(std::move(dir)), m_streamInfo(streamInfo) {}

DeferredLogWriter::~DeferredLogWriter() = default;

std::string DeferredLogWriter::DirectoryFor(const std::string& dbPath, uint64_t jobId,
                                            const std::string& mangledStreamId) {
    const KeskMD5::Digest digest = KeskMD5::Of(mangledStreamId);
    // An MD5 digest has 16 bytes: 32 hex digits and the terminating null.
    char hex[33];
    Utils::md5_bytes_to_str(digest.data(), hex);
    return dbPath + "/DeferredLogs/" + std::to_string(jobId) + "/" + hex;
}

KeskError DeferredLogWriter::OpenNextFile() {
    KeskError err = KeskDirectory::Create(m_dir, true);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Files counted before (by an earlier writer of the same stream) are never written over.
    StreamCommitFileLocker locker;
    Indexing::StreamFilesCount record;
    err = locker.read(m_dir, record);
    if (err.IsError() && err.GetErrNo() != 2) return err.Push(IDX_HERE);
    const int64_t counted = StreamCommitFileLocker::CountOf(record);
    // Keeps the cast and the + 1 below from wrapping: a count of 4294967294 still gives file
    // 4294967295, while one more is refused.
    if (counted >= UINT32_MAX) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Deferred log count [%lld] of [%s] is too large",
                                       static_cast<long long>(counted), m_dir.c_str());
    }
    // The larger of the two wins, so neither source's files are reused. A new writer that finds 5
    // counted opens 6; a writer whose file 3 failed to close, with 2 counted, opens 4.
    const uint32_t number = std::max(m_lastFileNumber, static_cast<uint32_t>(counted)) + 1;
    err = Open(m_dir + "/" + Utils::makeLogfileName(number));
    if (err.IsSuccess()) err = WriteHeader(m_streamInfo);
    if (err.IsError()) {
        bool closed = false;
        (void)ActionLogWriter::CloseLog(closed);  // the file stays uncounted: it is never replayed
        return err.Push(IDX_HERE);
    }
    // Moved on only once the header is written, so a failed attempt does not use up its number.
    m_lastFileNumber = number;
    m_fileOpen = true;
    return KeskError();
}

KeskError DeferredLogWriter::Append(const KeskMessageBase& command) {
    if (!m_fileOpen) {
        KeskError err = OpenNextFile();
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    KeskError err = WriteBatch({command});
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError DeferredLogWriter::CloseLog(bool& closed) {
    closed = false;
    if (!m_fileOpen) return KeskError();
    // Cleared before the end object is written: even if closing fails, the next Append starts a
    // new file and does not add to this one.
    m_fileOpen = false;
    KeskError err = WriteEnd();
    // Closes the file even when the end object could not be written; the earlier error is the one
    // reported.
    KeskError closeErr = ActionLogWriter::CloseLog(closed);
    if (err.IsSuccess()) err = closeErr;
    if (err.IsError()) return err.Push(IDX_HERE);
    // Reached only when both steps succeeded. One number is enough for several files: closing 3
    // and then 4 before a commit leaves 4, and a count of 4 covers both.
    m_uncountedClosedFile = m_lastFileNumber;
    return KeskError();
}

KeskError DeferredLogWriter::CommitLogCounter() {
    if (m_uncountedClosedFile == 0) return KeskError();
    StreamCommitFileLocker locker;
    Indexing::StreamFilesCount record;
    KeskError err = locker.read(m_dir, record);
    if (err.IsError() && err.GetErrNo() != 2) return err.Push(IDX_HERE);
    // The count is never lowered: if 5 is already recorded, committing file 4 leaves it at 5.
    if (StreamCommitFileLocker::CountOf(record) < m_uncountedClosedFile) {
        StreamCommitFileLocker::SetCount(record, m_uncountedClosedFile);
        err = locker.write(m_dir, record);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    // Forgotten only after the record is written, so a failed call can be repeated.
    m_uncountedClosedFile = 0;
    return KeskError();
}

}  // namespace I2
