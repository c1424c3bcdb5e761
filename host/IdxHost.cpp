// idxhost: a small index server process around libidxapp.so, so that a person can run the library.
// It creates application objects through the exported factory, hands request messages to their
// handlers on a recorded session, waits until the worker pools are idle and prints what came back.
//
//   idxhost [--home DIR] [--app-type N] [--items-per-log N] backup DIR
//   idxhost [--home DIR] [--app-type N] request FILE.xml
//   idxhost [--home DIR] [--app-type N] browse PATH | find PATTERN [--under PATH] | versions PATH |
//           restore PATH [--media]   [--at TIME] [--page N] [--page-size N] [--sort name|time|size]
//           [--desc] [--xml]
//   idxhost [--home DIR] [--app-type N] age DIR --keep N | compact DIR [--force] | validate DIR |
//           erase PATH [--before TIME] | export DIR --to FILE.7z|URL [--user U --password P]
//   idxhost [--home DIR] [--app-type N] prune DIR [--keep-versions N | --keep-days N |
//           --daily W --weekly M --monthly M] [--at TIME]
//   idxhost [--home DIR] [--app-type N] synthfull DIR [--at TIME]
//   idxhost --help | -h
//
// The index home (default ./idxhome) holds one directory per index database, the logs, and the
// backup agent's state and job files under agent/.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "BackupCommand.h"
#include "ExportCommand.h"
#include "HostCommandLine.h"
#include "HostServer.h"
#include "MaintenanceCommands.h"
#include "QualifyCommands.h"
#include "ReadCommand.h"
#include "base/ConfigLoader.h"
#include "base/EvLogSink.h"
#include "base/InputLimits.h"
#include "base/KeskDirectory.h"
#include "base/KeskFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "idxclient/VelmarCallHelper.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/IndexStore.h"
#include "messages/KeskMessageBase.h"
#include "messages/MessageClasses.h"

namespace {

// The usage, on stdout when asked for (--help), on stderr after a line it could not read.
void PrintUsage(std::FILE* out = stderr) {
    std::fprintf(out,
                 "usage: idxhost [--home DIR] [--app-type N] [--items-per-log N] COMMAND\n"
                 "       idxhost --help | -h\n"
                 "  backup DIR        back up the directory tree DIR into the index as a backup job: a full\n"
                 "                    job the first time, then incremental jobs of what changed\n"
                 "  request FILE.xml  send the request message in FILE.xml to its handler and print\n"
                 "                    every response as XML\n"
                 "  browse PATH       list the folder PATH of the index, a page at a time\n"
                 "  find PATTERN      list the items whose name matches PATTERN ('*', '?'), under the\n"
                 "                    folder given by --under PATH (default: every index of the home)\n"
                 "  versions PATH     list every version of the item PATH\n"
                 "  restore PATH      list what a restore of PATH would read; --media: the media instead\n"
                 "  age DIR --keep N  age the archive files of every committed job of DIR's index but the\n"
                 "                    newest N: their versions are no longer read, and go at the next compaction\n"
                 "  compact DIR       compact DIR's index when it is due (--force: whatever the criteria say):\n"
                 "                    the rows of aged archive files go and the file shrinks\n"
                 "  validate DIR      check DIR's index against its rules: \"sound\", or each broken rule\n"
                 "                    with its component and count (exit status 1)\n"
                 "  erase PATH        erase PATH (and what is under it) from the backups: every version backed\n"
                 "                    up before now, or before --before TIME\n"
                 "  export DIR --to FILE.7z   pack DIR's index into the 7-zip archive FILE.7z\n"
                 "  export DIR --to URL       upload it, file by file, to http://HOST:PORT/PATH or ftp://...,\n"
                 "                    with --user U --password P\n"
                 "  prune DIR         apply retention rules to the index of DIR and print what each\n"
                 "                    component kept: --keep-versions N (the newest N), --keep-days N\n"
                 "                    (those changed in the last N days) or --daily W --weekly M\n"
                 "                    --monthly M (one a day for W weeks, a week for M months, a month\n"
                 "                    for M months); none: only the latest; an item deleted by then\n"
                 "                    (or left out of a later full job) keeps nothing; --at TIME the\n"
                 "                    reference time (default now)\n"
                 "  synthfull DIR     make the synthetic full of the current cycle of DIR's index and\n"
                 "                    print its restore vector; --at TIME the cycle at that time\n"
                 "read options: --at TIME (seconds or YYYY-MM-DD[ HH:MM[:SS]], default now), --page N,\n"
                 "  --page-size N (default 1 and 100), --sort name|time|size, --desc, --xml\n"
                 "exit status: 0 success, 1 an error answer, a failed backup or a failed prune (the\n"
                 "  index's own error lines follow its code), 2 a command line or request file that\n"
                 "  cannot be used\n");
}

// The index's error lines of a request that failed, each under the answer's code.
void PrintServerErrors(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) std::fprintf(stderr, "index server: %s\n", line.c_str());
}

// Reads a request file whole: a regular file within the request cap, or an error saying why not.
KeskError ReadRequestFile(const std::string& path, std::string& text) {
    KeskFile file;
    KeskError err = file.OpenInput(path, InputLimits::kMaxRequestMessageBytes);
    uint64_t size = 0;
    if (err.IsSuccess()) err = file.GetSize(size);
    if (err.IsError()) return err;
    text.resize(size);
    return file.ReadFully(text.data(), text.size());
}

void PrintXml(const KeskMessageBase& message) {
    std::string xml;
    message.serialize(xml, true);
    std::printf("%s\n", xml.c_str());
}

void PrintXml(const std::vector<KeskMessageBase>& messages) {
    for (const KeskMessageBase& sent : messages) PrintXml(sent);
}

// Whether request asks for a split of an index the host's backups write: the host finds such an
// index by the name its backups gave it (DatabaseOf), and a split puts it under its subclients'
// GUIDs, where no later command, backup or read, would find it.
bool SplitsAHostIndex(const KeskMessageBase& request) {
    if (request.getTagID() != Indexing::CompactDbReq::kClassHash) return false;
    const auto compact = Indexing::CompactDbReq::CRef(request);
    if (!compact.has(Indexing::CompactDbReq::kSplit) || compact.get(Indexing::CompactDbReq::kSplit) <= 0) return false;
    std::string group;
    std::string unused;
    IdxHost::DatabaseOf("/", group, unused);
    return std::string(compact.get(Indexing::CompactDbReq::kGroup)) == group;
}

int RunRequest(const std::string& path, unsigned long appType) {
    std::string text;
    const KeskError readError = ReadRequestFile(path, text);
    if (readError.IsError()) {
        std::fprintf(stderr, "idxhost: cannot read [%s]: %s\n", path.c_str(), readError.GetText().c_str());
        return 2;
    }
    auto request = std::make_unique<KeskMessageBase>();
    KeskError parseError;
    if (request->unserialize(text, &parseError) != 0) {
        std::fprintf(stderr, "idxhost: [%s] is not a request message: %s\n", path.c_str(),
                     parseError.AsString().c_str());
        return 2;
    }
    const std::string className = request->getClassName();
    if (SplitsAHostIndex(*request)) {
        std::fprintf(stderr,
                     "idxhost: [%s] asks for a split of an index of the host's backups: the host reads an index by "
                     "the name its backups gave it, and a split would rename it to its subclients' GUIDs\n",
                     path.c_str());
        return 2;
    }
    const bool isCompaction = request->getTagID() == Indexing::CompactDbReq::kClassHash;
    // A job-commit file's request: the job it commits, by backup set, database and number.
    struct CommittedJob {
        std::string dbGroup, dbName;
        uint64_t jobId = 0;
    };
    std::optional<CommittedJob> committing;
    if (request->getTagID() == Indexing::IdxPlaybackRequest::kClassHash) {
        const Indexing::IdxPlaybackRequest::CRef playback(*request);
        const auto stream = playback.get(Indexing::IdxPlaybackRequest::kStreamInfo);
        if (playback.get(Indexing::IdxPlaybackRequest::kRequestType) == IdxHost::HostServer::kPlaybackOfJobCommitFile) {
            committing = CommittedJob{stream.get(Indexing::StreamInfo::kGroup),
                                      stream.get(Indexing::StreamInfo::kDatabaseInfo).get(IdxMetadata::IdxDbInfo::kDb),
                                      static_cast<uint64_t>(stream.get(Indexing::StreamInfo::kJob))};
        }
    }
    EvLogCapture capture;
    IdxHost::HostServer server(appType);
    if (!server.IsUsable()) {
        std::fprintf(stderr, "idxhost: no index application for application type [%lu]\n", appType);
        return 2;
    }
    const size_t callsBefore = I2::Utils::VelmarCallHelper::Instance(false)->GetCalls().size();
    KeskError result = server.SendRequest(std::move(request));
    if (result.GetErrNo() == 2 && result.IsError() && result.GetText().find("No handler") != std::string::npos) {
        std::fprintf(stderr, "idxhost: no handler takes a [%s] message\n", className.c_str());
        return 2;
    }
    IdxHost::HostServer::WaitForWorkers();
    // A compaction is acknowledged before its worker runs: the acknowledgement says nothing of
    // whether there was an index to compact.
    if (result.IsSuccess() && isCompaction) {
        const IdxHost::CompactionEnd end = IdxHost::ReadCompactionEnd(capture, callsBefore);
        if (end.kind == IdxHost::CompactionEnd::kFailed) {
            result = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The index was not compacted: %s", end.line.c_str());
        }
    }
    // Nothing answers a playback request: whether the job is committed is the index's to tell.
    if (result.IsSuccess() && committing) {
        std::map<uint64_t, IdxHost::HostServer::CommittedJob> committed;
        result = server.ReadCommittedJobs(committing->dbGroup, committing->dbName, committed);
        if (result.IsSuccess() && committed.count(committing->jobId) == 0) {
            const bool failed = IdxHost::HostServer::OutcomeOf(committing->dbName, committing->jobId) ==
                                IdxHost::JobOutcome::kFailed;
            result = FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Job [%llu] of [%s] is not committed: %s",
                                             static_cast<unsigned long long>(committing->jobId),
                                             committing->dbName.c_str(),
                                             failed ? "the job failed"
                                                    : "the job is open (not every log it names is played)");
        }
    }

    const std::vector<KeskMessageBase> answers = server.SentMessages();
    PrintXml(answers);
    int64_t code = 0;
    std::string answerText;
    if (result.IsError()) {
        std::printf("handler %s: %s\n", className.c_str(), result.AsString().c_str());
    } else if (IdxHost::FirstErrorAnswer(answers, code, answerText)) {
        std::printf("handler %s: answered error %lld: %s\n", className.c_str(), static_cast<long long>(code),
                    answerText.c_str());
    } else {
        std::printf("handler %s: %s\n", className.c_str(), result.AsString().c_str());
        return 0;
    }
    std::fflush(stdout);
    PrintServerErrors(IdxHost::ErrorLinesOf(capture));
    return 1;
}

int RunBackup(const std::string& home, const std::string& directory, unsigned long appType, uint32_t itemsPerLog) {
    IdxHost::BackupOptions options;
    options.home = home;
    options.directory = directory;
    options.appType = appType;
    if (itemsPerLog != 0) options.itemsPerLog = itemsPerLog;
    if (::isatty(STDERR_FILENO)) options.progress = stderr;

    IdxHost::BackupResult result;
    // Never freed: the program ends with the backup (EndNow), and the kernel takes back a tree's
    // maps at once where freeing them took a free per item.
    auto* prepared = new IdxHost::PreparedBackup;
    KeskError err = IdxHost::RunBackup(options, *prepared, result);
    for (const std::string& warning : result.warnings) std::fprintf(stderr, "idxhost: warning: %s\n", warning.c_str());
    for (const std::string& problem : result.problems) std::fprintf(stderr, "skipped: %s\n", problem.c_str());
    if (err.IsError()) {
        PrintServerErrors(result.playbackErrors);
        std::fprintf(stderr, "idxhost: backup of [%s] failed: %s\n", directory.c_str(), err.GetText().c_str());
        return 1;
    }
    std::printf("%s\n", IdxHost::SummaryLine(result).c_str());
    std::printf("index: %s/%s/%s\n", home.c_str(), "idxhost", result.dbName.c_str());
    return 0;
}

// An absolute path without "." or ".." parts and without a trailing '/'. A relative path with no
// absolute form (the working folder is gone) stays relative: no index holds it.
std::string NormalPath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    std::string normal = absolute.lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// A whole number from 1 up: one past what 64 bits hold is refused, not read as the largest.
bool ParseCount(const char* text, int64_t& value) {
    int64_t parsed = 0;
    if (!IdxHost::ReadWhole(std::string_view(text), parsed) || parsed < 1) return false;
    value = parsed;
    return true;
}

// The read commands: argv[next] is the command, argv[next + 1] its path or pattern.
int RunRead(const std::string& home, unsigned long appType, int argc, char** argv, int next) {
    IdxHost::ReadOptions options;
    options.home = home;
    options.appType = appType;
    const std::string command = argv[next];
    const std::string argument = argv[next + 1];
    bool xml = false;
    bool media = false;
    std::string under;
    for (int at = next + 2; at < argc; ++at) {
        const std::string arg = argv[at];
        const bool hasValue = at + 1 < argc;
        bool ok = true;
        if (arg == "--xml") {
            xml = true;
        } else if (arg == "--desc") {
            options.descending = true;
        } else if (arg == "--media" && command == "restore") {
            media = true;
        } else if (arg == "--under" && command == "find" && hasValue) {
            under = argv[++at];
        } else if (arg == "--at" && hasValue) {
            ok = IdxHost::ParseTime(argv[++at], options.at);
        } else if (arg == "--page" && hasValue) {
            ok = ParseCount(argv[++at], options.page);
        } else if (arg == "--page-size" && hasValue) {
            ok = ParseCount(argv[++at], options.pageSize);
        } else if (arg == "--sort" && hasValue) {
            const std::string sort = argv[++at];
            if (sort == "name") options.sort = IdxHost::ReadSort::kName;
            else if (sort == "time") options.sort = IdxHost::ReadSort::kTime;
            else if (sort == "size") options.sort = IdxHost::ReadSort::kSize;
            else ok = false;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "idxhost: %s: bad option [%s]\n", command.c_str(), arg.c_str());
            PrintUsage();
            return 2;
        }
    }
    if (command == "browse") {
        options.kind = IdxHost::ReadKind::kBrowse;
    } else if (command == "find") {
        options.kind = IdxHost::ReadKind::kFind;
        options.pattern = argument;
    } else if (command == "versions") {
        options.kind = IdxHost::ReadKind::kVersions;
    } else {
        options.kind = media ? IdxHost::ReadKind::kMedia : IdxHost::ReadKind::kRestore;
    }
    if (command != "find") options.path = NormalPath(argument);
    else if (!under.empty()) options.path = NormalPath(under);

    // --xml prints each response as it arrives; the table needs every row for its widths.
    if (xml) options.onResponse = [](const KeskMessageBase& response) { PrintXml(response); };
    IdxHost::ReadAnswer answer;
    const KeskError err = IdxHost::RunRead(options, answer);
    std::fflush(stdout);
    if (err.IsError()) {
        std::fprintf(stderr, "idxhost: %s failed: error %d: %s\n", command.c_str(), err.GetErrNo(),
                     err.GetText().c_str());
        PrintServerErrors(answer.serverErrors);
        return 1;
    }
    if (!xml) IdxHost::PrintTable(options, answer, stdout);
    return 0;
}

// The line saying why an index cannot be pruned, for an index of an earlier build.
void PrintEarlierBuild(const std::string& root) {
    std::fprintf(stderr,
                 "idxhost: the index of [%s] was made by an earlier build of idxhost, whose jobs named their subclient "
                 "by the directory's path: no retention rule can name it; its reads are unchanged\n",
                 root.c_str());
}

// prune and synthfull: argv[next] is the command, argv[next + 1] its directory.
int RunQualify(const std::string& home, unsigned long appType, int argc, char** argv, int next) {
    const std::string command = argv[next];
    const std::string directory = NormalPath(argv[next + 1]);
    std::string why;
    const auto refuse = [&why]() {
        std::fprintf(stderr, "idxhost: %s\n", why.c_str());
        PrintUsage();
        return 2;
    };
    KeskError err;
    std::vector<std::string> serverErrors;
    bool earlierBuild = false;
    if (command == "prune") {
        IdxHost::PruneOptions options;
        options.home = home;
        options.appType = appType;
        options.directory = directory;
        if (!IdxHost::ReadPruneOptions(argc, argv, next + 2, options, why)) return refuse();
        IdxHost::PruneResult result;
        err = IdxHost::RunPrune(options, result);
        if (!result.dbName.empty()) IdxHost::PrintPrune(result, stdout);  // the routine was asked for
        serverErrors = result.serverErrors;
        earlierBuild = result.earlierBuild;
    } else {
        IdxHost::SynthFullOptions options;
        options.home = home;
        options.appType = appType;
        options.directory = directory;
        if (!IdxHost::ReadSynthFullOptions(argc, argv, next + 2, options, why)) return refuse();
        IdxHost::SynthFullResult result;
        err = IdxHost::RunSynthFull(options, result);
        if (err.IsSuccess()) IdxHost::PrintSynthFull(result, stdout);
        serverErrors = result.serverErrors;
    }
    std::fflush(stdout);
    if (err.IsSuccess()) return 0;
    std::fprintf(stderr, "idxhost: %s failed: error %d: %s\n", command.c_str(), err.GetErrNo(), err.GetText().c_str());
    PrintServerErrors(serverErrors);
    if (earlierBuild) PrintEarlierBuild(directory);
    return 1;
}

// Ends the program with status once its output is out, without the clean-up of a normal exit: the
// worker pools are idle, the index closed and every file the next run reads in place, so what
// is left is memory, threads and descriptors, which the kernel takes back whole.
[[noreturn]] void EndNow(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    IdxHost::CommandLine line;
    std::string why;
    if (!IdxHost::ReadCommandLine(argc, argv, line, why)) {
        std::fprintf(stderr, "idxhost: %s\n", why.c_str());
        PrintUsage();
        return 2;
    }
    if (line.help) {
        PrintUsage(stdout);
        return 0;
    }
    const std::string& home = line.home;
    const unsigned long appType = line.appType;
    const int next = line.command;

    KeskDirectory::Create(home, true);
    I2::IndexDirManager::Instance()->SetIndexHome(home);
    EvLogSink::SetDirectory(home + "/logs");
    KeskDirectory::Create(home + "/logs", true);
    std::string configPath = home + "/indexing.conf";
    if (std::getenv("IDX_CONFIG") == nullptr) I2::Utils::ConfigLoader::SetConfigPath(configPath);

    const std::string command = argv[next];
    int status = 2;
    if (command == "request") {
        status = RunRequest(argv[next + 1], appType);
    } else if (command == "backup") {
        // Every step of a backup is awaited before RunBackup returns.
        EndNow(RunBackup(home, argv[next + 1], appType, line.itemsPerLog));
    } else if (command == "export") {
        IdxHost::ExportOptions options;
        options.home = home;
        options.appType = appType;
        options.directory = NormalPath(argv[next + 1]);
        options.to = line.to;
        options.user = line.user;
        options.password = line.password;
        status = IdxHost::RunExport(options, stdout, stderr);
    } else if (line.maintenanceCommand) {
        IdxHost::MaintenanceOptions options;
        options.home = home;
        options.appType = appType;
        options.path = NormalPath(argv[next + 1]);
        options.keep = line.keep;
        options.force = line.force;
        if (line.before != IdxHost::CommandLine::kNow) options.before = line.before;
        if (command == "age") status = IdxHost::RunAge(options, stdout, stderr);
        else if (command == "compact") status = IdxHost::RunCompact(options, stdout, stderr);
        else if (command == "validate") status = IdxHost::RunValidate(options, stdout, stderr);
        else status = IdxHost::RunErase(options, stdout, stderr);
    } else if (line.qualifyCommand) {
        status = RunQualify(home, appType, argc, argv, next);
    } else {
        status = RunRead(home, appType, argc, argv, next);
    }
    I2::IdxCTreeDbManager::Instance()->StopPools();
    // The index's last connections close here, copying in what is left of its write-ahead log.
    I2::IndexStore::CloseAllIdle();
    return status;
}
