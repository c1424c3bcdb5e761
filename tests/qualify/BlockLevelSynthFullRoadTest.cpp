// The synthetic full of block-level and virtual-machine indexes as a backup job asks for it: a
// synthetic-full request handed to HandleBrowseReqMsg on an index built by playback, run by the
// browse worker with the real application. What was carried is read back from the job's restore
// vector as the restore-vector reader reads it, with the requester's answers and the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/Clock.h"
#include "base/ConfigLoader.h"
#include "base/EvLogSink.h"
#include "base/KeskDirectory.h"
#include "browse/BrowseRoadSuite.h"
#include "core/BackupTypes.h"
#include "core/BinGuidStr.h"
#include "core/ConfigKeys.h"
#include "core/IdxUnixFSApp.h"
#include "core/WorkerAppMaker.h"
#include "indexdb/CommonView.h"
#include "indexdb/DbView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/IndexTables.h"
#include "qualify/FSQualifier.h"
#include "qualify/SynthFullRoad.h"
#include "requests/SyntheticFullRequest.h"
#include "results/SessionCacheManager.h"
#include "vm/IdxVSAApp.h"

namespace I2::BrowseRoad {
namespace {

using IdxTest::BlockLevelMetadataFileItem;
using IdxTest::DiskExtentComponent;
using IdxTest::ExtentAt;
using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::MountPointItem;
using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::SyntheticFullSettings;

// These single bits of the backup type are combined with OR when a job is built: kFull |
// kBlockLevel is a block-level full, and a typeBits of 0 leaves a plain file-level job.
constexpr uint32_t kFull = kBackupTypeFull;
constexpr uint32_t kIncremental = kBackupTypeIncremental;
constexpr uint32_t kBlockLevel = kBackupTypeBlockLevel;
constexpr uint32_t kVirtualMachineAppType = 106;
// First-seen time expected for an extent whose backup time is 0. The virtual-machine full stores
// the bitwise complement of the time, so 0 comes back as all ones.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// A job of the subclient on one component of "default", with the extents it sends.
PlayedJob JobOn(uint64_t id, uint32_t type, const std::string& component, std::vector<PlayedItem> items,
                std::vector<IdxTest::PlayedExtentComponent> extents = {}, std::vector<std::string> deletions = {}) {
    // JobAt knows nothing of components or extents, so both are set on the job it returns. The
    // vectors are taken by value and moved on, which lets callers pass braced lists without
    // copying.
    PlayedJob job = JobAt(id, type, std::move(items), std::move(deletions));
    job.component = component;
    job.extentComponents = std::move(extents);
    return job;
}

// A block-level metadata file whose data lies at offset, after the volume's mount point.
PlayedItem MetadataFile(const std::string& path, int64_t offset) {
    // The offset set here comes back as the archive-file offset of the file's vector record: 512
    // in job 1 is expected as {1, 512, 0, 0}.
    PlayedItem item = BlockLevelMetadataFileItem(path);
    item.dataOffset = offset;
    return item;
}

// Two volumes, components "1" (mounted at /C) and "2" (at /D), each backed up block by block in
// full, then volume 1 incrementally: it sends its mount point and a metadata file again, a new
// copy of extent 4 and extent 1 for the first time.
std::vector<PlayedJob> TwoVolumes(uint32_t typeBits = kBlockLevel) {
    // Each volume's extents go to the extent component of the same name as its file component,
    // which is how a volume and its blocks are matched. Extent 4 exists in jobs 1 and 3, extent 1
    // of volume 1 only in job 3, and extent 0 of volume 1 only in job 1, so the expected records
    // show which copy was chosen.
    return {
        JobOn(1, kFull | typeBits, "1", {MountPointItem("/C"), MetadataFile("/C/bl1", 512)},
              {{"1", {ExtentAt(0, 10000), ExtentAt(4, 14096)}}}),
        JobOn(2, kFull | typeBits, "2", {MountPointItem("/D"), MetadataFile("/D/bl2", 512)},
              {{"2", {ExtentAt(0, 10000), ExtentAt(1, 14096)}}}),
        JobOn(3, kIncremental | typeBits, "1", {MountPointItem("/C"), MetadataFile("/C/bl3", 512)},
              {{"1", {ExtentAt(4, 10000), ExtentAt(1, 14096)}}}),
    };
}

// A record of the vector as compared here: archive file, offset, application size, first-seen time.
using Carried = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;

// The GUID is binary and not a terminated string, so a zero byte may stand anywhere in it. The
// full kGuidSize bytes are examined, and one non-zero byte is enough to count as a version.
bool HasVersionGuid(const RestoreRecord& record) {
    const char* guid = record.GetVersionGuid();
    return std::any_of(guid, guid + RestoreRecord::kGuidSize, [](char c) { return c != 0; });
}

// The records that carry no version (mount points, metadata files, extents), in the vector's order.
std::vector<Carried> BlockRecordsOf(const Vector& vector) {
    // The vector's order is kept on purpose, because the tests compare it with a literal list
    // sorted by archive file and then by offset.
    std::vector<Carried> carried;
    for (const RestoreRecord& record : vector.records) {
        if (HasVersionGuid(record)) continue;
        carried.emplace_back(record.GetAfileId(), record.GetAfileOffset(), record.GetAppSize(), record.GetFirstSeenTime());
    }
    return carried;
}

// Both sides of a comparison must be spelled alike, so the binary GUID is turned into text without
// hyphens and in lower case, the form the expected GUIDs are compared in.
std::string Normalized(const char* guid) {
    std::string text = BinGuidStr_t(guid).toString();
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The version GUIDs of the vector's records of files (folders and block records left out), sorted.
std::vector<std::string> FileGuidsOf(const Vector& vector) {
    // Sorting makes the result independent of where the records lie in the archive files. The
    // expected list must be sorted the same way before the two are compared.
    std::vector<std::string> guids;
    for (const RestoreRecord& record : vector.records) {
        // Folders carry a GUID too, so the flag test is needed to leave them out. The GUID test
        // drops mount points, metadata files and extents.
        if ((record.GetFlags() & RestoreRecordFlags::kFolder) != 0 || !HasVersionGuid(record)) continue;
        guids.push_back(Normalized(record.GetVersionGuid()));
    }
    std::sort(guids.begin(), guids.end());
    return guids;
}

// An application whose database is closed before its qualifier runs: every read of the database
// properties through it fails.
template <class Base>
class PropertiesLostApp : public Base {
public:
    // The worker asks for the qualifier once it has its application, so closing here lets the
    // request get as far as the qualifier and fail there. The call needs "this->" because Base is
    // a template parameter, and an unqualified name would not be looked up in it.
    FSQualifier* GetQualifier() override {
        (void)this->CloseDb();  // what is tested is what the qualifier does without the properties
        return Base::GetQualifier();
    }
};

// Tests follow one order: Play builds the index and fills m_jobs, optional changes are made to it,
// Synthesize sends the request and collects the answers and log, and ReadVector reads the result.
// Tests that loop over rows end each round with TearDown, so that the next Play starts afresh.
class BlockLevelSynthFullRoadTest : public SynthFullRoadSuite {
protected:
    // The request of the subclient's cycle that began with the first job.
    SyntheticFullSettings Cycle() const {
        // Play must have run before this, since the start of the cycle is read from
        // m_jobs.front(), which is undefined on an empty list. Each call gives the same job id, so
        // two requests made from it count as the same job.
        SyntheticFullSettings settings;
        settings.jobId = static_cast<int64_t>(kSynthJob);
        settings.clientName = kClient;
        settings.subclientGuid = kSubclient;
        settings.subclients = {{kSubclient, m_jobs.front().backupTime, 7}};
        return settings;
    }

    // The start time of the image of job.
    uint32_t StartOfImageOf(uint64_t job) {
        // Zero stands for "no such image", and the caller must check for it. Should several images
        // belong to the job, the last one met in id order wins, as the scan does not stop at a
        // match.
        uint32_t start = 0;
        CommonView* common = s_index->Common();
        EXPECT_NE(common, nullptr);
        // EXPECT_NE only records the failure and goes on, and ASSERT_NE cannot be used in a
        // function that returns a value, so the null pointer needs its own return.
        if (common == nullptr) return 0;
        std::unique_ptr<ImageTableCursor> image = common->GetImageTable()->NewCursor();
        common->GetImageTable()->ScanOrder(*image, ImageTable::kById, 0);
        for (; image->IsOK(); ++*image) {
            if (image->GetJobId() == job) start = image->GetStartTime();
        }
        // The reader opened through Common() is closed here, so the helper leaves none open when
        // the browse worker runs on the same index.
        s_index->CloseReader();
        return start;
    }
};

// ---- Block level.

TEST_F(BlockLevelSynthFullRoadTest, CarriesPerVolumeItsMountPointItsMetadataFileAndTheFirstValidCopyOfEachExtent) {
    // One round of the test. An empty prepare means the index is used as played, and carried lists
    // the whole expected vector in key order.
    struct Row {
        const char* name;
        std::function<void()> prepare;
        std::string metadataQuery;
        std::vector<Carried> carried;
    };
    // In the first row extent 4 of volume 1 is taken from job 1 at 14096, so job 3 adds only
    // extent 1, at its own 14096. In the second row archive file 1 is unusable: job 3 supplies the
    // mount point, the metadata file, extent 4 at 10000 and extent 1, while extent 0 is lost
    // because job 1 held its only copy. That gives 9 and 8 records.
    const std::vector<Row> rows = {
        {"every copy valid: the first of each extent", nullptr, "bl_metadata_file:{1,2,3}",
         {{1, 0, 0, 0}, {1, 512, 0, 0}, {1, 10000, 4096, 0}, {1, 14096, 4096, 0},
          {2, 0, 0, 0}, {2, 512, 0, 0}, {2, 10000, 4096, 0}, {2, 14096, 4096, 0},
          {3, 14096, 4096, 0}}},
        {"the first full's archive file failed: the incremental's copies",
         [] { ASSERT_TRUE(MarkJobAfiles(*s_index, 1, 0, kAfileIdxFlagFailed).IsSuccess()); }, "bl_metadata_file:{2,3}",
         {{2, 0, 0, 0}, {2, 512, 0, 0}, {2, 10000, 4096, 0}, {2, 14096, 4096, 0},
          {3, 0, 0, 0}, {3, 512, 0, 0}, {3, 10000, 4096, 0}, {3, 14096, 4096, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Play(TwoVolumes());
        ASSERT_FALSE(HasFatalFailure());
        if (row.prepare) row.prepare();
        // A failed ASSERT inside the prepare lambda leaves only the lambda, so the test has to
        // look for it here before it goes on.
        ASSERT_FALSE(HasFatalFailure());
        const Received received = Synthesize(Cycle());
        // The size is asserted, not just expected, because element 0 is read below. The failure
        // text tells why no vector was announced.
        ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;
        const Vector vector = ReadVector();
        ASSERT_TRUE(vector.complete);
        EXPECT_EQ(BlockRecordsOf(vector), row.carried);
        // BlockRecordsOf leaves out records with a version GUID, so equal counts prove that the
        // vector holds no file or folder versions besides the block records.
        EXPECT_EQ(vector.records.size(), row.carried.size());
        EXPECT_TRUE(InKeyOrder(vector));
        const Indexing::RestoreVectorInfo& info = received.vectorInfos[0];
        EXPECT_EQ(info.get(Indexing::RestoreVectorInfo::kBlockLevel), 1);
        EXPECT_EQ(info.get(Indexing::RestoreVectorInfo::kRecordCount), static_cast<int64_t>(row.carried.size()));
        // The query names the images whose metadata files are wanted. Once archive file 1 is
        // marked failed, image 1 drops out and {1,2,3} becomes {2,3}.
        EXPECT_TRUE(Contains(received.log, "Query evaluation [" + row.metadataQuery + "]")) << row.metadataQuery;
        EXPECT_EQ(received.answers.back(), End());
        // The framework runs TearDown once per test, not per row, so it is called by hand here. It
        // therefore runs again after the last row and must bear being called twice.
        TearDown();
    }
}

// The qualifier is called directly here, because the case under test is a filter without images,
// which a played index with usable archive files would not produce.
TEST_F(BlockLevelSynthFullRoadTest, AMetadataFileQueryOfNoValidImageFindsNothing) {
    Play(TwoVolumes());
    ASSERT_FALSE(HasFatalFailure());
    const std::string session = SessionOfRun(1);
    m_sessions.insert(session);
    SessionCache* cache = nullptr;
    (void)GetCacheForSession(session, BROWSE_OP_SYNTHETIC_FULL, cache, true);
    // The session cache is made before the qualifier is initialised with the request stamped with
    // the same session. Without a cache, steps of the synthetic full fail with "Failed to get
    // Session Cache".
    ASSERT_NE(cache, nullptr);
    databrowse::BrowseRequest request = Stamp(IdxTest::SyntheticFullRequest(Cycle()), session);
    FSView* view = s_index->View("1");
    ASSERT_NE(view, nullptr);
    FSQualifier qualifier;
    ASSERT_TRUE(qualifier.Initialize(&s_index->App(), request, nullptr).IsSuccess());

    // No image is entered in these filters, so the query is built with an empty list. It must then
    // match nothing and still succeed, and must not fall back to the metadata files of every
    // image.
    VersionFilters_t noImage(false);
    // The capture has to exist before the call, or the message it looks for would be missed.
    EvLogCapture log;
    const KeskError err = qualifier.SynthesizeBlockLevelMetadataFiles(view, noImage);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_TRUE(log.Contains("Query evaluation [bl_metadata_file:{}] returned [0] results"));
    s_index->CloseReader();
}

TEST_F(BlockLevelSynthFullRoadTest, ADeletedMountPointIsCarriedOnlyWhenItsDeletionStartedAtOrAfterTheCutoff) {
    // Volume 1's mount point is deleted by the third job; the cut-off is a day before the run.
    const std::vector<PlayedJob> jobs = {
        JobOn(1, kFull | kBlockLevel, "1", {MountPointItem("/C"), MetadataFile("/C/bl1", 512)}, {{"1", {ExtentAt(0, 10000)}}}),
        JobOn(2, kFull | kBlockLevel, "2", {MountPointItem("/D"), MetadataFile("/D/bl2", 512)}, {{"2", {ExtentAt(0, 10000)}}}),
        JobOn(3, kIncremental | kBlockLevel, "1", {}, {}, {"/C"}),
    };
    struct Row {
        const char* name;
        // With deletedItemDays at 1 the cut-off is the run time less 86400 seconds. A run 86401
        // seconds after the deletion puts the cut-off one second past it, so the volume is
        // dropped; at 86400 the two are equal and the volume is kept, so the bound is inclusive.
        int64_t runAfterDeletion;  // seconds from the deletion image's start to the run
        bool carried;
    };
    const std::vector<Row> rows = {
        {"the deletion started a second before the cut-off", 86400 + 1, false},
        {"the deletion started at the cut-off", 86400, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Play(jobs);
        ASSERT_FALSE(HasFatalFailure());
        // The start time is known only after playback, and the reference time of the request is
        // derived from it, so it is read between Play and Synthesize.
        const uint32_t deletion = StartOfImageOf(3);
        ASSERT_NE(deletion, 0u);
        SyntheticFullSettings settings = Cycle();
        settings.referenceTime = deletion + row.runAfterDeletion;
        settings.withRules = true;
        settings.rules.subclient = kSubclient;
        settings.rules.keepLatestUnlessDeleted = true;
        settings.rules.deletedItemDays = 1;
        const Received received = Synthesize(settings);
        ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;
        const Vector vector = ReadVector();
        // Volume 2 was not deleted, so its three records are expected in both rows. What happens
        // to volume 1 must not affect them.
        std::vector<Carried> expected = {{2, 0, 0, 0}, {2, 512, 0, 0}, {2, 10000, 4096, 0}};
        if (row.carried) {
            // Archive file 1 sorts before archive file 2, hence the insertion at the front. Only
            // the mount point carries a first-seen time; the metadata file and the extent of the
            // same volume keep 0.
            expected.insert(expected.begin(), {{1, 0, 0, static_cast<uint64_t>(BackupTimeOf(1))},
                                               {1, 512, 0, 0},
                                               {1, 10000, 4096, 0}});
            ASSERT_FALSE(vector.records.empty());
            // The carried mount point remembers its deletion: last seen at the start of the
            // deletion image, by job 3, though its data lies in archive file 1.
            EXPECT_EQ(vector.records[0].GetLastSeenAppearance(), deletion);
            EXPECT_EQ(vector.records[0].GetLastSeenJobId(), 3u);
            EXPECT_TRUE(Contains(received.log, "Deleted Mount Point/Component [1] will be carried forward as it met the "
                                               "cutoff, Cutoff time [" + std::to_string(deletion) + "], Death Image [3] "));
        } else {
            // Dropping the mount point takes the rest of the volume with it: its extents are
            // refused in the log, and its metadata file is absent from the expected records.
            EXPECT_TRUE(Contains(received.log, "Deleted Mount Point/Component [1] will not be carried forward"));
            EXPECT_TRUE(Contains(received.log, "Extents for Component [1] will not be carried forward"));
        }
        EXPECT_EQ(BlockRecordsOf(vector), expected);
        TearDown();
    }
}

TEST_F(BlockLevelSynthFullRoadTest, AVolumeWithNoValidArchiveFileCarriesNothing) {
    const std::string skipped = "Skipping the component [2] as there are no items for given afiles";
    // The option changes only how the empty component is passed over. Both rounds must carry the
    // same records, and only the log message about skipping differs.
    for (const bool skipUnused : {false, true}) {
        SCOPED_TRACE(skipUnused ? "unused components skipped" : "every component searched");
        Play(TwoVolumes());
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(MarkJobAfiles(*s_index, 2, 0, kAfileIdxFlagFailed).IsSuccess());
        if (skipUnused) Utils::ConfigLoader::SetOverride(CONFIGID_SYNTHFULL_SKIP_UNUSED_COMPONENTS, "1");
        const Received received = Synthesize(Cycle());
        ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;
        // This is the result of the plain two-volume full with the records of archive file 2 taken
        // out, since job 2 was the only source of volume 2.
        EXPECT_EQ(BlockRecordsOf(ReadVector()), (std::vector<Carried>{{1, 0, 0, 0}, {1, 512, 0, 0}, {1, 10000, 4096, 0},
                                                                      {1, 14096, 4096, 0}, {3, 14096, 4096, 0}}));
        EXPECT_EQ(Contains(received.log, skipped), skipUnused);
        EXPECT_TRUE(Contains(received.log, "Extents for Component [2] will not be carried forward"));
        TearDown();
    }
}

TEST_F(BlockLevelSynthFullRoadTest, ARetriedJobIsAnsweredFromItsVectorWithoutOpeningAView) {
    Play(TwoVolumes());
    ASSERT_FALSE(HasFatalFailure());
    const Received first = Synthesize(Cycle());
    ASSERT_EQ(first.vectorInfos.size(), 1u) << first.failure;
    // Cycle() gives the same job id again, so this request is a retry of the first and finds the
    // vector that run left behind.
    const Received second = Synthesize(Cycle());
    ASSERT_EQ(second.vectorInfos.size(), 1u) << second.failure;
    EXPECT_EQ(second.vectorInfos[0].get(Indexing::RestoreVectorInfo::kRecordCount),
              first.vectorInfos[0].get(Indexing::RestoreVectorInfo::kRecordCount));
    EXPECT_EQ(second.vectorInfos[0].get(Indexing::RestoreVectorInfo::kBlockLevel), 1);
    // The first log is checked for the message as a control. Without it, the absence of the
    // message in the second log would prove nothing if its wording changed.
    EXPECT_TRUE(Contains(first.log, "Processing view [default] component [1]"));
    EXPECT_FALSE(Contains(second.log, "Processing view"));
    EXPECT_EQ(second.evaluations, 0u);
}

TEST_F(BlockLevelSynthFullRoadTest, TheRetentionRoutineIsRefusedWithoutTouchingTheDatabase) {
    IdxUnixFSApp app;  // no database open, none opened
    // NewPruningRequest hands over a raw pointer, which is owned here for the length of the test
    // because the qualifier is initialised from it.
    std::unique_ptr<Indexing::IdxPruningRequestMsg> pruning(IdxTest::NewPruningRequest(kStart, {}));
    FSQualifier qualifier;
    // Initialising from a pruning request instead of a browse request is what makes this a
    // retention run, which the block-level synthetic full refuses.
    ASSERT_TRUE(qualifier.Initialize(&app, pruning.get()).IsSuccess());
    const KeskError err = qualifier.DoSyntheticFullForBlockLevel();
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_EQ(err.GetText(), "Retention routine not supported for blocklevel");
    // The database name is still empty after the call, which shows that the refusal came before
    // anything was opened.
    EXPECT_TRUE(app.getDBParams().dbName.empty());
}

TEST_F(BlockLevelSynthFullRoadTest, MountPointsAndExtentsOfARunWithoutASessionCacheFail) {
    Play(TwoVolumes());
    ASSERT_FALSE(HasFatalFailure());
    FSView* view = s_index->View("1");
    ASSERT_NE(view, nullptr);
    ExtentView* extents = nullptr;
    ASSERT_TRUE(s_index->App().OpenExtentView(kExtentViewId, "1", extents, false).IsSuccess());
    FSQualifier qualifier;  // initialised for no session
    std::vector<std::string> mountPointComponents;
    // Both calls are made while the braced list is built, in the order written, and the loop then
    // checks that each gave the same error.
    for (const KeskError& err : {qualifier.SynthesizeMountPoints(view, nullptr, "1", mountPointComponents),
                                 qualifier.SynthesizeExtents(extents, nullptr)}) {
        EXPECT_EQ(err.GetErrNo(), 1001);
        EXPECT_EQ(err.GetText(), "Failed to get Session Cache");
    }
    // The output list is still empty, so the missing cache was noticed before a component was
    // reported as carried.
    EXPECT_TRUE(mountPointComponents.empty());
    s_index->CloseReader();
}

// ---- Virtual machines.

// Two machines: vm1 with its configuration and disk1, vm2 with disk2, disk3 and its memory file.
// The incremental changes vm1's configuration and disk1, marks disk3 deleted by the user and
// deletes vm2's memory file; a catalog job indexes a guest file.
std::vector<PlayedJob> TwoMachines(uint32_t typeBits) {
    // The component name is derived from the disk's file name, so both jobs that send blocks of
    // disk1 write to the same extent component.
    const std::string disk1 = DiskExtentComponent("disk1.vmdk");
    const std::string disk2 = DiskExtentComponent("disk2.vmdk");
    const std::string disk3 = DiskExtentComponent("disk3.vmdk");
    // This disk is deleted by a flag on a new version, not by an entry in the deletions list as
    // vm2.nvram is. The version is therefore still the latest of its path and is carried, while
    // the extents of the disk are not.
    PlayedItem deletedDisk = FileItem("\\vm2\\disk3.vmdk", 4000);
    deletedDisk.extraFlags = VersionFlags::kDeletedByUser;
    // The guest file goes to a view of its own, and the expected list of the virtual-machine full
    // names none of its items.
    PlayedJob guests = JobOn(3, kIncremental | typeBits, "1", {FolderItem("\\vm1\\C"), FileItem("\\vm1\\C\\guest.txt")});
    guests.view = "VSAFILEVIEW";
    return {
        JobOn(1, kFull | typeBits, "1",
              {FolderItem("\\vm1"), FileItem("\\vm1\\vm1.vmx", 100), FileItem("\\vm1\\disk1.vmdk", 2000),
               FolderItem("\\vm2"), FileItem("\\vm2\\disk2.vmdk", 3000), FileItem("\\vm2\\disk3.vmdk", 4000),
               FileItem("\\vm2\\vm2.nvram", 50)},
              {{disk1, {ExtentAt(0, 100000), ExtentAt(1, 104096)}}, {disk2, {ExtentAt(0, 200000, 0)}},
               {disk3, {ExtentAt(0, 300000)}}}),
        JobOn(2, kIncremental | typeBits, "1",
              {FileItem("\\vm1\\vm1.vmx", 110), FileItem("\\vm1\\disk1.vmdk", 2100), deletedDisk},
              {{disk1, {ExtentAt(1, 100000)}}}, {"\\vm2\\vm2.nvram"}),
        guests,
    };
}

TEST_F(BlockLevelSynthFullRoadTest, AVirtualMachineFullCarriesLatestLiveItemsAndTheExtentsOfDisksNotDeleted) {
    struct Row {
        const char* name;
        uint32_t typeBits;
    };
    for (const Row& row : std::vector<Row>{{"file-level jobs", 0}, {"block-level jobs", kBlockLevel}}) {
        SCOPED_TRACE(row.name);
        Play(TwoMachines(row.typeBits), kVirtualMachineAppType);
        ASSERT_FALSE(HasFatalFailure());
        // Neither a start delay nor reports belong to a virtual-machine full.
        Utils::ConfigLoader::SetOverride(CONFIGID_DELAY_PROCESSING_SYNTHFULL_REQUEST_SECS, "12");
        Utils::ConfigLoader::SetOverride(CONFIGID_SYNTHFULL_DROPPED_FILES_AND_DANGLING_STUBS_REPORT, "1");
        // The fake clock records sleeps, so a start delay would show up in SleptMs() without
        // holding up the test.
        Utils::FakeClock clock(kStart + 100000);
        // Sparse rules that would keep older versions of a file-system index.
        SyntheticFullSettings settings = Cycle();
        // These rules must have no effect: the expected list below holds one version per path
        // although older ones of vm1.vmx and disk1.vmdk exist in job 1.
        settings.withRules = true;
        settings.rules.subclient = kSubclient;
        settings.rules.olderVersionRule = 3;
        settings.rules.dailyWindowWeeks = 4;
        const Received received = Synthesize(settings);
        ASSERT_EQ(received.vectorInfos.size(), 1u) << received.failure;
        const Vector vector = ReadVector();
        ASSERT_TRUE(vector.complete);

        // Job 2 replaced vm1.vmx, disk1.vmdk and disk3.vmdk, so their versions come from it;
        // disk2.vmdk was untouched and comes from job 1; vm2.nvram is missing because it was
        // deleted. Job ids begin at 1, hence the index job - 1.
        std::vector<std::string> latest;
        for (const auto& [job, path] : std::vector<std::pair<uint64_t, std::string>>{
                 {2, "\\vm1\\vm1.vmx"}, {2, "\\vm1\\disk1.vmdk"}, {1, "\\vm2\\disk2.vmdk"}, {2, "\\vm2\\disk3.vmdk"}}) {
            latest.push_back(PlayedIndex::VersionGuidOf(m_jobs[job - 1], path));
        }
        std::sort(latest.begin(), latest.end());
        EXPECT_EQ(FileGuidsOf(vector), latest);
        const uint64_t firstSeen = ~static_cast<uint64_t>(BackupTimeOf(1));
        // Extent 1 of disk1 also has a copy in job 2 at offset 100000, but the first valid copy,
        // at 104096 in job 1, is taken. The extent of disk2 was played with time 0 and so shows
        // all ones, and the one of disk3 at 300000 is left out.
        EXPECT_EQ(BlockRecordsOf(vector), (std::vector<Carried>{{1, 100000, 4096, firstSeen},
                                                                {1, 104096, 4096, firstSeen},
                                                                {1, 200000, 4096, kAllOnes}}));
        EXPECT_TRUE(InKeyOrder(vector));
        EXPECT_EQ(received.vectorInfos[0].get(Indexing::RestoreVectorInfo::kBlockLevel), 1);
        EXPECT_TRUE(Contains(received.log, "Component GUID [" + DiskExtentComponent("disk3.vmdk") +
                                               "] has been found to be deleted and will not be carried forward"));
        EXPECT_EQ(clock.SleptMs(), 0);
        EXPECT_FALSE(Contains(received.log, "Sleeping for"));
        std::string reports;
        ASSERT_TRUE(IndexDirManager::Instance()->GetReportsDir(kClient, reports).IsSuccess());
        std::error_code ec;
        // A directory that was not made and one that is empty are equally good. The overloads with
        // an error code are used so that a file-system error does not throw out of the test.
        EXPECT_FALSE(std::filesystem::exists(reports, ec) && !std::filesystem::is_empty(reports, ec)) << reports;
        TearDown();
    }
}

// ---- Both kinds without their database's properties.

TEST_F(BlockLevelSynthFullRoadTest, AFailedReadOfTheDatabasePropertiesFailsTheRun) {
    struct Row {
        const char* name;
        uint32_t appType;
        std::vector<PlayedJob> jobs;
    };
    const std::vector<Row> rows = {
        {"block level", kUnixAppType, TwoVolumes()},
        {"virtual machine", kVirtualMachineAppType, TwoMachines(0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Play(row.jobs, row.appType);
        ASSERT_FALSE(HasFatalFailure());
        SetAppMakerForTests([](unsigned long appType) -> IdxCTreeApp* {
            // The cast on the first branch is needed because the two new expressions have
            // unrelated pointer types; once one is IdxCTreeApp*, the other converts to it.
            IdxCTreeApp* app = appType == kVirtualMachineAppType ? static_cast<IdxCTreeApp*>(new PropertiesLostApp<IdxVSAApp>())
                                                                 : new PropertiesLostApp<IdxUnixFSApp>();
            app->setAppType(appType);
            return app;
        });
        App::GenericResp accepted;
        accepted.set(App::GenericResp::kErrorCode, 0);
        Utils::VelmarCallHelper::Instance(false)->Reset();
        // A successful answer stands ready for a pending-cause request, so that one sent by
        // mistake would be recorded and caught by the check for an empty request list below.
        Utils::VelmarCallHelper::Instance(false)->SetStandingAnswer(App::SetPendingCauseReq::kClassHash, accepted);

        const Received received = Synthesize(Cycle());
        EXPECT_TRUE(received.vectorInfos.empty());
        EXPECT_FALSE(received.failure.empty());
        // A failed read must not be taken for an index with nothing to carry, which is reported
        // with this other message.
        EXPECT_EQ(received.failure.find("Zero records found in sorter"), std::string::npos) << received.failure;
        EXPECT_FALSE(ReadVector().complete);
        EXPECT_TRUE(Utils::VelmarCallHelper::Instance(false)->GetRequests().empty());
        TearDown();
    }
}

}  // namespace
}  // namespace I2::BrowseRoad
