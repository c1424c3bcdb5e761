// A live browse over several components, as a requester sees it: each component
// stands for one snapshot mount path, and gets a worker only for the browse
// paths that concern its mount path. The application answers which jobs are
// live and where each component is mounted from a table the test sets; every
// component browse is recorded with the paths, live option and subclient its
// request carried. The index: the "default" view's components "1" and "2", the
// view "v2" of component "3" and the view "Troubleshooting" of component "9",
// each written by a subclient of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/EvLogSink.h"
#include "core/WorkerAppMaker.h"
#include "crosscomponent/CrossComponentBrowseReqHandler.h"
#include "crosscomponent/CrossComponentRoad.h"
#include "vm/IdxVSAApp.h"

namespace I2 {

// Reaches the handler's record of which components answered for which path, as
// the merge fills it.
struct CrossComponentBrowseReqHandlerTestAccess {
    // Sets the whole component set of one path, replacing what was there, under the same lock the
    // handler guards the record with. The set is taken by value so that it can be moved in.
    static void Record(CrossComponentBrowseReqHandler& handler, const std::string& path,
                       std::set<std::string> components) {
        MutexLock lock(handler.m_lock);
        handler.m_pathComponents[path] = std::move(components);
    }
    // NarrowCrossComponentBrowse takes no request argument, so the narrowing test has to plant the
    // paths it looks at here, before the call.
    static void SetRequest(CrossComponentBrowseReqHandler& handler, const databrowse::BrowseRequest& request) {
        MutexLock lock(handler.m_lock);
        handler.m_request = request;
    }
};

namespace CrossComponentRoad {
namespace {

using BrowseRoad::Answer;
using BrowseRoad::End;
using BrowseRoad::Error;
using BrowseRoad::Received;
using databrowse::BrowseOptions;
using databrowse::BrowseRequest;
using databrowse::BrowseResponse;
using IdxTest::RequestBuilder;
using Names = std::vector<std::string>;
using Mounts = std::map<std::string, std::string>;
// component -> the browse paths its worker's request carried
using Assigned = std::map<std::string, Names>;

// What the requester reads for both a failed fetch of the mount points and a failed
// case-sensitivity lookup. The cause itself is not in the answer, so the grouping test looks for
// it in the log.
constexpr const char* kIndexError = "Index returned error. Please try later";
// Goes into the application id of the request's entity and is independent of which class
// MakeLiveApp builds. The last grouping row sets it while the application stays a file-system one,
// and that mismatch must end the browse in an error.
constexpr int64_t kVirtualServer = 106;

// These are matched as text against guid.toString() in ShouldDoLiveBrowse, so they have to be
// spelled the way that call prints a GUID. The digit after the b is the component the subclient
// writes to.
const std::string kS1 = "b1000000000000000000000000000001";
const std::string kS2 = "b2000000000000000000000000000002";
const std::string kS3 = "b3000000000000000000000000000003";
const std::string kS9 = "b9000000000000000000000000000009";

// What one component browse carried.
struct LiveRun {
    std::string workerId;
    std::string component;
    Names paths;
    int64_t live = 0;
    // Empty when the request names no single subclient, which the expected lines below show as
    // "sc=" followed by nothing.
    std::string subclient;  // of the request's entity
};

// The table the application answers from, and what it saw; process-wide,
// thread-safe.
struct LiveTable {
    // Taken by the application's overrides, which may run on worker threads. It is not recursive,
    // so nothing that holds it may call another method that takes it. Test bodies set fields
    // before Send and read some counters after it without the lock, which relies on no browse
    // running at those moments.
    std::mutex mutex;
    Mounts mounts;
    std::set<std::string> liveSubclients;  // the jobs ShouldDoLiveBrowse names live
    bool virtualServerApp = false;         // the application is the virtual-machine one
    bool failFetch = false;                // the fetch fills the map with "/mnt" alone, then fails
    int fetches = 0;
    int liveQuestions = 0;
    Names dbCalls;  // "open" and "close" of the virtual-machine application since
                    // the mount points were fetched
    std::vector<LiveRun> runs;

    static LiveTable& Get() {
        static LiveTable table;
        return table;
    }
    // Runs before each test and again for each table row, so a field added to the table must be
    // cleared here too, or one row's counts and records leak into the next.
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        mounts.clear();
        liveSubclients.clear();
        virtualServerApp = false;
        failFetch = false;
        fetches = 0;
        liveQuestions = 0;
        dbCalls.clear();
        runs.clear();
    }
};

// The application: a component browse is recorded and answers nothing (a
// scripted component answers its script); live jobs and mount points come from
// the table.
template <class Base>
class LiveApp : public Base {
public:
    // Copies what the request carried first and runs the script second, so a browse is on record
    // even if its script fails. Without a script it returns success and hands over no result,
    // which is why most tests here expect nothing but an end.
    KeskError ProcessBrowseRequest(BrowseRequest& request, BrowseResponseHandler* handler) override {
        LiveRun run;
        run.workerId = BrowseRequestView::TargetOf(request).get(databrowse::IndexTarget::kWorkerId);
        run.component = BrowseRequestView::DbInfoOf(request).get(databrowse::DatabaseInfo::kComponent);
        // Takes every entry in order, including the "versions:" entries that travel in the same
        // list, so the tests can check that such an entry stays behind the path it belongs to.
        for (auto path : request.get(BrowseRequest::kPaths))
            run.paths.push_back(path.get(databrowse::BrowsePath::kPath));
        run.live = request.get(BrowseRequest::kOptions).get(BrowseOptions::kLive);
        run.subclient = request.get(BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kSubclientGuid);
        {
            // Held for the append alone. The script below runs without the lock, so it may use the
            // table itself and does not hold up workers recording at the same time.
            std::lock_guard<std::mutex> lock(LiveTable::Get().mutex);
            LiveTable::Get().runs.push_back(run);
        }
        Script script = Scripts::Get().Run(request);
        if (script) return script(*this, request, handler);
        return KeskError();
    }
    // Appends to the live list each job of the given map whose GUID the table names. The count
    // lets a test tell a browse that asked this question from one whose live option had already
    // settled it.
    KeskError ShouldDoLiveBrowse(BrowseRequest&, std::map<BinGuidStr_t, JobInfo_t>& jobs,
                                 std::vector<BinGuidStr_t>& live) override {
        LiveTable& table = LiveTable::Get();
        std::lock_guard<std::mutex> lock(table.mutex);
        ++table.liveQuestions;
        for (const auto& [guid, info] : jobs) {
            if (table.liveSubclients.count(guid.toString()) != 0) live.push_back(guid);
        }
        return KeskError();
    }
    KeskError FetchMountPointToComponentMapForLiveBrowse(const db_params_t&, VersionFilters_t&,
                                                         std::map<std::string, std::string>& map) override {
        LiveTable& table = LiveTable::Get();
        std::lock_guard<std::mutex> lock(table.mutex);
        ++table.fetches;
        table.dbCalls.clear();  // from here on: the grouping's own
        // Filling the map before failing is deliberate: a caller that kept the map despite the
        // error would later send "/mnt/a/x" to component 2 instead of fetching again.
        if (table.failFetch) {
            map = {{"/mnt", "2"}};
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [default] not present for the db");
        }
        map = table.mounts;
        return KeskError();
    }
};

// Notes each opening and closing of the database in the order they happen, then passes the call on
// to the real application. The file-system variant notes nothing, so its rows expect an empty
// list.
class LiveVirtualServerApp : public LiveApp<IdxVSAApp> {
public:
    KeskError OpenDb(const db_params_t& params, DBMODE mode) override {
        // Noted before the real call, so an opening that fails is listed as well.
        Record("open");
        return IdxVSAApp::OpenDb(params, mode);
    }
    KeskError CloseDb() override {
        Record("close");
        return IdxVSAApp::CloseDb();
    }

private:
    // Takes the table's lock, so it must not be reached from code that already holds it, such as
    // the mount point fetch above.
    static void Record(const std::string& call) {
        std::lock_guard<std::mutex> lock(LiveTable::Get().mutex);
        LiveTable::Get().dbCalls.push_back(call);
    }
};

// Builds applications for the Unix type alone and returns null for any other. The table's flag is
// read at each call, so a test has to set it before it sends the request.
IdxCTreeApp* MakeLiveApp(unsigned long appType) {
    if (appType != BrowseRoad::kUnixAppType) return nullptr;
    IdxCTreeApp* app = nullptr;
    bool virtualServer = false;
    {
        std::lock_guard<std::mutex> lock(LiveTable::Get().mutex);
        virtualServer = LiveTable::Get().virtualServerApp;
    }
    if (virtualServer) {
        app = new LiveVirtualServerApp();
    } else {
        app = new LiveApp<IdxUnixFSApp>();
    }
    // Both variants carry the Unix type they were asked for, the virtual-machine one included, so
    // the class and not this number decides the case rule in the rows below.
    app->setAppType(appType);
    return app;
}

// One job with a single file. For id 3 and component "3" the backup time is 1700003000 and the
// file is "/f3". The file does not lie below any mount path the tests use, which does not matter
// because component browses here do not read the index unless a script does.
IdxTest::PlayedJob JobOf(uint64_t id, const std::string& view, const std::string& component,
                         const std::string& subclient) {
    IdxTest::PlayedJob job;
    job.jobId = id;
    job.backupTime = 1700000000 + static_cast<int64_t>(id) * 1000;
    job.view = view;
    job.component = component;
    job.subclient = subclient;
    job.items.push_back(IdxTest::FileItem("/f" + component, 10));
    return job;
}

class CrossComponentLiveTest : public BrowseRoad::BrowseRoadSuite {
protected:
    static void SetUpTestSuite() {
        PlaySuiteIndex(BrowseRoad::kUnixAppType, "cross-component-live",
                       {JobOf(1, "default", "1", kS1), JobOf(2, "default", "2", kS2), JobOf(3, "v2", "3", kS3),
                        JobOf(4, "Troubleshooting", "9", kS9)});
    }
    // The table and scripts are emptied before the application maker is installed, so no
    // application it builds can see an earlier test's settings.
    void SetUp() override {
        BrowseRoadSuite::SetUp();
        Scripts::Get().Reset();
        LiveTable::Get().Reset();
        SetAppMakerForTests(&MakeLiveApp);
    }
    // The base is torn down while the live application maker is still in place; the maker and the
    // shared tables go afterwards, so that later suites in the process do not inherit them.
    void TearDown() override {
        BrowseRoadSuite::TearDown();
        SetAppMakerForTests(nullptr);
        Scripts::Get().Reset();
        LiveTable::Get().Reset();
    }

    // A find below paths over the views, with the subclients listed.
    static RequestBuilder LiveFind(const Names& paths, const std::vector<std::string>& views,
                                   const Names& subclients = {}) {
        RequestBuilder builder = RequestBuilder::Find(paths.empty() ? "" : paths[0]);
        // Find has already put the first path in. Without this clearing, the loop below would list
        // it twice and the path comparisons would fail.
        builder.Get().clear(BrowseRequest::kPaths);
        for (const std::string& path : paths) builder.Path(path);
        builder.DataQuery("q", 0, 100, {}, 1);
        int64_t id = 1;
        // Subclient ids count up from 1 in list order; the GUID is what the tests compare.
        for (const std::string& subclient : subclients) builder.Subclient(subclient, 0, id++);
        return OverViews(std::move(builder), views);
    }

    // Returns a copy made under the lock, so callers can walk it freely.
    static std::vector<LiveRun> Runs() {
        std::lock_guard<std::mutex> lock(LiveTable::Get().mutex);
        return LiveTable::Get().runs;
    }
    // component -> paths, of the runs
    static Assigned AssignedOf(const std::vector<LiveRun>& runs) {
        Assigned assigned;
        // Two runs of one component collapse into the later one here, so the callers also compare
        // the number of runs to catch a component that was browsed twice.
        for (const LiveRun& run : runs) assigned[run.component] = run.paths;
        return assigned;
    }
    static bool Logged(const Received& received, const std::string& text) {
        return std::any_of(received.log.begin(), received.log.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
};

// ---------------------------------------------------------------- grouping

TEST_F(CrossComponentLiveTest, EachComponentGetsOnlyThePathsOfItsMountPoint) {
    const Mounts unix = {{"/mnt/a", "1"}, {"/mnt/a/b", "2"}, {"/mnt/c", "3"}};
    // Escaped backslashes: the first key reads \m\a. These mounts go with the virtual-machine
    // application, whose matching ignores case, while the slash mounts go with the file-system
    // one, which respects it.
    const Mounts windows = {{"\\m\\a", "1"}, {"\\m\\a\\b", "2"}};
    struct Case {
        const char* name;
        Mounts mounts;
        Names paths;
        bool virtualServerApp;
        int64_t entityType;  // 0: the index's own
        Assigned assigned;
        std::vector<Answer> answers;
        Names dbCalls;  // the database closed: opened and closed around each path
                        // tested
        const char* logged;
    };
    // In the first row both /mnt/a and /mnt/a/b are prefixes of /mnt/a/b/c, but component 2 takes
    // it and 1 is left with nothing. In the five-pair row, three paths are tested against \m\a\b,
    // which takes one, and the remaining two against \m\a, making five openings and closings. The
    // "versions:" entries are not tested; "versions:4" is dropped along with \other. In the
    // two-pair row \m is tested once per mount and kept for both.
    const std::vector<Case> cases = {
        {"a longer mount path takes the path first",
         unix,
         {"/mnt/a/b/c"},
         false,
         0,
         {{"2", {"/mnt/a/b/c"}}},
         {End()},
         {},
         nullptr},
        {"a path above mount points stays for every one",
         unix,
         {"/mnt"},
         false,
         0,
         {{"1", {"/mnt"}}, {"2", {"/mnt"}}, {"3", {"/mnt"}}},
         {End()},
         {},
         nullptr},
        {"a component with no path gets no worker",
         unix,
         {"/mnt/c/x", "/mnt/a/q"},
         false,
         0,
         {{"1", {"/mnt/a/q"}}, {"3", {"/mnt/c/x"}}},
         {End()},
         {},
         nullptr},
        {"no component with a path", unix, {"/elsewhere"}, false, 0, {}, {End()}, {}, nullptr},
        {"the case rule is the application's", unix, {"/MNT/A/q"}, false, 0, {}, {End()}, {}, nullptr},
        {"versions follow a taken path",
         windows,
         {"\\m\\a\\b\\x", "versions:1,2", "\\M\\A\\y", "versions:3", "\\other", "versions:4"},
         true,
         kVirtualServer,
         {{"2", {"\\m\\a\\b\\x", "versions:1,2"}}, {"1", {"\\M\\A\\y", "versions:3"}}},
         {End()},
         {"open", "close", "open", "close", "open", "close", "open", "close", "open", "close"},
         nullptr},
        {"versions follow a kept path",
         windows,
         {"\\m", "versions:5"},
         true,
         kVirtualServer,
         {{"1", {"\\m", "versions:5"}}, {"2", {"\\m", "versions:5"}}},
         {End()},
         {"open", "close", "open", "close"},
         nullptr},
        {"a virtual-server entity under a file-system application",
         unix,
         {"/mnt/a/x"},
         false,
         kVirtualServer,
         {},
         {Error(1, kIndexError), End()},
         {},
         "Internal error when trying to find case sensitivity for Virtual Server "
         "apptype"},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveTable::Get().Reset();
        LiveTable::Get().mounts = c.mounts;
        LiveTable::Get().virtualServerApp = c.virtualServerApp;
        RequestBuilder builder = LiveFind(c.paths, {"default", "v2"});
        // With the option present, the application is not asked which jobs are live, so these rows
        // exercise the grouping alone.
        builder.Option(BrowseOptions::kLive, 1);
        if (c.entityType != 0)
            builder.Get().edit(BrowseRequest::kEntity).set(KeskEntities::GenericEntity::kAppId, c.entityType);
        // A session of its own: the mount points are kept per browse job.
        const Received received = Send(std::move(builder), m_session + std::to_string(row++));
        ExpectOneEndLast(received);
        EXPECT_EQ(NotResults(received), c.answers);
        const std::vector<LiveRun> runs = Runs();
        EXPECT_EQ(AssignedOf(runs), c.assigned);
        // Together with the map comparison this proves one worker for each component, with all its
        // paths in one request.
        EXPECT_EQ(runs.size(), c.assigned.size());
        for (const LiveRun& run : runs) {
            EXPECT_NE(run.workerId.find("*live"), std::string::npos) << run.workerId;
            EXPECT_EQ(run.live, 1);
        }
        EXPECT_EQ(LiveTable::Get().dbCalls, c.dbCalls);
        // Holds for the failing last row too: the mount points are fetched before the case rule is
        // looked up.
        EXPECT_EQ(LiveTable::Get().fetches, 1);
        if (c.logged != nullptr) { EXPECT_TRUE(Logged(received, c.logged)) << c.logged; }
    }
}

// The mount points are kept by the browse job once fetched whole: a failed fetch keeps nothing of
// what it filled, so the job's next request fetches them again.
TEST_F(CrossComponentLiveTest, TheMountPointsAreFetchedOncePerBrowseJob) {
    LiveTable::Get().mounts = {{"/mnt/a", "1"}};
    struct Step {
        bool failFetch;
        std::vector<Answer> answers;
        int fetches;  // so far
        Assigned assigned;
    };
    // The failing step counts one fetch and starts no worker. The second fetches again, making
    // two, and the third reuses the kept map, so the count stays at two. Component 1 in the second
    // step also shows that the "/mnt" entry of the failed fetch is gone.
    const std::vector<Step> steps = {
        {true, {Error(1, kIndexError), End()}, 1, {}},
        {false, {End()}, 2, {{"1", {"/mnt/a/x"}}}},
        {false, {End()}, 2, {{"1", {"/mnt/a/x"}}}},
    };
    int step = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(step++);
        {
            std::lock_guard<std::mutex> lock(LiveTable::Get().mutex);
            // Only the switch and the runs are renewed between steps. A full Reset would clear the
            // fetch count, which has to add up over all three.
            LiveTable::Get().failFetch = s.failFetch;
            LiveTable::Get().runs.clear();
        }
        RequestBuilder builder = LiveFind({"/mnt/a/x"}, {"default"});
        builder.Option(BrowseOptions::kLive, 1);
        // No session is given, so the three requests share the fixture's and belong to one browse
        // job; a session per step would fetch every time.
        const Received received = Send(std::move(builder));
        ExpectOneEndLast(received);
        EXPECT_EQ(NotResults(received), s.answers);
        EXPECT_EQ(LiveTable::Get().fetches, s.fetches);
        EXPECT_EQ(AssignedOf(Runs()), s.assigned);
        EXPECT_EQ(Runs().size(), s.assigned.size());
    }
}

// ---------------------------------------------------------------- preparation

// What a component browse carried, in one line: worker id, subclient, live option and paths.
std::string Describe(const LiveRun& run) {
    // For example "<session>*livedefault*1 sc=<guid> live=1 /mnt/a/x". One string per run lets a
    // whole set of runs be sorted and compared at once.
    std::string text = run.workerId + " sc=" + run.subclient + " live=" + std::to_string(run.live);
    for (const std::string& path : run.paths) text += " " + path;
    return text;
}

TEST_F(CrossComponentLiveTest, LiveJobsAndSubclientsGetWorkersOfTheirOwn) {
    const std::string s = m_session;
    struct Case {
        const char* name;
        int64_t liveOption;  // -1: absent
        std::set<std::string> liveJobs;
        Names subclients;
        std::vector<std::string> views;
        int liveQuestions;
        Names runs;  // described, sorted
    };
    // The mount table sends /mnt/a/x to component 1 alone, so live workers of the "default" view
    // appear only there. Each listed live subclient gets its own; when every job is live, one
    // worker without a subclient serves them all. In the partly live row the live job gets a live
    // worker, while components 1, 2 and 3 are still browsed the ordinary way, not narrowed by
    // mount path. The Troubleshooting worker has a live id but carries live option 0.
    const std::vector<Case> cases = {
        {"three live subclients",
         1,
         {},
         {kS1, kS2, kS3},
         {"default"},
         0,
         {s + "*livedefault*1 sc=" + kS1 + " live=1 /mnt/a/x", s + "*livedefault*1 sc=" + kS2 + " live=1 /mnt/a/x",
          s + "*livedefault*1 sc=" + kS3 + " live=1 /mnt/a/x"}},
        {"a partly live job list",
         -1,
         {kS1},
         {kS1, kS2},
         {"default", "v2"},
         1,
         {s + "*default*1 sc= live=0 /mnt/a/x", s + "*default*2 sc= live=0 /mnt/a/x",
          s + "*livedefault*1 sc=" + kS1 + " live=1 /mnt/a/x", s + "*v2*3 sc= live=0 /mnt/a/x"}},
        {"every job live",
         -1,
         {kS1, kS2, kS3, kS9},
         {},
         {"default", "v2"},
         1,
         {s + "*livedefault*1 sc= live=1 /mnt/a/x"}},
        {"option 10 present and 0",
         0,
         {kS1, kS2, kS3, kS9},
         {},
         {"default", "v2"},
         0,
         {s + "*default*1 sc= live=0 /mnt/a/x", s + "*default*2 sc= live=0 /mnt/a/x", s + "*v2*3 sc= live=0 /mnt/a/x"}},
        {"the Troubleshooting view",
         1,
         {},
         {},
         {"default", "Troubleshooting"},
         0,
         {s + "*liveTroubleshooting*9 sc= live=0 /mnt/a/x", s + "*livedefault*1 sc= live=1 /mnt/a/x"}},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveTable::Get().Reset();
        LiveTable::Get().mounts = {{"/mnt/a", "1"}, {"/mnt/a/b", "2"}, {"/mnt/c", "3"}};
        LiveTable::Get().liveSubclients = c.liveJobs;
        RequestBuilder builder = LiveFind({"/mnt/a/x"}, c.views, c.subclients);
        // Absent and 0 are different inputs: when the option is absent the application is asked
        // once which jobs are live, while 0 settles it as not live without asking, even though the
        // table names every job live.
        if (c.liveOption >= 0) builder.Option(BrowseOptions::kLive, c.liveOption);
        // Mount points are kept per browse job, so each row needs a fresh session. The expected
        // lines were built with the bare session name; below, that prefix is swapped for this one,
        // so "S*default*1" becomes "S1*default*1" in row 1.
        const std::string session = s + std::to_string(row++);
        const Received received = Send(std::move(builder), session);
        ExpectOneEndLast(received);
        EXPECT_EQ(NotResults(received), std::vector<Answer>{End()});
        EXPECT_EQ(LiveTable::Get().liveQuestions, c.liveQuestions);
        Names runs;
        for (const LiveRun& run : Runs()) runs.push_back(Describe(run));
        // Workers may record in any order, so both sides are sorted before they are compared.
        std::sort(runs.begin(), runs.end());
        Names expected;
        // The worker ids carry the row's session.
        for (std::string text : c.runs) expected.push_back(session + text.substr(s.size()));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(runs, expected);
    }
}

// Once a worker answers as a live browse, every item up to 500000 is answered, whatever page the
// requester asked for.
TEST_F(CrossComponentLiveTest, ALiveResponseWidensThePageOfTheAnswer) {
    LiveTable::Get().mounts = {{"/mnt/a", "1"}, {"/mnt/a/b", "2"}};
    for (const int64_t marked : {0, 1}) {
        SCOPED_TRACE(marked);
        // Only component 1 is scripted; component 2 is browsed as well but adds nothing, so the
        // five items all come from one response. The marker is captured by value, as the script
        // may run on another thread.
        Scripts::Get().Set("default", "1", [marked](IdxFSApp&, BrowseRequest&, BrowseResponseHandler* handler) {
            BrowseResponse response = ResultsOf("q", {"a", "b", "c", "d", "e"});
            response.set(BrowseResponse::kLiveMarker, marked);
            return handler->HandleBrowseResponse(response);
        });
        // This path lies above both mount points, so both components keep it and component 1 is
        // sure to get a worker.
        RequestBuilder builder = RequestBuilder::Find("/mnt");
        builder.DataQuery("q", 0, 2, {}, 1);
        // Set in both rounds, so the difference in the answer can come only from the marker in the
        // response and not from the request's option.
        builder.Option(BrowseOptions::kLive, 1);
        const Received received = Send(OverViews(std::move(builder)), m_session + std::to_string(marked));
        ExpectOneEndLast(received);
        // The request asks for a page of two from the start: the unmarked response is cut to 2 of
        // its 5 items, and the marked one comes through with all 5.
        EXPECT_EQ(BrowseRoad::PathsOf(received).size(), marked != 0 ? 5u : 2u);
    }
}

// ---------------------------------------------------------------- narrowing

TEST(CrossComponentNarrowTest, TheComponentsOfTheFirstPathOrItsLastRecordedPrefix) {
    // Calls the handler directly, without a server, index or workers, on a record and a request
    // planted through the access struct.
    struct Case {
        const char* name;
        Names paths;
        std::set<std::string> expected;
        int errorCode;
    };
    // A value no record holds, so a set still equal to it shows that the call left its argument
    // alone, both when no key matches and when it fails.
    const std::set<std::string> before = {"untouched"};
    // For /a/b/c the keys /a and /a/b are both prefixes and the later, longer one wins; /a/b/c/d
    // is longer than the path and does not count. In the exact-key row the second path, /a, has no
    // say, since only the first is looked at. A path without a matching key is a success that
    // changes nothing, whereas a request without any path is an error.
    const std::vector<Case> cases = {
        {"below both keys", {"/a/b/c"}, {"v*2"}, 0},    {"the exact key", {"/a/b", "/a"}, {"v*2"}, 0},
        {"the shorter key only", {"/a/x"}, {"v*1"}, 0}, {"no key a prefix", {"/z"}, before, 0},
        {"no browse path", {}, before, 1001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CrossComponentBrowseReqHandler handler;
        CrossComponentBrowseReqHandlerTestAccess::Record(handler, "/a", {"v*1"});
        CrossComponentBrowseReqHandlerTestAccess::Record(handler, "/a/b", {"v*2"});
        CrossComponentBrowseReqHandlerTestAccess::Record(handler, "/a/b/c/d", {"v*3"});
        BrowseRequest request;
        for (const std::string& path : c.paths)
            request.edit(BrowseRequest::kPaths).add().set(databrowse::BrowsePath::kPath, path);
        CrossComponentBrowseReqHandlerTestAccess::SetRequest(handler, request);
        std::set<std::string> components = before;
        EvLogCapture log;
        const KeskError err = handler.NarrowCrossComponentBrowse(components);
        EXPECT_EQ(components, c.expected);
        if (c.errorCode == 0) {
            EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        } else {
            EXPECT_EQ(err.GetErrNo(), c.errorCode);
            EXPECT_EQ(err.GetText(), "Error: No source path is present in the browse request.");
        }
    }
}

}  // namespace
}  // namespace CrossComponentRoad
}  // namespace I2
