// The index logs of a carry-forward job, rebuilt from an index through the browse road: which
// versions become which commands, where they are placed, how the archive files are announced and
// committed, progress, quit and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "indexdb/FSView.h"
#include "indexlogs/IndexLogCommands.h"
#include "indexdb/IndexTables.h"
#include "indexlogs/IndexLogsSuite.h"
#include "qualify/ValidityRule.h"
#include "results/ResponseFormatterFactory.h"

namespace I2::IndexLogsTest {
namespace {

using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using Lines = std::vector<std::string>;

constexpr int64_t kFullTime = 1700000000;
constexpr int64_t kIncrementalTime = 1700001000;
constexpr int64_t kSecondViewTime = 1700001500;
constexpr int64_t kCarryTime = 1700002000;
// Each job writes its data into the archive file numbered as the job; the index gives them ids
// 1, 2 and 3 in the order they come.
constexpr int64_t kFullJob = 11;
constexpr int64_t kIncrementalJob = 12;
constexpr int64_t kSecondViewJob = 14;

PlayedItem Flagged(const std::string& path, uint32_t flags) {
    PlayedItem item = FileItem(path);
    item.extraFlags = flags;
    return item;
}

// Six kinds of version under /a: a file changed by the incremental (/a/keep), one it deleted
// (/a/gone), a pseudo version, a block-level metadata version (bit 31), a hidden one (refused by
// qualification), a failed one (not valid) and one made fake afterwards; beside them /a/b and
// /a/bc, whose names share a prefix. A third job backs up another view.
std::vector<PlayedJob> Jobs() {
    PlayedJob full;
    full.jobId = kFullJob;
    full.backupTime = kFullTime;
    full.items = {FolderItem("/a"),
                  FileItem("/a/keep"),
                  FileItem("/a/gone"),
                  Flagged("/a/pseudo", VersionFlags::kPseudo),
                  Flagged("/a/meta", VersionFlags::kBlockLevelMetadataFile),
                  Flagged("/a/hidden", VersionFlags::kHidden),
                  Flagged("/a/failed", VersionFlags::kFailed),
                  FileItem("/a/fake"),
                  FolderItem("/a/b"),
                  FileItem("/a/b/f"),
                  FolderItem("/a/bc"),
                  FileItem("/a/bc/g")};
    PlayedJob incremental;
    incremental.jobId = kIncrementalJob;
    incremental.backupType = 0x4;
    incremental.backupTime = kIncrementalTime;
    incremental.items = {FileItem("/a/keep", 2000)};
    incremental.deletions = {"/a/gone"};
    PlayedJob second;
    second.jobId = kSecondViewJob;
    second.backupTime = kSecondViewTime;
    second.view = "second";
    second.items = {FolderItem("/s"), FileItem("/s/x")};
    return {full, incremental, second};
}

class IndexLogsRoadTest : public IndexLogsSuite {
protected:
    static void SetUpTestSuite() {
        PlayEachAtItsTime("index-logs-road", Jobs());
        if (HasFatalFailure()) return;
        // A fake version, as the stub resolver leaves one.
        KeskError err = s_index->Change([](IdxFSApp& app) {
            FSView* view = nullptr;
            KeskError opened = app.OpenFsView("default", "1", view);
            if (opened.IsError()) return opened;
            VersionTableCursor* fake = BrowseRoad::NewestOf(view, "/a/fake");
            fake->SetIdxFlags(static_cast<uint16_t>(fake->GetIdxFlags() | VersionFlags::kIdxFake));
            if (fake->UpdateRecord() != 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Cannot mark /a/fake");
            return KeskError();
        });
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    }

    static RequestBuilder ByPath() { return RequestBuilder::IndexLogs(kCarryJob, 0, 0); }
    static RequestBuilder ByAfile() { return RequestBuilder::IndexLogs(kCarryJob, 0, 1); }
};

// The lines of a component's versions carried whole into archive file 101 at the carry time, in
// the order of the version table's scan (the last node first): the incremental's /a/keep, the
// deletion of /a/gone (told at the start of the incremental's image, which began ten seconds
// after its backup time), the pseudo and the fake versions; neither the metadata, the hidden nor
// the failed one.
const Lines kDefaultViewInto101 = {
    "add /a/bc/g afile 101 offset 1 time 1700002000",
    "add /a/bc afile 101 offset 1 time 1700002000",
    "add /a/b/f afile 101 offset 1 time 1700002000",
    "add /a/b afile 101 offset 1 time 1700002000",
    "add /a/fake afile 101 offset 1 time 1700002000",
    "add /a/pseudo afile 101 offset 1 time 1700002000",
    "delete /a/gone afile 101 offset 0 time 1700001010",
    "add /a/keep afile 101 offset 1 time 1700002000",
    "add /a afile 101 offset 1 time 1700002000",
    "add / afile 101 offset 1 time 1700002000",
};

Lines Concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string Info(int64_t number, int64_t time, int64_t group = 0, int64_t flags = 0) {
    return "info " + std::to_string(number) + " group " + std::to_string(group) + " orbin 0 time " +
           std::to_string(time) + " offset - job " + std::to_string(kCarryJob) + " flags " + std::to_string(flags);
}
std::string Commit(int64_t number, int64_t time, int64_t group = 0, int64_t flags = 0) {
    return "commit " + std::to_string(number) + " group " + std::to_string(group) + " orbin 0 time " +
           std::to_string(time) + " offset -1 job " + std::to_string(kCarryJob) + " flags " + std::to_string(flags);
}

TEST_F(IndexLogsRoadTest, PlacementByTargetCarriesOneVersionPerNodeBetweenAnnouncementAndCommit) {
    const Generated generated = Generate(ByPath().PathToAfile("default", "1", "/", 101, kCarryTime, 7, 9));
    ASSERT_TRUE(generated.readBack.IsSuccess()) << generated.readBack.AsString();
    EXPECT_EQ(generated.received.answers.back(), BrowseRoad::End());
    EXPECT_EQ(generated.lines, Concat({{Info(101, kCarryTime, 7, 9)}, kDefaultViewInto101,
                                       {Commit(101, kCarryTime, 7, 9)}}));
    // Every item is marked as carried forward.
    for (const KeskMessageBase& command : generated.commands) {
        const Indexing::IdxCommand::CRef view(command);
        if (!view.has(Indexing::IdxCommand::kItem)) continue;
        EXPECT_NE(view.get(Indexing::IdxCommand::kItem).get(Indexing::IdxItem::kFsItem).get(Indexing::FSItem::kFlags) &
                      int64_t{VersionFlags::kCarriedForward},
                  0);
    }
    // One stream of the view's component, committed by its job-commit file.
    ASSERT_EQ(generated.stream.logs.size(), 1u);
    EXPECT_EQ(std::string(Indexing::StreamInfo::CRef(generated.stream.logs[0].streamInfo)
                              .get(Indexing::StreamInfo::kStreamId)),
              m_session);
    EXPECT_FALSE(generated.stream.jobCommitPath.empty());
}

// Placement by map: each version goes to the target of its own archive file with its own offset;
// a source whose target is 0 carries nothing, and its node takes no older version instead. Only
// the two sources count as valid: the other view's archive file is not carried.
TEST_F(IndexLogsRoadTest, PlacementByMapKeepsOffsetsAndSkipsTargetZero) {
    const Generated generated =
        Generate(ByAfile().AfileToAfile(0, kFullJob, 0, 201, kFullTime).AfileToAfile(0, kIncrementalJob, 0, 0, kIncrementalTime));
    ASSERT_TRUE(generated.readBack.IsSuccess()) << generated.readBack.AsString();
    const Lines expected = {
        "info 201 group 0 orbin 0 time 1700000000 offset -1 job - flags 2",
        "info 0 group 0 orbin 0 time 1700001000 offset -1 job - flags 2",
        "add /a/bc/g afile 201 offset 8000 time 1700000000",
        "add /a/bc afile 201 offset 0 time 1700000000",
        "add /a/b/f afile 201 offset 7000 time 1700000000",
        "add /a/b afile 201 offset 0 time 1700000000",
        "add /a/fake afile 201 offset 6000 time 1700000000",
        "add /a/pseudo afile 201 offset 2000 time 1700000000",
        "delete /a/gone afile 201 offset 0 time 1700001010",
        "add /a afile 201 offset 0 time 1700000000",
        "add / afile 201 offset 0 time 1700000000",
    };
    EXPECT_EQ(generated.lines, expected);
}

// A component without an entry of its own is written with the first entry and carries only its
// deletions.
TEST_F(IndexLogsRoadTest, ComponentWithoutEntryCarriesOnlyDeletions) {
    const Generated generated = Generate(ByPath().PathToAfile("default", "2", "/", 101, kCarryTime));
    ASSERT_TRUE(generated.readBack.IsSuccess()) << generated.readBack.AsString();
    EXPECT_EQ(generated.lines, (Lines{Info(101, kCarryTime), "delete /a/gone afile 101 offset 0 time 1700001010",
                                      Commit(101, kCarryTime)}));
}

// A parent holds itself and what lies below it after the delimiter: "/a/b" holds "/a/b/f" but not
// "/a/bc", whose name merely begins with it.
TEST_F(IndexLogsRoadTest, ParentPathHoldsOnlyWhatLiesBelowIt) {
    const Generated generated = Generate(ByPath()
                                             .PathToAfile("default", "1", "/a/b", 101, kCarryTime)
                                             .PathToAfile("default", "1", "/a/bc/", 102, kCarryTime));
    ASSERT_TRUE(generated.readBack.IsSuccess()) << generated.readBack.AsString();
    EXPECT_EQ(generated.lines, (Lines{Info(101, kCarryTime),
                                      "add /a/b/f afile 101 offset 1 time 1700002000",
                                      "add /a/b afile 101 offset 1 time 1700002000",
                                      Info(102, kCarryTime),
                                      "add /a/bc/g afile 102 offset 1 time 1700002000",
                                      Commit(101, kCarryTime),
                                      Commit(102, kCarryTime)}));
}

// Views the list names are written, each followed by a commit of every archive file of the list;
// a view it does not name is not touched.
TEST_F(IndexLogsRoadTest, EachListedViewGetsItsCommitPass) {
    const Generated onlyDefault = Generate(ByPath().PathToAfile("default", "1", "/a/b", 101, kCarryTime));
    EXPECT_EQ(onlyDefault.lines, (Lines{Info(101, kCarryTime), "add /a/b/f afile 101 offset 1 time 1700002000",
                                        "add /a/b afile 101 offset 1 time 1700002000", Commit(101, kCarryTime)}));

    m_session += "-both";
    const Generated both = Generate(ByPath()
                                        .PathToAfile("default", "1", "/a/b", 101, kCarryTime)
                                        .PathToAfile("second", "1", "/", 102, kCarryTime));
    ASSERT_TRUE(both.readBack.IsSuccess()) << both.readBack.AsString();
    EXPECT_EQ(both.lines, (Lines{Info(101, kCarryTime), "add /a/b/f afile 101 offset 1 time 1700002000",
                                 "add /a/b afile 101 offset 1 time 1700002000", Commit(101, kCarryTime),
                                 Commit(102, kCarryTime), Info(102, kCarryTime),
                                 "add /s/x afile 102 offset 1 time 1700002000", "add /s afile 102 offset 1 time 1700002000",
                                 "add / afile 102 offset 1 time 1700002000", Commit(101, kCarryTime),
                                 Commit(102, kCarryTime)}));
    // Two streams, one of each view's component.
    EXPECT_EQ(both.stream.logs.size(), 2u);
}



// The source archive files replace the session's set of valid archive files even when that set
// is empty, which admits every archive file: resolved ids beyond the set's size are not dropped.
// Only the full job's archive file is then valid, so /a/keep's version of the full job is carried:
// the incremental's newer version, in an archive file outside the set, does not take the node's
// place. The source's number in the request becomes the id the index gave the archive file.
TEST_F(IndexLogsRoadTest, SourceArchiveFilesReplaceAnEmptyValidSet) {
    const std::string session = "empty-filters";
    SessionCache* cache = nullptr;
    ASSERT_EQ(GetCacheForSession(session, BROWSE_OP_GENERATE_INDEX_LOGS, cache, true), 1);
    cache->getVersionFilter().showDeleted = true;
    databrowse::BrowseRequest request =
        BrowseRoad::Stamp(ByAfile().AfileToAfile(0, kFullJob, 0, 201, kFullTime), session);
    BrowseResponseHandler handler;
    const KeskError err = s_index->App().GenerateIdxLogs(request, &handler);
    (void)ReleaseCacheForSession(session);
    (void)CloseCacheForSession(session);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(IndexLogs::ConfigOf(request)
                  .get(databrowse::GenerateIdxLogsConfig::kAfileMaps)[0]
                  .get(databrowse::AfileToAfileMapElement::kSource)
                  .get(databrowse::AfileSource::kAfileNumber),
              1);
    m_session = session;
    Generated generated;
    ReadBack(generated);
    ASSERT_TRUE(generated.readBack.IsSuccess()) << generated.readBack.AsString();
    const std::vector<std::string>& lines = generated.lines;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "add /a/keep afile 201 offset 0 time 1700000000"), lines.end())
        << ::testing::PrintToString(lines);
    for (const std::string& line : lines) EXPECT_EQ(line.find("/s"), std::string::npos) << line;
}

// ---------------------------------------------------------------- progress, quit, failures

// The application of the browse worker, with a script run at each validity check.
class ScriptedApp : public IdxUnixFSApp, public ValidityRule {
public:
    using ValidityRule::IsValidVersion;
    static std::function<void(IdxFSApp&, int)>& Script() {
        static std::function<void(IdxFSApp&, int)> script;
        return script;
    }
    bool IsValidVersion(FSView* view, VersionTableCursor& version, VersionFilters_t& filters) override {
        if (Script()) Script()(*this, ++m_checks);
        return ValidityRule::IsValidVersion(view, version, filters);
    }

private:
    int m_checks = 0;
};

IdxCTreeApp* MakeScriptedApp(unsigned long appType) {
    IdxCTreeApp* app = new ScriptedApp();
    app->setAppType(appType);
    return app;
}

class IndexLogsRunTest : public IndexLogsRoadTest {
protected:
    void SetUp() override {
        IndexLogsRoadTest::SetUp();
        SetAppMakerForTests(&MakeScriptedApp);
    }
    void TearDown() override {
        ScriptedApp::Script() = nullptr;
        IndexLogsRoadTest::TearDown();
    }
    static int ProgressAnswers(const Received& received) {
        int count = 0;
        for (const BrowseRoad::Answer& answer : received.answers) count += answer.type == 6 ? 1 : 0;
        return count;
    }
    // The log files below the stream's folder, finished or not.
    std::vector<std::string> FilesLeft() const {
        std::vector<std::string> files;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(StreamDirectory(), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file()) files.push_back(it->path().filename().string());
        }
        return files;
    }
};

// The requester hears once at the first version of each new 55-second period, never within the
// first: 54 s pass (no answer), then 1 s more (period 1), then 110 s (period 3, one answer).
TEST_F(IndexLogsRunTest, ProgressIsAnsweredOncePerNewPeriod) {
    Utils::FakeClock clock(kCarryTime);
    ScriptedApp::Script() = [&](IdxFSApp&, int check) {
        if (check == 1) clock.Advance(54);
        if (check == 2) clock.Advance(1);
        if (check == 3) clock.Advance(110);
    };
    const Generated generated = Generate(ByPath().PathToAfile("default", "1", "/", 101, kCarryTime));
    EXPECT_EQ(ProgressAnswers(generated.received), 2);
    EXPECT_EQ(generated.received.answers.back(), BrowseRoad::End());
    EXPECT_EQ(generated.lines.size(), kDefaultViewInto101.size() + 2);
}

// A quit seen during the walk ends the request with the quit error; the writer is let go without
// finishing, and nothing of its stream is left for playback.
TEST_F(IndexLogsRunTest, QuitEndsTheRequestAndLeavesNoLog) {
    ScriptedApp::Script() = [](IdxFSApp& app, int check) {
        if (check == 4 && app.GetJobInfoObject() != nullptr) app.GetJobInfoObject()->SetQuitFlag();
    };
    const Generated generated = Generate(ByPath().PathToAfile("default", "1", "/", 101, kCarryTime));
    EXPECT_NE(generated.received.failure.find("Service shutdown or quit recived"), std::string::npos)
        << generated.received.failure;
    ASSERT_FALSE(generated.received.answers.empty());
    EXPECT_EQ(generated.received.answers.front().type, 3);
    EXPECT_TRUE(generated.readBack.IsError());
    EXPECT_EQ(FilesLeft(), std::vector<std::string>{});
}

// Failures end the request with their error, and no finished stream is left: a request without
// configuration, and the writer failing at its first call (the announcement), a middle one (an
// item) and its last (the end of the stream). The request writes 13 calls: the announcement, ten
// items, the commit and the end.
TEST_F(IndexLogsRunTest, FailuresEndTheRequestWithTheirError) {
    struct Case {
        const char* name;
        uint64_t failCall;
        bool withConfig;
        const char* failure;
    };
    const Case cases[] = {
        {"no configuration", 0, false, "Browse Request is incomplete"},
        {"first call", 1, true, "Index log writer failed at call [1] (GotAfileInfo)"},
        {"middle call", 5, true, "Index log writer failed at call [5] (LogItem)"},
        {"last call", 13, true, "Index log writer failed at call [13] (DoneLogging)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_session = std::string("failure-") + c.name;
        IdxLoggingClient::FailCallForTests(c.failCall);
        RequestBuilder request = ByPath().PathToAfile("default", "1", "/", 101, kCarryTime);
        if (!c.withConfig) {
            request.Get()
                .edit(databrowse::BrowseRequest::kAdvancedConfig)
                .edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                .edit(databrowse::BrowseAdvancedSettings::kExtendedConfig)
                .clear(databrowse::BrowseExtendedConfig::kGenerateIdxLogsConfig);
        }
        const Generated generated = Generate(request);
        EXPECT_NE(generated.received.failure.find(c.failure), std::string::npos) << generated.received.failure;
        EXPECT_TRUE(generated.readBack.IsError());
        EXPECT_EQ(FilesLeft(), std::vector<std::string>{});
    }
}

// The archive-file check before the walk, on the view itself: when none of the valid archive
// files has a version in the component, nothing is written; that is a failure only for a
// block-level job whose caller had an entry of its own for the component.
TEST_F(IndexLogsRoadTest, ComponentWithoutSelectedArchiveFilesWritesNothing) {
    struct Case {
        const char* name;
        bool blockLevel;
        bool noMatch;
        int errNo;
    };
    const Case cases[] = {
        {"file system", false, false, 0},
        {"block level", true, false, 1001},
        {"block level without entry", true, true, 0},
    };
    IdxFSApp& app = s_index->App();
    DbView* view = nullptr;
    ASSERT_TRUE(app.OpenDbView("default", "1", view, false).IsSuccess());
    databrowse::BrowseRequest request = RequestBuilder::IndexLogs(kCarryJob, 0, 0).Get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionFilters_t filters;
        filters.afileFilter.validAfiles.reset(100);
        filters.afileFilter.validAfiles.setId(99);  // an archive file of no version
        if (c.blockLevel) filters.imageFilter.jobs[BinGuidStr_t()].isBlockLevel = true;
        std::unique_ptr<FSAppResponseFormatter> formatter = GetResponseFormatter('/', request, filters);
        IdxLoggingClient writer;
        (void)writer.InitializeParams(kCarryJob, 0, "direct", "db1", 0, 0, 29, 2, "", kClient, "bs1", true, false,
                                      nullptr, false, false);
        IdxMetadata::IdxDbInfo dbInfo;
        std::string root = "/";
        const KeskError err = app.GenerateIdxLogsFromDbView(view, dbInfo, &writer, c.noMatch, 101, kCarryTime, root,
                                                            filters, nullptr, formatter.get(), nullptr);
        EXPECT_EQ(err.GetErrNo(), c.errNo) << err.AsString();
        if (c.errNo != 0) {
            EXPECT_EQ(err.GetText(), "Skip component as none of the selected afiles are present in component [1]");
        }
    }
}

// The full job's archive file aged: its versions are no longer valid, but the deletion of
// /a/gone, whose only version lay in that archive file, is still told, and nothing else of the
// full job is carried.
class AgedFullJobIndexLogsTest : public IndexLogsSuite {
protected:
    static void SetUpTestSuite() {
        PlayEachAtItsTime("index-logs-aged", Jobs());
        if (HasFatalFailure()) return;
        std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(s_index->AppType()));
        auto* fsApp = dynamic_cast<IdxFSApp*>(app.get());
        ASSERT_NE(fsApp, nullptr);
        Indexing::AfileTobackupSetGUID request;
        request.set(Indexing::AfileTobackupSetGUID::kGroup, IdxTest::PlayedIndex::kBackupSet);
        request.set(Indexing::AfileTobackupSetGUID::kDbName, IdxTest::PlayedIndex::kDbName);
        request.set(Indexing::AfileTobackupSetGUID::kAppType, s_index->AppType());
        request.edit(Indexing::AfileTobackupSetGUID::kAfileNumbers) = std::vector<int64_t>{kFullJob};
        const KeskError aged = fsApp->AgeAfiles(&request);
        ASSERT_TRUE(aged.IsSuccess()) << aged.AsString();
    }
};

TEST_F(AgedFullJobIndexLogsTest, TheDeletionOfAVersionOfAnAgedArchiveFileIsStillCarried) {
    const Generated generated =
        Generate(RequestBuilder::IndexLogs(kCarryJob, 0, 0).PathToAfile("default", "1", "/", 101, kCarryTime));
    ASSERT_TRUE(generated.readBack.IsSuccess()) << generated.readBack.AsString();
    EXPECT_EQ(generated.lines, (Lines{Info(101, kCarryTime), "delete /a/gone afile 101 offset 0 time 1700001010",
                                      "add /a/keep afile 101 offset 1 time 1700002000", Commit(101, kCarryTime)}));
}

// The mend of a session without a cache: the generation fails with 22 instead of reading through
// the missing cache.
TEST_F(IndexLogsRoadTest, SessionWithoutCacheFails) {
    IdxFSApp& app = s_index->App();
    databrowse::BrowseRequest request = BrowseRoad::Stamp(ByPath().PathToAfile("default", "1", "/", 101, kCarryTime),
                                                          "no-such-session");
    BrowseResponseHandler handler;
    const KeskError err = app.GenerateIdxLogs(request, &handler);
    EXPECT_EQ(err.GetErrNo(), 22);
    EXPECT_EQ(err.GetText(), "Failed to obtain cache for session [no-such-session]");
}

}  // namespace
}  // namespace I2::IndexLogsTest
