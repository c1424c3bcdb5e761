// Index commands as an action log carries them, played through the file-system application on a
// real index database: what each command type leaves in the index, item add (nodes, GUIDs,
// counters, orphaned data), queued deletes across components, archive-file information, and one
// job end to end through the playback driver.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ActionLogFixture.h"
#include "support/IndexHome.h"
#include "base/ConfigLoader.h"
#include "base/IdxUtils.h"
#include "base/KeskMD5.h"
#include "core/IdxUnixFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/ActionLogCommands.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/PendingJobWork.h"
#include "messages/MessageClasses.h"
#include "playback/ActionLogPlaybackDriver.h"
#include "playback/CommitExtentsInIndexBitmap.h"
#include "playback/FSItemRecords.h"

using namespace I2;
namespace Cmd = I2::ActionLogCommands;

namespace {

const char* kGroup = "bs1";
const char* kDbName = "db1";
const char* kOrphanGuid = "00112233445566778899aabbccddeeff";

class IndexCommandsTest : public ::testing::Test {
protected:
    // Table tests run SetUp once per case: each case gets an index home of its own.
    void SetUp() override {
        m_app.reset();
        m_home.reset();
        m_home.emplace("index-commands");
        m_counters = PlayBackDebugInfo();
        ASSERT_TRUE(m_home->CreateDatabase(kGroup, kDbName).IsSuccess());
        NewApp();
    }
    void TearDown() override {
        m_app.reset();
        m_home.reset();
    }

    // A fresh application on the database, playing for m_job (backup type as given).
    void NewApp(uint32_t backupType = 0x4) {
        m_app.reset();
        m_app = std::make_unique<IdxUnixFSApp>();
        ASSERT_TRUE(m_app->OpenDb(db_params_t(kGroup, kDbName), DBMODE_WRITE).IsSuccess());
        m_job.SetBkpType(backupType);
        m_app->SetJobInfoObject(&m_job);
        CommonView* common = nullptr;
        ASSERT_TRUE(m_app->OpenCommonView(common).IsSuccess());
        ASSERT_TRUE(common->GetOrCreateImage(1, 0, 0x2, 100, "", m_oldImage).IsSuccess());
        ASSERT_TRUE(common->GetOrCreateImage(7, 0, backupType, 200, "", m_image).IsSuccess());
        // The old job has ended: browse, and so a delete, counts its versions.
        ImageTableCursor* old = common->GetImageTable()->SearchByImageId(m_oldImage, kCompareExact);
        old->SetEndTime(150);
        ASSERT_EQ(old->UpdateRecord(), 0);
    }

    databrowse::DatabaseInfo Db(const std::string& view = "default", const std::string& component = "1") {
        databrowse::DatabaseInfo db;
        db.set(databrowse::DatabaseInfo::kDb, kDbName);
        db.set(databrowse::DatabaseInfo::kView, view);
        db.set(databrowse::DatabaseInfo::kComponent, component);
        return db;
    }

    KeskError Play(KeskMessageBase command, uint32_t image, const std::string& view = "default",
                   const std::string& component = "1") {
        Indexing::IdxCommand typed(command);
        databrowse::DatabaseInfo db = Db(view, component);
        KeskError err = m_app->PlayCommand(db, image, &typed, m_counters, "1");
        m_lastCommand = typed;
        return err;
    }
    // A log's commands and its end run in one store transaction, as the driver plays them.
    void BeginLog() { ASSERT_TRUE(View()->GetStore()->Begin().IsSuccess()); }
    KeskError EndOfLog(uint32_t image, const std::string& component = "1") {
        databrowse::DatabaseInfo db = Db("default", component);
        KeskError err = m_app->PlayPostLogFileCmds(image, db, m_counters);
        IndexStore* store = View()->GetStore();
        if (store->InTransaction()) {
            EXPECT_TRUE(store->Commit().IsSuccess());
        }
        return err;
    }
    // Adds path as of image in component (a folder when folder is true).
    void Add(const std::string& path, uint32_t image, bool folder = false, const std::string& component = "1",
             const std::string& versionGuid = "") {
        Cmd::FSItemSpec spec;
        spec.path = path;
        spec.flags = folder ? 0x1 : 0;
        spec.backupTime = image == m_oldImage ? 100 : 200;
        spec.versionGuid = versionGuid;
        ASSERT_TRUE(Play(Cmd::MakeAddItem(spec), image, "default", component).IsSuccess()) << path;
    }

    // The number of commands the job keeps in the index for its commit.
    size_t KeptForCommit() {
        std::vector<std::string> commands;
        EXPECT_TRUE(PendingJobWork::ReadCommands(*View()->GetStore(), m_job.GetIdentifier(), commands).IsSuccess());
        return commands.size();
    }

    FSView* View(const std::string& component = "1", const std::string& view = "default") {
        FSView* fsView = nullptr;
        EXPECT_TRUE(m_app->OpenFsView(view, component, fsView).IsSuccess());
        return fsView;
    }
    // The newest version of path in the component: its birth and death images; {0, 0} without one.
    std::pair<uint32_t, uint32_t> Newest(const std::string& path, const std::string& component = "1") {
        FSView* fsView = View(component);
        const uint32_t node = fsView->PathExists(path);
        if (node == 0) return {0, 0};
        VersionTableCursor* version = fsView->GetVersionTable()->SearchByNodeOrderBy(node, UINT64_MAX, kCompareNextDown);
        if (!version->IsOK() || version->GetNodeId() != node) return {0, 0};
        return {version->GetBirthImage(), version->GetDeathImage()};
    }
    // Live versions of path (not dead) in the component.
    int LiveVersions(const std::string& path, const std::string& component = "1") {
        FSView* fsView = View(component);
        const uint32_t node = fsView->PathExists(path);
        int live = 0;
        auto cursor = fsView->GetVersionTable()->NewCursor();
        fsView->GetVersionTable()->Search(*cursor, VersionTable::kByNodeOrderBy, {node}, kCompareFirstPart);
        for (; node != 0 && cursor->IsOK() && cursor->GetNodeId() == node; (*cursor)++) {
            if (cursor->GetDeathImage() == 0) ++live;
        }
        return live;
    }
    // The 16 bytes of the object GUID of path, as this case-sensitive application derives it.
    static std::string PathGuid(const std::string& path) {
        return FSItemRecords::GuidBytes(FSItemRecords::ObjectGuidOf(path, true, '/'));
    }
    Indexing::FSItem::CRef LastFSItem() {
        return Indexing::IdxCommand::CRef(m_lastCommand).get(Indexing::IdxCommand::kItem).get(Indexing::IdxItem::kFsItem);
    }

    std::optional<IdxTest::IndexHome> m_home;
    BackupJobInfo m_job{"job-7", kGroup, kDbName, 7};
    std::unique_ptr<IdxUnixFSApp> m_app;
    uint32_t m_oldImage = 0;
    uint32_t m_image = 0;
    PlayBackDebugInfo m_counters;
    KeskMessageBase m_lastCommand;
};

// ---- Command types: what each leaves in the index.

struct CommandCase {
    const char* name;
    KeskMessageBase (*command)();
    int errNo;
    int versionsOfFile;  // versions of "/d/f" afterwards (it starts with one of the old image)
    int afiles;          // archive-file rows afterwards
    size_t kept;         // commands kept for the job commit
    uint32_t fileDeathImageIsNew;
};

Cmd::AfileInfoSpec Afile(int64_t number, int64_t offset = -1) {
    Cmd::AfileInfoSpec spec;
    spec.archiveFileNumber = number;
    spec.validOffset = offset;
    return spec;
}
Cmd::FSItemSpec FileItem(const std::string& path) {
    Cmd::FSItemSpec spec;
    spec.path = path;
    spec.backupTime = 200;
    spec.archiveFileNumber = 5;
    return spec;
}

const CommandCase kCommandCases[] = {
    {"add item", [] { return Cmd::MakeAddItem(FileItem("/d/f")); }, 0, 2, 1, 0, 0},
    {"delete item", [] { return Cmd::MakeDeleteByPath("/d/f", 200); }, 0, 1, 0, 0, 1},
    {"afile information (3)", [] { return Cmd::MakeAfileInfo(3, Afile(9)); }, 0, 1, 1, 0, 0},
    {"afile commit of an unknown afile (4)", [] { return Cmd::MakeAfileInfo(4, Afile(9, 50)); }, 1001, 1, 0, 0, 0},
    {"afile update of an unknown afile (7)", [] { return Cmd::MakeAfileInfo(7, Afile(9, 50)); }, 1001, 1, 0, 0, 0},
    {"copy of selected children (6)",
     [] {
         Cmd::CopySpec copy;
         copy.criteria.push_back(Indexing::IdxCommandCopyChildren());
         return Cmd::MakeCopySelectedChildren(copy);
     },
     0, 1, 0, 1, 0},
    {"type 1", [] { return Cmd::MakeCommandOfType(1); }, 0, 1, 0, 0, 0},
    {"type 5", [] { return Cmd::MakeCommandOfType(5); }, 0, 1, 0, 0, 0},
    {"type 8", [] { return Cmd::MakeCommandOfType(8); }, 0, 1, 0, 0, 0},
    {"type -1", [] { return Cmd::MakeCommandOfType(-1); }, 0, 1, 0, 0, 0},
};

TEST_F(IndexCommandsTest, EachCommandTypeLeavesItsRowsInTheIndex) {
    for (const CommandCase& c : kCommandCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        FSView* fsView = View();
        uint32_t node = 0, parent = 0;
        bool isNew = false;
        ASSERT_TRUE(fsView->AddNode(m_oldImage, 0, 100, "/d/f", "", "", "", "", '/', true, false, node, parent, isNew)
                        .IsSuccess());
        FSVersionItem old;
        old.backupTime = 100;
        ASSERT_TRUE(fsView->AddVersionWithNodeLock(m_oldImage, 0, node, parent, "f", old, false, false, true).IsSuccess());
        const uint64_t afilesBefore = View()->GetCommonView()->GetArchiveFileTable()->GetRecordCount();
        const size_t keptBefore = KeptForCommit();

        KeskError err = Play(c.command(), m_image);
        EXPECT_EQ(err.GetErrNo(), c.errNo) << err.GetText();
        ASSERT_TRUE(EndOfLog(m_image).IsSuccess());

        EXPECT_EQ(View()->GetNumVersions(), static_cast<uint64_t>(c.versionsOfFile));
        EXPECT_EQ(View()->GetCommonView()->GetArchiveFileTable()->GetRecordCount() - afilesBefore,
                  static_cast<uint64_t>(c.afiles));
        EXPECT_EQ(KeptForCommit() - keptBefore, c.kept);
        EXPECT_EQ(Newest("/d/f").second, c.fileDeathImageIsNew ? m_image : 0u);
        TearDown();
    }
}

// ---- Item add.

struct AddCase {
    const char* name;
    std::string path;
    bool folder;
    bool existsBefore;
    const char* view;
    uint32_t backupType;
    uint32_t added, modified;
    std::string storedPath, parentPath;  // parentPath "" : no parent GUID
};

const AddCase kAddCases[] = {
    {"new file", "/d/f", false, false, "default", 0x4, 1, 0, "/d/f", "/d"},
    {"existing file", "/d/f", false, true, "default", 0x4, 0, 1, "/d/f", "/d"},
    {"new folder, trailing delimiter", "/d/sub/", true, false, "default", 0x4, 1, 0, "/d/sub", "/d"},
    {"existing folder", "/d", true, true, "default", 0x4, 0, 0, "/d", "/"},
    {"existing file of a synthetic full", "/d/f", false, true, "default", 0x8, 0, 0, "/d/f", "/d"},
    {"root", "/", true, false, "default", 0x4, 1, 0, "/", ""},
    {"path without a parent", "top", false, false, "default", 0x4, 1, 0, "top", "/"},
    {"secondary view", "/d/f", false, false, "[System State]", 0x4, 0, 0, "/d/f", "/d"},
};

TEST_F(IndexCommandsTest, ItemAddMakesNodesAndVersionsWithTheirGuidsAndCounts) {
    for (const AddCase& c : kAddCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        NewApp(c.backupType);
        if (c.existsBefore) {
            Cmd::FSItemSpec first;
            first.path = c.path;
            first.flags = c.folder ? 1 : 0;
            ASSERT_TRUE(Play(Cmd::MakeAddItem(first), m_oldImage, c.view).IsSuccess());
            m_counters = PlayBackDebugInfo();
        }
        Cmd::FSItemSpec spec = FileItem(c.path);
        spec.flags = c.folder ? 1 : 0;
        spec.versionGuid = "trox_" + std::string(kOrphanGuid);
        KeskError err = Play(Cmd::MakeAddItem(spec), m_image, c.view);
        ASSERT_TRUE(err.IsSuccess()) << err.GetText();

        EXPECT_EQ(m_counters.addItemCommands, 1u);
        EXPECT_EQ(m_counters.addedFiles, c.added);
        EXPECT_EQ(m_counters.modifiedFiles, c.modified);
        EXPECT_EQ(LastFSItem().get(Indexing::FSItem::kPath), c.storedPath);

        FSView* fsView = View("1", c.view);
        const uint32_t node = fsView->PathExists(c.storedPath);
        ASSERT_NE(node, 0u);
        EXPECT_EQ(fsView->IsFolder(node), c.folder);
        // The item carried no GUIDs: the store finds the node, and its folder's, by the GUIDs of
        // their paths.
        EXPECT_EQ(fsView->NodeExists(PathGuid(c.storedPath).data()), node);
        if (!c.parentPath.empty()) {
            EXPECT_EQ(fsView->NodeExists(PathGuid(c.parentPath).data()), fsView->DirectoryExists(c.parentPath));
        }
        VersionTableCursor* version = fsView->GetVersionTable()->SearchByVersionGuid(
            FSItemRecords::GuidBytes(kOrphanGuid).data(), 16, kCompareExact);
        ASSERT_TRUE(version->IsOK());
        EXPECT_EQ(version->GetNodeId(), node);
        EXPECT_EQ(version->GetBirthImage(), m_image);
        TearDown();
    }
}

TEST_F(IndexCommandsTest, ASyntheticFullItemWithoutGuidsTakesThemFromTheVersionItCarriesOn) {
    Add("/d", m_oldImage, true);
    Add("/d/f", m_oldImage, false, "1", kOrphanGuid);
    Indexing::FSItem item(Cmd::MakeFSItem(FileItem("/elsewhere/f")));
    item.set(Indexing::FSItem::kVersionGuid, "trox_" + std::string(kOrphanGuid));
    ASSERT_TRUE(m_app->CheckAndSetMissingGuidsForItem(item, View()).IsSuccess());
    EXPECT_EQ(item.get(Indexing::FSItem::kObjectGuid), FSItemRecords::ObjectGuidOf("/d/f", true, '/'));
    EXPECT_EQ(item.get(Indexing::FSItem::kParentGuid), FSItemRecords::ObjectGuidOf("/d", true, '/'));

    // One GUID given: nothing is looked up.
    Indexing::FSItem partial(Cmd::MakeFSItem(FileItem("/elsewhere/f")));
    partial.set(Indexing::FSItem::kParentGuid, "given");
    ASSERT_TRUE(m_app->CheckAndSetMissingGuidsForItem(partial, View()).IsSuccess());
    EXPECT_EQ(partial.get(Indexing::FSItem::kObjectGuid), "");
}

// Folders first seen as ancestors of an item are found by their object GUID like any other, and a
// GUID an item carries is kept.
TEST_F(IndexCommandsTest, ImplicitFoldersAndCarriedGuidsAreFoundByObjectGuid) {
    Add("/a/b/c/f", m_oldImage);
    FSView* fsView = View();
    for (const char* folder : {"/", "/a", "/a/b", "/a/b/c"}) {
        SCOPED_TRACE(folder);
        const uint32_t node = fsView->DirectoryExists(folder);
        ASSERT_NE(node, 0u);
        const std::string guid = FSItemRecords::GuidBytes(FSItemRecords::ObjectGuidOf(folder, true, '/'));
        EXPECT_EQ(fsView->NodeExists(guid.data()), node);
    }
    // The file's parent GUID names the implicit folder's node.
    VersionTableCursor* file = fsView->GetVersionTable()->SearchByNodeOrderBy(fsView->PathExists("/a/b/c/f"),
                                                                              UINT64_MAX, kCompareNextDown);
    ASSERT_TRUE(file->IsOK());
    EXPECT_EQ(file->GetParentId(), fsView->DirectoryExists("/a/b/c"));

    // GUIDs an item carries (from the agent, or from the lookup of a synthetic full) are stored as
    // they are; only a missing one is derived from the path.
    Cmd::FSItemSpec carried = FileItem("/elsewhere/g");
    carried.objectGuid = kOrphanGuid;
    ASSERT_TRUE(Play(Cmd::MakeAddItem(carried), m_image).IsSuccess());
    EXPECT_EQ(fsView->NodeExists(FSItemRecords::GuidBytes(kOrphanGuid).data()), fsView->PathExists("/elsewhere/g"));
    EXPECT_EQ(fsView->NodeExists(PathGuid("/elsewhere").data()), fsView->DirectoryExists("/elsewhere"));
}

TEST_F(IndexCommandsTest, AVersionTheStoreRefusesFailsTheCommandAndLeavesTheDatabaseOpen) {
    Add("/d/f", m_oldImage, false, "1", kOrphanGuid);
    Cmd::FSItemSpec again = FileItem("/d/g");
    again.versionGuid = kOrphanGuid;  // the store refuses a second version with this GUID (1012)
    KeskError err = Play(Cmd::MakeAddItem(again), m_image);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.GetText().find("Can't add version record for node"), std::string::npos) << err.GetText();
    DbCache* cache = nullptr;
    EXPECT_TRUE(IdxCTreeDbManager::Instance()->GetDbCache(db_params_t(kGroup, kDbName), cache).IsSuccess());
    Add("/d/h", m_image);  // the same application goes on playing
    EXPECT_NE(View()->PathExists("/d/h"), 0u);
}

TEST_F(IndexCommandsTest, AStubItemMarksTheBackupSetAsHoldingStubs) {
    Cmd::FSItemSpec stub = FileItem("/d/stub");
    stub.flags = 0x200;
    ASSERT_TRUE(Play(Cmd::MakeAddItem(stub), m_image).IsSuccess());
    DbCache* cache = nullptr;
    ASSERT_TRUE(IdxCTreeDbManager::Instance()->GetDbCache(db_params_t(kGroup, kDbName), cache).IsSuccess());
    EXPECT_EQ(cache->GetStubPresentStatus(), 1);
}

// ---- File-change-time promotion.

TEST_F(IndexCommandsTest, TheFileChangeTimeMovesIntoTheItemAndEmptiedMetadataGoes) {
    struct Case {
        const char* name;
        bool linkTarget, mime;
        bool metadataKept, indexingKept;
    } cases[] = {
        {"only the change time", false, false, false, false},
        {"another indexing field", true, false, true, true},
        {"another metadata part", false, true, true, false},
    };
    // Prepared as it was read (PrepareCommand, as the log reader does) or not: the same item.
    for (bool prepared : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (prepared ? ", prepared first" : ""));
            Cmd::MetadataSpec metadata;
            metadata.fileChangeTime = 4242;
            if (c.linkTarget) metadata.linkTarget = "/target";
            metadata.mimeChanged = c.mime;
            const std::string path = std::string("/p/") + c.name + (prepared ? "/prepared" : "");
            KeskMessageBase command = Cmd::MakeAddItem(FileItem(path), &metadata);
            if (prepared) {
                PreparedCommand record;
                m_app->PrepareCommand(Indexing::StreamInfo(), command, record);
                const auto item = Indexing::IdxCommand::CRef(command).get(Indexing::IdxCommand::kItem);
                EXPECT_EQ(item.get(Indexing::IdxItem::kFsItem).get(Indexing::FSItem::kChangeTime), 4242);
                EXPECT_EQ(item.has(Indexing::IdxItem::kMetadata), c.metadataKept);
            }
            ASSERT_TRUE(Play(command, m_image).IsSuccess());
            const auto item = Indexing::IdxCommand::CRef(m_lastCommand).get(Indexing::IdxCommand::kItem);
            EXPECT_EQ(LastFSItem().get(Indexing::FSItem::kChangeTime), 4242);
            EXPECT_EQ(item.has(Indexing::IdxItem::kMetadata), c.metadataKept);
            EXPECT_EQ(item.get(Indexing::IdxItem::kMetadata).has(IdxMetadata::IdxMetaData::kIndexing),
                      c.indexingKept);
        }
    }
}

// Preparing reads an item's add command only: other commands, and an add without an item, are left
// exactly as they came.
TEST_F(IndexCommandsTest, PreparingLeavesEveryCommandButAnItemsAddAsItCame) {
    Cmd::MetadataSpec metadata;
    metadata.fileChangeTime = 4242;
    const KeskMessageBase add = Cmd::MakeAddItem(FileItem("/p/x"), &metadata);
    KeskMessageBase deleteWithMetadata = Cmd::MakeDeleteByPath("/p/gone");
    Indexing::IdxCommand::Ref(deleteWithMetadata)
        .edit(Indexing::IdxCommand::kItem)
        .set(Indexing::IdxItem::kMetadata,
             Indexing::IdxCommand::CRef(add).get(Indexing::IdxCommand::kItem).get(Indexing::IdxItem::kMetadata));
    KeskMessageBase addWithoutItem = add;
    Indexing::IdxCommand::Ref(addWithoutItem).clear(Indexing::IdxCommand::kItem);
    for (const KeskMessageBase& original : {deleteWithMetadata, addWithoutItem}) {
        KeskMessageBase command = original;
        PreparedCommand record;
        m_app->PrepareCommand(Indexing::StreamInfo(), command, record);
        EXPECT_FALSE(record.hasPathDigest || record.hasVersionGuid);
        EXPECT_TRUE(command == original) << command.AsString();
    }
}

// The digests an item's preparation works out ahead (on the log reader's thread) serve its add only
// where the item is played exactly as it was prepared: a command changed after its preparation, a
// log that names another job than the image's, or another application's rule each get the GUIDs
// of what is played. The item carries the version GUID its preparation derived: a prepared value
// taken for the wrong inputs would store the node or version under a GUID no lookup finds.
TEST_F(IndexCommandsTest, APreparedItemsDigestsServeOnlyTheItemAsItIsPlayed) {
    using FSItem = Indexing::FSItem;
    struct Case {
        const char* name;
        uint64_t streamJob;  // the job the log's header names; the image's job is 7
        bool foldedRule;     // prepared under a case-folding rule
        std::function<void(FSItem::Ref)> change;  // done to the command after its preparation
    };
    const Case cases[] = {
        {"played as prepared", 7, false, [](FSItem::Ref) {}},
        {"another path", 7, false, [](FSItem::Ref item) { item.set(FSItem::kPath, "/p/Other"); }},
        {"another modification time", 7, false, [](FSItem::Ref item) { item.set(FSItem::kMtime, 1234); }},
        {"another size", 7, false, [](FSItem::Ref item) { item.set(FSItem::kSize, 99); }},
        {"another flag word", 7, false,
         [](FSItem::Ref item) { item.set(FSItem::kVersionGuid, "trox_" + item.get(FSItem::kVersionGuid)); }},
        {"a log of another job", 8, false, [](FSItem::Ref) {}},
        {"a case-folding rule", 7, true, [](FSItem::Ref) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Add("/p", m_image, true);
        Cmd::FSItemSpec spec = FileItem("/p/Item");
        spec.modTime = 1000;
        spec.appSize = 4096;
        spec.versionGuid = kOrphanGuid;  // a GUID of no derivation, until the prepared one replaces it
        KeskMessageBase command = Cmd::MakeAddItem(spec);
        FSItem::Ref item =
            Indexing::IdxCommand::Ref(command).edit(Indexing::IdxCommand::kItem).edit(Indexing::IdxItem::kFsItem);

        Indexing::StreamInfo stream;
        stream.set(Indexing::StreamInfo::kJob, static_cast<int64_t>(c.streamJob));
        PreparedCommand record;
        if (c.foldedRule) {
            FSItemRecords::PrepareItemDigests(item, false, '/', c.streamJob, record);
        } else {
            m_app->PrepareCommand(stream, command, record);
        }
        ASSERT_TRUE(record.hasPathDigest && record.hasVersionGuid);
        const std::string carried = FSItemRecords::GuidText(
            std::string(reinterpret_cast<const char*>(record.versionGuid.data()), record.versionGuid.size()));
        // What the agent sends for the item as prepared: the preparation derives the same.
        std::string agents;
        Utils::GetVersionGuid("/p/Item", "", 1000, c.streamJob, 4096, 0, false, '/', agents, 0);
        EXPECT_EQ(agents, carried);
        item.set(FSItem::kVersionGuid, carried);
        c.change(item);
        const std::string played = item.get(FSItem::kPath);

        FSItemRecords::OfferPreparedDigests(record);  // as the player does before each command
        ASSERT_TRUE(Play(command, m_image).IsSuccess());
        // The next command's record takes the place of this one's, as it does on the player: the
        // rows are read as any later reader derives them.
        PreparedCommand next;
        FSItemRecords::PrepareItemDigests(Indexing::FSItem::CRef(Cmd::MakeFSItem(FileItem("/p/next"))), true, '/',
                                          c.streamJob, next);
        FSItemRecords::OfferPreparedDigests(next);
        FSView* fsView = View();
        const uint32_t node = fsView->PathExists(played);
        ASSERT_NE(node, 0u);
        EXPECT_EQ(fsView->NodeExists(PathGuid(played).data()), node);
        VersionTableCursor* version = fsView->GetVersionTable()->SearchByVersionGuid(
            FSItemRecords::GuidBytes(carried).data(), 16, kCompareExact);
        EXPECT_TRUE(version->IsOK());
        if (version->IsOK()) {
            EXPECT_EQ(version->GetNodeId(), node);
        }
        TearDown();
    }
}

// An item's preparation works out its folder's digest too, which serves the folder the item's add
// makes (an item of a folder not yet in the index) only where the item is played in that folder
// under the rule it was prepared with. A digest taken for another folder or rule would store the
// folder under a GUID no lookup of its path finds.
TEST_F(IndexCommandsTest, APreparedFolderDigestServesOnlyTheFolderTheItemIsPlayedIn) {
    struct Case {
        const char* name;
        const char* prepared;  // the item's path when prepared
        const char* played;    // its path when played
        bool foldedRule;       // prepared under a case-folding rule
        bool offered;          // whether the preparation has a folder digest to offer
    };
    const Case cases[] = {
        {"played as prepared", "/q1/Item", "/q1/Item", false, true},
        {"a folder below folders", "/q2/r/s/Item", "/q2/r/s/Item", false, true},
        {"an item of the folder prepared last", "/q2/r/s/Next", "/q2/r/s/Next", false, false},
        {"moved to another folder", "/q3/Item", "/s3/Item", false, true},
        {"a case-folding rule", "/Q4/Item", "/Q4/Item", true, true},
        {"an item at the top", "/Item5", "/Item5", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        KeskMessageBase command = Cmd::MakeAddItem(FileItem(c.prepared));
        Indexing::FSItem::Ref item =
            Indexing::IdxCommand::Ref(command).edit(Indexing::IdxCommand::kItem).edit(Indexing::IdxItem::kFsItem);
        Indexing::StreamInfo stream;
        stream.set(Indexing::StreamInfo::kJob, int64_t{7});
        PreparedCommand record;
        if (c.foldedRule) {
            FSItemRecords::PrepareItemDigests(item, false, '/', 7, record);
        } else {
            m_app->PrepareCommand(stream, command, record);
        }
        EXPECT_EQ(record.hasFolderDigest, c.offered);
        item.set(Indexing::FSItem::kPath, c.played);
        FSItemRecords::OfferPreparedDigests(record);  // as the player does before each command
        ASSERT_TRUE(Play(command, m_image).IsSuccess());

        const std::string played = c.played;
        const std::string folder = played.substr(0, std::max<size_t>(played.rfind('/'), 1));
        const uint32_t node = View()->PathExists(folder);
        ASSERT_NE(node, 0u);
        // The GUID the folder's path gives, worked out here apart from every digest offered.
        const KeskMD5::Digest digest = KeskMD5::Of(folder);
        EXPECT_EQ(View()->NodeExists(reinterpret_cast<const char*>(digest.data())), node);
        EXPECT_NE(View()->PathExists(played), 0u);
        TearDown();
    }
}

// An item's preparation splits its path into folder and name for its add, which takes the split
// only for the path it plays: a split taken for another path would file the item under another
// folder or name.
TEST_F(IndexCommandsTest, APreparedPathSplitServesOnlyThePathTheItemIsPlayedAt) {
    struct Case {
        const char* name;
        const char* prepared;  // the path of the command prepared
        const char* played;    // the path of the command played with that record
        const char* base;      // the node's name
        const char* folder;    // the path of the node's parent
    };
    const Case cases[] = {
        {"played as prepared", "/t1/d/Item", "/t1/d/Item", "Item", "/t1/d"},
        {"moved after preparing", "/t2/Item", "/u2/Other", "Other", "/u2"},
        {"an item at the top", "/Top3", "/Top3", "Top3", "/"},
        {"a path with a trailing delimiter", "/t4/dir//", "/t4/dir//", "dir", "/t4"},
        {"another item's record", "/t5/a/Item", "/t5/b/Thing", "Thing", "/t5/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeskMessageBase prepared = Cmd::MakeAddItem(FileItem(c.prepared));
        PreparedCommand record;
        m_app->PrepareCommand(Indexing::StreamInfo(), prepared, record);
        ASSERT_TRUE(record.hasPathSplit);
        {
            FSItemRecords::PreparedItemOffer offer(record);  // as the player does around each command
            ASSERT_TRUE(Play(Cmd::MakeAddItem(FileItem(c.played)), m_image).IsSuccess());
        }
        const std::string played = Utils::FixPath(c.played, '/');
        const uint32_t node = View()->PathExists(played);
        ASSERT_NE(node, 0u);
        NodeTableCursor* row = View()->GetNodeTable()->SearchByNodeId(node, kCompareExact);
        ASSERT_TRUE(row->IsOK());
        EXPECT_EQ(row->GetName(), c.base);
        EXPECT_EQ(row->GetParentId(), View()->PathExists(c.folder));
        if (std::string(c.played) != c.prepared) {
            EXPECT_EQ(View()->PathExists(c.prepared), 0u);
        }
    }
}

// The record offered while an item plays answers the object GUID of its path only for that path
// under the rule it was prepared with: a digest taken for another path or rule would store the node
// under a GUID no lookup of its path finds.
TEST_F(IndexCommandsTest, AnOfferedRecordsPathDigestServesOnlyItsPathUnderItsRule) {
    struct Case {
        const char* name;
        const char* prepared;  // the path of the command prepared
        const char* played;    // the path of the command played with that record
        bool foldedRule;       // prepared under a case-folding rule
    };
    const Case cases[] = {
        {"played as prepared", "/g1/Item", "/g1/Item", false},
        {"moved after preparing", "/g2/Item", "/h2/Item", false},
        {"prepared under a case-folding rule", "/g3/Item", "/g3/Item", true},
        {"another item's record", "/g4/a/Item", "/g4/b/Item", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeskMessageBase prepared = Cmd::MakeAddItem(FileItem(c.prepared));
        PreparedCommand record;
        if (c.foldedRule) {
            FSItemRecords::PrepareItemDigests(
                Indexing::IdxCommand::CRef(prepared).get(Indexing::IdxCommand::kItem).get(Indexing::IdxItem::kFsItem),
                false, '/', 0, record);
        } else {
            m_app->PrepareCommand(Indexing::StreamInfo(), prepared, record);
        }
        {
            FSItemRecords::PreparedItemOffer offer(record);  // as the player does around each command
            ASSERT_TRUE(Play(Cmd::MakeAddItem(FileItem(c.played)), m_image).IsSuccess());
        }
        const uint32_t node = View()->PathExists(c.played);
        ASSERT_NE(node, 0u);
        // The GUID the path gives, worked out apart from every digest offered.
        const KeskMD5::Digest digest = KeskMD5::Of(std::string(c.played));
        EXPECT_EQ(View()->NodeExists(reinterpret_cast<const char*>(digest.data())), node);
    }
}

// An item's metadata is written on the log reader's thread, but for its security record, whose
// SIDs the player turns into ACL ids. Played with its record (one the reader filled for another
// command before, as it reuses them), the row holds the bytes an unprepared play of the same
// command stores: whatever changed after the preparation, and whichever record is offered, a
// stale or wrongly taken form would store another item's metadata or the SIDs themselves.
TEST_F(IndexCommandsTest, APreparedItemsMetadataIsStoredAsAnUnpreparedPlayStoresIt) {
    using Item = Indexing::IdxItem;
    Cmd::MetadataSpec plain;
    plain.linkTarget = "/target";
    plain.fileAttributes = 0100644;
    Cmd::MetadataSpec sids = plain;
    sids.securityText = "S-1-22-1-1000:A:110;S-1-22-2-100:A:100";
    Cmd::MetadataSpec ids = plain;
    ids.securityText = "1000:A:110";
    Cmd::MetadataSpec other;
    other.linkTarget = "/another/target";
    other.securityText = "S-1-1-0:A:111";
    const auto noChange = [](Item::Ref) {};
    const auto setText = [](Item::Ref item) {
        item.edit(Item::kMetadata)
            .edit(IdxMetadata::IdxMetaData::kSecurity)
            .set(IdxMetadata::SecurityMetadata::kSecurity, "S-1-22-1-1001:A:111");
    };
    const Item reference(Indexing::IdxCommand::CRef(Cmd::MakeAddItem(FileItem("/x"), &sids)).get(Indexing::IdxCommand::kItem));
    struct Case {
        const char* name;
        std::optional<Cmd::MetadataSpec> metadata;
        std::function<void(Item::Ref)> change;  // done to the command after its preparation
        bool offerAnothersRecord;               // the record offered was made for another item
    };
    const Case cases[] = {
        {"no metadata", std::nullopt, noChange, false},
        {"metadata without a security record", plain, noChange, false},
        {"a security record of SIDs", sids, noChange, false},
        {"a security record of ids", ids, noChange, false},
        {"a security text changed after preparing", sids, setText, false},
        {"a security record dropped after preparing", sids,
         [](Item::Ref item) { item.edit(Item::kMetadata).clear(IdxMetadata::IdxMetaData::kSecurity); }, false},
        {"metadata dropped after preparing", sids, [](Item::Ref item) { item.clear(Item::kMetadata); }, false},
        {"metadata given after preparing", std::nullopt,
         [&](Item::Ref item) { item.set(Item::kMetadata, reference.get(Item::kMetadata)); }, false},
        {"another item's record", sids, noChange, true},
    };
    // The metadata row of path's newest version; empty for none, which its flags must say too.
    auto stored = [this](const std::string& path) {
        FSView* fsView = View();
        VersionTableCursor* version =
            fsView->GetVersionTable()->SearchByNodeOrderBy(fsView->PathExists(path), UINT64_MAX, kCompareNextDown);
        EXPECT_TRUE(version->IsOK()) << path;
        if (!version->IsOK()) return std::string("no version");
        const bool flagged = (version->GetIdxFlags() & VersionFlags::kIdxMetadata) != 0;
        std::string metadata;
        const KeskError err = fsView->GetMetaDataVal(version->GetVersionId(), metadata);
        EXPECT_EQ(err.IsSuccess(), flagged) << path << " " << err.GetText();
        return metadata;
    };
    PreparedCommand record;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto command = [&](const std::string& path) {
            KeskMessageBase made = c.metadata ? Cmd::MakeAddItem(FileItem(path), &*c.metadata) : Cmd::MakeAddItem(FileItem(path));
            return made;
        };
        const std::string folder = std::string("/meta/") + c.name;
        KeskMessageBase unprepared = command(folder + "/unprepared");
        c.change(Indexing::IdxCommand::Ref(unprepared).edit(Indexing::IdxCommand::kItem));
        ASSERT_TRUE(Play(unprepared, m_image).IsSuccess());

        // The record served an item of other metadata before.
        KeskMessageBase before = Cmd::MakeAddItem(FileItem(folder + "/before"), &other);
        m_app->PrepareCommand(Indexing::StreamInfo(), before, record);
        ASSERT_TRUE(record.hasMetadataBytes);
        KeskMessageBase prepared = command(folder + "/prepared");
        if (!c.offerAnothersRecord) m_app->PrepareCommand(Indexing::StreamInfo(), prepared, record);
        c.change(Indexing::IdxCommand::Ref(prepared).edit(Indexing::IdxCommand::kItem));
        {
            FSItemRecords::PreparedItemOffer offer(record);  // as the player does around each command
            ASSERT_TRUE(Play(prepared, m_image).IsSuccess());
        }
        EXPECT_EQ(stored(folder + "/prepared"), stored(folder + "/unprepared"));
    }
    // The rewritten text is what the rows hold, not the SIDs the item came with.
    IdxMetadata::IdxMetaData read;
    const std::string bytes = stored("/meta/a security record of SIDs/prepared");
    ASSERT_EQ(read.UnserializeBinary(bytes.data(), bytes.size()), 0);
    uint32_t id = 0;
    ASSERT_TRUE(View()->GetCommonView()->LookUpAclId("S-1-22-1-1000", id).IsSuccess());
    EXPECT_EQ(std::string(read.get(IdxMetadata::IdxMetaData::kSecurity).get(IdxMetadata::SecurityMetadata::kSecurity))
                  .rfind(std::to_string(id) + ":A:110;", 0),
              0u);
}

// ---- Security texts.

// Each SID an entry names is stored as its ACL id; anything else in the text stays as it was.
TEST_F(IndexCommandsTest, ASecurityTextKeepsItsEntriesWithEachSidReplacedByItsAclId) {
    struct Case {
        const char* name;
        const char* sent;
        const char* stored;  // {SID} stands for the ACL id of SID
    } cases[] = {
        {"entries of SIDs", "S-1-22-1-0:A:rwx;S-1-1-0:D:r--", "{S-1-22-1-0}:A:rwx;{S-1-1-0}:D:r--"},
        {"ids already", "1000:A:rwx;-5:D:r", "1000:A:rwx;-5:D:r"},
        {"a SID with a colon in it", "S-1-5:x:A:r", "{S-1-5:x}:A:r"},
        {"no entries", "garbage;:A:r;S:r", "garbage;:A:r;S:r"},
        {"empty entries", ";S-1-1-0:A:r;;", ";{S-1-1-0}:A:r;;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cmd::MetadataSpec metadata;
        metadata.securityText = c.sent;
        ASSERT_TRUE(Play(Cmd::MakeAddItem(FileItem(std::string("/s/") + c.name), &metadata), m_image).IsSuccess());
        std::string expected = c.stored;
        for (size_t open = expected.find('{'); open != std::string::npos; open = expected.find('{')) {
            const size_t close = expected.find('}', open);
            uint32_t id = 0;
            ASSERT_TRUE(View()->GetCommonView()->LookUpAclId(expected.substr(open + 1, close - open - 1), id).IsSuccess());
            expected.replace(open, close - open + 1, std::to_string(id));
        }
        const auto item = Indexing::IdxCommand::CRef(m_lastCommand).get(Indexing::IdxCommand::kItem);
        EXPECT_EQ(item.get(Indexing::IdxItem::kMetadata)
                      .get(IdxMetadata::IdxMetaData::kSecurity)
                      .get(IdxMetadata::SecurityMetadata::kSecurity),
                  expected);
    }
}

// Items of one text store the same rewrite, also where another text comes between (a folder's
// among its files'); after a rollback freed the ids they named, each text is rewritten with its
// SIDs' ids as they are now, not another name's.
TEST_F(IndexCommandsTest, ASecurityTextMetAgainNamesTheAclIdsItsSidsHaveNow) {
    const std::string sid = "S-1-22-1-1000";
    Cmd::MetadataSpec metadata;
    metadata.securityText = sid + ":A:rwx";
    const std::string folderSid = "S-1-22-1-1001";
    Cmd::MetadataSpec folderMetadata;
    folderMetadata.securityText = folderSid + ":A:r-x";
    auto storedText = [this] {
        return std::string(Indexing::IdxCommand::CRef(m_lastCommand)
                               .get(Indexing::IdxCommand::kItem)
                               .get(Indexing::IdxItem::kMetadata)
                               .get(IdxMetadata::IdxMetaData::kSecurity)
                               .get(IdxMetadata::SecurityMetadata::kSecurity));
    };
    auto idNow = [this](const std::string& of) {
        uint32_t id = 0;
        EXPECT_TRUE(View()->GetCommonView()->LookUpAclId(of, id).IsSuccess()) << of;
        return id;
    };

    BeginLog();
    ASSERT_TRUE(Play(Cmd::MakeAddItem(FileItem("/acl/a"), &metadata), m_image).IsSuccess());
    const std::string first = storedText();
    EXPECT_EQ(first, std::to_string(idNow(sid)) + ":A:rwx");
    ASSERT_TRUE(Play(Cmd::MakeAddItem(FileItem("/acl/b"), &metadata), m_image).IsSuccess());
    EXPECT_EQ(storedText(), first);
    ASSERT_TRUE(Play(Cmd::MakeAddItem(FileItem("/acl/d"), &folderMetadata), m_image).IsSuccess());
    const std::string folderFirst = storedText();
    EXPECT_EQ(folderFirst, std::to_string(idNow(folderSid)) + ":A:r-x");
    ASSERT_TRUE(Play(Cmd::MakeAddItem(FileItem("/acl/d/e"), &metadata), m_image).IsSuccess());
    EXPECT_EQ(storedText(), first);
    ASSERT_TRUE(Play(Cmd::MakeAddItem(FileItem("/acl/d/f"), &folderMetadata), m_image).IsSuccess());
    EXPECT_EQ(storedText(), folderFirst);
    ASSERT_TRUE(View()->GetStore()->Rollback().IsSuccess());

    // The id the rolled-back SID had goes to another name first.
    BeginLog();
    uint32_t otherId = 0;
    ASSERT_TRUE(View()->GetCommonView()->GenerateAclId("S-1-22-2-100", otherId).IsSuccess());
    ASSERT_TRUE(Play(Cmd::MakeAddItem(FileItem("/acl/c"), &metadata), m_image).IsSuccess());
    const uint32_t sidId = idNow(sid);
    EXPECT_NE(sidId, otherId);
    EXPECT_EQ(storedText(), std::to_string(sidId) + ":A:rwx");
    // The other text kept from before the rollback is not served either.
    ASSERT_TRUE(Play(Cmd::MakeAddItem(FileItem("/acl/g"), &folderMetadata), m_image).IsSuccess());
    const uint32_t folderSidId = idNow(folderSid);
    EXPECT_NE(folderSidId, otherId);
    EXPECT_NE(folderSidId, sidId);
    EXPECT_EQ(storedText(), std::to_string(folderSidId) + ":A:r-x");
    ASSERT_TRUE(EndOfLog(m_image).IsSuccess());
}

// ---- Orphaned data.

TEST_F(IndexCommandsTest, OrphanedDataUnresolvesStubsInItsComponentOrInTheWholeView) {
    struct Case {
        const char* name;
        bool keySetToZero;
        uint16_t component2Type;
    } cases[] = {{"key unset: every component", false, kStubPotentiallyDangling},
                 {"key 0: own component only", true, kStubResolved}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Utils::ConfigLoader::ClearOverrides();
        if (c.keySetToZero) Utils::ConfigLoader::SetOverride("CROSSCOMPONENT_UNRESOLVE_STUBS", 0);
        NewApp(0x8);
        const std::string guid = FSItemRecords::GuidBytes(kOrphanGuid);
        for (const char* component : {"1", "2"}) {
            StubTable* stubs = View(component)->GetStubTable();
            for (uint16_t type : {kStubResolved, kStubLargeFile}) {
                StubTableCursor* stub = stubs->NewRecord();
                stub->SetVersionId(1);
                stub->SetDataGuid(guid);
                stub->SetStubType(type);
                ASSERT_EQ(stubs->AddRecord(), kAddRecordAdded);
            }
        }
        Cmd::MetadataSpec orphan;
        orphan.orphan = true;
        Cmd::FSItemSpec spec = FileItem("/d/data");
        spec.versionGuid = kOrphanGuid;
        ASSERT_TRUE(Play(Cmd::MakeAddItem(spec, &orphan), m_image).IsSuccess());

        auto types = [&](const char* component) {
            std::vector<uint16_t> found;
            auto cursor = View(component)->GetStubTable()->NewCursor();
            View(component)->GetStubTable()->Scan(*cursor);
            for (; cursor->IsOK(); (*cursor)++) found.push_back(cursor->GetStubType());
            return found;
        };
        EXPECT_EQ(types("1"), (std::vector<uint16_t>{kStubPotentiallyDangling, kStubLargeFile}));
        EXPECT_EQ(types("2"), (std::vector<uint16_t>{c.component2Type, kStubLargeFile}));
        EXPECT_EQ(View("1")->NodeExists(PathGuid("/d/data").data()), View("1")->PathExists("/d/data"));
        TearDown();
    }
}

// ---- Deletes.

TEST_F(IndexCommandsTest, ADeleteAndAReAddOfOnePathInOneLogKeepTheReAddedItem) {
    Add("/d/f", m_oldImage);
    BeginLog();
    ASSERT_TRUE(Play(Cmd::MakeDeleteByPath("/d/f", 200), m_image).IsSuccess());
    Add("/d/f", m_image);
    EXPECT_EQ(LiveVersions("/d/f"), 2);  // the delete waits for the end of the log
    ASSERT_TRUE(EndOfLog(m_image).IsSuccess());
    EXPECT_EQ(LiveVersions("/d/f"), 1);
    EXPECT_EQ(Newest("/d/f"), std::make_pair(m_image, 0u));
    EXPECT_EQ(m_counters.deletedFiles, 1u);
}

TEST_F(IndexCommandsTest, AFolderInTwoComponentsIsDeletedInBothWithItsChildren) {
    for (const char* component : {"1", "2"}) {
        Add("/shared", m_oldImage, true, component);
        Add(std::string("/shared/f") + component, m_oldImage, false, component);
    }
    Add("/only2", m_oldImage, false, "2");
    ASSERT_TRUE(Play(Cmd::MakeDeleteByPath("/shared", 150, 0x1), m_image).IsSuccess());
    ASSERT_TRUE(Play(Cmd::MakeDeleteByPath("/only2", 150), m_image).IsSuccess());
    ASSERT_TRUE(Play(Cmd::MakeDeleteByPath("/nowhere", 150), m_image).IsSuccess());
    ASSERT_TRUE(EndOfLog(m_image).IsSuccess());

    for (const char* component : {"1", "2"}) {
        SCOPED_TRACE(component);
        EXPECT_EQ(Newest("/shared", component).second, m_image);
        EXPECT_EQ(Newest(std::string("/shared/f") + component, component).second, m_image);
    }
    EXPECT_EQ(Newest("/only2", "2").second, m_image);
    EXPECT_EQ(m_counters.deletedFolders, 2u);
    EXPECT_EQ(m_counters.deletedFiles, 3u);
}

TEST_F(IndexCommandsTest, PathsOfOver1023CharactersAreFoundByTheirObjectGuid) {
    for (size_t length : {1023u, 1024u}) {
        SCOPED_TRACE(length);
        SetUp();
        const std::string path = "/" + std::string(length - 1, 'x');
        Add(path, m_oldImage);
        Add("/other", m_oldImage);
        // The item names path but carries the object GUID of "/other".
        Cmd::FSItemSpec item;
        item.path = path;
        item.objectGuid = FSItemRecords::ObjectGuidOf("/other", true, '/');
        KeskMessageBase command = Cmd::MakeDeleteByPath(path);
        Indexing::IdxCommand::Ref(command)
            .edit(Indexing::IdxCommand::kItem)
            .edit(Indexing::IdxItem::kFsItem)
            .set(Indexing::FSItem::kObjectGuid, item.objectGuid);
        ASSERT_TRUE(Play(command, m_image).IsSuccess());
        ASSERT_TRUE(EndOfLog(m_image).IsSuccess());
        EXPECT_EQ(Newest(path).second, length == 1023 ? m_image : 0u);
        EXPECT_EQ(Newest("/other").second, length == 1024 ? m_image : 0u);
        TearDown();
    }
}

TEST_F(IndexCommandsTest, ADeleteWithoutAnItemFailsTheEndOfTheLogAndEmptiesTheQueue) {
    Add("/d/f", m_oldImage);
    ASSERT_TRUE(Play(Cmd::MakeDeleteWithoutItem(), m_image).IsSuccess());
    KeskError err = EndOfLog(m_image);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.GetText().find("FSItem not set in the item"), std::string::npos);
    EXPECT_TRUE(EndOfLog(m_image).IsSuccess());  // nothing queued any more
}

// ---- Archive-file information.

TEST_F(IndexCommandsTest, ArchiveFileInformationRecordsKnownFilesAndRefusesUnknownOnes) {
    ASSERT_TRUE(Play(Cmd::MakeAfileInfo(3, Afile(11)), m_image).IsSuccess());
    ASSERT_TRUE(Play(Cmd::MakeAfileInfo(4, Afile(11, 500)), m_image).IsSuccess());
    ASSERT_TRUE(Play(Cmd::MakeAfileInfo(7, Afile(11, 300)), m_image).IsSuccess());  // never shrinks
    ArchiveFileTableCursor* afile =
        View()->GetCommonView()->GetArchiveFileTable()->SearchByAfileOrbin(11, 0, kCompareExact);
    ASSERT_TRUE(afile->IsOK());
    EXPECT_EQ(afile->GetValidOffset(), 500u);
    EXPECT_EQ(afile->GetImageId(), m_image);

    KeskError err = Play(Cmd::MakeAfileInfo(4, Afile(12, 500)), m_image);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_FALSE(View()->GetCommonView()->GetArchiveFileTable()->SearchByAfileOrbin(12, 0, kCompareExact)->IsOK());
}

TEST_F(IndexCommandsTest, SystemStateAfileInformationOfASyntheticFullGetsItsFlags) {
    struct Case {
        const char* view;
        uint32_t backupType;
        uint32_t flags;
    } cases[] = {{"[System State]", 0x8, 0xC1}, {"[System State]", 0x4, 0x1}, {"default", 0x8, 0x1}};
    int64_t number = 20;
    for (const Case& c : cases) {
        NewApp(c.backupType);
        Cmd::AfileInfoSpec spec = Afile(++number);
        spec.flags = 0x1;
        ASSERT_TRUE(Play(Cmd::MakeAfileInfo(3, spec), m_image, c.view).IsSuccess());
        EXPECT_EQ(View()->GetCommonView()->GetArchiveFileTable()->SearchByAfileOrbin(number, 0, kCompareExact)->GetFlags(),
                  c.flags)
            << c.view << " " << c.backupType;
    }
}

TEST_F(IndexCommandsTest, ACommitInExtentValidationModeOneCommitsTheArchiveFilesExtents) {
    m_job.SetExtentValidationMode(1);
    ASSERT_TRUE(Play(Cmd::MakeAfileInfo(3, Afile(11)), m_image).IsSuccess());
    Cmd::ExtentItemSpec extent;
    extent.extentId = 77;
    extent.archiveFileNumber = 11;
    ASSERT_TRUE(Play(Cmd::MakeAddExtentItem(extent), m_image, kExtentViewId).IsSuccess());
    ExtentView* extents = nullptr;
    ASSERT_TRUE(m_app->OpenExtentView(kExtentViewId, "1", extents, false).IsSuccess());
    EXPECT_EQ(extents->GetExtentValidator()->GetCommittedCount(), 0u);

    ASSERT_TRUE(Play(Cmd::MakeAfileInfo(4, Afile(11, 500)), m_image).IsSuccess());
    ASSERT_TRUE(m_app->OpenExtentView(kExtentViewId, "1", extents, false).IsSuccess());
    EXPECT_TRUE(extents->GetExtentValidator()->IsCommitted(77));

    // An archive file of another installation is not found.
    const KeskMessageBase command = Cmd::MakeAfileInfo(4, Afile(11, 500));
    Indexing::IdxAfileInfo other(Indexing::IdxCommand::CRef(command).get(Indexing::IdxCommand::kAfileInfo));
    other.set(Indexing::IdxAfileInfo::kOrbinNo, 3);
    CommonView* common = nullptr;
    ASSERT_TRUE(m_app->OpenCommonView(common).IsSuccess());
    DbCache* cache = nullptr;
    ASSERT_TRUE(IdxCTreeDbManager::Instance()->GetDbCache(db_params_t(kGroup, kDbName), cache).IsSuccess());
    EXPECT_EQ(CommitExtentsInIndexBitmap(*m_app, &other, common, cache).GetErrNo(), 1001);
}

// ---- Copy of selected children at the commit.

TEST_F(IndexCommandsTest, ACopyCarriesTheSelectedJobsItemsIntoTheImage) {
    CommonView* common = nullptr;
    ASSERT_TRUE(m_app->OpenCommonView(common).IsSuccess());
    ASSERT_TRUE(Play(Cmd::MakeAfileInfo(3, Afile(5)), m_oldImage).IsSuccess());
    Cmd::FSItemSpec old = FileItem("/d/f");
    ASSERT_TRUE(Play(Cmd::MakeAddItem(old), m_oldImage).IsSuccess());

    Cmd::CopySpec copy;
    copy.jobs = {1};
    copy.view = "no such view";  // falls back to "default"
    KeskMessageBase command = Cmd::MakeCopySelectedChildren(copy);
    Indexing::IdxCommand typed(command);
    EXPECT_EQ(m_app->PlayCommandDefferred(m_image, &typed, nullptr).GetErrNo(), 1001);  // no criteria

    copy.criteria.push_back(Indexing::IdxCommandCopyChildren());
    Indexing::IdxCommand withCriteria(Cmd::MakeCopySelectedChildren(copy));
    ASSERT_TRUE(m_app->PlayCommandDefferred(m_image, &withCriteria, nullptr).IsSuccess());
    EXPECT_EQ(Newest("/d/f"), std::make_pair(m_image, 0u));

    copy.snap = 1;  // the job made no snapshot archive files: nothing to do
    Indexing::IdxCommand snap(Cmd::MakeCopySelectedChildren(copy));
    const uint64_t versions = View()->GetNumVersions();
    ASSERT_TRUE(m_app->PlayCommandDefferred(m_image + 1, &snap, nullptr).IsSuccess());
    EXPECT_EQ(View()->GetNumVersions(), versions);
}

// ---- One job end to end through the playback driver.

TEST_F(IndexCommandsTest, AJobPlayedThroughTheDriverLeavesItsTreeInTheIndex) {
    m_app.reset();
    IdxTest::ActionLogJobSpec spec;
    spec.directory = m_home->file("logs");
    spec.stream.jobId = 9;
    spec.stream.dbGroup = kGroup;
    spec.stream.dbName = kDbName;
    spec.fileCount = 6;
    spec.commandsPerLog = 5;
    spec.writeJobCommit = false;
    IdxTest::ActionLogJob job;
    ASSERT_TRUE(IdxTest::WriteActionLogJob(spec, job).IsSuccess());
    spec.extraCommands.push_back(Cmd::MakeDeleteByPath(job.filePaths.front(), spec.backupTime));
    IdxTest::ScratchDirectory again("index-commands-logs");
    spec.directory = again.path();
    ASSERT_TRUE(IdxTest::WriteActionLogJob(spec, job).IsSuccess());
    Indexing::StreamInfo stream(job.streamInfo);

    IdxUnixFSApp app;
    uint32_t handled = 0;
    ActionLogPlaybackDriver driver(app);
    KeskError err = driver.PlayActionLog(job.logPaths.back(), 0, handled, &stream);
    ASSERT_TRUE(err.IsSuccess()) << err.GetText();
    EXPECT_EQ(handled, job.logPaths.size());

    IdxUnixFSApp reader;
    ASSERT_TRUE(reader.OpenDb(db_params_t(kGroup, kDbName), DBMODE_READ).IsSuccess());
    FSView* fsView = nullptr;
    ASSERT_TRUE(reader.OpenFsView("default", "1", fsView).IsSuccess());
    for (const std::string& folder : job.folderPaths) EXPECT_NE(fsView->DirectoryExists(folder), 0u) << folder;
    for (const std::string& file : job.filePaths) EXPECT_NE(fsView->PathExists(file), 0u) << file;
    EXPECT_EQ(fsView->GetNumVersions(), job.folderPaths.size() + job.filePaths.size());
    ArchiveFileTableCursor* afile = fsView->GetCommonView()->GetArchiveFileTable()->SearchByAfileOrbin(
        spec.archiveFileNumber, 0, kCompareExact);
    ASSERT_TRUE(afile->IsOK());
    EXPECT_GT(afile->GetValidOffset(), 0u);
}

}  // namespace
