#include "BackupCommand.h"
#include "base/Mutex.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <ctime>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "FolderRecords.h"
#include "HostServer.h"
#include "IndexWaitWatch.h"
#include "base/BoundedHandover.h"
#include "base/Clock.h"
#include "base/EvLogSink.h"
#include "base/IdxUtils.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/ActionLogCommands.h"
#include "indexdb/ReaderMaps.h"

namespace IdxHost {

namespace {

constexpr const char* kBackupSet = "idxhost";
constexpr uint32_t kFullBackup = 0x2;
constexpr uint32_t kIncrementalBackup = 0x4;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int64_t NanosOf(clockid_t clock) {
    struct timespec now {};
    ::clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The moment a walk begins, in nanoseconds since the epoch, by the coarse clock the kernel stamps
// change times with: a change made after it is never stamped earlier (a precise stamp is never
// behind the coarse clock either). It is later than notBefore, a reading of the precise clock, so
// that a change made before that reading never counts as made during the walk; the coarse clock
// lags by up to a tick, which is waited out when the walk follows that closely.
int64_t WalkStart(int64_t notBefore) {
    for (;;) {
        const int64_t now = NanosOf(CLOCK_REALTIME_COARSE);
        if (now > notBefore) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Prints the number of logs still waiting every half second while the pools play a job (total 0:
// the logs are still being written, so their number is not known yet), with the items the walk
// has seen while it goes on beside them (scanned, when set).
class PlaybackProgress {
public:
    PlaybackProgress(std::FILE* out, std::string dbName, size_t total, const std::atomic<uint64_t>* scanned = nullptr)
        : m_out(out), m_dbName(std::move(dbName)), m_total(total), m_scanned(scanned) {
        if (m_out != nullptr) m_thread = std::thread([this] { Run(); });
    }
    ~PlaybackProgress() {
        if (!m_thread.joinable()) return;
        {
            I2::MutexLock lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
        std::fprintf(m_out, "\rplaying: done%30s\n", "");
    }

private:
    void Run() {
        I2::MutexLock lock(m_mutex);
        for (;;) {
            const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (!m_done && lock.WaitUntil(m_wake, next) != std::cv_status::timeout) {
            }
            if (m_done) return;
            const int64_t waiting = I2::IdxCTreeDbManager::Instance()->GetLogsToPlay(m_dbName);
            if (m_scanned != nullptr) {
                std::fprintf(m_out, "\rscanned: %llu items, ", static_cast<unsigned long long>(m_scanned->load()));
            } else {
                std::fprintf(m_out, "\r");
            }
            if (m_total == 0) {
                std::fprintf(m_out, "playing: %lld logs waiting   ", static_cast<long long>(waiting));
            } else {
                std::fprintf(m_out, "playing: %lld of %zu logs waiting   ", static_cast<long long>(waiting), m_total);
            }
            std::fflush(m_out);
        }
    }

    std::FILE* m_out;
    std::string m_dbName;
    size_t m_total;
    const std::atomic<uint64_t>* m_scanned;
    std::thread m_thread;
    I2::Mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done GUARDED_BY(m_mutex) = false;
};

// The library logs an error at this level or below; the levels between it and 0 are notices that
// are always written too, such as a job's playback beginning.
constexpr int kErrorLevel = -2;

// Why a job failed, as the library logged it: the first error line, else the first line that is
// always written (a notice names no failure, but it is the best there is).
std::string FailureLine(const EvLogCapture& capture, const std::vector<std::string>& alwaysWritten) {
    for (const EvLogRecord& record : capture.Records()) {
        if (record.level <= kErrorLevel && !record.text.empty()) return record.text;
    }
    return alwaysWritten.empty() ? std::string() : alwaysWritten.front();
}

// Lets a test stop a run as a crash would, at a named step of its job: with IDXHOST_KILL_AT naming
// the step, the process kills itself there (SIGKILL: nothing of it runs on).
void StopHereForTests(const char* step) {
    const char* at = std::getenv("IDXHOST_KILL_AT");
    if (at != nullptr && std::strcmp(at, step) == 0) ::raise(SIGKILL);
}

KeskError AbsoluteDirectory(const std::string& directory, std::string& root) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(directory, ec);
    if (!ec) path = std::filesystem::weakly_canonical(path, ec);
    if (ec) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, ec.value(), "Cannot resolve [%s]: %s", directory.c_str(),
                                       ec.message().c_str());
    }
    root = path.string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return KeskError();
}

}  // namespace

namespace {

constexpr size_t kBaseNameKept = 64;  // keeps a database's folder name well inside a file name's limit

std::string PlainBaseName(const std::string& root) {
    std::string base = root.substr(root.find_last_of('/') + 1);
    for (char& c : base) {
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        if (!plain) c = '_';
    }
    if (base.empty() || base == "." || base == "..") base = "root";
    return base;
}

std::string PathGuid(const std::string& root) {
    std::string guid;
    I2::Utils::GetObjectGuid(root, false, '/', guid);
    return guid;
}

KeskError NoApplicationFor(unsigned long appType) {
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No index application for application type [%lu]", appType);
}

// The agent's items carry Unix paths: an application that splits paths at another delimiter would
// index each as one name, and the job would commit with nothing a read finds.
KeskError CheckAgentApplication(unsigned long appType) {
    const char delimiter = HostServer::PathDelimiterOf(appType);
    if (delimiter == '\0') return NoApplicationFor(appType);
    if (delimiter == '/') return KeskError();
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 22,
                                   "The application of application type [%lu] does not take the Unix paths the backup "
                                   "agent sends",
                                   appType);
}

// One step of a run done on a thread of its own while the run goes on (the walk, the writing of
// the first log), and awaited where its result is needed. What the step touches is that thread's
// until Await returns, and the caller's after; Await is called by one thread at a time.
class StepAside {
public:
    explicit StepAside(std::function<KeskError()> step) : m_step(std::move(step)) {}
    ~StepAside() {
        if (m_thread.joinable()) m_thread.join();
    }
    StepAside(const StepAside&) = delete;
    StepAside& operator=(const StepAside&) = delete;

    // Starts the step; without a thread to be had, Await does it.
    void Start() {
        try {
            m_thread = std::thread([this] { Do(); });
        } catch (const std::system_error&) {
        }
    }

    // The step's result: waits for it, or does the step, the first time; the same answer after.
    KeskError Await() {
        if (m_thread.joinable()) m_thread.join();
        if (!m_done) Do();
        return m_error;
    }

private:
    void Do() {
        m_error = m_step();
        m_done = true;
    }

    std::function<KeskError()> m_step;
    std::thread m_thread;
    bool m_done = false;  // written by the step's thread, read after it was joined
    KeskError m_error;
};

// The index server a job is played through, made with the job's database (on the first job of a
// directory) and keeping that database open while the job plays (HostServer::OpenJobDatabase).
// Both may be made on a thread of their own from the moment the database is named, so that a
// new database's creation, the longest step before a job's first log can play, waits neither for
// the rest of the job's opening nor for the walk to begin. Start and Await are called by one
// thread at a time; the server is the caller's once Await returned.
class JobServer {
public:
    explicit JobServer(unsigned long appType) : m_appType(appType), m_making([this] { return Make(); }) {}
    JobServer(const JobServer&) = delete;
    JobServer& operator=(const JobServer&) = delete;

    // Names the database to make (prepared's), and with aside starts making it on a thread of its
    // own; otherwise Await makes it. A second call changes nothing.
    void Start(const PreparedBackup& prepared, bool aside) {
        if (m_named) return;
        m_named = true;
        m_dbGroup = prepared.dbGroup;
        m_dbName = prepared.dbName;
        m_viewId = prepared.spec.stream.viewName;
        m_componentId = prepared.spec.stream.componentName;
        if (aside) m_making.Start();
    }

    // The server once its database is made: waits for the making, or makes both here the first
    // time; the same answer after. REQUIRES: Start was called.
    KeskError Await(HostServer*& server) {
        KeskError err = m_making.Await();
        server = m_server.get();
        return err;
    }

    // Ends the server once its making is over: it waits for the workers it handed work to and
    // closes the database it kept open.
    void End() {
        if (m_named) (void)m_making.Await();  // a failed making has nothing to end: its error was told
        m_server.reset();
    }

private:
    KeskError Make() {
        m_server = std::make_unique<HostServer>(m_appType);
        if (!m_server->IsUsable()) return NoApplicationFor(m_appType).Push(IDX_HERE);
        bool created = false;
        KeskError err = m_server->OpenJobDatabase(m_dbGroup, m_dbName, m_viewId, m_componentId, created);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }

    const unsigned long m_appType;
    bool m_named = false;
    std::string m_dbGroup;
    std::string m_dbName;
    std::string m_viewId;
    std::string m_componentId;
    std::unique_ptr<HostServer> m_server;  // made by the making, the caller's after Await
    StepAside m_making;                    // joined before the server it made goes
};

// Closes what earlier runs of the directory left: every job the index holds unfinished is failed
// (an index that does not exist holds none), then the logs of earlier jobs are removed (they were
// kept for a look at a failure).
KeskError CloseEarlierJobs(const BackupOptions& options, const PreparedBackup& prepared, bool indexExists,
                           IndexJobs& jobs) {
    jobs = IndexJobs();
    if (indexExists) {
        HostServer server(options.appType);
        if (!server.IsUsable()) return NoApplicationFor(options.appType).Push(IDX_HERE);
        KeskError err = server.ReadJobs(prepared.dbGroup, prepared.dbName, jobs);
        if (err.IsError()) return err.Push(IDX_HERE);
        for (const IndexJobs::Job& job : jobs.unfinished) {
            err = server.FailJob(prepared.dbGroup, prepared.dbName, job);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(options.home + "/agent/jobs/" + prepared.dbName, ec);
    if (ec) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, ec.value(), "Cannot remove the logs of earlier jobs of [%s]: %s",
                                       prepared.dbName.c_str(), ec.message().c_str());
    }
    return KeskError();
}

}  // namespace

void DatabaseOf(const std::string& root, std::string& dbGroup, std::string& dbName) {
    dbGroup = kBackupSet;
    dbName = PlainBaseName(root).substr(0, kBaseNameKept) + "_" + PathGuid(root);
}

std::string LegacyDatabaseName(const std::string& root) { return PlainBaseName(root) + "_" + PathGuid(root).substr(0, 8); }

std::string SubclientOf(const std::string& root) { return PathGuid(root); }

std::string ClientName() {
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

bool FindDatabase(const std::string& root, unsigned long appType, std::string& dbGroup, std::string& dbName) {
    DatabaseOf(root, dbGroup, dbName);
    I2::IdxCTreeDbManager* manager = I2::IdxCTreeDbManager::Instance();
    if (manager->CheckDbExists(I2::db_params_t(dbGroup, dbName)).IsSuccess()) return true;
    const std::string legacy = LegacyDatabaseName(root);
    if (manager->CheckDbExists(I2::db_params_t(dbGroup, legacy)).IsError()) return false;
    HostServer server(appType);
    bool holds = false;
    // Earlier builds named the subclient of a tree's jobs by its path.
    if (server.HoldsTree(dbGroup, legacy, {SubclientOf(root), root}, holds).IsError() || !holds) return false;
    dbName = legacy;
    return true;
}

namespace {

// A state older than the index's last committed job would have the run compare the tree against
// what an earlier job saw: an item the later job added and that was deleted since would never be
// deleted in the index. The later job's own state, left beside the file by a run killed between
// the job's commit and the state's rename, takes its place; without it the items are dropped, and
// the run is a full job that starts a new cycle.
KeskError CatchUpWithIndex(PreparedBackup& prepared, const IndexJobs& jobs) {
    if (jobs.lastReadableJobId < prepared.state.seenJobId && prepared.state.HasItems()) {
        // A state is put in place only once its job committed: an index without that job was
        // lost or put back from an older copy, and one whose archive files of that job were aged
        // no longer reads its items. Neither holds the items the run would not send again.
        prepared.warnings.push_back("The index of [" + prepared.root + "] does not read the committed job [" +
                                    std::to_string(prepared.state.seenJobId) +
                                    "] that its backup state is of: a full job is run");
        prepared.state.DropItems();
        return KeskError();
    }
    const uint64_t lastCommittedJobId = jobs.lastCommittedJobId;
    if (lastCommittedJobId <= prepared.state.seenJobId) return KeskError();
    bool confirmed = false;
    KeskError err = StagedState::ConfirmStaged(prepared.statePath, lastCommittedJobId, confirmed);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (confirmed) {
        err = prepared.state.Open(prepared.statePath);
        if (err.IsError()) return err.Push(IDX_HERE);
        return KeskError();
    }
    if (!prepared.state.HasItems()) return KeskError();  // a full job already
    prepared.warnings.push_back("The backup state of [" + prepared.root + "] is of job [" +
                                std::to_string(prepared.state.seenJobId) + "], older than the index's last job [" +
                                std::to_string(lastCommittedJobId) + "]: a full job is run");
    prepared.state.DropItems();
    return KeskError();
}

// Everything PrepareBackup does before the walk: the directory's lock, its state and database,
// the earlier jobs closed, and the job's number and spec. With server, a database that does not
// exist yet starts being made there as soon as the directory is known to be one to back up; an
// existing one is left to PlayJob, after its earlier jobs were failed.
KeskError OpenJob(const BackupOptions& options, PreparedBackup& prepared, JobServer* server = nullptr) {
    prepared = PreparedBackup();
    prepared.openedNanos = NanosOf(CLOCK_REALTIME);
    KeskError err = CheckAgentApplication(options.appType);
    if (err.IsSuccess()) err = AbsoluteDirectory(options.directory, prepared.root);
    if (err.IsError()) return err.Push(IDX_HERE);

    std::error_code ec;
    std::filesystem::create_directories(options.home + "/agent", ec);
    err = prepared.lock.Acquire(options.home, prepared.root);
    if (err.IsError()) return err.Push(IDX_HERE);
    prepared.statePath = BackupState::PathFor(options.home, prepared.root);
    err = prepared.state.Open(prepared.statePath);
    if (err.IsError()) {
        prepared.warnings.push_back(err.GetText() + ": a full job is run");
        prepared.state = BackupState();
    } else if (!prepared.state.HoldsOnlyTree(prepared.root)) {
        // Another directory's state: compared against it, the job would delete from the index
        // what lies outside the tree (the folders above it, with everything below them) and
        // leave out what that state saw as it is.
        prepared.warnings.push_back("The backup state [" + prepared.statePath + "] holds items outside [" +
                                    prepared.root + "]: a full job is run");
        prepared.state = BackupState();
    }
    (void)FindDatabase(prepared.root, options.appType, prepared.dbGroup, prepared.dbName);  // none: a new one
    const bool indexExists =
        I2::IdxCTreeDbManager::Instance()->CheckDbExists(I2::db_params_t(prepared.dbGroup, prepared.dbName)).IsSuccess();
    IndexJobs jobs;
    err = CloseEarlierJobs(options, prepared, indexExists, jobs);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = CatchUpWithIndex(prepared, jobs);
    if (err.IsError()) return err.Push(IDX_HERE);
    // A directory that cannot be backed up uses up no job number.
    err = CheckTreeRoot(prepared.root);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (server != nullptr && !indexExists) server->Start(prepared, true);

    // The index's last job counts too, for a state that was lost or is older than the index. The
    // number is saved (SaveJobNumber) before anything of the job is played.
    const uint64_t jobId = std::max(prepared.state.lastJobId, jobs.lastJobId) + 1;
    const bool incremental = prepared.state.HasItems();
    prepared.state.lastJobId = jobId;

    BackupJobSpec& spec = prepared.spec;
    spec.logDirectory = options.home + "/agent/jobs/" + prepared.dbName + "/" + std::to_string(jobId);
    spec.stream.jobId = jobId;
    spec.stream.backupType = incremental ? kIncrementalBackup : kFullBackup;
    spec.stream.appType = static_cast<int64_t>(options.appType);
    spec.stream.subclient = SubclientOf(prepared.root);
    spec.stream.dbGroup = prepared.dbGroup;
    spec.stream.dbName = prepared.dbName;
    spec.stream.clientName = ClientName();
    spec.backupTime = static_cast<int64_t>(I2::Utils::Clock::Now());  // the system's clock, which tests may set
    spec.archiveFileNumber = static_cast<int64_t>(jobId);
    spec.itemsPerLog = options.itemsPerLog;
    return KeskError();
}

// Saves the state before the job with the job's number, so that a job of which anything was played
// never has its number reused, even when it fails.
KeskError SaveJobNumber(const PreparedBackup& prepared) {
    KeskError err = prepared.state.Save(prepared.statePath);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

ScanProgress ScanProgressTo(std::FILE* out) {
    if (out == nullptr) return nullptr;
    return [out](uint64_t seen) {
        std::fprintf(out, "\rscanning: %llu items", static_cast<unsigned long long>(seen));
        std::fflush(out);
    };
}

// The items of a walk on their way from the walking thread to the writing one, a batch at a time:
// the items, and the paths the walk left out, in the walk's order, their paths in one text (each
// thread frees what it made). At most kBatchesAhead wait, so that a walk faster than the writing
// holds a few batches, not the tree; with no thread to be had, the whole walk is handed over before
// the writing starts. The writer stops it when its writing fails, and the walker stops at its next
// batch.
struct ItemBatch {
    struct Walked {
        uint32_t pathAt;
        uint32_t pathLength;
        bool skipped;  // a path left out (SkipFound), not an item
        ItemState item;
    };
    std::string paths;
    std::vector<Walked> items;

    void Put(const std::string& path, ItemState&& item, bool skipped) {
        items.push_back(Walked{static_cast<uint32_t>(paths.size()), static_cast<uint32_t>(path.size()), skipped,
                               std::move(item)});
        paths += path;
    }
};
using ItemHandover = BoundedHandover<ItemBatch>;

constexpr size_t kItemsPerHandover = 256;
constexpr size_t kBatchesAhead = 64;

// Walks the prepared job's tree on a thread of its own while this one writes the job as the items
// come, comparing them with what the previous job saw as it goes (read a folder at a time from the
// directory's state) and writing the directory's next state beside the old one (prepared.staged,
// staged by PlayJob before the job's commit): neither the tree nor the previous state is ever held
// whole. The first logs are written, and played, while the walk goes on.
KeskError WalkAndWriteJob(PreparedBackup& prepared, const ScanProgress& progress, const LogWritten& written) {
    const Clock::time_point start = Clock::now();
    prepared.scan = TreeScan();
    TreeScan walked;  // the walker's problems and skipped paths
    KeskError walkErr;
    auto handover = std::make_unique<ItemHandover>(kBatchesAhead);
    prepared.walkStartNanos = WalkStart(prepared.openedNanos);
    auto walk = [&prepared, &progress, &walked, &walkErr, &handover] {
        ItemBatch batch;
        const ItemFound found = [&handover, &batch](std::string&& path, ItemState&& item) {
            batch.Put(path, std::move(item), false);
            if (batch.items.size() < kItemsPerHandover) return true;
            const bool going = handover->Give(std::move(batch));
            batch = ItemBatch();
            batch.items.reserve(kItemsPerHandover);
            return going;
        };
        const SkipFound skipped = [&batch](const std::string& path) { batch.Put(path, ItemState(), true); };
        walkErr = WalkTree(prepared.root, walked, found, progress, prepared.state.records.get(),
                           prepared.state.walkStartNanos, skipped);
        if (!batch.items.empty()) handover->Give(std::move(batch));  // false only when the writer stopped
        handover->Close();
    };
    std::thread walker;
    try {
        walker = std::thread(walk);
    } catch (const std::system_error&) {
        handover = std::make_unique<ItemHandover>(ItemHandover::kUnbounded);
        walk();  // no thread to be had: the whole walk is handed over before the writing starts
    }

    prepared.staged = std::make_unique<StagedState>();
    StagedState& staged = *prepared.staged;
    PreviousItems previous(prepared.state.records);
    JobWriter writer(
        prepared.spec, [&previous](std::string& path, ItemState& item) { return previous.Next(path, item); },
        prepared.job, written, [&staged](const std::string& path, const ItemState& item) { return staged.Add(path, item); });
    KeskError err = staged.Begin(prepared.spec.stream.jobId, prepared.statePath, prepared.walkStartNanos);
    if (err.IsSuccess()) err = writer.Start();
    ItemBatch batch;
    std::string path;
    while (err.IsSuccess() && handover->Take(batch)) {
        for (ItemBatch::Walked& entry : batch.items) {
            path.assign(batch.paths, entry.pathAt, entry.pathLength);
            if (entry.skipped) {
                writer.Skipped(path);
                continue;
            }
            err = writer.Add(path, entry.item);
            if (err.IsError()) break;
        }
    }
    if (err.IsError()) handover->Stop();
    if (walker.joinable()) walker.join();
    prepared.scanSeconds = SecondsSince(start);
    prepared.scan.problems = std::move(walked.problems);
    prepared.scan.skipped = std::move(walked.skipped);
    if (err.IsSuccess()) err = walkErr;
    if (err.IsSuccess()) err = writer.Finish();
    // A record that could be read when the state was opened and not now: the job did not see what
    // the previous one saw, so it must not commit.
    if (err.IsSuccess() && previous.Damaged()) {
        err = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unreadable backup state [%s]", prepared.statePath.c_str());
    }
    prepared.itemsInTree = writer.ItemsInTree();
    prepared.writeSeconds = SecondsSince(start);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// PlayBackup's work. With walkHere the tree is walked and the job written here, each log queued as
// soon as it is closed, as an index server plays an agent's logs while the agent goes on: the
// index plays the first logs while the tree's later folders are walked and written. A job whose
// writing fails stays open in the index with the logs it played, as a killed run's does, and the
// next run fails it. The directory's new state is written beside the old one while the last logs
// play, before the job's commit is asked for, and takes the old one's place once the job committed.
KeskError PlayJob(const BackupOptions& options, PreparedBackup& prepared, BackupResult& result, JobServer& job,
                  bool walkHere) {
    const TreeLock lock = std::move(prepared.lock);  // the directory is free again once its job has ended
    struct EndServer {
        JobServer& job;
        ~EndServer() { job.End(); }
    } const endServer{job};  // before the lock goes
    result.root = prepared.root;
    result.dbName = prepared.dbName;
    result.jobId = prepared.spec.stream.jobId;
    result.incremental = prepared.spec.stream.backupType == kIncrementalBackup;

    // A walked job's database is made (unless OpenJob began making it), and its number saved, while
    // the walk begins; its first log waits for both. A prepared job's number was saved before its walk.
    HostServer* server = nullptr;
    StepAside jobNumber([&prepared, walkHere] { return walkHere ? SaveJobNumber(prepared) : KeskError(); });
    KeskError err;
    job.Start(prepared, walkHere);
    if (walkHere) {
        jobNumber.Start();
    } else {
        err = job.Await(server);
    }
    if (err.IsError()) return err.Push(IDX_HERE);

    const KeskMessageBase stream = I2::ActionLogCommands::MakeStreamInfo(prepared.spec.stream);
    EvLogCapture capture;
    // What the directory's state becomes once the job commits (prepared.staged, written as the job
    // was): staged whole before the job's commit is asked for, so that a run killed once the job
    // committed leaves it for the next run to put in place (StagedState::ConfirmStaged).
    {
        std::atomic<uint64_t> scanned{0};
        PlaybackProgress progress(options.progress, prepared.dbName, walkHere ? 0 : prepared.job.logPaths.size(),
                                  walkHere ? &scanned : nullptr);
        IndexWaitWatch watch(
            [&dbName = prepared.dbName] { return I2::IdxCTreeDbManager::Instance()->GetLogsToPlay(dbName); },
            [&dbName = prepared.dbName] { return I2::IdxCTreeDbManager::Instance()->GetLogsCounted(dbName); });
        // Called by the job writer's own thread while the job is walked and written, and by this
        // one only once the writer is done with it: the server is driven by one thread at a time.
        // When the index was handed its first log: set by the thread that queues the logs, read
        // once the writer is done with them.
        std::optional<Clock::time_point> firstLogHanded;
        auto queue = [&job, &stream, &jobNumber, &watch, &firstLogHanded](const std::string& log) {
            HostServer* server = nullptr;
            KeskError err = job.Await(server);
            if (err.IsSuccess()) err = jobNumber.Await();
            if (err.IsSuccess()) {
                watch.Queuing();
                if (!firstLogHanded) firstLogHanded = Clock::now();
                err = server->QueuePlayback(HostServer::kPlaybackOfLog, log, stream);
            }
            if (err.IsSuccess()) watch.Queued();
            if (err.IsSuccess()) StopHereForTests("log-queued");
            return err;
        };
        if (walkHere) {
            ScanProgress counted;
            if (options.progress != nullptr) counted = [&scanned](uint64_t seen) { scanned = seen; };
            // A log is handed on early while the index plays its last one, so that the next is
            // there when it is done rather than written while it idles. Before its first log is
            // queued the index waits for its database, not for a log.
            prepared.spec.indexIsIdle = [&watch] { return watch.IndexOnItsLastLog(); };
            err = WalkAndWriteJob(prepared, counted, queue);
            prepared.spec.indexIsIdle = nullptr;  // it reads this call's count
            // The writer is done with the server: a job whose writing failed before its first log
            // still waits here for its database and its number.
            const KeskError made = job.Await(server);
            const KeskError saved = jobNumber.Await();
            if (err.IsSuccess()) err = made;
            if (err.IsSuccess()) err = saved;
        } else {
            for (const std::string& log : prepared.job.logPaths) {
                err = queue(log);
                if (err.IsError()) break;
            }
        }
        // A state that cannot be written leaves the job uncommitted, for the next run to fail: a
        // committed job without its state would have the next run compare against an older one.
        if (err.IsSuccess() && !prepared.staged) {
            err = FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No backup state written for [%s]", prepared.statePath.c_str());
        }
        if (err.IsSuccess()) err = prepared.staged->Stage();
        if (err.IsSuccess()) StopHereForTests("state-staged");
        // The job-commit file names the job's last log, so it may overtake the logs in its own lane.
        if (err.IsSuccess()) err = server->QueuePlayback(HostServer::kPlaybackOfJobCommitFile, prepared.job.jobCommitPath, stream);
        const Clock::time_point agentDone = Clock::now();
        HostServer::WaitForWorkers();
        if (firstLogHanded) {
            result.indexSeconds = SecondsSince(*firstLogHanded);
            result.indexAfterWalkSeconds = SecondsSince(agentDone);
        }
    }
    result.itemsInTree = prepared.itemsInTree;
    result.problems = prepared.scan.problems;
    result.itemsSent = prepared.job.itemsAdded + prepared.job.itemsDeleted;
    result.logs = prepared.job.logPaths.size();
    result.playbackErrors = ErrorLinesOf(capture);
    if (err.IsError()) return err.Push(IDX_HERE);

    const JobOutcome outcome = HostServer::OutcomeOf(prepared.dbName, result.jobId);
    if (outcome != JobOutcome::kCommitted) {
        const char* what = outcome == JobOutcome::kFailed ? "the job failed" : "the job is still open";
        std::string reason = what;
        const std::string failure = FailureLine(capture, result.playbackErrors);
        if (!failure.empty()) reason += ": " + failure;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Job [%llu] was not committed: %s",
                                       static_cast<unsigned long long>(result.jobId), reason.c_str());
    }
    result.committed = true;

    // The index closes, copying in what is left of its write-ahead log and removing it, while the
    // state is put in place and the job's logs removed.
    StepAside closing([server] {
        server->CloseKeptDatabase();
        return KeskError();
    });
    closing.Start();
    StopHereForTests("job-committed");
    // What the run saw becomes the state.
    err = prepared.staged->PutInPlace();
    if (err.IsError()) return err.Push(IDX_HERE);
    StopHereForTests("state-in-place");
    std::error_code ec;
    std::filesystem::remove_all(prepared.spec.logDirectory, ec);  // a leftover folder only costs space
    return KeskError();
}

}  // namespace

KeskError PrepareBackup(const BackupOptions& options, PreparedBackup& prepared) {
    KeskError err = OpenJob(options, prepared);
    if (err.IsSuccess()) err = SaveJobNumber(prepared);
    if (err.IsSuccess()) err = WalkAndWriteJob(prepared, ScanProgressTo(options.progress), nullptr);
    if (options.progress != nullptr) std::fprintf(options.progress, "\n");
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError PlayBackup(const BackupOptions& options, PreparedBackup& prepared, BackupResult& result) {
    result.warnings = prepared.warnings;
    JobServer job(options.appType);
    return PlayJob(options, prepared, result, job, false);
}

KeskError RunBackup(const BackupOptions& options, BackupResult& result) {
    PreparedBackup prepared;
    return RunBackup(options, prepared, result);
}

KeskError RunBackup(const BackupOptions& options, PreparedBackup& prepared, BackupResult& result) {
    const Clock::time_point start = Clock::now();
    result = BackupResult();
    // The job's reads of its index (its jobs, the commit's) go through their page caches, as its
    // writes do: each connection's memory map of a large index counted again in the process's
    // memory. Reads after the backup map the file again.
    struct UnmappedReads {
        UnmappedReads() { I2::MapIndexReaders(false); }
        ~UnmappedReads() { I2::MapIndexReaders(true); }
    } const unmapped;
    // The library's pools start while the job is opened, rather than when its first log is queued.
    StepAside workers([] {
        HostServer::StartWorkers();
        return KeskError();
    });
    workers.Start();
    JobServer job(options.appType);
    KeskError err = OpenJob(options, prepared, &job);
    result.warnings = prepared.warnings;
    if (err.IsSuccess()) err = PlayJob(options, prepared, result, job, true);
    result.seconds = SecondsSince(start);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

std::string SummaryLine(const BackupResult& result) {
    const double rate = result.seconds > 0 ? static_cast<double>(result.itemsSent) / result.seconds : 0.0;
    char line[512];
    std::snprintf(line, sizeof(line),
                  "job %llu (%s) of [%s]: %llu items in %.2f s, %.0f items/s (%llu in the tree, %llu logs played and "
                  "committed in %.2f s, %.2f s after the walk)",
                  static_cast<unsigned long long>(result.jobId), result.incremental ? "incremental" : "full",
                  result.root.c_str(), static_cast<unsigned long long>(result.itemsSent), result.seconds, rate,
                  static_cast<unsigned long long>(result.itemsInTree), static_cast<unsigned long long>(result.logs),
                  result.indexSeconds, result.indexAfterWalkSeconds);
    return line;
}

}  // namespace IdxHost
