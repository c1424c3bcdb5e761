// The formatter's sort keys, group-by texts, aggregate and top/bottom values over an index built
// by playback: rows are keyed through the generic entry points into a real sort cache and read
// back in the cache's order, in both directions.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/IdxFSApp.h"
#include "core/TreeMap.h"
#include "core/VersionFilters.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "indexdb/TVarlenSortCache.h"
#include "results/FSAppResponseFormatter.h"
#include "support/IndexDbFixture.h"
#include "support/PlayedIndex.h"
#include "support/PlayedIndexSuite.h"

namespace I2 {
namespace {

using databrowse::FilteredBrowseField;
using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;

// Times below are small offsets from this base, so an order by time can be read off them:
// /alpha.txt is at +5, /docs/.profile at +10, /docs/README at +20 and /docs/report.tar.gz at +30.
constexpr int64_t kBackupTime = 1700000000;
// Bit 8 of a version's flags. The group-by texts of fields 20 and 21 are read from the metadata
// record only when it is set.
constexpr int64_t kAttributesFlag = 0x100;

// Flags, texts and agent stay at their defaults, so a caller sets them only on the items whose
// case depends on them.
PlayedItem File(const std::string& path, int64_t size, int64_t modTime) {
    PlayedItem item;
    item.path = path;
    item.size = size;
    item.modTime = modTime;
    return item;
}

PlayedItem Folder(const std::string& path) {
    PlayedItem item;
    item.path = path;
    item.folder = true;
    return item;
}

// The four files that the order tests use have sizes that run against their times: /alpha.txt is
// the largest (400) and the oldest (+5), so a key built from the wrong one of the two fields gives
// another order.
PlayedJob Job() {
    PlayedJob job;
    job.backupTime = kBackupTime;
    PlayedItem grouped = File("/docs/b.txt", 50, kBackupTime + 40);
    grouped.extraFlags = kAttributesFlag;
    grouped.attributeText1 = "grpA";
    grouped.attributeText2 = "grpB";
    // Carries the same text as b.txt but not the flag, so an empty group-by text here can only
    // come from the flag test and not from a lack of text.
    PlayedItem unflagged = File("/docs/plain.txt", 60, kBackupTime + 50);
    unflagged.attributeText1 = "grpA";
    PlayedItem flaggedWithout = File("/docs/c.txt", 70, kBackupTime + 60);
    flaggedWithout.extraFlags = kAttributesFlag;
    // A record with a security text and no attributes: the Unix agent writes the mode in every one.
    flaggedWithout.otherAgent = true;
    flaggedWithout.securityText = "S-1-5-32-544:A:rwx";
    PlayedItem bare = File("/docs/README", 200, kBackupTime + 20);
    bare.otherAgent = true;  // no metadata record: the Unix agent writes one for every item
    job.items = {Folder("/docs"),
                 File("/docs/report.tar.gz", 300, kBackupTime + 30),
                 File("/docs/.profile", 100, kBackupTime + 10),
                 bare,
                 grouped,
                 unflagged,
                 flaggedWithout,
                 Folder("/zeta"),
                 File("/zeta/z.bin", 10, kBackupTime + 70),
                 File("/alpha.txt", 400, kBackupTime + 5)};
    return job;
}

// A view of the table type, which only the database formatters serve.
class TableTypeView : public DbView {
public:
    // The type alone decides how the formatter's generic entry points treat a view; this one has
    // number 3, which the refusal texts repeat.
    TableTypeView() : DbView(kDbViewTable) {}

protected:
    // No tables are needed, because the tests pass this view only to have its type refused.
    std::vector<CTreeTableBase*> Tables() override { return {}; }
};

// The ids are cast without a check, so a test can also pass numbers that no field has, such as 99
// and -1.
std::vector<FilteredBrowseField> Fields(std::initializer_list<int> ids) {
    std::vector<FilteredBrowseField> fields;
    for (int id : ids) fields.push_back(static_cast<FilteredBrowseField>(id));
    return fields;
}

// One index is played for the whole suite and shared by its tests, while gtest builds the filters,
// request, formatter and directory below anew for each test. Extents that a test adds therefore
// stay in the index for the tests after it.
class FSAppResponseSortKeysTest : public IdxTest::PlayedIndexSuite {
protected:
    static void SetUpTestSuite() {
        PlaySuiteIndex(29, "sort-keys", {Job()});
        MakeExtentView();
        s_index->ChangeInPlace();  // the tests give rows archive files and extents in place
    }

    // Reads the expected size from the row itself, for the cases where the value is whatever
    // playback stored and cannot be written out in a table.
    uint64_t AppSizeOf(const std::string& path) { return Newest(path).GetAppSize(); }

    // Keys the newest versions of paths (in this order) through the generic entry point and gives
    // the paths back in the order the cache returns them.
    std::vector<std::string> Sorted(const std::vector<std::string>& paths, std::vector<FilteredBrowseField> fields,
                                    bool ascending) {
        TVarlenSortCache cache;
        // There must be room for one part per field and one more for the path that ends each key,
        // so two fields need 3. The 8 is the width of the stored value, a version id.
        EXPECT_EQ(cache.Initialize(static_cast<uint32_t>(fields.size() + 1), 8, "keys", m_dir.Path(), ascending, true,
                                   nullptr),
                  0);
        // The cache gives back ids only, so the path of each is remembered here. An id that was
        // never keyed would show up as an empty path in the result.
        std::map<uint64_t, std::string> byId;
        for (const std::string& path : paths) {
            VersionTableCursor& cursor = Newest(path);
            byId[cursor.GetVersionId()] = path;
            // The casts choose the overload on the base types, which looks at the view's type and
            // passes the row on to the operation for that type.
            KeskError err = m_formatter.FillSortKey(static_cast<DbView*>(m_view), static_cast<CTreeCursorBase*>(&cursor),
                                                    &cache, fields);
            EXPECT_TRUE(err.IsSuccess()) << path << ": " << err.AsString();
        }
        // The cache is closed before it is read back, an order that each reader in these tests
        // keeps.
        EXPECT_EQ(cache.Close(false), 0);
        std::vector<std::string> order;
        uint64_t id = 0;
        // Both calls return zero as long as they deliver an id. Whatever else they return ends the
        // loop, so a failed read appears as a list that is too short.
        for (int rc = cache.GetFirstVal(0, 0, id); rc == 0; rc = cache.GetNextVal(0, id)) order.push_back(byId[id]);
        return order;
    }

    // The key a cursor's row gets for fields, as the cache holds it.
    std::string KeyOf(DbView* view, CTreeCursorBase& cursor, std::vector<FilteredBrowseField> fields) {
        TVarlenSortCache cache;
        // Eight parts are more than the field lists passed here need, so the room in the cache
        // never decides the outcome. The direction is fixed to ascending.
        EXPECT_EQ(cache.Initialize(8, 8, "key", m_dir.Path(), true, true, nullptr), 0);
        KeskError err = m_formatter.FillSortKey(view, &cursor, &cache, fields);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(cache.Close(false), 0);
        std::string key;
        std::string value;
        // Only one row was keyed, so the first pair is that row's, and its key is returned byte
        // for byte with the zero bytes in it.
        EXPECT_EQ(cache.FirstPair(key, value), 0);
        return key;
    }

    VersionFilters_t m_filters;
    databrowse::BrowseRequest m_request;
    // The formatter is given the filters and the request's address, so both are declared above it:
    // members are built in that order and destroyed in reverse.
    FSAppResponseFormatter m_formatter{'/', m_filters, &m_request};
    // Working directory of the sort caches. They are locals of the tests and helpers, so they are
    // gone before the directory is.
    IdxTest::TempDir m_dir;
};

// Each descending list is the exact reverse of the ascending one, ties included, because the path
// that ends each key takes part in the comparison like the other parts.
TEST_F(FSAppResponseSortKeysTest, VersionRowsComeBackInTheOrderOfTheirKeys) {
    const std::vector<std::string> mixed = {"/docs", "/docs/report.tar.gz", "/zeta", "/docs/.profile", "/docs/README",
                                            "/alpha.txt"};
    const std::vector<std::string> files = {"/docs/report.tar.gz", "/alpha.txt", "/docs/.profile", "/docs/README"};
    // The order by path alone, which is also what must come out when none of the requested fields
    // adds a part.
    const std::vector<std::string> byPath = {"/alpha.txt", "/docs/.profile", "/docs/README", "/docs/report.tar.gz"};
    const std::vector<std::string> byPathDescending(byPath.rbegin(), byPath.rend());
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        std::vector<FilteredBrowseField> fields;
        std::vector<std::string> ascending;
        std::vector<std::string> descending;
    };
    // Adding the name to field 38 changes the files' order. With 38 alone the path breaks the tie,
    // and /alpha.txt comes before /docs/.profile. With the name as second part ".profile" is
    // compared with "alpha.txt", and the dot sorts first. In the parent path case /alpha.txt and
    // /docs share the root as parent, so they stand before the rows under /docs, and z.bin under
    // /zeta comes last.
    const Case cases[] = {
        // Rows equal in the fields follow by their full path, folded as a name is, in both directions.
        {"folders first", mixed, Fields({38}),
         {"/docs", "/zeta", "/alpha.txt", "/docs/.profile", "/docs/README", "/docs/report.tar.gz"},
         {"/docs/report.tar.gz", "/docs/README", "/docs/.profile", "/alpha.txt", "/zeta", "/docs"}},
        {"folders first, then by name", mixed, Fields({38, 0}),
         {"/docs", "/zeta", "/docs/.profile", "/alpha.txt", "/docs/README", "/docs/report.tar.gz"},
         {"/docs/report.tar.gz", "/docs/README", "/alpha.txt", "/docs/.profile", "/zeta", "/docs"}},
        {"name, without regard to case", files, Fields({0}),
         {"/docs/.profile", "/alpha.txt", "/docs/README", "/docs/report.tar.gz"},
         {"/docs/report.tar.gz", "/docs/README", "/alpha.txt", "/docs/.profile"}},
        // gz, profile, README (the whole name), txt.
        {"extension", files, Fields({26}),
         {"/docs/report.tar.gz", "/docs/.profile", "/docs/README", "/alpha.txt"},
         {"/alpha.txt", "/docs/README", "/docs/.profile", "/docs/report.tar.gz"}},
        {"size", files, Fields({2}),
         {"/docs/.profile", "/docs/README", "/docs/report.tar.gz", "/alpha.txt"},
         {"/alpha.txt", "/docs/report.tar.gz", "/docs/README", "/docs/.profile"}},
        {"modification time", files, Fields({1}),
         {"/alpha.txt", "/docs/.profile", "/docs/README", "/docs/report.tar.gz"},
         {"/docs/report.tar.gz", "/docs/README", "/docs/.profile", "/alpha.txt"}},
        {"modification time by its other id", files, Fields({12}),
         {"/alpha.txt", "/docs/.profile", "/docs/README", "/docs/report.tar.gz"},
         {"/docs/report.tar.gz", "/docs/README", "/docs/.profile", "/alpha.txt"}},
        // The root has no parent: its key lacks that part and sorts before the keys it begins.
        {"parent path, then name", {"/zeta/z.bin", "/docs/README", "/docs", "/", "/alpha.txt", "/docs/.profile"},
         Fields({16, 0}),
         {"/", "/alpha.txt", "/docs", "/docs/.profile", "/docs/README", "/zeta/z.bin"},
         {"/zeta/z.bin", "/docs/README", "/docs/.profile", "/docs", "/alpha.txt", "/"}},
        // Fields a version row does not sort by add nothing and are no error.
        {"unknown fields only: the path alone", files, Fields({3, 20, 99, -1}), byPath, byPathDescending},
        {"a field repeated, an unknown one between", files, Fields({2, 7, 2}),
         {"/docs/.profile", "/docs/README", "/docs/report.tar.gz", "/alpha.txt"},
         {"/alpha.txt", "/docs/report.tar.gz", "/docs/README", "/docs/.profile"}},
        {"no fields", files, Fields({}), byPath, byPathDescending},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sorted takes the fields by value and builds a new cache on each call, so the two
        // directions start from the same list and share no rows.
        EXPECT_EQ(Sorted(c.rows, c.fields, true), c.ascending);
        EXPECT_EQ(Sorted(c.rows, c.fields, false), c.descending);
    }
}

// The key without fields is taken first and then cut off the longer keys, which isolates the bytes
// that a single field adds in front of it.
TEST_F(FSAppResponseSortKeysTest, PartsThatARowLacksAreLeftOutOfItsKey) {
    // Every key ends in the row's full path, folded, and two zero bytes past it.
    const std::string path = KeyOf(m_view, Newest("/docs/README"), Fields({}));
    // The path has 12 characters and two zero bytes follow, 14 in all. The length is passed
    // explicitly because a string made from the bare literal would end at the first zero.
    EXPECT_EQ(path, std::string("/docs/readme\0\0", 14));
    const std::string withName = KeyOf(m_view, Newest("/docs/README"), Fields({0}));
    // Stops the test before the subtraction below: the sizes are unsigned, and a key shorter than
    // the path would wrap around to a position at which substr throws.
    ASSERT_GT(withName.size(), path.size());
    EXPECT_EQ(withName.substr(withName.size() - path.size()), path);
    const std::string name = withName.substr(0, withName.size() - path.size());
    // A repeated field is not dropped but adds its part once more, so such a list takes up more of
    // the cache's parts than it has distinct fields.
    EXPECT_EQ(KeyOf(m_view, Newest("/docs/README"), Fields({0, 0})), name + name + path);
    EXPECT_EQ(KeyOf(m_view, Newest("/docs/README"), Fields({3, 99, -1})), path);
    // The root has no parent, so field 16 adds nothing, not even an empty part, and the key equals
    // the one without fields.
    EXPECT_EQ(KeyOf(m_view, Newest("/"), Fields({16})), KeyOf(m_view, Newest("/"), Fields({})));

    // Field 31 puts a part of eight bytes in front of the path.
    const std::string withNumber = KeyOf(m_view, Newest("/docs/README"), Fields({31}));
    EXPECT_EQ(withNumber.size(), 8u + path.size());
    uint32_t afileNumberZero = 0;
    ASSERT_TRUE(s_index->Common()->GetOrCreateAfileId(0, 0, 1, afileNumberZero).IsSuccess());
    VersionTableCursor& cursor = Newest("/docs/README");
    // With an archive file of number zero the row counts as having none: the eight bytes are left
    // out and only the path remains.
    cursor.SetAfileId(afileNumberZero);
    EXPECT_EQ(KeyOf(m_view, cursor, Fields({31})), path);
}

TEST_F(FSAppResponseSortKeysTest, AFailingPartStoresNothingAndNamesItsCause) {
    struct Failure {
        const char* name;
        // Points the row at a name or folder id that the index does not hold, so the lookup for
        // one key part fails.
        std::function<void(VersionTableCursor&)> damage;
        // In two of the cases a field that succeeds comes first (2 before 0, 38 before 16), so a
        // part has already been added when the next one fails.
        std::vector<FilteredBrowseField> fields;
        std::string text;
    };
    const Failure failures[] = {
        {"name id without a name", [](VersionTableCursor& c) { c.SetNameId(999999); }, Fields({2, 0}),
         "Failed to fetch record for  name Id [999999]"},
        {"extension of a name id without a name", [](VersionTableCursor& c) { c.SetNameId(999999); }, Fields({26}),
         "Failed to fetch record for  name Id [999999]"},
        {"parent without a path", [](VersionTableCursor& c) { c.SetParentId(999998); }, Fields({38, 16}),
         "Failed to find Path for directory node [999998]"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        TVarlenSortCache cache;
        ASSERT_EQ(cache.Initialize(3, 8, "fail", m_dir.Path(), true, true, nullptr), 0);
        VersionTableCursor& cursor = Newest("/docs/README");
        f.damage(cursor);
        // FillSortKey takes the list by non-const reference and the table is const, so it works on
        // a copy.
        std::vector<FilteredBrowseField> fields = f.fields;
        KeskError err = m_formatter.FillSortKey(static_cast<DbView*>(m_view), static_cast<CTreeCursorBase*>(&cursor),
                                                &cache, fields);
        EXPECT_EQ(err.GetErrNo(), 1001);
        EXPECT_NE(err.AsString().find(f.text), std::string::npos) << err.AsString();
        // The parts collected before the failure must not end up as a record, or the row would be
        // sorted by half a key.
        EXPECT_EQ(cache.GetNumRecords(), 0u);

        // The next row starts a key of its own: nothing of the failed one is left in it.
        VersionTableCursor& next = Newest("/alpha.txt");
        // Uses the same cache and the same fields, but an undamaged row.
        ASSERT_TRUE(m_formatter.FillSortKey(m_view, &next, &cache, fields).IsSuccess());
        ASSERT_EQ(cache.Close(false), 0);
        std::string key;
        std::string value;
        ASSERT_EQ(cache.FirstPair(key, value), 0);
        // KeyOf builds its key in a fresh cache, so a part left over from the failed row would
        // make the two differ.
        EXPECT_EQ(key, KeyOf(m_view, Newest("/alpha.txt"), fields));
    }
}

TEST_F(FSAppResponseSortKeysTest, TheCachesRefusalsFailTheKey) {
    std::vector<FilteredBrowseField> twoParts = Fields({0, 2});
    TVarlenSortCache onePart;
    // Room for a single part, while the name, the size and the path together need three.
    ASSERT_EQ(onePart.Initialize(1, 8, "one", m_dir.Path(), true, true, nullptr), 0);
    KeskError err = m_formatter.FillSortKey(m_view, &Newest("/alpha.txt"), &onePart, twoParts);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_EQ(err.GetText(), "Failed to finish key");
    EXPECT_EQ(onePart.GetNumRecords(), 0u);

    // A cache that cannot spill to its directory (a file stands there) refuses the store.
    const std::string notADirectory = m_dir.Path() + "/file";
    { std::ofstream(notADirectory) << "x"; }
    TVarlenSortCache unwritable;
    // Initialize succeeds even with a file in place of the directory; the trouble appears only
    // when the cache has to write there.
    ASSERT_EQ(unwritable.Initialize(3, 8, "spill", notADirectory, true, true, nullptr), 0);
    // A limit of 1 is exceeded by the first record, which forces the spill during FillSortKey
    // itself, so the refusal reaches the formatter and not a later call.
    unwritable.SetMemoryLimit(1);
    err = m_formatter.FillSortKey(m_view, &Newest("/alpha.txt"), &unwritable, twoParts);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_EQ(err.GetText(), "Failed to store value with sort keys");
}

// A formatter whose version-row key is its own, to see which operation the others reach.
class CountingFormatter : public FSAppResponseFormatter {
public:
    using FSAppResponseFormatter::FSAppResponseFormatter;
    using FSAppResponseFormatter::FillSortKey;
    // Declaring this one overload would hide the other FillSortKey forms of the base class; the
    // using declaration above keeps them callable on this type. The work is still done by the
    // base, so the keys are unchanged and only the count is added.
    KeskError FillSortKey(FSView* view, VersionTableCursor* cursor, TVarlenSortCache* cache,
                          std::vector<FilteredBrowseField>& fields) override {
        ++versionRowKeys;
        return FSAppResponseFormatter::FillSortKey(view, cursor, cache, fields);
    }
    int versionRowKeys = 0;
};

// There are two generic forms, one given a version id and one given a cursor, and they differ in
// the views they serve. The key by id must equal the key from the row, byte for byte, and both
// must pass through the same virtual operation.
TEST_F(FSAppResponseSortKeysTest, TheKeyByVersionIdIsTheRowsKeyAndTheDispatchServesTwoViewTypes) {
    CountingFormatter formatter('/', m_filters, &m_request);
    std::vector<FilteredBrowseField> fields = Fields({38, 0});
    VersionTableCursor& cursor = Newest("/docs/README");
    const uint64_t id = cursor.GetVersionId();
    const std::string expected = KeyOf(m_view, cursor, fields);

    TVarlenSortCache cache;
    ASSERT_EQ(cache.Initialize(3, 8, "by-id", m_dir.Path(), true, true, nullptr), 0);
    // Only the id is passed; the formatter has to find the row in the view's version table itself.
    ASSERT_TRUE(formatter.FillSortKey(static_cast<DbView*>(m_view), VERSIONTYPE{id}, &cache, fields).IsSuccess());
    // Exactly one call arrived at the override, so the form by id builds no key of its own beside
    // it.
    EXPECT_EQ(formatter.versionRowKeys, 1);
    ASSERT_EQ(cache.Close(false), 0);
    std::string key;
    std::string value;
    ASSERT_EQ(cache.FirstPair(key, value), 0);
    EXPECT_EQ(key, expected);
    ASSERT_EQ(value.size(), 8u);
    uint64_t stored = 0;
    // The value is the id's eight raw bytes. They are copied out because the string's buffer need
    // not be aligned for a uint64_t.
    std::memcpy(&stored, value.data(), 8);
    EXPECT_EQ(stored, id);

    // No row has this id. The search fails before there is a row to key, and the id is named in
    // the error text.
    KeskError err = formatter.FillSortKey(static_cast<DbView*>(m_view), VERSIONTYPE{987654321}, &cache, fields);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("Failed to find version table record for version id 987654321"), std::string::npos);

    ExtentView* extents = nullptr;
    ASSERT_TRUE(s_index->App().OpenExtentView(kExtentViewId, "1", extents, true).IsSuccess());
    TableTypeView table;
    struct Refusal {
        DbView* view;
        int type;
    };
    // By version id only the file system view is served, so the extent view is refused here along
    // with the table and common views. The number is the view type that the text must name.
    for (const Refusal& r : {Refusal{extents, 1}, Refusal{&table, 3}, Refusal{s_index->Common(), 4}}) {
        err = formatter.FillSortKey(r.view, VERSIONTYPE{id}, &cache, fields);
        EXPECT_EQ(err.GetErrNo(), 1001);
        EXPECT_EQ(err.GetText(), "Unexpected View Type [" + std::to_string(r.type) + "] passed");
    }
    // The extent view is missing from this list because the form that takes a cursor does serve
    // it.
    for (DbView* view : {static_cast<DbView*>(&table), static_cast<DbView*>(s_index->Common())}) {
        err = formatter.FillSortKey(view, static_cast<CTreeCursorBase*>(&cursor), &cache, fields);
        EXPECT_EQ(err.GetErrNo(), 1001);
        EXPECT_EQ(err.GetText(), "Unexpected View Type [" + std::to_string(view->GetType()) + "] passed");
    }
}

TEST_F(FSAppResponseSortKeysTest, ExtentRowsAreKeyedByExtentArchiveFileAndOffset) {
    ExtentView* extents = nullptr;
    ASSERT_TRUE(s_index->App().OpenExtentView(kExtentViewId, "1", extents, true).IsSuccess());
    struct Extent {
        uint32_t extentId;
        uint64_t offset;
    };
    // The cache returns row ids, and this maps them back to the extent ids in which the expected
    // orders are written.
    std::map<uint64_t, uint32_t> extentOfRow;
    // Ids and offsets run in opposite directions: by id the order is 3, 7, 9, and by offset it is
    // 9 (100), 7 (200), 3 (300). A key built from the wrong one of the two comes out reversed.
    for (const Extent& e : {Extent{9, 100}, Extent{3, 300}, Extent{7, 200}}) {
        ExtentNodeItem node;
        node.extentId = e.extentId;
        node.size = 4096;
        // The same archive file for all three, so field 31 cannot separate the rows and leaves the
        // decision to the field after it.
        node.afileNumber = 1;
        node.offset = e.offset;
        node.backupTime = kBackupTime;
        ASSERT_TRUE(extents->AddExtentNode(node).IsSuccess());
        ExtentTableCursor* row = extents->GetExtentTable()->SearchByExtentIdOrder(e.extentId, kBackupTime, kCompareExact);
        ASSERT_TRUE(row->IsOK());
        extentOfRow[row->GetId()] = e.extentId;
    }
    struct Case {
        std::vector<FilteredBrowseField> fields;
        std::vector<uint32_t> ascending;
    };
    // On an extent row field 0 is the extent id and field 32 the offset. In the last case the
    // parts for 38 and 31 are equal in all rows, so the extent id decides and the result is again
    // 3, 7, 9.
    for (const Case& c : {Case{Fields({0}), {3, 7, 9}}, Case{Fields({32}), {9, 7, 3}}, Case{Fields({38, 31, 0}), {3, 7, 9}}}) {
        TVarlenSortCache cache;
        ASSERT_EQ(cache.Initialize(3, 8, "extents", m_dir.Path(), true, true, nullptr), 0);
        std::vector<FilteredBrowseField> fields = c.fields;
        for (const auto& [rowId, extentId] : extentOfRow) {
            ExtentTableCursor& row = *extents->GetExtentTable()->SearchById(rowId, kCompareExact);
            ASSERT_TRUE(m_formatter.FillSortKey(static_cast<DbView*>(extents), static_cast<CTreeCursorBase*>(&row),
                                                &cache, fields)
                            .IsSuccess());
        }
        ASSERT_EQ(cache.Close(false), 0);
        std::vector<uint32_t> order;
        uint64_t rowId = 0;
        for (int rc = cache.GetFirstVal(0, 0, rowId); rc == 0; rc = cache.GetNextVal(0, rowId)) {
            order.push_back(extentOfRow[rowId]);
        }
        EXPECT_EQ(order, c.ascending);
    }
    // Every extent row stands between folders (0) and other versions (3): its part is 1.
    ExtentTableCursor& row = *extents->GetExtentTable()->SearchById(extentOfRow.begin()->first, kCompareExact);
    // Fields 2 and 16 add nothing to an extent row, and no path is put at the end as it is for a
    // version row, so the whole key is the two bytes of the kind.
    EXPECT_EQ(KeyOf(extents, row, Fields({38, 2, 16})), std::string("\x00\x01", 2));
    // The kind takes two bytes with the high one first, so comparing bytes agrees with comparing
    // numbers. Then come the 5 characters of the path and two zero bytes, 9 in all.
    EXPECT_EQ(KeyOf(m_view, Newest("/docs"), Fields({38})), std::string("\x00\x00/docs\x00\x00", 9));
    // A file has kind 3 and a path of 10 characters: 2 + 10 + 2 gives 14 bytes.
    EXPECT_EQ(KeyOf(m_view, Newest("/alpha.txt"), Fields({38})), std::string("\x00\x03/alpha.txt\x00\x00", 14));
}

TEST_F(FSAppResponseSortKeysTest, ValuesOfFoldersAndFilesWithAndWithoutAFolderSizeTree) {
    enum Kind { kAggregate, kGroupBy, kTopBottom };
    // No stored size can be written as -1 in the table, so it serves as a mark that is replaced by
    // AppSizeOf when the result is compared.
    constexpr int64_t kOwnAppSize = -1;  // the row's own application size
    struct Case {
        const char* path;
        Kind kind;
        int field;
        bool tree;
        int64_t number;     // aggregate and top/bottom
        std::string text;   // group-by
    };
    // Folders and files take different routes. The aggregate of field 2 is 0 for a folder, with or
    // without a tree, and field 5 carries its size. For top/bottom both fields give the folder's
    // size. A file with a tree set aggregates 0 for field 5, while its top/bottom value stays at
    // its size of 200.
    const Case cases[] = {
        {"/docs/README", kAggregate, 1, false, kBackupTime + 20, ""},
        {"/docs/README", kAggregate, 12, true, kBackupTime + 20, ""},
        {"/docs/README", kAggregate, 2, false, 200, ""},
        {"/docs", kAggregate, 2, false, 0, ""},
        {"/docs", kAggregate, 2, true, 0, ""},
        {"/docs", kAggregate, 5, false, kOwnAppSize, ""},
        {"/docs", kAggregate, 5, true, 150, ""},
        {"/zeta", kAggregate, 5, true, kOwnAppSize, ""},  // a folder the tree does not hold
        {"/docs/README", kAggregate, 5, true, 0, ""},
        {"/docs/README", kAggregate, 0, false, 1, ""},
        {"/docs", kAggregate, 0, true, 1, ""},
        {"/docs/README", kAggregate, 26, false, 1, ""},
        {"/docs/report.tar.gz", kGroupBy, 26, false, 0, "gz"},
        {"/docs/.profile", kGroupBy, 26, false, 0, "profile"},
        {"/docs/README", kGroupBy, 26, false, 0, ""},
        {"/docs", kGroupBy, 26, false, 0, ""},
        {"/docs/b.txt", kGroupBy, 20, false, 0, "grpA"},
        {"/docs/b.txt", kGroupBy, 21, false, 0, "grpB"},
        {"/docs/plain.txt", kGroupBy, 20, false, 0, ""},  // flag bit 8 clear: the metadata is not read
        {"/docs/c.txt", kGroupBy, 20, false, 0, ""},      // flagged, but no attributes in the record
        {"/docs/README", kGroupBy, 21, false, 0, ""},     // no metadata record
        {"/docs/b.txt", kGroupBy, 2, false, 0, ""},
        {"/docs/README", kTopBottom, 2, false, 200, ""},
        {"/docs/README", kTopBottom, 5, true, 200, ""},
        {"/docs", kTopBottom, 2, false, kOwnAppSize, ""},
        {"/docs", kTopBottom, 2, true, 150, ""},
        {"/docs", kTopBottom, 5, true, 150, ""},
        {"/zeta", kTopBottom, 5, true, kOwnAppSize, ""},
        {"/docs/README", kTopBottom, 1, false, 0, ""},  // other fields leave the value alone
    };
    TreeMap tree;
    // Only /docs is entered, which leaves /zeta as the folder that falls back to its own
    // application size.
    TreeNode* node = tree.CheckAdd(m_view->DirectoryExists("/docs"));
    // A folder's value from the tree is its own size plus that of its subtree, here 100 + 50 =
    // 150.
    node->cache.ownSize = 100;
    node->cache.subtreeSize = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " kind " + std::to_string(c.kind) + " field " + std::to_string(c.field) +
                     (c.tree ? " with tree" : ""));
        // A new formatter for each case, so a tree set for one case is not still in place in the
        // next.
        FSAppResponseFormatter formatter('/', m_filters, &m_request);
        if (c.tree) formatter.SetDirectoryMap(&tree);
        VersionTableCursor& cursor = Newest(c.path);
        const auto field = static_cast<FilteredBrowseField>(c.field);
        // Starts at 0, which is what the top/bottom case for field 1 expects to find unchanged.
        unsigned long number = 0;
        // Starts with text in it, so the empty results show that the formatter clears the string
        // and does not merely leave it as it was.
        std::string text = "stale";
        KeskError err;
        switch (c.kind) {
        case kAggregate:
            err = formatter.GetValueForAggrField(static_cast<DbView*>(m_view), cursor, field, number);
            break;
        case kGroupBy:
            err = formatter.GetValueForGroupByField(static_cast<DbView*>(m_view), cursor, field, text);
            break;
        case kTopBottom:
            err = formatter.GetValueForTopBottomField(static_cast<DbView*>(m_view), cursor, field, number);
            break;
        }
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        if (c.kind == kGroupBy) {
            EXPECT_EQ(text, c.text);
        } else {
            EXPECT_EQ(number, c.number == kOwnAppSize ? AppSizeOf(c.path) : static_cast<uint64_t>(c.number));
        }
    }
}

// Extent rows are served for aggregates only. The group-by and top/bottom values refuse them in
// the same way as a view of another type.
TEST_F(FSAppResponseSortKeysTest, ExtentRowsCountAndOtherViewsAreRefused) {
    ExtentView* extents = nullptr;
    ASSERT_TRUE(s_index->App().OpenExtentView(kExtentViewId, "1", extents, true).IsSuccess());
    ExtentNodeItem node;
    // An id that the other extent test does not use, because both write to the suite's one index.
    node.extentId = 41;
    node.afileNumber = 1;
    node.backupTime = kBackupTime;
    ASSERT_TRUE(extents->AddExtentNode(node).IsSuccess());
    ExtentTableCursor& row = *extents->GetExtentTable()->SearchByExtentIdOrder(41, kBackupTime, kCompareExact);
    ASSERT_TRUE(row.IsOK());
    for (const auto& [field, expected] : {std::pair<int, unsigned long>{0, 1}, {2, 0}, {5, 0}}) {
        // Starts at 7, so the expected zeros show that the value is written for fields 2 and 5 as
        // well.
        unsigned long value = 7;
        ASSERT_TRUE(m_formatter
                        .GetValueForAggrField(static_cast<DbView*>(extents), row, static_cast<FilteredBrowseField>(field),
                                              value)
                        .IsSuccess());
        EXPECT_EQ(value, expected) << field;
    }

    TableTypeView table;
    VersionTableCursor& cursor = Newest("/docs/README");
    // The refusals differ only in the type number, 3 for the table view and 1 for the extent view.
    const auto expectRefused = [](const KeskError& err, int type) {
        EXPECT_EQ(err.GetErrNo(), 1001);
        EXPECT_EQ(err.GetText(), "Unexpected View Type [" + std::to_string(type) + "] passed");
    };
    unsigned long number = 0;
    std::string text;
    expectRefused(m_formatter.GetValueForAggrField(static_cast<DbView*>(&table), cursor, databrowse::FBF_SIZE, number), 3);
    expectRefused(m_formatter.GetValueForGroupByField(static_cast<DbView*>(&table), cursor, databrowse::FBF_EXTENSION, text), 3);
    expectRefused(m_formatter.GetValueForTopBottomField(static_cast<DbView*>(&table), cursor, databrowse::FBF_SIZE, number), 3);
    expectRefused(m_formatter.GetValueForGroupByField(static_cast<DbView*>(extents), row, databrowse::FBF_EXTENSION, text), 1);
    expectRefused(m_formatter.GetValueForTopBottomField(static_cast<DbView*>(extents), row, databrowse::FBF_SIZE, number), 1);
}

}  // namespace
}  // namespace I2
