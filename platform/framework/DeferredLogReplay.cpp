/*
 * Walks the job's streams and plays back what their writers had set aside, one stream, one file
 * and one command at a time. For a stream, the writer is closed and its count brought up to date
 * before the count is read, because that count alone decides which files are opened. The first
 * error unwinds all levels; commandFailed travels with it by reference and tells a command the
 * player rejected from files that could not be read.
 */
#include "framework/DeferredLogReplay.h"

#include <memory>

#include "base/EvDebug.h"
#include "base/IdxUtils.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogValidator.h"
#include "framework/BackupJobInfo.h"
#include "framework/DeferredLogWriter.h"
#include "messages/KeskMessageBaseFileHandler.h"

namespace I2 {

namespace {

// Plays the commands of one deferred-log file.
KeskError ReplayFile(const std::string& path, const std::string& streamId, const std::string& viewName,
                     const std::string& componentName, const DeferredCommandPlayer& play, bool& commandFailed) {
    bool isLog = false;
    KeskError err = ActionLogValidator::IsActionLogFile(path, isLog);
    if (err.IsError() || !isLog) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "This is not a valid action log [%s]", path.c_str());
    }
    KeskMessageBaseFileHandler reader;
    err = reader.Open(path, "rb");
    if (err.IsError()) return err.Push(IDX_HERE);
    // Success is reached only through the end-of-log object. A file cut short runs out of objects
    // instead, and that ends in the read error, even though the batches before the cut have
    // already been played.
    for (;;) {
        KeskMessageBase* raw = nullptr;
        const int status = reader.GetObjectFromFile(raw);
        // Takes ownership before the status is looked at, so the object is freed on every way out
        // of the pass.
        std::unique_ptr<KeskMessageBase> object(raw);
        if (status != KeskMessageBaseFileHandler::kObjectRead || !object) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "XML file read error [%s]", path.c_str());
        }
        if (object->getTagID() == ActionLogFormat::kEndClassHash) return KeskError();
        if (object->getTagID() != ActionLogFormat::kBatchClassHash) continue;
        KeskMessageList& commands =
            Indexing::ActionLogBatch::Ref(*object).edit(ActionLogFormat::kBatchCommands).list();
        for (size_t i = 0; i < commands.size(); ++i) {
            if (commands[i].getTagID() != Indexing::IdxCommand::kClassHash) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "XML file read error [%s]", path.c_str());
            }
            Indexing::IdxCommand command(commands[i]);
            err = play(streamId, viewName, componentName, command);
            if (err.IsError()) {
                // Set nowhere else, so true always means that the player refused a command.
                // Commands played before it stay played; nothing here undoes them.
                commandFailed = true;
                return err.Push(IDX_HERE);
            }
        }
    }
}

KeskError ReplayStream(const std::string& mangled, const stream_playback_info_t& entry,
                       const DeferredCommandPlayer& play, bool& commandFailed, EvDebug& log, const char* fn) {
    if (entry.deferredLogWriter != nullptr) {
        // A failure here leaves the open file uncounted; the count record then says what is whole.
        bool closed = false;
        DeferredLogWriter* writer = entry.deferredLogWriter;
        // CloseLog has to come first, since CommitLogCounter records only a file that was closed
        // successfully. With 2 files counted and file 3 open, a good close raises the count to 3
        // and file 3 is played; after a failed close the count stays 2 and the loop below ends
        // with file 2.
        KeskError err = writer->CloseLog(closed);
        if (err.IsError()) log.DebugLvl(0, fn, "Failed to close deferred log of [%s]: %s", mangled.c_str(), err.GetText().c_str());
        err = writer->CommitLogCounter();
        if (err.IsError()) log.DebugLvl(0, fn, "Failed to count deferred logs of [%s]: %s", mangled.c_str(), err.GetText().c_str());
    }
    const std::string dir = entry.deferredLogDir;
    std::string streamId, viewName, componentName;
    KeskError err = Utils::DeMangleStreamId(mangled, streamId, viewName, componentName);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (dir.empty()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Deferred log path missing for stream id[%s]", mangled.c_str());
    }
    log.DebugLvl(0, fn, "Deferred logs are present for stream [%s]", dir.c_str());

    // Lives until this function returns, so the count record stays locked while the stream's files
    // are played.
    StreamCommitFileLocker locker;
    Indexing::StreamFilesCount record;
    err = locker.read(dir, record);
    // A stream that deferred a command has a counted file: no record means its files were lost.
    if (err.IsError()) return err.Push(IDX_HERE);
    const int64_t count = StreamCommitFileLocker::CountOf(record);
    // File numbers start at 1, so a count of 0 plays nothing and succeeds.
    for (int64_t n = 1; n <= count; ++n) {
        const std::string path = dir + "/" + Utils::makeLogfileName(static_cast<uint32_t>(n));
        err = ReplayFile(path, streamId, viewName, componentName, play, commandFailed);
        if (err.IsError()) {
            if (commandFailed) {
                log.DebugLvl(0, fn, "Deferred logs failed for stream [%s] with error [%s]", dir.c_str(),
                             err.GetText().c_str());
            }
            return err.Push(IDX_HERE);
        }
    }
    return KeskError();
}

}  // namespace

KeskError ReplayDeferredLogs(BackupJobInfo& job, const DeferredCommandPlayer& play, bool& commandFailed) {
    // Reset first, so that a true left over from the caller cannot make a file error look like a
    // failed command.
    commandFailed = false;
    EvDebug log;
    const char* fn = log.CallerName(__PRETTY_FUNCTION__);
    // std::map: ascending mangled stream id.
    for (const auto& [mangled, entry] : job.GetStreamInfoMap()) {
        if (!entry.hasDeferredLogs) continue;
        KeskError err = ReplayStream(mangled, entry, play, commandFailed, log, fn);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

}  // namespace I2
