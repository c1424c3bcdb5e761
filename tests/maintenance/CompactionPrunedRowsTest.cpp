// A compaction leaves out the rows of pruned archive files table by table: a version pruned whose
// node keeps a later version keeps the node, the further rows of that later version (location,
// stub, metadata, extent) stay while those of the pruned one go, a folder whose last child goes
// goes too, and nothing of the rest moves. Block-level extents of a pruned archive file go as
// the versions do, with their metadata.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/IdxFSApp.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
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

// A block-level extent as (extent id, archive-file number, its metadata or "" for none).
struct Extent {
    uint32_t extentId;
    uint64_t afileNumber;
    std::string metadata;
    bool operator==(const Extent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Extent& extent) {
    return out << "{" << extent.extentId << ", " << extent.afileNumber << ", \"" << extent.metadata << "\"}";
}

// The extents of an extent-view component, in row order.
KeskError ReadExtents(I2::IdxFSApp& app, const std::string& component, std::vector<Extent>& read) {
    I2::CommonView* common = nullptr;
    KeskError err = app.OpenCommonView(common);
    if (err.IsError()) return err;
    I2::ExtentView* view = nullptr;
    err = app.OpenExtentView(I2::kExtentViewId, component, view, false);
    if (err.IsError()) return err;
    std::map<uint64_t, std::string> metadataOf;
    I2::MetaDataTable& metadata = *view->GetMetaDataTable();
    auto meta = metadata.NewCursor();
    metadata.ScanOrder(*meta, 0, 0);
    for (; meta->IsOK(); ++*meta) metadataOf[meta->GetVersionId()] = meta->GetValue();
    for (I2::ExtentTableCursor* row = view->GetExtentTable()->ScanById(0); row->IsOK(); ++*row) {
        I2::ArchiveFileTableCursor* afile = common->GetArchiveFileTable()->SearchByAfileId(row->GetAfileId(), 0);
        read.push_back({row->GetExtentId(), afile->IsOK() ? afile->GetAfileNumber() : 0, metadataOf[row->GetId()]});
    }
    return KeskError();
}

TEST_F(CompactionPrunedRowsTest, ExtentsOfPrunedArchiveFilesGoWithTheirMetadata) {
    ChangeProps([](DbProps& props) { props.set(DbProps::kDbState, 2); });
    // Component 1 holds extents of jobs 1 and 2, component 2 only one of job 1. Each extent lies in
    // the archive file its job played (same number and installation).
    const struct {
        const char* component;
        std::vector<Extent> added;
        std::vector<Extent> left;  // after job 1 is pruned
    } cases[] = {
        {"1", {{1, 1, "old"}, {2, 2, "new"}, {1, 2, ""}, {3, 1, ""}}, {{2, 2, "new"}, {1, 2, ""}}},
        {"2", {{7, 1, "gone"}}, {}},
    };
    const KeskError added = s_index->Change([&cases](I2::IdxFSApp& app) {
        I2::CommonView* common = nullptr;
        KeskError err = app.OpenCommonView(common);
        if (err.IsError()) return err;
        for (const auto& c : cases) {
            I2::ExtentView* view = nullptr;
            err = app.OpenExtentView(I2::kExtentViewId, c.component, view, true);
            if (err.IsError()) return err;
            for (const Extent& extent : c.added) {
                I2::ArchiveFileTableCursor* afile = common->GetArchiveFileTable()->ScanByAfileId(0);
                while (afile->IsOK() && afile->GetAfileNumber() != extent.afileNumber) ++*afile;
                if (!afile->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "no archive file %llu",
                                                                   static_cast<unsigned long long>(extent.afileNumber));
                I2::ExtentNodeItem item;
                item.extentId = extent.extentId;
                item.size = 4096;
                item.afileNumber = extent.afileNumber;
                item.orbinNumber = afile->GetOrbinNumber();
                item.offset = 8192;
                item.backupTime = static_cast<uint64_t>(kJob1Time) + extent.afileNumber;
                item.metadata = extent.metadata;
                err = view->AddExtentNode(item);
                if (err.IsError()) return err;
            }
        }
        return KeskError();
    });
    ASSERT_TRUE(added.IsSuccess()) << added.AsString();
    s_index->CloseReader();
    ASSERT_EQ(ComponentsOf(PropsOnDisk()),
              (std::vector<std::string>{"default/2", "default/1", "EXTENTVIEW/1", "EXTENTVIEW/2"}));
    for (const auto& c : cases) {
        std::vector<Extent> before;
        const KeskError read = s_index->Change([&](I2::IdxFSApp& app) { return ReadExtents(app, c.component, before); });
        ASSERT_TRUE(read.IsSuccess()) << read.AsString();
        ASSERT_EQ(before, c.added) << c.component;  // no archive file was made for them
    }

    ASSERT_EQ(Age({1}), 0);
    Compact(CompactRequest(true));
    ASSERT_EQ(CompactionStatuses(), (std::vector<int64_t>{1}));
    EXPECT_EQ(IntegrityOf(), "ok");

    // The component left without an extent leaves the properties and the disk, as an emptied
    // file-system component does.
    EXPECT_EQ(ComponentsOf(PropsOnDisk()), (std::vector<std::string>{"default/1", "EXTENTVIEW/1"}));
    EXPECT_FALSE(std::filesystem::exists(DbDir() + "/EXTENTVIEW/2"));
    std::vector<Extent> after;
    const KeskError read = s_index->Change([&](I2::IdxFSApp& app) { return ReadExtents(app, "1", after); });
    ASSERT_TRUE(read.IsSuccess()) << read.AsString();
    EXPECT_EQ(after, cases[0].left);
    // The metadata of the pruned extents went with them, that of the others stayed.
    const KeskError counted = s_index->Change([](I2::IdxFSApp& app) {
        I2::ExtentView* view = nullptr;
        KeskError err = app.OpenExtentView(I2::kExtentViewId, "1", view, false);
        if (err.IsError()) return err;
        int rows = 0;
        auto meta = view->GetMetaDataTable()->NewCursor();
        view->GetMetaDataTable()->ScanOrder(*meta, 0, 0);
        for (; meta->IsOK(); ++*meta) ++rows;
        EXPECT_EQ(rows, 1);
        return KeskError();
    });
    ASSERT_TRUE(counted.IsSuccess()) << counted.AsString();
}

}  // namespace
}  // namespace IdxTest
