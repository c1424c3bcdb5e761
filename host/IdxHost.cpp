// idxhost: a small index server process around libidxapp.so, so that a person can run the library.
// It creates application objects through the exported factory, hands request messages to their
// handlers on a recorded session, waits until the worker pools are idle and prints what came back.
//
//   idxhost [--home DIR] [--app-type N] [--items-per-log N] backup DIR
//   idxhost [--home DIR] [--app-type N] request FILE.xml
//
// The index home (default ./idxhome) holds one directory per index database, the logs, and the
// backup agent's state and job files under agent/.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "BackupCommand.h"
#include "HostServer.h"
#include "base/ConfigLoader.h"
#include "base/EvLogSink.h"
#include "base/InputLimits.h"
#include "base/KeskDirectory.h"
#include "base/KeskFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "messages/KeskMessageBase.h"

namespace {

constexpr unsigned long kDefaultAppType = 29;  // a Unix file-system agent

void PrintUsage() {
    std::fprintf(stderr,
                 "usage: idxhost [--home DIR] [--app-type N] [--items-per-log N] COMMAND\n"
                 "  backup DIR        back up the directory tree DIR into the index as a backup job: a full\n"
                 "                    job the first time, then incremental jobs of what changed\n"
                 "  request FILE.xml  send the request message in FILE.xml to its handler and print\n"
                 "                    every response as XML\n");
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
    IdxHost::HostServer server(appType);
    if (!server.IsUsable()) {
        std::fprintf(stderr, "idxhost: no index application for application type [%lu]\n", appType);
        return 2;
    }
    KeskError result = server.SendRequest(std::move(request));
    if (result.GetErrNo() == 2 && result.IsError() && result.GetText().find("No handler") != std::string::npos) {
        std::fprintf(stderr, "idxhost: no handler takes a [%s] message\n", className.c_str());
        return 2;
    }
    IdxHost::HostServer::WaitForWorkers();

    for (const KeskMessageBase& sent : server.SentMessages()) {
        std::string xml;
        sent.serialize(xml, true);
        std::printf("%s\n", xml.c_str());
    }
    std::printf("handler %s: %s\n", className.c_str(), result.AsString().c_str());
    return result.IsError() ? 1 : 0;
}

int RunBackup(const std::string& home, const std::string& directory, unsigned long appType, uint32_t itemsPerLog) {
    IdxHost::BackupOptions options;
    options.home = home;
    options.directory = directory;
    options.appType = appType;
    if (itemsPerLog != 0) options.itemsPerLog = itemsPerLog;
    if (::isatty(STDERR_FILENO)) options.progress = stderr;

    IdxHost::BackupResult result;
    KeskError err = IdxHost::RunBackup(options, result);
    for (const std::string& problem : result.problems) std::fprintf(stderr, "skipped: %s\n", problem.c_str());
    if (err.IsError()) {
        for (const std::string& line : result.playbackErrors) std::fprintf(stderr, "index server: %s\n", line.c_str());
        std::fprintf(stderr, "idxhost: backup of [%s] failed: %s\n", directory.c_str(), err.GetText().c_str());
        return 1;
    }
    std::printf("%s\n", IdxHost::SummaryLine(result).c_str());
    std::printf("index: %s/%s/%s\n", home.c_str(), "idxhost", result.dbName.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string home = "./idxhome";
    unsigned long appType = kDefaultAppType;
    uint32_t itemsPerLog = 0;
    int next = 1;
    for (; next < argc; ++next) {
        std::string arg = argv[next];
        if (arg == "--home" && next + 1 < argc) {
            home = argv[++next];
        } else if (arg == "--app-type" && next + 1 < argc) {
            appType = std::strtoul(argv[++next], nullptr, 10);
        } else if (arg == "--items-per-log" && next + 1 < argc) {
            itemsPerLog = static_cast<uint32_t>(std::strtoul(argv[++next], nullptr, 10));
        } else {
            break;
        }
    }
    if (next + 1 >= argc) {
        PrintUsage();
        return 2;
    }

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
        status = RunBackup(home, argv[next + 1], appType, itemsPerLog);
    } else {
        PrintUsage();
    }
    I2::IdxCTreeDbManager::Instance()->GetDbPool()->Stop();
    I2::IdxCTreeDbManager::Instance()->GetNonDbPool()->Stop();
    return status;
}
