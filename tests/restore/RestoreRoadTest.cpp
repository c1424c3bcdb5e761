// Restores as a requester sees them: a find request with the restore flag handed to
// HandleBrowseReqMsg and run by the browse worker with the real file-system application, on an
// index that several jobs built by playback (a full, incrementals and a differential, with changes
// and deletions). What the restore result processor received is read back from the answers on the
// recorded connection, and compared with what the test works out from the job history it wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "appmanager/ArchiveManagerDS.h"
#include "appmanager/SchedularInterfaceNet.h"
#include "base/Clock.h"
#include "base/ConfigLoader.h"
#include "base/EvLogSink.h"
#include "base/IdxUtils.h"
#include "browse/BrowseRoadSuite.h"
#include "browse/QueryConverters.h"
#include "core/BrowseRoad.h"
#include "core/BrowseRoadSupport.h"
#include "core/ConfigKeys.h"
#include "core/IdxAppFactory.h"
#include "core/ValidityParam.h"
#include "core/WorkerAppMaker.h"
#include "framework/IndexingJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "results/SessionCache.h"
#include "results/FSAppRestoreResponseFormatter.h"
#include "results/SessionCacheManager.h"
#include "support/PlayedIndex.h"
#include "support/PlayedIndexSuite.h"

namespace I2::BrowseRoad {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseOptions;
using databrowse::BrowseRequest;
using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;

constexpr int64_t kProgressResponse = 6;
constexpr int64_t kErrorResponse = 3;
constexpr int64_t kEndResponse = 5;

// Each job ends at its own time, so that a restore "as of" a time between two jobs sees the
// earlier ones only.
constexpr time_t kJobEnd[] = {100000, 200000, 300000, 400000, 500000};

// One step of the job history: a job wrote a version of path, or deleted it.
struct Step {
    int job;  // 1-based
    std::string path;
    bool deleted = false;
};

PlayedItem Flagged(const std::string& path, int64_t flags) {
    PlayedItem item = FileItem(path);
    item.extraFlags = flags;
    return item;
}

// A symbolic link whose metadata holds the text given.
// A symbolic link to target, as readlink gives it (empty: a link whose target is empty).
PlayedItem LinkTo(const std::string& path, const std::string& target) {
    PlayedItem item = FileItem(path, static_cast<int64_t>(target.size()));
    item.linkTarget = target;
    item.link = true;
    return item;
}

// The history, written once as data: what each job backed up and deleted.
const std::vector<Step>& History() {
    static const std::vector<Step> steps = {
        {1, "/data"}, {1, "/data/sub"}, {1, "/data/a"}, {1, "/data/b"}, {1, "/data/sub/c"}, {1, "/other/x"},
        {2, "/data/a"}, {2, "/data/d"}, {2, "/data/b", true},
        {3, "/data/sub/c"}, {3, "/data/b"}, {3, "/data/e"}, {3, "/data/sub"},
        {4, "/data/a"}, {4, "/data/d", true}, {4, "/data/sub/f"},
    };
    return steps;
}

const std::vector<uint32_t> kJobTypes = {0x2, 0x4, 0x10, 0x4};  // full, incremental, differential, incremental

// The jobs of the history, with the items of the per-item rules beside it.
std::vector<PlayedJob> Jobs() {
    std::vector<PlayedJob> jobs(4);
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].jobId = i + 1;
        jobs[i].backupType = kJobTypes[i];
        jobs[i].backupTime = kJobEnd[i] - 10;
        jobs[i].endTime = kJobEnd[i];
    }
    for (const Step& step : History()) {
        PlayedJob& job = jobs[static_cast<size_t>(step.job - 1)];
        if (step.deleted) {
            job.deletions.push_back(step.path);
        } else if (step.path == "/data" || step.path == "/data/sub") {
            job.items.push_back(FolderItem(step.path));
        } else {
            job.items.push_back(FileItem(step.path, 100 * step.job));
        }
    }
    // /rules/hidden: its newest version is hidden. /rules/multi: a version in every job.
    // /rules/exempt: its newest version was deleted by the user (exempt from passing over).
    jobs[0].items.push_back(FolderItem("/rules"));
    for (PlayedJob& job : jobs) job.items.push_back(FileItem("/rules/multi", 10 * job.jobId));
    jobs[0].items.push_back(FileItem("/rules/hidden"));
    jobs[2].items.push_back(Flagged("/rules/hidden", VersionFlags::kHidden));
    jobs[0].items.push_back(FileItem("/rules/exempt"));
    jobs[2].items.push_back(Flagged("/rules/exempt", VersionFlags::kDeletedByUser));

    // Security for the strict ACL checks: the root, the index's own above the tree, lets both users
    // through; /acl only the first, /acl2 the second (read and traverse).
    auto secured = [](PlayedItem item, const std::string& text) {
        item.securityText = text;
        return item;
    };
    jobs[0].items.push_back(secured(FolderItem("/acl"), "S-1-5-1:A:111"));
    jobs[0].items.push_back(secured(FileItem("/acl/f"), "S-1-5-2:A:111"));
    jobs[0].items.push_back(secured(FileItem("/acl/g"), "S-1-5-2:D:111"));
    jobs[0].items.push_back(secured(FolderItem("/acl2"), "S-1-5-2:A:101"));
    jobs[0].items.push_back(secured(FileItem("/acl2/f"), "S-1-5-2:A:100"));

    // Another file system mounted at /vol/mp.
    PlayedItem mountPoint = FolderItem("/vol/mp");
    mountPoint.extraFlags = VersionFlags::kMountPoint;
    jobs[0].items.insert(jobs[0].items.end(),
                         {FolderItem("/vol"), mountPoint, FileItem("/vol/mp/m"), FileItem("/vol/plain")});

    // A system-state job of its own view, last: its boot files are hidden.
    PlayedJob systemState;
    systemState.jobId = 5;
    systemState.backupTime = kJobEnd[4] - 10;
    systemState.endTime = kJobEnd[4];
    systemState.view = "[System State]";
    systemState.items = {FolderItem("/ss"), Flagged("/ss/boot", VersionFlags::kHidden), FileItem("/ss/reg")};
    jobs.push_back(systemState);
    return jobs;
}

// What a restore of the folder `top` as of the end of job `upTo` must hand over, worked out from
// the history alone: each path's newest version up to that job, unless a later job up to it
// deleted the path.
std::map<std::string, uint64_t> Expected(const std::string& top, int upTo, const std::string& excluded = {}) {
    std::map<std::string, uint64_t> latest;
    for (const Step& step : History()) {
        if (step.job > upTo) continue;
        const bool below = step.path == top || step.path.rfind(top + "/", 0) == 0;
        const bool out = !excluded.empty() && (step.path == excluded || step.path.rfind(excluded + "/", 0) == 0);
        if (!below || out) continue;
        if (step.deleted) {
            latest.erase(step.path);
        } else {
            latest[step.path] = static_cast<uint64_t>(step.job);
        }
    }
    return latest;
}

// One item handed over: the job and archive file of its version, and its modification time.
struct Handed {
    std::string path;
    uint64_t job = 0;
    uint64_t afileNumber = 0;
    int64_t mtime = 0;
    bool operator==(const Handed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Handed& item) {
    return out << "{" << item.path << " job " << item.job << " afile " << item.afileNumber << " mtime " << item.mtime
               << "}";
}

// What one request handed over.
struct Handover {
    std::vector<Handed> items;  // in the order they came
    std::vector<int64_t> types;
    std::map<std::string, uint64_t> jobOfPath;  // each item's path and the job of its version
    std::vector<std::string> paths;             // in the order they came
    std::vector<BrowseData> data;               // the items themselves, in the order they came
    std::vector<std::string> queryIds;          // the query each item answered
    int64_t errorCode = 0;
    std::string errorText;
};

// The file-system application the worker makes, with a hook run where the restore's pass tests a
// version against the request's row criteria (once per item it may restore).
class HookedApp : public IdxUnixFSApp {
public:
    static std::function<void(IdxFSApp&)>& Hook() {
        static std::function<void(IdxFSApp&)> hook;
        return hook;
    }
    bool PassesQueryFilters(VersionTableCursor& version,
                            std::vector<databrowse::FilteredBrowseCriteriaValue>& criteria) override {
        if (Hook()) Hook()(*this);
        return IdxUnixFSApp::PassesQueryFilters(version, criteria);
    }
    // The targets each call of the links' passes started with.
    static std::vector<std::vector<std::string>>& SymlinkCalls() {
        static std::vector<std::vector<std::string>> calls;
        return calls;
    }
    KeskError RestoreSymLinks(FSView* view, browse_info_t& state, databrowse::BrowseRequest& request,
                              BrowseResponseHandler* handler, FSAppResponseFormatter* formatter,
                              RestoreResultProcessor& processor, std::vector<std::string>& targets) override {
        SymlinkCalls().push_back(targets);
        return IdxUnixFSApp::RestoreSymLinks(view, state, request, handler, formatter, processor, targets);
    }
    // The views the application held open when its last restore ended.
    static std::set<std::string>& ViewsOpenAfterRestore() {
        static std::set<std::string> views;
        return views;
    }
    KeskError Restore(browse_info_t& state, databrowse::BrowseRequest& request, BrowseResponseHandler* handler,
                      RestoreResultProcessor& processor) override {
        KeskError err = IdxUnixFSApp::Restore(state, request, handler, processor);
        ViewsOpenAfterRestore().clear();
        for (const auto& [key, view] : GetOpenDbViews()) ViewsOpenAfterRestore().insert(key);
        return err;
    }
};

IdxCTreeApp* MakeHookedApp(unsigned long appType) {
    if (appType != kUnixAppType) return CreateIdxCTreeApp(appType);
    IdxCTreeApp* app = new HookedApp();
    app->setAppType(appType);
    return app;
}

class RestoreRoadTest : public BrowseRoadSuite {
protected:
    static void SetUpTestSuite() { PlaySuiteIndex(kUnixAppType, "restore-road", Jobs()); }
    void SetUp() override {
        BrowseRoadSuite::SetUp();
        SchedularInterfaceNet::ClearTaskOptions();
        ArchiveManagerDS::ClearCopies();
    }
    void TearDown() override {
        BrowseRoadSuite::TearDown();
        HookedApp::Hook() = nullptr;
        SetAppMakerForTests(nullptr);
        RestoreResultProcessor::ResetForTests();
        Utils::ConfigLoader::ClearOverrides();
    }

    // A restore of path as of the end of job upTo (0: no time bound).
    static RequestBuilder RestoreOf(const std::string& path, int upTo = 0) {
        RequestBuilder builder = RequestBuilder::Restore(path);
        builder.Times(0, upTo == 0 ? 0xFFFFFFFFll : static_cast<int64_t>(kJobEnd[upTo - 1] + 50));
        return builder;
    }

    // Sends the request in a session of its own (or the one named) and reads every answer.
    Handover Send(RequestBuilder builder, std::string session = {}, const std::string& view = "default",
                  const std::string& component = "1") {
        if (session.empty()) session = m_session + "-" + std::to_string(m_sessions.size());
        builder.View(view, component);
        const Received received = BrowseRoadSuite::Send(std::move(builder), session);
        Handover handover;
        for (const Answer& answer : received.answers) {
            handover.types.push_back(answer.type);
            if (answer.code != 0 || !answer.text.empty()) {
                handover.errorCode = answer.code;
                handover.errorText = answer.text;
            }
        }
        for (size_t i = 0; i < received.items.size(); ++i) {
            const BrowseData& item = received.items[i];
            const std::string path = item.get(BrowseData::kPath);
            const auto advanced = item.get(BrowseData::kAdvanced);
            const auto job = static_cast<uint64_t>(advanced.get(BrowseDataAdvanced::kJobId));
            const auto afileNumber = static_cast<uint64_t>(advanced.get(BrowseDataAdvanced::kAfileNumber));
            handover.paths.push_back(path);
            handover.data.push_back(item);
            handover.queryIds.push_back(received.itemQueryIds[i]);
            handover.jobOfPath[path] = job;
            handover.items.push_back(Handed{path, job, afileNumber, item.get(BrowseData::kMtime)});
        }
        return handover;
    }

    static size_t CountOf(const std::vector<std::string>& calls, const std::string& name) {
        size_t count = 0;
        for (const std::string& call : calls) count += call == name ? 1 : 0;
        return count;
    }
};

TEST_F(RestoreRoadTest, RecursiveRestoreHandsOverTheLatestValidVersionOfEveryItemAtEachTime) {
    for (int upTo = 1; upTo <= 4; ++upTo) {
        SCOPED_TRACE("as of job " + std::to_string(upTo));
        const Handover received = Send(RestoreOf("/data", upTo));
        EXPECT_EQ(received.jobOfPath, Expected("/data", upTo));
        EXPECT_EQ(received.paths.size(), received.jobOfPath.size()) << "an item handed over twice";
        ASSERT_FALSE(received.types.empty());
        EXPECT_EQ(received.types.back(), kEndResponse);
    }
    // Without a time bound the newest jobs count.
    EXPECT_EQ(Send(RestoreOf("/data")).jobOfPath, Expected("/data", 4));
}

TEST_F(RestoreRoadTest, ExclusionsAndTheExactForm) {
    RequestBuilder excluded = RestoreOf("/data", 4);
    excluded.Get().edit(BrowseRequest::kExcludedPaths).add().set(databrowse::BrowsePath::kPath, "/data/sub");
    EXPECT_EQ(Send(excluded).jobOfPath, Expected("/data", 4, "/data/sub"));

    // The exact form restores the selected items themselves, nothing below them.
    RequestBuilder exact = RestoreOf("/data", 4).Option(BrowseOptions::kFind, 1).Path("/data/a");
    EXPECT_EQ(Send(exact).jobOfPath, (std::map<std::string, uint64_t>{{"/data", 1}, {"/data/a", 4}}));
}

TEST_F(RestoreRoadTest, PerItemRules) {
    struct Case {
        const char* name;
        std::vector<std::pair<KeskIntField<BrowseOptions>, int64_t>> options;
        int upTo;
        std::map<std::string, uint64_t> expected;
    };
    const Case cases[] = {
        // The newest valid version of /rules/hidden is hidden: it uses up the item, and the
        // visible older version is not taken instead.
        {"default", {}, 4, {{"/rules", 1}, {"/rules/multi", 4}, {"/rules/exempt", 3}}},
        {"before the hidden version", {}, 2, {{"/rules", 1}, {"/rules/multi", 2}, {"/rules/exempt", 1}, {"/rules/hidden", 1}}},
        // Option 89 passes over each item's first qualifying version; a version deleted by the
        // user is restored itself.
        {"second version", {{BrowseOptions::kOption89, 1}}, 4, {{"/rules/multi", 3}, {"/rules/exempt", 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestBuilder request = RestoreOf("/rules", c.upTo);
        for (const auto& [option, value] : c.options) request.Option(option, value);
        EXPECT_EQ(Send(request).jobOfPath, c.expected);
    }
}

TEST_F(RestoreRoadTest, VersionsFailingValidityAreCountedTheOthersSkippedAreNot) {
    EvLogCapture logs;
    // As of job 2 the four versions of jobs 3 and 4 are invalid, and counted; four versions are
    // restored; the older /rules/multi, passed over by the item's place, is not counted.
    EXPECT_EQ(Send(RestoreOf("/rules", 2)).jobOfPath.size(), 4u);
    EXPECT_TRUE(logs.Contains("Number of qualified versions [4/8]"));
    logs.Clear();
    // Unbounded: what qualification, the item's place and hiding skip is not counted.
    EXPECT_EQ(Send(RestoreOf("/rules")).jobOfPath.size(), 3u);
    EXPECT_TRUE(logs.Contains("Number of qualified versions [3/3]"));
}

TEST_F(RestoreRoadTest, StrictAclChecks) {
    struct Case {
        const char* name;
        int64_t strictAcl;
        int backwardCompatibility;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        // Without strict checking each version's own ACL decides, as in a browse: /acl names only
        // the other user, and /acl/g denies this one.
        {"not strict", 0, 0, {"/acl/f", "/acl2", "/acl2/f"}},
        // Each version's own ACL, and every folder above it, must let the user read: /acl/f is
        // readable, but /acl is not.
        {"strict", 1, 0, {"/acl2", "/acl2/f"}},
        {"strict, backward compatible", 1, 1, {"/acl", "/acl/f", "/acl/g", "/acl2", "/acl2/f"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Utils::ConfigLoader::SetOverride(CONFIGID_ACL_BACKWARD_COMPATIBILITY, c.backwardCompatibility);
        RequestBuilder request = RestoreOf("/acl", 4).Path("/acl2").UserAccess("S-1-5-2").StrictAcl(c.strictAcl);
        std::set<std::string> restored;
        for (const auto& [path, job] : Send(request).jobOfPath) restored.insert(path);
        EXPECT_EQ(restored, c.expected);
    }
}

TEST_F(RestoreRoadTest, SystemStateViewRestoresHiddenItemsAndLeavesTheFlagAsItFoundIt) {
    const std::string session = m_session + "-ss";
    const Handover received = Send(RestoreOf("/ss"), session, "[System State]");
    EXPECT_EQ(received.jobOfPath, (std::map<std::string, uint64_t>{{"/ss", 5}, {"/ss/boot", 5}, {"/ss/reg", 5}}));
    SessionCache* cache = nullptr;
    ASSERT_EQ(GetCacheForSession(session, BROWSE_OP_RESTORE, cache, false), 0);
    EXPECT_FALSE(cache->getVersionFilter().showHidden);
    (void)ReleaseCacheForSession(session);

    // The default view hides them as ever.
    const Handover plain = Send(RestoreOf("/rules", 4));
    EXPECT_EQ(plain.jobOfPath.count("/rules/hidden"), 0u);
}

TEST_F(RestoreRoadTest, OptionFortyThreeSkipsMountPoints) {
    EXPECT_EQ(Send(RestoreOf("/vol")).jobOfPath,
              (std::map<std::string, uint64_t>{{"/vol", 1}, {"/vol/mp", 1}, {"/vol/mp/m", 1}, {"/vol/plain", 1}}));
    EXPECT_EQ(Send(RestoreOf("/vol").Option(BrowseOptions::kOption43, 1)).jobOfPath,
              (std::map<std::string, uint64_t>{{"/vol", 1}, {"/vol/plain", 1}}));
}

TEST_F(RestoreRoadTest, ARestoreFromACopyUsesThatCopysArchiveFiles) {
    // Copy 2 holds what jobs 1 and 2 wrote; copy 4 no data archive file (type 1), only another kind.
    ArchiveManagerDS::SetCopy(2, {{{0, 1}, 1, 0}, {{0, 2}, 1, 0}});
    ArchiveManagerDS::SetCopy(4, {{{0, 3}, 4, 0}});
    auto fromCopy = [](int64_t copy) {
        RequestBuilder request = RestoreOf("/data");
        request.Get().edit(BrowseRequest::kAdvancedConfig).set(databrowse::BrowseAdvancedConfig::kCopyPrecedence, copy);
        return request;
    };
    EXPECT_EQ(Send(fromCopy(2)).jobOfPath, Expected("/data", 2));

    const Handover empty = Send(fromCopy(4));
    EXPECT_TRUE(empty.items.empty());
    EXPECT_EQ(empty.errorText, "No Backups found for given time range with copy precedence 4");
    const Handover unknown = Send(fromCopy(3));
    EXPECT_TRUE(unknown.items.empty());
    EXPECT_NE(std::find(unknown.types.begin(), unknown.types.end(), kErrorResponse), unknown.types.end());

    // Narrowed to the newest image, copy 2 is what job 2 wrote.
    ValidityParam_t validity;
    validity.copyPrecedence = 2;
    validity.newestImageOnly = true;
    std::set<unsigned int> afiles;
    CommonView* common = s_index->Common();
    ASSERT_NE(common, nullptr);
    ASSERT_TRUE(s_index->App().GetValidAfilesForCopyAndType(validity, common, afiles, 1).IsSuccess());
    uint32_t jobTwo = 0;
    ASSERT_TRUE(common->GetAfileId(2, 0, jobTwo).IsSuccess());
    EXPECT_EQ(afiles, (std::set<unsigned int>{jobTwo}));
}

TEST_F(RestoreRoadTest, ProgressEveryFiftyFiveSecondsOfThePass) {
    SetAppMakerForTests(&MakeHookedApp);
    Utils::FakeClock clock(900000);
    // Each item restored takes 20 s: 55 s have passed at the third, 110 s at the sixth.
    HookedApp::Hook() = [&clock](IdxFSApp&) { clock.Advance(20); };
    const Handover received = Send(RestoreOf("/data"));
    ASSERT_EQ(received.jobOfPath.size(), 7u);
    size_t progress = 0;
    for (int64_t type : received.types) progress += type == kProgressResponse ? 1 : 0;
    EXPECT_EQ(progress, 2u);
    EXPECT_EQ(received.types.back(), kEndResponse);
}

TEST_F(RestoreRoadTest, TheJobsQuitFlagEndsThePassWithoutFinalize) {
    SetAppMakerForTests(&MakeHookedApp);
    int checks = 0;
    HookedApp::Hook() = [&checks](IdxFSApp& app) {
        if (++checks == 3 && app.GetJobInfoObject() != nullptr) app.GetJobInfoObject()->SetQuitFlag();
    };
    const Handover received = Send(RestoreOf("/data"));
    EXPECT_EQ(CountOf(RestoreResultProcessor::GetCallsForTests(), "Finalize"), 0u);
    EXPECT_TRUE(received.jobOfPath.empty());
    EXPECT_EQ(received.types.back(), kEndResponse);
    EXPECT_NE(std::find(received.types.begin(), received.types.end(), kErrorResponse), received.types.end());
}

TEST_F(RestoreRoadTest, AProcessorFailingAtAnItemEndsTheRestoreWithoutFinalize) {
    // Call 1 is the processor's Initialize; call 3 its second item.
    RestoreResultProcessor::FailCallForTests(3);
    const Handover received = Send(RestoreOf("/data"));
    const std::vector<std::string> calls = RestoreResultProcessor::GetCallsForTests();
    EXPECT_EQ(CountOf(calls, "ProcessResult"), 2u);
    EXPECT_EQ(CountOf(calls, "Finalize"), 0u);
    EXPECT_TRUE(received.jobOfPath.empty());
    EXPECT_NE(std::find(received.types.begin(), received.types.end(), kErrorResponse), received.types.end());
}

TEST_F(RestoreRoadTest, AFinishedResultAnswersOnlyTheSameRequestOfItsOwnSession) {
    // The clean-up thread deletes a session's cache, and its finished result with it, once the cache
    // has been idle past its limit (none when unset): on a loaded machine a second between two sends
    // of the test would end the session it asks again. It is parked for the test: a limit set here
    // instead could come after a pass that had already read the old one.
    SessionCacheManager::ParkCleanupThreadForTests();
    struct Unpark {
        ~Unpark() { SessionCacheManager::UnparkCleanupThreadForTests(); }
    } unpark;
    // Every restore of the test by one job and one restore-vector directory.
    auto request = [](const std::string& path) {
        RequestBuilder builder = RestoreOf(path, 4);
        Target(builder.Get()).set(databrowse::IndexTarget::kRestoreVectorDir, "rv-shared");
        return builder;
    };
    auto restored = [] { return CountOf(RestoreResultProcessor::GetCallsForTests(), "ProcessResult"); };
    const std::string session = m_session + "-kept";
    const Handover first = Send(request("/data"), session);
    EXPECT_EQ(first.jobOfPath, Expected("/data", 4));
    const size_t afterFirst = restored();

    // The same request again in its session: answered from the result, the restore not run.
    const Handover again = Send(request("/data"), session);
    EXPECT_EQ(again.paths, first.paths);
    EXPECT_EQ(restored(), afterFirst) << "the restore ran again";
    EXPECT_EQ(CountOf(RestoreResultProcessor::GetCallsForTests(), "SendRestoreResultCacheInfo"), 1u);

    // Another request of the session, another session, and the session once it has ended: each
    // runs and answers its own items.
    EXPECT_EQ(Send(request("/rules"), session).jobOfPath,
              (std::map<std::string, uint64_t>{{"/rules", 1}, {"/rules/multi", 4}, {"/rules/exempt", 3}}));
    EXPECT_GT(restored(), afterFirst);
    const size_t beforeOther = restored();
    EXPECT_EQ(Send(request("/data")).jobOfPath, Expected("/data", 4));
    EXPECT_GT(restored(), beforeOther);
    ASSERT_EQ(CloseCacheForSession(session), 0);
    const size_t beforeEnded = restored();
    EXPECT_EQ(Send(request("/data"), session).jobOfPath, Expected("/data", 4));
    EXPECT_GT(restored(), beforeEnded);
    EXPECT_EQ(CountOf(RestoreResultProcessor::GetCallsForTests(), "SendRestoreResultCacheInfo"), 1u);
}

TEST_F(RestoreRoadTest, ARestoreLeavesNoRestoreVectorDirectoryInTheHome) {
    const std::filesystem::path vectors = std::filesystem::path(s_index->Home()) / "RstVec";
    RequestBuilder named = RestoreOf("/data", 4);
    Target(named.Get()).set(databrowse::IndexTarget::kRestoreVectorDir, "rv-session");
    EXPECT_EQ(Send(std::move(named)).jobOfPath, Expected("/data", 4));
    EXPECT_EQ(Send(RestoreOf("/rules", 4).Option(BrowseOptions::kNonRecursive, 1)).errorCode, 0);
    EXPECT_FALSE(std::filesystem::exists(vectors)) << "a read made " << vectors;
}

// ---- A folder restored alone: its history along the backup cycle.

constexpr uint32_t kFull = 0x2;
constexpr uint32_t kIncremental = 0x4;
constexpr uint32_t kDifferential = 0x10;
const std::vector<uint32_t> kCycle = {kFull, kIncremental, kIncremental, kDifferential,
                                      kIncremental, kIncremental, kDifferential, kIncremental};
constexpr int64_t kCycleTime = 1600000000;
constexpr uint32_t kNoSuchAfile = 999999;

PlayedItem FolderIn(const std::string& path, int64_t afileNumber = 0, int64_t modTime = 0) {
    PlayedItem item = FolderItem(path);
    item.archiveFileNumber = afileNumber;
    item.modTime = modTime;
    return item;
}

// Jobs 1 to 8 of one cycle (kCycle). Each folder's history is the list of jobs that backed it up.
std::vector<PlayedJob> CycleJobs() {
    std::vector<PlayedJob> jobs(kCycle.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].jobId = i + 1;
        jobs[i].backupType = kCycle[i];
        jobs[i].backupTime = kCycleTime + 1000 * static_cast<int64_t>(i);
    }
    auto history = [&jobs](const std::string& folder, std::vector<int> jobIds) {
        for (int id : jobIds) jobs[static_cast<size_t>(id - 1)].items.push_back(FolderIn(folder));
    };
    history("/nr/chain", {1, 4, 5, 6});             // full, differential, incremental, incremental
    history("/nr/early", {1, 2, 3, 4});             // the incrementals older than the differential
    history("/nr/twodiff", {1, 2, 4, 5, 7, 8});     // two differential jobs
    history("/nr/diff2afiles", {1, 4});             // ... and a second archive file of job 4:
    jobs[3].items.push_back(FolderIn("/nr/diff2afiles", 40, kCycleTime + 1));
    history("/nr/twoin1", {1, 2});                  // ... and a newer version in job 2's archive file,
    jobs[1].items.push_back(FolderIn("/nr/twoin1", 0, kCycleTime + 2));  // made fake below
    history("/nr/snap", {1, 6});                    // ... and job 5's in a snapshot archive file
    jobs[4].items.push_back(FolderIn("/nr/snap", 50));  // with a further location in job 5's own
    history("/nr/orphan", {1, 3, 5});               // job 3's archive-file row goes missing below
    history("/nr/fakenew", {1, 2});                 // job 2's is fake; its real data went to 20
    jobs[1].items.push_back(FileItem("/nr/fakenew/c"));
    jobs[1].items.back().archiveFileNumber = 20;
    history("/nr/fakealone", {1, 2});               // job 2's is fake, with nothing below it
    history("/nr/fakedup", {1, 2});                 // job 2's is fake, and 20 has a real one too
    jobs[1].items.push_back(FolderIn("/nr/fakedup", 20, kCycleTime + 3));
    jobs[0].items.insert(jobs[0].items.end(), {LinkTo("/links/prefix", ""),
                                               LinkTo("/links/target", "../elsewhere")});
    // A text too short to carry the prefix: no Unix agent writes one.
    jobs[0].items.push_back(IdxTest::OtherAgentsLinkItem("/links/short", "///dev"));
    jobs[1].items.push_back(FileItem("/nr/fakedup/c"));
    jobs[1].items.back().archiveFileNumber = 20;
    return jobs;
}

uint32_t AfileIdOf(CommonView& common, uint64_t number) {
    ArchiveFileTable* table = common.GetArchiveFileTable();
    std::unique_ptr<ArchiveFileTableCursor> afile = table->NewCursor();
    table->ScanOrder(*afile, ArchiveFileTable::kById, 0);
    for (; afile->IsOK(); ++*afile) {
        if (afile->GetAfileNumber() == number) return afile->GetAfileId();
    }
    ADD_FAILURE() << "no archive file " << number;
    return 0;
}

// The newest version of path whose data lies in the archive file.
std::unique_ptr<VersionTableCursor> VersionIn(FSView& view, CommonView& common, const std::string& path,
                                              uint64_t afileNumber) {
    const uint32_t afile = AfileIdOf(common, afileNumber);
    const uint32_t node = view.PathExists(path);
    VersionTable* table = view.GetVersionTable();
    std::unique_ptr<VersionTableCursor> version = table->NewCursor();
    table->Search(*version, VersionTable::kByNodeOrderBy, {node, UINT64_MAX}, kCompareNextDown);
    for (; version->IsOK() && version->GetNodeId() == node; ++*version) {
        if (version->GetAfileId() == afile) return version;
    }
    ADD_FAILURE() << "no version of " << path << " in archive file " << afileNumber;
    return version;
}

// Changes the suite's index as no agent writes it, on the view of the component.
KeskError Edit(PlayedIndex& index, const std::function<void(FSView&, CommonView&)>& edit) {
    return index.Change([&edit](IdxFSApp& app) {
        FSView* view = nullptr;
        CommonView* common = nullptr;
        KeskError err = app.OpenFsView("default", "1", view);
        if (err.IsSuccess()) err = app.OpenCommonView(common);
        if (err.IsSuccess()) edit(*view, *common);
        return err;
    });
}

void MarkFake(FSView& view, CommonView& common, const std::string& path, uint64_t afileNumber) {
    std::unique_ptr<VersionTableCursor> version = VersionIn(view, common, path, afileNumber);
    version->SetIdxFlags(static_cast<uint16_t>(version->GetIdxFlags() | VersionFlags::kIdxFake));
    EXPECT_EQ(version->UpdateRecord(), 0);
}

class NonRecursiveRestoreTest : public RestoreRoadTest {
protected:
    static void SetUpTestSuite() {
        PlaySuiteIndex(kUnixAppType, "non-recursive-restore", CycleJobs());
        // What no agent writes: fake folder versions, a snapshot archive file, a further location.
        KeskError err = Edit(*s_index, [](FSView& view, CommonView& common) {
            MarkFake(view, common, "/nr/twoin1", 2);  // the newer of job 2's two
            MarkFake(view, common, "/nr/fakenew", 2);
            MarkFake(view, common, "/nr/fakedup", 2);
            MarkFake(view, common, "/nr/fakealone", 2);
            std::unique_ptr<VersionTableCursor> orphan = VersionIn(view, common, "/nr/orphan", 3);
            orphan->SetAfileId(kNoSuchAfile);
            EXPECT_EQ(orphan->UpdateRecord(), 0);
            ArchiveFileTableCursor* snapshot =
                common.GetArchiveFileTable()->SearchByAfileId(AfileIdOf(common, 50), kCompareExact);
            snapshot->SetFlags(snapshot->GetFlags() | kAfileFlagSnapshot);
            EXPECT_EQ(snapshot->UpdateRecord(), 0);
            std::unique_ptr<VersionTableCursor> version = VersionIn(view, common, "/nr/snap", 50);
            version->SetIdxFlags(static_cast<uint16_t>(version->GetIdxFlags() | VersionFlags::kIdxFurtherLocations));
            EXPECT_EQ(version->UpdateRecord(), 0);
            LocationTable* locations = view.GetLocationTable();
            LocationTableCursor* location = locations->NewRecord();
            location->SetVersionId(version->GetVersionId());
            location->SetAfileId(AfileIdOf(common, 5));
            location->SetOffset(0);
            EXPECT_EQ(locations->AddRecord(), kAddRecordAdded);
        });
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    }
};

TEST_F(NonRecursiveRestoreTest, OneVersionPerArchiveFileAlongTheCycle) {
    using Items = std::vector<Handed>;
    struct Case {
        const char* folder;
        Items expected;  // in ascending archive-file order
    };
    auto at = [](const char* folder, uint64_t job, uint64_t afile, int64_t mtime = 0) {
        return Handed{folder, job, afile, mtime != 0 ? mtime : kCycleTime + 1000 * static_cast<int64_t>(job - 1)};
    };
    const Case cases[] = {
        {"/nr/chain", {at("/nr/chain", 1, 1), at("/nr/chain", 4, 4), at("/nr/chain", 5, 5), at("/nr/chain", 6, 6)}},
        {"/nr/early", {at("/nr/early", 1, 1), at("/nr/early", 4, 4)}},
        {"/nr/twodiff", {at("/nr/twodiff", 1, 1), at("/nr/twodiff", 7, 7), at("/nr/twodiff", 8, 8)}},
        {"/nr/diff2afiles",
         {at("/nr/diff2afiles", 1, 1), at("/nr/diff2afiles", 4, 4), at("/nr/diff2afiles", 4, 40, kCycleTime + 1)}},
        // The newer version in job 2's archive file is fake: the older one stands for it.
        {"/nr/twoin1", {at("/nr/twoin1", 1, 1), at("/nr/twoin1", 2, 2)}},
        // Job 5's version lies in a snapshot: its further location in job 5's archive file serves.
        {"/nr/snap", {at("/nr/snap", 1, 1), at("/nr/snap", 5, 5), at("/nr/snap", 6, 6)}},
        // A version whose archive-file row is missing cannot be placed in the cycle: left out.
        {"/nr/orphan", {at("/nr/orphan", 1, 1), at("/nr/orphan", 5, 5)}},
        // The fake version is sent with the archive file its job really wrote below the folder.
        {"/nr/fakenew", {at("/nr/fakenew", 1, 1), at("/nr/fakenew", 2, 20)}},
        // With nothing valid below it, the fake version keeps its own archive file.
        {"/nr/fakealone", {at("/nr/fakealone", 1, 1), at("/nr/fakealone", 2, 2)}},
        // ... unless that archive file has a version of its own: then the fake one sends nothing.
        {"/nr/fakedup", {at("/nr/fakedup", 1, 1), at("/nr/fakedup", 2, 20, kCycleTime + 3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(Send(RestoreOf(c.folder).Option(BrowseOptions::kNonRecursive, 1)).items, c.expected) << "option 51";
        // Option 72 leaves the query recursive: what lies below the folder comes as well.
        std::vector<Handed> folderItems;
        for (const Handed& item : Send(RestoreOf(c.folder).Option(BrowseOptions::kRestoreLevel, 1)).items) {
            if (item.path == c.folder) folderItems.push_back(item);
        }
        EXPECT_EQ(folderItems, c.expected) << "option 72";
    }
}

TEST_F(NonRecursiveRestoreTest, LinksWhoseTargetsNameNothingAddOnlyThemselves) {
    SchedularInterfaceNet::SetTaskOptionBoolean(77, KESK_TASK_OPTION_FOLLOW_SYMLINKS_4, true);
    // A text too short to hold the "///device/" prefix, the prefix alone, and a target outside the
    // index: each restore hands over the link alone and finishes.
    for (const char* path : {"/links/short", "/links/prefix", "/links/target"}) {
        SCOPED_TRACE(path);
        RequestBuilder request = RestoreOf(path);
        request.Get()
            .edit(BrowseRequest::kTarget)
            .edit(databrowse::IndexTargetInfo::kIndexTarget)
            .set(databrowse::IndexTarget::kJob, 77);
        const Handover received = Send(request);
        EXPECT_EQ(received.paths, (std::vector<std::string>{path}));
        EXPECT_EQ(received.errorCode, 0) << received.errorText;
        EXPECT_EQ(CountOf(RestoreResultProcessor::GetCallsForTests(), "Finalize"), 1u);
        RestoreResultProcessor::ResetForTests();
    }
}

TEST_F(NonRecursiveRestoreTest, ARestoreWithoutItsSessionCacheFails) {
    std::unique_ptr<IdxFSApp> app(dynamic_cast<IdxFSApp*>(CreateIdxCTreeApp(kUnixAppType)));
    BrowseRequest request = Stamp(RestoreOf("/nr/chain"), "no-such-session");
    browse_info_t state;
    RestoreResultProcessor processor;
    const KeskError err = app->Restore(state, request, nullptr, processor);
    EXPECT_EQ(err.GetErrNo(), 22);
    EXPECT_EQ(err.GetText(), "Session cache not found for session [no-such-session]");
}

TEST_F(NonRecursiveRestoreTest, AFakeVersionsArchiveFileIsLookedForAmongItsImagesArchiveFilesOnly) {
    EvLogCapture logs;
    EXPECT_EQ(Send(RestoreOf("/nr/fakenew").Option(BrowseOptions::kNonRecursive, 1)).items.size(), 2u);
    CommonView* common = s_index->Common();
    ASSERT_NE(common, nullptr);
    const std::string ids = std::to_string(AfileIdOf(*common, 2)) + "," + std::to_string(AfileIdOf(*common, 20)) + ",";
    EXPECT_TRUE(logs.Contains("(afile:{" + ids + "}) AND ( l_ancestor:\"/nr/fakenew\")")) << ids;
}

TEST_F(NonRecursiveRestoreTest, ARecursiveRestoreOfTheSameFolderHandsOverItsNewestVersion) {
    const Handover received = Send(RestoreOf("/nr/chain"));
    ASSERT_EQ(received.items.size(), 1u);
    EXPECT_EQ(received.items[0].job, 6u);
}

// ---- Snapshot archive files of mount points.

PlayedJob MountJob(uint64_t jobId, const std::string& component, std::vector<PlayedItem> items) {
    PlayedJob job;
    job.jobId = jobId;
    job.backupType = jobId == 1 ? kFull : kIncremental;
    job.backupTime = kCycleTime + 1000 * static_cast<int64_t>(jobId);
    job.component = component;
    job.items = std::move(items);
    return job;
}

PlayedItem MountPoint(const std::string& path) {
    PlayedItem item = FolderItem(path);
    item.extraFlags = VersionFlags::kMountPoint;
    return item;
}

// Jobs 1 to 5 write snapshots (made so below); component 2 has one mount point, component 3
// three: two in snapshots, one (/m4) only in job 6's archive file, which is no snapshot.
class SnapshotMountPointTest : public RestoreRoadTest {
protected:
    static void SetUpTestSuite() {
        PlaySuiteIndex(kUnixAppType, "snapshot-mount-points",
                       {MountJob(1, "2", {MountPoint("/m1"), FileItem("/m1/x")}), MountJob(2, "2", {MountPoint("/m1")}),
                        MountJob(3, "3", {MountPoint("/m2"), FileItem("/m2/y")}), MountJob(4, "3", {MountPoint("/m2")}),
                        MountJob(5, "3", {MountPoint("/m3")}), MountJob(6, "3", {MountPoint("/m4")}),
                        MountJob(7, "1", {FolderItem("/plain")})});
        KeskError err = Edit(*s_index, [](FSView&, CommonView& common) {
            for (uint64_t number = 1; number <= 5; ++number) {
                ArchiveFileTableCursor* afile =
                    common.GetArchiveFileTable()->SearchByAfileId(AfileIdOf(common, number), kCompareExact);
                afile->SetFlags(afile->GetFlags() | kAfileFlagSnapshot);
                EXPECT_EQ(afile->UpdateRecord(), 0);
            }
        });
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    }

    // The ids of the archive files of the numbers, each followed by a blank, as the list is logged.
    std::string Ids(std::vector<uint64_t> numbers) {
        CommonView* common = s_index->Common();
        std::string ids;
        for (uint64_t number : numbers) ids += std::to_string(common != nullptr ? AfileIdOf(*common, number) : 0) + " ";
        return ids;
    }
    static std::string Line(const std::string& ids, const std::string& path) {
        return "Valid Snap Afiles in component [" + ids + "] for mountpoint [" + path + "]";
    }
};

TEST_F(SnapshotMountPointTest, TheSnapshotsOfEachMountPoint) {
    const std::string all = Ids({1, 2, 3, 4, 5});
    const std::string m2 = Ids({3, 4});
    const std::string m3 = Ids({5});
    EvLogCapture logs;
    // A single mount point owns every valid snapshot, though its versions lie in two of them.
    EXPECT_FALSE(Send(RestoreOf("/m1"), {}, "default", "2").items.empty());
    EXPECT_TRUE(logs.Contains(Line(all, "/m1")));
    EXPECT_EQ(logs.Count("Valid Snap Afiles"), 1u);

    // Several: each its own snapshots; /m4 has none and is not listed. Every mount point of the
    // component is listed, whether the restored path is one, lies below one or holds them.
    for (const char* path : {"/m2", "/m2/y", "/"}) {
        SCOPED_TRACE(path);
        logs.Clear();
        EXPECT_FALSE(Send(RestoreOf(path), {}, "default", "3").items.empty());
        EXPECT_TRUE(logs.Contains(Line(m2, "/m2")));
        EXPECT_TRUE(logs.Contains(Line(m3, "/m3")));
        EXPECT_EQ(logs.Count("Valid Snap Afiles"), 2u);
    }

    // No mount point at all: nothing to list.
    logs.Clear();
    EXPECT_FALSE(Send(RestoreOf("/plain")).items.empty());
    EXPECT_EQ(logs.Count("Valid Snap Afiles"), 0u);
}

TEST_F(SnapshotMountPointTest, AVolumeRestore) {
    EvLogCapture logs;
    // A volume in a snapshot is restored whole, as one item without extents; the snap optimiser
    // is off for volumes.
    const Handover snapshot = Send(RestoreOf("/m1").Option(BrowseOptions::kVolume, 1), {}, "default", "2");
    ASSERT_EQ(snapshot.items.size(), 1u);
    EXPECT_EQ(snapshot.items[0].path, "/m1");
    EXPECT_EQ(snapshot.items[0].afileNumber, 2u);
    EXPECT_EQ(logs.Count("Valid Snap Afiles"), 0u);
    // One on media is restored from its block-level extents: it has none here, so its one item.
    const Handover media = Send(RestoreOf("/m4").Option(BrowseOptions::kVolume, 1), {}, "default", "3");
    ASSERT_EQ(media.items.size(), 1u);
    EXPECT_EQ(media.items[0].path, "/m4");
    EXPECT_EQ(media.items[0].afileNumber, 6u);
    EXPECT_EQ(std::find(media.types.begin(), media.types.end(), kErrorResponse), media.types.end());
}


// ---- What symbolic links point to, and the data behind stubs.

constexpr int64_t kLinkTime = 1650000000;
constexpr const char* kNowhereGuid = "0123456789abcdef0123456789abcdef";
constexpr const char* kGoneGuid = "fedcba9876543210fedcba9876543210";
constexpr int64_t kFollowLinksJob = 77;

PlayedJob LinkJob(uint64_t jobId, uint32_t backupType, const std::string& component, std::vector<PlayedItem> items) {
    PlayedJob job;
    job.jobId = jobId;
    job.backupType = backupType;
    job.backupTime = kLinkTime + 1000 * static_cast<int64_t>(jobId);
    job.endTime = job.backupTime + 10;
    job.component = component;
    job.items = std::move(items);
    return job;
}

// Job 3 backs up component 2: the data of the large files' stubs of component 1.
PlayedJob OtherComponentJob() { return LinkJob(3, kIncremental, "2", {FolderItem("/c2"), FileItem("/c2/bigdata", 7000)}); }

PlayedJob StubDataJob() {
    PlayedItem box = FileItem("/stubdata/box");
    box.extentCount = 2;
    return LinkJob(1, kFull, "1", {FolderItem("/stubdata"), FileItem("/stubdata/d1", 1100), FileItem("/stubdata/d2", 1200), box});
}

std::string GuidIn(const PlayedJob& job, const std::string& path) {
    const std::string guid = PlayedIndex::VersionGuidOf(job, path);
    if (guid.empty()) ADD_FAILURE() << "no item " << path;
    return guid;
}

std::vector<PlayedJob> LinkAndStubJobs() {
    PlayedJob first = StubDataJob();
    const std::vector<PlayedItem> links = {
        FolderItem("/ln"), LinkTo("/ln/a", "b"), LinkTo("/ln/b", "c"), FileItem("/ln/c"),
        LinkTo("/ln/loop1", "loop2"), LinkTo("/ln/loop2", "loop1"),
        LinkTo("/ln/dev", ""), LinkTo("/ln/up", ".."),
        LinkTo("/ln/above", "../../x"), LinkTo("/ln/none", "nothing"),
        LinkTo("/ln/abs", "/ln/c"),
    };
    first.items.insert(first.items.end(), links.begin(), links.end());
    first.items.push_back(IdxTest::OtherAgentsLinkItem("/ln/short", "///dev"));
    const std::string bigData = GuidIn(OtherComponentJob(), "/c2/bigdata");
    const std::vector<PlayedItem> stubs = {
        FolderItem("/st"),
        IdxTest::StubItem("/st/same", GuidIn(StubDataJob(), "/stubdata/d1"), 0),
        IdxTest::StubItem("/st/lost", kNowhereGuid, 0),
        IdxTest::StubItem("/st/big", bigData, kStubLargeFile),
        FolderItem("/st2"),
        IdxTest::StubItem("/st2/big", bigData, kStubLargeFile),
        IdxTest::StubItem("/st2/gone", kGoneGuid, kStubLargeFile),
        FolderItem("/st3"),
        IdxTest::StubItem("/st3/box", GuidIn(StubDataJob(), "/stubdata/box"), 0),
    };
    first.items.insert(first.items.end(), stubs.begin(), stubs.end());
    // A newer /ln/c: a pass sends one version of each item.
    PlayedJob dangling = LinkJob(4, kIncremental, "1",
                                 {FolderItem("/st4"), IdxTest::StubItem("/st4/same", GuidIn(StubDataJob(), "/stubdata/d2"), 0)});
    // The last job skips its job-end processing, so that its stub stays potentially dangling: a
    // restore looks its data up by its GUID, where a commit resolves the others'.
    dangling.jobOptions = 0x1;  // the job option that skips job-end processing
    return {first, LinkJob(2, kIncremental, "1", {FileItem("/ln/c", 2000)}), OtherComponentJob(), dangling};
}

class LinkAndStubRestoreTest : public RestoreRoadTest {
protected:
    static void SetUpTestSuite() { PlaySuiteIndex(kUnixAppType, "link-and-stub-restore", LinkAndStubJobs()); }
    void SetUp() override {
        RestoreRoadTest::SetUp();
        SetAppMakerForTests(&MakeHookedApp);
        HookedApp::SymlinkCalls().clear();
        HookedApp::ViewsOpenAfterRestore().clear();
    }

    // A restore of path by the job that asks to follow links, with the stubs' data looked up or not.
    static RequestBuilder RestoreBy(const std::string& path, bool stubData) {
        RequestBuilder request = RestoreOf(path);
        auto target = request.Get().edit(BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
        target.set(databrowse::IndexTarget::kJob, kFollowLinksJob);
        if (stubData) target.set(databrowse::IndexTarget::kExtendedOptions, "NoStubRestore=1");
        return request;
    }
};

TEST_F(LinkAndStubRestoreTest, LinksAreFollowedPassAfterPass) {
    SchedularInterfaceNet::SetTaskOptionBoolean(kFollowLinksJob, KESK_TASK_OPTION_FOLLOW_SYMLINKS_4, true);
    using Paths = std::vector<std::string>;
    struct Case {
        const char* link;
        std::vector<Paths> passTargets;  // the targets the links' passes start with; none: no pass
        Paths sent;                      // in the order they came
    };
    const Case cases[] = {
        // A by the restore, B by the first pass, C (its newer version only) by the second.
        {"/ln/a", {{"/ln/b"}}, {"/ln/a", "/ln/b", "/ln/c"}},
        // A target starting at the root is taken as it is.
        {"/ln/abs", {{"/ln/c"}}, {"/ln/abs", "/ln/c"}},
        // A loop ends once every target was searched; what two passes found is restored once.
        {"/ln/loop1", {{"/ln/loop2"}}, {"/ln/loop1", "/ln/loop2"}},
        // The prefix alone, or less, names nothing.
        {"/ln/dev", {}, {"/ln/dev"}},
        {"/ln/short", {}, {"/ln/short"}},
        // ".." is searched as it is, as is a target that climbs above the root.
        {"/ln/up", {{".."}}, {"/ln/up"}},
        {"/ln/above", {{"../../x"}}, {"/ln/above"}},
        // A target that names no item: an empty pass, and the restore ends well.
        {"/ln/none", {{"/ln/nothing"}}, {"/ln/none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        HookedApp::SymlinkCalls().clear();
        const Handover received = Send(RestoreBy(c.link, false));
        EXPECT_EQ(HookedApp::SymlinkCalls(), c.passTargets);
        EXPECT_EQ(received.paths, c.sent);
        EXPECT_EQ(received.errorCode, 0) << received.errorText;
        if (!received.items.empty() && received.items.back().path == "/ln/c") {
            EXPECT_EQ(received.items.back().job, 2u);
        }
    }

    // Without the job's task option links are restored as themselves.
    SchedularInterfaceNet::ClearTaskOptions();
    HookedApp::SymlinkCalls().clear();
    EXPECT_EQ(Send(RestoreBy("/ln/a", false)).paths, (Paths{"/ln/a"}));
    EXPECT_TRUE(HookedApp::SymlinkCalls().empty());
}

TEST_F(LinkAndStubRestoreTest, TheDataBehindStubs) {
    using StubPaths = std::map<std::string, std::string>;  // data item's path -> the stub's path
    struct Case {
        const char* name;
        const char* path;
        bool stubData;
        std::vector<std::string> sent;  // in the order they came
        StubPaths dataItems;
        std::string error;  // empty: the restore succeeds
    };
    const std::string componentTwo = Utils::MangleViewComponentId("default", "2");
    const Case cases[] = {
        // A resolved stub's data, found through the location its commit recorded, lies where the
        // stub's own item does: one item, the one marked as the stub's data.
        {"same view", "/st/same", true, {"/st/same"}, {{"/st/same", "/st/same"}}, ""},
        // A stub its job's commit left potentially dangling: its data version, found by its GUID,
        // sent under the stub's path beside the stub.
        {"same view, potentially dangling", "/st4/same", true, {"/stubdata/d2", "/st4/same"},
         {{"/stubdata/d2", "/st4/same"}}, ""},
        {"no lookup asked for", "/st/same", false, {"/st/same"}, {}, ""},
        // Not found and no large file's stub: the stub alone, no error.
        {"not found", "/st/lost", true, {"/st/lost"}, {}, ""},
        // A large file's data only in component 2, which the restore did not open.
        {"other component", "/st/big", true, {"/st/big", "/c2/bigdata"}, {{"/c2/bigdata", "/st/big"}}, ""},
        {"one large file's data found nowhere", "/st2", true, {}, {},
         std::string("Failed to find data version for [") + kGoneGuid + "]. Total dangling large file stubs [1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EvLogCapture logs;
        const Handover received = Send(RestoreBy(c.path, c.stubData));
        EXPECT_EQ(received.errorCode != 0, !c.error.empty()) << received.errorText;
        if (!c.error.empty()) {
            EXPECT_TRUE(logs.Contains(c.error));
        }
        EXPECT_EQ(received.paths, c.sent);
        StubPaths dataItems;
        for (const BrowseData& item : received.data) {
            const auto advanced = item.get(BrowseData::kAdvanced);
            const std::string stubPath = advanced.get(BrowseDataAdvanced::kStubPath);
            if (stubPath.empty()) continue;
            dataItems[item.get(BrowseData::kPath)] = stubPath;
            EXPECT_NE(advanced.get(BrowseDataAdvanced::kRestoreFlags) & kRestoreStubData, 0);
        }
        EXPECT_EQ(dataItems, c.dataItems);
        // The large files' pass opened component 2 for its search only.
        EXPECT_EQ(HookedApp::ViewsOpenAfterRestore().count(componentTwo), 0u);
    }
}

TEST_F(LinkAndStubRestoreTest, AStubWhoseDataIsAContainerFileIsFollowedByItsExtents) {
    const Handover received = Send(RestoreBy("/st3/box", true));
    EXPECT_EQ(std::find(received.types.begin(), received.types.end(), kErrorResponse), received.types.end())
        << received.errorText;
    std::vector<std::string> paths = received.paths;
    std::sort(paths.begin(), paths.end());
    // The stub, then its data version with the data's two extents below it.
    EXPECT_EQ(paths, (std::vector<std::string>{"/st3/box", "/stubdata/box", "/stubdata/box/00000000",
                                               "/stubdata/box/00000001"}));
}


// ---- The reference copy.

constexpr int64_t kCopyTime = 1660000000;
constexpr const char* kCopyQuery = "copy-data";

PlayedJob CopyJob(uint64_t jobId, uint32_t backupType, std::vector<PlayedItem> items) {
    PlayedJob job = LinkJob(jobId, backupType, "1", std::move(items));
    job.backupTime = kCopyTime + 1000 * static_cast<int64_t>(jobId);
    job.endTime = job.backupTime + 10;
    return job;
}

PlayedJob CopyDataJob() {
    return CopyJob(1, kFull, {FolderItem("/rcdata"), FileItem("/rcdata/x", 300), FileItem("/rcdata/big", 900)});
}

std::vector<PlayedJob> CopyJobs() {
    PlayedJob first = CopyDataJob();
    PlayedItem box = FileItem("/rc/box");
    box.extentCount = 2;
    first.items.push_back(box);
    const std::string x = GuidIn(CopyDataJob(), "/rcdata/x");
    const std::vector<PlayedItem> items = {
        FolderItem("/rc"), FolderItem("/rc/d1"), FolderItem("/rc/d1/d2"), FileItem("/rc/d1/d2/fa"),
        FileItem("/rc/d1/fb"), FileItem("/rc/multi", 10), FileItem("/rc/del"),
        // /rc/s gets its data location at the commit, /rc/sn finds nothing; /rc/s2 comes later.
        IdxTest::StubItem("/rc/s", x, 0), IdxTest::StubItem("/rc/sn", kNowhereGuid, 0),
        IdxTest::StubItem("/rc/ls", GuidIn(CopyDataJob(), "/rcdata/big"), kStubLargeFile),
    };
    first.items.insert(first.items.end(), items.begin(), items.end());
    PlayedJob second = CopyJob(2, kIncremental, {FileItem("/rc/multi", 20)});
    second.deletions = {"/rc/del"};
    // Skipping its job-end processing, the last job leaves its stub potentially dangling: /rc/s2
    // keeps only its data's GUID.
    PlayedJob third = CopyJob(3, kIncremental, {IdxTest::StubItem("/rc/s2", x, 0)});
    third.jobOptions = 0x1;  // the job option that skips job-end processing
    return {first, second, third};
}

class ReferenceCopyTest : public RestoreRoadTest {
protected:
    static void SetUpTestSuite() {
        PlaySuiteIndex(kUnixAppType, "reference-copy", CopyJobs());
    }

    // A reference copy of the items named so, with the data query of the id given.
    static RequestBuilder CopyOf(const std::string& name, int64_t from = 0) {
        RequestBuilder request;
        request.OpType(1).Option(BrowseOptions::kReferenceCopy, 1).Path("/rc").Times(from, 0xFFFFFFFFll);
        request.DataQuery(kCopyQuery, 0, -1, {}, 0).Criterion(CriterionId::kName, CriterionOperator::kIs, {name});
        return request;
    }

    static std::vector<std::pair<std::string, uint64_t>> PathsAndJobs(const Handover& received) {
        std::vector<std::pair<std::string, uint64_t>> sent;
        for (const Handed& item : received.items) sent.emplace_back(item.path, item.job);
        return sent;
    }
};

TEST_F(ReferenceCopyTest, WhatACopyCarries) {
    using Sent = std::vector<std::pair<std::string, uint64_t>>;
    struct Case {
        const char* name;
        RequestBuilder request;
        Sent sent;  // in the order they came
    };
    const int64_t secondJob = kCopyTime + 2000;
    const Case cases[] = {
        // The items, then their folders level by level up to the root, which is never sent: /rc/d1
        // is above items at two depths and goes once for each level that holds it.
        {"ancestors", CopyOf("f*"),
         {{"/rc/d1/d2/fa", 1}, {"/rc/d1/fb", 1}, {"/rc/d1", 1}, {"/rc/d1/d2", 1}, {"/rc", 1}, {"/rc/d1", 1}, {"/rc", 1}}},
        // Every version of an item, not its newest alone.
        {"all versions", CopyOf("multi"), {{"/rc/multi", 1}, {"/rc/multi", 2}, {"/rc", 1}}},
        // A version backed up at the from-time is kept; an older one is not, unless option 64. (The
        // folder's only version, of the first job, is not valid in these time ranges.)
        {"from-time boundary", CopyOf("multi", secondJob), {{"/rc/multi", 2}}},
        {"after the from-time", CopyOf("multi", secondJob + 1), {}},
        {"option 64", CopyOf("multi", secondJob + 1).Option(BrowseOptions::kIgnoreFromTime, 1), {{"/rc/multi", 2}}},
        // A stub is copied as its data: where the data location its commit recorded says, or, when
        // its job's commit left it potentially dangling, the version of its data.
        {"stub with a data location", CopyOf("s"), {{"/rc/s", 1}, {"/rc", 1}}},
        {"stub and its data version", CopyOf("s2"), {{"/rcdata/x", 1}, {"/rc", 1}}},
        // A stub whose data is found nowhere adds nothing, not even its folder.
        {"stub without data", CopyOf("sn"), {}},
        // A large file's stub: its data after the scan, by the stub restore.
        {"large file's stub", CopyOf("ls"), {{"/rcdata/big", 1}}},
        // The item-list form: no folders; a stub's own item before its data's.
        {"item list", CopyOf("s*").Option(BrowseOptions::kFlatList, 1),
         {{"/rc/s", 1}, {"/rc/s", 1}, {"/rc/sn", 1}, {"/rc/s2", 3}, {"/rcdata/x", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Handover received = Send(c.request);
        EXPECT_EQ(received.errorCode, 0) << received.errorText;
        EXPECT_EQ(PathsAndJobs(received), c.sent);
        for (size_t i = 0; i < received.data.size(); ++i) {
            EXPECT_EQ(received.queryIds[i], kCopyQuery);
        }
    }
}

TEST_F(ReferenceCopyTest, ItemsCarryTheCopyFlagTheStubsDataAndTheDeletion) {
    const Handover stub = Send(CopyOf("s").Option(BrowseOptions::kFlatList, 1));
    ASSERT_EQ(stub.data.size(), 2u);
    for (const BrowseData& item : stub.data) EXPECT_EQ(item.get(BrowseData::kFlags).get(databrowse::BrowseItemFlags::kCopyItem), 1);
    // The stub's item, then the item of its data: its recorded location, its data's GUID.
    const std::string dataGuid = GuidIn(CopyDataJob(), "/rcdata/x");
    auto guidOf = [](const BrowseData& item) {
        return std::string(item.get(BrowseData::kAdvanced)
                               .get(BrowseDataAdvanced::kMetadata)
                               .get(IdxMetadata::IdxMetaData::kVersionInfo)
                               .get(IdxMetadata::VersionMetadata::kVersionGuid));
    };
    EXPECT_NE(guidOf(stub.data[0]), dataGuid);
    EXPECT_EQ(guidOf(stub.data[1]), dataGuid);

    const Handover large = Send(CopyOf("ls"));
    ASSERT_EQ(large.data.size(), 1u);
    const auto advanced = large.data[0].get(BrowseData::kAdvanced);
    EXPECT_EQ(std::string(advanced.get(BrowseDataAdvanced::kStubPath)), "/rc/ls");
    EXPECT_NE(advanced.get(BrowseDataAdvanced::kRestoreFlags) & kRestoreStubData, 0);

    // A deleted version, in the item-list form, says when and in which job it was found deleted:
    // whether the list is its session's first request (which fills the session's filters) or a
    // request asking for deleted items came first.
    const std::string afterDeleted = m_session + "-after-deleted";
    const Handover all = Send(CopyOf("del").Option(BrowseOptions::kShowDeleted, 1), afterDeleted);
    EXPECT_EQ(all.paths, (std::vector<std::string>{"/rc/del", "/rc"}));
    for (const std::string& session : {m_session + "-list-first", afterDeleted}) {
        SCOPED_TRACE(session);
        const Handover deleted = Send(CopyOf("del").Option(BrowseOptions::kFlatList, 1), session);
        EXPECT_EQ(deleted.errorCode, 0) << deleted.errorText;
        EXPECT_EQ(PathsAndJobs(deleted), (std::vector<std::pair<std::string, uint64_t>>{{"/rc/del", 1}}));
        ASSERT_EQ(deleted.data.size(), 1u);
        const auto info = deleted.data[0]
                              .get(BrowseData::kAdvanced)
                              .get(BrowseDataAdvanced::kMetadata)
                              .get(IdxMetadata::IdxMetaData::kVersionInfo);
        EXPECT_EQ(info.get(IdxMetadata::VersionMetadata::kDeletedJob), 2);
        EXPECT_GE(info.get(IdxMetadata::VersionMetadata::kDeletedTime), kCopyTime + 2000);
    }
}

TEST_F(ReferenceCopyTest, ARequestAnswersAlikeWhateverItsSessionAskedBefore) {
    // A session keeps the version filters its first request filled. The item list fills them
    // with its archive files alone (no image valid, so nothing counts as deleted, and no flag or
    // ACL id); every other request fills all of them. Neither form may be lent to the other: each
    // request answers as it would as its session's first. (The flags of one form are those of
    // the request that filled it, for every later request of the same to-time.)
    using Sent = std::vector<std::pair<std::string, uint64_t>>;
    const RequestBuilder list = CopyOf("del").Option(BrowseOptions::kFlatList, 1);
    const RequestBuilder copy = CopyOf("del");
    const RequestBuilder copyDeleted = CopyOf("del").Option(BrowseOptions::kShowDeleted, 1);
    struct Case {
        const char* name;
        std::vector<RequestBuilder> before;  // sent first, in the same session
        RequestBuilder request;
        bool listForm;
        Sent sent;
    };
    const Sent listed = {{"/rc/del", 1}};
    const Case cases[] = {
        {"item list, first", {}, list, true, listed},
        {"item list after a copy of deleted items", {copyDeleted}, list, true, listed},
        {"item list after a copy without them", {copy}, list, true, listed},
        {"item list after two item lists and a copy", {list, list, copy}, list, true, listed},
        {"copy, first", {}, copy, false, {}},
        {"copy after an item list", {list}, copy, false, {}},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string session = m_session + "-alike-" + std::to_string(number++);
        for (const RequestBuilder& earlier : c.before) {
            const Handover answered = Send(earlier, session);
            ASSERT_EQ(answered.errorCode, 0) << answered.errorText;
        }
        const Handover received = Send(c.request, session);
        EXPECT_EQ(received.errorCode, 0) << received.errorText;
        EXPECT_EQ(PathsAndJobs(received), c.sent);
        // The item list says of each deleted version in which job it was found deleted.
        if (!c.listForm) continue;
        for (const BrowseData& item : received.data) {
            const auto info = item.get(BrowseData::kAdvanced)
                                  .get(BrowseDataAdvanced::kMetadata)
                                  .get(IdxMetadata::IdxMetaData::kVersionInfo);
            EXPECT_EQ(info.get(IdxMetadata::VersionMetadata::kDeletedJob), 2);
        }
    }
}

TEST_F(ReferenceCopyTest, TheDataQueryAndTheWaysOut) {
    // A retention sub-query is passed over even when it asks for data.
    RequestBuilder retention;
    retention.OpType(1).Option(BrowseOptions::kReferenceCopy, 1).Path("/rc").Times(0, 0xFFFFFFFFll);
    retention.Query(databrowse::QUERY_KIND_DATA, "q-retention-subquery-1", {});
    retention.DataQuery(kCopyQuery, 0, -1, {}, 0).Criterion(CriterionId::kName, CriterionOperator::kIs, {"fb"});
    const Handover chosen = Send(retention);
    EXPECT_EQ(chosen.paths, (std::vector<std::string>{"/rc/d1/fb", "/rc/d1", "/rc"}));
    EXPECT_EQ(chosen.queryIds, (std::vector<std::string>(3, kCopyQuery)));

    RequestBuilder noData;
    noData.OpType(1).Option(BrowseOptions::kReferenceCopy, 1).Path("/rc");
    noData.Query(databrowse::QUERY_KIND_DATA, "retention-subquery", {}).CountQuery("count");
    EvLogCapture logs;
    const Handover refused = Send(noData);
    EXPECT_NE(refused.errorCode, 0);
    EXPECT_TRUE(logs.Contains("UNEXPECTED ERROR: No Data query found in reference copy browse request."));

    // The system state is never copied: nothing is sent, and the request ends well.
    const Handover systemState = Send(noData, {}, "[System State]");
    EXPECT_TRUE(systemState.items.empty());
    EXPECT_EQ(systemState.errorCode, 0);
    EXPECT_EQ(systemState.types.back(), kEndResponse);

    // A container file is followed by its qualified extents, marked to be copied.
    logs.Clear();
    const Handover container = Send(CopyOf("box"));
    EXPECT_EQ(container.errorCode, 0) << container.errorText;
    std::vector<std::string> copied = container.paths;
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, (std::vector<std::string>{"/rc", "/rc/box", "/rc/box/00000000", "/rc/box/00000001"}));

    // A job told to quit ends the copy after the item being sent.
    SetAppMakerForTests(&MakeHookedApp);
    HookedApp::Hook() = [](IdxFSApp& app) {
        if (app.GetJobInfoObject() != nullptr) app.GetJobInfoObject()->SetQuitFlag();
    };
    logs.Clear();
    const Handover quit = Send(CopyOf("f*"));
    EXPECT_NE(quit.errorCode, 0);
    EXPECT_TRUE(logs.Contains("Service shutdown or quit recived"));
    EXPECT_LE(quit.items.size(), 1u);
}

// The copy's index as no agent writes it: the version of /rc/d1 names /rc/d1/d2, below it, as its
// parent, so that the two folders are each other's parents.
class DamagedReferenceCopyTest : public ReferenceCopyTest {
protected:
    static void SetUpTestSuite() {
        PlaySuiteIndex(kUnixAppType, "reference-copy-parent-loop", CopyJobs());
        KeskError err = Edit(*s_index, [](FSView& view, CommonView& common) {
            std::unique_ptr<VersionTableCursor> d1 = VersionIn(view, common, "/rc/d1", 1);
            d1->SetParentId(view.PathExists("/rc/d1/d2"));
            EXPECT_EQ(d1->UpdateRecord(), 0);
        });
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    }
};

// The folders above the copied items are climbed level by level: where their parents loop, the
// copy answers the damaged index after the levels it climbed, instead of climbing round for good.
TEST_F(DamagedReferenceCopyTest, AncestorsWhoseParentsLoopAnswerTheDamagedIndex) {
    EvLogCapture logs;
    const Handover received = Send(CopyOf("fa"));
    EXPECT_NE(received.errorCode, 0);
    EXPECT_TRUE(logs.Contains("the parents of folder")) << received.errorText;
    // /rc/d1's item is formed under the parent its damaged row names.
    EXPECT_EQ(received.paths, (std::vector<std::string>{"/rc/d1/d2/fa", "/rc/d1/d2", "/rc/d1/d2/d1"}));
    ASSERT_FALSE(received.types.empty());
    EXPECT_EQ(received.types.back(), kEndResponse);

    // Items whose ancestors stay clear of the loop are copied as before.
    const Handover sound = Send(CopyOf("multi"));
    EXPECT_EQ(sound.errorCode, 0) << sound.errorText;
    EXPECT_EQ(PathsAndJobs(sound), (std::vector<std::pair<std::string, uint64_t>>{{"/rc/multi", 1}, {"/rc/multi", 2}, {"/rc", 1}}));
}

// ---- The order of a restore's answer: the order its media are read in.

constexpr int64_t kMediaTime = 1660000000;

// Three jobs, each into its own archive file, with a hard link (two paths of one place) and links
// whose targets lie inside and outside the restored folder. The data offsets follow from the sizes
// in the order the items are written (a folder's is 0).
std::vector<PlayedJob> MediaOrderJobs() {
    std::vector<PlayedJob> jobs(3);
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].jobId = i + 1;
        jobs[i].backupType = i == 0 ? kFull : kIncremental;
        jobs[i].backupTime = kMediaTime + 1000 * static_cast<int64_t>(i);
        jobs[i].endTime = jobs[i].backupTime + 10;
    }
    PlayedItem hardLink = FileItem("/mix/h2", 100);
    hardLink.dataOffset = 200;
    jobs[0].items = {FolderItem("/mix"),         FileItem("/mix/z", 100),      FileItem("/mix/a", 100),
                     FileItem("/mix/h1", 100),   hardLink,                     LinkTo("/mix/in", "z"),
                     LinkTo("/mix/out", "/far/t"), FolderItem("/far"), FileItem("/far/t", 100)};
    jobs[1].items = {FileItem("/mix/b", 100), FileItem("/mix/z", 200)};
    jobs[2].items = {FileItem("/mix/c", 100), FileItem("/mix/a", 300)};
    return jobs;
}

class MediaOrderRestoreTest : public RestoreRoadTest {
protected:
    static void SetUpTestSuite() { PlaySuiteIndex(kUnixAppType, "media-order-restore", MediaOrderJobs()); }
};

TEST_F(MediaOrderRestoreTest, ItemsComeByArchiveFileAndOffsetAndLinksBringTheirTargets) {
    SchedularInterfaceNet::SetTaskOptionBoolean(kFollowLinksJob, KESK_TASK_OPTION_FOLLOW_SYMLINKS_4, true);
    RequestBuilder request = RestoreOf("/mix");
    Target(request.Get()).set(databrowse::IndexTarget::kJob, kFollowLinksJob);
    const Handover received = Send(request);
    ASSERT_EQ(received.errorCode, 0) << received.errorText;

    struct Placed {
        std::string path;
        uint64_t afile;
        int64_t offset;
    };
    std::vector<Placed> placed;
    for (const BrowseData& item : received.data) {
        const auto advanced = item.get(BrowseData::kAdvanced);
        placed.push_back({item.get(BrowseData::kPath), static_cast<uint64_t>(advanced.get(BrowseDataAdvanced::kAfileNumber)),
                          advanced.get(BrowseDataAdvanced::kOffset)});
    }
    // The links are restored as the links they are: /far/t, outside the folder, comes only as the
    // target of /mix/out; /mix/z, selected and the target of /mix/in, comes once.
    const std::vector<Placed> expected = {
        {"/mix", 1, 0},       {"/mix/h1", 1, 200}, {"/mix/h2", 1, 200}, {"/mix/in", 1, 300}, {"/mix/out", 1, 301},
        {"/far/t", 1, 307},  {"/mix/b", 2, 0},    {"/mix/z", 2, 100},  {"/mix/c", 3, 0},    {"/mix/a", 3, 100},
    };
    ASSERT_EQ(placed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(placed[i].path, expected[i].path);
        EXPECT_EQ(placed[i].afile, expected[i].afile);
        EXPECT_EQ(placed[i].offset, expected[i].offset);
    }

}

}  // namespace
}  // namespace I2::BrowseRoad
