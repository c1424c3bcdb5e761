// A compaction leaves out the rows of pruned archive files table by table: a version pruned whose
// node keeps a later version keeps the node, the further rows of that later version (location,
// stub, metadata, extent) stay while those of the pruned one go, a folder whose last child goes
// goes too, and nothing of the rest moves.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/IdxFSApp.h"
#include "indexdb/FSView.h"
#include "maintenance/MaintenanceRoad.h"

namespace IdxTest {
namespace {

using Indexing::DbProps;

// The ids of the versions of path in view, oldest first.
std::vector<uint64_t> VersionIdsOf(I2::FSView& view, const std::string& path) {
    std::vector<uint64_t> ids;
    const uint32_t node = view.PathExists(path);
    if (node == 0) return ids;
    I2::VersionTable& versions = *view.GetVersionTable();
    auto cursor = versions.NewCursor();
    versions.Search(*cursor, I2::VersionTable::kByNodeOrderBy, {node}, I2::kCompareFirstPart);
    for (; cursor->IsOK() && cursor->GetNodeId() == node; ++*cursor) ids.push_back(cursor->GetVersionId());
    return ids;
}

KeskError Added(int result, const char* table, uint64_t version) {
    if (result == I2::kAddRecordAdded) return KeskError();
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "the %s row of version %llu was not added (%d)", table,
                                   static_cast<unsigned long long>(version), result);
}

// A location, a stub and an extent for each of versions (playback wrote their metadata).
KeskError AddFurtherRows(I2::FSView& view, const std::vector<uint64_t>& versions) {
    for (const uint64_t id : versions) {
        I2::LocationTableCursor* location = view.GetLocationTable()->NewRecord();
        location->SetVersionId(id);
        location->SetAfileId(1);
        location->SetOffset(4096);
        KeskError err = Added(view.GetLocationTable()->AddRecord(), "location", id);
        if (err.IsError()) return err;
        I2::StubTableCursor* stub = view.GetStubTable()->NewRecord();
        stub->SetVersionId(id);
        stub->SetDataGuid(std::string(16, 's'));
        err = Added(view.GetStubTable()->AddRecord(), "stub", id);
        if (err.IsError()) return err;
        I2::FSExtentTableCursor* extent = view.GetFSExtentTable()->NewRecord();
        extent->SetVersionId(id);
        extent->SetExtentId(1);
        extent->SetAfileId(1);
        extent->SetBackupTime(kJob2Time);
        err = Added(view.GetFSExtentTable()->AddRecord(), "extent", id);
        if (err.IsError()) return err;
    }
    return KeskError();
}

// What component 1 of the index holds: the versions of each path, and the versions each table
// of further rows has rows of.
struct Component {
    std::map<std::string, std::vector<uint64_t>> versionsOf;
    std::map<std::string, std::set<uint64_t>> furtherRowsOf;
    std::set<std::string> folders;  // the paths of the folder rows
};

// The versions table has rows of, read in its first order.
template <class Table>
std::set<uint64_t> VersionsWithRows(Table& table) {
    std::set<uint64_t> versions;
    auto row = table.NewCursor();
    table.ScanOrder(*row, 0, 0);
    for (; row->IsOK(); ++*row) versions.insert(row->GetVersionId());
    EXPECT_EQ(row->GetErrorCode(), I2::kCursorScanComplete);
    return versions;
}

Component ReadComponent(I2::IdxFSApp& app) {
    Component read;
    I2::FSView* view = nullptr;
    EXPECT_TRUE(app.OpenFsView("default", "1", view).IsSuccess());
    if (view == nullptr) return read;
    for (const char* path : {"/home", "/home/x.txt", "/home/y.txt", "/home/sub", "/home/sub/z.txt"}) {
        read.versionsOf[path] = VersionIdsOf(*view, path);
    }
    read.furtherRowsOf["location"] = VersionsWithRows(*view->GetLocationTable());
    read.furtherRowsOf["stub"] = VersionsWithRows(*view->GetStubTable());
    read.furtherRowsOf["metadata"] = VersionsWithRows(*view->GetMetaDataTable());
    read.furtherRowsOf["extent"] = VersionsWithRows(*view->GetFSExtentTable());
    I2::DirectoryTable& directories = *view->GetDirectoryTable();
    auto folder = directories.NewCursor();
    directories.ScanOrder(*folder, I2::DirectoryTable::kByNode, 0);
    for (; folder->IsOK(); ++*folder) read.folders.insert(folder->GetPath());
    return read;
}

class CompactionPrunedRowsTest : public MaintenanceRoadTest {};

TEST_F(CompactionPrunedRowsTest, PrunedVersionsGoWithTheirRowsAndBareNodesWhileTheirNeighboursStay) {
    ChangeProps([](DbProps& props) { props.set(DbProps::kDbState, 2); });
    Component before;
    const KeskError added = s_index->Change([&before](I2::IdxFSApp& app) {
        I2::FSView* view = nullptr;
        KeskError err = app.OpenFsView("default", "1", view);
        if (err.IsError()) return err;
        // Job 2's version of x.txt is pruned; job 3's stays.
        err = AddFurtherRows(*view, VersionIdsOf(*view, "/home/x.txt"));
        if (err.IsError()) return err;
        before = ReadComponent(app);
        return KeskError();
    });
    ASSERT_TRUE(added.IsSuccess()) << added.AsString();
    // The second job's full backup and the third's incremental, as played.
    const std::vector<uint64_t> x = before.versionsOf["/home/x.txt"];
    ASSERT_EQ(x.size(), 2u);
    ASSERT_EQ(before.versionsOf["/home/y.txt"].size(), 1u);
    ASSERT_EQ(before.versionsOf["/home/sub"].size(), 1u);
    ASSERT_EQ(before.versionsOf["/home/sub/z.txt"].size(), 1u);
    const std::set<uint64_t> bothOfX(x.begin(), x.end());
    for (const char* table : {"location", "stub", "extent"}) ASSERT_EQ(before.furtherRowsOf[table], bothOfX);
    const std::vector<uint64_t> prunedAlone = {x[0], before.versionsOf["/home/y.txt"][0],
                                               before.versionsOf["/home/sub"][0], before.versionsOf["/home/sub/z.txt"][0]};
    // Playback gave files metadata: both versions of x.txt and job 2's of the others.
    std::set<uint64_t> prunedMetadata;
    for (const uint64_t id : prunedAlone) prunedMetadata.insert(before.furtherRowsOf["metadata"].count(id) ? id : 0);
    prunedMetadata.erase(0);
    ASSERT_EQ(prunedMetadata.count(x[0]), 1u);
    ASSERT_EQ(before.furtherRowsOf["metadata"].count(x[1]), 1u);

    ASSERT_EQ(Age({2}), 0);
    Compact(CompactRequest(true));
    ASSERT_EQ(CompactionStatuses(), (std::vector<int64_t>{1}));
    EXPECT_EQ(IntegrityOf(), "ok");

    Component after;
    const KeskError read = s_index->Change([&after](I2::IdxFSApp& app) {
        after = ReadComponent(app);
        return KeskError();
    });
    ASSERT_TRUE(read.IsSuccess()) << read.AsString();
    // x.txt keeps its node and its later version, with that version's rows only.
    EXPECT_EQ(after.versionsOf["/home/x.txt"], (std::vector<uint64_t>{x[1]}));
    for (const char* table : {"location", "stub", "extent"}) {
        EXPECT_EQ(after.furtherRowsOf[table], (std::set<uint64_t>{x[1]})) << table;
    }
    EXPECT_EQ(after.furtherRowsOf["metadata"].count(x[1]), 1u);
    for (const uint64_t id : prunedMetadata) EXPECT_EQ(after.furtherRowsOf["metadata"].count(id), 0u) << id;
    // y.txt had job 2's version alone, and sub only z.txt: all of them go, the folder row of sub too.
    EXPECT_TRUE(after.versionsOf["/home/y.txt"].empty());
    EXPECT_TRUE(after.versionsOf["/home/sub/z.txt"].empty());
    EXPECT_TRUE(after.versionsOf["/home/sub"].empty());
    EXPECT_EQ(before.folders.count("/home/sub"), 1u);
    std::set<std::string> keptFolders = before.folders;
    keptFolders.erase("/home/sub");
    EXPECT_EQ(after.folders, keptFolders);
}

}  // namespace
}  // namespace IdxTest
