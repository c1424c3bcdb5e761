/*
 * Runs the two commands that act on a whole backed-up tree: a retention prune, and a synthetic
 * full that yields a restore vector. Both begin in OpenTree, which resets the result, settles the
 * reference time, finds the tree's index and opens a server for it. Each then sends one request
 * and waits for the server's workers before it reads the log captured meanwhile. The prune judges
 * its outcome by that log, while the synthetic full takes its outcome from the answer and then
 * reads the vector files the answer names. The option readers run before this and the printers
 * after it, working from the filled result alone.
 */
#include "QualifyCommands.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "BackupCommand.h"
#include "HostCommandLine.h"
#include "HostServer.h"
#include "base/Clock.h"
#include "base/EvLogSink.h"
#include "base/IdxFileLock.h"
#include "base/IdxUtils.h"
#include "base/OrbinIdMapper.h"
#include "core/RestoreRecord.h"
#include "core/RestoreVector.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/IndexStore.h"
#include "messages/MessageClasses.h"
#include "requests/Requests.h"
#include "requests/SyntheticFullRequest.h"

namespace IdxHost {

namespace {

// The lines the retention routine and its trigger end with, as their job log holds them.
constexpr const char* kSummaryTag = "SFULLSummary";
// A record under the summary tag that starts with this text is left out of the result's summaries.
// The tag is compared with the record's function, but this text and the four below with the start
// of the record's text.
constexpr const char* kRequestEcho = "Pruning Request:";
constexpr const char* kRoutineFinished = "Finished Retention Routine for ";
constexpr const char* kRoutineFailed = "Failed while executing Retention Routine for ";
constexpr const char* kTriggerFailed = "Retention Routine failed for Db ";
constexpr const char* kTriggerSkipped = "Retention Routine was skipped for DB ";
// What a synthetic full answered from an earlier attempt's vector logs.
constexpr const char* kVectorReused = "Valid RestoreVector created by previous attempt found at";

// The rules for an item's older versions, as a subclient's retention properties number them.
constexpr int64_t kOlderModifiedWithinDays = 1;
constexpr int64_t kOlderNewestVersions = 2;
constexpr int64_t kOlderSparseWindows = 3;

constexpr int kIndexEngineType = 1;
constexpr int64_t kSubclientId = 1;  // the one subclient of a host's backup set
// Ten digits hold 40 bits, so a job number is at most 1099511627775 and survives the cast to a
// signed 64-bit value in SynthFullRequestOf.
constexpr size_t kJobNumberDigits = 10;  // hexadecimal digits of the GUID a job number is made of

// Searching backwards from position 0 can match only at the very start, so a long log line is not
// scanned to its end.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Settles kNow to a clock reading. OpenTree calls this once and keeps the value in the result, so
// that the request, the messages and the printout of a run all speak of the same moment.
int64_t TimeOf(int64_t at) {
    return at == ReadOptions::kNow ? static_cast<int64_t>(I2::Utils::Clock::Now()) : at;
}

// The index of directory, which must be the directory a backup was given: a prune or a synthetic
// full of a folder inside it would act on the whole tree's index.
KeskError TreeTarget(const std::string& home, unsigned long appType, const std::string& directory, ReadTarget& target) {
    KeskError err = FindReadTarget(home, directory, target, appType);
    if (err.IsError()) return err;
    // The lookup also succeeds for a folder below the root. With a backup of /data, the directory
    // /data/a gives the root /data and is refused here. The two are compared as exact text, so the
    // directory has to be spelled as the root is.
    if (target.root != directory) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22,
                                       "[%s] lies in the backup of [%s]: name the directory that was backed up",
                                       directory.c_str(), target.root.c_str());
    }
    return KeskError();
}

// Starts result afresh for the command of options, and opens the index of its directory
// (TreeTarget) and a server to send it requests.
template <class Options, class Result>
KeskError OpenTree(const Options& options, Result& result, ReadTarget& target, std::unique_ptr<HostServer>& server) {
    // The reset comes before anything that can fail, so a result used twice holds nothing of the
    // earlier run. The root and the time are set even when no index is found; dbName is set only
    // once one is.
    result = Result();
    result.root = options.directory;
    result.referenceTime = TimeOf(options.at);
    KeskError err = TreeTarget(options.home, options.appType, options.directory, target);
    if (err.IsError()) return err;
    result.dbName = target.dbName;
    // The server goes back through the pointer because it has to outlive this call. A server that
    // proves unusable stays in the pointer, so callers must go by the returned error and not by
    // whether the pointer is set.
    server = std::make_unique<HostServer>(options.appType);
    if (!server->IsUsable()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "No index application for application type [%lu]",
                                       options.appType);
    }
    return KeskError();
}

// Gives 0 when the properties cannot be read. PrintPrune shows 0 as never, and SynthFullJobNumber
// takes it in like any other time.
int64_t LastRetentionRoutineTime(const std::string& home, const ReadTarget& target) {
    Indexing::DbProps props;
    if (I2::Utils::ReadDbPropsFromDisk(home + "/" + target.dbGroup + "/" + target.dbName, props).IsError()) return 0;
    return props.get(Indexing::DbProps::kLastRetentionRoutineTime);
}

// Reads an option's value as a whole number of at least least.
bool ReadNumber(const char* text, int64_t least, int64_t& value) { return ReadWhole(text, value) && value >= least; }

// Reads into a local first, so a refused value leaves the option unset. Being optional keeps an
// option that was not given apart from one given as 0: with --keep-days 0 the rule of days is
// chosen, with the value 0.
bool ReadNumber(const char* text, int64_t least, std::optional<int64_t>& value) {
    int64_t read = 0;
    if (!ReadNumber(text, least, read)) return false;
    value = read;
    return true;
}

// The retention properties of the tree's subclient that the options ask for. The latest version
// of an item is kept while the item is not deleted; the options choose the rule for the others.
IdxTest::RetentionSettings RulesOf(const PruneOptions& options, const std::string& subclient) {
    IdxTest::RetentionSettings rules;
    rules.subclient = subclient;
    rules.enabled = true;
    rules.keepLatestUnlessDeleted = true;
    rules.deletedItemDays = 0;
    // ReadPruneOptions lets through one rule at most, so the order of these branches matters only
    // for options filled in some other way. When no rule was given, olderVersionRule keeps the
    // default of RetentionSettings.
    if (options.keepVersions > 0) {
        rules.olderVersionRule = kOlderNewestVersions;
        rules.numVersionsToKeep = options.keepVersions;
    } else if (options.keepDays) {
        rules.olderVersionRule = kOlderModifiedWithinDays;
        rules.olderModifiedDays = *options.keepDays;
    } else if (options.dailyWeeks || options.weeklyMonths || options.monthlyMonths) {
        rules.olderVersionRule = kOlderSparseWindows;
        // One window is enough to choose this rule, and those not given keep the defaults of
        // RetentionSettings. With --daily 2 alone, only dailyWindowWeeks changes.
        rules.dailyWindowWeeks = options.dailyWeeks.value_or(rules.dailyWindowWeeks);
        rules.weeklyWindowMonths = options.weeklyMonths.value_or(rules.weeklyWindowMonths);
        rules.monthlyWindowMonths = options.monthlyMonths.value_or(rules.monthlyWindowMonths);
    }
    return rules;
}

// What the routine's log says of the run: its summary lines, how it ended, and why it failed.
void ReadRoutineLog(const EvLogCapture& capture, PruneResult& result, std::string& failure) {
    for (const EvLogRecord& record : capture.Records()) {
        if (record.function == kSummaryTag) {
            if (!StartsWith(record.text, kRequestEcho)) result.summaries.push_back(record.text);
        } else if (StartsWith(record.text, kRoutineFinished)) {
            // A later finishing line replaces an earlier one, whereas the first failure met is the
            // one kept. Both can be set after one run; RunPrune then reports the failure.
            result.finished = record.text;
        } else if (failure.empty() && (StartsWith(record.text, kRoutineFailed) || StartsWith(record.text, kTriggerFailed) ||
                                       StartsWith(record.text, kTriggerSkipped))) {
            failure = record.text;
        }
    }
}

// Expects 16 bytes at guid, the size of an MD5 value. They become 32 hexadecimal digits, and the
// 33rd character is the closing null that ends the returned string.
std::string HexOf(const char* guid) {
    char text[33] = {};
    I2::Utils::md5_bytes_to_str(reinterpret_cast<const unsigned char*>(guid), text);
    return text;
}

// Turns a record as stored in a vector file into the form the result holds. An archive file id
// that is not in afileNumbers gives the number 0 instead of an error, and links is read only when
// hasLinks says the record came with some.
SynthFullRecord RecordOf(const I2::RestoreRecord& record, const std::map<uint64_t, uint64_t>& afileNumbers,
                         const databrowse::BrowseDataList& links, bool hasLinks) {
    SynthFullRecord read;
    const auto number = afileNumbers.find(record.GetAfileId());
    read.afileNumber = number == afileNumbers.end() ? 0 : number->second;
    read.offset = record.GetAfileOffset();
    read.size = record.GetAppSize();
    read.folder = (record.GetFlags() & I2::RestoreRecordFlags::kFolder) != 0;
    read.versionGuid = HexOf(record.GetVersionGuid());
    if (hasLinks) {
        for (databrowse::BrowseData::CRef item : links.get(databrowse::BrowseDataList::kItems)) {
            read.hardLinks.push_back(item.get(databrowse::BrowseData::kPath));
        }
    }
    return read;
}

// Every record of every vector file info names, in the vector's order.
KeskError ReadVectorRecords(const std::string& dir, const Indexing::RestoreVectorInfo& info,
                            const std::map<uint64_t, uint64_t>& afileNumbers, std::vector<SynthFullRecord>& records) {
    for (Indexing::RestoreVectorSize::CRef size : info.get(Indexing::RestoreVectorInfo::kVectorSizes)) {
        I2::RestoreVectorFile file(dir, size.get(Indexing::RestoreVectorSize::kVectorFileName));
        KeskError err = file.InitializeRestoreVectorFile(false, nullptr);
        if (err.IsError()) return err.Push(IDX_HERE);
        // The record, the links and both flags are made anew on each pass, so the hard links of
        // one record cannot show up on the next.
        for (;;) {
            I2::RestoreRecord record;
            databrowse::BrowseDataList links;
            bool hasLinks = false;
            bool end = false;
            err = file.ReadRecord(record, links, hasLinks, end);
            if (err.IsError()) return err.Push(IDX_HERE);
            // The end is told by its own flag, not by an error, and is tested before the record is
            // kept, so the pass that meets it adds nothing. After an error, the records read so
            // far stay in the list.
            if (end) break;
            records.push_back(RecordOf(record, afileNumbers, links, hasLinks));
        }
        (void)file.Close();  // read only: nothing to lose
    }
    return KeskError();
}

// The archive files and the component map of the restore-vector information.
void ReadVectorInfo(const Indexing::RestoreVectorInfo& info, const std::map<uint64_t, uint64_t>& afileNumbers,
                    SynthFullResult& result) {
    // This is the total the answer states, not a count of what ReadVectorRecords reads;
    // PrintSynthFull prints both.
    result.recordCount = info.get(Indexing::RestoreVectorInfo::kRecordCount);
    for (Indexing::RestoreVectorHeader::CRef entry : info.get(Indexing::RestoreVectorInfo::kAfileEntries)) {
        SynthFullArchiveFile afile;
        const auto number = afileNumbers.find(static_cast<uint64_t>(entry.get(Indexing::RestoreVectorHeader::kAfileEntryId)));
        afile.afileNumber = number == afileNumbers.end() ? 0 : number->second;
        afile.installationId = entry.get(Indexing::RestoreVectorHeader::kInstallationId);
        afile.records = entry.get(Indexing::RestoreVectorHeader::kRecordCount);
        afile.size = entry.get(Indexing::RestoreVectorHeader::kAppSizeTotal);
        result.archiveFiles.push_back(afile);
    }
    for (Indexing::RestoreCacheMap::CRef entry : info.get(Indexing::RestoreVectorInfo::kCacheMapEntries)) {
        result.components.push_back({entry.get(Indexing::RestoreCacheMap::kComponentIndex),
                                     entry.get(Indexing::RestoreCacheMap::kViewId),
                                     entry.get(Indexing::RestoreCacheMap::kComponentId)});
    }
}

// The synthetic-full request of the tree's current cycle at result.referenceTime, read from the
// host's one copy as the reads are.
databrowse::BrowseRequest SynthFullRequestOf(const SynthFullOptions& options, const ReadTarget& target,
                                             const IndexCycle& cycle, const SynthFullResult& result) {
    IdxTest::SyntheticFullSettings settings;
    settings.jobId = static_cast<int64_t>(result.jobId);
    settings.clientName = ClientName();
    settings.installationId = I2::Utils::OrbinIdMapper().numberToId(0);
    settings.backupSetGuid = target.dbGroup;
    settings.subclientGuid = SubclientOf(target.root);
    settings.referenceTime = result.referenceTime;
    // The single subclient is listed with the end time of the cycle's full job, which ReadCycle
    // found for the same reference time that the request carries.
    settings.subclients = {{settings.subclientGuid, cycle.fullEndTime, kSubclientId}};
    IdxTest::RequestBuilder builder = IdxTest::SyntheticFullRequest(settings);
    builder.Database(target.dbGroup, target.dbName).View(target.view, target.component);
    databrowse::BrowseRequest request = builder.Get();
    // The precedence named here is that of the primary copy, which RunSynthFull registers with the
    // server before it sends this request. The two have to stay in step.
    request.edit(databrowse::BrowseRequest::kAdvancedConfig)
        .set(databrowse::BrowseAdvancedConfig::kCopyPrecedence, static_cast<int64_t>(HostServer::kPrimaryCopy));
    request.edit(databrowse::BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, NewSessionId());
    request.edit(databrowse::BrowseRequest::kTarget)
        .edit(databrowse::IndexTargetInfo::kIndexTarget)
        .set(databrowse::IndexTarget::kApplicationType, static_cast<int64_t>(options.appType));
    return request;
}

// One form for each signedness, so that a uint64_t beyond the signed range is not printed as a
// negative number.
std::string Cell(uint64_t value) { return std::to_string(value); }
std::string Cell(int64_t value) { return std::to_string(value); }

}  // namespace

// Reads pairs of an option and its value from argv[first] on. An option given twice takes its last
// value. On a refusal, why holds the reason, and options may already hold the values read before
// it.
bool ReadPruneOptions(int argc, const char* const* argv, int first, PruneOptions& options, std::string& why) {
    why.clear();
    for (int at = first; at < argc; ++at) {
        const std::string arg = argv[at];
        const bool hasValue = at + 1 < argc;
        bool ok = hasValue;
        // The last argument has no value after it, so ok stays false and no branch below may step
        // past argc.
        if (!hasValue) {
        } else if (arg == "--keep-versions") {
            ok = ReadNumber(argv[++at], 1, options.keepVersions);
        } else if (arg == "--keep-days") {
            ok = ReadNumber(argv[++at], 0, options.keepDays);
        } else if (arg == "--daily") {
            ok = ReadNumber(argv[++at], 0, options.dailyWeeks);
        } else if (arg == "--weekly") {
            ok = ReadNumber(argv[++at], 0, options.weeklyMonths);
        } else if (arg == "--monthly") {
            ok = ReadNumber(argv[++at], 0, options.monthlyMonths);
        } else if (arg == "--at") {
            ok = ParseTime(argv[++at], options.at);
        } else {
            ok = false;
        }
        if (!ok) {
            // arg was copied before the index moved on to the value, so the message names the
            // option even when its value is at fault: --keep-versions 0 is reported as
            // [--keep-versions].
            why = "prune: bad option [" + arg + "]";
            return false;
        }
    }
    const bool sparse = options.dailyWeeks || options.weeklyMonths || options.monthlyMonths;
    // The three windows count together as one rule. Thus --daily 2 --weekly 1 adds up to 1 and
    // passes, --keep-days 7 --daily 2 adds up to 2 and is refused, and no rule at all adds up to 0
    // and passes.
    if (int{options.keepVersions > 0} + int{options.keepDays.has_value()} + int{sparse} > 1) {
        why = "prune: give one rule for older versions: --keep-versions, --keep-days or the windows (--daily, "
              "--weekly, --monthly)";
        return false;
    }
    return true;
}

KeskError RunPrune(const PruneOptions& options, PruneResult& result) {
    ReadTarget target;
    std::unique_ptr<HostServer> opened;
    KeskError err = OpenTree(options, result, target, opened);
    if (err.IsError()) return err;
    HostServer& server = *opened;
    std::unique_ptr<KeskMessageBase> request(IdxTest::NewPruningRequest(
        result.referenceTime, {RulesOf(options, SubclientOf(target.root))}, static_cast<int64_t>(options.appType), 0,
        target.dbGroup, target.dbName));
    // The capture has to exist before the request is sent, or the routine's first lines could be
    // missed. It is read only after the workers have ended, since they may still be logging when
    // SendRequest returns.
    EvLogCapture capture;
    err = server.SendRequest(std::move(request));
    HostServer::WaitForWorkers();
    std::string failure;
    ReadRoutineLog(capture, result, failure);
    result.serverErrors = ErrorLinesOf(capture);
    result.lastRetentionRoutineTime = LastRetentionRoutineTime(options.home, target);
    // A failed send is returned only now, so that the result still carries the server's error
    // lines and the time of the last routine for the caller to show.
    if (err.IsError()) return err;
    // Silence counts as failure: without a finishing line there is no sign that the routine ran to
    // its end.
    if (failure.empty() && result.finished.empty()) failure = "The retention routine did not report how it ended";
    if (failure.empty()) return KeskError();
    std::set<std::string> subclients;
    // Only a failed routine leads to this look into the index. A subclient listed under the tree's
    // own path sets earlierBuild. If the subclients cannot be read the flag stays as it was, and
    // the routine's failure is still what is returned.
    if (server.ReadSubclients(target.dbGroup, target.dbName, subclients).IsSuccess()) {
        result.earlierBuild = subclients.count(target.root) != 0;
    }
    // The log line is passed as an argument and not as the format, because a percent sign in it
    // would otherwise be taken for a conversion.
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "%s", failure.c_str());
}

void PrintPrune(const PruneResult& result, std::FILE* out) {
    std::fprintf(out, "retention routine of [%s] at %s (index %s)\n", result.root.c_str(),
                 FormatTime(result.referenceTime).c_str(), result.dbName.c_str());
    for (const std::string& line : result.summaries) std::fprintf(out, "%s\n", line.c_str());
    if (!result.finished.empty()) std::fprintf(out, "%s\n", result.finished.c_str());
    if (result.lastRetentionRoutineTime == 0) {
        std::fprintf(out, "last retention routine: never\n");
    } else {
        std::fprintf(out, "last retention routine: %s\n", FormatTime(result.lastRetentionRoutineTime).c_str());
    }
}

bool ReadSynthFullOptions(int argc, const char* const* argv, int first, SynthFullOptions& options, std::string& why) {
    why.clear();
    for (int at = first; at < argc; ++at) {
        const std::string arg = argv[at];
        // A missing value, a time that does not parse and an unknown option all fail this one test
        // and share the refusal below. The index moves past the value only once it has been
        // accepted.
        if (arg == "--at" && at + 1 < argc && ParseTime(argv[at + 1], options.at)) {
            ++at;
            continue;
        }
        why = "synthfull: bad option [" + arg + "]";
        return false;
    }
    return true;
}

std::string IndexStamp(const std::string& dbDir) {
    std::string stamp;
    for (const char* suffix : {"", "-wal"}) {
        struct stat held {};
        const std::string file = dbDir + "/" + I2::IndexStore::kFileName + suffix;
        if (::stat(file.c_str(), &held) != 0) {
            stamp += "-/";
            continue;
        }
        stamp += std::to_string(held.st_size) + "@" + std::to_string(held.st_mtim.tv_sec) + "." +
                 std::to_string(held.st_mtim.tv_nsec) + "/";
    }
    return stamp;
}

// The same four inputs give the same number, so a repeated run on an unchanged index finds the
// vector of the earlier one. A new job, a later retention routine or a changed index file changes
// the hashed text and leads to another job.
uint64_t SynthFullJobNumber(const std::string& dbName, uint64_t lastJobId, int64_t lastRetentionRoutineTime,
                            const std::string& indexStamp) {
    std::string guid;
    I2::Utils::GetObjectGuid(dbName + "/" + std::to_string(lastJobId) + "/" + std::to_string(lastRetentionRoutineTime) +
                                 "/" + indexStamp,
                             false, '/', guid);
    // The leading digits are read in base 16: 00000000ff becomes 255.
    const uint64_t number = std::strtoull(guid.substr(0, kJobNumberDigits).c_str(), nullptr, 16);
    return number == 0 ? 1 : number;  // job 0 is no job
}

KeskError RunSynthFull(const SynthFullOptions& options, SynthFullResult& result) {
    ReadTarget target;
    std::unique_ptr<HostServer> opened;
    KeskError err = OpenTree(options, result, target, opened);
    if (err.IsError()) return err;
    HostServer& server = *opened;
    IndexCycle cycle;
    err = server.ReadCycle(target.dbGroup, target.dbName, result.referenceTime, cycle);
    if (err.IsError()) return err;
    // Without an ended job there is no cycle to build from, so the run stops before it derives a
    // job number or makes any folder.
    if (cycle.lastJobId == 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 61, "No job of [%s] ended by %s", target.root.c_str(),
                                       FormatTime(result.referenceTime).c_str());
    }
    result.fullJobId = cycle.fullJobId;
    result.lastJobId = cycle.lastJobId;
    const std::string dbDir = options.home + "/" + target.dbGroup + "/" + target.dbName;
    // The reference time counts only through the last job it selects. Two times with the same last
    // job on an unchanged index therefore name the same synthetic full job.
    result.jobId = SynthFullJobNumber(target.dbName, cycle.lastJobId, LastRetentionRoutineTime(options.home, target),
                                      IndexStamp(dbDir));
    // Runs of one job share its vector folder: one at a time makes it, the next reads what it made.
    err = I2::IndexDirManager::Instance()->GetRstVecDir(ClientName(), kIndexEngineType, result.jobId, result.vectorDir,
                                                        false);
    if (err.IsError()) return err;
    std::error_code made;
    // The lock file lies beside the vector folder, so the parent has to exist before the lock can
    // be taken. A failure lands in made instead of being thrown, and the test below then skips the
    // locking.
    std::filesystem::create_directories(std::filesystem::path(result.vectorDir).parent_path(), made);
    // Declared at function level so that it lives until the records have been read, which keeps
    // another run of the same job away from the folder for that long.
    I2::Utils::IdxFileLock jobLock;
    if (made || !jobLock.Lock(result.vectorDir + ".lock", -1)) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to lock the synthetic full job [%llu]",
                                       static_cast<unsigned long long>(result.jobId));
    }
    std::map<uint64_t, uint64_t> afileNumbers;
    err = server.ReadArchiveFileNumbers(target.dbGroup, target.dbName, afileNumbers);
    if (err.IsError()) return err;
    err = server.RegisterPrimaryCopy(target.dbGroup, target.dbName, result.referenceTime);
    if (err.IsError()) return err;

    // The information is kept as the answer carries it; every other part is read as it comes.
    ReadAnswer answer;
    std::optional<Indexing::RestoreVectorInfo> info;
    server.SetAnswerSink([&answer, &info](const KeskMessageBase& message) {
        ReadResponse(message, answer);
        // The tag is checked before the message is viewed as a BrowseResponse, since other kinds
        // of message reach the sink too. Those have already been passed to ReadResponse and need
        // nothing more.
        if (message.getTagID() != databrowse::BrowseResponse::kClassHash) return KeskError();
        const auto answered = databrowse::BrowseResponse::CRef(message).get(databrowse::BrowseResponse::kResult);
        if (answered.has(databrowse::BrowseResult::kRestoreVectorInfo)) {
            // Starts from an empty object each time, so if several answers carry the information
            // the last one counts. An info that is still unset after the wait means that none did.
            info.emplace();
            info->message() = answered.get(databrowse::BrowseResult::kRestoreVectorInfo).message();
        }
        return KeskError();
    });
    EvLogCapture capture;
    err = server.SendRequest(
        std::make_unique<databrowse::BrowseRequest>(SynthFullRequestOf(options, target, cycle, result)));
    HostServer::WaitForWorkers();
    // The sink refers to answer and info, which are destroyed before the server because they were
    // declared after it. It is taken off once the workers are done, so that the server does not
    // keep a sink with dangling references.
    server.SetAnswerSink(nullptr);
    result.serverErrors = ErrorLinesOf(capture);
    if (err.IsError()) return err;
    err = CheckAnswer(answer);
    if (err.IsError()) return err;
    if (!info) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The answer named no restore vector");
    result.reused = capture.Contains(kVectorReused);

    // Filled in before the vector files are opened, so the archive files and components are in the
    // result even if reading the records then fails.
    ReadVectorInfo(*info, afileNumbers, result);
    return ReadVectorRecords(result.vectorDir, *info, afileNumbers, result.records);
}

void PrintSynthFull(const SynthFullResult& result, std::FILE* out) {
    std::fprintf(out, "synthetic full job %llu of [%s] at %s: the cycle of jobs %llu to %llu\n",
                 static_cast<unsigned long long>(result.jobId), result.root.c_str(),
                 FormatTime(result.referenceTime).c_str(), static_cast<unsigned long long>(result.fullJobId),
                 static_cast<unsigned long long>(result.lastJobId));
    std::fprintf(out, "restore vector: %s%s\n", result.vectorDir.c_str(),
                 result.reused ? " (made by an earlier run of the job)" : "");
    std::fprintf(out, "%lld records in %zu archive files\n", static_cast<long long>(result.recordCount),
                 result.archiveFiles.size());

    std::vector<std::vector<std::string>> rows = {{"AFILE", "INSTALLATION", "RECORDS", "SIZE"}};
    for (const SynthFullArchiveFile& afile : result.archiveFiles) {
        rows.push_back({Cell(afile.afileNumber), Cell(afile.installationId), Cell(afile.records), Cell(afile.size)});
    }
    PrintRows(rows, out);

    rows = {{"COMPONENT", "VIEW", "ID"}};
    for (const SynthFullComponent& component : result.components) {
        // Names from the index may hold control characters such as a line break, which would tear
        // the table's rows apart if printed raw.
        rows.push_back({Cell(component.index), EscapeControls(component.view), EscapeControls(component.component)});
    }
    PrintRows(rows, out);

    rows = {{"AFILE", "OFFSET", "SIZE", "TYPE", "VERSION"}};
    std::vector<std::vector<std::string>> links = {{"AFILE", "OFFSET", "HARD LINK"}};
    for (const SynthFullRecord& record : result.records) {
        rows.push_back({Cell(record.afileNumber), Cell(record.offset), Cell(record.size),
                        record.folder ? "folder" : "file", record.versionGuid});
        for (const std::string& path : record.hardLinks) {
            links.push_back({Cell(record.afileNumber), Cell(record.offset), EscapeControls(path)});
        }
    }
    PrintRows(rows, out);
    // The first row of links is its heading, so the table is printed only when a second row
    // exists, and the closing count takes one off. Two records with 2 and 1 hard links make 4 rows
    // and are counted as 3.
    if (links.size() > 1) PrintRows(links, out);
    std::fprintf(out, "%zu records, %zu hard links\n", result.records.size(), links.size() - 1);
}

}  // namespace IdxHost
