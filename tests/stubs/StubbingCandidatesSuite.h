// A suite over one played index asked by a client's stubbing-candidate requests: the test writes
// the candidate list into the client's folder, the request goes through HandleBrowseReqMsg and the
// browse worker with the real application, and the answer file the client received, the responses
// (file transfers, progress, the count of candidates not archived, errors, the end) and the
// management server's outbox are read back.
//
// The index: job 1 backs up /d/plain, /d/data, /d/failed (a failed backup), /d/large (a large file
// in extents) and /d/acl into archive file 1; job 2 backs up /e/other into archive file 2; job 3,
// into archive file 3, replaces /d/data by a stub of its data (resolved at the commit), adds a stub
// of data the index never held (/d/dangling, from another subclient) and an ACL-only version of
// /d/acl. /d/moved and /d/moved2 are stubs of /d/plain made by that other subclient; /d/bare is a
// stub with no stored metadata.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appmanager/AppManagerEntities.h"
#include "base/ConfigLoader.h"
#include "base/EvDebug.h"
#include "base/EvLogSink.h"
#include "base/IdxUtils.h"
#include "core/BrowseRoadSupport.h"
#include "core/IdxAppFactory.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/BrowseResponseHandler.h"
#include "idxclient/VelmarCallHelper.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/BrowseEnums.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "requests/StubbingRequests.h"
#include "results/SessionCacheManager.h"
#include "support/PlayedIndexSuite.h"

namespace I2::StubbingRoad {

using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;

constexpr const char* kOtherSubclient = "0a0b0c0d0e0f10111213141516171819";
constexpr const char* kUnknownGuid = "00112233445566778899aabbccddeeff";
constexpr int64_t kJob1Time = 1700000000;
constexpr int64_t kJob3Time = 1700000200;

inline PlayedJob FirstJob() {
    PlayedJob job;
    job.jobId = 1;
    job.backupTime = kJob1Time;
    PlayedItem failed = IdxTest::FileItem("/d/failed", 200);
    failed.extraFlags = VersionFlags::kFailed;
    PlayedItem large = IdxTest::FileItem("/d/large", 8192);
    large.extentCount = 2;
    job.items = {IdxTest::FileItem("/d/plain", 100), IdxTest::FileItem("/d/data", 150), failed, large,
                 IdxTest::FileItem("/d/acl", 50)};
    return job;
}

inline PlayedJob SecondJob() {
    PlayedJob job;
    job.jobId = 2;
    job.backupTime = kJob1Time + 100;
    job.backupType = 0x4;
    job.items = {IdxTest::FileItem("/e/other", 300)};
    return job;
}

inline PlayedJob ThirdJob() {
    PlayedJob job;
    job.jobId = 3;
    job.backupTime = kJob3Time;
    job.backupType = 0x4;
    const std::string data = PlayedIndex::VersionGuidOf(FirstJob(), "/d/data");
    const std::string plain = PlayedIndex::VersionGuidOf(FirstJob(), "/d/plain");
    PlayedItem dangling = IdxTest::StubItem("/d/dangling", kUnknownGuid, 0);
    dangling.size = 70;
    dangling.originalAppGuid = kOtherSubclient;
    PlayedItem moved = IdxTest::StubItem("/d/moved", plain, 0);
    moved.originalAppGuid = kOtherSubclient;
    PlayedItem moved2 = IdxTest::StubItem("/d/moved2", plain, 0);
    moved2.originalAppGuid = kOtherSubclient;
    PlayedItem acl = IdxTest::FileItem("/d/acl", 50);
    acl.aclOnly = true;
    // A stub as an agent without metadata of its own writes it.
    PlayedItem bare = IdxTest::StubItem("/d/bare", kUnknownGuid, 0);
    bare.otherAgent = true;
    bare.size = 40;
    job.items = {IdxTest::StubItem("/d/data", data, 0), dangling, moved, moved2, acl, bare};
    return job;
}

// What one request brought back.
struct Outcome {
    std::vector<int64_t> responseTypes;                  // every response, in order
    std::vector<std::pair<int64_t, std::string>> transfers;  // (direction, file name) of each file request
    std::vector<int64_t> progressCounts;                 // the count of each progress response
    std::optional<int64_t> countInFileQuery;
    std::vector<std::string> log;
    std::string failure;  // the log's line on why the request failed; empty when it did not

    bool Logged(const std::string& needle) const {
        for (const std::string& line : log) {
            if (line.find(needle) != std::string::npos) return true;
        }
        return false;
    }
};

class StubbingCandidatesSuite : public IdxTest::PlayedIndexSuite {
protected:
    static constexpr int64_t kHandle = 43;
    static constexpr uint32_t kAppType = 29;

    static void SetUpTestSuite() {
        PlaySuiteIndex(kAppType, "stubbing-candidates", {FirstJob(), SecondJob(), ThirdJob()});
    }

    void SetUp() override {
        PlayedIndexSuite::SetUp();
        if (HasFatalFailure()) return;
        m_connection = m_server.OpenSession(kHandle);
        m_app.reset(CreateIdxCTreeApp(kAppType));
        m_session = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        m_clientDir = std::filesystem::path(::testing::TempDir()) / ("stubbing-client-" + m_session);
        std::filesystem::remove_all(m_clientDir);
        std::filesystem::create_directories(m_clientDir / "in");
        std::filesystem::create_directories(m_clientDir / "out");
        Utils::ConfigLoader::SetOverride(BrowseResponseHandler::kRequesterFolderKey, m_clientDir.string());
        Utils::VelmarCallHelper::Instance(false)->Reset();
        AppManagerRegistry::Clear();
        m_savedLevel = EvDebug::GetDefaultDebugLevel();
        EvDebug::SetDefaultDebugLevel(6);
    }

    void TearDown() override {
        BrowseRoad::WaitForPools();
        (void)CloseCacheForSession(m_session);
        EvDebug::SetDefaultDebugLevel(m_savedLevel);
        Utils::VelmarCallHelper::Instance(false)->Reset();
        AppManagerRegistry::Clear();
        Utils::ConfigLoader::ClearOverride(BrowseResponseHandler::kRequesterFolderKey);
        std::filesystem::remove_all(m_clientDir);
    }

    std::string InDir() const { return (m_clientDir / "in").string(); }
    std::string OutDir() const { return (m_clientDir / "out").string(); }
    std::string AnswerPath() const { return (m_clientDir / "out" / "answer").string(); }

    void WriteList(const std::vector<IdxTest::CandidateListEntry>& entries) {
        KeskError err = IdxTest::WriteCandidateList((m_clientDir / "in" / "list").string(), entries);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    }

    IdxTest::RequestBuilder Request(bool verifyArchive) const {
        return IdxTest::StubbingRequest(InDir(), "list", OutDir(), "answer", verifyArchive);
    }

    // The session directory the index server works in for this test's session.
    std::string SessionDir() const {
        std::string tempDir;
        KeskError err = IndexDirManager::Instance()->GetIndexTempDir(IdxTest::kStubbingClient,
                                                                     IndexDirManager::kIndexEngineType, tempDir, false);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        return tempDir + "/" + m_session;
    }

    // Sends the request under the test's session, or the one given.
    Outcome Send(IdxTest::RequestBuilder builder, const std::string& session = "") {
        databrowse::BrowseRequest request =
            BrowseRoad::Stamp(std::move(builder), session.empty() ? m_session : session, kAppType);
        EvLogCapture log;
        EXPECT_TRUE(
            m_app->HandleBrowseReqMsg(new MsgHandlerParam(new databrowse::BrowseRequest(request), kHandle, &m_server))
                .IsSuccess());
        BrowseRoad::WaitForPools();
        Outcome outcome;
        for (const CKeskNetwork::SentMessage& sent : m_connection->GetSentMessages()) {
            const auto response = databrowse::BrowseResponse::CRef(sent.message);
            const int64_t type = response.get(databrowse::BrowseResponse::kResponseType);
            outcome.responseTypes.push_back(type);
            if (type == databrowse::BROWSE_RESPONSE_FILE_TRANSFER) {
                const auto transfer = response.get(databrowse::BrowseResponse::kFileTransfer);
                outcome.transfers.emplace_back(transfer.get(databrowse::FileTransferRequest::kDirection),
                                               transfer.get(databrowse::FileTransferRequest::kFileName));
            }
            if (type == databrowse::BROWSE_RESPONSE_PROGRESS) {
                outcome.progressCounts.push_back(
                    response.get(databrowse::BrowseResponse::kProgress).get(databrowse::BrowseProgress::kCount));
            }
            const auto result = response.get(databrowse::BrowseResponse::kResult);
            if (std::string(result.get(databrowse::BrowseResult::kQueryId)) == "countInFileQuery") {
                for (auto aggregate : result.get(databrowse::BrowseResult::kAggregateResults)) {
                    outcome.countInFileQuery = aggregate.get(databrowse::AggregateResult::kValue);
                }
            }
        }
        m_connection->ClearSentMessages();
        outcome.log = log.Texts();
        for (const std::string& text : outcome.log) {
            if (text.find("Error while processing browse request") != std::string::npos) outcome.failure = text;
        }
        return outcome;
    }

    // The items of the stub-collect file the client received, in order.
    std::vector<databrowse::BrowseData> ReadItems() const {
        std::vector<databrowse::BrowseData> items;
        KeskMessageBaseFileHandler reader;
        EXPECT_TRUE(reader.Open(AnswerPath(), "rb").IsSuccess());
        for (;;) {
            databrowse::BrowseData item;
            const int status = reader.GetObjectFromFile(item);
            if (status != KeskMessageBaseFileHandler::kObjectRead) {
                EXPECT_EQ(status, KeskMessageBaseFileHandler::kEndOfFile);
                break;
            }
            items.push_back(item);
        }
        return items;
    }

    // The lines of the report the client received.
    std::vector<std::string> ReadLines() const {
        std::vector<std::string> lines;
        std::ifstream in(AnswerPath());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The object GUID text the index gave path.
    static std::string ObjectGuidOf(const std::string& path) {
        FSView* view = s_index->View();
        NodeTableCursor* node = view->GetNodeTable()->SearchByNodeId(view->PathExists(path), kCompareExact);
        EXPECT_TRUE(node->IsOK()) << path;
        char text[33] = {};
        if (node->IsOK()) Utils::md5_bytes_to_str(reinterpret_cast<const unsigned char*>(node->GetObjectGuid().data()), text);
        return text;
    }

    // The installation number of each archive file number of the index.
    static std::map<int64_t, int64_t> OrbinOfAfiles() {
        std::map<int64_t, int64_t> orbins;
        ArchiveFileTableCursor* afile = s_index->Common()->GetArchiveFileTable()->ScanByAfileId(1);
        for (; afile->IsOK(); (*afile)++) orbins[static_cast<int64_t>(afile->GetAfileNumber())] = afile->GetOrbinNumber();
        return orbins;
    }

    // The management server's answer to the archive-file validation: flags by archive-file number,
    // 0 for every other archive file of the index.
    static Indexing::ArchFileValidateForStubbing ValidationAnswer(const std::map<int64_t, int64_t>& flagsByNumber) {
        Indexing::ArchFileValidateForStubbing answer;
        for (const auto& [number, orbin] : OrbinOfAfiles()) {
            auto entry = answer.edit(Indexing::ArchFileValidateForStubbing::kArchFiles).add();
            entry.set(Indexing::ArchFileInfoTrelis::kAfileNumber, number);
            entry.set(Indexing::ArchFileInfoTrelis::kOrbinNumber, orbin);
            auto flags = flagsByNumber.find(number);
            entry.set(Indexing::ArchFileInfoTrelis::kFlags, flags == flagsByNumber.end() ? 0 : flags->second);
        }
        return answer;
    }

    CKeskNetworkServer m_server;
    CKeskNetwork* m_connection = nullptr;
    std::unique_ptr<IdxCTreeApp> m_app;
    std::string m_session;
    std::filesystem::path m_clientDir;
    int m_savedLevel = 0;
};

}  // namespace I2::StubbingRoad
