#include "BackupAgent.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/BoundedHandover.h"
#include "base/IdxUtils.h"
#include "framework/ActionLogFormat.h"
#include "framework/ActionLogWriter.h"
#include "framework/JobCommitFile.h"
#include "framework/UnixAgentItem.h"
#include "messages/KeskBinaryWriter.h"

namespace IdxHost {

namespace {

using namespace I2::ActionLogCommands;

constexpr int64_t kFolderFlag = 0x1;
constexpr size_t kGuidLength = 32;  // a GUID's hexadecimal text
// An archive file begins with its header: no item's data lies at offset 0, where the index puts
// the folders above a job's items that it makes itself.
constexpr uint64_t kArchiveFileHeaderBytes = 1;

std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash == std::string::npos ? 0 : slash);
}

AfileInfoSpec ArchiveFileOf(const BackupJobSpec& spec) {
    AfileInfoSpec afile;
    afile.orbinNumber = spec.stream.orbinNumber;
    afile.archiveFileNumber = spec.archiveFileNumber;
    afile.time = spec.backupTime;
    afile.jobId = static_cast<int64_t>(spec.stream.jobId);
    return afile;
}

UnixItemJob ItemJobOf(const BackupJobSpec& spec) {
    return UnixItemJob{spec.stream.jobId, spec.backupTime, spec.archiveFileNumber};
}

}  // namespace

// The security text of the item before, kept: the items of a folder mostly share their owner,
// group and permissions.
class SecurityTexts {
public:
    const std::string& Of(const ItemState& item) {
        const uint32_t permissions = item.mode & 0777;
        if (m_text.empty() || item.uid != m_uid || item.gid != m_gid || permissions != m_permissions) {
            m_uid = item.uid;
            m_gid = item.gid;
            m_permissions = permissions;
            m_text = UnixItemSecurityText(item);
        }
        return m_text;
    }

private:
    uint32_t m_uid = 0;
    uint32_t m_gid = 0;
    uint32_t m_permissions = 0;
    std::string m_text;  // empty: none kept yet
};

// Cuts the job's commands into batches and logs as they come, so that a job of millions of items
// never holds more than a few batches in memory; a batch holds copies of its items, and their paths
// in one text. The batches are serialised and written, and each
// closed log handed on, by a thread of the stream's own, in the order they were cut: the thread
// that adds the commands goes on with the next batch meanwhile. The adding thread makes an item's
// version GUID (two MD5 digests); the logs' thread writes the rest of its add command straight into
// the batch's bytes. Nothing is allocated on one thread and freed on the other: that left the
// allocator of the adding thread searching its bins at every item, the most of that thread's time.
// Add, AddItem and Finish are called by one thread; the logs' thread owns the open log and is the
// only one to call written until Finish.
class JobLogStream {
public:
    JobLogStream(const BackupJobSpec& spec, WrittenJob& job, const LogWritten& written)
        : m_spec(spec),
          m_itemJob(ItemJobOf(spec)),
          m_job(job),
          m_written(written),
          m_stream(MakeStreamInfo(spec.stream)) {
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            // No thread to be had: each batch is written as it is cut.
        }
    }
    ~JobLogStream() { EndWriting(); }
    JobLogStream(const JobLogStream&) = delete;
    JobLogStream& operator=(const JobLogStream&) = delete;

    // The first error of the writing ends it: this call or a later one returns it.
    KeskError Add(KeskMessageBase command) { return Add(Pending{std::move(command), false, {}, 0, 0, 0, {}}); }
    // The add command of item at path (MakeUnixItemCommand), whose data lies at offset in the archive
    // file; as a hard link to the data there when hardLink.
    KeskError AddItem(const std::string& path, const ItemState& item, int64_t offset, bool hardLink) {
        // The path goes into the batch's one text, which the logs' thread frees with the batch.
        Pending pending{KeskMessageBase(), true, item, static_cast<uint32_t>(m_batchPaths.size()),
                        static_cast<uint32_t>(path.size()), offset, {}};
        pending.item.hardLink = hardLink;
        m_batchPaths += path;
        // The GUID is made here: the logs' thread, which does the rest of the command, was the
        // busier of the two by half again.
        UnixItemVersionGuid(path, pending.item, m_spec.stream.jobId, m_guid);
        std::copy_n(m_guid.begin(), std::min(m_guid.size(), pending.versionGuid.size()), pending.versionGuid.begin());
        return Add(std::move(pending));
    }

    // Writes what is left, closes the last log and returns once every log is written.
    KeskError Finish() {
        KeskError err;
        if (m_logOpen) {
            m_logOpen = false;
            m_commandsInLog = 0;
            err = Hand(true);
        }
        EndWriting();
        if (err.IsError()) return err;
        return m_error;
    }

private:
    // A command of a batch: made already, or, with an item, the item's add command to make.
    struct Pending {
        KeskMessageBase command;
        bool isItem;
        ItemState item;
        uint32_t pathAt;  // the item's path in the batch's paths
        uint32_t pathLength;
        int64_t offset;
        // Held in place, not allocated: what one thread allocates and another frees costs both.
        std::array<char, kGuidLength> versionGuid;
    };

    KeskError Add(Pending pending) {
        m_batch.push_back(std::move(pending));
        m_logOpen = true;
        ++m_commandsInLog;
        const bool batchFull = m_batch.size() >= std::max(1u, m_spec.commandsPerBatch);
        const bool logFull = m_commandsInLog >= LogSize() || (batchFull && IndexWaits());
        if (!batchFull && !logFull) return KeskError();
        if (logFull) {
            m_logOpen = false;
            m_commandsInLog = 0;
            ++m_logsCut;
        }
        return Hand(logFull);
    }

    // A batch on its way to the logs' thread: the commands, and whether their log closes after them.
    struct Cut {
        std::vector<Pending> commands;
        std::string paths;  // the paths of its items, one after another
        bool closesLog = false;
    };

    // Enough batches for the two threads to run apart, few enough to keep memory flat.
    static constexpr size_t kCutsAhead = 8;

    uint32_t FirstLogSize() const { return std::max(1u, std::min(m_spec.firstLogItems, m_spec.itemsPerLog)); }

    uint32_t LogSize() const { return m_logsCut == 0 ? FirstLogSize() : std::max(1u, m_spec.itemsPerLog); }

    // True when the open log, a later one as long as the first at least, is worth handing on now:
    // the index has played every log before it.
    bool IndexWaits() const {
        return m_logsCut > 0 && m_commandsInLog >= FirstLogSize() && m_spec.indexIsIdle && m_spec.indexIsIdle();
    }

    KeskError Hand(bool closesLog) {
        Cut cut{std::move(m_batch), std::move(m_batchPaths), closesLog};
        m_batch = std::vector<Pending>();
        m_batch.reserve(std::max(1u, m_spec.commandsPerBatch));
        m_batchPaths = std::string();
        if (!m_thread.joinable()) {
            KeskError err = Write(cut);
            if (err.IsError()) m_error = err;
            return err;
        }
        if (m_cuts.Give(cut)) return KeskError();
        // Refused: the logs' thread recorded its error, then stopped the handover.
        return m_error;
    }

    // Lets the logs' thread write what was handed to it, and waits for it to end.
    void EndWriting() {
        if (!m_thread.joinable()) return;
        m_cuts.Close();
        m_thread.join();
    }

    // The logs' thread: writes the cuts in order until the stream is closed. Its first error is
    // recorded before the handover stops, so that the building thread reads it once refused.
    void Run() {
        Cut cut;
        while (m_cuts.Take(cut)) {
            KeskError err = Write(cut);
            if (err.IsError()) {
                m_error = err;
                m_cuts.Stop();
                break;
            }
        }
        // A log the cuts left open (the writing failed before its last batch) is closed unfinished.
        m_writer.reset();
    }

    KeskError Write(Cut& cut) {
        KeskError err;
        if (!m_writer) err = OpenNextLog();
        if (err.IsSuccess() && !cut.commands.empty()) {
            GatherCommands(cut.commands, cut.paths);
            err = m_writer->WriteBatch(m_commands);
        }
        if (err.IsSuccess() && cut.closesLog) err = CloseLog();
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }

    // The commands' bytes, an item's written straight from its specs: building and freeing a message
    // per item cost the logs' thread several times what its bytes do.
    void GatherCommands(const std::vector<Pending>& pending, const std::string& paths) {
        m_commands.clear();
        for (const Pending& command : pending) {
            if (!command.isItem) {
                m_commands.add(command.command);
                continue;
            }
            const ItemState& item = command.item;
            m_path.assign(paths, command.pathAt, command.pathLength);
            FillUnixItemSpecs(m_path, item, m_itemJob, command.offset, m_securityTexts.Of(item),
                              std::string_view(command.versionGuid.data(), command.versionGuid.size()), m_fsItem,
                              m_metadata);
            // A folder too has a place of its own: a restore vector keeps one record of each place,
            // so folders sharing one would be carried by a synthetic full as one.
            m_fsItem.offset = command.offset;
            m_commands.add([this](std::string& out) { AppendAddItem(m_fsItem, &m_metadata, out); });
        }
    }

    KeskError OpenNextLog() {
        const std::string path =
            m_spec.logDirectory + "/" + I2::Utils::makeLogfileName(static_cast<uint32_t>(m_job.logPaths.size() + 1));
        m_writer = std::make_unique<I2::ActionLogWriter>();
        KeskError err = m_writer->Open(path);
        if (err.IsSuccess()) err = m_writer->WriteHeader(m_stream);
        if (err.IsError()) return err.Push(IDX_HERE);
        m_job.logPaths.push_back(path);
        return KeskError();
    }

    KeskError CloseLog() {
        KeskError err = m_writer->WriteEnd();
        bool closed = false;
        KeskError closeErr = m_writer->CloseLog(closed);
        m_writer.reset();
        if (err.IsError()) return err.Push(IDX_HERE);
        if (closeErr.IsError()) return closeErr.Push(IDX_HERE);
        if (m_written) {
            err = m_written(m_job.logPaths.back());
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        return KeskError();
    }

    const BackupJobSpec& m_spec;
    const UnixItemJob m_itemJob;
    WrittenJob& m_job;  // the logs' thread keeps logPaths until Finish; the caller the rest
    const LogWritten& m_written;
    const KeskMessageBase m_stream;

    // The adding thread's.
    std::vector<Pending> m_batch;
    std::string m_batchPaths;
    std::string m_guid;  // the last item's version GUID, its storage kept
    uint32_t m_commandsInLog = 0;
    uint32_t m_logsCut = 0;  // logs whose last command was added
    bool m_logOpen = false;  // commands were added since the last log was cut

    // The logs' thread's (the caller's when there is none).
    std::unique_ptr<I2::ActionLogWriter> m_writer;
    SecurityTexts m_securityTexts;
    // Kept from item to item and batch to batch, so that their storage serves again.
    std::string m_path;
    FSItemSpec m_fsItem;
    MetadataSpec m_metadata;
    KeskBinaryElements<Indexing::IdxCommand> m_commands;

    BoundedHandover<Cut> m_cuts{kCutsAhead};
    // The logs' thread's first error: the building thread reads it once the handover refused a cut,
    // and after the thread ended.
    KeskError m_error;
    std::thread m_thread;
};

JobWriter::JobWriter(const BackupJobSpec& spec, NextPrevious previous, WrittenJob& job, LogWritten written,
                     ItemKept kept)
    : m_spec(spec),
      m_previous(std::move(previous)),
      m_job(job),
      m_written(std::move(written)),
      m_kept(std::move(kept)),
      m_afile(ArchiveFileOf(spec)) {}

JobWriter::~JobWriter() = default;

KeskError JobWriter::Start() {
    m_job = WrittenJob();
    std::error_code ec;
    std::filesystem::create_directories(m_spec.logDirectory, ec);
    if (ec) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, ec.value(), "Cannot create log folder [%s]",
                                       m_spec.logDirectory.c_str());
    }
    m_havePrevious = m_previous && m_previous(m_previousPath, m_previousItem);
    m_logs = std::make_unique<JobLogStream>(m_spec, m_job, m_written);
    return m_logs->Add(MakeAfileInfo(I2::ActionLogFormat::AFILE_INFO, m_afile));
}

KeskError JobWriter::Kept(const std::string& path, const ItemState& item) {
    ++m_itemsInTree;
    if (!m_kept) return KeskError();
    return m_kept(path, item);
}

bool JobWriter::IsSkipped(const std::string& path) const {
    if (m_skipped.empty()) return false;
    for (std::string at = path;;) {
        if (m_skipped.count(at) != 0) return true;
        const size_t slash = at.find_last_of('/');
        if (slash == std::string::npos || slash == 0) return false;
        at.resize(slash);
    }
}

// An item of the previous job the walk did not find: kept when the walk left it out, else deleted,
// once, by the topmost folder that went.
KeskError JobWriter::Gone(const std::string& path, const ItemState& item) {
    if (IsSkipped(path)) return Kept(path, item);
    const bool parentGone = m_goneFolders.count(ParentOf(path)) != 0;
    if (item.IsFolder()) m_goneFolders.insert(path);
    if (!parentGone) m_deletes.emplace_back(path, item.IsFolder());
    return KeskError();
}

KeskError JobWriter::PassPrevious(const std::string* upTo) {
    while (m_havePrevious && (upTo == nullptr || m_previousPath < *upTo)) {
        KeskError err = Gone(m_previousPath, m_previousItem);
        if (err.IsError()) return err;
        m_havePrevious = m_previous(m_previousPath, m_previousItem);
    }
    return KeskError();
}

void JobWriter::Skipped(const std::string& path) { m_skipped.insert(path); }

KeskError JobWriter::Add(const std::string& path, const ItemState& item) {
    // Both the items and the previous job's are in path order: what the previous job saw of an
    // item is met walking them side by side.
    KeskError err = PassPrevious(&path);
    bool unchanged = false;
    if (err.IsSuccess() && m_havePrevious && m_previousPath == path) {
        unchanged = !item.DiffersFrom(m_previousItem);
        m_havePrevious = m_previous(m_previousPath, m_previousItem);
    }
    if (err.IsSuccess()) err = Kept(path, item);
    if (err.IsError() || unchanged) return err;
    int64_t offset = static_cast<int64_t>(kArchiveFileHeaderBytes + m_job.dataBytes);
    bool hardLink = false;
    if (item.kind == ItemState::kFile && item.linkCount > 1) {
        // The names of one file share its data: the first the job sends carries it, and the
        // others point at its place, as the restore of a synthetic full groups them by it.
        const auto [first, isFirst] =
            m_linkedData.try_emplace({item.device, static_cast<uint64_t>(item.inode)}, offset);
        hardLink = !isFirst;
        offset = first->second;
    }
    err = m_logs->AddItem(path, item, offset, hardLink);
    ++m_job.itemsAdded;
    if (!item.IsFolder()) ++m_job.filesAdded;
    if (hardLink) return err;
    // Every item takes a byte at least, as its header would in an archive: items are told apart
    // by their archive file and offset, and a folder or an empty file must not share the place of
    // the item after it.
    m_job.dataBytes += std::max<uint64_t>(item.IsFolder() ? 0 : static_cast<uint64_t>(item.size), 1);
    return err;
}

KeskError JobWriter::Finish() {
    KeskError err = PassPrevious(nullptr);
    for (auto it = m_deletes.begin(); err.IsSuccess() && it != m_deletes.end(); ++it) {
        err = m_logs->Add(MakeDeleteByPath(it->first, m_spec.backupTime, it->second ? kFolderFlag : 0));
        ++m_job.itemsDeleted;
    }
    m_deletes.clear();
    if (err.IsSuccess()) {
        m_afile.validOffset = static_cast<int64_t>(kArchiveFileHeaderBytes + m_job.dataBytes);
        err = m_logs->Add(MakeAfileInfo(I2::ActionLogFormat::AFILE_COMMIT, m_afile));
    }
    if (err.IsSuccess()) err = m_logs->Finish();
    if (err.IsError()) return err.Push(IDX_HERE);

    I2::JobCommitSpec commit;
    commit.jobId = m_spec.stream.jobId;
    // The job's one stream with its last log: the job commits once that log is played, in
    // whichever order the logs and this file arrive.
    commit.streams.push_back({m_spec.stream.streamId, m_spec.stream.viewName, m_spec.stream.componentName,
                              static_cast<uint32_t>(m_job.logPaths.size())});
    m_job.jobCommitPath = m_spec.logDirectory + "/JobCommit_" + std::to_string(m_spec.stream.jobId) + ".xml";
    err = I2::JobCommitFile::Write(m_job.jobCommitPath, I2::JobCommitFile::Make(commit));
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError WriteJob(const BackupJobSpec& spec, const ItemMap& previous, const ItemMap& current, WrittenJob& job,
                   const LogWritten& written) {
    auto at = previous.begin();
    const NextPrevious next = [&previous, &at](std::string& path, ItemState& item) {
        if (at == previous.end()) return false;
        path = at->first;
        item = at->second;
        ++at;
        return true;
    };
    JobWriter writer(spec, next, job, written);
    KeskError err = writer.Start();
    for (auto it = current.begin(); err.IsSuccess() && it != current.end(); ++it) {
        err = writer.Add(it->first, it->second);
    }
    if (err.IsSuccess()) err = writer.Finish();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace IdxHost
