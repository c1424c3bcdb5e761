/*
 * Keeps, for each stream, the number of the last log played and of the last log expected, and
 * works out from them whether a log is due and whether the job has played everything. A number
 * parsed from the log's name serves both the question before playback (ShouldPlayLogFile) and the
 * record after it (UpdateLastPlayedLog). The job-commit message brings the expected numbers and
 * the flag that AreAllLogsPlayed waits for. Deferred commands go to one writer per mangled stream
 * id. The maps share one critical section, while the simple job values are atomics.
 */
#include "framework/BackupJobInfo.h"

#include "base/IdxUtils.h"
#include "base/Clock.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/IndexingMessages.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace I2 {

namespace {

// The last run of decimal digits of the base name, extension left out. False when there is none
// or it does not fit 32 bits.
bool LogNumberOf(const std::string& baseName, uint32_t& number) {
    std::string stem = baseName;
    const size_t dot = stem.rfind('.');
    // A dot in first place does not start an extension: ".12" keeps its digits and gives 12, while
    // "log_0012.dat" is cut to "log_0012".
    if (dot != std::string::npos && dot > 0) stem.resize(dot);
    // The scan runs backwards: end stops just after the last digit and begin at the start of that
    // run, so "7_log0012a" gives 12 and the 7 is ignored.
    size_t end = stem.size();
    while (end > 0 && !std::isdigit(static_cast<unsigned char>(stem[end - 1]))) --end;
    size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(stem[begin - 1]))) --begin;
    // UINT32_MAX has ten digits, so a longer run is refused before std::stoull could throw on
    // overflow. Leading zeros count towards the ten.
    if (begin == end || end - begin > 10) return false;
    const uint64_t value = std::stoull(stem.substr(begin, end - begin));
    // Ten digits can still be too large: 4294967296 gets this far and is refused here.
    if (value > UINT32_MAX) return false;
    number = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

BackupJobInfo::BackupJobInfo(std::string identifier, std::string dbGroup, std::string dbName, uint64_t jobId)
    : IndexingJobInfo(1, std::move(identifier), std::move(dbGroup), std::move(dbName), jobId) {}

BackupJobInfo::~BackupJobInfo() = default;

int BackupJobInfo::ShouldPlayLogFile(const std::string& streamId, const std::string& viewName,
                                     const std::string& componentName, const std::string& baseName) {
    uint32_t number = 0;
    if (!LogNumberOf(baseName, number)) return 1;
    MutexLock lock(m_criticalSection);
    uint32_t lastPlayed = 0;
    // find, unlike operator[], adds no entry for a stream that is merely asked about. An unknown
    // stream counts as last played 0, which makes its log 1 due.
    auto it = m_streams.find(StreamKey(streamId, viewName, componentName));
    if (it != m_streams.end()) lastPlayed = it->second.lastPlayed;
    // Signed 64-bit arithmetic keeps the difference from wrapping: after log 3, log 5 gives 2 (log
    // 4 is missing), log 3 gives 0 and log 2 gives -1.
    const int64_t distance = static_cast<int64_t>(number) - static_cast<int64_t>(lastPlayed);
    // Clamped rather than cast: a distance of 4294967295 cast to int would become -1 and read as
    // already played.
    if (distance > INT32_MAX) return INT32_MAX;
    if (distance < INT32_MIN) return INT32_MIN;
    return static_cast<int>(distance);
}

KeskError BackupJobInfo::UpdateLastPlayedLog(const std::string& streamId, const std::string& viewName,
                                             const std::string& componentName, const std::string& baseName,
                                             int status) {
    uint32_t number = 0;
    if (!LogNumberOf(baseName, number)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Log file name [%s] carries no log number", baseName.c_str());
    }
    MutexLock lock(m_criticalSection);
    StreamState& state = m_streams[StreamKey(streamId, viewName, componentName)];
    // lastPlayed is a high-water mark, moved whatever status says. Recording 6 straight after 4
    // makes log 5 count as played; recording 4 after 6 leaves 6 but still replaces lastStatus.
    if (number > state.lastPlayed) state.lastPlayed = number;
    state.lastStatus = status;
    return KeskError();
}

uint32_t BackupJobInfo::GetLastPlayedLog(const std::string& streamId, const std::string& viewName,
                                         const std::string& componentName) const {
    MutexLock lock(m_criticalSection);
    auto it = m_streams.find(StreamKey(streamId, viewName, componentName));
    return it == m_streams.end() ? 0 : it->second.lastPlayed;
}

void BackupJobInfo::SetStreamLastLog(const std::string& streamId, const std::string& viewName,
                                     const std::string& componentName, uint32_t lastLogNumber) {
    MutexLock lock(m_criticalSection);
    // A stream not seen before gets its entry here, so a nonzero last log makes AreAllLogsPlayed
    // wait for it before any of its logs has played.
    m_streams[StreamKey(streamId, viewName, componentName)].lastLog = lastLogNumber;
}

void BackupJobInfo::SetStreamLogDirectory(const std::string& streamId, const std::string& viewName,
                                          const std::string& componentName, const std::string& directory) {
    MutexLock lock(m_criticalSection);
    m_streams[StreamKey(streamId, viewName, componentName)].directory = directory;
}

std::vector<BackupJobInfo::StreamLogs> BackupJobInfo::GetStreamLogs() const {
    MutexLock lock(m_criticalSection);
    std::vector<StreamLogs> streams;
    for (const auto& [key, state] : m_streams) {
        streams.push_back(StreamLogs{std::get<0>(key), std::get<1>(key), std::get<2>(key), state.directory,
                                     state.lastPlayed, state.lastLog});
    }
    return streams;
}

bool BackupJobInfo::AreAllLogsPlayed() const {
    MutexLock lock(m_criticalSection);
    if (!m_commitInfoReceived) return false;
    for (const auto& [key, state] : m_streams) {
        // A last log of 0 is unknown and holds nothing back. Played 3 of 5 answers false; played 3
        // with last log 0 passes.
        if (state.lastLog != 0 && state.lastPlayed < state.lastLog) return false;
    }
    return true;
}

void BackupJobInfo::UpdateJobCommitInfo(const KeskMessageBase& jobCommit) {
    MutexLock lock(m_criticalSection);
    UpdateJobCommitInfoLocked(jobCommit);
}

void BackupJobInfo::UpdateJobCommitInfoLocked(const KeskMessageBase& jobCommit) {
    m_jobCommit = jobCommit;
    // The job-commit file may arrive before the last logs of its streams: it names each stream's
    // last log, so the job is not committed (and its image closed to later logs) before they play.
    if (jobCommit.getTagID() == Indexing::JobCommit::kClassHash) {
        using S = Indexing::JobCommitStream;
        for (S::CRef stream : Indexing::JobCommit::CRef(jobCommit).get(Indexing::JobCommit::kStreams)) {
            const int64_t lastLog = stream.get(S::kLastLog);
            // A skipped value leaves any number set earlier in place. Without the upper bound,
            // 4294967296 would be cast to 0, which means not known.
            if (lastLog <= 0 || lastLog > UINT32_MAX) continue;
            m_streams[StreamKey(stream.get(S::kStreamId), stream.get(S::kViewId), stream.get(S::kComponentId))]
                .lastLog = static_cast<uint32_t>(lastLog);
        }
    }
    // Set for a message of any class: one that is not a JobCommit is kept but brings no last logs,
    // so just those already known hold the job back.
    m_commitInfoReceived = true;
}

bool BackupJobInfo::IsJobCommitInfoReceived() const {
    MutexLock lock(m_criticalSection);
    return m_commitInfoReceived;
}

KeskMessageBase BackupJobInfo::GetJobCommitInfo() const {
    MutexLock lock(m_criticalSection);
    return m_jobCommit;
}

bool BackupJobInfo::CheckAndSetJobEndProcessingInProgress() {
    MutexLock lock(m_criticalSection);
    // Reading and setting under one lock means that of several callers exactly one, the first,
    // gets false.
    const bool previous = m_jobEndProcessingInProgress;
    m_jobEndProcessingInProgress = true;
    return previous;
}

KeskError BackupJobInfo::AddCommandtoDeferredLogFile(const KeskMessageBase& stream, const KeskMessageBase& command,
                                                     const std::string& dbPath) {
    if (stream.getTagID() != Indexing::StreamInfo::kClassHash ||
        command.getTagID() != Indexing::IdxCommand::kClassHash || dbPath.empty()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    }
    const Indexing::StreamInfo::CRef info(stream);
    const IdxMetadata::IdxDbInfo::CRef dbInfo = info.get(Indexing::StreamInfo::kDatabaseInfo);
    const std::string mangled = Utils::MangleStreamId(info.get(Indexing::StreamInfo::kStreamId),
                                                      dbInfo.get(IdxMetadata::IdxDbInfo::kView),
                                                      dbInfo.get(IdxMetadata::IdxDbInfo::kComponent));
    MutexLock lock(m_criticalSection);
    std::unique_ptr<DeferredLogWriter>& writer = m_deferredLogWriters[mangled];
    // The stream message is used when the writer is created; later calls with the same mangled id
    // reuse that writer. Appending under the lock keeps commands from different threads from
    // interleaving.
    if (!writer) writer = std::make_unique<DeferredLogWriter>(DeferredLogWriter::DirectoryFor(dbPath, GetJobId(), mangled), stream);
    KeskError err = writer->Append(command);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Entered after a successful append, so a stream whose first command failed is not reported as
    // having deferred logs. The entry gets a plain pointer: m_deferredLogWriters owns the writer
    // and drops none while this object lives, so copies from GetStreamInfoMap must not outlive it.
    m_streamInfoMap[mangled] = stream_playback_info_t{writer.get(), true, writer->GetDirectory()};
    return KeskError();
}

bool BackupJobInfo::AreDeferredLogsPresent() const {
    MutexLock lock(m_criticalSection);
    return !m_streamInfoMap.empty();
}

std::map<std::string, stream_playback_info_t> BackupJobInfo::GetStreamInfoMap() const {
    MutexLock lock(m_criticalSection);
    return m_streamInfoMap;
}

std::string BackupJobInfo::GetAppGUID() const {
    MutexLock lock(m_criticalSection);
    return m_appGuid;
}

void BackupJobInfo::SetAppGUID(const std::string& appGuid) {
    MutexLock lock(m_criticalSection);
    m_appGuid = appGuid;
}

// Must be called without the critical section held, since SetAppGUID takes it. Each call
// overwrites the earlier values, except for the start time.
void BackupJobInfo::SetPropertiesFromStreamInfo(const KeskMessageBase& stream) {
    using S = Indexing::StreamInfo;
    const S::CRef info(stream);
    SetBkpType(static_cast<uint32_t>(info.get(S::kBackupType)));
    SetAppType(static_cast<uint32_t>(info.get(S::kAppType)));
    SetOrbinNumber(static_cast<uint32_t>(info.get(S::kOrbinNo)));
    SetClientName(info.get(S::kClientName));
    SetAppGUID(info.get(S::kSubclientGuid));
    SetSkipJobEndProcessing((info.get(S::kStreamOptions) & 0x1) != 0);
    SetDoSoftCommit(info.get(S::kSoftCommit) != 0);
    SetSpoolCopySnap(info.get(S::kSpoolCopySnap) != 0);
    // The job started when its first log reached the index server.
    uint32_t unset = 0;
    // The exchange succeeds only while the start time is 0, so later logs, and a time already
    // given by SetStartTime, leave it unchanged.
    m_startTime.compare_exchange_strong(unset, static_cast<uint32_t>(Utils::Clock::Now()));
}

KeskError BackupJobInfo::ReadIdxDataValidationInfo(const std::string& indexPath) {
    // For job 42 and index path "/idx" this is "/idx/DataValidation/42.xml".
    const std::string path = indexPath + "/DataValidation/" + std::to_string(GetJobId()) + ".xml";
    std::ifstream in(path, std::ios::binary);
    if (!in) return KeskError();  // the job left no record
    std::ostringstream text;
    text << in.rdbuf();
    KeskMessageBase read;
    KeskError parseError;
    // Text that parses but holds a message of another class is refused like text that does not
    // parse.
    if (read.unserialize(text.str(), &parseError) != 0 || read.getTagID() != Indexing::ExtentValidationInfo::kClassHash) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Invalid data validation record [%s] %s", path.c_str(),
                                       parseError.GetText().c_str());
    }
    const Indexing::ExtentValidationInfo record(read);
    // An empty component list leaves the mode as it was; it does not reset it to 0.
    if (!record.get(Indexing::ExtentValidationInfo::kComponents).empty()) SetExtentValidationMode(1);
    return KeskError();
}

}  // namespace I2
