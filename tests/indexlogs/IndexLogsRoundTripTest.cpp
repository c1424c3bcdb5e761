// The strongest check of rebuilt index logs: played into a fresh database, they give an index that
// answers as the source did. Index A holds a full and an incremental job; the logs of a job that
// carries both forward into new archive files are played into database B with their job-commit
// file; then every folder of B, at the new job's time, browses, finds and restores as A did at the
// incremental's, but for the archive-file numbers, which are the targets.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/IdxAppFactory.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/MsgHandlerParam.h"
#include "indexdb/IndexTables.h"
#include "indexlogs/IndexLogsSuite.h"

namespace I2::IndexLogsTest {
namespace {

using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;

constexpr int64_t kFullTime = 1700000000;
constexpr int64_t kIncrementalTime = 1700001000;
constexpr int64_t kCarryTime = 1700002000;
constexpr int64_t kFullJob = 21;
constexpr int64_t kIncrementalJob = 22;
constexpr const char* kCopyDb = "db2";
constexpr int64_t kPlaybackHandle = 51;
// Source archive file (numbered as its job) -> target.
const std::map<int64_t, int64_t> kTargets = {{kFullJob, 121}, {kIncrementalJob, 122}};

std::vector<PlayedJob> Jobs() {
    PlayedItem pseudo = FileItem("/d/pseudo");
    pseudo.extraFlags = VersionFlags::kPseudo;
    PlayedJob full;
    full.jobId = kFullJob;
    full.backupTime = kFullTime;
    full.items = {FolderItem("/d"), FileItem("/d/one"), FileItem("/d/two"), pseudo, FolderItem("/d/sub"),
                  FileItem("/d/sub/three"), FileItem("/d/sub/four")};
    PlayedJob incremental;
    incremental.jobId = kIncrementalJob;
    incremental.backupType = 0x4;
    incremental.backupTime = kIncrementalTime;
    incremental.items = {FileItem("/d/two", 3000), FileItem("/d/sub/five", 500)};
    incremental.deletions = {"/d/sub/three"};
    return {full, incremental};
}

const std::set<std::string> kFolders = {"/", "/d", "/d/sub"};

// An item as both indexes must show it: the archive file of A's item is given as its target. A
// folder's size is the index's own sum, made at each job's commit, and an item's backup time in an
// answer is its job's: neither is carried by a log, so neither is compared.
std::string Shown(const databrowse::BrowseData& item, bool fromSource) {
    using databrowse::BrowseData;
    using databrowse::BrowseDataAdvanced;
    const auto advanced = item.get(BrowseData::kAdvanced);
    int64_t afile = advanced.get(BrowseDataAdvanced::kAfileNumber);
    if (fromSource && kTargets.count(afile) != 0) afile = kTargets.at(afile);
    const std::string path = item.get(BrowseData::kPath);
    const std::string size = kFolders.count(path) != 0 ? "-" : std::to_string(item.get(BrowseData::kSize));
    return path + " size " + size + " mtime " + std::to_string(item.get(BrowseData::kMtime)) + " afile " +
           std::to_string(afile) + " offset " + std::to_string(advanced.get(BrowseDataAdvanced::kOffset));
}

class IndexLogsRoundTripTest : public IndexLogsSuite {
protected:
    static void SetUpTestSuite() { PlayEachAtItsTime("index-logs-round-trip", Jobs()); }

    // Plays the stream into database kCopyDb, its job committed at the carry time.
    KeskError PlayIntoCopy(const WrittenIndexStream& stream) {
        std::unique_ptr<IdxCTreeApp> handler(CreateIdxCTreeApp(s_index->AppType()));
        KeskError err = handler->CreateDb("bs1", kCopyDb);
        if (err.IsSuccess()) err = handler->CloseDb();
        if (err.IsError()) return err;
        m_server.OpenSession(kPlaybackHandle);
        auto queue = [&](const std::string& path, const KeskMessageBase& header, int64_t type) {
            // The request names the database the logs are played into.
            Indexing::StreamInfo info(header);
            info.set(Indexing::StreamInfo::kGroup, "bs1");
            info.edit(Indexing::StreamInfo::kDatabaseInfo).set(IdxMetadata::IdxDbInfo::kDb, kCopyDb);
            return handler->HandlePlayBackReqMsg(new MsgHandlerParam(IdxTest::NewPlaybackRequest(path, info, type),
                                                                     kPlaybackHandle, &m_server,
                                                                     m_server.OpenSession(kPlaybackHandle)));
        };
        for (const WrittenIndexLog& log : stream.logs) {
            err = queue(log.path, log.streamInfo, 0);
            if (err.IsError()) return err;
        }
        Utils::FakeClock clock(kCarryTime + 10);
        err = queue(stream.jobCommitPath, stream.logs.front().streamInfo, 1);
        IdxCTreeDbManager::Instance()->GetDbPool()->WaitForIdle();
        BrowseRoad::WaitForPools();
        if (err.IsError()) return err;
        for (const auto& note : IdxCTreeDbManager::Instance()->GetNotifications()) {
            if (note.kind == "JobCommitted" && note.jobId == kCarryJob && note.dbName == kCopyDb) return KeskError();
        }
        std::string seen;
        for (const auto& note : IdxCTreeDbManager::Instance()->GetNotifications()) {
            seen += " " + note.kind + ":" + note.dbName + ":" + std::to_string(note.jobId);
        }
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The carried job was not committed:%s", seen.c_str());
    }

    std::vector<std::string> Answer(RequestBuilder builder, bool fromSource) {
        if (!fromSource) builder.Database("bs1", kCopyDb);
        builder.Times(0, fromSource ? kIncrementalTime + 10 : kCarryTime + 10);
        m_session = std::string(fromSource ? "source-" : "copy-") + std::to_string(++m_asked);
        const Received received = Send(std::move(builder));
        EXPECT_EQ(received.answers.back(), BrowseRoad::End()) << received.failure;
        std::vector<std::string> shown;
        for (const databrowse::BrowseData& item : received.items) shown.push_back(Shown(item, fromSource));
        return shown;
    }

    int m_asked = 0;
};

TEST_F(IndexLogsRoundTripTest, LogsPlayedIntoAFreshIndexAnswerAsTheSource) {
    // The logs are of the subclient whose index B is.
    const Generated generated = Generate(RequestBuilder::IndexLogs(kCarryJob, 0, 1, kCopyDb)
                                             .AfileToAfile(0, kFullJob, 0, kTargets.at(kFullJob), kFullTime)
                                             .AfileToAfile(0, kIncrementalJob, 0, kTargets.at(kIncrementalJob),
                                                           kIncrementalTime));
    ASSERT_TRUE(generated.readBack.IsSuccess()) << generated.readBack.AsString() << generated.received.failure;
    KeskError played = PlayIntoCopy(generated.stream);
    ASSERT_TRUE(played.IsSuccess()) << played.AsString();

    auto page = [](RequestBuilder builder) { return builder.DataQuery("q", 0, 100, {0}, 1); };
    for (const std::string& folder : kFolders) {
        SCOPED_TRACE(folder);
        const std::vector<std::string> browsed = Answer(page(RequestBuilder::Browse(folder)), true);
        EXPECT_FALSE(browsed.empty());
        EXPECT_EQ(Answer(page(RequestBuilder::Browse(folder)), false), browsed);
        const std::vector<std::string> found = Answer(page(RequestBuilder::Find(folder)), true);
        EXPECT_FALSE(found.empty());
        EXPECT_EQ(Answer(page(RequestBuilder::Find(folder)), false), found);
        const std::vector<std::string> restored = Answer(RequestBuilder::Restore(folder), true);
        EXPECT_FALSE(restored.empty());
        EXPECT_EQ(Answer(RequestBuilder::Restore(folder), false), restored);
        // The deleted file is in neither.
        for (const std::string& line : restored) EXPECT_EQ(line.find("/d/sub/three"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace I2::IndexLogsTest
