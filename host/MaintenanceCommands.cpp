#include "MaintenanceCommands.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HostServer.h"
#include "ReadCommand.h"
#include "TreeLock.h"
#include "base/Clock.h"
#include "base/EvLogSink.h"
#include "base/KeskDirectory.h"
#include "core/IdxAppFactory.h"
#include "core/IdxCTreeApp.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/LogManagerOutbox.h"
#include "idxclient/VelmarCallHelper.h"
#include "indexdb/FSView.h"
#include "indexdb/FSViewRules.h"
#include "indexdb/IndexStore.h"
#include "messages/MessageClasses.h"
#include "reports/JobStatsFile.h"
#include "reports/JobStatsRecord.h"
#include "requests/MaintenanceRequests.h"

namespace IdxHost {

namespace {

// The index server's client name as the host's maintenance requests give it.
constexpr const char* kServerClientName = "idxhost";

// A job number of the host's own maintenance work (compaction, validation), one of this run's own:
// the time in seconds above the process id (below 2^22), so that two runs, in one second or not,
// never share a job's work folder or lock, and far above the backup jobs' numbers, which count
// from 1.
int64_t MaintenanceJobId() {
    constexpr int kProcessIdBits = 22;
    return (static_cast<int64_t>(I2::Utils::Clock::Now()) << kProcessIdBits) |
           (static_cast<int64_t>(::getpid()) & ((int64_t{1} << kProcessIdBits) - 1));
}

// What every maintenance command starts from: the index of options.path, its directory and its
// database parameters, and a server of the application type.
struct MaintenanceTarget {
    ReadTarget target;
    std::string dbDir;
    I2::db_params_t params;
    std::unique_ptr<HostServer> server;
};

// Whether a command reads paths of the index, and so needs a view of it: aging, compaction and
// validation also work on an index that has none (emptied by aging and compaction).
enum class Reach { kIndex, kPaths };

// false, with why printed, when the index or the application is missing.
bool Prepare(const MaintenanceOptions& options, const char* command, Reach reach, MaintenanceTarget& run,
             std::FILE* err) {
    const KeskError found = reach == Reach::kPaths ? FindReadTarget(options.home, options.path, run.target, options.appType)
                                       : FindIndexTarget(options.home, options.path, run.target, options.appType);
    if (found.IsError()) {
        std::fprintf(err, "idxhost: %s failed: error %d: %s\n", command, found.GetErrNo(), found.GetText().c_str());
        return false;
    }
    run.dbDir = options.home + "/" + run.target.dbGroup + "/" + run.target.dbName;
    run.params = I2::db_params_t(run.target.dbGroup, run.target.dbName);
    run.server = std::make_unique<HostServer>(options.appType);
    if (run.server->IsUsable()) return true;
    std::fprintf(err, "idxhost: %s failed: no index application for application type [%lu]\n", command,
                 options.appType);
    return false;
}

void PrintServerErrors(const std::vector<std::string>& lines, std::FILE* err) {
    for (const std::string& line : lines) std::fprintf(err, "index server: %s\n", line.c_str());
}

// Hands request to its handler and waits for every worker it started; the handler's refusal, else
// success.
KeskError SendAndWait(HostServer& server, std::unique_ptr<KeskMessageBase> request) {
    KeskError sent = server.SendRequest(std::move(request));
    HostServer::WaitForWorkers();
    return sent;
}

Indexing::DbProps PropsOf(const std::string& dbDir) {
    Indexing::DbProps props;
    (void)I2::Utils::ReadDbPropsFromDisk(dbDir, props);  // unreadable: the defaults, as for a new index
    return props;
}

// The jobs the job-statistics report of the database marks invalid.
std::set<uint64_t> InvalidJobs(const std::string& dbDir) {
    std::set<uint64_t> jobs;
    std::ifstream in(dbDir + "/" + I2::JobStatsFile::kFileName);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        I2::JobStatsRecord record;
        if (record.Parse(line).IsError()) continue;
        if ((record.GetStatus() & I2::JobStatsFile::kStatusJobInvalid) != 0) jobs.insert(record.GetJobId());
    }
    return jobs;
}

std::string JoinNumbers(const std::set<uint64_t>& numbers) {
    std::string text;
    for (const uint64_t number : numbers) text += (text.empty() ? "" : ", ") + std::to_string(number);
    return text.empty() ? "none" : text;
}

// The bytes of the index file and of its write-ahead log (what is committed and not copied in yet).
uint64_t IndexBytes(const std::string& dbDir) {
    uint64_t bytes = 0;
    std::error_code error;
    for (const char* suffix : {"", "-wal"}) {
        const uintmax_t size = std::filesystem::file_size(dbDir + "/" + I2::IndexStore::kFileName + suffix, error);
        if (!error) bytes += size;
    }
    return bytes;
}

// The file-system view of a component the index holds; never made: a read of a component the
// properties list but the file lacks would otherwise write it, and hide the loss.
KeskError OpenExistingFsView(I2::IdxFSApp& app, const std::string& viewId, const std::string& componentId,
                             I2::FSView*& view) {
    I2::DbView* opened = nullptr;
    KeskError err = app.OpenDbView(viewId, componentId, opened, false);
    if (err.IsError()) return err.Push(IDX_HERE);
    view = I2::SafeCastDbView<I2::FSView>(opened, I2::kDbViewFS);
    if (view != nullptr) return KeskError();
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] component [%s] is no file-system view", viewId.c_str(),
                                   componentId.c_str());
}

// A file-system application of appType (created owns it) with the database of params open to read.
KeskError OpenToRead(unsigned long appType, const I2::db_params_t& params, std::unique_ptr<I2::IdxCTreeApp>& created,
                     I2::IdxFSApp*& app) {
    created.reset(I2::CreateIdxCTreeApp(appType));
    app = dynamic_cast<I2::IdxFSApp*>(created.get());
    if (app == nullptr)
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No file-system application to read [%s]", params.dbName.c_str());
    KeskError err = app->OpenDb(params, I2::DBMODE_READ);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// The version rows of every file-system component of the database.
KeskError CountVersions(unsigned long appType, const I2::db_params_t& params, const std::string& dbDir,
                        int64_t& versions) {
    versions = 0;
    std::unique_ptr<I2::IdxCTreeApp> created;
    I2::IdxFSApp* app = nullptr;
    KeskError err = OpenToRead(appType, params, created, app);
    if (err.IsError()) return err.Push(IDX_HERE);
    const Indexing::DbProps props = PropsOf(dbDir);
    for (Indexing::DbView::CRef view : props.get(Indexing::DbProps::kViews)) {
        const std::string viewId = view.get(Indexing::DbView::kViewId);
        if (!app->IsFsView(viewId)) continue;
        for (Indexing::DbComponent::CRef component : view.get(Indexing::DbView::kComponents)) {
            I2::FSView* fsView = nullptr;
            err = OpenExistingFsView(*app, viewId, component.get(Indexing::DbComponent::kComponentId), fsView);
            int64_t rows = 0;
            if (err.IsSuccess()) {
                err = fsView->GetStore()->QueryInt("SELECT count(*) FROM " + fsView->GetVersionTable()->GetTableName(),
                                                   {}, rows);
            }
            if (err.IsError()) break;
            versions += rows;
        }
        if (err.IsError()) break;
    }
    (void)app->CloseDb();  // read only: nothing to lose
    return err.IsError() ? err.Push(IDX_HERE) : KeskError();
}

// Each broken rule of each file-system component, with how many rows break it: "rule [...] in
// view [...] component [...]: N rows".
KeskError DescribeBrokenRules(unsigned long appType, const I2::db_params_t& params, const std::string& dbDir,
                              std::vector<std::string>& lines) {
    lines.clear();
    std::unique_ptr<I2::IdxCTreeApp> created;
    I2::IdxFSApp* app = nullptr;
    KeskError err = OpenToRead(appType, params, created, app);
    if (err.IsError()) return err.Push(IDX_HERE);
    I2::CommonView* common = nullptr;
    err = app->OpenCommonView(common);
    const Indexing::DbProps props = PropsOf(dbDir);
    for (Indexing::DbView::CRef view : props.get(Indexing::DbProps::kViews)) {
        const std::string viewId = view.get(Indexing::DbView::kViewId);
        if (err.IsError() || !app->IsFsView(viewId)) continue;
        for (Indexing::DbComponent::CRef component : view.get(Indexing::DbView::kComponents)) {
            const std::string componentId = component.get(Indexing::DbComponent::kComponentId);
            I2::FSView* fsView = nullptr;
            const KeskError opened = OpenExistingFsView(*app, viewId, componentId, fsView);
            if (opened.IsError()) {
                lines.push_back("view [" + viewId + "] component [" + componentId +
                                "] unreadable: " + opened.GetText());
                continue;
            }
            std::map<std::string, uint64_t> rows;
            err = I2::WalkFSViewRuleBreaches(*fsView, nullptr, [&rows](const I2::FSViewRuleBreach& breach) {
                ++rows[breach.rule];
                return true;
            });
            if (err.IsError()) break;
            for (const auto& [rule, count] : rows) {
                lines.push_back("rule [" + rule + "] in view [" + viewId + "] component [" + componentId +
                                "]: " + std::to_string(count) + (count == 1 ? " row" : " rows"));
            }
        }
    }
    (void)app->CloseDb();  // read only: nothing to lose
    return err.IsError() ? err.Push(IDX_HERE) : KeskError();
}

// The host plays the management server, which marks the index whose pruning it manages so that a
// compaction computes a prune time and drops the rows of archive files aged before it.
constexpr int64_t kDbStatePrunable = 2;
KeskError MarkPrunable(const I2::db_params_t& params) {
    I2::IdxCTreeDbManager* manager = I2::IdxCTreeDbManager::Instance();
    Indexing::DbProps props;
    KeskError err = manager->ReadDbProps(params, props);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (props.get(Indexing::DbProps::kDbState) == kDbStatePrunable) return KeskError();
    props.set(Indexing::DbProps::kDbState, kDbStatePrunable);
    err = manager->FlushDbProps(params, props);
    return err.IsError() ? err.Push(IDX_HERE) : KeskError();
}

// Whether some captured line's text holds needle; its text in line.
bool FindLine(const EvLogCapture& capture, const std::string& needle, std::string& line) {
    for (const std::string& text : capture.Texts()) {
        if (text.find(needle) == std::string::npos) continue;
        line = text;
        return true;
    }
    return false;
}

// The first job that keeps its archive files when the newest keep committed jobs are kept: the
// full job that starts the cycle of the oldest of them. An incremental job's reads count on every
// job of its cycle before it, back to the cycle's full job: aging one of those would take from
// the kept backups the items they did not send again. With keep 0 every job ages; with keep at least the
// number of jobs, none.
uint64_t FirstJobKept(const std::map<uint64_t, HostServer::CommittedJob>& jobs, uint32_t keep) {
    if (keep == 0) return UINT64_MAX;
    if (keep >= jobs.size()) return 0;
    auto kept = std::prev(jobs.end(), static_cast<std::ptrdiff_t>(keep));
    while (kept != jobs.begin() && !kept->second.full) --kept;
    return kept->first;
}

}  // namespace

CompactionEnd ReadCompactionEnd(const EvLogCapture& capture, size_t callsBefore) {
    // The worker tells the management server how the compaction ended; a worker that found the
    // index not due, or could not read its properties, tells nothing.
    int64_t status = -1;
    const std::vector<I2::Utils::VelmarCallHelper::Call> calls =
        I2::Utils::VelmarCallHelper::Instance(false)->GetCalls();
    for (size_t at = callsBefore; at < calls.size(); ++at) {
        if (calls[at].kind == I2::Utils::VelmarCallHelper::kCompactionStatus) status = calls[at].value;
    }
    // The compaction itself reports success whatever became of its run once the index was open;
    // its log tells why it stopped. A database that does not exist has no properties to read.
    CompactionEnd end;
    if (FindLine(capture, "Unable to compact DB [", end.line) || FindLine(capture, "Compaction failed for Db [", end.line) ||
        FindLine(capture, "as we are unable to read db properties", end.line)) {
        end.kind = CompactionEnd::kFailed;
    } else if (status == 0) {
        end = {CompactionEnd::kFailed, "The compaction was refused"};
    } else if (status != -1 && FindLine(capture, "Size of db [", end.line)) {
        end = {CompactionEnd::kCompacted, ""};
    }
    return end;
}

int RunAge(const MaintenanceOptions& options, std::FILE* out, std::FILE* err) {
    MaintenanceTarget run;
    if (!Prepare(options, "age", Reach::kIndex, run, err)) return 1;
    // A backup of the tree that runs now reads from the jobs of its cycle before it: aged under it,
    // its backup and every later one would list only what each sent. The backup's own lock keeps
    // one from starting until the aging is done.
    TreeLock backups;
    KeskError locked = KeskDirectory::Create(options.home + "/agent", true);
    if (locked.IsSuccess()) locked = backups.Acquire(options.home, run.target.root);
    if (locked.IsError()) {
        std::fprintf(err, "idxhost: age failed: error %d: %s (a running backup reads from the jobs aging would take)\n",
                     locked.GetErrNo(), locked.GetText().c_str());
        return 1;
    }
    std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(options.appType));
    EvLogCapture capture;
    // The archive files the index knows, and which committed job each belongs to.
    std::unique_ptr<Indexing::AfileTobackupSetGUID> list(
        IdxTest::NewDataAgingRequest(run.target.dbGroup, run.target.dbName, static_cast<int64_t>(options.appType)));
    KeskError failure = app->GetAfileNumList(list.get());
    std::map<uint64_t, HostServer::CommittedJob> jobs;
    if (failure.IsSuccess()) failure = run.server->ReadCommittedJobs(run.target.dbGroup, run.target.dbName, jobs);
    if (failure.IsError()) {
        std::fprintf(err, "idxhost: age failed: error %d: %s\n", failure.GetErrNo(), failure.GetText().c_str());
        PrintServerErrors(ErrorLinesOf(capture), err);
        return 1;
    }
    const std::vector<int64_t> known = list->get(Indexing::AfileTobackupSetGUID::kAfileNumbers);
    const std::set<int64_t> inIndex(known.begin(), known.end());
    const uint64_t firstKept = FirstJobKept(jobs, options.keep);
    std::vector<int64_t> toAge;
    std::set<uint64_t> agedJobs;
    for (const auto& [jobId, job] : jobs) {
        if (jobId >= firstKept) break;
        agedJobs.insert(jobId);
        for (const int64_t number : job.afileNumbers) {
            if (inIndex.count(number) != 0) toAge.push_back(number);
        }
    }
    if (toAge.empty()) {
        std::fprintf(out,
                     "aged 0 archive files: each of the %zu committed jobs of [%s] is among the newest %u or in a "
                     "cycle they read from\n",
                     jobs.size(), options.path.c_str(), options.keep);
        return 0;
    }

    const int64_t agedBefore = PropsOf(run.dbDir).get(Indexing::DbProps::kAfilesAgedSinceCompaction);
    const std::set<uint64_t> invalidBefore = InvalidJobs(run.dbDir);
    failure = SendAndWait(*run.server,
                          std::unique_ptr<KeskMessageBase>(IdxTest::NewDataAgingRequest(
                              run.target.dbGroup, run.target.dbName, static_cast<int64_t>(options.appType), toAge)));
    int64_t code = 0;
    std::string text;
    if (failure.IsSuccess() && FirstErrorAnswer(run.server->SentMessages(), code, text)) {
        failure = FXErrorUtil::ErrorErrNo(IDX_HERE, static_cast<int>(code), "The data aging answered error [%lld]",
                                          static_cast<long long>(code));
    }
    if (failure.IsError()) {
        std::fprintf(err, "idxhost: age failed: error %d: %s\n", failure.GetErrNo(), failure.GetText().c_str());
        PrintServerErrors(ErrorLinesOf(capture), err);
        return 1;
    }
    // What the aging did, as the index tells it: the count it keeps for the next compaction and the
    // jobs its report marks invalid.
    const int64_t aged = PropsOf(run.dbDir).get(Indexing::DbProps::kAfilesAgedSinceCompaction) - agedBefore;
    std::set<uint64_t> madeInvalid;
    for (const uint64_t job : InvalidJobs(run.dbDir)) {
        if (invalidBefore.count(job) == 0) madeInvalid.insert(job);
    }
    std::fprintf(out, "aged %lld archive files of jobs %s; jobs made invalid: %s\n", static_cast<long long>(aged),
                 JoinNumbers(agedJobs).c_str(), JoinNumbers(madeInvalid).c_str());
    return 0;
}

int RunCompact(const MaintenanceOptions& options, std::FILE* out, std::FILE* err) {
    MaintenanceTarget run;
    if (!Prepare(options, "compact", Reach::kIndex, run, err)) return 1;
    // The index file holds the whole index once its log is copied in: the sizes compare files.
    I2::IndexStore::CloseAllIdle();
    const uint64_t bytesBefore = IndexBytes(run.dbDir);
    int64_t versionsBefore = 0;
    KeskError counted = CountVersions(options.appType, run.params, run.dbDir, versionsBefore);

    EvLogCapture capture;
    KeskError marked = MarkPrunable(run.params);
    if (marked.IsError()) {
        std::fprintf(err, "idxhost: compact failed: error %d: %s\n", marked.GetErrNo(), marked.GetText().c_str());
        return 1;
    }
    const size_t callsBefore = I2::Utils::VelmarCallHelper::Instance(false)->GetCalls().size();
    KeskError failure = SendAndWait(
        *run.server, std::unique_ptr<KeskMessageBase>(IdxTest::NewCompactRequest(
                         run.target.dbGroup, run.target.dbName, static_cast<int64_t>(options.appType),
                         MaintenanceJobId(), kServerClientName, options.force)));
    const CompactionEnd end = ReadCompactionEnd(capture, callsBefore);
    if (failure.IsSuccess() && end.kind == CompactionEnd::kFailed) {
        failure = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "%s", end.line.c_str());
    }
    if (failure.IsError()) {
        std::fprintf(err, "idxhost: compact of [%s] refused: %s\n", options.path.c_str(), failure.GetText().c_str());
        PrintServerErrors(ErrorLinesOf(capture), err);
        return 1;
    }
    if (end.kind == CompactionEnd::kNotDue) {
        std::fprintf(out,
                     "not compacted: [%s] is not due (compacted recently or too few archive files aged); "
                     "--force compacts it anyway\n",
                     options.path.c_str());
        return 0;
    }
    I2::IndexStore::CloseAllIdle();
    const uint64_t bytesAfter = IndexBytes(run.dbDir);
    int64_t versionsAfter = 0;
    if (counted.IsSuccess()) counted = CountVersions(options.appType, run.params, run.dbDir, versionsAfter);
    const std::string pruned =
        counted.IsSuccess() ? std::to_string(versionsBefore - versionsAfter) : "(uncounted: " + counted.GetText() + ")";
    std::fprintf(out, "compacted [%s] (%s): index file %llu -> %llu bytes; versions pruned: %s\n", options.path.c_str(),
                 options.force ? "forced" : "due", static_cast<unsigned long long>(bytesBefore),
                 static_cast<unsigned long long>(bytesAfter), pruned.c_str());
    return 0;
}

int RunValidate(const MaintenanceOptions& options, std::FILE* out, std::FILE* err) {
    MaintenanceTarget run;
    if (!Prepare(options, "validate", Reach::kIndex, run, err)) return 1;
    std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(options.appType));
    EvLogCapture capture;
    // The corruption check first: a component the file lacks, or a row naming what is not there,
    // would otherwise fail the validation before it says which rule broke.
    const KeskError corrupt = app->IsDbCorrupt(run.params, false, false);
    app.reset();
    const int64_t appType = static_cast<int64_t>(options.appType);
    const int64_t jobId = MaintenanceJobId();
    KeskError failure =
        SendAndWait(*run.server, std::unique_ptr<KeskMessageBase>(IdxTest::NewValidateDbRequest(
                                     run.target.dbGroup, run.target.dbName, appType, jobId, IdxTest::kValidateStart)));
    int64_t status = -1;
    int64_t brokenRules = 0;
    std::string message;
    for (const KeskMessageBase& answer : run.server->SentMessages()) {
        if (answer.getTagID() != Indexing::ValidateDbResp::kClassHash) continue;
        Indexing::ValidateDbResp::CRef reply(answer);
        status = reply.get(Indexing::ValidateDbResp::kStatus);
        brokenRules = reply.get(Indexing::ValidateDbResp::kResultCount);
        message = reply.get(Indexing::ValidateDbResp::kMessage);
    }
    // The validation's entry goes, so that the next validation of the index starts afresh.
    (void)SendAndWait(*run.server,
                      std::unique_ptr<KeskMessageBase>(IdxTest::NewValidateDbRequest(
                          run.target.dbGroup, run.target.dbName, appType, jobId, IdxTest::kValidateClean)));
    if (failure.IsSuccess() && status != 3) {
        failure = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The validation was not carried out: %s",
                                          status == -1 ? "no answer" : message.c_str());
    }
    if (failure.IsError() && corrupt.IsSuccess()) {
        std::fprintf(err, "idxhost: validate failed: error %d: %s\n", failure.GetErrNo(), failure.GetText().c_str());
        PrintServerErrors(ErrorLinesOf(capture), err);
        return 1;
    }
    if (corrupt.IsSuccess() && brokenRules == 0) {
        std::fprintf(out, "sound\n");
        return 0;
    }
    std::fprintf(out, "broken: [%s]\n", options.path.c_str());
    if (corrupt.IsError()) std::fprintf(out, "corruption check: %s\n", corrupt.GetText().c_str());
    std::vector<std::string> lines;
    const KeskError described = DescribeBrokenRules(options.appType, run.params, run.dbDir, lines);
    for (const std::string& rule : lines) std::fprintf(out, "%s\n", rule.c_str());
    if (described.IsError()) std::fprintf(out, "rules unread: %s\n", described.GetText().c_str());
    return 1;
}

int RunErase(const MaintenanceOptions& options, std::FILE* out, std::FILE* err) {
    MaintenanceTarget run;
    if (!Prepare(options, "erase", Reach::kPaths, run, err)) return 1;
    // The management server takes the lowered usage of the backup set.
    I2::Utils::VelmarCallHelper* managementServer = I2::Utils::VelmarCallHelper::Instance(false);
    App::GenericEntityResponse accepted;
    accepted.set(App::GenericEntityResponse::kErrorCode, 0);
    managementServer->SetStandingAnswer(App::FSBackupSetUsage::kClassHash, accepted);
    const size_t requestsBefore = managementServer->GetRequests().size();
    const size_t answersBefore = I2::LogManagerOutbox::Instance()->GetMessages().size();

    // Versions strictly older than the erase time go: by default every version backed up before
    // this command, its own second included.
    const int64_t eraseTime =
        options.before == MaintenanceOptions::kNow ? static_cast<int64_t>(I2::Utils::Clock::Now()) + 1 : options.before;
    const int64_t transactionId = PropsOf(run.dbDir).get(Indexing::DbProps::kLastLiveUpdateTransactionId) + 1;
    EvLogCapture capture;
    KeskError failure = SendAndWait(
        *run.server, std::unique_ptr<KeskMessageBase>(IdxTest::NewLiveUpdateEraseRequest(
                         run.target.dbGroup, run.target.dbName, static_cast<int64_t>(options.appType),
                         transactionId, {options.path}, eraseTime)));
    // The transaction's answer goes to the log manager; a transaction that failed answers nothing.
    bool done = false;
    const std::vector<KeskMessageBase> answers = I2::LogManagerOutbox::Instance()->GetMessages();
    for (size_t at = answersBefore; at < answers.size(); ++at) {
        if (answers[at].getTagID() != Indexing::IdxLiveUpdateResp::kClassHash) continue;
        Indexing::IdxLiveUpdateResp::CRef answer(answers[at]);
        if (answer.get(Indexing::IdxLiveUpdateResp::kTransactionId) == transactionId &&
            answer.get(Indexing::IdxLiveUpdateResp::kStatus) == 1) {
            done = true;
        }
    }
    if (failure.IsSuccess() && !done) {
        failure = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The live update [%lld] of [%s] did not complete",
                                          static_cast<long long>(transactionId), options.path.c_str());
    }
    if (failure.IsError()) {
        std::fprintf(err, "idxhost: erase failed: error %d: %s\n", failure.GetErrNo(), failure.GetText().c_str());
        PrintServerErrors(ErrorLinesOf(capture), err);
        return 1;
    }
    int64_t freed = 0;
    const std::vector<KeskMessageBase> requests = managementServer->GetRequests();
    for (size_t at = requestsBefore; at < requests.size(); ++at) {
        if (requests[at].getTagID() != App::FSBackupSetUsage::kClassHash) continue;
        App::FSBackupSetUsage::CRef usage(requests[at]);
        if (usage.get(App::FSBackupSetUsage::kKind) != 0) freed -= usage.get(App::FSBackupSetUsage::kBytes);
    }
    std::fprintf(out, "erased %zu items of [%s] backed up before %s; space freed: %lld bytes\n",
                 capture.Count("Erased file: ["), options.path.c_str(), FormatTime(eraseTime).c_str(),
                 static_cast<long long>(freed));
    return 0;
}

}  // namespace IdxHost
