// How an erase fans out: the views it covers, the paths it refuses, what each worker's browse
// request carries, and an erase told to quit.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "core/BrowseRequestView.h"
#include "core/IdxUnixFSApp.h"
#include "core/WorkerAppMaker.h"
#include "framework/IndexingJobInfo.h"
#include "maintenance/LiveUpdateFanOut.h"
#include "maintenance/LiveUpdateMoments.h"
#include "maintenance/LiveUpdateRoad.h"
#include "support/FolderSums.h"

namespace IdxTest {
namespace {

using databrowse::BrowseRequest;

// Two table tests check the helpers that choose an erase's views and recognise smart-content
// paths. The other tests send whole live-update requests through the fixture and compare the index
// and the log manager's answers with what is expected. To see what each worker was asked, some of
// them install an application that copies the worker's request into a shared map by component and
// then runs the real update. Such a test clears the map before an update and reads it only once
// Update has waited for the pools.
TEST(LiveUpdateFanOutTest, TheViewsAnEraseCovers) {
    const struct {
        const char* name;
        std::string view;
        std::vector<std::string> selected;
        std::vector<std::string> expected;
    } cases[] = {
        {"a named view alone", "V", {"default", "other"}, {"V"}},
        {"the selection without the smart-content view", "", {"SmartContent", "default", "x"}, {"default", "x"}},
        {"only the smart-content view", "", {"SmartContent"}, {}},
        {"nothing named", "", {}, {"default"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestBuilder builder;
        if (!c.view.empty()) builder.View(c.view, "1");
        BrowseRequest request = builder.Get();
        // An empty selection leaves the views field untouched. That keeps "nothing named", which
        // gives "default", apart from a selection of only "SmartContent", which gives no view at
        // all.
        if (!c.selected.empty()) {
            request.edit(BrowseRequest::kAdvancedConfig).edit(databrowse::BrowseAdvancedConfig::kViews) = c.selected;
        }
        EXPECT_EQ(I2::EraseViewsOf(request), c.expected);
    }
}

// The folder counts only as the whole first part of the path, with either kind of slash: one digit
// short, or one level down below /a, it is an ordinary path.
TEST(LiveUpdateFanOutTest, SmartContentPaths) {
    const struct {
        std::string path;
        bool smart;
    } cases[] = {
        {"/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}", true},
        {"/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/a/Docs", true},
        {"\\{20d03aa2-7726-42d8-8381-fdda7a8a1c47}\\x", true},
        {"/{20d03aa2-7726-42d8-8381-fdda7a8a1c4}", false},
        {"/a/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}", false},
        {"/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(I2::IsSmartContentPath(c.path), c.smart) << c.path;
}

// What each erase worker's browse request carried, by component.
struct WorkerSeen {
    std::string session;
    std::string view;
    int64_t serverInitiated = 0;
    std::vector<std::string> paths;
    size_t queries = 0;
};
// Workers run on pools and may record at the same time, so writes take this lock. The tests read
// without it because Update returns only after the pools are idle.
std::mutex g_seenMutex;
std::map<std::string, WorkerSeen> g_seen;

class RecordingEraseApp : public I2::IdxUnixFSApp {
public:
    // Records the request before handing it on, so the copy shows what the worker was given, and
    // the erase still takes place for the checks on the index.
    KeskError LiveUpdate(I2::browse_info_t& state, BrowseRequest& request, I2::BrowseResponseHandler* handler,
                         I2::VersionFilters_t& filters) override {
        const auto dbInfo = I2::BrowseRequestView::DbInfoOf(request);
        WorkerSeen seen;
        seen.session = I2::BrowseRequestView::SessionIdOf(request);
        seen.view = dbInfo.get(databrowse::DatabaseInfo::kView);
        seen.serverInitiated = request.get(BrowseRequest::kOptions).get(databrowse::BrowseOptions::kServerInitiated);
        for (auto path : request.get(BrowseRequest::kPaths)) seen.paths.push_back(path.get(databrowse::BrowsePath::kPath));
        seen.queries = request.get(BrowseRequest::kQueries).size();
        {
            std::lock_guard<std::mutex> lock(g_seenMutex);
            // A second request for the same component would replace the first, so the map's size
            // counts components reached, not calls made.
            g_seen[dbInfo.get(databrowse::DatabaseInfo::kComponent)] = seen;
        }
        return IdxUnixFSApp::LiveUpdate(state, request, handler, filters);
    }
};

// Only application type 29 gets the recorder; other types go to the normal maker. The type is set
// by hand here because the recorder is built without that maker.
I2::IdxCTreeApp* MakeRecordingEraseApp(unsigned long appType) {
    if (appType != 29) return I2::CreateIdxCTreeApp(appType);
    auto* app = new RecordingEraseApp;
    app->setAppType(appType);
    return app;
}

TEST_F(LiveUpdateRoadTest, EachWorkerBrowsesItsOwnComponentUnderItsKeyText) {
    g_seen.clear();
    I2::SetAppMakerForTests(&MakeRecordingEraseApp);
    Update(LiveRequest(0, 42, {"/data/", "/data/big.bin"}));
    // Checked before the lookups below, since operator[] would add an empty entry for a missing
    // component and hide its absence.
    ASSERT_EQ(g_seen.size(), 2u);
    // The session ends in the component followed by the transaction id: "*142" is component 1 and
    // transaction 42, "*242" component 2 and the same transaction.
    EXPECT_EQ(g_seen["1"].session, "bs1db1default*142");
    EXPECT_EQ(g_seen["2"].session, "bs1db1default*242");
    for (const char* component : {"1", "2"}) {
        SCOPED_TRACE(component);
        EXPECT_EQ(g_seen[component].view, "default");
        EXPECT_EQ(g_seen[component].serverInitiated, 1);
        EXPECT_EQ(g_seen[component].paths, (std::vector<std::string>{"/data/", "/data/big.bin"}));
    }
    EXPECT_EQ(LogManagerAnswers(), (std::vector<std::pair<int64_t, int64_t>>{{42, 1}}));
}

// The index of the live-update road with a smart-content view beside it, whose links stand for
// items of "default": path links at /a/Docs (the folder /data) and /a/Docs2 (/data/later.bin),
// query links at /q/bins (*.bin) and /q/zeros (zero*), and at /q/bad a query link whose where
// clause cannot be read.
class SmartContentEraseTest : public LiveUpdateRoadTest {
protected:
    static std::string Smart(const std::string& path) { return "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}" + path; }
    // The fixture's SetUp plays these jobs, so the links are in the index before a test body
    // starts. They go into a view of their own, which leaves "default" with components 1 and 2.
    std::vector<PlayedJob> Jobs() const override {
        std::vector<PlayedJob> jobs = LiveUpdateJobs();
        PlayedJob links;
        links.jobId = 5;
        links.backupTime = kLiveJob1Time + 10;
        links.view = "SmartContent";
        links.component = "default";
        links.items = {I2::BrowseRoad::PathLink(Smart("/a/Docs"), "/data/"),
                       I2::BrowseRoad::PathLink(Smart("/a/Docs2"), "/data/later.bin"),
                       I2::BrowseRoad::QueryLink(Smart("/q/bins"), I2::BrowseRoad::NameWhereClause("*.bin"), "bins"),
                       I2::BrowseRoad::QueryLink(Smart("/q/zeros"), I2::BrowseRoad::NameWhereClause("zero*"), "zeros"),
                       I2::BrowseRoad::QueryLink(Smart("/q/bad"), "<not a where clause", "bad")};
        jobs.push_back(links);
        return jobs;
    }
};

TEST_F(SmartContentEraseTest, PathsUnderTheSmartContentFolderAreErasedThroughTheirLinks) {
    I2::SetAppMakerForTests(&MakeRecordingEraseApp);
    // The cases share one index, so what one erases stays erased for the next. Under the link
    // /a/Docs to /data/, the path /a/Docs/big.bin becomes /data/big.bin. Expected paths are in
    // sorted order, not request order: /data/zero.txt is asked first but comes second.
    const struct {
        const char* name;
        std::vector<std::string> paths;
        std::vector<std::string> erased;  // the paths each worker erases; none: the erase is refused
        size_t queries;
    } cases[] = {
        // Refused first, while every item is still there to erase.
        {"a path no link serves", {"/data/half.bin", Smart("/none")}, {}, 0},
        {"a query link that gives no query", {Smart("/q/bad")}, {}, 0},
        {"a path link", {Smart("/a/Docs/big.bin")}, {"/data/big.bin"}, 0},
        {"a link and the link whose name it begins", {Smart("/a/Docs2"), Smart("/a/Docs")},
         {"/data", "/data/later.bin"}, 0},
        {"a folder above two links", {Smart("/a")}, {"/data", "/data/later.bin"}, 0},
        {"two query links", {Smart("/q/bins"), Smart("/q/zeros")}, {"/**/*"}, 2},
        {"a path outside the folder beside one inside", {"/data/zero.txt", Smart("/a/Docs/big.bin")},
         {"/data/big.bin", "/data/zero.txt"}, 0},
    };
    // Incremented before each use, so the cases send transactions 101 to 107, and an answer can be
    // matched to its own case.
    int64_t transaction = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen.clear();
        // Without this reset, the answers of earlier cases would still be in the outbox and break
        // the exact comparison below.
        I2::LogManagerOutbox::Instance()->Reset();
        Update(LiveRequest(0, ++transaction, c.paths));
        if (c.erased.empty()) {
            // Nothing of the request is erased, not even its paths that need no link.
            EXPECT_TRUE(g_seen.empty());
            EXPECT_TRUE(LogManagerAnswers().empty());
            // The first case names this file directly, and its backup time, 1700100000, is before
            // the erase time, 1700200000, so a partly executed request would have flagged it.
            EXPECT_FALSE(Erased("2", "/data/half.bin"));
            continue;
        }
        ASSERT_EQ(g_seen.size(), 2u);
        for (const char* component : {"1", "2"}) {
            EXPECT_EQ(g_seen[component].paths, c.erased) << component;
            EXPECT_EQ(g_seen[component].queries, c.queries) << component;
        }
        EXPECT_EQ(LogManagerAnswers(), (std::vector<std::pair<int64_t, int64_t>>{{transaction, 1}}));
    }
    // Shows that the recorded requests were also carried out, not merely passed to the workers.
    EXPECT_TRUE(Erased("1", "/data/big.bin"));
}

// Tells the erase's job to quit once it flagged its first version.
void QuitAtFirstFlag(uint64_t count) {
    if (count != 1) return;
    bool created = false;
    // The identifier ends in the transaction id, so the 42 here must stay equal to the one the
    // quit test sends.
    I2::AccessJobInfo job = I2::IdxCTreeDbManager::Instance()->HoldJobInfo(
        7, I2::IndexingJobInfo::JobIdentifier(7, std::string(PlayedIndex::kDbName) + ":42"), PlayedIndex::kBackupSet,
        PlayedIndex::kDbName, created, 0);
    if (job.get() != nullptr) job.get()->SetQuitFlag();
}

TEST_F(LiveUpdateRoadTest, AQuitKeepsWhatWasFlaggedWithItsFolderSizesAndAnswersNothing) {
    I2::SetEraseFlaggedHook(&QuitAtFirstFlag);
    Update(LiveRequest(0, 42, {"/data"}));
    // Cleared once Update has waited for the workers, so that the request sent again below can run
    // to its end.
    I2::SetEraseFlaggedHook(nullptr);
    EXPECT_TRUE(LogManagerAnswers().empty());
    EXPECT_TRUE(UsageUpdates().empty());
    // Whatever was flagged before the quit, the folders hold the sums of what is left live.
    std::map<std::string, uint64_t> live;
    const std::map<std::string, uint64_t> files = {
        {"/data/big.bin", kBigSize}, {"/data/new.bin", kNewSize}, {"/data/later.bin", kLaterSize}};
    int flagged = 0;
    // Sorts component 1's files by what the index now says, because the test does not fix in
    // advance which of them the quit left live.
    for (const auto& [path, size] : files) {
        if (Erased("1", path)) {
            ++flagged;
        } else {
            live[path] = size;
        }
    }
    // None is accepted as well as one: the erase also covers component 2, whose files are not
    // counted here.
    EXPECT_LE(flagged, 1);
    // With big.bin flagged, both folders must hold 4096 + 8192 = 12288 bytes; with it still live,
    // 1060864.
    for (const char* folder : {"/", "/data"}) EXPECT_EQ(SizeOf("1", folder), SumOfFilesBelow(live, folder)) << folder;

    // The same transaction id is sent again, and the earlier quit must not make it count as done.
    Update(LiveRequest(0, 42, {"/data"}));
    EXPECT_EQ(LogManagerAnswers(), (std::vector<std::pair<int64_t, int64_t>>{{42, 1}}));
    EXPECT_TRUE(Erased("1", "/data/big.bin"));
    // new.bin was backed up exactly at the erase time and stays, since only older versions are
    // erased; later.bin is newer still.
    EXPECT_EQ(SizeOf("1", "/data"), static_cast<uint64_t>(kNewSize + kLaterSize));
}

}  // namespace
}  // namespace IdxTest
