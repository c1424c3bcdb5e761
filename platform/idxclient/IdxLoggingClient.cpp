#include "idxclient/IdxLoggingClient.h"
#include "base/Mutex.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/IdxUtils.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/ActionLogCommands.h"
#include "framework/ActionLogReader.h"
#include "framework/ActionLogWriter.h"
#include "framework/JobCommitFile.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/IndexingMessages.h"

namespace I2 {

namespace {

constexpr const char* kPartialSuffix = ".partial";
constexpr const char* kIndexLogsFolder = "idxlogs";

std::atomic<uint64_t> g_failCall{0};

std::string JobCommitName(uint64_t jobId) { return "JobCommit_" + std::to_string(jobId) + ".xml"; }

// The writers of one job, by the job's folder. Playback commits a job at its job-commit file once
// the streams named there are played, and refuses the job's logs from then on; so each finished
// stream's commit file waits for the job's last open writer and names every stream finished.
struct JobWriters {
    size_t open = 0;
    JobCommitSpec commit;
    std::vector<std::string> finishedDirectories;
};
Mutex g_jobWritersMutex;
std::map<std::string, JobWriters> g_jobWriters GUARDED_BY(g_jobWritersMutex);

}  // namespace

// The logs of one view and component of the stream.
struct IdxLoggingClient::SubStream {
    std::string view;
    std::string component;
    std::string directory;
    KeskMessageBase streamInfo;
    uint32_t logNumber = 0;       // of the open log, or of the last one ended
    size_t commandsInLog = 0;
    std::unique_ptr<ActionLogWriter> log;  // the open log; null between logs
    std::vector<KeskMessageBase> batch;
};

IdxLoggingClient::IdxLoggingClient() : m_failCall(g_failCall.load()) {}

IdxLoggingClient::~IdxLoggingClient() {
    if (!m_finished) RemoveUnfinished();
    // A failure to write the job's commit file has no caller left to tell: the finished streams'
    // logs stay without it, and playback never commits the job from them.
    (void)LeaveJob(nullptr);
}

void IdxLoggingClient::FailCallForTests(uint64_t call) { g_failCall.store(call); }

KeskError IdxLoggingClient::InitializeParams(uint64_t jobId, int, std::string streamId, const std::string& subclient,
                                             uint32_t orbinNumber, uint32_t, int64_t appType, int backupType,
                                             const std::string&, const std::string& clientName,
                                             const std::string& backupSet, bool, bool, PushLogFileCallback, bool,
                                             bool) {
    m_jobId = jobId;
    m_streamId = std::move(streamId);
    m_subclient = subclient;
    m_orbinNumber = orbinNumber;
    m_appType = appType;
    m_backupType = backupType;
    m_clientName = clientName;
    m_backupSet = backupSet;
    m_directory.clear();
    (void)LeaveJob(nullptr);  // an identity given again: the earlier one wrote nothing to finish
    // A stream id that is no plain name is refused by the first write.
    if (StreamDirectory(m_clientName, m_jobId, m_streamId, m_directory).IsSuccess()) JoinJob();
    return KeskError();
}

void IdxLoggingClient::JoinJob() {
    m_jobDirectory = std::filesystem::path(m_directory).parent_path().string();
    MutexLock lock(g_jobWritersMutex);
    ++g_jobWriters[m_jobDirectory].open;
}

KeskError IdxLoggingClient::LeaveJob(const JobCommitSpec* finished) {
    if (m_jobDirectory.empty()) return KeskError();
    MutexLock lock(g_jobWritersMutex);
    auto job = g_jobWriters.find(m_jobDirectory);
    m_jobDirectory.clear();
    if (job == g_jobWriters.end()) return KeskError();
    JobWriters& writers = job->second;
    if (finished != nullptr) {
        writers.commit.jobId = finished->jobId;
        writers.commit.streams.insert(writers.commit.streams.end(), finished->streams.begin(), finished->streams.end());
        writers.finishedDirectories.push_back(m_directory);
    }
    if (--writers.open != 0) return KeskError();
    const JobWriters ended = std::move(writers);
    g_jobWriters.erase(job);
    lock.Unlock();  // the entry is out of the shared map: its writes need no lock
    // Every finished stream gets the same file, so that each reads back whole on its own.
    KeskError result;
    const KeskMessageBase jobCommit = JobCommitFile::Make(ended.commit);
    for (const std::string& directory : ended.finishedDirectories) {
        KeskError err = JobCommitFile::Write(directory + "/" + JobCommitName(ended.commit.jobId), jobCommit);
        if (err.IsError() && result.IsSuccess()) result = err.Push(IDX_HERE);
    }
    return result;
}

KeskError IdxLoggingClient::StreamDirectory(const std::string& clientName, uint64_t jobId,
                                            const std::string& streamId, std::string& directory) {
    KeskError err = IndexDirManager::CheckPathComponent(streamId);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::string temp;
    err = IndexDirManager::Instance()->GetIndexTempDir(clientName, IndexDirManager::kIndexEngineType, temp, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    directory = temp + "/" + kIndexLogsFolder + "/" + std::to_string(jobId) + "/" + streamId;
    return KeskError();
}

KeskError IdxLoggingClient::CountCall(const char* operation) {
    ++m_calls;
    if (m_failCall != 0 && m_calls == m_failCall) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Index log writer failed at call [%llu] (%s)",
                                       static_cast<unsigned long long>(m_calls), operation);
    }
    if (m_finished) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Index log stream [%s] is finished", m_streamId.c_str());
    return KeskError();
}

KeskError IdxLoggingClient::PrepareDirectory() {
    if (m_prepared) return KeskError();
    if (m_directory.empty()) {
        KeskError err = StreamDirectory(m_clientName, m_jobId, m_streamId, m_directory);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    // Logs left by an earlier generation of the same job and stream would be played with this one.
    std::error_code ec;
    std::filesystem::remove_all(m_directory, ec);
    std::filesystem::create_directories(m_directory, ec);
    if (ec) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Cannot create index log folder [%s]: %s", m_directory.c_str(),
                                       ec.message().c_str());
    }
    m_prepared = true;
    return KeskError();
}

KeskError IdxLoggingClient::Initialize() {
    KeskError err = CountCall("Initialize");
    if (err.IsSuccess()) err = PrepareDirectory();
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

KeskError IdxLoggingClient::GotAfileInfo(Indexing::IdxCommand& command) {
    KeskError err = CountCall("GotAfileInfo");
    if (err.IsSuccess()) err = PrepareDirectory();
    if (err.IsError()) return err.Push(IDX_HERE);
    // An archive file belongs to the job, not to a view: its command travels with the items that
    // come next, in their log, or with the last log when none comes.
    m_pendingAfileCommands.push_back(command);
    return KeskError();
}

KeskError IdxLoggingClient::LogItem(IdxMetadata::IdxDbInfo dbInfo, Indexing::IdxCommand command) {
    KeskError err = CountCall("LogItem");
    if (err.IsSuccess()) err = PrepareDirectory();
    if (err.IsError()) return err.Push(IDX_HERE);
    SubStream* sub = nullptr;
    err = LogFor(dbInfo.get(IdxMetadata::IdxDbInfo::kView), dbInfo.get(IdxMetadata::IdxDbInfo::kComponent), sub);
    if (err.IsSuccess()) err = Append(*sub, std::move(command));
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

KeskError IdxLoggingClient::LogFor(const std::string& view, const std::string& component, SubStream*& out) {
    out = nullptr;
    for (const std::unique_ptr<SubStream>& sub : m_subStreams) {
        if (sub->view == view && sub->component == component) out = sub.get();
    }
    if (out == nullptr) {
        KeskError err = AddSubStream(view, component, out);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    m_current = out;
    for (KeskMessageBase& pending : m_pendingAfileCommands) {
        KeskError err = Append(*out, std::move(pending));
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    m_pendingAfileCommands.clear();
    return KeskError();
}

KeskError IdxLoggingClient::AddSubStream(const std::string& view, const std::string& component, SubStream*& out) {
    const std::string folder = Utils::MangleViewComponentId(view, component);
    KeskError err = IndexDirManager::CheckPathComponent(folder);
    if (err.IsError()) return err.Push(IDX_HERE);
    auto sub = std::make_unique<SubStream>();
    sub->view = view;
    sub->component = component;
    sub->directory = m_directory + "/" + folder;
    std::error_code ec;
    std::filesystem::create_directories(sub->directory, ec);
    if (ec) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Cannot create index log folder [%s]: %s",
                                       sub->directory.c_str(), ec.message().c_str());
    }
    ActionLogCommands::StreamInfoSpec spec;
    spec.jobId = m_jobId;
    spec.backupType = static_cast<uint32_t>(m_backupType);
    spec.appType = m_appType;
    spec.subclient = m_subclient;
    spec.dbGroup = m_backupSet;
    // The playback request names the database the logs are played into; a subclient's index is
    // named after the subclient.
    spec.dbName = m_subclient;
    spec.viewName = view;
    spec.componentName = component;
    spec.streamId = m_streamId;
    spec.clientName = m_clientName;
    spec.orbinNumber = m_orbinNumber;
    sub->streamInfo = ActionLogCommands::MakeStreamInfo(spec);
    m_subStreams.push_back(std::move(sub));
    out = m_subStreams.back().get();
    return KeskError();
}

KeskError IdxLoggingClient::OpenLog(SubStream& sub) {
    if (sub.log != nullptr) return KeskError();
    sub.log = std::make_unique<ActionLogWriter>();
    const std::string path = sub.directory + "/" + Utils::makeLogfileName(++sub.logNumber) + kPartialSuffix;
    m_partialFiles.push_back(path);
    sub.commandsInLog = 0;
    KeskError err = sub.log->Open(path);
    if (err.IsSuccess()) err = sub.log->WriteHeader(sub.streamInfo);
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

KeskError IdxLoggingClient::Append(SubStream& sub, KeskMessageBase&& command) {
    KeskError err = OpenLog(sub);
    if (err.IsError()) return err.Push(IDX_HERE);
    sub.batch.push_back(std::move(command));
    ++sub.commandsInLog;
    if (sub.batch.size() >= kCommandsPerBatch) {
        err = FlushBatch(sub);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (sub.commandsInLog >= kCommandsPerLog) {
        err = EndLog(sub);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

KeskError IdxLoggingClient::FlushBatch(SubStream& sub) {
    if (sub.batch.empty() || sub.log == nullptr) return KeskError();
    KeskError err = sub.log->WriteBatch(std::move(sub.batch));
    sub.batch.clear();
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

KeskError IdxLoggingClient::EndLog(SubStream& sub) {
    if (sub.log == nullptr) return KeskError();
    KeskError err = FlushBatch(sub);
    if (err.IsSuccess()) err = sub.log->WriteEnd();
    bool closed = false;
    KeskError closeErr = sub.log->CloseLog(closed);
    sub.log.reset();
    if (err.IsSuccess()) err = closeErr;
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

KeskError IdxLoggingClient::DoneLogging(bool success) {
    KeskError err = CountCall("DoneLogging");
    if (err.IsSuccess() && !success) {
        RemoveUnfinished();
        m_finished = true;
        return LeaveJob(nullptr);
    }
    if (err.IsSuccess()) err = FinishStream();
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

KeskError IdxLoggingClient::FinishStream() {
    KeskError err = PrepareDirectory();
    if (err.IsError()) return err.Push(IDX_HERE);
    // Archive-file commands after the last item go into the last log; those of a stream without
    // items still reach the index, in a log of the default view's first component.
    if (!m_pendingAfileCommands.empty()) {
        SubStream* sub = nullptr;
        err = m_current != nullptr ? LogFor(m_current->view, m_current->component, sub) : LogFor("default", "1", sub);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    for (const std::unique_ptr<SubStream>& sub : m_subStreams) {
        err = EndLog(*sub);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    // Only now do the logs take the names playback reads.
    for (const std::string& partial : m_partialFiles) {
        std::error_code ec;
        std::filesystem::rename(partial, partial.substr(0, partial.size() - std::char_traits<char>::length(kPartialSuffix)),
                                ec);
        if (ec) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Cannot rename index log [%s]: %s", partial.c_str(),
                                           ec.message().c_str());
        }
    }
    m_partialFiles.clear();
    JobCommitSpec commit;
    commit.jobId = m_jobId;
    for (const std::unique_ptr<SubStream>& sub : m_subStreams) {
        commit.streams.push_back({m_streamId, sub->view, sub->component, sub->logNumber});
    }
    m_finished = true;
    if (m_jobDirectory.empty()) JoinJob();  // a writer used without InitializeParams' folder
    err = LeaveJob(&commit);
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

void IdxLoggingClient::RemoveUnfinished() {
    for (const std::unique_ptr<SubStream>& sub : m_subStreams) {
        bool closed = false;
        if (sub->log != nullptr) (void)sub->log->CloseLog(closed);  // the file is removed next
        sub->log.reset();
    }
    // Best effort: a file left behind keeps its partial name, which playback never takes.
    for (const std::string& partial : m_partialFiles) {
        std::error_code ec;
        std::filesystem::remove(partial, ec);
    }
    m_partialFiles.clear();
}

KeskError IdxLoggingClient::ReadWrittenStream(const std::string& directory, WrittenIndexStream& stream) {
    stream = WrittenIndexStream();
    std::string jobCommitPath;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("JobCommit_", 0) == 0) jobCommitPath = entry.path().string();
    }
    if (ec || jobCommitPath.empty()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No finished index log stream in [%s]", directory.c_str());
    }
    KeskMessageBase jobCommit;
    KeskError err = JobCommitFile::Read(jobCommitPath, jobCommit);
    if (err.IsError()) return err.Push(IDX_HERE);
    // The file names the streams of every writer of the job; this folder holds one of them.
    std::filesystem::path folderPath(directory);
    if (!folderPath.has_filename()) folderPath = folderPath.parent_path();  // a trailing separator
    const std::string streamId = folderPath.filename().string();
    using S = Indexing::JobCommitStream;
    for (S::CRef entry : Indexing::JobCommit::CRef(jobCommit).get(Indexing::JobCommit::kStreams)) {
        if (entry.get(S::kStreamId) != streamId) continue;
        const std::string folder = Utils::MangleViewComponentId(entry.get(S::kViewId), entry.get(S::kComponentId));
        err = IndexDirManager::CheckPathComponent(folder);
        if (err.IsError()) return err.Push(IDX_HERE);
        const int64_t lastLog = entry.get(S::kLastLog);
        for (int64_t number = 1; number <= lastLog && number <= UINT32_MAX; ++number) {
            WrittenIndexLog log;
            log.path = directory + "/" + folder + "/" + Utils::makeLogfileName(static_cast<uint32_t>(number));
            ActionLogReader reader;
            err = reader.Open(log.path);
            if (err.IsError()) return err.Push(IDX_HERE);
            log.streamInfo = reader.GetStreamInfo();
            stream.logs.push_back(std::move(log));
        }
    }
    stream.jobCommitPath = jobCommitPath;
    return KeskError();
}

}  // namespace I2
