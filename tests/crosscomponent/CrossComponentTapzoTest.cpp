// A tapzo volume restore (a restore of "/" with the volume-restore option) of a backup set whose
// subclients were backed up some at block level, some file by file, as a requester sees it: the
// block-level subclients restored first, as volumes, then the others as a regular restore, and one
// answer with the items of both. The volume-level restore of block-level volumes is not this
// library's: a test application answers it with items of its own and records every request.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/IdxUnixFSApp.h"
#include "core/WorkerAppMaker.h"
#include "crosscomponent/CrossComponentRoad.h"
#include "framework/RestoreResultProcessor.h"

namespace I2::CrossComponentRoad {
namespace {

using BrowseRoad::Answer;
using BrowseRoad::End;
using BrowseRoad::Received;
using databrowse::BrowseData;
using databrowse::BrowseOptions;
using IdxTest::RequestBuilder;
using Names = std::vector<std::string>;

constexpr const char* kIndexError = "Index returned error. Please try later";
constexpr uint32_t kBlockLevelFull = 0x42;
constexpr uint32_t kFull = 0x2;

struct Subclient {
    std::string guid;  // as the jobs were written: 32 hexadecimal digits
    std::string component;
    uint32_t backupType;
    std::string path;  // the one file its job wrote
};

const std::vector<Subclient> kSubclients = {
    {"a1000000000000000000000000000001", "1", kBlockLevelFull, "/b1/f"},
    {"a2000000000000000000000000000002", "2", kBlockLevelFull, "/b2/f"},
    {"c3000000000000000000000000000003", "1", kFull, "/c3/f"},
    {"c4000000000000000000000000000004", "2", kFull, "/c4/f"},
    {"c5000000000000000000000000000005", "1", kFull, "/c5/f"},
};

// The jobs of the subclients; allBlockLevel: every one backed up at block level.
std::vector<IdxTest::PlayedJob> Jobs(bool allBlockLevel) {
    std::vector<IdxTest::PlayedJob> jobs;
    uint64_t id = 1;
    for (const Subclient& subclient : kSubclients) {
        IdxTest::PlayedJob job;
        job.jobId = id;
        job.backupType = allBlockLevel ? kBlockLevelFull : subclient.backupType;
        job.backupTime = 1700000000 + static_cast<int64_t>(id) * 1000;
        job.endTime = job.backupTime + 10;
        job.component = subclient.component;
        job.subclient = subclient.guid;
        job.items.push_back(IdxTest::FileItem(subclient.path, 10));
        jobs.push_back(job);
        ++id;
    }
    return jobs;
}

// One component request the workers ran: whether it asked for a volume-level restore, and the
// subclients it listed.
struct PassRequest {
    bool volumeLevel;
    Names subclients;
    bool operator<(const PassRequest& other) const {
        return std::tie(volumeLevel, subclients) < std::tie(other.volumeLevel, other.subclients);
    }
    bool operator==(const PassRequest& other) const = default;
};

void PrintTo(const PassRequest& request, std::ostream* out) {
    *out << (request.volumeLevel ? "volume" : "regular") << ::testing::PrintToString(request.subclients);
}

// What the test application saw and is told to do; process-wide, thread-safe.
struct Recorder {
    std::mutex mutex;
    std::vector<PassRequest> requests;
    bool failVolumeFilters = false;  // the refilling of the block-level pass's filters fails

    static Recorder& Get() {
        static Recorder recorder;
        return recorder;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        requests.clear();
        failVolumeFilters = false;
    }
};

bool AsksVolumeLevel(const databrowse::BrowseRequest& request) {
    return request.get(databrowse::BrowseRequest::kOptions).get(BrowseOptions::kVolume) != 0;
}

// The item a volume-level restore of a component hands over for each block-level subclient.
std::string VolumeItemOf(const std::string& guid) { return "/volume-of-" + guid.substr(0, 2); }

class VolumeRestoreApp : public IdxUnixFSApp {
public:
    KeskError ProcessBrowseRequest(databrowse::BrowseRequest& request, BrowseResponseHandler* handler) override {
        PassRequest seen{AsksVolumeLevel(request), {}};
        for (auto subclient : BrowseRequestView::IndexDbOf(request).get(databrowse::IndexDBInfo::kSubclients)) {
            seen.subclients.push_back(subclient.get(databrowse::SubclientInfo::kGuid));
        }
        {
            std::lock_guard<std::mutex> lock(Recorder::Get().mutex);
            Recorder::Get().requests.push_back(seen);
        }
        if (!seen.volumeLevel) return IdxUnixFSApp::ProcessBrowseRequest(request, handler);
        // Only this component's block-level subclients have volumes here.
        const std::string component = BrowseRequestView::DbInfoOf(request).get(databrowse::DatabaseInfo::kComponent);
        for (const Subclient& subclient : kSubclients) {
            if (subclient.component != component) continue;
            if (std::find(seen.subclients.begin(), seen.subclients.end(), subclient.guid) == seen.subclients.end() &&
                std::find(seen.subclients.begin(), seen.subclients.end(), Dashed(subclient.guid)) == seen.subclients.end()) {
                continue;
            }
            BrowseData item;
            item.set(BrowseData::kPath, VolumeItemOf(subclient.guid));
            item.set(BrowseData::kName, VolumeItemOf(subclient.guid).substr(1));
            KeskError err = handler->HandleDataQueryResult(RestoreResultProcessor::kQueryId, std::move(item));
            if (err.IsError()) return err;
        }
        return handler->FlushAll();
    }
    KeskError FillVersionFilters(databrowse::BrowseRequest& request, VersionFilters_t& filters) override {
        bool fail = false;
        {
            std::lock_guard<std::mutex> lock(Recorder::Get().mutex);
            fail = Recorder::Get().failVolumeFilters && AsksVolumeLevel(request);
        }
        if (fail) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Version filters told to fail");
        return IdxUnixFSApp::FillVersionFilters(request, filters);
    }

    // The GUID text with dashes, as a requester may write it.
    static std::string Dashed(const std::string& guid) {
        return guid.substr(0, 8) + "-" + guid.substr(8, 4) + "-" + guid.substr(12, 4) + "-" + guid.substr(16, 4) + "-" +
               guid.substr(20);
    }
};

IdxCTreeApp* MakeVolumeRestoreApp(unsigned long appType) {
    if (appType != BrowseRoad::kUnixAppType) return nullptr;
    auto* app = new VolumeRestoreApp();
    app->setAppType(appType);
    return app;
}

class CrossComponentTapzoTest : public BrowseRoad::BrowseRoadSuite {
protected:
    static void SetUpTestSuite() { PlaySuiteIndex(BrowseRoad::kUnixAppType, "cross-component-tapzo", Jobs(false)); }
    void SetUp() override {
        BrowseRoadSuite::SetUp();
        Recorder::Get().Reset();
        SetAppMakerForTests(&MakeVolumeRestoreApp);
    }
    void TearDown() override {
        BrowseRoadSuite::TearDown();
        SetAppMakerForTests(nullptr);
        Recorder::Get().Reset();
    }

    // A tapzo volume restore of the "default" view's components listing the subclients given
    // (the first one written with dashes when asked), the entity naming entityAppType.
    static RequestBuilder TapzoOf(const std::vector<Subclient>& subclients, bool firstDashed = false,
                                  int64_t entityAppType = BrowseRoad::kUnixAppType) {
        RequestBuilder request = OverViews(RequestBuilder::Restore("/"), {"default"});
        request.Option(BrowseOptions::kVolumeRestore, 1);
        int64_t id = 1;
        for (const Subclient& subclient : subclients) {
            const bool dashed = firstDashed && id == 1;
            request.Subclient(dashed ? VolumeRestoreApp::Dashed(subclient.guid) : subclient.guid, 0, id++);
        }
        request.Get().edit(databrowse::BrowseRequest::kEntity).set(KeskEntities::GenericEntity::kAppId, entityAppType);
        return request;
    }

    Received SendOnce(RequestBuilder builder) {
        Received received = Send(std::move(builder));
        ExpectOneEndLast(received);
        return received;
    }
    static std::vector<PassRequest> SeenRequests() {
        std::lock_guard<std::mutex> lock(Recorder::Get().mutex);
        std::vector<PassRequest> seen = Recorder::Get().requests;
        std::sort(seen.begin(), seen.end());
        return seen;
    }
    static Names SortedPaths(const Received& received) {
        Names paths;
        for (const BrowseData& item : received.items) paths.push_back(item.get(BrowseData::kPath));
        std::sort(paths.begin(), paths.end());
        return paths;
    }
};

// What the regular pass hands over below "/": the index's own folders and files of every
// subclient (its version filters choose by time, not by subclient), each component's root once.
const Names kRegularItems = {"/", "/", "/b1", "/b1/f", "/b2", "/b2/f", "/c3", "/c3/f", "/c4", "/c4/f", "/c5", "/c5/f"};

Names WithVolumes(Names paths) {
    paths.push_back(VolumeItemOf(kSubclients[0].guid));
    paths.push_back(VolumeItemOf(kSubclients[1].guid));
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST_F(CrossComponentTapzoTest, BlockLevelSubclientsAreRestoredAsVolumesFirstThenTheOthersInOneAnswer) {
    const std::string b1 = kSubclients[0].guid;
    const std::string b2 = kSubclients[1].guid;
    const std::string c3 = kSubclients[2].guid;
    const std::string c4 = kSubclients[3].guid;
    const std::string c5 = kSubclients[4].guid;
    const std::string dashed = VolumeRestoreApp::Dashed(b1);
    struct Case {
        const char* name;
        RequestBuilder request;
        std::vector<PassRequest> seen;  // sorted: the volume-level pass's after the other's
    };
    const std::vector<Case> cases = {
        {"two of five at block level", TapzoOf(kSubclients),
         {{false, {c3, c4, c5}}, {false, {c3, c4, c5}}, {true, {b1, b2}}, {true, {b1, b2}}}},
        {"a GUID written with dashes", TapzoOf(kSubclients, true),
         {{false, {c3, c4, c5}}, {false, {c3, c4, c5}}, {true, {dashed, b2}}, {true, {dashed, b2}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::Get().Reset();
        RestoreResultProcessor::ResetForTests();
        const Received received = SendOnce(c.request);
        EXPECT_EQ(SeenRequests(), c.seen);
        EXPECT_EQ(SortedPaths(received), WithVolumes(kRegularItems));
        EXPECT_EQ(NotResults(received), std::vector<Answer>{End()});
        // One shared processor took both passes and answered once, after the last worker.
        const std::vector<std::string> calls = RestoreResultProcessor::GetCallsForTests();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "Finalize");
    }
}

// Run inline (the index client's own road), every worker runs on the calling thread, so the
// second pass starts and ends from inside the first pass's completion: the second pass's last
// worker completes the answer and frees the fan-out while the first pass's last worker is still
// on the stack, which then touches nothing of it. One answer, one end, the session given back once.
TEST_F(CrossComponentTapzoTest, BothPassesRunInlineAreAnsweredOnce) {
    m_runInline = true;
    const Received received = SendOnce(TapzoOf(kSubclients));
    const std::string b1 = kSubclients[0].guid;
    const std::string b2 = kSubclients[1].guid;
    const std::string c3 = kSubclients[2].guid;
    const std::string c4 = kSubclients[3].guid;
    const std::string c5 = kSubclients[4].guid;
    EXPECT_EQ(SeenRequests(),
              (std::vector<PassRequest>{{false, {c3, c4, c5}}, {false, {c3, c4, c5}}, {true, {b1, b2}}, {true, {b1, b2}}}));
    EXPECT_EQ(SortedPaths(received), WithVolumes(kRegularItems));
    EXPECT_EQ(NotResults(received), std::vector<Answer>{End()});
    EXPECT_EQ(m_server.GetReleaseCount(kHandle), 1);
    EXPECT_FALSE(m_server.IsSessionAcquired(kHandle));
}

TEST_F(CrossComponentTapzoTest, APassThatCannotStartEndsTheAnswerWithItsError) {
    // The block-level pass's filters cannot be refilled: no worker at all.
    {
        std::lock_guard<std::mutex> lock(Recorder::Get().mutex);
        Recorder::Get().failVolumeFilters = true;
    }
    Received received = SendOnce(TapzoOf(kSubclients));
    EXPECT_TRUE(SeenRequests().empty());
    EXPECT_TRUE(received.items.empty());
    EXPECT_EQ(received.answers, (std::vector<Answer>{BrowseRoad::Error(1, kIndexError), End()}));

    // The second pass has no application for the entity's type: the first pass ran, the second
    // did not, and the requester is told. (The same session: the failed filling above left the
    // job's filters as they were, so this request still tells its block-level subclients apart.)
    Recorder::Get().Reset();
    received = SendOnce(TapzoOf(kSubclients, false, 9999));
    const std::string b1 = kSubclients[0].guid;
    const std::string b2 = kSubclients[1].guid;
    EXPECT_EQ(SeenRequests(), (std::vector<PassRequest>{{true, {b1, b2}}, {true, {b1, b2}}}));
    EXPECT_TRUE(received.items.empty());
    EXPECT_EQ(received.answers, (std::vector<Answer>{BrowseRoad::Error(1, kIndexError), End()}));
    const std::string failure = "Failed to create CTreeApp object for AppType [9999], EngineType [1]";
    EXPECT_TRUE(std::any_of(received.log.begin(), received.log.end(),
                            [&](const std::string& line) { return line.find(failure) != std::string::npos; }))
        << failure;
}

class CrossComponentTapzoAllBlockLevelTest : public CrossComponentTapzoTest {
protected:
    static void SetUpTestSuite() {
        PlaySuiteIndex(BrowseRoad::kUnixAppType, "cross-component-tapzo-block", Jobs(true));
    }
};

TEST_F(CrossComponentTapzoAllBlockLevelTest, EverySubclientAtBlockLevelIsOnePass) {
    const std::string b1 = kSubclients[0].guid;
    const std::string b2 = kSubclients[1].guid;
    const Received received = SendOnce(TapzoOf(kSubclients));
    std::vector<PassRequest> seen = SeenRequests();
    // Only the volume-level pass, of every subclient.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].volumeLevel && seen[1].volumeLevel);
    EXPECT_EQ(seen[0].subclients.size(), 5u);
    // Each component's block-level volumes, from the test application.
    Names volumes;
    for (const Subclient& subclient : kSubclients) volumes.push_back(VolumeItemOf(subclient.guid));
    std::sort(volumes.begin(), volumes.end());
    EXPECT_EQ(SortedPaths(received), volumes);
    EXPECT_EQ(NotResults(received), std::vector<Answer>{End()});
}

}  // namespace
}  // namespace I2::CrossComponentRoad
