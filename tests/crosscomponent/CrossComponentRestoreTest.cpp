// Restores, reference copies and media predictions over several components, as a requester sees
// them: handed to HandleBrowseReqMsg, fanned out to one worker per component, and answered once,
// read back from the recorded connection, the restore result processor's record and the restore
// vector written. The index: three components over two views ("default" components "1" and "2",
// "v2" component "1"), each item's data at an archive file and offset the test chose.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "browse/QueryConverters.h"
#include "core/RestoreRecord.h"
#include "core/RestoreVector.h"
#include "core/WorkerAppMaker.h"
#include "crosscomponent/CrossComponentRoad.h"

namespace I2::CrossComponentRoad {
namespace {

using BrowseRoad::Answer;
using BrowseRoad::End;
using BrowseRoad::Error;
using BrowseRoad::Received;
using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseOptions;
using IdxTest::RequestBuilder;

// An archive-file id and a time at or above 2^31, where a sign-widened value goes wrong.
constexpr int64_t kHighAfile = (int64_t{1} << 31) + 5;
constexpr int64_t kHighTime = 2200000000;

// One file a job wrote: its path, size, and where its data lies.
struct Placed {
    std::string path;
    int64_t afile;
    int64_t offset;
};

IdxTest::PlayedJob JobOf(uint64_t id, uint32_t type, const std::string& view, const std::string& component,
                         int64_t time, const std::vector<Placed>& files, std::vector<std::string> deletions = {}) {
    IdxTest::PlayedJob job;
    job.jobId = id;
    job.backupType = type;
    job.backupTime = time;
    job.endTime = time + 10;
    job.view = view;
    job.component = component;
    for (const Placed& file : files) {
        IdxTest::PlayedItem item = IdxTest::FileItem(file.path, 10);
        item.archiveFileNumber = file.afile;
        item.dataOffset = file.offset;
        job.items.push_back(item);
    }
    job.deletions = std::move(deletions);
    return job;
}

// /r/s of "default" "1" and "2" is one piece of one archive file, reported by both components.
std::vector<IdxTest::PlayedJob> Jobs() {
    return {
        JobOf(1, 0x2, "default", "1", 1700000000, {{"/r/a", 11, 0}, {"/r/b", 11, 100}, {"/r/s", 12, 0}}),
        JobOf(2, 0x4, "default", "1", 1700001000, {{"/r/a", 21, 0}}, {"/r/b"}),
        JobOf(3, 0x2, "default", "2", 1700002000, {{"/r/c", 31, 0}, {"/r/s", 12, 0}}),
        JobOf(4, 0x2, "v2", "1", kHighTime, {{"/r/e", kHighAfile, 0}, {"/r/f", 41, 7}}),
    };
}

// What identifies a handed-over item: its path, job and where its data lies.
using Piece = std::tuple<std::string, int64_t, int64_t, int64_t>;

std::vector<Piece> PiecesOf(const Received& received) {
    std::vector<Piece> pieces;
    for (const BrowseData& item : received.items) {
        const auto advanced = item.get(BrowseData::kAdvanced);
        pieces.emplace_back(item.get(BrowseData::kPath), advanced.get(BrowseDataAdvanced::kJobId),
                            advanced.get(BrowseDataAdvanced::kAfileNumber), advanced.get(BrowseDataAdvanced::kOffset));
    }
    return pieces;
}

std::vector<Piece> Sorted(std::vector<Piece> pieces) {
    std::sort(pieces.begin(), pieces.end());
    return pieces;
}

size_t CountOf(const std::vector<std::string>& calls, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
        return call.compare(0, prefix.size(), prefix) == 0;
    }));
}

class CrossComponentRestoreTest : public BrowseRoad::BrowseRoadSuite {
protected:
    static void SetUpTestSuite() { PlaySuiteIndex(BrowseRoad::kUnixAppType, "cross-component-restore", Jobs()); }
    void SetUp() override {
        BrowseRoadSuite::SetUp();
        Scripts::Get().Reset();
        SetAppMakerForTests(&MakeScriptedApp);
        RemoveVectors();
    }
    void TearDown() override {
        BrowseRoadSuite::TearDown();
        SetAppMakerForTests(nullptr);
        Scripts::Get().Reset();
        RestoreResultProcessor::ResetForTests();
        RemoveVectors();
    }

    // Sends the request and checks what every answer must show: one end, last.
    Received SendOnce(RequestBuilder builder, const std::string& session = "") {
        Received received = Send(std::move(builder), session);
        ExpectOneEndLast(received);
        return received;
    }

    // The restore-vector files written anywhere in the index home.
    static std::vector<std::filesystem::path> VectorFiles() {
        std::vector<std::filesystem::path> found;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(s_index->Home(), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().filename() == std::string(REST_VEC_FILE_NAME) + "_1") found.push_back(it->path());
        }
        return found;
    }
    static void RemoveVectors() {
        for (const auto& file : VectorFiles()) std::filesystem::remove_all(file.parent_path());
    }
};

RequestBuilder RestoreAcross(const std::string& path) {
    return OverViews(RequestBuilder::Restore(path), {"default", "v2"});
}

// ---------------------------------------------------------------- restore

TEST_F(CrossComponentRestoreTest, ARestoreAcrossComponentsHandsOverTheUnionOfEachComponentsRestoreOnce) {
    std::vector<Piece> expected;
    for (const auto& [view, component] : std::vector<std::pair<std::string, std::string>>{
             {"default", "1"}, {"default", "2"}, {"v2", "1"}}) {
        RequestBuilder one = RequestBuilder::Restore("/r");
        one.View(view, component);
        const std::vector<Piece> pieces = PiecesOf(SendOnce(std::move(one)));
        expected.insert(expected.end(), pieces.begin(), pieces.end());
    }
    // What the jobs wrote and the later ones did not replace or delete (the folder aside).
    std::vector<Piece> files;
    for (const Piece& piece : expected) {
        if (std::get<0>(piece) != "/r") files.push_back(piece);
    }
    // The archive file 12 is job 1's: job 3 reports the same piece of it.
    EXPECT_EQ(Sorted(files), Sorted({{"/r/a", 2, 21, 0},
                                     {"/r/s", 1, 12, 0},
                                     {"/r/c", 3, 31, 0},
                                     {"/r/s", 1, 12, 0},
                                     {"/r/e", 4, kHighAfile, 0},
                                     {"/r/f", 4, 41, 7}}));
    // Handed over once: the piece two components report goes once.
    expected = Sorted(expected);
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

    RestoreResultProcessor::ResetForTests();
    Scripts::Get().Reset();
    RequestBuilder across = RestoreAcross("/r");
    BrowseRoad::Target(across.Get()).set(databrowse::IndexTarget::kRestoreVectorDir, "rv-across");
    const RequestBuilder again = across;
    const std::string session = m_session + "-across";
    const Received first = SendOnce(std::move(across), session);
    EXPECT_EQ(Sorted(PiecesOf(first)), Sorted(expected));
    EXPECT_EQ(NotResults(first), std::vector<Answer>{End()});
    EXPECT_EQ(Scripts::Get().Runs().size(), 3u);
    std::vector<std::string> calls = RestoreResultProcessor::GetCallsForTests();
    // Three workers and the shared processor, each initialised and finalised once; nothing cached.
    EXPECT_EQ(CountOf(calls, "Initialize "), 4u);
    EXPECT_EQ(CountOf(calls, "Finalize"), 4u);
    EXPECT_EQ(CountOf(calls, "SendRestoreResultCacheInfo"), 0u);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "Finalize");

    // The same request of the same session and restore-vector directory: answered from the shared
    // processor's finished result, without a worker.
    RestoreResultProcessor::FailCallForTests(0);
    const size_t before = calls.size();
    Scripts::Get().Reset();
    const Received cached = SendOnce(again, session);
    EXPECT_EQ(Sorted(PiecesOf(cached)), Sorted(expected));
    EXPECT_EQ(NotResults(cached), std::vector<Answer>{End()});
    EXPECT_TRUE(Scripts::Get().Runs().empty());
    calls = RestoreResultProcessor::GetCallsForTests();
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_EQ(calls[before].rfind("Initialize ", 0), 0u) << calls[before];
    EXPECT_EQ(calls[before + 1], "SendRestoreResultCacheInfo");
}

// ---------------------------------------------------------------- reference copy

// One record of a vector as the test reads it, with the view and component its index names.
struct VectorRecord {
    uint64_t afile;
    uint64_t offset;
    uint64_t firstSeen;
    std::string view;
    std::string component;
    bool operator<(const VectorRecord& other) const {
        return std::tie(afile, offset, view, component) < std::tie(other.afile, other.offset, other.view, other.component);
    }
};

// A reference copy of everything below /r; the entity names the application type given (the
// header names the file-system application).
RequestBuilder CopyAcross(int64_t entityAppType = BrowseRoad::kUnixAppType) {
    RequestBuilder request = OverViews(RequestBuilder(), {"default", "v2"});
    request.OpType(1).Option(BrowseOptions::kReferenceCopy, 1).Path("/r");
    request.DataQuery("copy", 0, -1, {}, 0).Criterion(CriterionId::kName, CriterionOperator::kIs, {"*"});
    request.Get().edit(databrowse::BrowseRequest::kEntity).set(KeskEntities::GenericEntity::kAppId, entityAppType);
    return request;
}

TEST_F(CrossComponentRestoreTest, AReferenceCopyAcrossComponentsWritesOneVectorAndAnswersFromIt) {
    const Received received = SendOnce(CopyAcross());
    EXPECT_EQ(Scripts::Get().Runs().size(), 3u);
    const std::vector<std::filesystem::path> files = VectorFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string dir = files[0].parent_path().string();

    RestoreVector vector(dir);
    Indexing::RestoreVectorInfo info;
    ASSERT_TRUE(vector.ReadHeaderFile(info).IsSuccess());
    std::map<uint64_t, std::pair<std::string, std::string>> components;
    for (auto entry : info.get(Indexing::RestoreVectorInfo::kCacheMapEntries)) {
        components[static_cast<uint64_t>(entry.get(Indexing::RestoreCacheMap::kComponentIndex))] = {
            entry.get(Indexing::RestoreCacheMap::kViewId), entry.get(Indexing::RestoreCacheMap::kComponentId)};
    }
    const std::map<uint64_t, std::pair<std::string, std::string>> none;
    std::set<std::pair<std::string, std::string>> named;
    for (const auto& [index, component] : components) named.insert(component);
    EXPECT_EQ(named, (std::set<std::pair<std::string, std::string>>{{"default", "1"}, {"default", "2"}, {"v2", "1"}}));
    std::set<uint64_t> indexes;
    for (const auto& [index, component] : components) indexes.insert(index);
    EXPECT_EQ(indexes, (std::set<uint64_t>{1, 2, 3}));

    RestoreVectorFile file(dir, files[0].filename().string());
    ASSERT_TRUE(file.InitializeRestoreVectorFile(false, nullptr).IsSuccess());
    std::vector<VectorRecord> records;  // the files' records: the folders' lie in archive files of their own
    std::vector<std::pair<uint64_t, uint64_t>> order;
    const std::set<uint64_t> fileAfiles = {11, 12, 21, 31, 41, static_cast<uint64_t>(kHighAfile)};
    for (;;) {
        RestoreRecord record;
        databrowse::BrowseDataList list;
        bool hasList = false;
        bool end = false;
        ASSERT_TRUE(file.ReadRecord(record, list, hasList, end).IsSuccess());
        if (end) break;
        order.emplace_back(record.GetAfileId(), record.GetAfileOffset());
        if (fileAfiles.count(record.GetAfileId()) == 0) continue;
        const auto component = components.find(record.GetViewComponentIdx());
        ASSERT_NE(component, components.end()) << record.GetViewComponentIdx();
        records.push_back({record.GetAfileId(), record.GetAfileOffset(), record.GetFirstSeenTime(),
                           component->second.first, component->second.second});
    }
    // Every version the jobs wrote but /r/b, which job 2 deleted, in the order a restore reads
    // them; the piece of /r/s that two components report, once, under either.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    ASSERT_EQ(records.size(), 6u);
    std::vector<std::tuple<uint64_t, uint64_t, std::string, std::string>> places;
    for (const VectorRecord& r : records) places.emplace_back(r.afile, r.offset, r.view, r.component);
    const auto shared = std::get<3>(places[1]);
    EXPECT_EQ(places, (std::vector<std::tuple<uint64_t, uint64_t, std::string, std::string>>{
                          {11, 0, "default", "1"},
                          {12, 0, "default", shared},
                          {21, 0, "default", "1"},
                          {31, 0, "default", "2"},
                          {41, 7, "v2", "1"},
                          {static_cast<uint64_t>(kHighAfile), 0, "v2", "1"}}));
    EXPECT_TRUE(shared == "1" || shared == "2") << shared;
    // A record is first seen when its job ended; the job of v2 ended past 2^31, which the records
    // carry as it is.
    EXPECT_EQ(records[0].firstSeen, 1700000010u);
    EXPECT_EQ(records[4].firstSeen, static_cast<uint64_t>(kHighTime + 10));
    EXPECT_EQ(records[5].firstSeen, static_cast<uint64_t>(kHighTime + 10));

    // The answer is streamed from the vector written: its header, then the end.
    EXPECT_EQ(received.answers, (std::vector<Answer>{Answer{databrowse::BROWSE_RESPONSE_RESULTS, 0, ""}, End()}));
    EXPECT_TRUE(received.items.empty());
}

TEST_F(CrossComponentRestoreTest, AVectorTheWriterCannotMakeIsAnsweredAsAFailedVector) {
    // The header names the file-system application the workers run; the entity a type no
    // application has, which the writer of the vector makes its application for.
    const Received received = SendOnce(CopyAcross(9999));
    EXPECT_EQ(Scripts::Get().Runs().size(), 3u);
    EXPECT_EQ(NotResults(received), (std::vector<Answer>{Error(1, "Failed to Create restore vector"), End()}));
    const std::string failure = "Failed to create CTreeApp object for AppType [9999], EngineType [1]";
    EXPECT_TRUE(std::any_of(received.log.begin(), received.log.end(),
                            [&](const std::string& line) { return line.find(failure) != std::string::npos; }))
        << failure;
    EXPECT_TRUE(VectorFiles().empty());
}

// ---------------------------------------------------------------- media prediction

TEST_F(CrossComponentRestoreTest, APredictionAcrossComponentsNamesEachArchiveFileOnceInKeyOrder) {
    struct Case {
        const char* name;
        RequestBuilder request;
        std::vector<int64_t> afiles;
        std::string queryId;
    };
    auto withQuery = [](RequestBuilder request) {
        request.Query(databrowse::QUERY_KIND_DATA, "q1", {});
        return request;
    };
    const std::vector<Case> cases = {
        // The newest versions below /r and of /r itself, which the index made in the archive file of
        // each component's first job (1, 3 and 4); an archive file past 2^31 sorts last.
        {"list media", withQuery(RequestBuilder::ListMedia("/r")), {1, 3, 4, 12, 21, 31, 41, kHighAfile}, "q1"},
        {"list media without a data query", RequestBuilder::ListMedia("/r"), {1, 3, 4, 12, 21, 31, 41, kHighAfile}, ""},
        // Every version of the path: both of /r/a, of one component; /r/s of two, in one archive file.
        {"all versions", withQuery(RequestBuilder().OpType(6).Path("/r/a")), {11, 21}, "q1"},
        {"all versions of two components", withQuery(RequestBuilder().OpType(6).Path("/r/s")), {12}, "q1"},
        {"nothing selected", withQuery(RequestBuilder::ListMedia("/nowhere")), {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripts::Get().Reset();
        const Received received = SendOnce(OverViews(c.request, {"default", "v2"}));
        EXPECT_EQ(Scripts::Get().Runs().size(), 3u);
        std::vector<int64_t> afiles;
        for (const databrowse::LogicalMedia& medium : received.media) {
            afiles.push_back(medium.get(databrowse::LogicalMedia::kMediaAfileId));
        }
        EXPECT_EQ(afiles, c.afiles);
        EXPECT_EQ(received.mediaQueryIds, std::vector<std::string>(c.afiles.size(), c.queryId));
        EXPECT_TRUE(received.items.empty());
        EXPECT_EQ(NotResults(received), std::vector<Answer>{End()});
        if (c.afiles.empty()) { EXPECT_EQ(received.answers, std::vector<Answer>{End()}); }
    }
}

}  // namespace
}  // namespace I2::CrossComponentRoad
