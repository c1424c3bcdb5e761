// The index logs of jobs that carry block-level data forward, and of catalog jobs, rebuilt through
// the browse road: an index-log request handed to HandleBrowseReqMsg on a block-level index built
// by playback, each archive file's stream read back from its files, and the streams played into a
// fresh index.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/BackupTypes.h"
#include "core/IdxUnixFSApp.h"
#include "core/WorkerAppMaker.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/IndexingJobInfo.h"
#include "framework/MsgHandlerParam.h"
#include "indexdb/CommonView.h"
#include "indexdb/DbView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/IndexTables.h"
#include "indexlogs/IndexLogCommands.h"
#include "indexlogs/IndexLogsSuite.h"
#include "qualify/ValidityRule.h"

namespace I2::IndexLogsTest {
namespace {

using IdxTest::BlockLevelMetadataFileItem;
using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::MountPointItem;
using IdxTest::PlayedExtent;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using Lines = std::vector<std::string>;

constexpr int64_t kStart = 1700000000;
// Each job writes into the archive file numbered as the job; the index gives them ids 1, 2, 3 and
// 4 in the order they come.
constexpr uint64_t kFirstVolumeFull = 11;
constexpr uint64_t kSecondVolumeFull = 12;
constexpr uint64_t kFirstVolumeIncremental = 13;
constexpr uint64_t kLaterViewJob = 14;
constexpr const char* kSubclientGuid = "blr-subclient";
constexpr const char* kIndexDbName = "blr-backupset";

int64_t TimeOf(uint64_t job) { return kStart + 1000 * static_cast<int64_t>(job - 10); }

PlayedExtent Extent(int64_t id, int64_t offset) {
    PlayedExtent extent;
    extent.extentId = id;
    extent.offset = offset;
    return extent;
}

PlayedJob VolumeJob(uint64_t id, uint32_t type, const std::string& component, std::vector<PlayedItem> items,
                    std::vector<PlayedExtent> extents) {
    PlayedJob job;
    job.jobId = id;
    job.backupType = type | kBackupTypeBlockLevel;
    job.backupTime = TimeOf(id);
    job.component = component;
    job.items = std::move(items);
    job.extentComponents = {{component, std::move(extents)}};
    return job;
}

PlayedItem MetadataFile(const std::string& path) {
    PlayedItem item = BlockLevelMetadataFileItem(path);
    item.dataOffset = 512;
    return item;
}

// Two volumes, components "1" (/C) and "2" (/D), each backed up block by block in full, then
// volume 1 incrementally (a new copy of extent 4, extent 1 for the first time); last, a job of the
// file view, whose pass follows the extent passes.
std::vector<PlayedJob> Jobs() {
    PlayedJob later;
    later.jobId = kLaterViewJob;
    later.backupTime = TimeOf(kLaterViewJob);
    later.view = "FILEVIEW";
    later.items = {FolderItem("/L"), FileItem("/L/x")};
    return {
        VolumeJob(kFirstVolumeFull, kBackupTypeFull, "1", {MountPointItem("/C"), MetadataFile("/C/bl1")},
                  {Extent(0, 10000), Extent(4, 14096)}),
        VolumeJob(kSecondVolumeFull, kBackupTypeFull, "2", {MountPointItem("/D"), MetadataFile("/D/bl2")},
                  {Extent(0, 10000), Extent(1, 14096)}),
        VolumeJob(kFirstVolumeIncremental, kBackupTypeIncremental, "1", {MountPointItem("/C"), MetadataFile("/C/bl3")},
                  {Extent(4, 10000), Extent(1, 14096)}),
        later,
    };
}

// A job of the key-9 list: its id, and its field 3 when it is to be left out.
struct ListedJob {
    uint64_t id;
    bool excluded = false;
};

std::string JobListText(const std::vector<ListedJob>& jobs) {
    databrowse::JobInfoList list;
    auto infos = list.edit(databrowse::JobInfoList::kDbJobInfos);
    for (const ListedJob& job : jobs) {
        auto info = infos.add();
        info.set(databrowse::JobInfo::kJob, static_cast<int64_t>(job.id));
        if (job.excluded) info.set(databrowse::JobInfo::kExcluded, 0);
    }
    std::string text;
    EXPECT_EQ(list.serialize(text, false), 0);
    return text;
}

void AddFlag(RequestBuilder& builder, int64_t key, const std::string& value) {
    auto flag = builder.Get()
                    .edit(databrowse::BrowseRequest::kAdvancedConfig)
                    .edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                    .edit(databrowse::BrowseAdvancedSettings::kJobSelection)
                    .edit(databrowse::BrowseJobSelection::kAdditionalFlags)
                    .add();
    flag.set(databrowse::AdditionalFlag::kFlagType, key);
    flag.set(databrowse::AdditionalFlag::kValue, value);
}

// An extent item as a line: "extent 4 afile 11 offset 14096"; others as the suite writes them.
std::string BlockLine(const KeskMessageBase& message) {
    const Indexing::IdxCommand::CRef command(message);
    const auto item = command.get(Indexing::IdxCommand::kItem);
    if (command.get(Indexing::IdxCommand::kCommandType) == ActionLogFormat::ADD_ITEM &&
        item.has(Indexing::IdxItem::kExtent)) {
        const auto extent = item.get(Indexing::IdxItem::kExtent);
        return "extent " + std::to_string(extent.get(Indexing::IdxExtent::kExtentId)) + " afile " +
               std::to_string(extent.get(Indexing::IdxExtent::kAfileNumber)) + " offset " +
               std::to_string(extent.get(Indexing::IdxExtent::kOffset));
    }
    return LineOf(message);
}

// One stream's commands as lines, and its logs.
struct Stream {
    KeskError readBack;
    WrittenIndexStream written;
    Lines lines;
};

std::string Info(uint64_t number, int64_t time, int64_t orbin = 0, int64_t flags = 0) {
    return "info " + std::to_string(number) + " group 0 orbin " + std::to_string(orbin) + " time " +
           std::to_string(time) + " offset -1 job - flags " + std::to_string(flags);
}
std::string Closing(uint64_t number, int64_t time, int64_t orbin = 0, int64_t flags = 0) {
    return "commit " + std::to_string(number) + " group 0 orbin " + std::to_string(orbin) + " time " +
           std::to_string(time) + " offset -1 job - flags " + std::to_string(flags);
}

// The jobs of the key-9 list of most cases: the second volume's full is left out, the incremental
// named twice.
const std::vector<ListedJob> kVolumeOneJobs = {
    {kFirstVolumeFull}, {kSecondVolumeFull, true}, {kFirstVolumeIncremental}, {kFirstVolumeIncremental}};

// What the writers of archive files 1 (the first full's) and 3 (the incremental's) write from the
// volume-one jobs: each node once (the mount point's newest version is the incremental's), each
// extent id once (its first valid copy: extent 4 of the full).
const Lines kFirstFullStream = {Info(11, TimeOf(11)),
                                "add /C/bl1 afile 11 offset 512 time 0",
                                "add / afile 11 offset 0 time 0",
                                "extent 0 afile 11 offset 10000",
                                "extent 4 afile 11 offset 14096",
                                Closing(11, TimeOf(11))};
const Lines kIncrementalStream = {Info(13, TimeOf(13)), "add /C/bl3 afile 13 offset 512 time 0",
                                  "add /C afile 13 offset 0 time 0", "extent 1 afile 13 offset 14096",
                                  Closing(13, TimeOf(13))};

class BlockLevelIndexLogsTest : public IndexLogsSuite {
protected:
    static void SetUpTestSuite() { PlayEachAtItsTime("block-level-index-logs", Jobs()); }

    // The request of the carry job: the block-level selection of components, and the key-9 list
    // (none when jobs is empty).
    static RequestBuilder BlockLevel(const std::vector<ListedJob>& jobs,
                                     const std::vector<std::string>& components = {"1", "2"},
                                     const std::string& indexDbName = kIndexDbName,
                                     const std::string& subclientGuid = kSubclientGuid) {
        RequestBuilder builder = RequestBuilder::IndexLogs(kCarryJob, 0, 0);
        auto selection = IndexLogs::EditConfigOf(builder.Get()).edit(databrowse::GenerateIdxLogsConfig::kDbSelection);
        selection.set(databrowse::IdxLogsDbSelection::kDatabase, indexDbName);
        selection.set(databrowse::IdxLogsDbSelection::kSubclientGuid, subclientGuid);
        auto& listed = selection.edit(databrowse::IdxLogsDbSelection::kComponents);
        for (const std::string& component : components) listed.push_back(component);
        if (!jobs.empty()) AddFlag(builder, 9, JobListText(jobs));
        return builder;
    }

    // The request of a catalog job, its entity naming the subclient and backup set.
    static RequestBuilder Catalog(uint64_t jobId, bool pullForward, const std::vector<ListedJob>& jobs) {
        RequestBuilder builder = RequestBuilder::IndexLogs(static_cast<int64_t>(jobId), 0, 0);
        auto config = IndexLogs::EditConfigOf(builder.Get());
        config.set(databrowse::GenerateIdxLogsConfig::kCatalogJob, 1);
        if (pullForward) config.set(databrowse::GenerateIdxLogsConfig::kVmSynthFull, 1);
        auto entity = builder.Get().edit(databrowse::BrowseRequest::kEntity);
        entity.set(KeskEntities::GenericEntity::kSubclientGuid, "catalog-subclient");
        entity.set(KeskEntities::GenericEntity::kBackupSetGuid, "catalog-backupset");
        AddFlag(builder, 9, JobListText(jobs));
        return builder;
    }

    // The stream of the writer of archive-file id afileId ("<session>_<id>") for job.
    Stream ReadStream(uint32_t afileId, uint64_t job = kCarryJob) const {
        Stream stream;
        std::string directory;
        EXPECT_TRUE(IdxLoggingClient::StreamDirectory(kClient, job, m_session + "_" + std::to_string(afileId), directory)
                        .IsSuccess());
        stream.readBack = IdxLoggingClient::ReadWrittenStream(directory, stream.written);
        for (const WrittenIndexLog& log : stream.written.logs) {
            ActionLogContents contents;
            EXPECT_TRUE(ReadActionLog(log.path, contents).IsSuccess());
            for (const auto& batch : contents.batches) {
                for (const KeskMessageBase& command : batch) stream.lines.push_back(BlockLine(command));
            }
        }
        return stream;
    }

    // The archive-file ids whose stream of job was finished, of those given.
    std::vector<uint32_t> FinishedStreams(uint64_t job = kCarryJob, std::vector<uint32_t> ids = {0, 1, 2, 3, 4}) const {
        std::vector<uint32_t> finished;
        for (uint32_t id : ids) {
            if (ReadStream(id, job).readBack.IsSuccess()) finished.push_back(id);
        }
        return finished;
    }

    // Every file the test's session left below the job's index-log folder, finished or not.
    std::vector<std::string> FilesLeft(uint64_t job = kCarryJob) const {
        std::string directory;
        EXPECT_TRUE(IdxLoggingClient::StreamDirectory(kClient, job, m_session, directory).IsSuccess());
        std::vector<std::string> files;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(std::filesystem::path(directory).parent_path(), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file() && it->path().string().find("/" + m_session + "_") != std::string::npos) {
                files.push_back(it->path().filename().string());
            }
        }
        return files;
    }
};

// ---------------------------------------------------------------- block level

// One writer per archive file of the carried jobs, each with the items and extents of its archive
// file between its information command and its closing command; the left-out job and a job not
// listed get none.
TEST_F(BlockLevelIndexLogsTest, EachArchiveFileOfTheCarriedJobsGetsItsOwnStream) {
    struct Case {
        const char* name;
        std::vector<ListedJob> jobs;
        std::map<uint32_t, Lines> streams;
    };
    const Case cases[] = {
        {"both jobs of volume one", kVolumeOneJobs, {{1, kFirstFullStream}, {3, kIncrementalStream}}},
        // The mount point's newest version, the incremental's, is not valid without it, so the
        // older one takes the node's place; extent 1, which only the incremental holds, is left out.
        {"only the first full",
         {{kFirstVolumeFull}},
         {{1,
           {Info(11, TimeOf(11)), "add /C/bl1 afile 11 offset 512 time 0", "add /C afile 11 offset 0 time 0",
            "add / afile 11 offset 0 time 0", "extent 0 afile 11 offset 10000", "extent 4 afile 11 offset 14096",
            Closing(11, TimeOf(11))}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_session = std::string("per-archive-file-") + std::to_string(&c - cases);
        const Received received = Send(BlockLevel(c.jobs).IndexLogBackupType(2, 0, 0x42));
        EXPECT_EQ(received.answers.back(), BrowseRoad::End()) << received.failure;
        std::vector<uint32_t> expectedIds;
        for (const auto& [id, lines] : c.streams) expectedIds.push_back(id);
        EXPECT_EQ(FinishedStreams(), expectedIds);
        for (const auto& [afileId, lines] : c.streams) {
            SCOPED_TRACE(afileId);
            const Stream stream = ReadStream(afileId);
            ASSERT_TRUE(stream.readBack.IsSuccess()) << stream.readBack.AsString();
            EXPECT_EQ(stream.lines, lines);
            // The writer's identity, as every log's header carries it.
            for (const WrittenIndexLog& log : stream.written.logs) {
                const Indexing::StreamInfo::CRef info(log.streamInfo);
                EXPECT_EQ(info.get(Indexing::StreamInfo::kStreamId), m_session + "_" + std::to_string(afileId));
                EXPECT_EQ(info.get(Indexing::StreamInfo::kJob), static_cast<int64_t>(kCarryJob));
                EXPECT_EQ(info.get(Indexing::StreamInfo::kSubclientGuid), kSubclientGuid);
                EXPECT_EQ(info.get(Indexing::StreamInfo::kGroup), kIndexDbName);
                EXPECT_EQ(info.get(Indexing::StreamInfo::kClientName), kClient);
                EXPECT_EQ(info.get(Indexing::StreamInfo::kBackupType), 0x4);  // level 2: incremental
            }
        }
    }
}

// A virtual machine's synthetic full that maps the archive files onto one target: a single writer
// "<session>_0", whose information and closing commands carry the first target with flags 0, and
// every item and extent of any carried archive file the target's number.
TEST_F(BlockLevelIndexLogsTest, SingleWriterCarriesEveryItemIntoTheTarget) {
    RequestBuilder request = BlockLevel(kVolumeOneJobs).AfileToAfile(0, 11, 5, 500, 1700009000).AfileToAfile(0, 13, 6, 600, 1);
    IndexLogs::EditConfigOf(request.Get()).set(databrowse::GenerateIdxLogsConfig::kVmSynthFull, 1);
    const Received received = Send(request);
    EXPECT_EQ(received.answers.back(), BrowseRoad::End()) << received.failure;
    EXPECT_EQ(FinishedStreams(), std::vector<uint32_t>{0});
    EXPECT_EQ(ReadStream(0).lines, (Lines{Info(500, 1700009000, 5), "add /C/bl3 afile 500 offset 512 time 0",
                                          "add /C/bl1 afile 500 offset 512 time 0", "add /C afile 500 offset 0 time 0",
                                          "add / afile 500 offset 0 time 0", "extent 0 afile 500 offset 10000",
                                          "extent 1 afile 500 offset 14096", "extent 4 afile 500 offset 14096",
                                          Closing(500, 1700009000, 5)}));
}

// With no component listed every component is skipped, and each writer is still started and
// finished: its stream holds its information and closing commands only.
TEST_F(BlockLevelIndexLogsTest, EmptyComponentListStillStartsAndFinishesEveryWriter) {
    const Received received = Send(BlockLevel(kVolumeOneJobs, {}));
    EXPECT_EQ(received.answers.back(), BrowseRoad::End()) << received.failure;
    EXPECT_EQ(ReadStream(1).lines, (Lines{Info(11, TimeOf(11)), Closing(11, TimeOf(11))}));
    EXPECT_EQ(ReadStream(3).lines, (Lines{Info(13, TimeOf(13)), Closing(13, TimeOf(13))}));
}

// Requests that carry nothing, or cannot: the answer, and no stream of the session left behind.
TEST_F(BlockLevelIndexLogsTest, RequestsThatCarryNothingWriteNoStream) {
    struct Case {
        const char* name;
        std::function<RequestBuilder()> request;
        int errNo;  // 0: the request ends without an error
        const char* failure;  // of a failure, else what the log says
    };
    const auto singleWriter = [](RequestBuilder builder) {
        IndexLogs::EditConfigOf(builder.Get()).set(databrowse::GenerateIdxLogsConfig::kVmSynthFull, 1);
        return builder;
    };
    const Case cases[] = {
        {"no job list", [] { return BlockLevel({}); }, 1001, "Browse Request is incomplete"},
        {"a job list that is no list",
         [] {
             RequestBuilder builder = BlockLevel({});
             AddFlag(builder, 9, "<JobInfoList><dbJobInfos");
             return builder;
         },
         1001, "Browse Request is incomplete"},
        {"the list under another key",
         [] {
             RequestBuilder builder = BlockLevel({});
             AddFlag(builder, 8, JobListText({{kFirstVolumeFull}}));
             return builder;
         },
         1001, "Browse Request is incomplete"},
        {"every job left out", [] { return BlockLevel({{kFirstVolumeFull, true}, {kFirstVolumeIncremental, true}}); }, 0,
         " No tape jobs found to carry forward"},
        {"jobs without archive files", [] { return BlockLevel({{98}, {99}}); }, 1001,
         "There are no afiles to carry forward"},
        {"single writer whose first mapping has no target",
         [&] {
             RequestBuilder builder = singleWriter(BlockLevel(kVolumeOneJobs));
             IndexLogs::EditConfigOf(builder.Get()).edit(databrowse::GenerateIdxLogsConfig::kAfileMaps).add();
             return builder;
         },
         22, "Afile mapping is not set during VSA Synthetic Full carry forward."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_session = std::string("nothing-") + std::to_string(&c - cases);
        const Received received = Send(c.request());
        if (c.errNo == 0) {
            EXPECT_EQ(received.answers, std::vector<BrowseRoad::Answer>{BrowseRoad::End()}) << received.failure;
            EXPECT_NE(std::find(received.log.begin(), received.log.end(), c.failure), received.log.end());
        } else {
            ASSERT_FALSE(received.answers.empty());
            EXPECT_EQ(received.answers.front().type, 3);
            EXPECT_NE(received.failure.find(c.failure), std::string::npos) << received.failure;
        }
        EXPECT_EQ(FilesLeft(), std::vector<std::string>{});
    }
}

// Single-writer mode needs the mapping: without one (an empty list is none), a synthetic full's
// archive files get their writers as any block-level job's.
TEST_F(BlockLevelIndexLogsTest, SyntheticFullWithoutMappingWritesPerArchiveFile) {
    RequestBuilder request = BlockLevel(kVolumeOneJobs);
    auto config = IndexLogs::EditConfigOf(request.Get());
    config.set(databrowse::GenerateIdxLogsConfig::kVmSynthFull, 1);
    config.edit(databrowse::GenerateIdxLogsConfig::kAfileMaps);
    const Received received = Send(request);
    EXPECT_EQ(received.answers.back(), BrowseRoad::End()) << received.failure;
    EXPECT_EQ(FinishedStreams(), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(ReadStream(1).lines, kFirstFullStream);
    EXPECT_EQ(ReadStream(3).lines, kIncrementalStream);
}

// The mend of a session without a cache: 22 instead of a read through the missing cache.
TEST_F(BlockLevelIndexLogsTest, SessionWithoutCacheFails) {
    databrowse::BrowseRequest request = BrowseRoad::Stamp(BlockLevel(kVolumeOneJobs), "no-such-session");
    const KeskError err = s_index->App().GenerateIdxLogs(request, nullptr);
    EXPECT_EQ(err.GetErrNo(), 22);
    EXPECT_EQ(err.GetText(), "Failed to obtain cache for session [no-such-session]");
}

// A writer failing in the second view (the first extent of archive file 1, its fourth call) ends
// the request with its error; the writers are let go unfinished and no stream is left.
TEST_F(BlockLevelIndexLogsTest, FailureInTheSecondViewLeavesNoStream) {
    IdxLoggingClient::FailCallForTests(4);
    const Received received = Send(BlockLevel(kVolumeOneJobs));
    EXPECT_NE(received.failure.find("Index log writer failed at call [4] (LogItem)"), std::string::npos)
        << received.failure;
    ASSERT_FALSE(received.answers.empty());
    EXPECT_EQ(received.answers.front().type, 3);
    EXPECT_EQ(FinishedStreams(), std::vector<uint32_t>{});
    EXPECT_EQ(FilesLeft(), std::vector<std::string>{});
}

// The application of the browse worker, with a script run at each validity check of an extent.
class ExtentScriptedApp : public IdxUnixFSApp, public ValidityRule {
public:
    static std::function<void(IdxFSApp&, int)>& Script() {
        static std::function<void(IdxFSApp&, int)> script;
        return script;
    }
    bool IsValidVersion(ExtentView* view, ExtentTableCursor& extent, VersionFilters_t& filters) override {
        if (Script()) Script()(*this, ++m_checks);
        return ValidityRule::IsValidVersion(view, extent, filters);
    }
    using ValidityRule::IsValidVersion;

private:
    int m_checks = 0;
};

IdxCTreeApp* MakeExtentScriptedApp(unsigned long appType) {
    IdxCTreeApp* app = new ExtentScriptedApp();
    app->setAppType(appType);
    return app;
}

// A quit raised while the extents are walked is seen by the file view's pass that follows: the
// request ends with the quit error, and the writers are let go unfinished.
TEST_F(BlockLevelIndexLogsTest, QuitDuringTheExtentPassEndsTheRequest) {
    SetAppMakerForTests(&MakeExtentScriptedApp);
    ExtentScriptedApp::Script() = [](IdxFSApp& app, int check) {
        if (check == 1 && app.GetJobInfoObject() != nullptr) app.GetJobInfoObject()->SetQuitFlag();
    };
    const Received received = Send(BlockLevel({{kFirstVolumeFull}, {kFirstVolumeIncremental}, {kLaterViewJob}}));
    ExtentScriptedApp::Script() = nullptr;
    EXPECT_NE(received.failure.find("Service shutdown or quit recived"), std::string::npos) << received.failure;
    ASSERT_FALSE(received.answers.empty());
    EXPECT_EQ(received.answers.front().type, 3);
    EXPECT_EQ(FinishedStreams(), std::vector<uint32_t>{});
    EXPECT_EQ(FilesLeft(), std::vector<std::string>{});
}

// ---------------------------------------------------------------- catalog jobs

// A catalog job: every view but the file views, each with all its components, into the writers of
// the listed jobs' archive files, which carry the GUIDs of the request's entity; in pull-forward
// mode only the file views; without the job's image, error 2 unless pulling forward.
TEST_F(BlockLevelIndexLogsTest, CatalogJobPicksItsViewsAndNamesTheEntity) {
    const std::vector<ListedJob> jobs = {{kFirstVolumeFull}, {kFirstVolumeIncremental}, {kLaterViewJob}};
    const Lines emptyLater = {Info(14, TimeOf(14)), Closing(14, TimeOf(14))};
    struct Case {
        const char* name;
        uint64_t jobId;
        bool pullForward;
        std::map<uint32_t, Lines> streams;
        const char* failure;  // empty: success
    };
    const Case cases[] = {
        {"not pulling forward: every other view", kFirstVolumeIncremental, false,
         {{1, kFirstFullStream}, {3, kIncrementalStream}, {4, emptyLater}}, ""},
        {"pulling forward without candidates: the file views", 15, true,
         {{1, {Info(11, TimeOf(11)), Closing(11, TimeOf(11))}},
          {3, {Info(13, TimeOf(13)), Closing(13, TimeOf(13))}},
          {4, {Info(14, TimeOf(14)), "add /L/x afile 14 offset 0 time 0", "add /L afile 14 offset 0 time 0",
               "add / afile 14 offset 0 time 0", Closing(14, TimeOf(14))}}},
         ""},
        {"the job's image absent", kCarryJob, false, {}, "Job [0 / 3] is not present. Abort log generation."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_session = std::string("catalog-") + std::to_string(&c - cases);
        const Received received = Send(Catalog(c.jobId, c.pullForward, jobs));
        if (std::string(c.failure).empty()) {
            EXPECT_EQ(received.answers.back(), BrowseRoad::End()) << received.failure;
        } else {
            ASSERT_FALSE(received.answers.empty());
            EXPECT_EQ(received.answers.front().type, 3);
            // The requester hears only that it failed; the operation's own error is 2.
            databrowse::BrowseRequest request = BrowseRoad::Stamp(Catalog(c.jobId, c.pullForward, jobs), m_session);
            EXPECT_EQ(s_index->App().GenerateIdxLogs(request, nullptr).GetErrNo(), 2);
            EXPECT_NE(received.failure.find(c.failure), std::string::npos) << received.failure;
        }
        std::vector<uint32_t> expectedIds;
        for (const auto& [id, lines] : c.streams) expectedIds.push_back(id);
        EXPECT_EQ(FinishedStreams(c.jobId), expectedIds);
        for (const auto& [id, lines] : c.streams) {
            const Stream stream = ReadStream(id, c.jobId);
            EXPECT_EQ(stream.lines, lines) << id;
            for (const WrittenIndexLog& log : stream.written.logs) {
                const Indexing::StreamInfo::CRef info(log.streamInfo);
                EXPECT_EQ(info.get(Indexing::StreamInfo::kSubclientGuid), "catalog-subclient");
                EXPECT_EQ(info.get(Indexing::StreamInfo::kGroup), "catalog-backupset");
            }
        }
    }
}

// ---------------------------------------------------------------- indexes changed in place

// Image rows as the pull-forward check reads them: the bits it looks at (0x4, 0xa1 of the flags,
// 0x800 of the type) and the start time.
struct ImageBits {
    uint32_t flags = 0;
    uint32_t type = 0;
    uint32_t start = 0;
};

class PullForwardTest : public BlockLevelIndexLogsTest {
protected:
    static void SetUpTestSuite() { PlayEachAtItsTime("pull-forward", Jobs()); }

    // Gives the images of the jobs the bits given; the images' other bits stay as played.
    static KeskError SetImages(const std::map<uint64_t, ImageBits>& images) {
        return s_index->Change([&](IdxFSApp& app) {
            CommonView* common = nullptr;
            KeskError err = app.OpenCommonView(common);
            if (err.IsError()) return err;
            ImageTable* table = common->GetImageTable();
            std::unique_ptr<ImageTableCursor> image = table->NewCursor();
            table->ScanOrder(*image, ImageTable::kById, 0);
            for (; image->IsOK(); (*image)++) {
                const auto bits = images.find(image->GetJobId());
                if (bits == images.end()) continue;
                image->SetFlags((image->GetFlags() & ~uint32_t{0xa5}) | bits->second.flags);
                image->SetType((image->GetType() & ~uint32_t{0x800}) | bits->second.type);
                image->SetStartTime(bits->second.start);
                if (image->UpdateRecord() != 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Cannot change an image");
            }
            return KeskError();
        });
    }
};

// Pulling forward for the file view's job: nothing is pulled when the latest earlier job of the
// other kind started after the latest tape job (type bit 0x800); rows of the job itself, with flag
// 0x1, 0x20 or 0x80, or without flag 0x4, never count; equal starts pass.
TEST_F(PullForwardTest, LatestEarlierJobsDecideWhetherAnythingIsPulled) {
    constexpr uint32_t kTape = 0x800;
    const Lines pulled = {Info(14, TimeOf(14)), "add /L/x afile 14 offset 0 time 0", "add /L afile 14 offset 0 time 0",
                          "add / afile 14 offset 0 time 0", Closing(14, TimeOf(14))};
    struct Case {
        const char* name;
        std::map<uint64_t, ImageBits> images;
        bool nothingToPull;
    };
    const Case cases[] = {
        {"another kind started later", {{11, {0x4, kTape, 100}}, {12, {0x4, 0, 200}}}, true},
        {"the tape job started later", {{11, {0x4, kTape, 300}}, {12, {0x4, 0, 200}}}, false},
        {"equal starts", {{11, {0x4, kTape, 200}}, {12, {0x4, 0, 200}}}, false},
        {"no tape job", {{12, {0x4, 0, 200}}}, true},
        {"the later one with flag 0x1", {{11, {0x4, kTape, 100}}, {12, {0x5, 0, 200}}}, false},
        {"the later one with flag 0x20", {{11, {0x4, kTape, 100}}, {12, {0x24, 0, 200}}}, false},
        {"the later one with flag 0x80", {{11, {0x4, kTape, 100}}, {12, {0x84, 0, 200}}}, false},
        {"the later one without flag 0x4", {{11, {0x4, kTape, 100}}, {12, {0, 0, 200}}}, false},
        {"the later one the job itself", {{11, {0x4, kTape, 100}}, {14, {0x4, 0, 200}}}, false},
        // As playback commits images: flag 0x1, never 0x4.
        {"committed images", {{11, {kImageFlagCommitted, kTape, 100}}, {12, {kImageFlagCommitted, 0, 200}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_session = std::string("pull-") + std::to_string(&c - cases);
        std::map<uint64_t, ImageBits> images = {{11, {}}, {12, {}}, {13, {}}, {14, {0, 0, static_cast<uint32_t>(TimeOf(14))}}};
        for (const auto& [job, bits] : c.images) images[job] = bits;
        ASSERT_TRUE(SetImages(images).IsSuccess());
        const Received received = Send(Catalog(kLaterViewJob, true, {{kLaterViewJob}}));
        if (c.nothingToPull) {
            EXPECT_EQ(received.answers, (std::vector<BrowseRoad::Answer>{{4, 0, "Nothing to pull forward"}, BrowseRoad::End()}))
                << received.failure;
            EXPECT_EQ(FinishedStreams(kLaterViewJob), std::vector<uint32_t>{});
        } else {
            EXPECT_EQ(received.answers.back(), BrowseRoad::End()) << received.failure;
            EXPECT_EQ(ReadStream(4, kLaterViewJob).lines, pulled);
        }
    }
}

class MissingArchiveFileRowTest : public BlockLevelIndexLogsTest {
protected:
    static void SetUpTestSuite() {
        PlayEachAtItsTime("missing-archive-file-row", Jobs());
        if (HasFatalFailure()) return;
        // The file view's job's archive file (id 4) loses its row; its versions still name it.
        KeskError err = s_index->Change([](IdxFSApp& app) {
            CommonView* common = nullptr;
            KeskError opened = app.OpenCommonView(common);
            if (opened.IsError()) return opened;
            ArchiveFileTableCursor* row = common->GetArchiveFileTable()->SearchByAfileId(4, kCompareExact);
            if (!row->IsOK() || row->DeleteRecord() != 0) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Cannot remove archive file 4");
            }
            return KeskError();
        });
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    }
};

// A selected archive file the archive-file table does not hold gets no writer, and its items are
// not logged; the other archive files are written as ever.
TEST_F(MissingArchiveFileRowTest, ArchiveFileWithoutRowGetsNoWriter) {
    const Received received = Send(BlockLevel({{kFirstVolumeIncremental}, {kLaterViewJob}}));
    EXPECT_EQ(received.answers.back(), BrowseRoad::End()) << received.failure;
    EXPECT_EQ(FinishedStreams(), std::vector<uint32_t>{3});
    EXPECT_EQ(ReadStream(3).lines, (Lines{Info(13, TimeOf(13)), "add /C/bl3 afile 13 offset 512 time 0",
                                          "add /C afile 13 offset 0 time 0", "extent 1 afile 13 offset 14096",
                                          "extent 4 afile 13 offset 10000", Closing(13, TimeOf(13))}));
}

// ---------------------------------------------------------------- virtual machines

constexpr uint32_t kVirtualMachineAppType = 106;
constexpr uint64_t kMachineFull = 21;
constexpr uint64_t kGuestCatalog = 22;

// A machine backed up with its disk's extents, then a catalog job of its guest files.
std::vector<PlayedJob> Machine() {
    PlayedJob full;
    full.jobId = kMachineFull;
    full.backupTime = TimeOf(kMachineFull);
    full.items = {FolderItem("\\vm1"), FileItem("\\vm1\\disk1.vmdk", 2000)};
    full.extentComponents = {{IdxTest::DiskExtentComponent("disk1.vmdk"), {Extent(0, 100000)}}};
    PlayedJob guests;
    guests.jobId = kGuestCatalog;
    guests.backupTime = TimeOf(kGuestCatalog);
    guests.view = "VSAFILEVIEW";
    guests.items = {FolderItem("\\vm1\\C"), FileItem("\\vm1\\C\\guest.txt")};
    return {full, guests};
}

class VirtualMachineIndexLogsTest : public BlockLevelIndexLogsTest {
protected:
    static void SetUpTestSuite() { PlayEachAtItsTime("virtual-machine-index-logs", Machine(), kVirtualMachineAppType); }
};

// A virtual-machine index takes the catalog road for a request that names a block-level selection:
// its job must be in the index, and the views are the catalog's (every view but the guest files',
// each with all its components), not the selection's.
TEST_F(VirtualMachineIndexLogsTest, BlockLevelRequestTakesTheCatalogRoad) {
    struct Case {
        const char* name;
        uint64_t jobId;
        std::map<uint32_t, Lines> streams;
        const char* failure;  // empty: success
    };
    const Case cases[] = {
        {"a job of the index", kMachineFull,
         {{1,
           {Info(21, TimeOf(21)), "add \\vm1\\disk1.vmdk afile 21 offset 0 time 0", "add \\vm1 afile 21 offset 0 time 0",
            "add \\ afile 21 offset 0 time 0", "extent 0 afile 21 offset 100000", Closing(21, TimeOf(21))}},
          {2, {Info(22, TimeOf(22)), Closing(22, TimeOf(22))}}},
         ""},
        {"a job the index lacks", kCarryJob, {}, "Job [0 / 3] is not present. Abort log generation."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_session = std::string("machine-") + std::to_string(&c - cases);
        RequestBuilder request = BlockLevel({{kMachineFull}, {kGuestCatalog}}, {"1"});
        IndexLogs::EditConfigOf(request.Get()).set(databrowse::GenerateIdxLogsConfig::kJobId, static_cast<int64_t>(c.jobId));
        request.Get().edit(databrowse::BrowseRequest::kEntity).set(KeskEntities::GenericEntity::kAppId, kVirtualMachineAppType);
        const Received received = Send(request);
        if (std::string(c.failure).empty()) {
            EXPECT_EQ(received.answers.back(), BrowseRoad::End()) << received.failure;
        } else {
            EXPECT_NE(received.failure.find(c.failure), std::string::npos) << received.failure;
        }
        std::vector<uint32_t> expectedIds;
        for (const auto& [id, lines] : c.streams) expectedIds.push_back(id);
        EXPECT_EQ(FinishedStreams(c.jobId), expectedIds);
        for (const auto& [id, lines] : c.streams) EXPECT_EQ(ReadStream(id, c.jobId).lines, lines) << id;
    }
}

// ---------------------------------------------------------------- round trip

class BlockLevelRoundTripTest : public BlockLevelIndexLogsTest {
protected:
    static void SetUpTestSuite() { PlayEachAtItsTime("block-level-round-trip", Jobs()); }

    // A file of the streams as playback is handed it: a log (type 0) or a job-commit file (type 1),
    // with the stream information of its header (of the stream's first log, for a commit file).
    struct PlayedFile {
        std::string path;
        KeskMessageBase header;
        int64_t type = 0;
    };
    using Order = std::vector<PlayedFile> (*)(const std::vector<Stream>&);

    // Every stream's logs first, then the job-commit files.
    static std::vector<PlayedFile> LogsBeforeCommitFiles(const std::vector<Stream>& streams) {
        std::vector<PlayedFile> files;
        for (const Stream& stream : streams) {
            for (const WrittenIndexLog& log : stream.written.logs) files.push_back({log.path, log.streamInfo, 0});
        }
        for (const Stream& stream : streams) {
            files.push_back({stream.written.jobCommitPath, stream.written.logs.front().streamInfo, 1});
        }
        return files;
    }

    // The order of a listing of the job's index-log folder by name: one stream's folder after the
    // other, each with its job-commit file beside its logs.
    static std::vector<PlayedFile> FolderOrder(const std::vector<Stream>& streams) {
        std::vector<PlayedFile> files = LogsBeforeCommitFiles(streams);
        std::sort(files.begin(), files.end(),
                  [](const PlayedFile& a, const PlayedFile& b) { return a.path < b.path; });
        return files;
    }

    // Plays the files one after the other, each played before the next is queued, into the
    // database dbName of the suite's backup set, which the suite's index reads from then on.
    KeskError PlayIntoCopy(const std::vector<PlayedFile>& files, const std::string& dbName) {
        KeskError err = s_index->UseDatabase(IdxTest::PlayedIndex::kBackupSet, dbName);
        if (err.IsError()) return err;
        std::unique_ptr<IdxCTreeApp> handler(CreateIdxCTreeApp(s_index->AppType()));
        Utils::FakeClock clock(TimeOf(20));
        for (const PlayedFile& file : files) {
            err = handler->HandlePlayBackReqMsg(new MsgHandlerParam(
                IdxTest::NewPlaybackRequest(file.path, file.header, file.type), kPlaybackHandle, &m_server,
                m_server.OpenSession(kPlaybackHandle)));
            if (err.IsError()) return err;
            IdxCTreeDbManager::Instance()->GetDbPool()->WaitForIdle();
            BrowseRoad::WaitForPools();
        }
        for (const auto& note : IdxCTreeDbManager::Instance()->GetNotifications()) {
            if (note.kind == "JobCommitted" && note.jobId == kCarryJob && note.dbName == dbName) return KeskError();
        }
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The carried job was not committed");
    }

    // The archive-file number of the copy's archive file id.
    static uint64_t AfileNumber(uint32_t afileId) {
        ArchiveFileTableCursor* row = s_index->Common()->GetArchiveFileTable()->SearchByAfileId(afileId, kCompareExact);
        return row->IsOK() ? row->GetAfileNumber() : 0;
    }

    // "path afile <number>" of the newest version of each path the copy's component holds.
    static Lines ItemsOf(const std::string& component, const std::vector<std::string>& paths) {
        Lines items;
        FSView* view = s_index->View(component);
        if (view == nullptr) return items;
        for (const std::string& path : paths) {
            if (view->PathExists(path) == 0) continue;
            VersionTableCursor* newest = BrowseRoad::NewestOf(view, path);
            if (newest->IsOK()) items.push_back(path + " afile " + std::to_string(AfileNumber(newest->GetAfileId())));
        }
        return items;
    }

    // "extent <id> afile <number> offset <offset>" of every extent row of the copy's component.
    static Lines ExtentsOf(const std::string& component) {
        Lines rows;
        DbView* view = nullptr;
        if (s_index->App().OpenDbView("EXTENTVIEW", component, view, false).IsError()) return rows;
        ExtentView* extents = SafeCastDbView<ExtentView>(view, kDbViewExtent);
        if (extents == nullptr) return rows;
        std::unique_ptr<ExtentTableCursor> row = extents->GetExtentTable()->NewCursor();
        extents->GetExtentTable()->ScanOrder(*row, ExtentTable::kByExtentIdOrder, 0);
        for (; row->IsOK(); (*row)++) {
            rows.push_back("extent " + std::to_string(row->GetExtentId()) + " afile " +
                           std::to_string(AfileNumber(row->GetAfileId())) + " offset " +
                           std::to_string(row->GetOffset()));
        }
        return rows;
    }

    static constexpr int64_t kPlaybackHandle = 52;
};

// The streams of the two carried jobs, played into a fresh index, give back their items and one
// extent row per extent id, each in its own archive file; the left-out job's volume is absent. The
// job commits only once every stream is played, whatever order the files come in: a commit file
// met before the other streams' logs does not close the job to them.
TEST_F(BlockLevelRoundTripTest, StreamsPlayedIntoAFreshIndexGiveTheCarriedItemsAndExtentsBack) {
    struct Case {
        const char* name;
        const char* dbName;
        Order order;
    };
    const Case cases[] = {
        {"every log before any commit file", "db2", &LogsBeforeCommitFiles},
        {"the order of the job's folder", "db3", &FolderOrder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_session = std::string("round-trip-") + c.dbName;
        // The writers name the database their logs are played into: the subclient's in the backup set.
        const Received received =
            Send(BlockLevel(kVolumeOneJobs, {"1", "2"}, IdxTest::PlayedIndex::kBackupSet, c.dbName));
        ASSERT_EQ(received.answers.back(), BrowseRoad::End()) << received.failure;
        const std::vector<Stream> streams = {ReadStream(1), ReadStream(3)};
        for (const Stream& stream : streams) ASSERT_TRUE(stream.readBack.IsSuccess()) << stream.readBack.AsString();
        const KeskError played = PlayIntoCopy(c.order(streams), c.dbName);
        ASSERT_TRUE(played.IsSuccess()) << played.AsString();

        EXPECT_EQ(ItemsOf("1", {"/", "/C", "/C/bl1", "/C/bl3"}),
                  (Lines{"/ afile 11", "/C afile 13", "/C/bl1 afile 11", "/C/bl3 afile 13"}));
        EXPECT_EQ(ExtentsOf("1"), (Lines{"extent 0 afile 11 offset 10000", "extent 1 afile 13 offset 14096",
                                         "extent 4 afile 11 offset 14096"}));
        // Nothing of the second volume, whose job was left out.
        EXPECT_EQ(ItemsOf("1", {"/D", "/D/bl2"}), Lines{});
        EXPECT_EQ(ItemsOf("2", {"/D", "/D/bl2"}), Lines{});
        EXPECT_EQ(ExtentsOf("2"), Lines{});
    }
}

}  // namespace
}  // namespace I2::IndexLogsTest
