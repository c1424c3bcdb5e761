// ActionLogReader reads one action-log file (see ActionLogFormat.h) the way playback does:
// Open validates the file and reads its header, then ReadNext yields the command batches one by
// one until the end-of-log object. Objects of other classes between them are skipped.
//
// Errors:
//   - the path is not a regular file (22) or is larger than InputLimits::kMaxActionLogBytes (27);
//   - the file fails the action-log validator: the validator's error;
//   - no first object, a first object that is not the header, or a header without stream
//     information: 22 "XML file read error for path [%s]";
//   - the objects run out, or an object cannot be read, before the end-of-log object:
//     1001 "xml returned err code %d" (the object reader's status).
// A failure is final: every later ReadNext answers the same error and reads nothing, so
// nothing after the damage is ever handed out. After the end-of-log object nothing more is
// read and ReadNext keeps answering End.
//
// Reading ahead (ReadAhead): a thread of the reader's own reads and decodes the batches that
// follow while the caller plays the ones before, so that playing waits neither for the disk nor for
// the decoding. ReadNext answers exactly as without it: the same batches in the same order, then
// the same end or the same failure, and nothing past the damage. The thread is started by the
// first ReadAhead and kept for the logs the reader opens after it, so that a caller playing many
// logs pays for one thread, and the memory it decodes into stays warm in that thread's allocator;
// the batches played are handed back for that thread to decode the next ones into.
//
// Preparing (SetCommandPreparation): the caller's work on each command as it is read, with a
// record beside each command (PreparedCommand) for what the work found. The records travel with
// their batch, and go back with it to be filled again, so the thread that made them frees them.
//
// Ownership: the reader owns its file handler, the header's stream information and its read-ahead
// thread, which reads a log until its end-of-log object, its first failure or the next Open, and is
// ended by the destructor. One thread at a time calls the reader.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/BoundedHandover.h"
#include "base/Mutex.h"
#include "base/KeskError.h"
#include "base/KeskSemaphore.h"
#include "framework/PreparedCommand.h"
#include "messages/KeskMessageBase.h"
#include "messages/KeskMessageBaseFileHandler.h"

namespace I2 {

// Everything a log holds, as ReadActionLog collects it.
struct ActionLogContents {
    KeskMessageBase streamInfo;                          // the header's Indexing::StreamInfo
    std::vector<std::vector<KeskMessageBase>> batches;   // each batch's Indexing::IdxCommand list
    bool reachedEnd = false;                             // the end-of-log object was read
};

class ActionLogReader {
public:
    enum class Next { Batch, End };

    // Decoded batches the read-ahead thread keeps waiting at most (besides the one it holds).
    static constexpr size_t kBatchesAhead = 4;

    ActionLogReader() = default;
    ~ActionLogReader();
    ActionLogReader(const ActionLogReader&) = delete;
    ActionLogReader& operator=(const ActionLogReader&) = delete;

    // Validates the file at path and reads its header object.
    KeskError Open(const std::string& path);
    // The same over size bytes at data (which must outlive the reader); name stands for the
    // path in errors.
    KeskError OpenMemory(const void* data, size_t size, const std::string& name);
    // REQUIRES: Open succeeded. The stream information of the header.
    const KeskMessageBase& GetStreamInfo() const { return m_streamInfo; }

    // Reads on to the next batch (what = Batch, commands = its commands in order, possibly
    // none) or to the end-of-log object (what = End, commands empty). What commands held before
    // is dropped, its storage kept for the batches decoded next (on the read-ahead thread while
    // reading ahead), so the caller should keep its spent batch in commands rather than drop it
    // itself.
    KeskError ReadNext(Next& what, std::vector<KeskMessageBase>& commands);
    // The same, with prepared holding the record of each command's preparation, one per command in
    // order (cleared records where no preparation is set). What prepared held before goes back
    // with the batch before it.
    KeskError ReadNext(Next& what, std::vector<KeskMessageBase>& commands, std::vector<PreparedCommand>& prepared);

    // Starts reading ahead (see above); the batches already read are not read again. Harmless
    // when already reading ahead, or when the log failed or reached its end.
    // REQUIRES: Open succeeded.
    void ReadAhead();

    // Work of the caller's done to each command as it is read, before ReadNext hands it out: on
    // the read-ahead thread while reading ahead, so that per-command work that needs nothing but
    // the command (and the log's stream information) runs beside the playing, and what it frees
    // goes back to the allocator of the thread that decoded it rather than waiting for that
    // thread's allocator lock. prepared is the command's record, cleared. Empty: none.
    // REQUIRES: no log is being read ahead; prepare touches nothing but the command and record it
    // is given.
    using CommandPreparation = std::function<void(const KeskMessageBase& streamInfo, KeskMessageBase& command,
                                                  PreparedCommand& prepared)>;
    void SetCommandPreparation(CommandPreparation prepare);

    // The header step on its own: reads the first object of reader and takes its stream
    // information into streamInfo. path is only named in the error.
    static KeskError ReadHeader(KeskMessageBaseFileHandler& reader, const std::string& path, KeskMessageBase& streamInfo);

private:
    using Commands = std::vector<KeskMessageBase>;
    using Records = std::vector<PreparedCommand>;
    // A batch's commands and the record of each one's preparation.
    struct Batch {
        Commands commands;
        Records prepared;
    };
    // One log for the read-ahead thread: where its batches go, and the caller's log to write to.
    struct LogToReadAhead {
        BoundedHandover<Batch>* batches = nullptr;
        std::string logName;
        uint64_t jobId = 0;
    };

    void Reset(const std::string& path);
    // Reads the header once m_file is open.
    KeskError Start();
    // Reads the file on to the next batch or to the end, recording the end or a failure. On entry
    // batch holds played commands and records, whose storage the batch is decoded and prepared
    // into; on return the batch read, or nothing.
    // REQUIRES: open, not at the end, no failure; only the read-ahead thread while it reads the log.
    KeskError ReadFromFile(Next& what, Batch& batch);
    // Makes the object read next a batch whose command list holds room's commands, to be decoded
    // into, unless the list holds some already.
    void OfferRoom(Commands& room);
    // Prepares each command of batch into its record.
    void Prepare(Batch& batch);
    // The read-ahead thread: reads each log it is given until the reader ends.
    void ReadAheadLoop();
    // Reads log's batches into its handover until the end or a failure (recorded, then the handover
    // closed) or until the caller stops taking them.
    void ReadLogAhead(const LogToReadAhead& log);
    // The next batch read ahead, waiting for it; false once the thread read the end or a failure,
    // which ReadNext then answers as recorded.
    bool TakeBatchReadAhead(Batch& batch);
    // Ends the reading ahead of the open log, if any: the thread stops and the batches it read are
    // dropped. Afterwards the file, the end and the failure are the caller's again.
    void StopReadingAhead();
    // Waits until the thread is done with the open log.
    void AwaitLogReadAhead();
    // Frees the batches the caller played. Only the read-ahead thread.
    void FreeSpentBatches();
    // One batch the caller played, to decode the next into (empty when there is none); the others
    // stay spent for the takes after. Only the read-ahead thread.
    Batch TakeSpentBatch();

    // While the read-ahead thread reads the log, it alone uses m_file, m_atEnd and m_failure.
    KeskMessageBaseFileHandler m_file;
    bool m_open = false;
    bool m_atEnd = false;
    KeskError m_failure;  // once set, the answer to every further ReadNext
    std::string m_path;
    KeskMessageBase m_streamInfo;
    KeskMessageBase m_streamInfoToPrepare;  // a copy of m_streamInfo; used like m_file
    CommandPreparation m_prepare;  // changed only while no log is read ahead
    Records m_unaskedRecords;      // the records of a caller that does not ask for them
    // The object read last; the next is decoded into its storage. Used like m_file.
    KeskMessageBase m_object;

    std::thread m_aheadThread;
    BoundedHandover<LogToReadAhead> m_logsToReadAhead{1};  // closed by the destructor
    // The open log's batches read ahead; null unless the thread reads or read the open log.
    std::unique_ptr<BoundedHandover<Batch>> m_batchesAhead;
    KeskSemaphore m_logReadAhead{0};  // a unit each time the thread is done with a log
    Mutex m_spentMutex;
    std::vector<Batch> m_spentBatches GUARDED_BY(m_spentMutex);  // played, for the thread to reuse or free
};

// Reads a whole log into contents. On a failure, contents holds what was read before the damage.
KeskError ReadActionLog(const std::string& path, ActionLogContents& contents);

}  // namespace I2
