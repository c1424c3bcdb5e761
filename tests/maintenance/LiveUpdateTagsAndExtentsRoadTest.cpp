// Tag and extent updates through the live-update handler: what each changes in the index, what the
// transaction records and answers, and what a failed worker leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <map>
#include <vector>

#include "core/CoreRecords.h"
#include "core/IdxFSApp.h"
#include "core/IdxUnixFSApp.h"
#include "core/WorkerAppMaker.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSViewTags.h"
#include "indexdb/IndexStore.h"
#include "maintenance/LiveUpdateRoad.h"

namespace IdxTest {
namespace {

using Indexing::DbProps;
using Indexing::IdxLiveUpdateReq;
using Tags = I2::FSViewTags::Tags;

constexpr int64_t kAddTags = 3;
constexpr int64_t kRemoveTags = 4;
constexpr int64_t kOverrideTags = 5;
constexpr int64_t kMoveExtents = 6;
constexpr int64_t kMarkExtentsUnusable = 7;

class LiveUpdateTagsTest : public LiveUpdateRoadTest {
protected:
    void Tag(int64_t type, int64_t transactionId, const Tags& tags) {
        IdxLiveUpdateReq* request = LiveRequest(type, transactionId, {"/data"});
        auto list = request->edit(IdxLiveUpdateReq::kTags);
        for (const auto& [name, value] : tags) {
            auto tag = list.add();
            tag.set(Indexing::IdxTagInfo::kTagName, name);
            tag.set(Indexing::IdxTagInfo::kTagValue, value);
        }
        Update(request);
    }
    Tags TagsOf(const std::string& component, const std::string& path) {
        I2::FSView* view = s_index->View(component);
        Tags tags;
        EXPECT_TRUE(I2::FSViewTags(*view).Read(view->PathExists(path), tags).IsSuccess());
        return tags;
    }
};

TEST_F(LiveUpdateTagsTest, AddRemoveAndOverrideReachEveryItemOfEveryComponent) {
    Tag(kAddTags, 50, {{"color", "red"}, {"size", "L"}});
    EXPECT_EQ(TagsOf("1", "/data/big.bin"), (Tags{{"color", "red"}, {"size", "L"}}));
    EXPECT_EQ(TagsOf("1", "/data"), (Tags{{"color", "red"}, {"size", "L"}}));
    EXPECT_EQ(TagsOf("2", "/data/half.bin"), (Tags{{"color", "red"}, {"size", "L"}}));
    EXPECT_TRUE(TagsOf("1", "/").empty());

    Tag(kAddTags, 51, {{"color", "blue"}});
    EXPECT_EQ(TagsOf("2", "/data/zero.txt"), (Tags{{"color", "blue"}, {"size", "L"}}));
    Tag(kRemoveTags, 52, {{"color", ""}});
    EXPECT_EQ(TagsOf("1", "/data/later.bin"), (Tags{{"size", "L"}}));
    Tag(kOverrideTags, 53, {{"owner", "ann"}});
    EXPECT_EQ(TagsOf("1", "/data/new.bin"), (Tags{{"owner", "ann"}}));
    EXPECT_EQ(TagsOf("2", "/data/half.bin"), (Tags{{"owner", "ann"}}));

    // One answer per transaction, each recorded; tags free nothing.
    EXPECT_EQ(LogManagerAnswers(), (std::vector<std::pair<int64_t, int64_t>>{{50, 1}, {51, 1}, {52, 1}, {53, 1}}));
    EXPECT_EQ(PropsOnDisk().get(DbProps::kLastLiveUpdateTransactionId), 53);
    EXPECT_TRUE(UsageUpdates().empty());
    EXPECT_EQ(ReleasesSinceSetUp(), 4);
}

// The index file with its log, in bytes. REQUIRES: nothing of the test keeps the index open.
int64_t IndexBytes(const std::string& dbDir) {
    I2::IndexStore::CloseAllIdle();  // the log copied in
    std::error_code error;
    const auto log = std::filesystem::file_size(dbDir + "/index.db-wal", error);
    return static_cast<int64_t>(std::filesystem::file_size(dbDir + "/index.db")) + (error ? 0 : static_cast<int64_t>(log));
}

// A long value given to every item below /data (four in component 1, three in component 2) is
// stored once in each component, not once per item, and a value no item holds any longer gives its
// room back: one request of 1 MiB grew the index by 1 MiB for every item it tagged.
TEST_F(LiveUpdateTagsTest, ALongValueIsStoredOncePerComponentWhateverTheItemsItTags) {
    constexpr int64_t kMiB = 1 << 20;
    const auto indexBytes = [this] {
        s_index->CloseReader();
        return IndexBytes(DbDir());
    };
    const int64_t before = indexBytes();
    int64_t transaction = 70;
    for (const char fill : {'a', 'b', 'c', 'd'}) {
        SCOPED_TRACE(fill);
        const std::string value(kMiB, fill);
        Tag(kAddTags, ++transaction, {{"note", value}, {"color", "red"}});
        EXPECT_EQ(TagsOf("1", "/data/big.bin"), (Tags{{"color", "red"}, {"note", value}}));
        EXPECT_EQ(TagsOf("2", "/data"), (Tags{{"color", "red"}, {"note", value}}));
        // Two values stored at most while one replaces the other, in each of the two components.
        EXPECT_LT(indexBytes() - before, 4 * kMiB + kMiB / 2);
    }
    Tag(kRemoveTags, ++transaction, {{"note", ""}});
    EXPECT_EQ(TagsOf("1", "/data/later.bin"), (Tags{{"color", "red"}}));
    EXPECT_EQ(IntegrityOf(), "ok");
}

// A view an earlier build tagged kept the value in every row of one table of its own: its tags are
// read as they were, and the next tag update moves them over and adds its own.
TEST_F(LiveUpdateTagsTest, TagsAnEarlierBuildWroteAreReadAndKeptByTheNextUpdate) {
    WriteIntoView("default", "1", [](I2::FSView& view) {
        I2::IndexStore::ViewEntry entry;
        bool found = false;
        EXPECT_TRUE(view.GetStore()->FindView(view.GetViewKey(), entry, found).IsSuccess() && found);
        const std::string table = "v" + std::to_string(entry.number) + "_tag";
        return "CREATE TABLE " + table +
               " (node INTEGER NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (node, name)) WITHOUT ROWID;"
               "INSERT INTO " + table + " VALUES (" + std::to_string(view.PathExists("/data/big.bin")) +
               ", 'color', 'red'), (" + std::to_string(view.PathExists("/data")) + ", 'owner', 'ann')";
    });
    EXPECT_EQ(TagsOf("1", "/data/big.bin"), (Tags{{"color", "red"}}));
    EXPECT_EQ(TagsOf("1", "/data"), (Tags{{"owner", "ann"}}));

    Tag(kAddTags, 80, {{"size", "L"}});
    EXPECT_EQ(TagsOf("1", "/data/big.bin"), (Tags{{"color", "red"}, {"size", "L"}}));
    EXPECT_EQ(TagsOf("1", "/data"), (Tags{{"owner", "ann"}, {"size", "L"}}));
    EXPECT_EQ(TagsOf("1", "/data/new.bin"), (Tags{{"size", "L"}}));
    EXPECT_EQ(TagsOf("2", "/data/half.bin"), (Tags{{"size", "L"}}));
    Tag(kRemoveTags, 81, {{"color", ""}});
    EXPECT_EQ(TagsOf("1", "/data/big.bin"), (Tags{{"size", "L"}}));
    EXPECT_EQ(IntegrityOf(), "ok");
}

// The Unix application whose live update of one component fails.
std::atomic<int> g_failingComponent{0};

class FailingUpdateApp : public I2::IdxUnixFSApp {
public:
    KeskError DoLiveUpdate(I2::LiveUpdateParam_t* param) override {
        if (param->componentId == std::to_string(g_failingComponent.load())) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The test fails the update of component %s",
                                           param->componentId.c_str());
        }
        return IdxUnixFSApp::DoLiveUpdate(param);
    }
};

I2::IdxCTreeApp* MakeFailingUpdateApp(unsigned long appType) {
    if (appType != 29) return I2::CreateIdxCTreeApp(appType);
    auto* app = new FailingUpdateApp;
    app->setAppType(appType);
    return app;
}

TEST_F(LiveUpdateTagsTest, EitherWorkerFailingRecordsAndAnswersNothing) {
    I2::SetAppMakerForTests(&MakeFailingUpdateApp);
    int64_t transaction = 60;
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        g_failingComponent = failing;
        const std::string value = "v" + std::to_string(++transaction);
        Tag(kAddTags, transaction, {{"color", value}});
        EXPECT_TRUE(LogManagerAnswers().empty());
        EXPECT_EQ(PropsOnDisk().get(DbProps::kLastLiveUpdateTransactionId), 0);
        EXPECT_EQ(ReleasesSinceSetUp(), failing);
        EXPECT_NE(TagsOf(std::to_string(failing), "/data")["color"], value);
    }
    // Sent again once nothing fails, the transaction completes.
    g_failingComponent = 0;
    Tag(kAddTags, transaction, {{"color", "red"}});
    EXPECT_EQ(LogManagerAnswers(), (std::vector<std::pair<int64_t, int64_t>>{{transaction, 1}}));
    EXPECT_EQ(TagsOf("1", "/data"), (Tags{{"color", "red"}}));
    EXPECT_EQ(TagsOf("2", "/data"), (Tags{{"color", "red"}}));
}

// A tag update that names a component the index does not have tags nothing, and does not add
// that component to the index: no new entry in the properties and no folder for it. The
// transaction is not recorded and not answered.
TEST_F(LiveUpdateTagsTest, ATagUpdateOfAComponentTheIndexLacksMakesNoComponent) {
    const auto components = [this] {
        std::vector<std::string> keys;
        const DbProps props = PropsOnDisk();
        for (auto view : props.get(DbProps::kViews)) {
            for (auto component : view.get(Indexing::DbView::kComponents)) {
                keys.push_back(std::string(view.get(Indexing::DbView::kViewId)) + "/" +
                               std::string(component.get(Indexing::DbComponent::kComponentId)));
            }
        }
        return keys;
    };
    const std::vector<std::string> before = components();
    ASSERT_EQ(before, (std::vector<std::string>{"default/1", "default/2"}));

    IdxLiveUpdateReq* request = LiveRequest(kAddTags, 90, {"/data"});
    request->edit(IdxLiveUpdateReq::kDatabaseInfo).set(databrowse::DatabaseInfo::kComponent, "9");
    auto tag = request->edit(IdxLiveUpdateReq::kTags).add();
    tag.set(Indexing::IdxTagInfo::kTagName, "color");
    tag.set(Indexing::IdxTagInfo::kTagValue, "red");
    Update(request);

    EXPECT_EQ(components(), before);
    EXPECT_FALSE(std::filesystem::exists(DbDir() + "/default/9"));
    EXPECT_TRUE(LogManagerAnswers().empty());
    EXPECT_EQ(PropsOnDisk().get(DbProps::kLastLiveUpdateTransactionId), 0);
    EXPECT_EQ(ReleasesSinceSetUp(), 1);
    EXPECT_TRUE(TagsOf("1", "/data").empty());
    EXPECT_TRUE(TagsOf("2", "/data").empty());
}

// Extent rows of component 1 as (extent id, archive-file number, offset, unusable).
struct ExtentRow {
    uint32_t extentId;
    uint64_t afileNumber;
    uint64_t offset;
    bool unusable;
    bool operator==(const ExtentRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ExtentRow& row) {
    return out << "{" << row.extentId << ", " << row.afileNumber << ", " << row.offset << ", " << row.unusable << "}";
}

class LiveUpdateExtentsTest : public LiveUpdateRoadTest {
protected:
    void SetUp() override {
        LiveUpdateRoadTest::SetUp();
        if (HasFatalFailure()) return;
        // Extents 1 and 3 once, extent 2 twice (two backups of it), all in archive file 5.
        KeskError err = s_index->Change([](I2::IdxFSApp& app) {
            I2::ExtentView* extents = nullptr;
            KeskError opened = app.OpenExtentView(I2::kExtentViewId, "1", extents, true);
            if (opened.IsError()) return opened;
            const std::vector<std::pair<uint32_t, uint64_t>> rows = {{1, 100}, {2, 200}, {2, 300}, {3, 400}};
            for (const auto& [extentId, offset] : rows) {
                I2::ExtentNodeItem item;
                item.extentId = extentId;
                item.size = 4096;
                item.afileNumber = 5;
                item.offset = offset;
                item.backupTime = static_cast<uint64_t>(kLiveJob1Time) + offset;
                KeskError added = extents->AddExtentNode(item);
                if (added.IsError()) return added;
            }
            return KeskError();
        });
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        s_index->CloseReader();
    }

    void UpdateExtents(int64_t type, int64_t transactionId, const std::vector<uint32_t>& extentIds) {
        IdxLiveUpdateReq* request = LiveRequest(type, transactionId, {});
        request->edit(IdxLiveUpdateReq::kDatabaseInfo).set(databrowse::DatabaseInfo::kComponent, "1");
        auto list = request->edit(IdxLiveUpdateReq::kExtentUpdates);
        for (uint32_t extentId : extentIds) {
            auto update = list.add();
            update.set(Indexing::IdxExtentUpdate::kExtentId, extentId);
            update.set(Indexing::IdxExtentUpdate::kAfileNumber, 9);
            update.set(Indexing::IdxExtentUpdate::kOffset, 7000 + extentId);
        }
        Update(request);
    }

    std::vector<ExtentRow> Rows() {
        std::vector<ExtentRow> rows;
        I2::ExtentView* extents = nullptr;
        KeskError err = s_index->App().OpenExtentView(I2::kExtentViewId, "1", extents, false);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        if (err.IsError()) return rows;
        I2::CommonView* common = s_index->Common();
        for (I2::ExtentTableCursor* row = extents->GetExtentTable()->ScanById(0); row->IsOK(); ++*row) {
            I2::ArchiveFileTableCursor* afile = common->GetArchiveFileTable()->SearchByAfileId(row->GetAfileId(), 0);
            rows.push_back({row->GetExtentId(), afile->IsOK() ? afile->GetAfileNumber() : 0, row->GetOffset(),
                            (row->GetFlags() & I2::ExtentRowFlags::kUnusable) != 0});
        }
        return rows;
    }
};

TEST_F(LiveUpdateExtentsTest, MoveAndMarkChangeOnlyTheListedExtents) {
    UpdateExtents(kMoveExtents, 70, {2});
    EXPECT_EQ(Rows(), (std::vector<ExtentRow>{{1, 5, 100, false}, {2, 9, 7002, false}, {2, 9, 7002, false}, {3, 5, 400, false}}));
    UpdateExtents(kMarkExtentsUnusable, 71, {3, 1});
    EXPECT_EQ(Rows(), (std::vector<ExtentRow>{{1, 5, 100, true}, {2, 9, 7002, false}, {2, 9, 7002, false}, {3, 5, 400, true}}));
    EXPECT_EQ(LogManagerAnswers(), (std::vector<std::pair<int64_t, int64_t>>{{70, 1}, {71, 1}}));
    EXPECT_EQ(PropsOnDisk().get(DbProps::kLastLiveUpdateTransactionId), 71);
    EXPECT_EQ(ReleasesSinceSetUp(), 2);
}

// An update whose numbers do not fit the index's own (a 32-bit extent id and installation, an
// archive-file number and an offset that are never negative) is refused whole: no extent changes,
// however the number would wrap, and the transaction is neither recorded nor answered.
TEST_F(LiveUpdateExtentsTest, AnUpdateWithANumberOutOfRangeChangesNothing) {
    struct Case {
        const char* name;
        int64_t type;
        int64_t extentId, afileNumber, orbinNumber, offset;
    };
    constexpr int64_t k2To32 = int64_t{1} << 32;
    const std::vector<Case> cases = {
        {"extent id past 32 bits", kMoveExtents, k2To32 + 2, 9, 0, 7002},
        {"extent id past 32 bits, marked", kMarkExtentsUnusable, k2To32 + 3, 0, 0, 0},
        {"negative extent id", kMarkExtentsUnusable, -1, 0, 0, 0},
        {"installation past 32 bits", kMoveExtents, 2, 9, k2To32, 7002},
        {"negative archive file", kMoveExtents, 2, -1, 0, 7002},
        {"negative offset", kMoveExtents, 2, 9, 0, -1},
    };
    const std::vector<ExtentRow> before = Rows();
    int64_t transaction = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdxLiveUpdateReq* request = LiveRequest(c.type, ++transaction, {});
        request->edit(IdxLiveUpdateReq::kDatabaseInfo).set(databrowse::DatabaseInfo::kComponent, "1");
        auto list = request->edit(IdxLiveUpdateReq::kExtentUpdates);
        // A good update first: the bad one after it must undo it too.
        auto good = list.add();
        good.set(Indexing::IdxExtentUpdate::kExtentId, 1);
        good.set(Indexing::IdxExtentUpdate::kAfileNumber, 9);
        good.set(Indexing::IdxExtentUpdate::kOffset, 7001);
        auto bad = list.add();
        bad.set(Indexing::IdxExtentUpdate::kExtentId, c.extentId);
        bad.set(Indexing::IdxExtentUpdate::kAfileNumber, c.afileNumber);
        bad.set(Indexing::IdxExtentUpdate::kOrbinNumber, c.orbinNumber);
        bad.set(Indexing::IdxExtentUpdate::kOffset, c.offset);
        Update(request);
        EXPECT_EQ(Rows(), before);
        EXPECT_TRUE(LogManagerAnswers().empty());
        EXPECT_EQ(PropsOnDisk().get(DbProps::kLastLiveUpdateTransactionId), 0);
    }
}

}  // namespace
}  // namespace IdxTest
