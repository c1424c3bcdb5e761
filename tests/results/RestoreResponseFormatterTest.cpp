// Restore items over indexes built by playback: the version items (kind, restore flags word,
// extended options, archive-file type, restore order, dating), their failures, the extent items
// of a container file and the whole-volume items of block-level volumes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/VersionFilters.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/RestoreOrder.h"
#include "messages/DaxMessages.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/KeskEntitiesMessages.h"
#include "results/DbAppResponseFormatter.h"
#include "results/FSAppRestoreResponseFormatter.h"
#include "results/ResponseFormatterFactory.h"
#include "requests/Requests.h"
#include "support/PlayedIndex.h"
#include "support/PlayedIndexSuite.h"

namespace I2 {
namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseItemFlags;
using databrowse::BrowseRequest;
using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using Flags = std::vector<std::pair<std::string, std::string>>;

// Written without dashes, as the played jobs carry them. The volume tests pass the first one to
// the request with dashes and still expect a match, so the comparison mustn't depend on the
// spelling.
constexpr const char* kSubclientGuid = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherSubclientGuid = "fedcba9876543210fedcba9876543210";

// The default of 1000 is the application size that later checks expect for /big.img and /plain, so
// changing it breaks them.
PlayedItem Item(const std::string& path, int64_t size = 1000) { return IdxTest::FileItem(path, size); }
PlayedItem Folder(const std::string& path) { return IdxTest::FolderItem(path); }

// The extent count comes back in the stored metadata: /big.img is played with 3, and the container
// test reads 3 from its extent metadata. The size stays at the default 1000.
PlayedItem Container(const std::string& path, int64_t extents) {
    PlayedItem item = Item(path);
    item.extentCount = extents;
    return item;
}

// Returns the key and value pairs in the order they stand in the item, with duplicates kept, so a
// comparison with an expected list also checks order and count. Along the way it checks that no
// flag carries a flag type.
Flags AdditionalFlagsOf(const BrowseData& item) {
    Flags flags;
    for (const auto flag : item.get(BrowseData::kAdvanced)
                               .get(BrowseDataAdvanced::kAdvancedSettings)
                               .get(databrowse::BrowseAdvancedSettings::kInstallationSettings)
                               .get(databrowse::InstallationSettings::kAdditionalFlags)) {
        EXPECT_FALSE(flag.has(databrowse::AdditionalFlag::kFlagType));
        flags.emplace_back(flag.get(databrowse::AdditionalFlag::kKey), flag.get(databrowse::AdditionalFlag::kValue));
    }
    return flags;
}

// For checks where a value is serialized text that has to be parsed before it can be compared, and
// just the keys and their order can be matched directly.
std::vector<std::string> KeysOf(const Flags& flags) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : flags) keys.push_back(key);
    return keys;
}

// Gives the value alone. Tests that must tell an unwritten word from a written one ask
// has(kRestoreFlags) themselves.
int64_t RestoreFlagsOf(const BrowseData& item) {
    return item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kRestoreFlags);
}

// Marks the archive file of a played job as a snapshot.
void MarkSnapshot(CommonView* common, uint64_t afileNumber) {
    ArchiveFileTable* table = common->GetArchiveFileTable();
    std::unique_ptr<ArchiveFileTableCursor> afile = table->NewCursor();
    // Starts at the lowest id and compares archive file numbers row by row, because the number
    // isn't the key of this scan. The first match is changed and ends the search.
    table->ScanOrder(*afile, ArchiveFileTable::kById, 0);
    for (; afile->IsOK(); ++*afile) {
        if (afile->GetAfileNumber() != afileNumber) continue;
        // The bit is added to the flags already there, and nothing reaches the table until
        // UpdateRecord succeeds.
        afile->SetFlags(afile->GetFlags() | kAfileFlagSnapshot);
        ASSERT_EQ(afile->UpdateRecord(), 0);
        return;
    }
    // FAIL and ASSERT_EQ leave just this function, which must therefore return void. The caller's
    // setup carries on with the failure recorded.
    FAIL() << "no archive file " << afileNumber;
}

// Common base of both suites. The index is played once per suite and shared by its tests, while
// the filters and the request belong to the single test, so a test can change the request freely.
class RestoreFormatterIndex : public IdxTest::PlayedIndexSuite {
protected:
    static void Play(uint32_t appType, const std::vector<PlayedJob>& jobs) {
        PlaySuiteIndex(appType, "restore-formatter", jobs);
        s_index->ChangeInPlace();  // the suites mark archive files and add rows in place
    }

    VersionFilters_t m_filters;
    BrowseRequest m_request;
};

// Tests of single version and extent items over two jobs: the first on media, the second an hour
// later with its archive file marked as a snapshot.
class RestoreItemTest : public RestoreFormatterIndex {
protected:
    // Runs once before the first test of the suite. /gone.txt is backed up by job 1 and deleted by
    // job 2, which gives a deleted version to restore. /big.img and /snap.img are both containers,
    // so the container test can compare one on media with one on a snapshot.
    static void SetUpTestSuite() {
        PlayedJob first;
        first.jobId = 1;
        first.subclient = kSubclientGuid;
        first.items = {Folder("/docs"),       Item("/docs/a.txt", 1200), Item("/gone.txt"),
                       Container("/big.img", 3), Folder("/[System State BCD]"), Item("/[System State BCD]/bcd.dat"),
                       Folder("/sys"),        Item("/sys/reg.dat")};
        PlayedJob second;
        second.jobId = 2;
        second.backupType = 0x4;
        second.backupTime = first.backupTime + 3600;
        second.subclient = kSubclientGuid;
        second.items = {Container("/snap.img", 2)};
        second.deletions = {"/gone.txt"};
        Play(29, {first, second});
        MarkSnapshot(s_index->Common(), 2);  // the second job's archive file
    }

    // Finds the image by job id through a full scan in id order. The function returns a value, so
    // it can't use FAIL; it records the failure and returns -1, which then also fails the caller's
    // comparison.
    int64_t EndTimeOfJob(uint64_t jobId) {
        ImageTable* table = s_index->Common()->GetImageTable();
        std::unique_ptr<ImageTableCursor> image = table->NewCursor();
        table->ScanOrder(*image, ImageTable::kById, 0);
        for (; image->IsOK(); ++*image) {
            if (image->GetJobId() == jobId) return image->GetEndTime();
        }
        ADD_FAILURE() << "no image of job " << jobId;
        return -1;
    }

    // Builds a new formatter for each item, so nothing is kept from one call to the next. The
    // formatter gets the address of m_request, so a test sets the request before calling this.
    KeskError Form(VersionTableCursor& cursor, BrowseData& item, bool itemType = false) {
        FSAppRestoreResponseFormatter formatter('/', m_filters, itemType, &m_request);
        return formatter.FormResponseItem(m_view, cursor, item);
    }
};

TEST_F(RestoreItemTest, VersionItemsCarryTheirLocationIdentityAndKind) {
    struct Golden {
        const char* path;
        bool itemType;
        int64_t size;  // -1: the version's size on disk
        // Keyed 1 for the file flag and 2 for the folder flag, the keys the loop below uses.
        std::map<int, int64_t> flags;
        int64_t restoreFlags;
    };
    // With the item type asked for, a file is sized by its application size, 1200 for /docs/a.txt;
    // without it the size on disk is expected. A folder keeps the disk size both ways and has 4 in
    // the restore word. A deleted file has 512.
    const Golden cases[] = {
        {"/docs/a.txt", false, -1, {}, 0},
        {"/docs/a.txt", true, 1200, {{1, 1}}, 0},
        {"/docs", false, -1, {}, 4},
        {"/docs", true, -1, {{2, 1}}, 4},
        {"/gone.txt", false, -1, {}, 512},
    };
    for (const Golden& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " item type " << c.itemType);
        m_request = BrowseRequest();
        VersionTableCursor& cursor = Newest(c.path);
        BrowseData item;
        KeskError err = Form(cursor, item, c.itemType);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(item.get(BrowseData::kPath), c.path);
        EXPECT_FALSE(item.has(BrowseData::kName));
        EXPECT_FALSE(item.has(BrowseData::kDisplayName));
        EXPECT_EQ(item.get(BrowseData::kMtime), cursor.GetMtime());
        EXPECT_EQ(item.get(BrowseData::kSize), c.size >= 0 ? c.size : static_cast<int64_t>(cursor.GetDiskSize()));
        // Only flags that are present are copied, so the map comparison also fails when the item
        // carries a kind it shouldn't, such as both file and folder.
        std::map<int, int64_t> flags;
        const auto itemFlags = item.get(BrowseData::kFlags);
        if (itemFlags.has(BrowseItemFlags::kFile)) flags[1] = itemFlags.get(BrowseItemFlags::kFile);
        if (itemFlags.has(BrowseItemFlags::kDir)) flags[2] = itemFlags.get(BrowseItemFlags::kDir);
        EXPECT_EQ(flags, c.flags);
        // Without the item type the flags message must be absent as a whole, not just empty.
        EXPECT_EQ(item.has(BrowseData::kFlags), c.itemType);

        const auto advanced = item.get(BrowseData::kAdvanced);
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kRestoreFlags), c.restoreFlags);
        // This holds for /gone.txt too: job 2 deleted it, but its newest version still belongs to
        // job 1, and so do the archive file and the backup time.
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kJobId), 1);
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kAfileNumber), 1);
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kOffset), static_cast<int64_t>(cursor.GetOffset()));
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kBackupTime), EndTimeOfJob(1));
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kVersionId), static_cast<int64_t>(cursor.GetVersionId()));
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kVersionGuid),
                  FSAppResponseFormatter::GuidText(cursor.GetVersionGuid()));
        // The value isn't compared here, just its length: 32 characters leave no room for dashes.
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kObjectGuid).size(), 32u);
        EXPECT_FALSE(advanced.has(BrowseDataAdvanced::kStubPath));
        EXPECT_TRUE(advanced.get(BrowseDataAdvanced::kInstallation).has(KeskEntities::InstallationEntity::kInstallationId));
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kMetadata)
                      .get(IdxMetadata::IdxMetaData::kIndexing)
                      .get(IdxMetadata::IndexingMetadata::kFileChangeTime),
                  cursor.GetCtime());
        EXPECT_TRUE(AdditionalFlagsOf(item).empty());
    }
}

TEST_F(RestoreItemTest, ADatabaseFormatterFormsRestoreItemsOnlyForARestore) {
    // A restore request (operation 3) of a database application, with and without the marker.
    for (const bool restoreItems : {false, true}) {
        SCOPED_TRACE(restoreItems);
        BrowseRequest request = IdxTest::RequestBuilder().OpType(3).RestoreMarker(restoreItems ? 1 : 0).Get();
        request.edit(BrowseRequest::kTarget)
            .edit(databrowse::IndexTargetInfo::kIndexTarget)
            .set(databrowse::IndexTarget::kApplicationType, 22);
        // Goes through the factory instead of constructing the formatter, so the test covers the
        // whole path from the marker in the request to the kind of item built.
        std::unique_ptr<FSAppResponseFormatter> formatter = GetResponseFormatter('/', request, m_filters);
        ASSERT_NE(dynamic_cast<DbAppResponseFormatter*>(formatter.get()), nullptr);
        BrowseData item;
        KeskError err = formatter->FormResponseItem(m_view, Newest("/docs"), item);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        // The restore builder names no item and marks a folder in the restore flags word; the
        // browse builder names it and leaves the word alone.
        EXPECT_EQ(item.has(BrowseData::kName), !restoreItems);
        EXPECT_EQ(item.get(BrowseData::kAdvanced).has(BrowseDataAdvanced::kRestoreFlags), restoreItems);
        // Set in both cases: operation 3 turns the item type on, so the restore builder marks the
        // folder as the browse builder does.
        EXPECT_EQ(item.get(BrowseData::kFlags).get(BrowseItemFlags::kDir), 1);
    }
}

TEST_F(RestoreItemTest, VersionFlagsGiveTheirRestoreFlags) {
    struct Case {
        uint32_t addedFlags;
        int64_t restoreFlags;
        bool hasStubPath;
    };
    // The stub path comes with kNotCounted and not with kStub, and it holds the item's own path.
    // The bits add up independently: the last case expects 16 + 8 + 1024 = 1048.
    const Case cases[] = {
        {VersionFlags::kLongPath, 16, false},
        {VersionFlags::kNotCounted, 8, true},
        {VersionFlags::kStub, 1024, false},
        {VersionFlags::kLongPath | VersionFlags::kNotCounted | VersionFlags::kStub, 16 | 8 | 1024, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addedFlags);
        VersionTableCursor& cursor = Newest("/docs/a.txt");
        // The bits are set on the cursor and not written to the table. Newest has to give the
        // stored flags again for the next case: if kLongPath stayed set, the second case would
        // read 24 instead of 8.
        cursor.SetFlags(cursor.GetFlags() | c.addedFlags);
        BrowseData item;
        ASSERT_TRUE(Form(cursor, item).IsSuccess());
        EXPECT_EQ(RestoreFlagsOf(item), c.restoreFlags);
        const auto advanced = item.get(BrowseData::kAdvanced);
        EXPECT_EQ(advanced.has(BrowseDataAdvanced::kStubPath), c.hasStubPath);
        if (c.hasStubPath) {
            EXPECT_EQ(advanced.get(BrowseDataAdvanced::kStubPath), "/docs/a.txt");
        }
    }
}

TEST_F(RestoreItemTest, AContainerOnMediaCarriesItsExtendedOptionsAndOneOnASnapshotItsType) {
    BrowseData onMedia;
    VersionTableCursor& big = Newest("/big.img");
    ASSERT_TRUE(Form(big, onMedia).IsSuccess());
    // The word for a container on media. The snapshot container at the end of the test expects 0,
    // so the bit depends on where the archive file lies and not just on the extents.
    EXPECT_EQ(RestoreFlagsOf(onMedia), 4096);
    const Flags mediaFlags = AdditionalFlagsOf(onMedia);
    // Stops the test if the list is empty or longer, because the first entry is read by index
    // below.
    ASSERT_EQ(KeysOf(mediaFlags), std::vector<std::string>{"extdOptions"});
    // The options are the item's metadata in text form: here only the change time.
    IdxMetadata::IdxMetaData options;
    ASSERT_EQ(options.unserialize(mediaFlags[0].second), 0);
    EXPECT_EQ(options.get(IdxMetadata::IdxMetaData::kIndexing).get(IdxMetadata::IndexingMetadata::kFileChangeTime),
              big.GetCtime());
    EXPECT_FALSE(options.has(IdxMetadata::IdxMetaData::kExtents));
    EXPECT_EQ(onMedia.get(BrowseData::kSize), static_cast<int64_t>(big.GetDiskSize()));

    // A version that needs its stored metadata carries it whole, and is sized by its application size.
    for (const uint32_t bit : {1u << 15, 1u << 23, 1u << 26}) {
        // One bit at a time, on a cursor positioned anew, so each bit is shown to be enough by
        // itself.
        SCOPED_TRACE(bit);
        VersionTableCursor& withMetadata = Newest("/big.img");
        withMetadata.SetFlags(withMetadata.GetFlags() | bit);
        BrowseData stored;
        ASSERT_TRUE(Form(withMetadata, stored).IsSuccess());
        ASSERT_EQ(KeysOf(AdditionalFlagsOf(stored)), std::vector<std::string>{"extdOptions"});
        ASSERT_EQ(options.unserialize(AdditionalFlagsOf(stored)[0].second), 0);
        // The extent count /big.img was played with. The same field was absent above, where the
        // version had none of these bits.
        EXPECT_EQ(options.get(IdxMetadata::IdxMetaData::kExtents).get(IdxMetadata::ExtentMetadata::kField1), 3);
        EXPECT_EQ(stored.get(BrowseData::kSize), 1000);
    }

    BrowseData onSnapshot;
    ASSERT_TRUE(Form(Newest("/snap.img"), onSnapshot).IsSuccess());
    EXPECT_EQ(RestoreFlagsOf(onSnapshot), 0);
    // On a snapshot the archive file type takes the place of the extended options: the list must
    // hold this one pair and no extdOptions.
    EXPECT_EQ(AdditionalFlagsOf(onSnapshot), (Flags{{RESTORE_AFILE_TYPES::KEY_NAME, "0002"}}));
    EXPECT_EQ(onSnapshot.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kJobId), 2);
}

TEST_F(RestoreItemTest, OptionThirtyOneDatesTheItemByTheVersion) {
    m_request.edit(BrowseRequest::kOptions).set(databrowse::BrowseOptions::kReferenceCopy, 1);
    VersionTableCursor& cursor = Newest("/snap.img");
    const uint64_t orderBy = cursor.GetOrderBy();
    // Guards the comparison below: a zero here would also match a backup time that was never
    // written.
    ASSERT_NE(orderBy, 0u);
    BrowseData item;
    ASSERT_TRUE(Form(cursor, item).IsSuccess());
    // Without the option the backup time is the end time of the job's image, as the version items
    // test checks; with it the time comes from the version's own order value.
    EXPECT_EQ(item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kBackupTime), static_cast<int64_t>(orderBy));
}

TEST_F(RestoreItemTest, SystemStateItemsAskForTheirRestoreOrder) {
    struct Case {
        const char* view;
        const char* path;
        bool folderWithoutPath;  // the item taken as a folder: its own node has no folder path
        Flags flags;
    };
    // The bracketed BCD folder and the file inside it both get 0004, and the other system state
    // item gets 0006. The last case repeats the first path under another view and expects no flag,
    // so the path alone doesn't bring the order.
    const Case cases[] = {
        {"[System State]", "/[System State BCD]/bcd.dat", false, {{RESTORE_ORDER_KEY_NAME, "0004"}}},
        {"[System State]", "/[System State BCD]", false, {{RESTORE_ORDER_KEY_NAME, "0004"}}},
        {"[System State]", "/sys/reg.dat", false, {{RESTORE_ORDER_KEY_NAME, "0006"}}},
        {"[System State]", "/sys/reg.dat", true, {{RESTORE_ORDER_KEY_NAME, "0006"}}},
        {"default", "/[System State BCD]/bcd.dat", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.view << " " << c.path << " " << c.folderWithoutPath);
        m_request = IdxTest::RequestBuilder().View(c.view, "1").Get();
        VersionTableCursor& cursor = Newest(c.path);
        // Turns a file's version into a folder on the cursor alone. The node found for it is still
        // a file's, so the builder must settle the order without a folder path and end at 0006 as
        // for the file.
        if (c.folderWithoutPath) cursor.SetFlags(cursor.GetFlags() | VersionFlags::kFolder);
        BrowseData item;
        ASSERT_TRUE(Form(cursor, item).IsSuccess());
        EXPECT_EQ(AdditionalFlagsOf(item), c.flags);
    }
}

TEST_F(RestoreItemTest, AMissingRowFailsTheItemWhereTheBuilderStands) {
    // Adds an archive file row that points to image 4343, which no played job has. A lookup
    // through it finds the archive file and then fails at the image, which is the second failure
    // below.
    uint32_t afileWithoutImage = 0;
    ASSERT_TRUE(s_index->Common()->GetOrCreateAfileId(888, 0, 4343, afileWithoutImage).IsSuccess());
    struct Failure {
        const char* name;
        std::function<void(VersionTableCursor&)> damage;
        std::string text;
        bool hasLocation;  // archive file, job and offset written
        bool hasPath;
    };
    // Listed in the order the builder reaches the rows: archive file, image, node. The first two
    // fail before anything is written; the node is looked up after location and path, so that
    // failure leaves a partly filled item.
    const Failure failures[] = {
        {"archive file", [](VersionTableCursor& c) { c.SetAfileId(99999); }, "Can't find afile info for afileId [99999]",
         false, false},
        {"image", [&](VersionTableCursor& c) { c.SetAfileId(afileWithoutImage); },
         "Can't find image info for imageId [4343]", false, false},
        {"node", [](VersionTableCursor& c) { c.SetNodeId(99999); }, "Failed to find node table record for NodeId 99999",
         true, true},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        VersionTableCursor& cursor = Newest("/docs/a.txt");
        // Changes the cursor and not the stored version, so the next round starts again from an
        // intact one.
        f.damage(cursor);
        BrowseData item;
        KeskError err = Form(cursor, item);
        // The three failures share this number, so the text has to tell them apart.
        EXPECT_EQ(err.GetErrNo(), 1001);
        EXPECT_NE(err.AsString().find(f.text), std::string::npos) << err.AsString();
        const auto advanced = item.get(BrowseData::kAdvanced);
        EXPECT_EQ(advanced.has(BrowseDataAdvanced::kAfileNumber), f.hasLocation);
        EXPECT_EQ(advanced.has(BrowseDataAdvanced::kVersionId), f.hasLocation);
        EXPECT_EQ(item.has(BrowseData::kPath), f.hasPath);
        // Neither field is written in any of the three cases, even where location and path already
        // are, so a caller can't take the word of a failed item for a real 0.
        EXPECT_FALSE(advanced.has(BrowseDataAdvanced::kObjectGuid));
        EXPECT_FALSE(advanced.has(BrowseDataAdvanced::kRestoreFlags));
    }
}

TEST_F(RestoreItemTest, AnExtentItemsWordFollowsTheExtentsFlags) {
    // The largest possible time with a downward compare lands on the version's extent with the
    // latest backup time.
    FSExtentTableCursor* extent =
        m_view->GetFSExtentTable()->SearchByVersionIdBackupTime(Newest("/big.img").GetVersionId(), ~0ull,
                                                               kCompareNextDown);
    ASSERT_TRUE(extent->IsOK());
    struct Case {
        uint32_t flags;
        int64_t restoreFlags;
    };
    // Every extent item has 2048. kFSExtentFlag0 adds 16 and kFSExtentWholeRegularFile adds 16384,
    // so both together give 2048 + 16 + 16384 = 18448.
    for (const Case& c : {Case{0, 2048}, Case{kFSExtentFlag0, 2048 | 16}, Case{kFSExtentWholeRegularFile, 2048 | 16384},
                          Case{kFSExtentFlag0 | kFSExtentWholeRegularFile, 2048 | 16 | 16384}}) {
        SCOPED_TRACE(c.flags);
        extent->SetFlags(c.flags);
        FSAppRestoreResponseFormatter formatter('/', m_filters, false, &m_request);
        std::string container = "/big.img";
        BrowseData item;
        ASSERT_TRUE(formatter.FormFSExtentResponseItem(m_view, *extent, container, item).IsSuccess());
        EXPECT_EQ(RestoreFlagsOf(item), c.restoreFlags);
        // rfind with position 0 is a prefix test: the extent's path must begin with its
        // container's path and a slash.
        EXPECT_EQ(item.get(BrowseData::kPath).rfind("/big.img/", 0), 0u);
    }
    // The base builder's failure comes back with the builder's own location.
    extent->SetAfileId(99999);
    FSAppRestoreResponseFormatter formatter('/', m_filters, false, &m_request);
    std::string container = "/big.img";
    BrowseData lost;
    KeskError err = formatter.FormFSExtentResponseItem(m_view, *extent, container, lost);
    EXPECT_EQ(err.GetErrNo(), 1001);
    // The restore word is added after the base builder has succeeded, so a failed extent item must
    // come back without it.
    EXPECT_FALSE(lost.get(BrowseData::kAdvanced).has(BrowseDataAdvanced::kRestoreFlags));
}

// The sector count ends up in the item's size at 512 bytes each, while the application size stays
// 1000. A check can therefore tell which of the two the builder used.
PlayedItem Volume(const std::string& path, int64_t sectors) {
    PlayedItem item = Item(path);
    item.blockDeviceSectors = sectors;
    return item;
}

// Each job is dated 3600 seconds times its id after a fixed start, so ids and times rise together:
// job 2 lies one hour after job 1. The order matters because the cycle is worked out from the
// sequence of jobs.
PlayedJob BlockLevelJob(uint64_t jobId, uint32_t type, const std::string& subclient, std::vector<PlayedItem> items) {
    PlayedJob job;
    job.jobId = jobId;
    job.backupType = type;
    job.backupTime = 1700000000 + static_cast<int64_t>(jobId) * 3600;
    job.subclient = subclient;
    job.items = std::move(items);
    return job;
}

class VolumeItemTest : public RestoreFormatterIndex {
protected:
    static void SetUpTestSuite() {
        // /vol is in jobs 1 and 2, so its newest version has 4096 sectors and not 2048. Job 3
        // belongs to the other subclient. Job 4 starts a newer cycle of the first subclient, but
        // on a snapshot, so the latest cycle on media is still jobs 1 and 2.
        Play(29, {BlockLevelJob(1, 0x42, kSubclientGuid, {Volume("/vol", 2048), Item("/plain")}),
                  BlockLevelJob(2, 0x44, kSubclientGuid, {Volume("/vol", 4096)}),
                  BlockLevelJob(3, 0x42, kOtherSubclientGuid, {Volume("/other", 8)}),
                  BlockLevelJob(4, 0x42, kSubclientGuid, {Volume("/snapvol", 16)})});
        MarkSnapshot(s_index->Common(), 4);
    }

    // The 5 and the component "1" are fixed inputs that the builder hands on; the tests find them
    // again as item count and component id in the volume sizes.
    KeskError FormVolume(FSAppRestoreResponseFormatter& formatter, const std::string& path, BrowseData& item) {
        std::string component = "1";
        return formatter.FormVolRestoreResponseItem(m_view, Newest(path), 5, component, item);
    }

    // Relies on the order of the two flags: archive file type first, serialized job details
    // second. EXPECT_EQ doesn't stop the function, so the size is tested again before the index is
    // used, and a wrong count returns an empty message.
    static Dax::VolumeLevelSnapJobInfo JobInfoOf(const BrowseData& item) {
        Dax::VolumeLevelSnapJobInfo info;
        const Flags flags = AdditionalFlagsOf(item);
        EXPECT_EQ(flags.size(), 2u);
        if (flags.size() == 2) {
            EXPECT_EQ(info.unserialize(flags[1].second), 0);
        }
        return info;
    }

    // Keeps the order of the message, so an expected {1, 2} also checks that the full job comes
    // before its incremental.
    static std::vector<int64_t> JobsOf(const Dax::VolumeLevelSnapJobInfo& info) {
        std::vector<int64_t> jobs;
        for (const auto job : info.get(Dax::VolumeLevelSnapJobInfo::kSnapJobs)) {
            jobs.push_back(job.get(Dax::SnapJobDetails::kJobId));
        }
        return jobs;
    }
};

TEST_F(VolumeItemTest, AVolumeItemCarriesItsCycleSubclientAndSize) {
    // Same digits as kSubclientGuid but with dashes. The id 7 must come back in the job details,
    // which shows that the stored GUID was matched with the request's.
    m_request = IdxTest::RequestBuilder().Subclient("01234567-89ab-cdef-0123-456789abcdef", 0, 7).Get();
    FSAppRestoreResponseFormatter formatter('/', m_filters, false, &m_request);
    struct Case {
        const char* path;
        std::string type;
        int64_t size;
        std::vector<int64_t> jobs;
    };
    // The sizes work out to 4096 * 512 = 2097152 for /vol and 16 * 512 = 8192 for /snapvol. /plain
    // was backed up by job 1 alone and still lists jobs 1 and 2, because the list describes the
    // cycle and not the item.
    const Case cases[] = {
        // The latest cycle on media: the full job and the incremental after it.
        {"/vol", "0003", 4096 * 512, {1, 2}},
        // No block device in the metadata: the application size.
        {"/plain", "0003", 1000, {1, 2}},
        // On a snapshot: the snapshot's own cycle.
        {"/snapvol", "0004", 16 * 512, {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        VersionTableCursor& cursor = Newest(c.path);
        BrowseData item;
        KeskError err = FormVolume(formatter, c.path, item);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(item.get(BrowseData::kPath), c.path);
        EXPECT_EQ(item.get(BrowseData::kSize), c.size);
        EXPECT_EQ(item.get(BrowseData::kMtime), cursor.GetMtime());
        // The same word a folder gets, although the volumes were played as file items.
        EXPECT_EQ(RestoreFlagsOf(item), 4);
        const auto advanced = item.get(BrowseData::kAdvanced);
        // A volume is restored from several jobs, so the item names no single job or backup time;
        // the job list in the extended options takes their place.
        EXPECT_FALSE(advanced.has(BrowseDataAdvanced::kJobId));
        EXPECT_FALSE(advanced.has(BrowseDataAdvanced::kBackupTime));
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kVersionId), static_cast<int64_t>(cursor.GetVersionId()));
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kObjectGuid).size(), 32u);
        const Flags flags = AdditionalFlagsOf(item);
        ASSERT_EQ(KeysOf(flags), (std::vector<std::string>{RESTORE_AFILE_TYPES::KEY_NAME, "extdOptions"}));
        EXPECT_EQ(flags[0].second, c.type);
        const Dax::VolumeLevelSnapJobInfo info = JobInfoOf(item);
        EXPECT_EQ(info.get(Dax::VolumeLevelSnapJobInfo::kSubclientId), 7);
        EXPECT_EQ(JobsOf(info), c.jobs);
        const auto sizes = info.get(Dax::VolumeLevelSnapJobInfo::kVolumeSizes);
        ASSERT_EQ(sizes.size(), 1u);
        EXPECT_EQ(sizes[0].get(Dax::VolumeSizeInfo::kPath), c.path);
        // The size appears twice, on the item and in the job details, and the two must agree.
        EXPECT_EQ(sizes[0].get(Dax::VolumeSizeInfo::kSize), c.size);
        EXPECT_EQ(sizes[0].get(Dax::VolumeSizeInfo::kItemCount), 5);
        EXPECT_EQ(sizes[0].get(Dax::VolumeSizeInfo::kComponentId), "1");
    }
}

TEST_F(VolumeItemTest, AMatchedSubclientIsKeptAndAnUnmatchedOneIsNot) {
    m_request = IdxTest::RequestBuilder().Subclient("01234567-89ab-cdef-0123-456789abcdef", 0, 7).Get();
    // One formatter serves all four calls of this test, since what it remembers between items is
    // the thing under test.
    FSAppRestoreResponseFormatter formatter('/', m_filters, false, &m_request);
    BrowseData first;
    ASSERT_TRUE(FormVolume(formatter, "/vol", first).IsSuccess());
    EXPECT_EQ(JobInfoOf(first).get(Dax::VolumeLevelSnapJobInfo::kSubclientId), 7);
    BrowseData unmatched;
    ASSERT_TRUE(FormVolume(formatter, "/other", unmatched).IsSuccess());
    // No match gives id 0 and not an error; the item is still built with its own job list.
    EXPECT_EQ(JobInfoOf(unmatched).get(Dax::VolumeLevelSnapJobInfo::kSubclientId), 0);
    EXPECT_EQ(JobsOf(JobInfoOf(unmatched)), std::vector<int64_t>{3});

    // The list changes: the kept match still answers, the unmatched GUID is looked up again.
    m_request = IdxTest::RequestBuilder().Subclient(kOtherSubclientGuid, 0, 9).Get();
    BrowseData again;
    ASSERT_TRUE(FormVolume(formatter, "/vol", again).IsSuccess());
    // The request no longer lists this GUID, so 7 can only come from the match made in the first
    // call.
    EXPECT_EQ(JobInfoOf(again).get(Dax::VolumeLevelSnapJobInfo::kSubclientId), 7);
    BrowseData matched;
    ASSERT_TRUE(FormVolume(formatter, "/other", matched).IsSuccess());
    // The earlier miss wasn't remembered as 0: the lookup runs again and finds 9 in the new list.
    EXPECT_EQ(JobInfoOf(matched).get(Dax::VolumeLevelSnapJobInfo::kSubclientId), 9);
}

TEST_F(VolumeItemTest, AVolumeOfAnUnknownArchiveFileFails) {
    FSAppRestoreResponseFormatter formatter('/', m_filters, false, &m_request);
    // Calls the builder directly because FormVolume positions the cursor itself, which would undo
    // the changed archive file id.
    VersionTableCursor& cursor = Newest("/vol");
    cursor.SetAfileId(99999);
    std::string component = "1";
    BrowseData item;
    KeskError err = formatter.FormVolRestoreResponseItem(m_view, cursor, 5, component, item);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("Can't find afile info for afileId [99999]"), std::string::npos);
    // The archive file is looked up before the path is written, so a failed volume item stays
    // without one.
    EXPECT_FALSE(item.has(BrowseData::kPath));
}

}  // namespace
}  // namespace I2
