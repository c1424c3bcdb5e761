// A version's size reads back as written, whether the version table keeps folders' sizes wide from
// their first write (tables made now) or stores every size as it is (tables made before): for
// folders and files, sizes around the width kept, after a change of the row's flags, from the
// writer's connection and from one of its own, and the GUIDs derived beside them still find their
// versions. Folders' sizes written once their pages are full split no page.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "indexdb/VersionGuids.h"
#include "indexdb/VersionRowGuids.h"
#include "support/AgentVersions.h"
#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::OpenDatabase;
using IdxTest::TempDir;

enum Layout { kMadeNow, kMadeBefore };

using IdxTest::AddAgentVersionOf;
using IdxTest::SetVersionSize;

// The database with its version table in layout: one made before keeps sizes under "app_size".
void UseLayout(OpenDatabase& db, const std::string& dir, Layout layout) {
    if (layout == kMadeNow) return;
    IdxTest::ReshapeFirstView(db, dir,
                              "ALTER TABLE " + db.views[0]->GetVersionTable()->GetTableName() + " RENAME COLUMN " +
                                  kVersionSizeKeptWideColumn + " TO app_size");
}

TEST(FolderSizeWidthTest, ASizeReadsAsWrittenInEitherLayout) {
    constexpr uint64_t kWidthBit = uint64_t{1} << 46;
    struct Case {
        const char* path;
        uint32_t flags;
        uint64_t sizeAdded;
        uint64_t sizeWritten;
        uint32_t flagsAfter;  // the flags the row is changed to at last
    };
    const uint32_t folder = VersionFlags::kFolder;
    const Case cases[] = {
        {"/a", folder, 0, 0, folder},
        {"/b", folder, 0, 350000, folder},
        {"/c", folder, 0, kWidthBit - 1, folder},
        {"/d", folder, 0, kWidthBit, folder},
        {"/e", folder, 0, kWidthBit * 2 + 5, folder},
        {"/f", folder, 7, uint64_t{1} << 62, folder},
        {"/g", folder, 0, 4096, 0},  // a folder's row turned to a file's
        {"/a/x", 0, 0, 1234, 0},
        {"/a/y", 0, kWidthBit + 3, 5, 0},
        {"/a/z", 0, 10, 4096, folder},  // a file's row turned to a folder's
    };
    for (Layout layout : {kMadeNow, kMadeBefore}) {
        SCOPED_TRACE(layout == kMadeNow ? "a table made now" : "a table made before");
        TempDir dir;
        OpenDatabase db(dir.Path());
        UseLayout(db, dir.Path(), layout);
        FSView& writer = *db.views[0];
        VersionTable& table = *writer.GetVersionTable();
        uint32_t image = 0;
        ASSERT_TRUE(db.common.GetOrCreateImage(IdxTest::kAgentJob, 1, 4, 100, "", image).IsSuccess());
        std::vector<uint64_t> ids;
        for (const Case& c : cases) ids.push_back(AddAgentVersionOf(writer, image, c.path, c.sizeAdded, c.flags));

        const auto expectSizes = [&](const char* when, bool written) {
            IdxTest::OpenedView reader(dir.Path());
            for (size_t i = 0; i < std::size(cases); ++i) {
                const Case& c = cases[i];
                SCOPED_TRACE(std::string(when) + ": " + c.path);
                const uint64_t size = written ? c.sizeWritten : c.sizeAdded;
                for (FSView* view : {&writer, &reader.view}) {
                    VersionTableCursor* row = view->GetVersionTable()->SearchByVersionId(ids[i], kCompareExact);
                    ASSERT_TRUE(row->IsOK());
                    EXPECT_EQ(row->GetAppSize(), size);
                    // The size on disk, stored against the size, stays as added.
                    EXPECT_EQ(row->GetDiskSize(), static_cast<uint32_t>(c.sizeAdded));
                }
            }
        };
        expectSizes("as added", false);
        for (size_t i = 0; i < std::size(cases); ++i) SetVersionSize(table, ids[i], cases[i].sizeWritten);
        expectSizes("written", true);

        for (size_t i = 0; i < std::size(cases); ++i) {
            if (cases[i].flagsAfter == cases[i].flags) continue;
            VersionTableCursor* row = table.SearchByVersionId(ids[i], kCompareExact);
            ASSERT_TRUE(row->IsOK());
            row->SetFlags(cases[i].flagsAfter);
            ASSERT_EQ(row->UpdateRecord(), 0) << table.GetLastError().AsString();
        }
        expectSizes("flags changed", true);

        // The GUIDs read in SQL through the merge still find their versions (a folder's GUID
        // takes no size; a file's follows its size and flags, kept whole by the table).
        ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
        IdxTest::OpenedView later(dir.Path());
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].path);
            const std::string guid = table.SearchByVersionId(ids[i], kCompareExact)->GetVersionGuid();
            VersionTableCursor* found =
                later.view.GetVersionTable()->SearchByVersionGuid(guid.data(), guid.size(), kCompareExact);
            ASSERT_TRUE(found->IsOK());
            EXPECT_EQ(found->GetVersionId(), ids[i]);
        }
    }
}

// Rows appended fill their pages; each folder's size, written after, must fit in its row's place.
TEST(FolderSizeWidthTest, FolderSizesWrittenAfterTheirPagesFillSplitNoPage) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    // A table that writes folders' sizes in their rows: one made before they were kept aside.
    IdxTest::DropFolderSizesKeptAside(db, dir.Path());
    FSView& writer = *db.views[0];
    VersionTable& table = *writer.GetVersionTable();
    uint32_t image = 0;
    ASSERT_TRUE(db.common.GetOrCreateImage(IdxTest::kAgentJob, 1, 4, 100, "", image).IsSuccess());
    std::vector<uint64_t> folders;
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        for (int d = 0; d < 150; ++d) {
            const std::string path = "/d" + std::to_string(d);
            folders.push_back(AddAgentVersionOf(writer, image, path, 0, VersionFlags::kFolder));
            for (int f = 0; f < 9; ++f) AddAgentVersionOf(writer, image, path + "/f" + std::to_string(f), 1000 + f, 0);
        }
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    const std::string pagesOfTable =
        "SELECT count(*) FROM dbstat WHERE name = '" + table.GetTableName() + "'";
    int64_t pagesBefore = 0;
    ASSERT_TRUE(db.Store().QueryInt(pagesOfTable, {}, pagesBefore).IsSuccess());
    ASSERT_GT(pagesBefore, 2);  // rows over several full pages
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        for (size_t i = 0; i < folders.size(); ++i) SetVersionSize(table, folders[i], (uint64_t{1} << 45) + i);
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    int64_t pagesAfter = 0;
    ASSERT_TRUE(db.Store().QueryInt(pagesOfTable, {}, pagesAfter).IsSuccess());
    EXPECT_EQ(pagesAfter, pagesBefore);
    EXPECT_EQ(table.SearchByVersionId(folders.back(), kCompareExact)->GetAppSize(),
              (uint64_t{1} << 45) + folders.size() - 1);
}

}  // namespace
