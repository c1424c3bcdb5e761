// idxhost: a small index server process around libidxapp.so, so that a person can run the library.
// It creates application objects through the exported factory, hands request messages to their
// handlers on a recorded session, waits until the worker pools are idle and prints every message
// the workers sent back.
//
//   idxhost [--home DIR] [--app-type N] request FILE.xml
//
// The index home (default ./idxhome) holds one directory per index database and the logs.
#include "base/ConfigLoader.h"
#include "base/EvLogSink.h"
#include "base/KeskDirectory.h"
#include "core/IdxAppFactory.h"
#include "core/IdxCTreeApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/MsgHandlerParam.h"
#include "messages/KeskMessageBase.h"
#include "messages/MessageClasses.h"
#include "session/CKeskNetworkServer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace {

constexpr int64_t kHostSessionHandle = 1;
constexpr unsigned long kDefaultAppType = 29;  // a Unix file-system agent

using Handler = std::function<KeskError(I2::IdxCTreeApp&, I2::MsgHandlerParam*)>;

// The handler that takes each request class, as an index server routes its incoming messages.
const std::map<std::string, Handler>& HandlersByClass() {
    using App = I2::IdxCTreeApp;
    static const std::map<std::string, Handler> handlers = {
        {"databrowse::BrowseRequest", &App::HandleBrowseReqMsg},
        {"Indexing::IdxPlaybackRequest", &App::HandlePlayBackReqMsg},
        {"Indexing::AfileTobackupSetGUID", &App::HandleDataAgingReqMsg},
        {"Indexing::IdxPruningRequestMsg", &App::ProcessIdxPruningRequestMsg},
        {"Indexing::FailJob", &App::HandleFailJobMsg},
        {"Indexing::CompactDbReq", &App::HandleCompactReqMsg},
        {"Indexing::LockIdxDBReq", &App::HandleLockDbReqMsg},
        {"Indexing::IdxLiveUpdateReq", &App::HandleLiveUpdateReq},
        {"Indexing::ValidateDbReq", &App::HandleValidateDbReqMsg},
        {"Indexing::DataValidationReq", &App::HandleDataValidationReq},
        {"Indexing::HardCommitReq", &App::HandleHardCommitReq},
    };
    return handlers;
}

void PrintUsage() {
    std::fprintf(stderr,
                 "usage: idxhost [--home DIR] [--app-type N] request FILE.xml\n"
                 "  request FILE.xml  send the request message in FILE.xml to its handler and print\n"
                 "                    every response as XML\n");
}

bool ReadWholeFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

void WaitForWorkers() {
    I2::IdxCTreeDbManager& manager = *I2::IdxCTreeDbManager::Instance();
    // Workers may queue further work on the other pool, so wait until both stay idle.
    for (int round = 0; round < 3; ++round) {
        manager.GetDbPool()->WaitForIdle();
        manager.GetNonDbPool()->WaitForIdle();
    }
}

int RunRequest(const std::string& path, unsigned long appType) {
    std::string text;
    if (!ReadWholeFile(path, text)) {
        std::fprintf(stderr, "idxhost: cannot read [%s]\n", path.c_str());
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
    auto handler = HandlersByClass().find(className);
    if (handler == HandlersByClass().end()) {
        std::fprintf(stderr, "idxhost: no handler takes a [%s] message\n", className.c_str());
        return 2;
    }
    std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(appType));
    if (!app) {
        std::fprintf(stderr, "idxhost: no index application for application type [%lu]\n", appType);
        return 2;
    }

    CKeskNetworkServer server;
    CKeskNetwork* connection = server.OpenSession(kHostSessionHandle);
    auto* param = new I2::MsgHandlerParam(request.release(), kHostSessionHandle, &server, connection);
    KeskError result = handler->second(*app, param);
    if (result.IsError()) {
        // A handler that refuses a request has not queued it, so the parameter is still ours.
        delete param;
    }
    WaitForWorkers();

    for (const auto& sent : connection->GetSentMessages()) {
        std::string xml;
        sent.message.serialize(xml, true);
        std::printf("%s\n", xml.c_str());
    }
    std::printf("handler %s: %s\n", className.c_str(), result.AsString().c_str());
    return result.IsError() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string home = "./idxhome";
    unsigned long appType = kDefaultAppType;
    int next = 1;
    for (; next < argc; ++next) {
        std::string arg = argv[next];
        if (arg == "--home" && next + 1 < argc) {
            home = argv[++next];
        } else if (arg == "--app-type" && next + 1 < argc) {
            appType = std::strtoul(argv[++next], nullptr, 10);
        } else {
            break;
        }
    }
    if (next >= argc) {
        PrintUsage();
        return 2;
    }

    KeskDirectory::Create(home, true);
    I2::IndexDirManager::Instance()->SetIndexHome(home);
    EvLogSink::SetDirectory(home + "/logs");
    KeskDirectory::Create(home + "/logs", true);
    std::string configPath = home + "/indexing.conf";
    if (std::getenv("IDX_CONFIG") == nullptr) I2::Utils::ConfigLoader::SetConfigPath(configPath);

    std::string command = argv[next];
    int status = 2;
    if (command == "request" && next + 1 < argc) {
        status = RunRequest(argv[next + 1], appType);
    } else {
        PrintUsage();
    }
    I2::IdxCTreeDbManager::Instance()->GetDbPool()->Stop();
    I2::IdxCTreeDbManager::Instance()->GetNonDbPool()->Stop();
    return status;
}
