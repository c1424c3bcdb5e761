// Restore vectors and list media as a requester sees them: the request handed to
// HandleBrowseReqMsg, run by the browse worker with the real file-system application on an index
// built by playback (three jobs, each writing into an archive file of its own), a synthetic full's
// vector written beforehand into its job's restore-vector directory, and the answers read back
// from the recorded connection.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/IdxFileUtils.h"
#include "base/KeskPath.h"
#include "core/BrowseRoadSupport.h"
#include "core/IdxAppFactory.h"
#include "core/RestoreRecord.h"
#include "core/RestoreVector.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/TVarlenSortCache.h"
#include "results/SessionCacheManager.h"
#include "support/PlayedIndex.h"

namespace I2::BrowseRoad {
namespace {

using databrowse::BrowseRequest;
using databrowse::BrowseResponse;
using IdxTest::PlayedIndex;
using IdxTest::RequestBuilder;

// SetUp opens the recorded session under this handle and Send puts the same value into the message
// parameter. The two must agree for the answers to land on m_connection.
constexpr int64_t kHandle = 37;
// Not among the played jobs (1 to 3), so an answer that names this job's archive files has to come
// from the vector directory and not from the index.
constexpr uint64_t kSynthFullJob = 9001;

// The played index is built once and shared by the tests, while connection, application and
// session are new for each test. The vector directory of kSynthFullJob is shared too and is not
// cleared between tests, so a test that needs it absent has to remove it first.
class RestoreVectorRoadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_index = new PlayedIndex(kUnixAppType, "restore-vector-road");
        using IdxTest::FileItem;
        // The statics outlive the suite, and gtest may set a suite up more than once in one
        // process (with --gtest_repeat). Without the clear the jobs would pile up and be played
        // twice.
        s_jobs.clear();
        s_jobs.push_back(Job(1, 0x2, {FileItem("/d/a", 100), FileItem("/d/b", 200), FileItem("/e/x", 300)}));
        s_jobs.push_back(Job(2, 0x4, {FileItem("/e/y", 400)}));
        s_jobs.push_back(Job(3, 0x4, {FileItem("/d/b", 250), FileItem("/d/c", 500)}));
        // The order of play matters: job 3 brings a newer /d/b than job 1. The newest versions are
        // then /d/a and /e/x in archive file 1, /e/y in 2, /d/b and /d/c in 3.
        for (const IdxTest::PlayedJob& job : s_jobs) ASSERT_TRUE(s_index->Play(job).IsSuccess());
    }
    static void TearDownTestSuite() {
        delete s_index;
        s_index = nullptr;
    }
    static IdxTest::PlayedJob Job(uint64_t jobId, uint32_t backupType, std::vector<IdxTest::PlayedItem> items) {
        IdxTest::PlayedJob job;
        job.jobId = jobId;
        job.backupType = backupType;
        // Backup times rise with the job id, 1700000100 for job 1 up to 1700000300 for job 3, and
        // stay inside the time range that ListMediaRequest asks for.
        job.backupTime = 1700000000 + static_cast<int64_t>(jobId) * 100;
        job.items = std::move(items);
        return job;
    }
    void SetUp() override {
        m_connection = m_server.OpenSession(kHandle);
        m_app.reset(CreateIdxCTreeApp(kUnixAppType));
        // The test's own name serves as session id, which keeps the sessions of different tests
        // apart. TearDown closes the cache under the same id.
        m_session = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        // A browse worker may still be using the session, the application or the server, and the
        // latter two are destroyed right after TearDown. The pools therefore have to be idle
        // before anything is closed.
        WaitForPools();
        (void)CloseCacheForSession(m_session);
    }

    // The vector of the synthetic-full job, written as its qualifier writes it: one record per
    // (archive file, offset), the header's job id filled by the caller.
    Indexing::RestoreVectorInfo WriteVector(const std::vector<std::pair<uint64_t, uint32_t>>& afilesAndOrbins) {
        std::string dir;
        EXPECT_TRUE(IndexDirManager::Instance()->GetRstVecDir("client1", 1, kSynthFullJob, dir).IsSuccess());
        TVarlenSortCache cache;
        // Three key fields and one RestoreRecord as value: the loop below must add exactly three
        // fields before each FinishKey.
        EXPECT_EQ(cache.Initialize(3, sizeof(RestoreRecord), "road", dir, true, true, nullptr), 0);
        uint64_t offset = 0;
        for (const auto& [afile, orbin] : afilesAndOrbins) {
            RestoreRecord record;
            record.SetAfileId(afile);
            // The offset runs on over all pairs, so {3, 1}, {3, 1}, {5, 2} become offsets 100, 200
            // and 300. The two records of archive file 3 thus have different keys and are not
            // taken for duplicates.
            record.SetAfileOffset(offset += 100);
            record.SetOrbinId(orbin);
            record.SetAppSize(10);
            cache.AddFieldToKey(afile);
            cache.AddFieldToKey(offset);
            cache.AddFieldToKey(orbin);
            EXPECT_TRUE(cache.FinishKey().IsSuccess());
            EXPECT_EQ(cache.StoreCurrentKeywithVal(&record), 0);
        }
        // The cache has to be closed before CreateRestoreVector reads the sorted records from it.
        EXPECT_EQ(cache.Close(true), 0);
        Indexing::RestoreVectorInfo info;
        info.set(Indexing::RestoreVectorInfo::kJob, std::to_string(kSynthFullJob));
        auto* fsApp = dynamic_cast<IdxFSApp*>(m_app.get());
        // The call fills info with the counts and archive-file entries, so the returned message
        // can be compared with the header that a requester receives.
        EXPECT_TRUE(fsApp->CreateRestoreVector(&cache, dir, &info, nullptr, "", nullptr).IsSuccess());
        return info;
    }

    // Hands one request to the application and returns its answers in the order they were sent.
    // The handler leaves the work to pool threads, so the recorded messages are complete only
    // after WaitForPools.
    std::vector<BrowseResponse> Send(BrowseRequest request) {
        EXPECT_TRUE(m_app->HandleBrowseReqMsg(new MsgHandlerParam(new BrowseRequest(request), kHandle, &m_server))
                        .IsSuccess());
        WaitForPools();
        std::vector<BrowseResponse> responses;
        for (const CKeskNetwork::SentMessage& sent : m_connection->GetSentMessages()) {
            responses.emplace_back(BrowseResponse::CRef(sent.message).message());
        }
        // Emptying the record lets a test call Send several times and see only the answers to the
        // latest request.
        m_connection->ClearSentMessages();
        return responses;
    }

    // A plain browse of the root becomes a stream request through two fields of its index target:
    // the job whose vector is wanted and the kSynthFullStream flag.
    BrowseRequest SynthFullStreamRequest() {
        BrowseRequest request = Stamp(RequestBuilder::Browse("/"), m_session);
        Target(request).set(databrowse::IndexTarget::kJob, static_cast<int64_t>(kSynthFullJob));
        Target(request).edit(databrowse::IndexTarget::kFlags).set(databrowse::RequestMode::kSynthFullStream, 1);
        return request;
    }

    BrowseRequest ListMediaRequest(const std::string& path, std::vector<std::string> dataQueries);
    static std::vector<int64_t> ExpectedAfiles(const std::string& path);

    static PlayedIndex* s_index;
    // Kept beside the index so that ExpectedAfiles can work out its results without asking the
    // code under test.
    static std::vector<IdxTest::PlayedJob> s_jobs;
    CKeskNetworkServer m_server;
    CKeskNetwork* m_connection = nullptr;
    std::unique_ptr<IdxCTreeApp> m_app;
    std::string m_session;
};

PlayedIndex* RestoreVectorRoadTest::s_index = nullptr;
std::vector<IdxTest::PlayedJob> RestoreVectorRoadTest::s_jobs;

TEST_F(RestoreVectorRoadTest, SyntheticFullStreamRequestIsAnsweredWithTheVectorsHeader) {
    // Three records in two archive files: the header must hold two entries, one for 3 and one for
    // 5.
    const Indexing::RestoreVectorInfo written = WriteVector({{3, 1}, {3, 1}, {5, 2}});
    const std::vector<BrowseResponse> responses = Send(SynthFullStreamRequest());
    // One message with the header and one of type 5 that closes the answer. The count is asserted
    // because both are indexed below.
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].get(BrowseResponse::kResponseType), 0);
    const auto header = responses[0].get(BrowseResponse::kResult).get(databrowse::BrowseResult::kRestoreVectorInfo);
    EXPECT_EQ(Indexing::RestoreVectorInfo(header.message()), written);
    EXPECT_EQ(header.get(Indexing::RestoreVectorInfo::kAfileEntries).size(), 2u);
    EXPECT_EQ(responses[1].get(BrowseResponse::kResponseType), 5);
}

TEST_F(RestoreVectorRoadTest, SyntheticFullStreamRequestWithoutACompleteVectorIsAnError) {
    std::string dir;
    ASSERT_TRUE(IndexDirManager::Instance()->GetRstVecDir("client1", 1, kSynthFullJob, dir).IsSuccess());
    // An earlier test may have left a complete vector here, which would be answered with its
    // header instead of an error.
    ASSERT_TRUE(Utils::safeRmDir(dir, true, false).IsSuccess());
    const std::vector<BrowseResponse> responses = Send(SynthFullStreamRequest());
    ASSERT_FALSE(responses.empty());
    EXPECT_EQ(responses[0].get(BrowseResponse::kResponseType), 3);
    for (const BrowseResponse& response : responses) {
        EXPECT_FALSE(response.get(BrowseResponse::kResult).has(databrowse::BrowseResult::kRestoreVectorInfo));
    }
}


// ---- list media

// The media of a list-media answer: (query id, archive file, installation id, flags) in order.
struct Medium {
    std::string queryId;
    int64_t afile;
    int64_t orbin;
    int64_t flags;
    bool operator==(const Medium&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Medium& m) {
    return out << "{\"" << m.queryId << "\", afile " << m.afile << ", orbin " << m.orbin << ", flags " << m.flags << "}";
}

// Flattens the media of all responses, keeping their order. The query id belongs to the result and
// not to the medium, so it is repeated for each medium of the same response; responses without
// media add nothing.
std::vector<Medium> MediaOf(const std::vector<BrowseResponse>& responses) {
    std::vector<Medium> media;
    for (const BrowseResponse& response : responses) {
        const auto result = response.get(BrowseResponse::kResult);
        for (auto medium : result.get(databrowse::BrowseResult::kMedia)) {
            media.push_back(Medium{result.get(databrowse::BrowseResult::kQueryId),
                                   medium.get(databrowse::LogicalMedia::kMediaAfileId),
                                   medium.get(databrowse::LogicalMedia::kMediaInstallation)
                                       .get(KeskEntities::InstallationEntity::kInstallationId),
                                   medium.get(databrowse::LogicalMedia::kFlags)});
        }
    }
    return media;
}

std::vector<Answer> AnswersOf(const std::vector<BrowseResponse>& responses) {
    std::vector<Answer> answers;
    for (const BrowseResponse& response : responses) answers.push_back(AnswerOf(response));
    return answers;
}

std::vector<int64_t> TypesOf(const std::vector<BrowseResponse>& responses) {
    std::vector<int64_t> types;
    for (const BrowseResponse& response : responses) types.push_back(response.get(BrowseResponse::kResponseType));
    return types;
}

// The data queries keep the order given and the aggregate query "count" comes after them. With an
// empty dataQueries the count is the only query left, which is how the case of media without an id
// is produced.
BrowseRequest RestoreVectorRoadTest::ListMediaRequest(const std::string& path, std::vector<std::string> dataQueries) {
    RequestBuilder builder = RequestBuilder::ListMedia(path);
    builder.Times(0, 0xFFFFFFFFll);
    for (const std::string& id : dataQueries) builder.Query(databrowse::QUERY_KIND_DATA, id, {});
    builder.Query(databrowse::QUERY_KIND_AGGREGATE, "count", {});
    return Stamp(std::move(builder), m_session);
}

// The archive files of the newest versions below path, in archive-file order: what a restore of
// path reads. Computed from the played jobs, not from the index.
std::vector<int64_t> RestoreVectorRoadTest::ExpectedAfiles(const std::string& path) {
    std::map<std::string, int64_t> newest;  // path -> archive file (= job id) of its newest version
    for (const IdxTest::PlayedJob& job : s_jobs) {
        for (const IdxTest::PlayedItem& item : job.items) {
            // Jobs are visited oldest first, so a later version overwrites an earlier one: /d/b
            // goes from 1 to 3. The added slash keeps "/d" from matching a sibling such as "/dx",
            // and the equality covers a path that names a file itself.
            if (item.path.rfind(path + "/", 0) == 0 || item.path == path) newest[item.path] = static_cast<int64_t>(job.jobId);
        }
    }
    // The set drops repeats and sorts: below /d the versions lie in 1, 3 and 3, which gives {1,
    // 3}.
    std::set<int64_t> afiles;
    for (const auto& [item, afile] : newest) afiles.insert(afile);
    return std::vector<int64_t>(afiles.begin(), afiles.end());
}

TEST_F(RestoreVectorRoadTest, SortedListMediaAnswersOneMediumPerArchiveFileOfTheSelection) {
    // A folder touched by jobs 1 and 3, a folder touched by jobs 1 and 2, and a single file whose
    // newest version is in 3 although job 1 holds an older one.
    for (const std::string path : {"/d", "/e", "/d/b"}) {
        SCOPED_TRACE(path);
        const std::vector<BrowseResponse> responses = Send(ListMediaRequest(path, {"first", "last"}));
        std::vector<int64_t> afiles;
        for (const Medium& medium : MediaOf(responses)) {
            EXPECT_EQ(medium.queryId, "last");  // the id of the last data query
            afiles.push_back(medium.afile);
        }
        // Whole sequences are compared, so a medium sent twice or out of archive-file order fails
        // as well as a missing one.
        EXPECT_EQ(afiles, ExpectedAfiles(path));
        EXPECT_EQ(TypesOf(responses).back(), 5);
    }
    // Without a data query the media go under an empty id.
    std::vector<Medium> media = MediaOf(Send(ListMediaRequest("/e", {})));
    ASSERT_FALSE(media.empty());
    EXPECT_EQ(media[0].queryId, "");
}

TEST_F(RestoreVectorRoadTest, SortedListMediaOfAnEmptySelectionSendsNoMedium) {
    const std::vector<BrowseResponse> responses = Send(ListMediaRequest("/nowhere", {"q"}));
    EXPECT_TRUE(MediaOf(responses).empty());
    // The closing message is the only one: the count query brings no response of its own either.
    EXPECT_EQ(TypesOf(responses), (std::vector<int64_t>{5}));
}

TEST_F(RestoreVectorRoadTest, FanOutPartSendsItemsUnderZeroAndNoMedium) {
    BrowseRequest request = ListMediaRequest("/d", {"q"});
    // The flag changes the form of the answer: the items themselves come back under query id "0",
    // not under the "q" that was asked for.
    Target(request).edit(databrowse::IndexTarget::kFlags).set(databrowse::RequestMode::kFanOutPart, 1);
    const std::vector<BrowseResponse> responses = Send(request);
    EXPECT_TRUE(MediaOf(responses).empty());
    // A set, because neither the order of the items nor their spread over the responses matters
    // here.
    std::set<std::string> paths;
    for (const BrowseResponse& response : responses) {
        const auto result = response.get(BrowseResponse::kResult);
        for (auto item : result.get(databrowse::BrowseResult::kItems)) {
            EXPECT_EQ(result.get(databrowse::BrowseResult::kQueryId), "0");
            paths.insert(item.get(databrowse::BrowseData::kPath));
        }
    }
    EXPECT_TRUE(paths.count("/d/a") == 1 && paths.count("/d/b") == 1 && paths.count("/d/c") == 1);
    EXPECT_EQ(paths.count("/e/x"), 0u);
    EXPECT_EQ(TypesOf(responses).back(), 5);
}

TEST_F(RestoreVectorRoadTest, ListMediaOfASyntheticFullComesFromItsVector) {
    // Archive files 3, 5 and 6 differ from the {1, 3} that the index would give for /d, so the
    // answer shows which source was read. The two records of 3 must yield one medium.
    WriteVector({{3, 1}, {3, 1}, {5, 2}, {6, 0xFFFFFFFEu}});
    BrowseRequest request = ListMediaRequest("/d", {"q"});
    // The selection edits the request in place, so the change of job type further down takes
    // effect in the same request when it is sent again.
    auto selection = request.edit(BrowseRequest::kAdvancedConfig)
                         .edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                         .edit(databrowse::BrowseAdvancedSettings::kJobSelection);
    selection.set(databrowse::BrowseJobSelection::kJobId, static_cast<int64_t>(kSynthFullJob));
    selection.set(databrowse::BrowseJobSelection::kJobType, 8);
    std::vector<BrowseResponse> responses = Send(request);
    // The installation id travels as a signed 32-bit value.
    EXPECT_EQ(MediaOf(responses), (std::vector<Medium>{{"q", 3, 1, 8}, {"q", 5, 2, 8}, {"q", 6, -2, 8}}));
    EXPECT_EQ(TypesOf(responses).back(), 5);

    // A vector not complete yet: one error message, and the request ends well.
    std::string dir;
    ASSERT_TRUE(IndexDirManager::Instance()->GetRstVecDir("client1", 1, kSynthFullJob, dir).IsSuccess());
    // Only the header goes, the records file stays: the missing header alone makes the vector
    // count as incomplete.
    ASSERT_TRUE(Utils::safeRemove(KeskPath::Append(dir, REST_VEC_HEADER_NAME)).IsSuccess());
    responses = Send(request);
    EXPECT_TRUE(MediaOf(responses).empty());
    EXPECT_EQ(AnswersOf(responses), (std::vector<Answer>{
                                      Error(1, "Synthetic Full Job Preparation phase is in progress. Please try again later."),
                                      End()}));

    // A job type other than 8 is listed from the index.
    selection.set(databrowse::BrowseJobSelection::kJobType, 7);
    responses = Send(request);
    std::vector<int64_t> afiles;
    for (const Medium& medium : MediaOf(responses)) afiles.push_back(medium.afile);
    EXPECT_EQ(afiles, ExpectedAfiles("/d"));
}

}  // namespace
}  // namespace I2::BrowseRoad
