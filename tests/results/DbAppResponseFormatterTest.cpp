// The database formatters over a table view filled by its fixture builder: row paths, the items
// of both formatters, index-log items, sort keys, group-by and aggregate values, and the lookups
// by version id.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/VersionFilters.h"
#include "indexdb/IndexTables.h"
#include "indexdb/TVarlenSortCache.h"
#include "messages/IdxMetadataMessages.h"
#include "results/DbAppResponseFormatter.h"
#include "support/IndexDbFixture.h"
#include "support/TableViewFixture.h"

namespace I2 {
namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseItemFlags;
using databrowse::FilteredBrowseField;
using IdxMetadata::IdxMetaData;
using IdxTest::TableRow;

constexpr int64_t kEndTime = 1700003600;
constexpr uint32_t kFolderNode = 7;
constexpr uint32_t kRootNode = 1;
constexpr uint32_t kMissingFolderNode = 99;
// The length is given so that the string holds exactly 16 raw bytes. The extended item shows them
// as 32 lowercase hex digits, two for each byte in stored order.
const std::string kObjectGuid = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16);

// Holds a display name and nothing else; finding that name in an item's metadata shows that the
// stored record was copied there.
IdxMetaData StoredRecord() {
    IdxMetaData record;
    record.edit(IdxMetaData::kIndexing).set(IdxMetadata::IndexingMetadata::kDisplayName, "orders table");
    return record;
}

// m_db is built with false and holds tree rows for the database formatter. Tests of the extended
// formatter build a second fixture with true, which holds version rows and needs its own archive
// file, folders and nodes.
class DbFormatterTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_afile = m_db.Afile(/*jobId=*/41, kEndTime, /*afileNumber=*/500, /*orbin=*/3, /*group=*/9);
        m_db.Directory(kFolderNode, "\\sales\\dbo");
        m_db.Directory(kRootNode, "\\");
        // The node that Row points to. It carries the object id here too, so its absence from
        // database items is the formatter's doing and not a gap in the data.
        m_db.Node(kFolderNode + 1, kObjectGuid);
    }

    // The row refers to m_db's archive file. For a row of another fixture the caller must replace
    // that id with one from the same fixture.
    TableRow Row(const std::string& name, uint32_t parent, uint32_t flags = 0, uint16_t idxFlags = 0) {
        TableRow row;
        row.name = name;
        row.parent = parent;
        row.node = kFolderNode + 1;
        row.afile = m_afile;
        row.offset = 4096;
        row.flags = flags;
        row.idxFlags = idxFlags;
        return row;
    }

    IdxTest::TableViewFixture m_db{false};
    VersionFilters_t m_filters;
    databrowse::BrowseRequest m_request;
    uint32_t m_afile = 0;
};

TEST_F(DbFormatterTest, ARowsPathIsItsFolderAndName) {
    struct Case {
        const char* name;
        uint32_t parent;
        std::string path;
    };
    // A separator goes between folder and name unless the folder already ends in it, so the folder
    // "\" gives \orders and not \\orders. A parent that is not stored is no error: the row is
    // placed as if it were directly under the root. Parent 0 means no folder and no separator.
    const Case cases[] = {
        {"parent 0: the name alone", 0, "orders"},
        {"folder", kFolderNode, "\\sales\\dbo\\orders"},
        {"folder is the delimiter", kRootNode, "\\orders"},
        {"missing folder", kMissingFolderNode, "\\orders"},
    };
    DbAppResponseFormatter formatter('\\', m_filters, false, &m_request, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t id = m_db.TreeRow(Row("orders", c.parent));
        BrowseData item;
        KeskError err = formatter.FormResponseItem(static_cast<DbView*>(m_db.View()), id, item);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(item.get(BrowseData::kPath), c.path);
        Indexing::IdxItem logItem;
        // The index-log item is formed from a cursor rather than an id and must come to the same
        // path as the browse item.
        err = formatter.FormTblItem(m_db.View(), *m_db.View()->GetDBTreeTable()->SearchByVersion(id), logItem);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(logItem.get(Indexing::IdxItem::kTableItem).get(Indexing::IdxTableItem::kPath), c.path);
    }
}

TEST_F(DbFormatterTest, ItemsOfBothFormattersCarryLocationFlagsAndRecords) {
    using namespace TableRowFlags;
    // Each row flag can be told apart in the results. kFlag2 alone gives item flag 3, which leaves
    // item flag 8 to kFlag1; both appear only on extended items, while the directory flag gives 2
    // for either formatter.
    constexpr uint32_t kAllFlags = kDirectory | kFlag1 | kFlag2;
    // The fake flag shows as item flag 24. The metadata flag sets no item flag; it decides whether
    // a stored record is looked up for the item.
    constexpr uint16_t kFakeWithRecord = VersionFlags::kIdxFake | VersionFlags::kIdxMetadata;
    IdxTest::TableViewFixture extendedDb{true};
    const uint32_t extendedAfile = extendedDb.Afile(41, kEndTime, 500, 3, 9);
    extendedDb.Directory(kFolderNode, "\\sales\\dbo");
    extendedDb.Node(kFolderNode + 1, kObjectGuid);

    IdxMetadata::SfObjectMetadata counts;
    counts.set(IdxMetadata::SfObjectMetadata::kTotal, 12);
    counts.set(IdxMetadata::SfObjectMetadata::kModified, 2);

    struct Case {
        const char* name;
        bool extended;
        uint32_t flags;
        uint16_t idxFlags;
        bool stored;       // a metadata record is stored for the row
        bool inObjectMap;  // the version-object map holds the row
        std::vector<int> itemFlags;  // the item flags set, by field number
    };
    // Records and flags are mixed on purpose: a metadata flag without a record must not fail, a
    // record without its flag must stay hidden, and object counts must show even when no record is
    // stored.
    const Case cases[] = {
        {"database, all flags", false, kAllFlags, kFakeWithRecord, true, false, {2, 24}},
        {"database, none", false, 0, 0, false, false, {}},
        {"database, record flag without record", false, 0, VersionFlags::kIdxMetadata, false, false, {}},
        {"database, record without its flag", false, 0, 0, true, false, {}},
        {"extended, all flags", true, kAllFlags, kFakeWithRecord, true, true, {2, 3, 8, 24}},
        {"extended, none", true, 0, 0, false, false, {}},
        {"extended, object record without stored record", true, kFlag2, 0, false, true, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdxTest::TableViewFixture& db = c.extended ? extendedDb : m_db;
        TableRow row = Row("orders", kFolderNode, c.flags, c.idxFlags);
        // Archive file ids belong to the fixture that issued them, so the id set by Row is
        // replaced for the extended view.
        row.afile = c.extended ? extendedAfile : m_afile;
        const uint64_t id = c.extended ? db.VersionRow(row) : db.TreeRow(row);
        // The record is stored under the row's version id, which exists only once the row has been
        // added.
        if (c.stored) db.Metadata(id, StoredRecord());

        ExtendedDbAppResponseFormatter extended('\\', m_filters, false, &m_request, false);
        // Filled before the item is formed, since the formatter looks up the row's version id in
        // this map while forming it.
        if (c.inObjectMap) extended.GetVersionIdMap()[id] = counts;
        DbAppResponseFormatter database('\\', m_filters, false, &m_request, false);
        // The extended formatter is called through its base type, so the differences below also
        // depend on its overrides being reached that way.
        DbAppResponseFormatter& formatter = c.extended ? extended : database;

        BrowseData item;
        item.edit(BrowseData::kFlags).set(BrowseItemFlags::kFile, 1);  // replaced whole
        KeskError err = formatter.FormResponseItem(static_cast<DbView*>(db.View()), id, item);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(item.get(BrowseData::kPath), "\\sales\\dbo\\orders");
        EXPECT_EQ(item.get(BrowseData::kName), "orders");
        EXPECT_EQ(item.get(BrowseData::kDisplayName), "orders");
        const auto advanced = item.get(BrowseData::kAdvanced);
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kAfileNumber), 500);
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kAfileGroup), 9);
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kOffset), 4096);
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kAdvancedSettings)
                      .get(databrowse::BrowseAdvancedSettings::kInstallationSettings)
                      .get(databrowse::InstallationSettings::kOrbinNumber),
                  3);
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kJobId), 41);
        EXPECT_EQ(advanced.has(BrowseDataAdvanced::kBackupTime), c.extended);
        EXPECT_EQ(advanced.has(BrowseDataAdvanced::kField1), c.extended);
        // The backup time and kField1 both carry the end time of the archive file's job, and only
        // on extended items.
        if (c.extended) {
            EXPECT_EQ(advanced.get(BrowseDataAdvanced::kBackupTime), kEndTime);
            EXPECT_EQ(advanced.get(BrowseDataAdvanced::kField1), kEndTime);
            EXPECT_EQ(advanced.get(BrowseDataAdvanced::kObjectGuid), "0123456789abcdef0123456789abcdef");
        } else {
            EXPECT_FALSE(advanced.has(BrowseDataAdvanced::kObjectGuid));
        }
        const auto metadata = advanced.get(BrowseDataAdvanced::kMetadata);
        // Both halves are needed: the record in the table and the flag on the row.
        const bool recordShown = c.stored && (c.idxFlags & VersionFlags::kIdxMetadata) != 0;
        EXPECT_EQ(metadata.get(IdxMetaData::kIndexing).has(IdxMetadata::IndexingMetadata::kDisplayName), recordShown);
        const auto objectCounts = metadata.get(IdxMetaData::kSynthFull)
                                      .get(IdxMetadata::SynthFullMetadata::kDetails)
                                      .get(IdxMetadata::SynthFullDetails::kObjectCounts);
        // An absent count reads as 0, so the same check covers rows that are not in the map.
        EXPECT_EQ(objectCounts.get(IdxMetadata::SfObjectMetadata::kTotal), c.inObjectMap ? 12 : 0);
        EXPECT_EQ(objectCounts.get(IdxMetadata::SfObjectMetadata::kModified), c.inObjectMap ? 2 : 0);

        std::vector<int> itemFlags;
        const auto flags = item.get(BrowseData::kFlags);
        // Numbers are listed in ascending order so that the result compares directly with the
        // expected lists. Spelling out std::pair on the first entry fixes the element type for the
        // rest.
        for (auto [number, field] : {std::pair{1, BrowseItemFlags::kFile}, {2, BrowseItemFlags::kDir},
                                     {3, BrowseItemFlags::kFlag3}, {8, BrowseItemFlags::kFlag8},
                                     {24, BrowseItemFlags::kFake}}) {
            if (flags.get(field) == 1) itemFlags.push_back(number);
        }
        EXPECT_EQ(itemFlags, c.itemFlags);
    }
}

// Items are filled step by step and not rolled back on failure, so what is set shows how far the
// formatter came. Callers must look at the error before using an item.
TEST_F(DbFormatterTest, AFailedLookupLeavesTheItemAsFarAsItCame) {
    IdxTest::TableViewFixture extendedDb{true};
    const uint32_t afile = extendedDb.Afile(41, kEndTime, 500, 3, 9);
    extendedDb.Directory(kFolderNode, "\\sales\\dbo");
    TableRow noNode = Row("orders", kFolderNode, 0, VersionFlags::kIdxMetadata);
    noNode.afile = afile;
    // No node is stored under this number, so the extended formatter fails at its node lookup. By
    // then the path, the archive file's values and the metadata are set, but the name is not.
    noNode.node = 4242;
    const uint64_t id = extendedDb.VersionRow(noNode);
    extendedDb.Metadata(id, StoredRecord());

    ExtendedDbAppResponseFormatter extended('\\', m_filters, false, &m_request, false);
    BrowseData item;
    KeskError err = extended.FormResponseItem(extendedDb.View(), id, item);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("Failed to find dbnode table record for NodeId 4242"), std::string::npos)
        << err.AsString();
    EXPECT_EQ(item.get(BrowseData::kPath), "\\sales\\dbo\\orders");
    EXPECT_EQ(item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kJobId), 41);
    EXPECT_TRUE(item.get(BrowseData::kAdvanced).has(BrowseDataAdvanced::kMetadata));
    EXPECT_FALSE(item.has(BrowseData::kName));

    // A database row whose archive file or name is unknown.
    DbAppResponseFormatter database('\\', m_filters, false, &m_request, false);
    TableRow lost = Row("lost", kFolderNode);
    // No archive file has this id. The path is already set when that lookup fails.
    lost.afile = 777;
    const uint64_t lostId = m_db.TreeRow(lost);
    BrowseData lostItem;
    err = database.FormResponseItem(m_db.View(), lostId, lostItem);
    EXPECT_NE(err.AsString().find("Can't find afile info for afileId [777]"), std::string::npos) << err.AsString();
    EXPECT_EQ(lostItem.get(BrowseData::kPath), "\\sales\\dbo\\lost");

    // This row still has the unknown archive file 777, yet the error is about the name: the name
    // is looked up first, and without it not even the path is set.
    DBTreeTableCursor* nameless = m_db.View()->GetDBTreeTable()->SearchByVersion(lostId);
    nameless->SetNameId(99999);  // the cursor's copy only
    BrowseData namelessItem;
    err = database.FormResponseItem(m_db.View(), *nameless, namelessItem);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("Failed to find name"), std::string::npos) << err.AsString();
    EXPECT_FALSE(namelessItem.has(BrowseData::kPath));
}

TEST_F(DbFormatterTest, LookupsByVersionIdNameTheTableTheyMissed) {
    IdxTest::TableViewFixture extendedDb{true};
    DbAppResponseFormatter database('\\', m_filters, false, &m_request, false);
    ExtendedDbAppResponseFormatter extended('\\', m_filters, false, &m_request, false);
    IdxTest::TempDir dir;
    TVarlenSortCache cache;
    // The directory is declared before the cache, so it is destroyed after it and outlasts the
    // cache's use of it.
    ASSERT_EQ(cache.Initialize(2, 8, "lookups", dir.Path(), true, true, nullptr), 0);
    std::vector<FilteredBrowseField> fields = {databrowse::FBF_NAME};
    BrowseData item;
    // Neither fixture has a row with id 31. The calls run in the order written, and errors[i]
    // belongs to texts[i].
    const KeskError errors[] = {
        database.FormResponseItem(static_cast<DbView*>(m_db.View()), 31, item),
        database.FillSortKey(static_cast<DbView*>(m_db.View()), 31, &cache, fields),
        extended.FormResponseItem(static_cast<DbView*>(extendedDb.View()), 31, item),
        extended.FillSortKey(static_cast<DbView*>(extendedDb.View()), 31, &cache, fields),
    };
    const char* texts[] = {
        "Failed to find version table record for version id 31",
        "Failed to find DBTree table record for version id 31",
        "Failed to find DBversion table record for version id 31",
        "Failed to find DBVersion table record for version id 31",
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(errors[i].GetErrNo(), 1001);
        // The search is case-sensitive, which matters here: forming an item reports "DBversion"
        // while filling a sort key reports "DBVersion".
        EXPECT_NE(errors[i].AsString().find(texts[i]), std::string::npos) << errors[i].AsString();
    }
    EXPECT_EQ(cache.Close(false), 0);
}

TEST_F(DbFormatterTest, SortKeysGroupByAndAggregatesOfTableRows) {
    // Beta is stored first and its capital sorts before a small a by byte value. Only a key that
    // ignores case puts alpha first.
    const uint64_t beta = m_db.TreeRow(Row("Beta", kFolderNode));
    const uint64_t alpha = m_db.TreeRow(Row("alpha", kFolderNode));
    DbAppResponseFormatter formatter('\\', m_filters, false, &m_request, false);
    IdxTest::TempDir dir;
    DbView* view = m_db.View();

    // Keys by field, read back in the cache's order with their stored version ids.
    struct Case {
        const char* name;
        std::vector<FilteredBrowseField> fields;
        std::vector<std::string> keys;  // in order
        std::vector<uint64_t> ids;
    };
    // Built by count, because a literal of zero bytes would end at the first one.
    const std::string zero16(2, '\0');
    // An empty keys or ids list means that part is not checked. The last two cases give both rows
    // the same key, so no order of their ids is expected.
    const std::vector<Case> cases = {
        {"name, folded", {databrowse::FBF_NAME}, {}, {alpha, beta}},
        {"folders first", {databrowse::FBF_FOLDERS_FIRST}, {zero16, zero16}, {}},
        {"size adds nothing", {databrowse::FBF_SIZE}, {"", ""}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TVarlenSortCache cache;
        ASSERT_EQ(cache.Initialize(2, 8, "table-keys", dir.Path(), true, true, nullptr), 0);
        for (uint64_t id : {beta, alpha}) {
            // FillSortKey is given a copy, as the case and its field list are const.
            std::vector<FilteredBrowseField> fields = c.fields;
            DBTreeTableCursor* row = m_db.View()->GetDBTreeTable()->SearchByVersion(id);
            // The cast selects the overload that takes a cursor; the version id overload is
            // covered by the lookup test.
            KeskError err = formatter.FillSortKey(view, static_cast<CTreeCursorBase*>(row), &cache, fields);
            ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        }
        // The cache is closed before it is read back, and the pairs then come in key order
        // whatever order they were added in.
        ASSERT_EQ(cache.Close(false), 0);
        std::vector<std::string> keys;
        std::vector<uint64_t> ids;
        std::string key;
        std::string value;
        for (int rc = cache.FirstPair(key, value); rc == 0; rc = cache.NextPair(key, value)) {
            keys.push_back(key);
            uint64_t id = 0;
            ASSERT_EQ(value.size(), sizeof(id));
            // The stored value is the id's eight raw bytes; copying them avoids reading an integer
            // from a string buffer that may not be aligned for it.
            std::memcpy(&id, value.data(), sizeof(id));
            ids.push_back(id);
        }
        ASSERT_EQ(ids.size(), 2u);
        if (!c.keys.empty()) {
            EXPECT_EQ(keys, c.keys);
        }
        if (!c.ids.empty()) {
            EXPECT_EQ(ids, c.ids);
        }
    }

    DBTreeTableCursor* row = m_db.View()->GetDBTreeTable()->SearchByVersion(alpha);
    std::string group;
    KeskError err = formatter.GetValueForGroupByField(view, *row, databrowse::FBF_NAME, group);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("Group By not supported for table view"), std::string::npos) << err.AsString();
    // A table row counts as 1 for each of these fields, even for size, so adding the values up
    // gives a number of rows. value starts at 0 to show that the call sets it.
    for (FilteredBrowseField field : {databrowse::FBF_SIZE, databrowse::FBF_NAME, databrowse::FBF_AFILE_OFFSET}) {
        unsigned long value = 0;
        EXPECT_TRUE(formatter.GetValueForAggrField(view, *row, field, value).IsSuccess());
        EXPECT_EQ(value, 1u);
    }
    // Top/bottom values are the base's, which serves no table view.
    unsigned long top = 0;
    EXPECT_EQ(formatter.GetValueForTopBottomField(view, *row, databrowse::FBF_SIZE, top).GetErrNo(), 1001);

    // A name the names table lacks leaves the key unstored.
    TVarlenSortCache cache;
    ASSERT_EQ(cache.Initialize(2, 8, "nameless", dir.Path(), true, true, nullptr), 0);
    // Changes only the cursor's copy, so the stored row keeps its name. The id 99999 matches no
    // name, and the fill fails before anything is added to the cache.
    row->SetNameId(99999);
    std::vector<FilteredBrowseField> byName = {databrowse::FBF_NAME};
    err = formatter.FillSortKey(view, static_cast<CTreeCursorBase*>(row), &cache, byName);
    EXPECT_NE(err.AsString().find("Failed to fetch record for  name Id [99999]"), std::string::npos) << err.AsString();
    ASSERT_EQ(cache.Close(false), 0);
    EXPECT_EQ(cache.GetNumRecords(), 0u);
}

}  // namespace
}  // namespace I2
