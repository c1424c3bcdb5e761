// The mount host's snapshot engine alone: a client made for "REMOTELIVEBROWSE" on a registered
// server reads the snapshot named by the request as the directory of that name in the server's
// Snapshots folder, and refuses what would read anything else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dbmanager/IndexDirManager.h"
#include "framework/IdxBrowseResponseCallback.h"
#include "idxclient/IdxSrvClient.h"
#include "idxclient/SnapshotEngine.h"
#include "messages/MessageClasses.h"
#include "support/ActionLogFixture.h"

namespace I2 {
namespace {

namespace fs = std::filesystem;
using databrowse::BrowseRequest;
using databrowse::BrowseResponse;

// What a request brought back: each response's type, and the paths of its items in order.
struct Seen {
    std::vector<int64_t> types;
    std::vector<std::string> paths;
};

class RecordingCallback : public IdxBrowseResponseCallback {
public:
    KeskError ProcessResponse(BrowseResponse& response) override {
        // The type is recorded for responses without items too, so the list shows the full
        // sequence of answers.
        seen.types.push_back(response.get(BrowseResponse::kResponseType));
        for (auto item : response.get(BrowseResponse::kResult).get(databrowse::BrowseResult::kItems)) {
            seen.paths.push_back(item.get(databrowse::BrowseData::kPath));
        }
        return KeskError();
    }
    KeskError PreProcessIndexingRequest(BrowseRequest&) override { return KeskError(); }
    KeskError PostProcessResponse() override { return KeskError(); }
    KeskError ProcessGenericResponse(KeskMessageBase&) override { return KeskError(); }
    bool CheckQuitFlag() override { return false; }
    // Lets progress responses through to ProcessResponse, where the thousand-item test expects to
    // see one between two batches.
    bool ShouldProcessProgressMsg() override { return true; }

    Seen seen;
};

class SnapshotEngineTest : public ::testing::Test {
protected:
    // Builds one snapshot, "snap1", holding a folder "d" with a file "f" and a link "out" that
    // leads to a folder outside the server's home.
    void SetUp() override {
        IdxSrvClient::RegisterServer(kHost, m_home.path());
        const fs::path snapshot = fs::path(IndexDirManager::SnapshotsDir(m_home.path())) / "snap1";
        fs::create_directories(snapshot / "d");
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before a test reads it.
        std::ofstream(snapshot / "d" / "f") << "data";
        // A link out of the snapshot, to a folder with a file of its own.
        fs::create_directories(m_outside.path() + "/secret");
        std::ofstream(m_outside.path() + "/secret/s") << "x";
        fs::create_symlink(m_outside.path() + "/secret", snapshot / "out");
        // The recorded runs are static; clearing them lets a test compare their number with the
        // requests it sent itself.
        SnapshotEngine::ClearRecorded();
    }
    void TearDown() override { IdxSrvClient::UnregisterServer(kHost); }

    // Sends a browse (or restore) of path inside the snapshot named name, mounted at /m.
    Seen Send(const std::string& path, const std::string& name, bool restore) {
        BrowseRequest request;
        request.edit(BrowseRequest::kPaths).add().set(databrowse::BrowsePath::kPath, path);
        auto params = request.edit(BrowseRequest::kAdvancedConfig)
                          .edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                          .edit(databrowse::BrowseAdvancedSettings::kExtendedConfig)
                          .edit(databrowse::BrowseExtendedConfig::kLiveBrowse)
                          .edit(databrowse::BrowseAdvConfigLiveBrowse::kParams);
        params.set(databrowse::FsLiveBrowseParams::kMountPath, "/m");
        params.edit(databrowse::FsLiveBrowseParams::kMountSnapInfo).set(IdxMetadata::MountSnapInfo::kSnapshotName, name);
        if (restore) {
            // The flag is added for a restore alone; a browse is the same request without it.
            request.edit(BrowseRequest::kTarget)
                .edit(databrowse::IndexTargetInfo::kIndexTarget)
                .edit(databrowse::IndexTarget::kFlags)
                .set(databrowse::RequestMode::kRestore, 1);
        }
        IdxSrvClient client;
        std::string home;
        // The engine name given here is what makes the client answer from a snapshot directory.
        EXPECT_TRUE(client.Initialize(kHost, SnapshotEngine::kEngineName, home).IsSuccess());
        RecordingCallback callback;
        // A refused request also counts as a success here. The refusal reaches the callback as a
        // response of type 3, followed by the closing 5.
        EXPECT_TRUE(client.FindInternal(request, callback).IsSuccess());
        return callback.seen;
    }

    static constexpr const char* kHost = "snapshot-host";
    IdxTest::ScratchDirectory m_home{"snapshot-engine-home"};
    IdxTest::ScratchDirectory m_outside{"snapshot-engine-outside"};
};

TEST_F(SnapshotEngineTest, ReadsOnlyInsideTheNamedSnapshot) {
    struct Case {
        const char* name;
        std::string path;
        std::string snapshot;
        bool restore;
        std::vector<int64_t> types;
        std::vector<std::string> paths;
    };
    // A browse lists one level and leaves out the folder asked for, while a restore walks the tree
    // and includes it: "/m" gives two paths in the first case and four in the second. Browsing the
    // link itself gives no items and no refusal, but a path that goes on beyond the link is
    // refused. The absolute name and the one with ".." both lead to the real "snap1", so they are
    // refused for their form, not because the folder is missing.
    const std::vector<Case> cases = {
        {"browse of the mount point: a link is an item", "/m", "snap1", false, {0, 5}, {"/m/d", "/m/out"}},
        {"restore: the link is listed, not walked", "/m", "snap1", true, {0, 5}, {"/m", "/m/d", "/m/d/f", "/m/out"}},
        {"browse through the link", "/m/out", "snap1", false, {5}, {}},
        {"a path through the link", "/m/out/secret", "snap1", true, {3, 5}, {}},
        {"a path holding ..", "/m/d/../../x", "snap1", false, {3, 5}, {}},
        {"a path outside the mount path", "/n/d", "snap1", true, {3, 5}, {}},
        {"an absolute snapshot name", "/m", m_home.path() + "/Snapshots/snap1", false, {3, 5}, {}},
        {"a snapshot name with ..", "/m", "../Snapshots/snap1", false, {3, 5}, {}},
        {"a missing snapshot", "/m", "snap2", false, {3, 5}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Seen seen = Send(c.path, c.snapshot, c.restore);
        EXPECT_EQ(seen.types, c.types);
        EXPECT_EQ(seen.paths, c.paths);
    }
    const std::vector<SnapshotEngine::Run> runs = SnapshotEngine::Recorded();
    // Refused requests are recorded as runs too, so there is one run for each case.
    ASSERT_EQ(runs.size(), cases.size());
    EXPECT_EQ(runs[0].server, kHost);
}

TEST_F(SnapshotEngineTest, ARestoreSendsAThousandItemsAResponseWithProgressBetween) {
    const fs::path many = fs::path(IndexDirManager::SnapshotsDir(m_home.path())) / "snap1" / "many";
    fs::create_directories(many);
    // Each pass creates an empty file; their names and number matter, not their content.
    for (int i = 0; i < 1500; ++i) std::ofstream(many / ("f" + std::to_string(i)));
    const Seen seen = Send("/m/many", "snap1", true);
    // The folder and its 1500 files make 1501 items: a first response with 1000, a progress
    // response (6), a second with the remaining 501, and the end (5).
    EXPECT_EQ(seen.types, (std::vector<int64_t>{0, 6, 0, 5}));
    EXPECT_EQ(seen.paths.size(), 1501u);  // the folder and its files
}

}  // namespace
}  // namespace I2
