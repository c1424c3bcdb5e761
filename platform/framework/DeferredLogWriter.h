// The deferred-command logs of a backup job's stream: commands that could not be played in their
// own log (answered 1010) are kept here until the job commit replays them.
//
// On disk, per job and stream, one directory (DeferredLogWriter::DirectoryFor) holding
//   - numbered action-log files "ActionLog_1.log", "ActionLog_2.log", ...: each a complete action
//     log (header with the stream information, one batch per deferred command, end-of-log
//     object) once it is closed;
//   - the count record "StreamFilesCount.dat": an object file with one Indexing::StreamFilesCount
//     whose field 13 is the number of complete files. A file above that number is not complete
//     (its writer was not closed) and is never replayed.
//
// DeferredLogWriter appends commands to the stream's open file, opening the next number on the
// first command; CloseLog ends the file and CommitLogCounter then records it in the count record.
// StreamCommitFileLocker serialises every access to one directory's count record within the
// process for as long as the locker lives.
//
// stream_playback_info_t is the job's entry of one stream (BackupJobInfo::GetStreamInfoMap).
//
// Ownership: the job information owns each stream's writer; entries only point to it.
// Threads: a writer is used under its job information's critical section; lockers from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/KeskError.h"
#include "framework/ActionLogWriter.h"
#include "messages/KeskMessageBase.h"

namespace I2 {

namespace Utils {
class IdxNamedMutex;
}
class DeferredLogWriter;

struct stream_playback_info_t {
    DeferredLogWriter* deferredLogWriter = nullptr;  // owned by the job information; may be absent
    bool hasDeferredLogs = false;                  // a command of the stream was deferred
    std::string deferredLogDir;                    // the stream's deferred-log directory
};

class StreamCommitFileLocker {
public:
    static constexpr const char* kCountFileName = "StreamFilesCount.dat";

    StreamCommitFileLocker();
    ~StreamCommitFileLocker();  // lets the directory go
    StreamCommitFileLocker(const StreamCommitFileLocker&) = delete;
    StreamCommitFileLocker& operator=(const StreamCommitFileLocker&) = delete;

    // Locks dir (kept until this object ends) and reads its count record into record (an
    // Indexing::StreamFilesCount). No record yet: 2, record left with count 0. A damaged record:
    // 1001 "Deferred log count [%s] is unreadable". REQUIRES: one directory per locker.
    KeskError read(const std::string& dir, KeskMessageBase& record);
    // Locks dir likewise and replaces its count record with record, whole or not at all.
    KeskError write(const std::string& dir, const KeskMessageBase& record);

    // The file count of a record; 0 when unset.
    static int64_t CountOf(const KeskMessageBase& record);
    static void SetCount(KeskMessageBase& record, int64_t count);

private:
    void Lock(const std::string& dir);

    std::unique_ptr<Utils::IdxNamedMutex> m_lock;
};

class DeferredLogWriter : public ActionLogWriter {
public:
    // streamInfo (an Indexing::StreamInfo) heads every file of the stream.
    DeferredLogWriter(std::string dir, const KeskMessageBase& streamInfo);
    ~DeferredLogWriter();

    // dbPath + "/DeferredLogs/<jobId>/" + the MD5 (hex) of the mangled stream id, so that any
    // stream id gives one plain directory name.
    static std::string DirectoryFor(const std::string& dbPath, uint64_t jobId, const std::string& mangledStreamId);

    // Appends command as one batch, first opening the next numbered file when none is open.
    // The command is on disk when this returns.
    KeskError Append(const KeskMessageBase& command);
    // Ends the open file with its end-of-log object and closes it; closed tells whether a file
    // was open. Harmless when none is.
    KeskError CloseLog(bool& closed);
    // Records the closed files in the count record; nothing to do when none was closed since.
    KeskError CommitLogCounter();

    const std::string& GetDirectory() const { return m_dir; }

private:
    KeskError OpenNextFile();

    std::string m_dir;
    KeskMessageBase m_streamInfo;
    bool m_fileOpen = false;
    uint32_t m_lastFileNumber = 0;       // the highest number this writer opened or found counted
    uint32_t m_uncountedClosedFile = 0;  // a closed file not in the count record yet; 0: none
};

}  // namespace I2
