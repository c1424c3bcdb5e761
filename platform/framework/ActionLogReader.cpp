#include "framework/ActionLogReader.h"
#include "base/Mutex.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "base/EvDebug.h"
#include "base/InputLimits.h"
#include "base/KeskFile.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogValidator.h"

namespace I2 {

namespace {

using namespace ActionLogFormat;

KeskError HeaderReadError(const FXCodeLocation& location, const std::string& path) {
    EvDebug log;
    log.DebugLvl(0, "", "XML file read error for path [%s]", path.c_str());
    return FXErrorUtil::ErrorErrNo(location, 22, "XML file read error for path [%s]", path.c_str());
}

}  // namespace

KeskError ActionLogReader::ReadHeader(KeskMessageBaseFileHandler& reader, const std::string& path,
                                      KeskMessageBase& streamInfo) {
    KeskMessageBase* raw = nullptr;
    int status = reader.GetObjectFromFile(raw);
    std::unique_ptr<KeskMessageBase> header(raw);
    if (status != 0 || !header || header->getTagID() != kHeaderClassHash) return HeaderReadError(IDX_HERE, path);
    const Indexing::ActionLogHeader::CRef view(*header);
    if (!view.has(kHeaderStreamInfo)) return HeaderReadError(IDX_HERE, path);
    const KeskMessageBase& stream = view.get(kHeaderStreamInfo).message();
    if (stream.getTagID() != Indexing::StreamInfo::kClassHash) return HeaderReadError(IDX_HERE, path);
    streamInfo = stream;
    return {};
}

ActionLogReader::~ActionLogReader() {
    StopReadingAhead();
    if (!m_aheadThread.joinable()) return;
    m_logsToReadAhead.Close();
    m_aheadThread.join();
}

void ActionLogReader::Reset(const std::string& path) {
    StopReadingAhead();
    m_file.Close();
    m_path = path;
    m_open = false;
    m_atEnd = false;
    m_failure = KeskError();
}

KeskError ActionLogReader::Open(const std::string& path) {
    Reset(path);
    // One open: the checked file is the one read.
    KeskFile file;
    KeskError err = file.OpenInput(path, InputLimits::kMaxActionLogBytes);
    if (err.IsError()) return err.Push(IDX_HERE);
    bool isLog = false;
    err = ActionLogValidator::IsActionLogFile(file, isLog);
    if (err.IsError()) return err.Push(IDX_HERE);
    m_file.OpenForReading(file);
    return Start();
}

KeskError ActionLogReader::OpenMemory(const void* data, size_t size, const std::string& name) {
    Reset(name);
    if (!KeskMessageBaseFileHandler::IsObjectFileHeader(data, size))
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "File [%s] is not an action log", name.c_str());
    m_file.OpenMemory(data, size);
    return Start();
}

KeskError ActionLogReader::Start() {
    KeskError err = ReadHeader(m_file, m_path, m_streamInfo);
    if (err.IsError()) {
        m_failure = err;
        return err;
    }
    m_open = true;
    // The read-ahead thread's own copy: the caller reads the header's while the thread prepares.
    m_streamInfoToPrepare = m_streamInfo;
    return {};
}

KeskError ActionLogReader::ReadNext(Next& what, Commands& commands) {
    return ReadNext(what, commands, m_unaskedRecords);
}

KeskError ActionLogReader::ReadNext(Next& what, Commands& commands, Records& prepared) {
    what = Next::End;
    Batch batch{std::move(commands), std::move(prepared)};
    KeskError err;
    if (m_batchesAhead && TakeBatchReadAhead(batch)) {
        what = Next::Batch;
    } else if (m_failure.IsError() || !m_open || m_atEnd) {
        batch.commands.clear();
        batch.prepared.clear();
        if (m_failure.IsError()) err = m_failure;
        if (!m_open && err.IsSuccess()) err = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Action log is not open");
    } else {
        err = ReadFromFile(what, batch);
        if (what != Next::Batch) batch.prepared.clear();  // no commands, no records
    }
    commands = std::move(batch.commands);
    prepared = std::move(batch.prepared);
    return err;
}

KeskError ActionLogReader::ReadFromFile(Next& what, Batch& batch) {
    Commands room;
    room.swap(batch.commands);
    Commands& commands = batch.commands;
    while (true) {
        OfferRoom(room);
        int status = m_file.GetObjectFromFile(m_object);
        if (status != 0) {
            EvDebug log;
            log.DebugLvl(0, "", "xml returned err code %d reading [%s]", status, m_path.c_str());
            m_failure = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "xml returned err code %d", status);
            return m_failure;
        }
        if (m_object.getTagID() == kEndClassHash) {
            m_atEnd = true;
            return {};
        }
        if (m_object.getTagID() != kBatchClassHash) continue;  // not ours to play

        KeskMessageList& list = Indexing::ActionLogBatch::Ref(m_object).edit(kBatchCommands).list();
        for (const KeskMessageBase& command : list) {
            if (command.getTagID() != Indexing::IdxCommand::kClassHash) {
                m_failure = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "xml returned err code %d",
                                                    KeskMessageBaseFileHandler::kBadData);
                return m_failure;
            }
        }
        // The batch object is ours alone: its commands are handed out instead of being copied,
        // and the list is left empty for the room of the next batch.
        list.swapItems(commands);
        Prepare(batch);
        what = Next::Batch;
        return {};
    }
}

void ActionLogReader::Prepare(Batch& batch) {
    batch.prepared.resize(batch.commands.size());
    for (size_t i = 0; i < batch.commands.size(); ++i) {
        PreparedCommand& record = batch.prepared[i];
        record.Clear();
        if (m_prepare) m_prepare(m_streamInfoToPrepare, batch.commands[i], record);
    }
}

void ActionLogReader::OfferRoom(Commands& room) {
    // A caller reading without a read-ahead may hand back anything: only commands serve as room.
    const bool allCommands = std::all_of(room.begin(), room.end(), [](const KeskMessageBase& command) {
        return command.getTagID() == Indexing::IdxCommand::kClassHash;
    });
    if (room.empty() || !allCommands) return;
    if (m_object.getTagID() != kBatchClassHash) m_object = KeskMessageBase(kBatchClassHash);
    KeskMessageList& list = Indexing::ActionLogBatch::Ref(m_object).edit(kBatchCommands).list();
    if (list.empty()) list.swapItems(room);
}

void ActionLogReader::ReadAhead() {
    if (m_batchesAhead || !m_open || m_atEnd || m_failure.IsError()) return;
    if (!m_aheadThread.joinable()) {
        try {
            m_aheadThread = std::thread(&ActionLogReader::ReadAheadLoop, this);
        } catch (const std::system_error&) {
            return;  // no thread to be had: the reader reads as it goes, which gives the same answers
        }
    }
    // The thread writes its lines (a damaged object, a failed read) to the caller's log.
    LogToReadAhead log;
    if (const EvDebugFileInstance* current = ThLvlEvDebugFileInstance::Current()) {
        log.logName = current->getLogName();
        log.jobId = current->getJobId();
    }
    // The reader decodes faster than commands play, so it mostly waits for room: it is woken once
    // half the batches are taken, not at each, and the player pays a wake per two batches. The
    // player waits on nothing else of the reader's while batches wait.
    m_batchesAhead = std::make_unique<BoundedHandover<Batch>>(kBatchesAhead, kBatchesAhead / 2);
    log.batches = m_batchesAhead.get();
    // Room for one log, and the thread takes the last one before it is done with it.
    (void)m_logsToReadAhead.Give(log);  // refused only once closed, by the destructor
}

void ActionLogReader::SetCommandPreparation(CommandPreparation prepare) { m_prepare = std::move(prepare); }

void ActionLogReader::ReadAheadLoop() {
    LogToReadAhead log;
    while (m_logsToReadAhead.Take(log)) {
        ReadLogAhead(log);
        m_logReadAhead.Release();
    }
    FreeSpentBatches();
}

void ActionLogReader::ReadLogAhead(const LogToReadAhead& log) {
    EvDebugFileInstance callersLog;
    std::unique_ptr<ThLvlEvDebugFileInstance> writeToCallersLog;
    if (!log.logName.empty()) {
        callersLog.initialize(log.logName, log.jobId, false, "");
        writeToCallersLog = std::make_unique<ThLvlEvDebugFileInstance>(callersLog);
    }
    while (true) {
        Next what = Next::End;
        // A batch the caller played is decoded into again, where its memory came from.
        Batch batch = TakeSpentBatch();
        const KeskError err = ReadFromFile(what, batch);
        if (err.IsError() || what == Next::End) {
            log.batches->Close();  // the end or the failure is recorded: the caller reads it after this
            return;
        }
        if (!log.batches->Give(batch)) return;  // the caller stopped taking
    }
}

ActionLogReader::Batch ActionLogReader::TakeSpentBatch() {
    // The others stay for the next batches: the caller often hands back two or more between two
    // takes, and a batch freed here is one the next read builds again, message by message. They
    // stay few: a batch is made new only when none is spent, so no more exist than are in flight.
    MutexLock lock(m_spentMutex);
    if (m_spentBatches.empty()) return {};
    Batch batch = std::move(m_spentBatches.back());
    m_spentBatches.pop_back();
    return batch;
}

void ActionLogReader::FreeSpentBatches() {
    std::vector<Batch> spent;
    {
        MutexLock lock(m_spentMutex);
        spent.swap(m_spentBatches);
    }
}

bool ActionLogReader::TakeBatchReadAhead(Batch& batch) {
    if (!batch.commands.empty() || !batch.prepared.empty()) {
        MutexLock lock(m_spentMutex);
        m_spentBatches.push_back(std::move(batch));
    }
    batch.commands.clear();
    batch.prepared.clear();
    if (m_batchesAhead->Take(batch)) return true;
    // The thread recorded the end or the failure before it closed the handover, and touches the
    // file no more: they are the reader's again.
    AwaitLogReadAhead();
    return false;
}

void ActionLogReader::AwaitLogReadAhead() {
    (void)m_logReadAhead.Wait();  // without a time limit it only returns once it took a unit
    m_batchesAhead.reset();
}

void ActionLogReader::StopReadingAhead() {
    if (!m_batchesAhead) return;
    m_batchesAhead->Stop();
    AwaitLogReadAhead();
}

KeskError ReadActionLog(const std::string& path, ActionLogContents& contents) {
    contents = ActionLogContents();
    ActionLogReader reader;
    KeskError err = reader.Open(path);
    if (err.IsError()) return err.Push(IDX_HERE);
    contents.streamInfo = reader.GetStreamInfo();
    while (true) {
        ActionLogReader::Next what;
        std::vector<KeskMessageBase> commands;
        err = reader.ReadNext(what, commands);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (what == ActionLogReader::Next::End) break;
        contents.batches.push_back(std::move(commands));
    }
    contents.reachedEnd = true;
    return {};
}

}  // namespace I2
