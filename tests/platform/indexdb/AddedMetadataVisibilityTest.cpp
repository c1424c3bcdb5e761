// A version's metadata added inside a transaction is its own, and there for every read that follows
// as soon as it is added, whether its versions' ids follow one another or versions without
// metadata come between: the view's read by version id, the table's count, text the store runs.
// A rollback (of the transaction or of a unit inside it) leaves none of the metadata added since
// it began; metadata that cannot be written leaves the transaction unable to commit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::OpenDatabase;
using IdxTest::QueryValue;
using IdxTest::RefuseRowsOf;
using IdxTest::TempDir;

std::string MetadataOf(const std::string& path) { return "meta:" + path; }

struct AddedFile {
    std::string path;
    uint64_t versionId = 0;
    bool hasMetadata = false;
};

// Adds count files /<prefix><i> with one version each; the version of a file whose i withoutEvery
// divides (0: none) carries no metadata, the others MetadataOf(path).
std::vector<AddedFile> AddFiles(FSView& view, const std::string& prefix, int count, int withoutEvery = 0) {
    std::vector<AddedFile> files;
    for (int i = 0; i < count; ++i) {
        AddedFile file{"/" + prefix + std::to_string(i), 0, withoutEvery == 0 || i % withoutEvery != 0};
        uint32_t node = 0, parent = 0;
        bool isNew = false;
        KeskError err = view.AddNode(1, 1, 100, file.path, "", "", "", "", view.GetDelimiter(), true, false, node,
                                     parent, isNew);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        FSVersionItem item;
        item.backupTime = 100;
        if (file.hasMetadata) item.metadata = MetadataOf(file.path);
        err = view.AddVersionWithNodeLock(1, 1, node, parent, "", item, false, false, isNew, &file.versionId);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        files.push_back(file);
    }
    return files;
}

size_t WithMetadata(const std::vector<AddedFile>& files) {
    size_t count = 0;
    for (const AddedFile& file : files) count += file.hasMetadata ? 1 : 0;
    return count;
}

// Every file's version reads its own metadata, or none.
void ExpectOwnMetadata(FSView& view, const std::vector<AddedFile>& files) {
    for (const AddedFile& file : files) {
        SCOPED_TRACE(file.path);
        std::string value;
        const KeskError err = view.GetMetaDataVal(file.versionId, value);
        if (!file.hasMetadata) {
            EXPECT_EQ(err.GetErrNo(), 2);
            continue;
        }
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(value, MetadataOf(file.path));
    }
}

struct OneView {
    TempDir dir;
    OpenDatabase db{dir.Path()};
    FSView& view = *db.views[0];
    const std::string table = view.GetMetaDataTable()->GetTableName();
};

struct MetadataCase {
    int files;
    int withoutEvery;  // every withoutEvery-th version has no metadata (0: all have)
};

TEST(AddedMetadataVisibilityTest, EachVersionReadsItsOwnMetadataAtOnceAndAfterTheCommit) {
    const MetadataCase cases[] = {{1, 0}, {31, 0}, {32, 0}, {33, 0}, {150, 0}, {150, 7}, {100, 2}, {70, 33}};
    for (const MetadataCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.files << " files, none every " << c.withoutEvery);
        OneView fixture;
        auto& [dir, db, view, table] = fixture;
        std::vector<AddedFile> files;
        {
            IndexTransaction unit(db.common.GetStoreShared());
            ASSERT_TRUE(unit.Begin().IsSuccess());
            files = AddFiles(view, "f", c.files, c.withoutEvery);
            ExpectOwnMetadata(view, files);
            EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + table), static_cast<int64_t>(WithMetadata(files)));
            // More after the reads, and read again.
            const std::vector<AddedFile> more = AddFiles(view, "g", 40, c.withoutEvery);
            files.insert(files.end(), more.begin(), more.end());
            ExpectOwnMetadata(view, files);
            ASSERT_TRUE(unit.Commit().IsSuccess());
        }
        EXPECT_EQ(view.GetMetaDataTable()->GetRecordCount(), WithMetadata(files));
        ExpectOwnMetadata(view, files);
    }
}

TEST(AddedMetadataVisibilityTest, ARollbackLeavesNoneOfTheMetadataAddedSinceItsStart) {
    OneView fixture;
    auto& [dir, db, view, table] = fixture;
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        AddFiles(view, "gone", 5);
    }  // rolled back
    EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + table), 0);

    IndexTransaction unit(db.common.GetStoreShared());
    ASSERT_TRUE(unit.Begin().IsSuccess());
    std::vector<AddedFile> kept = AddFiles(view, "kept", 4);
    {
        IndexTransaction inner(db.common.GetStoreShared());
        ASSERT_TRUE(inner.Begin().IsSuccess());
        AddFiles(view, "undone", 40);
    }  // rolled back to its start
    EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + table), 4);
    const std::vector<AddedFile> after = AddFiles(view, "after", 3);
    kept.insert(kept.end(), after.begin(), after.end());
    ASSERT_TRUE(unit.Commit().IsSuccess());
    EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + table), 7);
    ExpectOwnMetadata(view, kept);
}

TEST(AddedMetadataVisibilityTest, MetadataThatCannotBeWrittenFailsTheCommit) {
    OneView fixture;
    auto& [dir, db, view, table] = fixture;
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        AddFiles(view, "f", 3);
        // Refused by SQLite from now on: its next write of metadata fails.
        RefuseRowsOf(db, table);
        const KeskError err = unit.Commit();
        EXPECT_TRUE(err.IsError());
        EXPECT_NE(err.GetText().find("refused"), std::string::npos) << err.GetText();
    }
    EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + table), 0);
    EXPECT_EQ(QueryValue(db, "SELECT count(*) FROM " + view.GetVersionTable()->GetTableName()), 0);
}

}  // namespace
