// IdxLoggingClient writes index logs: the stream of index commands of one job that the index
// server later plays into an index, as an agent's action logs are played. A stream is the set of
// action-log files below "<index temp>/idxlogs/<job>/<stream id>/", one folder for each view and
// component its items name ("<view>*<component>"), each numbered from 1 with its own stream
// information in every header (made from the initialize parameters); archive-file commands go into
// the log of the items that follow them (of the last items, when none follow). DoneLogging(true)
// ends the last logs.
//
// The writers of one job (one per archive file, say) make one job-commit file: playback commits a
// job at its commit file once the streams it names are played and refuses the job's later logs, so
// a file naming one stream would lose its siblings'. When the last writer of the job (of this
// process) that is still open ends, finished or not, "JobCommit_<job>.xml" is written into the
// folder of every stream finished, each copy naming every finished stream's folders and last logs.
//
// A stream is whole or absent: until DoneLogging(true) every log is written under a name ending in
// ".partial", which playback does not take for a log, and a writer destroyed without that call (a
// failed or quit generation) removes what it wrote. So no complete log of a stream that was never
// finished is left for playback.
//
// A test hook fails the Nth call of Initialize, GotAfileInfo, LogItem and DoneLogging together,
// counted per writer from its construction.
//
// Ownership: the writer owns its files until DoneLogging(true). One thread at a time per writer; the
// bookkeeping of a job's writers is shared and locked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/KeskError.h"
#include "messages/KeskMessageBase.h"

namespace IdxMetadata {
class IdxDbInfo;
}
namespace Indexing {
class IdxCommand;
}

namespace I2 {

class ActionLogWriter;
struct JobCommitSpec;

// Called for each log file a finished stream made; the stand-in never calls it.
using PushLogFileCallback = void (*)(const std::string& path, void* context);

// One action log of a finished stream, as the writer left it.
struct WrittenIndexLog {
    std::string path;
    KeskMessageBase streamInfo;  // the Indexing::StreamInfo of its header
};

// A finished stream: its logs in the order they are to be played (each folder's logs in number
// order, the folders in the order they were first written), and its job-commit file.
struct WrittenIndexStream {
    std::vector<WrittenIndexLog> logs;
    std::string jobCommitPath;
};

class IdxLoggingClient {
public:
    IdxLoggingClient();
    // Removes the files of a stream that DoneLogging(true) did not finish.
    ~IdxLoggingClient();
    IdxLoggingClient(const IdxLoggingClient&) = delete;
    IdxLoggingClient& operator=(const IdxLoggingClient&) = delete;

    // The writer's identity. startFlags, the two true/false pairs and the callback are accepted as
    // the host's writer takes them and change nothing here. Always succeeds: what cannot be used
    // (a stream id that is no plain name) is refused by the first write.
    KeskError InitializeParams(uint64_t jobId, int startFlags, std::string streamId, const std::string& subclient,
                               uint32_t orbinNumber, uint32_t orbinId, int64_t appType, int backupType,
                               const std::string& indexServer, const std::string& clientName,
                               const std::string& backupSet, bool, bool, PushLogFileCallback, bool, bool);
    // Prepares the stream's folder. Writing works without it as well.
    KeskError Initialize();
    // An archive-file command (type 3 announcement or 4 commit). REQUIRES: InitializeParams ran.
    KeskError GotAfileInfo(Indexing::IdxCommand& command);
    // An item command (type 0 add or 2 delete) of the view and component of dbInfo.
    KeskError LogItem(IdxMetadata::IdxDbInfo dbInfo, Indexing::IdxCommand command);
    // success true: ends every log and writes the job-commit file; false: drops the stream.
    KeskError DoneLogging(bool success);

    // The folder of the stream (empty before InitializeParams).
    const std::string& GetStreamDirectory() const { return m_directory; }

    // The stream that a writer finished in directory, read back from its files.
    static KeskError ReadWrittenStream(const std::string& directory, WrittenIndexStream& stream);
    // The folder of a job's stream below the index temporary folder of clientName.
    static KeskError StreamDirectory(const std::string& clientName, uint64_t jobId, const std::string& streamId,
                                     std::string& directory);

    // From now on the Nth call (1 the first) of the write operations of each new writer fails with
    // 1001; 0 turns it off.
    static void FailCallForTests(uint64_t call);

    static constexpr size_t kCommandsPerBatch = 100;
    static constexpr size_t kCommandsPerLog = 10000;

private:
    struct SubStream;
    KeskError CountCall(const char* operation);
    KeskError PrepareDirectory();
    // The logs of the view and component, made current; archive-file commands waiting for a log
    // go into it.
    KeskError LogFor(const std::string& view, const std::string& component, SubStream*& out);
    KeskError AddSubStream(const std::string& view, const std::string& component, SubStream*& out);
    // Opens the next log of sub when none is open.
    KeskError OpenLog(SubStream& sub);
    KeskError Append(SubStream& sub, KeskMessageBase&& command);
    KeskError FlushBatch(SubStream& sub);
    KeskError EndLog(SubStream& sub);
    KeskError FinishStream();
    void RemoveUnfinished();
    // Counts the writer among the open writers of its job's folder. REQUIRES: m_directory is set.
    void JoinJob();
    // Leaves the job's open writers, with the streams finished (null: none); the last one to
    // leave writes the job-commit file into every finished stream's folder. No-op when not joined.
    KeskError LeaveJob(const JobCommitSpec* finished);

    // Identity.
    uint64_t m_jobId = 0;
    std::string m_streamId;
    std::string m_subclient;
    uint32_t m_orbinNumber = 0;
    int64_t m_appType = 0;
    int m_backupType = 0;
    std::string m_clientName;
    std::string m_backupSet;
    std::string m_directory;
    std::string m_jobDirectory;  // the job's folder while the writer counts among its open writers

    bool m_prepared = false;
    bool m_finished = false;
    uint64_t m_calls = 0;
    uint64_t m_failCall = 0;
    std::vector<std::unique_ptr<SubStream>> m_subStreams;  // in the order first written
    SubStream* m_current = nullptr;                        // the one written last
    std::vector<KeskMessageBase> m_pendingAfileCommands;   // archive-file commands for the next items
    std::vector<std::string> m_partialFiles;               // every log begun, under its partial name
};

}  // namespace I2
