// A version's GUID reads back as it was written, and a search by it finds the version, whether the
// version table stores the GUIDs the agent's rule gives as nothing (tables made now) or every GUID
// whole (tables made before, or a view whose file holds no image table): for a file's and a
// folder's GUID of the rule, one of another origin, one made with other flags than the row keeps,
// and none; before and after a merge, and from connections of their own. A later change of a column
// the GUID derives from keeps the GUID exact (a folder's size needs no GUID read), and rows kept
// apart from the table keep deriving it. A GUID read in the transaction that adds it reads the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/IdxUtils.h"
#include "indexdb/CTreeRowStore.h"
#include "indexdb/NodeObjectGuids.h"
#include "indexdb/VersionGuids.h"
#include "indexdb/VersionRowGuids.h"
#include "support/AgentVersions.h"
#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::AgentVersionGuid;
using IdxTest::OpenDatabase;
using IdxTest::TempDir;

constexpr uint64_t kJob = IdxTest::kAgentJob;
constexpr int32_t kMtime = IdxTest::kAgentMtime;

struct Version {
    const char* path;
    bool isFolder;
    uint64_t size;
    uint32_t flags;
    // The GUID given: the agent's for the row, the agent's made with other flags, another, or none.
    enum Origin { kOfRule, kOtherFlags, kOther, kNone } origin;
};

uint32_t RowFlags(const Version& version) { return version.flags | (version.isFolder ? VersionFlags::kFolder : 0); }

std::string GuidOf(const Version& version, int index) {
    // A folder's GUID is made with size 0: the commit rewrites a folder's size.
    const uint64_t size = version.isFolder ? 0 : version.size;
    switch (version.origin) {
        case Version::kOfRule:
            return AgentVersionGuid(version.path, size, RowFlags(version));
        case Version::kOtherFlags:
            return AgentVersionGuid(version.path, size, RowFlags(version) & ~VersionFlags::kTroxGuid);
        case Version::kOther:
            return std::string(15, 'v') + static_cast<char>('a' + index);
        case Version::kNone:
            break;
    }
    return std::string();
}

// What a version stores: no bytes for a GUID the rule gives, the GUID, or one byte for none.
int StoredLength(Version::Origin origin, bool derives) {
    if (!derives) return origin == Version::kNone ? 0 : 16;
    return origin == Version::kOfRule ? 0 : origin == Version::kNone ? 1 : 16;
}

uint64_t FoundVersion(FSView& view, const std::string& guid) {
    VersionTableCursor* cursor = view.GetVersionTable()->SearchByVersionGuid(guid.data(), guid.size(), kCompareExact);
    EXPECT_NE(cursor->GetErrorCode(), kCursorFailed);
    return cursor->IsOK() ? cursor->GetVersionId() : 0;
}

// Adds version in image (of job kJob); returns its id (0 on failure).
uint64_t AddVersion(FSView& view, uint32_t image, const Version& version, const std::string& guid) {
    return IdxTest::AddAgentVersion(view, image, version.path, version.size, 0, RowFlags(version), guid);
}

int64_t StoredGuidLength(OpenDatabase& db, const GuidLayout& layout, const std::string& table, uint64_t id) {
    int64_t length = -1;
    EXPECT_TRUE(db.Store()
                    .QueryInt("SELECT length(" + layout.column + ") FROM " + table + " WHERE id = ?1",
                              {static_cast<int64_t>(id)}, length)
                    .IsSuccess());
    return length;
}

TEST(VersionRowGuidTest, AGuidReadsAsWrittenAndFindsItsVersionInEitherLayout) {
    const std::vector<Version> versions = {
        {"/docs", true, 8192, 0, Version::kOfRule},
        {"/docs/report.txt", false, 1234, 0, Version::kOfRule},
        {"/docs/deep/a.c", false, 0, 0x100, Version::kOfRule},
        {"/docs/trox", false, 77, VersionFlags::kTroxGuid, Version::kOtherFlags},
        {"/docs/copied", false, 5, 0, Version::kOther},
        {"/docs/bare", false, 9, 0, Version::kNone},
    };
    enum Layout { kMadeNow, kMadeBefore };
    for (Layout made : {kMadeNow, kMadeBefore}) {
        SCOPED_TRACE(made == kMadeNow ? "a table made now" : "a table made before");
        TempDir dir;
        OpenDatabase db(dir.Path());
        FSView& writer = *db.views[0];
        VersionTable& table = *writer.GetVersionTable();
        if (made != kMadeNow) {
            GuidLayout now;
            ASSERT_TRUE(GuidLayout::Read(db.Store(), kVersionGuidColumn, table.GetTableName(), now).IsSuccess());
            ASSERT_TRUE(db.Store()
                            .Execute("ALTER TABLE " + table.GetTableName() + " RENAME COLUMN " + now.column + " TO guid")
                            .IsSuccess());
            // Opened again, the view takes the table's layout anew.
            ASSERT_TRUE(writer.close().IsSuccess());
            ASSERT_TRUE(writer.open(dir.Path() + "/V1/C1", DbViewProps(true, '/', false), 1, nullptr).IsSuccess());
        }
        GuidLayout layout;
        ASSERT_TRUE(GuidLayout::Read(db.Store(), kVersionGuidColumn, table.GetTableName(), layout).IsSuccess());
        EXPECT_EQ(layout.derived, made == kMadeNow);

        uint32_t image = 0;
        ASSERT_TRUE(db.common.GetOrCreateImage(kJob, 1, 4, 100, "", image).IsSuccess());
        std::vector<uint64_t> ids;
        {
            IndexTransaction unit(db.common.GetStoreShared());
            ASSERT_TRUE(unit.Begin().IsSuccess());
            for (size_t i = 0; i < versions.size(); ++i) {
                ids.push_back(AddVersion(writer, image, versions[i], GuidOf(versions[i], int(i))));
            }
            // Read in the transaction that adds them, while their nodes may not be written yet.
            for (size_t i = versions.size(); i-- > 0;) {
                SCOPED_TRACE(std::string("in its transaction: ") + versions[i].path);
                VersionTableCursor* row = table.SearchByVersionId(ids[i], kCompareExact);
                ASSERT_TRUE(row->IsOK());
                EXPECT_EQ(row->GetVersionGuid(), GuidOf(versions[i], int(i)));
            }
            ASSERT_TRUE(unit.Commit().IsSuccess());
        }
        IdxTest::OpenedView reader(dir.Path());
        const auto expectEveryVersion = [&](const char* when) {
            for (size_t i = 0; i < versions.size(); ++i) {
                SCOPED_TRACE(std::string(when) + ": " + versions[i].path);
                const std::string guid = GuidOf(versions[i], int(i));
                for (FSView* view : {&writer, &reader.view}) {
                    VersionTableCursor* row = view->GetVersionTable()->SearchByVersionId(ids[i], kCompareExact);
                    ASSERT_TRUE(row->IsOK());
                    EXPECT_EQ(row->GetVersionGuid(), guid);
                    if (!guid.empty()) {
                        EXPECT_EQ(FoundVersion(*view, guid), ids[i]);
                    }
                }
                EXPECT_EQ(StoredGuidLength(db, layout, table.GetTableName(), ids[i]),
                          StoredLength(versions[i].origin, made == kMadeNow));
            }
            // The rule's GUID of another size, or of a version the row does not hold, finds none.
            EXPECT_EQ(FoundVersion(writer, AgentVersionGuid("/docs/report.txt", 1235, 0)), 0u);
            EXPECT_EQ(FoundVersion(writer, AgentVersionGuid("/docs/none", 1, 0)), 0u);
        };
        expectEveryVersion("unmerged");
        ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
        expectEveryVersion("merged");
        // Searched by the writer of a later job while the folder, node and version rows it adds are
        // still held back: each merged version is found by its GUID, and so is the later one.
        {
            IndexTransaction unit(db.common.GetStoreShared());
            ASSERT_TRUE(unit.Begin().IsSuccess());
            const std::vector<Version> added = {{"/later/deep/new.txt", false, 3, 0, Version::kOfRule},
                                                {"/docs/added.txt", false, 4, 0, Version::kOfRule}};
            for (size_t i = 0; i < added.size(); ++i) {
                const std::string guid = GuidOf(added[i], int(i));
                const uint64_t id = AddVersion(writer, image, added[i], guid);
                ASSERT_NE(id, 0u);
                for (size_t j = 0; j < versions.size(); ++j) {
                    const std::string merged = GuidOf(versions[j], int(j));
                    if (!merged.empty()) {
                        EXPECT_EQ(FoundVersion(writer, merged), ids[j]) << versions[j].path;
                    }
                }
                EXPECT_EQ(FoundVersion(writer, guid), id) << added[i].path;
            }
        }  // rolled back
        expectEveryVersion("merged, after a later job was rolled back");
        IdxTest::OpenedView later(dir.Path());
        EXPECT_EQ(FoundVersion(later.view, GuidOf(versions[1], 1)), ids[1]);
        EXPECT_EQ(FoundVersion(later.view, GuidOf(versions[0], 0)), ids[0]);
    }
}

// A view whose file holds no image table (no common view beside it) cannot read jobs: the table it
// makes stores every GUID whole.
TEST(VersionRowGuidTest, AViewWithoutImagesInItsFileStoresGuidsWhole) {
    TempDir dir;
    FSView alone;
    ASSERT_TRUE(alone.create(dir.Path() + "/V1/C1", DbViewProps(true, '/', false)).IsSuccess());
    GuidLayout layout;
    ASSERT_TRUE(GuidLayout::Read(*alone.GetStore(), kVersionGuidColumn, alone.GetVersionTable()->GetTableName(), layout)
                    .IsSuccess());
    EXPECT_FALSE(layout.derived);
    EXPECT_EQ(layout.column, "guid");
    const Version file{"/x", false, 1, 0, Version::kOfRule};
    const uint64_t id = AddVersion(alone, 1, file, GuidOf(file, 0));
    EXPECT_EQ(alone.GetVersionTable()->SearchByVersionId(id, kCompareExact)->GetVersionGuid(), GuidOf(file, 0));
    EXPECT_EQ(FoundVersion(alone, GuidOf(file, 0)), id);
}

// A change of a column the GUID derives from keeps the GUID the row had: a file's stored whole from
// then on, a folder's size (not part of its GUID) still derived. A row kept apart from the table
// (as browse keeps a page's rows) still derives its GUID when loaded back.
TEST(VersionRowGuidTest, ALaterChangeOrAKeptRowKeepsTheGuid) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& writer = *db.views[0];
    VersionTable& table = *writer.GetVersionTable();
    uint32_t image = 0;
    ASSERT_TRUE(db.common.GetOrCreateImage(kJob, 1, 4, 100, "", image).IsSuccess());
    const Version folder{"/f", true, 0, 0, Version::kOfRule};
    const Version file{"/f/x", false, 10, 0, Version::kOfRule};
    const uint64_t folderId = AddVersion(writer, image, folder, GuidOf(folder, 0));
    const uint64_t fileId = AddVersion(writer, image, file, GuidOf(file, 1));
    // Rows whose GUIDs no earlier change has written whole.
    const Version otherFolder{"/g", true, 0, 0, Version::kOfRule};
    const Version otherFile{"/f/z", false, 20, 0, Version::kOfRule};
    const uint64_t otherFolderId = AddVersion(writer, image, otherFolder, GuidOf(otherFolder, 2));
    const uint64_t otherFileId = AddVersion(writer, image, otherFile, GuidOf(otherFile, 3));
    GuidLayout layout;
    ASSERT_TRUE(GuidLayout::Read(db.Store(), kVersionGuidColumn, table.GetTableName(), layout).IsSuccess());
    ASSERT_TRUE(layout.derived);

    struct Set {
        int column;
        int64_t value;
    };
    struct Change {
        const char* what;
        uint64_t id;
        std::vector<Set> sets;  // made one after another through one cursor
        int64_t storedAfter;
    };
    const int64_t hiddenFolder = VersionFlags::kFolder | VersionFlags::kHidden;
    const Change changes[] = {
        {"a folder's size", folderId, {{VersionTableCursor::kAppSize, 4096}}, 0},
        {"a file's size", fileId, {{VersionTableCursor::kAppSize, 11}}, 16},
        {"a folder's flags", folderId, {{VersionTableCursor::kFlags, hiddenFolder}}, 16},
        {"a folder's modification time", folderId, {{VersionTableCursor::kMtime, kMtime + 1}}, 16},
        {"a file's end, which the GUID does not take", otherFileId, {{VersionTableCursor::kDeathImage, image}}, 0},
        // The size a folder's GUID does not take is changed first, then a column it does take.
        {"a folder's size, then its flags", otherFolderId,
         {{VersionTableCursor::kAppSize, 8192}, {VersionTableCursor::kFlags, hiddenFolder | VersionFlags::kPseudo}},
         16},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        const std::string before = table.SearchByVersionId(change.id, kCompareExact)->GetVersionGuid();
        ASSERT_EQ(before.size(), 16u);
        VersionTableCursor* row = table.SearchByVersionId(change.id, kCompareExact);
        ASSERT_TRUE(row->IsOK());
        for (const Set& set : change.sets) row->SetInt(set.column, set.value);
        // The changed row, before it is written, still reads the GUID it was written with.
        EXPECT_EQ(row->GetVersionGuid(), before);
        ASSERT_EQ(row->UpdateRecord(), 0) << table.GetLastError().AsString();
        EXPECT_EQ(table.SearchByVersionId(change.id, kCompareExact)->GetVersionGuid(), before);
        EXPECT_EQ(StoredGuidLength(db, layout, table.GetTableName(), change.id), change.storedAfter);
        EXPECT_EQ(FoundVersion(writer, before), change.id);
    }

    // Kept apart while still to derive, then loaded back, whole or read for some columns only.
    ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
    const uint64_t derivedId = AddVersion(writer, image, Version{"/f/y", false, 3, 0, Version::kOfRule},
                                          AgentVersionGuid("/f/y", 3, 0));
    for (bool narrow : {false, true}) {
        SCOPED_TRACE(narrow ? "some columns" : "every column");
        auto cursor = table.NewCursor();
        if (narrow) cursor->ReadOnlyColumns({VersionTableCursor::kId, VersionTableCursor::kGuid});
        table.Search(*cursor, VersionTable::kById, {derivedId}, kCompareExact);
        ASSERT_TRUE(cursor->IsOK());
        CTreeRowStore kept;
        kept.Keep(*cursor);
        auto loaded = table.NewCursor();
        kept.Load(0, *loaded);
        EXPECT_EQ(loaded->GetVersionGuid(), AgentVersionGuid("/f/y", 3, 0));
    }
}

// The erase flags many versions at once without reading them: each keeps its GUID as it was stored
// (derived rows still store nothing), a folder keeps the size a commit rewrote aside, the versions
// not listed are untouched, and flagging one row by row stores the same. Bits that would move a row
// in or out of the values kept aside are refused, and change nothing.
TEST(VersionRowGuidTest, VersionsErasedTogetherKeepTheirGuidsAndSizes) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& writer = *db.views[0];
    VersionTable& table = *writer.GetVersionTable();
    uint32_t image = 0;
    ASSERT_TRUE(db.common.GetOrCreateImage(kJob, 1, 4, 100, "", image).IsSuccess());
    GuidLayout layout;
    ASSERT_TRUE(GuidLayout::Read(db.Store(), kVersionGuidColumn, table.GetTableName(), layout).IsSuccess());
    ASSERT_TRUE(layout.derived);

    const std::vector<Version> versions = {
        {"/e", true, 0, 0, Version::kOfRule},
        {"/e/a.txt", false, 10, 0, Version::kOfRule},
        {"/e/b.txt", false, 20, VersionFlags::kTroxGuid, Version::kOtherFlags},
        {"/e/c.txt", false, 30, 0, Version::kOther},
        {"/e/kept.txt", false, 40, 0, Version::kOfRule},
        {"/e/single.txt", false, 50, 0, Version::kOfRule},
    };
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < versions.size(); ++i) {
        ids.push_back(AddVersion(writer, image, versions[i], GuidOf(versions[i], int(i))));
        ASSERT_NE(ids.back(), 0u);
    }
    IdxTest::SetVersionSize(table, ids[0], 60);
    std::vector<int64_t> lengthsBefore;
    for (uint64_t id : ids) lengthsBefore.push_back(StoredGuidLength(db, layout, table.GetTableName(), id));

    // Refused: the folder flag decides where a folder's size is kept.
    EXPECT_NE(table.SetBitsOfRows(VersionTableCursor::kFlags, VersionFlags::kFolder,
                                  {static_cast<int64_t>(ids[1])}), 0);
    EXPECT_EQ(table.SearchByVersionId(ids[1], kCompareExact)->GetFlags() & VersionFlags::kFolder, 0u);

    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        ASSERT_EQ(table.MarkErased({static_cast<int64_t>(ids[0]), static_cast<int64_t>(ids[1]),
                                    static_cast<int64_t>(ids[2]), static_cast<int64_t>(ids[3])}),
                  0)
            << table.GetLastError().AsString();
        VersionTableCursor* row = table.SearchByVersionId(ids[5], kCompareExact);
        ASSERT_TRUE(row->IsOK());
        row->SetFlags(row->GetFlags() | VersionFlags::kErased);
        ASSERT_EQ(row->UpdateRecord(), 0) << table.GetLastError().AsString();
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    IdxTest::OpenedView reader(dir.Path());
    for (size_t i = 0; i < versions.size(); ++i) {
        SCOPED_TRACE(versions[i].path);
        const bool erased = i != 4;
        for (FSView* view : {&writer, &reader.view}) {
            VersionTableCursor* row = view->GetVersionTable()->SearchByVersionId(ids[i], kCompareExact);
            ASSERT_TRUE(row->IsOK());
            EXPECT_EQ(row->GetFlags(), RowFlags(versions[i]) | (erased ? VersionFlags::kErased : 0));
            EXPECT_EQ(row->GetVersionGuid(), GuidOf(versions[i], int(i)));
            EXPECT_EQ(row->GetAppSize(), i == 0 ? 60u : versions[i].size);
            EXPECT_EQ(FoundVersion(*view, GuidOf(versions[i], int(i))), ids[i]);
        }
        EXPECT_EQ(StoredGuidLength(db, layout, table.GetTableName(), ids[i]), lengthsBefore[i]);
    }

    // A run of consecutive ids (the files one job wrote), listed out of order and twice, beside a
    // lone id: exactly those rows are flagged.
    std::vector<uint64_t> run;
    for (int file = 0; file < 12; ++file) {
        const Version version{"", false, static_cast<uint64_t>(100 + file), 0, Version::kOfRule};
        const std::string path = "/run/f" + std::to_string(file);
        run.push_back(IdxTest::AddAgentVersion(writer, image, path, version.size, 0, 0,
                                               IdxTest::AgentVersionGuid(path, version.size, 0)));
        ASSERT_NE(run.back(), 0u);
    }
    std::vector<int64_t> listed;
    for (size_t i = 1; i + 1 < run.size(); ++i) listed.push_back(static_cast<int64_t>(run[run.size() - 1 - i]));
    listed.push_back(static_cast<int64_t>(run[5]));
    listed.push_back(static_cast<int64_t>(ids[4]));
    ASSERT_EQ(table.MarkErased(listed), 0) << table.GetLastError().AsString();
    for (size_t i = 0; i < run.size(); ++i) {
        const bool erased = i != 0 && i + 1 != run.size();
        EXPECT_EQ(table.SearchByVersionId(run[i], kCompareExact)->GetFlags(), erased ? VersionFlags::kErased : 0u) << i;
    }
    EXPECT_EQ(table.SearchByVersionId(ids[4], kCompareExact)->GetFlags(), VersionFlags::kErased);
}

// In a view that ignores case, a path sent again under another case names the node written first,
// or a folder written first, in the same transaction or an earlier one: its version's GUID derives
// from the node's name and the folder's path as their rows hold them, so the GUID the agent made
// from the path as sent this time is kept whole.
TEST(VersionRowGuidTest, ANodeOrFolderFoundUnderAnotherCaseDerivesFromTheRowsOwnText) {
    struct Case {
        const char* what;
        bool sameTransaction;
        const char* firstPath;
        const char* secondPath;  // the same node as firstPath's, or one in the same folder
        bool sameNode;
        const char* guidPath;    // the path the second version's GUID is made from
        int storedLength;
    };
    const Case cases[] = {
        {"node, same transaction, GUID of the path as sent", true, "/docs/Report.txt", "/docs/report.txt", true,
         "/docs/report.txt", 16},
        {"node, same transaction, GUID of the node's own path", true, "/docs/Report.txt", "/docs/report.txt", true,
         "/docs/Report.txt", 0},
        {"node, earlier transaction, GUID of the path as sent", false, "/docs/Report.txt", "/docs/report.txt", true,
         "/docs/report.txt", 16},
        {"node, earlier transaction, GUID of the node's own path", false, "/docs/Report.txt", "/docs/report.txt", true,
         "/docs/Report.txt", 0},
        {"folder, same transaction, GUID of the path as sent", true, "/Docs/a.txt", "/docs/b.txt", false, "/docs/b.txt", 16},
        {"folder, same transaction, GUID of the folder's own path", true, "/Docs/a.txt", "/docs/b.txt", false,
         "/Docs/b.txt", 0},
        {"folder, earlier transaction, GUID of the path as sent", false, "/Docs/a.txt", "/docs/b.txt", false,
         "/docs/b.txt", 16},
        {"folder, earlier transaction, GUID of the folder's own path", false, "/Docs/a.txt", "/docs/b.txt", false,
         "/Docs/b.txt", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        OpenDatabase db(dir.Path(), {"V1"}, '/', false);
        FSView& writer = *db.views[0];
        VersionTable& table = *writer.GetVersionTable();
        uint32_t image = 0;
        ASSERT_TRUE(db.common.GetOrCreateImage(kJob, 1, 4, 100, "", image).IsSuccess());
        const Version first{c.firstPath, false, 1, 0, Version::kOfRule};
        const Version again{c.secondPath, false, 2, 0, Version::kOther};
        const std::string guid = AgentVersionGuid(c.guidPath, again.size, 0);
        uint64_t firstId = 0;
        uint64_t againId = 0;
        {
            IndexTransaction unit(db.common.GetStoreShared());
            ASSERT_TRUE(unit.Begin().IsSuccess());
            firstId = AddVersion(writer, image, first, GuidOf(first, 0));
            if (!c.sameTransaction) {
                ASSERT_TRUE(unit.Commit().IsSuccess());
                ASSERT_TRUE(unit.Begin().IsSuccess());
            }
            againId = AddVersion(writer, image, again, guid);
            ASSERT_TRUE(unit.Commit().IsSuccess());
        }
        ASSERT_NE(againId, 0u);
        const uint32_t firstNode = table.SearchByVersionId(firstId, kCompareExact)->GetNodeId();
        const uint32_t againNode = table.SearchByVersionId(againId, kCompareExact)->GetNodeId();
        if (c.sameNode) {
            ASSERT_EQ(firstNode, againNode);
        } else {
            ASSERT_NE(firstNode, againNode);
            ASSERT_EQ(writer.DirectoryExists("/Docs"), writer.DirectoryExists("/docs"));
        }
        GuidLayout layout;
        ASSERT_TRUE(GuidLayout::Read(db.Store(), kVersionGuidColumn, table.GetTableName(), layout).IsSuccess());
        EXPECT_EQ(StoredGuidLength(db, layout, table.GetTableName(), againId), c.storedLength);
        EXPECT_EQ(table.SearchByVersionId(againId, kCompareExact)->GetVersionGuid(), guid);
        EXPECT_EQ(FoundVersion(writer, guid), againId);
        EXPECT_EQ(table.SearchByVersionId(firstId, kCompareExact)->GetVersionGuid(), GuidOf(first, 0));
    }
}

// Playback gives each node it adds its path's GUID, made by the view's rule. Where that rule is the
// one a version's GUID hashes paths with, the node's GUID stands for its path in its version's
// derivation; a GUID of another rule (a view that folds case), of another path, or of no path
// does not. Whichever it is, a version GUID of the agent's rule is stored as nothing, reads back
// as written (also on a connection of its own, which derives it from the rows), and finds its
// version; so does one of the node's later version, added after the node was found, not made.
TEST(VersionRowGuidTest, ANodesGivenGuidStandsForItsPathOnlyWhenItIsThePaths) {
    const std::string path = "/docs/Report.txt";
    struct Case {
        const char* what;
        bool caseSensitive;
        std::string objectGuid;
    };
    const Case cases[] = {
        {"the path's GUID by the versions' rule", true, PathGuidBytes(path, false, '/')},
        {"the path's GUID in a view that folds case", false, PathGuidBytes(path, true, '/')},
        {"the GUID of another path", true, PathGuidBytes("/docs/Other.txt", false, '/')},
        {"a GUID of no path", true, std::string(16, 'g')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        OpenDatabase db(dir.Path(), {"V1"}, '/', c.caseSensitive);
        FSView& writer = *db.views[0];
        VersionTable& table = *writer.GetVersionTable();
        uint32_t image = 0;
        ASSERT_TRUE(db.common.GetOrCreateImage(kJob, 1, 4, 100, "", image).IsSuccess());
        const std::string guids[] = {AgentVersionGuid(path, 10, 0), AgentVersionGuid(path, 11, 0)};
        uint64_t ids[2] = {};
        {
            IndexTransaction unit(db.common.GetStoreShared());
            ASSERT_TRUE(unit.Begin().IsSuccess());
            for (int i = 0; i < 2; ++i) {
                ids[i] = IdxTest::AddAgentVersion(writer, image, path, 10 + i, 10 + i, 0, guids[i], c.objectGuid,
                                                  c.caseSensitive);
                ASSERT_NE(ids[i], 0u);
            }
            ASSERT_TRUE(unit.Commit().IsSuccess());
        }
        GuidLayout layout;
        ASSERT_TRUE(GuidLayout::Read(db.Store(), kVersionGuidColumn, table.GetTableName(), layout).IsSuccess());
        IdxTest::OpenedView reader(dir.Path());
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i == 0 ? "the version of the node made" : "the version of the node found");
            EXPECT_EQ(StoredGuidLength(db, layout, table.GetTableName(), ids[i]), 0);
            for (FSView* view : {&writer, &reader.view}) {
                VersionTableCursor* row = view->GetVersionTable()->SearchByVersionId(ids[i], kCompareExact);
                ASSERT_TRUE(row->IsOK());
                EXPECT_EQ(row->GetVersionGuid(), guids[i]);
                EXPECT_EQ(FoundVersion(*view, guids[i]), ids[i]);
                NodeTableCursor* node = view->GetNodeTable()->SearchByNodeId(row->GetNodeId(), kCompareExact);
                ASSERT_TRUE(node->IsOK());
                EXPECT_EQ(node->GetObjectGuid(), c.objectGuid);
            }
        }
    }
}

// A view of its own, with one image of job kJob to add versions in.
struct OneImageView {
    OneImageView() { EXPECT_TRUE(db.common.GetOrCreateImage(kJob, 1, 4, 100, "", image).IsSuccess()); }

    TempDir dir;
    OpenDatabase db{dir.Path()};
    FSView& writer = *db.views[0];
    VersionTable& table = *writer.GetVersionTable();
    uint32_t image = 0;
};

// A folder's GUID does not take its size, so a cursor that read the flags but not the GUID may
// change a folder's size (as the commit does for every folder a job touched) and the GUID stays as
// it was stored; a file's size, or a size beside the flags, still needs the GUID read.
TEST(VersionRowGuidTest, AFolderSizeChangesWithoutItsGuid) {
    OneImageView view;
    ASSERT_NE(view.image, 0u);
    GuidLayout layout;

    struct Case {
        const char* what;
        Version version;
        bool readsFlags;  // besides the id and the size
        bool changesFlags;
        bool allowed;
    };
    const Case cases[] = {
        {"a folder of the rule", {"/a", true, 0, 0, Version::kOfRule}, true, false, true},
        {"a folder stored whole", {"/b", true, 0, 0, Version::kOther}, true, false, true},
        {"a folder without a GUID", {"/c", true, 0, 0, Version::kNone}, true, false, true},
        {"a file of the rule", {"/a/x", false, 10, 0, Version::kOfRule}, true, false, false},
        // The size's column keeps a folder's size in its own width and so reads the flags with it.
        {"a folder whose flags were not asked for", {"/d", true, 0, 0, Version::kOfRule}, false, false, true},
        {"a folder whose flags change too", {"/e", true, 0, 0, Version::kOfRule}, true, true, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string guid = GuidOf(c.version, index++);
        const uint64_t id = AddVersion(view.writer, view.image, c.version, guid);
        ASSERT_NE(id, 0u);
        if (layout.column.empty()) {
            const std::string& name = view.table.GetTableName();
            ASSERT_TRUE(GuidLayout::Read(view.db.Store(), kVersionGuidColumn, name, layout).IsSuccess());
            ASSERT_TRUE(layout.derived);
        }
        const int64_t storedBefore = StoredGuidLength(view.db, layout, view.table.GetTableName(), id);

        auto cursor = view.table.NewCursor();
        if (c.readsFlags) {
            cursor->ReadOnlyColumns({VersionTableCursor::kId, VersionTableCursor::kAppSize, VersionTableCursor::kFlags});
        } else {
            cursor->ReadOnlyColumns({VersionTableCursor::kId, VersionTableCursor::kAppSize});
        }
        view.table.Search(*cursor, VersionTable::kById, {id}, kCompareExact);
        ASSERT_TRUE(cursor->IsOK());
        cursor->SetAppSize(4096);
        if (c.changesFlags) cursor->SetFlags(VersionFlags::kFolder | VersionFlags::kHidden);
        const int result = cursor->UpdateRecord();
        if (!c.allowed) {
            EXPECT_EQ(result, kCursorFailed);
            EXPECT_EQ(view.table.GetLastError().GetErrNo(), 22);
            EXPECT_EQ(view.table.SearchByVersionId(id, kCompareExact)->GetAppSize(), c.version.size);
            continue;
        }
        ASSERT_EQ(result, 0) << view.table.GetLastError().AsString();
        VersionTableCursor* row = view.table.SearchByVersionId(id, kCompareExact);
        EXPECT_EQ(row->GetAppSize(), 4096u);
        EXPECT_EQ(row->GetVersionGuid(), guid);
        EXPECT_EQ(StoredGuidLength(view.db, layout, view.table.GetTableName(), id), storedBefore);
        if (!guid.empty()) {
            EXPECT_EQ(FoundVersion(view.writer, guid), id);
        }
    }
}

// The derivation is the agent's rule, for a root, a folder (size 0) and files.
TEST(VersionRowGuidTest, TheDerivationIsTheAgentsRule) {
    struct Case {
        const char* path;
        const char* folder;  // nullptr: a root, named by its path
        const char* name;
        int64_t size;
        uint32_t flags;
    };
    const Case cases[] = {
        {"/a/b", "/a", "b", 12, 0},
        {"/a/b", "/a", "b", 0, 0x100},
        {"/x", "/", "x", 1, 0},
        {"/a", "/", "a", 0, VersionFlags::kFolder},
        {"/", nullptr, "/", 0, VersionFlags::kFolder},
    };
    for (const Case& c : cases) {
        VersionGuidInputs inputs;
        inputs.parentIsNone = c.folder == nullptr;
        inputs.parentPath = c.folder == nullptr ? "" : c.folder;
        inputs.name = c.name;
        inputs.mtime = kMtime;
        inputs.job = kJob;
        inputs.appSize = c.size;
        inputs.flags = c.flags;
        EXPECT_EQ(DerivedVersionGuid(inputs), AgentVersionGuid(c.path, (c.flags & VersionFlags::kFolder) ? 0 : c.size, c.flags))
            << c.path;
        // A folder's size is not part of its GUID; a file's is.
        const bool isFolder = (c.flags & VersionFlags::kFolder) != 0;
        inputs.appSize += 100;
        EXPECT_EQ(DerivedVersionGuid(inputs) == AgentVersionGuid(c.path, isFolder ? 0 : c.size, c.flags), isFolder) << c.path;
    }
}

}  // namespace
