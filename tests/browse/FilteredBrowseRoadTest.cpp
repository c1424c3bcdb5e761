// Filtered browse as a requester sees it, on indexes built by playback: one folder level at a time
// with only what leads to the items that match the request's filter, in plain mode (the folders
// leading to matches, then the level's matches) and in folder-size mode (every folder shown with
// the summed size of the matches below it), and the volume browse that lists mount points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/ConfigLoader.h"
#include "browse/BrowseRoadSuite.h"
#include "core/BrowseRoad.h"
#include "core/IdxUnixFSApp.h"
#include "core/WorkerAppMaker.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/BrowseEnums.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"
#include "support/FolderSums.h"

namespace I2::BrowseRoad {
namespace {

using databrowse::BrowseData;
using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;
using Names = std::vector<std::string>;

constexpr const char* kLoopText = "***** Loop detected while processing folder size for node id";
constexpr int64_t kAscending = 1;

// A filtered browse of path: the items named like one of names, a page sorted by name.
RequestBuilder Filtered(const std::string& path, const std::vector<std::string>& names = {"*.txt"},
                        int64_t start = 0, int64_t count = 100) {
    RequestBuilder builder = RequestBuilder::Browse(path);
    builder.DataQuery("q", start, count, {databrowse::FBF_NAME}, kAscending);
    builder.Criterion(databrowse::FBF_NAME, 5, names);
    return builder;
}

// The same, with folder sizes asked for.
RequestBuilder WithSizes(RequestBuilder builder) {
    builder.Option(databrowse::BrowseOptions::kFiltered, 1);
    return builder;
}

std::map<std::string, int64_t> SizesOf(const Received& received, const std::string& queryId = "q") {
    std::map<std::string, int64_t> sizes;
    for (size_t i = 0; i < received.items.size(); ++i) {
        if (received.itemQueryIds[i] == queryId) {
            sizes[received.items[i].get(BrowseData::kPath)] = received.items[i].get(BrowseData::kSize);
        }
    }
    return sizes;
}

bool Logged(const Received& received, const std::string& text) {
    return std::any_of(received.log.begin(), received.log.end(),
                       [&text](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Which structure the session's filtered-browse cache holds after its requests.
enum class Mode { kUndecided, kPlain, kSizes };

Mode ModeOf(const std::string& session) {
    SessionCache* cache = nullptr;
    if (GetCacheForSession(session, BROWSE_OP_FILTERED_BROWSE, cache, false) < 0 || cache == nullptr) {
        return Mode::kUndecided;
    }
    auto* filtered = dynamic_cast<FilteredBrowseSessionCache*>(cache);
    Mode mode = Mode::kUndecided;
    if (filtered != nullptr && filtered->IsFilteredBrowseWithSizeComputation()) mode = Mode::kSizes;
    if (filtered != nullptr && filtered->IsFilteredBrowse()) mode = Mode::kPlain;
    (void)ReleaseCacheForSession(session);
    return mode;
}

// A road suite whose sessions stay between requests (KeptSessionsSuite), with the overrides and
// application maker its tests set undone after each.
class FilteredBrowseSuite : public KeptSessionsSuite {
protected:
    void TearDown() override {
        KeptSessionsSuite::TearDown();
        Utils::ConfigLoader::ClearOverrides();
        SetAppMakerForTests(nullptr);
    }
};

// ---- The main index: a few folders with files that match "*.txt" and some that do not.

// The matching files of the generated part below /big and the sizes they count for.
std::map<std::string, uint64_t>& BigMatches() {
    static std::map<std::string, uint64_t> matches;
    return matches;
}

constexpr int64_t kJob1Time = 1700000000;
constexpr int64_t kJob2Time = 1700001000;

// Job 1 writes most; job 2 adds a matching file in a new folder below /z and below /q"d\x, so
// that up to a time between the two jobs those folders lead to matches of the session's search
// through child folders that have no version yet.
std::vector<PlayedJob> MainJobs() {
    PlayedJob job;
    job.backupTime = kJob1Time;
    job.items = {FolderItem("/s"), FolderItem("/s/b"), FileItem("/s/b/x1.txt", 100), FileItem("/s/b/x2.txt", 50),
                 FileItem("/s/b/skip.dat", 999), FileItem("/s/c.txt", 10),
                 // A folder whose name matches: listed, but only the files below it count.
                 FolderItem("/t"), FolderItem("/t/e.txt"), FileItem("/t/e.txt/inner.txt", 5), FileItem("/t/f.dat", 7),
                 FolderItem("/other"), FileItem("/other/o.dat", 3),
                 FileItem("/z/readme.dat", 4), FileItem("/q\"d\\x/readme.dat", 6),
                 // A's own size (1001) and B's (500) order them unlike their matching sizes (1, 500).
                 FolderItem("/top"), FolderItem("/top/A"), FileItem("/top/A/big.dat", 1000),
                 FileItem("/top/A/a.txt", 1),
                 FolderItem("/top/B"), FileItem("/top/B/b.txt", 500), FileItem("/top/c.txt", 300)};
    job.items.push_back(FolderItem("/big"));
    BigMatches().clear();
    for (int i = 0; i < 3; ++i) {
        const std::string d = "/big/d" + std::to_string(i);
        job.items.push_back(FolderItem(d));
        job.items.push_back(FileItem(d + "/g.txt", 3 + i));
        BigMatches()[d + "/g.txt"] = static_cast<uint64_t>(3 + i);
        for (int j = 0; j < 3; ++j) {
            const std::string e = d + "/e" + std::to_string(j);
            job.items.push_back(FolderItem(e));
            for (int k = 0; k < 4; ++k) {
                const bool matches = (i + j + k) % 3 != 0;
                const std::string file = e + "/f" + std::to_string(k) + (matches ? ".txt" : ".dat");
                const int64_t size = 1 + 7 * i + 13 * j + 17 * k;
                job.items.push_back(FileItem(file, size));
                if (matches) BigMatches()[file] = static_cast<uint64_t>(size);
            }
        }
    }
    for (int k = 0; k < 5; ++k) job.items.push_back(FileItem("/m" + std::to_string(k) + ".txt", 1));
    PlayedJob second;
    second.jobId = 2;
    second.backupType = 0x4;
    second.backupTime = kJob2Time;
    second.items = {FolderItem("/z/y"), FileItem("/z/y/f.txt", 20), FolderItem("/q\"d\\x/y"),
                    FileItem("/q\"d\\x/y/f.txt", 30)};
    return {job, second};
}

class FilteredBrowseRoadTest : public FilteredBrowseSuite {
protected:
    static void SetUpTestSuite() { PlayEachAtItsTime("filtered-browse-road", MainJobs()); }
};

// Two levels and two pages of one session: the whole view is searched once for the session; each
// level's first page searches only for the level's own items, and its later pages come from what
// that page sorted. Child folders come before the level's matches; what leads to no match is left out.
TEST_F(FilteredBrowseRoadTest, PlainModeSearchesTheViewOncePerSession) {
    Received received = Send(Filtered("/", {"*.txt"}, 0, 3));
    EXPECT_EQ(received.answers.back(), End()) << received.failure;
    EXPECT_EQ(PathsOf(received), (Names{"/big", "/m0.txt", "/m1.txt"}));
    EXPECT_EQ(received.evaluations, 2u);  // the view, then the root's own items
    EXPECT_EQ(ModeOf(m_session), Mode::kPlain);

    received = Send(Filtered("/", {"*.txt"}, 3, 3));
    EXPECT_EQ(PathsOf(received), (Names{"/m2.txt", "/m3.txt", "/m4.txt"}));
    EXPECT_EQ(received.evaluations, 0u);
    received = Send(Filtered("/", {"*.txt"}, 6, 10));
    EXPECT_EQ(PathsOf(received), (Names{"/q\"d\\x", "/s", "/t", "/top", "/z"}));

    received = Send(Filtered("/s"));
    EXPECT_EQ(PathsOf(received), (Names{"/s/b", "/s/c.txt"}));
    EXPECT_EQ(received.evaluations, 1u);  // the level's own items only
    received = Send(Filtered("/t"));
    EXPECT_EQ(PathsOf(received), (Names{"/t/e.txt"}));
}

// A folder whose child folders have no valid version and which holds no match of its own is listed
// as it is, through a find of its content; a name with a quote and the escape character is found too.
TEST_F(FilteredBrowseRoadTest, ALevelWithoutMatchesOrChildFoldersListsTheFolderContent) {
    for (const std::string& folder : {std::string("/z"), std::string("/q\"d\\x")}) {
        SCOPED_TRACE(folder);
        const Received received = Send(Filtered(folder).Times(0, kJob1Time + 500), m_session + folder);
        EXPECT_EQ(received.answers.back(), End()) << received.failure;
        EXPECT_EQ(PathsOf(received), (Names{folder + "/readme.dat"}));
    }
}

TEST_F(FilteredBrowseRoadTest, AFolderMissingFromTheDirectoryTableFailsUnlessTolerated) {
    Received received = Send(Filtered("/nowhere"));
    EXPECT_NE(received.failure.find("Can't find directory [/nowhere] in the directory table"), std::string::npos)
        << received.failure;
    EXPECT_TRUE(PathsOf(received).empty());

    RequestBuilder tolerated = Filtered("/nowhere");
    Target(tolerated.Get()).edit(databrowse::IndexTarget::kFlags).set(databrowse::RequestMode::kFanOutPart, 1);
    received = Send(tolerated);
    EXPECT_EQ(received.answers.back(), End());
    EXPECT_TRUE(received.failure.empty()) << received.failure;
    EXPECT_TRUE(received.items.empty());
}

// A session whose cache was made by a plain browse has no place for a filtered browse's structure.
TEST_F(FilteredBrowseRoadTest, ASessionCacheOfAnotherKindFails) {
    RequestBuilder plain = RequestBuilder::Browse("/s");
    plain.DataQuery("q", 0, 100, {databrowse::FBF_NAME}, kAscending);
    Received received = Send(plain);
    ASSERT_EQ(received.answers.back(), End()) << received.failure;
    received = Send(Filtered("/s"));
    EXPECT_NE(received.failure.find("Failed to get Session Cache"), std::string::npos) << received.failure;
    EXPECT_TRUE(received.items.empty());
}

// A folder that exists but leads to no match has no place in the session's structure: nothing.
TEST_F(FilteredBrowseRoadTest, AFolderLeadingToNoMatchAnswersNothing) {
    for (const bool sizes : {false, true}) {
        SCOPED_TRACE(sizes ? "folder sizes" : "plain");
        RequestBuilder builder = Filtered("/other");
        const Received received = Send(sizes ? WithSizes(builder) : builder, m_session + (sizes ? "-sizes" : ""));
        EXPECT_EQ(received.answers.back(), End()) << received.failure;
        EXPECT_TRUE(received.items.empty());
    }
}

// A session whose query matches nothing stays undecided and searches again next time.
TEST_F(FilteredBrowseRoadTest, NoMatchAnswersNothingAndTheNextRequestSearchesAgain) {
    for (int request = 0; request < 2; ++request) {
        const Received received = Send(Filtered("/", {"*.none"}));
        EXPECT_EQ(received.answers.back(), End());
        EXPECT_TRUE(received.items.empty());
        EXPECT_EQ(received.evaluations, 1u);
    }
    EXPECT_EQ(ModeOf(m_session), Mode::kUndecided);
}

// Folder sizes: a folder's size is the sum of the matching files below it (a matching folder adds
// nothing of its own), whatever order the folders are walked in.
TEST_F(FilteredBrowseRoadTest, FolderSizesSumTheMatchingFilesBelow) {
    Received received = Send(WithSizes(Filtered("/")));
    EXPECT_EQ(received.answers.back(), End()) << received.failure;
    EXPECT_EQ(ModeOf(m_session), Mode::kSizes);
    auto sizes = SizesOf(received);
    EXPECT_EQ(sizes["/s"], 160);
    EXPECT_EQ(sizes["/t"], 5);
    EXPECT_EQ(sizes["/top"], 801);
    EXPECT_EQ(sizes["/z"], 20);

    received = Send(WithSizes(Filtered("/s")));
    EXPECT_EQ(SizesOf(received), (std::map<std::string, int64_t>{{"/s/b", 150}, {"/s/c.txt", 10}}));
    EXPECT_EQ(received.evaluations, 0u);
    received = Send(WithSizes(Filtered("/t")));
    EXPECT_EQ(SizesOf(received), (std::map<std::string, int64_t>{{"/t/e.txt", 5}}));
    received = Send(WithSizes(Filtered("/s/b")));
    EXPECT_EQ(SizesOf(received), (std::map<std::string, int64_t>{{"/s/b/x1.txt", 100}, {"/s/b/x2.txt", 50}}));
}

// Every folder of the generated part against sums made from the job the test wrote; other folders
// and later pages come from the session's tree without searching again.
TEST_F(FilteredBrowseRoadTest, EveryFolderSizeMatchesAnIndependentSum) {
    const auto expected = [](const std::string& folder) {
        return static_cast<int64_t>(IdxTest::SumOfFilesBelow(BigMatches(), folder));
    };
    Received received = Send(WithSizes(Filtered("/")));
    EXPECT_EQ(SizesOf(received)["/big"], expected("/big"));
    std::vector<std::string> folders = {"/big"};
    for (size_t at = 0; at < folders.size(); ++at) {
        SCOPED_TRACE(folders[at]);
        received = Send(WithSizes(Filtered(folders[at])));
        EXPECT_EQ(received.answers.back(), End()) << received.failure;
        EXPECT_EQ(received.evaluations, 0u);
        for (const auto& [path, size] : SizesOf(received)) {
            if (BigMatches().count(path) != 0) {
                EXPECT_EQ(size, static_cast<int64_t>(BigMatches()[path])) << path;
                continue;
            }
            EXPECT_EQ(size, expected(path)) << path;
            folders.push_back(path);
        }
    }
    EXPECT_EQ(folders.size(), 13u);  // /big, 3 d and 9 e folders

    // A second page of a level answered before.
    received = Send(WithSizes(Filtered("/big/d1", {"*.txt"}, 2, 2)));
    EXPECT_EQ(PathsOf(received), (Names{"/big/d1/e2", "/big/d1/g.txt"}));
    EXPECT_EQ(received.evaluations, 0u);
}

// The top values and the sums over a level are taken with the same folder sizes as the items.
TEST_F(FilteredBrowseRoadTest, TopValuesAndSumsAgreeWithTheFolderSizesSent) {
    RequestBuilder builder = WithSizes(Filtered("/top"));
    builder.TopBottomQuery("top2", databrowse::FBF_SIZE, 2);
    builder.AggregateQuery("folders", databrowse::AGGR_TYPE_SUM, databrowse::FBF_FOLDER_SIZE);
    builder.AggregateQuery("files", databrowse::AGGR_TYPE_SUM, databrowse::FBF_SIZE);
    const Received received = Send(builder);
    EXPECT_EQ(received.answers.back(), End()) << received.failure;
    const auto sizes = SizesOf(received);
    EXPECT_EQ(sizes, (std::map<std::string, int64_t>{{"/top/A", 1}, {"/top/B", 500}, {"/top/c.txt", 300}}));
    EXPECT_EQ(SizesOf(received, "top2"), (std::map<std::string, int64_t>{{"/top/B", 500}, {"/top/c.txt", 300}}));
    EXPECT_EQ(received.aggregates.at("folders"), 501);
    EXPECT_EQ(received.aggregates.at("files"), 300);
}

// The mode a session took stays, whatever a later request would decide.
TEST_F(FilteredBrowseRoadTest, ASessionKeepsItsMode) {
    Received received = Send(Filtered("/"));
    ASSERT_EQ(ModeOf(m_session), Mode::kPlain);
    Utils::ConfigLoader::SetOverride("FILTERED_BROWSE_FORCE_COMPUTE_SIZE", 1);
    received = Send(WithSizes(Filtered("/s")));
    EXPECT_EQ(PathsOf(received), (Names{"/s/b", "/s/c.txt"}));
    EXPECT_EQ(ModeOf(m_session), Mode::kPlain);

    const std::string sizesSession = m_session + "-sizes";
    (void)Send(WithSizes(Filtered("/")), sizesSession);
    Utils::ConfigLoader::ClearOverrides();
    received = Send(Filtered("/s"), sizesSession);
    EXPECT_EQ(SizesOf(received)["/s/b"], 150);
    EXPECT_EQ(ModeOf(sizesSession), Mode::kSizes);
}

// ---- Levels of one session, page by page: matches deep below a level, folders shown only for a
// descendant's match, a file changed and one deleted by a later job, seen now and at a time between
// the two jobs.

constexpr int64_t kLevelsJob1Time = 1710000000;
constexpr int64_t kLevelsJob2Time = 1710001000;

std::vector<PlayedJob> LevelsJobs() {
    PlayedJob first;
    first.backupTime = kLevelsJob1Time;
    first.items = {FolderItem("/a"), FileItem("/a/x1.txt", 10), FileItem("/a/x2.dat", 20), FolderItem("/a/b"),
                   FolderItem("/a/b/c"), FileItem("/a/b/c/deep.txt", 30), FileItem("/a/b/c/no.dat", 1),
                   FolderItem("/a/n"), FileItem("/a/n/no.dat", 2), FileItem("/a/gone.txt", 40),
                   FileItem("/a/changed.txt", 50), FolderItem("/a/m.txt"), FileItem("/a/m.txt/in.txt", 5)};
    for (int k = 0; k < 4; ++k) first.items.push_back(FileItem("/a/p" + std::to_string(k) + ".txt", 1));
    PlayedJob second;
    second.jobId = 2;
    second.backupType = 0x4;
    second.backupTime = kLevelsJob2Time;
    second.items = {FileItem("/a/changed.txt", 55), FolderItem("/a/late"), FileItem("/a/late/l.txt", 60)};
    second.deletions = {"/a/gone.txt"};
    return {first, second};
}

class FilteredBrowseLevelsTest : public FilteredBrowseSuite {
protected:
    static void SetUpTestSuite() { PlayEachAtItsTime("filtered-browse-levels", LevelsJobs()); }
};

// One request of a session and what it answers: the items of the page in order and, with folder
// sizes, the size each is shown with.
struct LevelStep {
    std::string path;
    int64_t start;
    int64_t count;
    Names paths;
    std::map<std::string, int64_t> sizes;
};

// Each session starts at the root and goes down, asking the pages of /a in turn, then starts again
// at a later page of /a: the first request of a session and the later ones answer alike.
TEST_F(FilteredBrowseLevelsTest, EveryLevelAndPageOfASessionShowsWhatLeadsToMatches) {
    // What is the same at both times: the later pages of /a and the levels below /a/b.
    const std::vector<LevelStep> alike = {
        {"/a", 4, 4, {"/a/p0.txt", "/a/p1.txt", "/a/p2.txt", "/a/p3.txt"},
         {{"/a/p0.txt", 1}, {"/a/p1.txt", 1}, {"/a/p2.txt", 1}, {"/a/p3.txt", 1}}},
        {"/a", 8, 4, {"/a/x1.txt"}, {{"/a/x1.txt", 10}}},
        {"/a/b", 0, 100, {"/a/b/c"}, {{"/a/b/c", 30}}},
        {"/a/b/c", 0, 100, {"/a/b/c/deep.txt"}, {{"/a/b/c/deep.txt", 30}}},
    };
    std::vector<LevelStep> now = {
        {"/", 0, 100, {"/a"}, {{"/a", 164}}},
        {"/a", 0, 4, {"/a/b", "/a/changed.txt", "/a/late", "/a/m.txt"},
         {{"/a/b", 30}, {"/a/changed.txt", 55}, {"/a/late", 60}, {"/a/m.txt", 5}}},
    };
    now.insert(now.end(), alike.begin(), alike.end());
    now.push_back({"/a/m.txt", 0, 100, {"/a/m.txt/in.txt"}, {{"/a/m.txt/in.txt", 5}}});
    now.push_back({"/a/late", 0, 100, {"/a/late/l.txt"}, {{"/a/late/l.txt", 60}}});
    // Before the second job: no /a/late, the first /a/changed.txt, and /a/gone.txt not deleted yet.
    std::vector<LevelStep> between = {
        {"/", 0, 100, {"/a"}, {{"/a", 139}}},
        {"/a", 0, 4, {"/a/b", "/a/changed.txt", "/a/gone.txt", "/a/m.txt"},
         {{"/a/b", 30}, {"/a/changed.txt", 50}, {"/a/gone.txt", 40}, {"/a/m.txt", 5}}},
    };
    between.insert(between.end(), alike.begin(), alike.end());
    for (const bool sizes : {false, true}) {
        for (const auto& [when, toTime, steps] :
             {std::tuple{"now", int64_t{0xFFFFFFFFll}, &now}, std::tuple{"between", kLevelsJob1Time + 500, &between}}) {
            const std::string name = std::string(sizes ? "sizes-" : "plain-") + when;
            for (const std::string& session : {m_session + name, m_session + name + "-later-page-first"}) {
                std::vector<LevelStep> asked = *steps;
                // The second session asks a later page of /a first.
                if (session != m_session + name) asked.erase(asked.begin(), asked.begin() + 2);
                for (const LevelStep& step : asked) {
                    SCOPED_TRACE(session + " " + step.path + " from " + std::to_string(step.start));
                    RequestBuilder builder = Filtered(step.path, {"*.txt"}, step.start, step.count);
                    builder.Times(0, toTime);
                    const Received received = Send(sizes ? WithSizes(builder) : builder, session);
                    EXPECT_EQ(received.answers.back(), End()) << received.failure;
                    EXPECT_EQ(PathsOf(received), step.paths);
                    if (sizes) {
                        EXPECT_EQ(SizesOf(received), step.sizes);
                    }
                }
                EXPECT_EQ(ModeOf(session), sizes ? Mode::kSizes : Mode::kPlain);
            }
        }
    }
}

// An application that asks its job to quit when the first version is tested against the criteria
// (while the folder-size tree is built, which is never stopped halfway).
class QuittingApp : public IdxUnixFSApp {
public:
    bool PassesQueryFilters(VersionTableCursor& version,
                            std::vector<databrowse::FilteredBrowseCriteriaValue>& criteria) override {
        if (GetJobInfoObject() != nullptr) GetJobInfoObject()->SetQuitFlag();
        return IdxUnixFSApp::PassesQueryFilters(version, criteria);
    }
};

IdxCTreeApp* MakeQuittingApp(unsigned long appType) {
    if (appType != kUnixAppType) return CreateIdxCTreeApp(appType);
    IdxCTreeApp* app = new QuittingApp();
    app->setAppType(appType);
    return app;
}

TEST_F(FilteredBrowseRoadTest, QuitEndsTheLevelWith1003AfterTheFirstVersion) {
    SetAppMakerForTests(&MakeQuittingApp);
    // Unsorted, so that each version handed over is sent at once.
    RequestBuilder builder = RequestBuilder::Browse("/s");
    builder.DataQuery("q", 0, -1, {}, kAscending).Criterion(databrowse::FBF_NAME, 5, {"*.txt"});
    const Received received = Send(WithSizes(builder));
    EXPECT_NE(received.failure.find("Service shutdown or quit recived"), std::string::npos) << received.failure;
    EXPECT_EQ(received.items.size(), 1u);
}

// ---- The mode of a session's first request, on an index of exactly 100 version records: the
// root, /m and 98 files, of which "a*" names 9 and "c.txt" one more.

std::vector<PlayedJob> HundredRecords() {
    PlayedJob job;
    job.items.push_back(FolderItem("/m"));
    for (int k = 0; k < 9; ++k) job.items.push_back(FileItem("/m/a" + std::to_string(k) + ".txt", 10));
    job.items.push_back(FileItem("/m/c.txt", 10));
    for (int k = 0; k < 88; ++k) job.items.push_back(FileItem("/m/n" + std::to_string(k) + ".dat", 10));
    return {job};
}

class FilteredBrowseModeTest : public FilteredBrowseSuite {
protected:
    static void SetUpTestSuite() { PlayEachAtItsTime("filtered-browse-mode", HundredRecords()); }
};

TEST_F(FilteredBrowseModeTest, TheFirstRequestChoosesTheMode) {
    ASSERT_EQ(m_view->GetNumVersions(), 100u);
    const std::vector<std::string> nine = {"a*"};
    const std::vector<std::string> ten = {"a*", "c.txt"};
    struct Case {
        const char* name;
        const char* force;  // FILTERED_BROWSE_FORCE_COMPUTE_SIZE; null: unset
        std::vector<std::string> names;
        bool option83;
        Mode mode;
    };
    const std::vector<Case> cases = {
        {"forced", "1", ten, false, Mode::kSizes},
        {"ten of a hundred", "0", ten, false, Mode::kPlain},
        {"nine of a hundred", "0", nine, false, Mode::kSizes},
        {"nine, key unset", nullptr, nine, false, Mode::kSizes},
        {"a negative key counts as 0", "-1", ten, false, Mode::kPlain},
        {"asked for by option 83", "0", ten, true, Mode::kSizes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Utils::ConfigLoader::ClearOverrides();
        if (c.force != nullptr) Utils::ConfigLoader::SetOverride("FILTERED_BROWSE_FORCE_COMPUTE_SIZE", c.force);
        RequestBuilder builder = Filtered("/m", c.names);
        const std::string session = m_session + "-" + c.name;
        const Received received = Send(c.option83 ? WithSizes(builder) : builder, session);
        EXPECT_EQ(received.answers.back(), End()) << received.failure;
        EXPECT_EQ(received.items.size(), c.names.size() == 1 ? 9u : 10u);
        EXPECT_EQ(ModeOf(session), c.mode);
    }
}

// ---- Parent links written as no playback writes them: p's parent is bent to r (p -> r -> q -> p),
// and /early, made before /late, is moved below it, so that a folder is walked before its parent.

class FilteredBrowseLinksTest : public FilteredBrowseSuite {
protected:
    static void SetUpTestSuite() {
        PlayedJob job;
        job.items = {FolderItem("/p"), FolderItem("/p/q"), FolderItem("/p/q/r"), FileItem("/p/q/r/f.txt", 10),
                     FolderItem("/early"), FileItem("/early/f.txt", 100), FolderItem("/late"),
                     FileItem("/late/g.txt", 10)};
        PlayEachAtItsTime("filtered-browse-links", {job});
        if (HasFatalFailure()) return;
        KeskError err = s_index->Change([](IdxFSApp& app) {
            FSView* view = nullptr;
            KeskError opened = app.OpenFsView("default", "1", view);
            if (opened.IsError()) return opened;
            for (const auto& [folder, parent] : {std::pair<std::string, std::string>{"/p", "/p/q/r"},
                                                 std::pair<std::string, std::string>{"/early", "/late"}}) {
                VersionTableCursor* version = NewestOf(view, folder);
                version->SetParentId(view->DirectoryExists(parent));
                if (version->UpdateRecord() != 0) {
                    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Could not move [%s]", folder.c_str());
                }
            }
            return KeskError();
        });
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    }
};

TEST_F(FilteredBrowseLinksTest, AChildWalkedBeforeItsParentCountsInItOnce) {
    ASSERT_LT(m_view->DirectoryExists("/early"), m_view->DirectoryExists("/late"));
    Received received = Send(WithSizes(Filtered("/")));
    EXPECT_EQ(received.answers.back(), End()) << received.failure;
    EXPECT_EQ(SizesOf(received)["/late"], 110);
    received = Send(WithSizes(Filtered("/late")));
    EXPECT_EQ(SizesOf(received), (std::map<std::string, int64_t>{{"/late/early", 100}, {"/late/g.txt", 10}}));
}

TEST_F(FilteredBrowseLinksTest, AParentLoopEndsTheWalkAndIsLogged) {
    const Received received = Send(WithSizes(Filtered("/p/q")));
    EXPECT_EQ(received.answers.back(), End()) << received.failure;
    EXPECT_TRUE(Logged(received, kLoopText));
    // Each folder of the loop is credited once at most.
    EXPECT_EQ(SizesOf(received), (std::map<std::string, int64_t>{{"/p/q/r", 10}}));
}

// ---- A link view: its folders stand for content of the "default" view through their links. The
// view's own search finds the link /more/list.txt, so a folder of the view outside what it found
// (/smart) is reached through its link /smart/docs instead.

class FilteredBrowseLinkViewTest : public FilteredBrowseSuite {
protected:
    static void SetUpTestSuite() {
        PlayedJob data;
        data.items = {FolderItem("/data"), FileItem("/data/a.txt", 100), FileItem("/data/b.dat", 5),
                      FolderItem("/data/sub"), FileItem("/data/sub/c.txt", 200), FileItem("/data/sub/d.dat", 50)};
        PlayedJob links;
        links.jobId = 2;
        links.backupTime = data.backupTime + 1000;
        links.view = "SmartContent";
        links.items = {FolderItem("/smart"), PathLink("/smart/docs", "/data/"), FolderItem("/more"),
                       PathLink("/more/list.txt", "/data/sub/")};
        PlayEachAtItsTime("filtered-browse-link-view", {data, links});
    }
};

TEST_F(FilteredBrowseLinkViewTest, AFolderOutsideTheMatchesAnswersWhatItsLinksStandFor) {
    for (const bool sizes : {false, true}) {
        SCOPED_TRACE(sizes ? "folder sizes" : "plain");
        RequestBuilder builder = Filtered("/smart");
        builder.View("SmartContent", "1");
        const std::string session = m_session + (sizes ? "-sizes" : "");
        const Received received = Send(sizes ? WithSizes(builder) : builder, session);
        EXPECT_EQ(ModeOf(session), sizes ? Mode::kSizes : Mode::kPlain);
        // The target's matches, under the link's path; the requester's own end, once.
        EXPECT_EQ(PathsOf(received), (Names{"/smart/docs/a.txt", "/smart/docs/sub"})) << received.failure;
        EXPECT_EQ(std::count(received.answers.begin(), received.answers.end(), End()), 1);
        EXPECT_EQ(received.answers.back(), End());
        // With folder sizes a folder counts its matches only.
        if (sizes) {
            EXPECT_EQ(SizesOf(received)["/smart/docs/sub"], 200);
        }
    }
}

// ---- The root of a '\' application.

class FilteredBrowseWindowsTest : public FilteredBrowseSuite {
protected:
    static void SetUpTestSuite() {
        PlayedJob job;
        job.items = {FolderItem("\\dir"), FileItem("\\dir\\x.txt", 10), FileItem("\\r.txt", 20),
                     FileItem("\\s.dat", 30)};
        s_index = new IdxTest::PlayedIndex(kWinAppType, "filtered-browse-windows");
        ASSERT_TRUE(s_index->Play(job).IsSuccess());
    }
};

TEST_F(FilteredBrowseWindowsTest, TheRootListsItsFoldersAndMatches) {
    for (const bool sizes : {false, true}) {
        SCOPED_TRACE(sizes ? "folder sizes" : "plain");
        RequestBuilder builder = Filtered("\\");
        const Received received = Send(sizes ? WithSizes(builder) : builder, m_session + (sizes ? "-sizes" : ""));
        EXPECT_EQ(received.answers.back(), End()) << received.failure;
        EXPECT_EQ(PathsOf(received), (Names{"\\dir", "\\r.txt"}));
    }
}

// ---- Volume browse: the mount points of the view, whatever the request's own query.

class VolumeBrowseTest : public FilteredBrowseSuite {
protected:
    static void SetUpTestSuite() {
        PlayedJob job;
        PlayedItem vol1 = FolderItem("/vol1");
        PlayedItem vol2 = FolderItem("/data/vol2");
        vol1.extraFlags = VersionFlags::kMountPoint;
        vol2.extraFlags = VersionFlags::kMountPoint;
        job.items = {vol1, FileItem("/vol1/f.txt"), FolderItem("/data"), vol2, FileItem("/data/vol2/g.txt"),
                     FileItem("/data/h.txt")};
        PlayEachAtItsTime("volume-browse", {job});
    }
};

TEST_F(VolumeBrowseTest, ListsTheMountPointsLevelByLevel) {
    const auto volumes = [](const std::string& path) {
        return Filtered(path).Option(databrowse::BrowseOptions::kVolume, 1);
    };
    Received received = Send(volumes("/"));
    EXPECT_EQ(received.answers.back(), End()) << received.failure;
    EXPECT_EQ(PathsOf(received), (Names{"/data", "/vol1"}));
    EXPECT_TRUE(Logged(received, "Doing Volume level browse, query [mountpoint:true]"));
    received = Send(volumes("/data"));
    EXPECT_EQ(PathsOf(received), (Names{"/data/vol2"}));
}

}  // namespace
}  // namespace I2::BrowseRoad
