// Every job commit resolves the index's potentially dangling stubs: jobs written, played and
// committed through the playback handler, then each stub's type, the data locations recorded for
// it, its examined mark and its data version's mark read back. One table of stubs and their data
// holds for every threshold: with the key unset every resolution scans the tables, with 3 a commit
// that loads two stubs searches and one that loads three or more scans, with a large threshold
// every resolution searches.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/ConfigLoader.h"
#include "base/EvLogSink.h"
#include "core/IdxFSApp.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "stubs/StubRows.h"
#include "support/PlayedIndex.h"

namespace I2 {
namespace {

using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::Position;
using IdxTest::StubState;

constexpr const char* kNoDataGuid = "00112233445566778899aabbccddeeff";
constexpr const char* kSearchLine = "locations. Detected large files";  // the search's summary
constexpr const char* kScanLine = "versions.Detected large files";     // the scan's first summary

PlayedItem LargeFile(const std::string& path) {
    PlayedItem item = IdxTest::FileItem(path, 8192);
    item.extentCount = 2;
    return item;
}

// Job 9 writes data into component 2; job 10 the data of component 1.
PlayedJob OtherComponentDataJob() {
    PlayedJob job;
    job.jobId = 9;
    job.component = "2";
    job.items = {IdxTest::FileItem("/other/data")};
    return job;
}

PlayedJob DataJob() {
    PlayedJob job;
    job.jobId = 10;
    job.backupTime = 1700000100;
    job.items = {IdxTest::FileItem("/data/same"),   LargeFile("/data/large"),       LargeFile("/data/largepos"),
                 IdxTest::FileItem("/data/pseudo"), IdxTest::FolderItem("/data/folder"), IdxTest::FileItem("/data/shared"),
                 IdxTest::FileItem("/data/fake"),   IdxTest::FileItem("/data/zero")};
    return job;
}

// The data GUID of the item at path of job.
std::string GuidOf(const PlayedJob& job, const std::string& path) {
    const std::string guid = PlayedIndex::VersionGuidOf(job, path);
    if (guid.empty()) ADD_FAILURE() << "no item " << path;
    return guid;
}

// Job 11: two stubs of the same data, one made foreign later, one given a newer own location.
PlayedJob FirstStubJob() {
    PlayedJob job;
    job.jobId = 11;
    job.backupTime = 1700000200;
    const std::string same = GuidOf(DataJob(), "/data/same");
    job.items = {IdxTest::StubItem("/stubs/foreign", same, 0), IdxTest::StubItem("/stubs/newer", same, 0)};
    return job;
}

// Job 12: a stub of every kind of data.
PlayedJob StubJob() {
    PlayedJob job;
    job.jobId = 12;
    job.backupTime = 1700000300;
    const PlayedJob data = DataJob();
    auto stub = [&](const std::string& path, const std::string& dataPath) {
        return IdxTest::StubItem(path, GuidOf(data, dataPath), 0);
    };
    job.items = {stub("/stubs/same", "/data/same"),
                 IdxTest::StubItem("/stubs/other", GuidOf(OtherComponentDataJob(), "/other/data"), 0),
                 stub("/stubs/large", "/data/large"),
                 stub("/stubs/largepos", "/data/largepos"),
                 IdxTest::StubItem("/stubs/none", kNoDataGuid, 0),
                 stub("/stubs/shared1", "/data/shared"),
                 stub("/stubs/shared2", "/data/shared"),
                 stub("/stubs/pseudo", "/data/pseudo"),
                 stub("/stubs/folder", "/data/folder"),
                 stub("/stubs/fake", "/data/fake"),
                 stub("/stubs/zero", "/data/zero")};
    return job;
}

// Job 13: nothing of the stubs; its commit resolves what the changes before it left unresolved.
PlayedJob LaterJob() {
    PlayedJob job;
    job.jobId = 13;
    job.backupTime = 1700000400;
    job.items = {IdxTest::FileItem("/later/file")};
    return job;
}

KeskError ChangeVersion(FSView& view, const std::string& path, uint32_t flags, uint16_t idxFlags) {
    auto version = IdxTest::NewestVersion(view, path);
    if (!version->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "no version of %s", path.c_str());
    version->SetFlags(version->GetFlags() | flags);
    version->SetIdxFlags(static_cast<uint16_t>(version->GetIdxFlags() | idxFlags));
    if (version->UpdateRecord() != 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "version not written");
    return KeskError();
}

KeskError AddOwnLocation(FSView& view, const std::string& path, Position position) {
    LocationTableCursor* location = view.GetLocationTable()->NewRecord();
    location->SetVersionId(IdxTest::NewestVersionId(view, path));
    location->SetAfileId(position.afileId);
    location->SetOffset(position.offset);
    location->SetFlags(0);
    if (view.GetLocationTable()->AddRecord() != kAddRecordAdded) return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "no row");
    return KeskError();
}

// Data that may never serve a stub: a pseudo version, a fake data version made for a stub, and
// a data version with a further location in archive file 0 besides its own.
KeskError MarkDataThatNeverServes(IdxFSApp& app) {
    FSView* view = nullptr;
    KeskError err = app.OpenFsView("default", "1", view);
    if (err.IsSuccess()) err = ChangeVersion(*view, "/data/pseudo", VersionFlags::kPseudo, 0);
    if (err.IsSuccess()) err = ChangeVersion(*view, "/data/fake", 0, VersionFlags::kIdxFakeStubData);
    if (err.IsSuccess()) err = AddOwnLocation(*view, "/data/zero", Position{0, 4096});
    return err;
}

// What the index came to after job 12: job 11's image is committed for catalog alone, which makes
// /stubs/foreign foreign; /stubs/newer has an own location in job 12's archive file, newer than
// job 11's; /stubs/largepos has its data's position recorded. All three are unresolved again.
KeskError PrepareJob13(IdxFSApp& app) {
    FSView* view = nullptr;
    CommonView* common = nullptr;
    KeskError err = app.OpenFsView("default", "1", view);
    if (err.IsSuccess()) err = app.OpenCommonView(common);
    if (err.IsError()) return err;
    for (const char* path : {"/stubs/foreign", "/stubs/newer", "/stubs/largepos"}) {
        err = IdxTest::SetStubTypeOf(*view, path, kStubPotentiallyDangling);
        if (err.IsError()) return err;
    }
    err = IdxTest::SetImageFlagsOfJob(*common, 11, kImageFlagCommittedForCatalog);
    if (err.IsError()) return err;
    const uint32_t job12Afile = IdxTest::DataPositionOf(*view, "/stubs/same").afileId;
    err = AddOwnLocation(*view, "/stubs/newer", Position{job12Afile, 777});
    if (err.IsError()) return err;
    const Position data = IdxTest::DataPositionOf(*view, "/data/largepos");
    return view->AddDataLocationForStubVersion(data.afileId, data.offset, IdxTest::NewestVersionId(*view, "/stubs/largepos"));
}

struct ThresholdCase {
    const char* name;
    std::optional<int> threshold;  // unset: the key is not set
    bool job11Scans;               // loads 2 stubs
    bool job12Scans;               // loads 11 stubs
    bool job13Scans;               // loads 3 stubs
    const char* thresholdLine;
    size_t thresholdLines;         // over the commits of jobs 11 to 13
};

void PrintTo(const ThresholdCase& c, std::ostream* out) { *out << c.name; }

const ThresholdCase kThresholdCases[] = {
    {"key unset: every resolution scans", std::nullopt, true, true, true, "Changed stub resolver threshold to 0", 3},
    {"threshold 3", 3, false, true, true, "Changed stub resolver threshold to 3", 1},
    {"threshold 1000000: every resolution searches", 1000000, false, false, false,
     "Changed stub resolver threshold to 1000000", 1},
};

class StubResolutionTest : public ::testing::TestWithParam<ThresholdCase> {
protected:
    void SetUp() override {
        Utils::ConfigLoader::ClearOverrides();
        if (GetParam().threshold) Utils::ConfigLoader::SetOverride("STUB_RESOLVER_THRESHOLD", *GetParam().threshold);
    }
    void TearDown() override { Utils::ConfigLoader::ClearOverrides(); }

    // Plays job and tells whether its commit's resolution scanned (true) or searched (false).
    void PlayResolving(PlayedIndex& index, const PlayedJob& job, bool scans, size_t& thresholdLines) {
        EvLogCapture log;
        const KeskError err = index.Play(job);
        ASSERT_TRUE(err.IsSuccess()) << err.GetText();
        EXPECT_EQ(log.Contains(kScanLine), scans) << "job " << job.jobId;
        EXPECT_EQ(log.Contains(kSearchLine), !scans) << "job " << job.jobId;
        thresholdLines += log.Count(GetParam().thresholdLine);
    }
};

TEST_P(StubResolutionTest, EveryStubGetsTheTypeAndDataLocationsOfItsData) {
    PlayedIndex index;
    size_t thresholdLines = 0;
    ASSERT_TRUE(index.Play(OtherComponentDataJob()).IsSuccess());
    ASSERT_TRUE(index.Play(DataJob()).IsSuccess());
    ASSERT_TRUE(index.Change(MarkDataThatNeverServes).IsSuccess());
    ASSERT_NO_FATAL_FAILURE(PlayResolving(index, FirstStubJob(), GetParam().job11Scans, thresholdLines));
    ASSERT_NO_FATAL_FAILURE(PlayResolving(index, StubJob(), GetParam().job12Scans, thresholdLines));
    const KeskError changed = index.Change(PrepareJob13);
    ASSERT_TRUE(changed.IsSuccess()) << changed.GetText();
    ASSERT_NO_FATAL_FAILURE(PlayResolving(index, LaterJob(), GetParam().job13Scans, thresholdLines));
    EXPECT_EQ(thresholdLines, GetParam().thresholdLines);

    FSView* view = index.View("1");
    FSView* other = index.View("2");
    ASSERT_TRUE(view != nullptr && other != nullptr);
    auto at = [&](const char* path) { return IdxTest::DataPositionOf(*view, path); };
    const Position otherData = IdxTest::DataPositionOf(*other, "/other/data");
    struct Row {
        const char* stub;
        int type;
        std::vector<Position> dataLocations;
    } rows[] = {
        {"/stubs/same", kStubResolved, {at("/data/same")}},
        {"/stubs/other", kStubResolved, {otherData}},  // data GUIDs are shared by the view's components
        {"/stubs/large", kStubLargeFile, {}},
        {"/stubs/largepos", kStubResolved, {at("/data/largepos")}},  // recorded before: resolved, no row added
        {"/stubs/none", kStubDangling, {}},
        {"/stubs/shared1", kStubResolved, {at("/data/shared")}},
        {"/stubs/shared2", kStubResolved, {at("/data/shared")}},
        {"/stubs/pseudo", kStubDangling, {}},
        {"/stubs/folder", kStubDangling, {}},
        {"/stubs/fake", kStubDangling, {}},
        {"/stubs/zero", kStubResolved, {at("/data/zero")}},  // its data's position in archive file 0 is no row
        {"/stubs/foreign", kStubPotentiallyDangling, {at("/data/same")}},  // untouched since job 11 resolved it
        {"/stubs/newer", kStubResolved, {at("/data/same")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stub);
        const StubState state = IdxTest::StubStateOf(*view, row.stub);
        EXPECT_EQ(state.type, row.type);
        EXPECT_EQ(state.dataLocations, row.dataLocations);
        EXPECT_TRUE(state.examined);
    }
    for (const char* path : {"/data/same", "/data/large", "/data/largepos", "/data/shared", "/data/zero"}) {
        EXPECT_TRUE(IdxTest::ServesAStub(*view, path)) << path;
    }
    EXPECT_TRUE(IdxTest::ServesAStub(*other, "/other/data"));
    for (const char* path : {"/data/pseudo", "/data/folder", "/data/fake"}) {
        EXPECT_FALSE(IdxTest::ServesAStub(*view, path)) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Thresholds, StubResolutionTest, ::testing::ValuesIn(kThresholdCases));

}  // namespace
}  // namespace I2
