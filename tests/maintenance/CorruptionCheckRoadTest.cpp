// The corruption check of a played index: a sound index passes; a row that breaks one of the
// index's own rules, written into the store, is reported with its view, component and rule; a
// component the properties list but the file lacks is reported and left uncreated.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/IdxFSApp.h"
#include "indexdb/FSView.h"
#include "indexdb/FSViewValidator.h"
#include "indexdb/IndexStore.h"
#include "maintenance/MaintenanceRoad.h"

namespace IdxTest {
namespace {

// What a damaged index has in place of a sound row; %1 stands for a table of the component.
struct BrokenRow {
    const char* rule;
    std::string (*sql)(I2::FSView& view);
};

std::string Table(I2::CTreeTableBase* table) { return table->GetTableName(); }

const BrokenRow kBrokenRows[] = {
    {"version.node",
     [](I2::FSView& v) { return "UPDATE " + Table(v.GetVersionTable()) + " SET node = 900001 WHERE id = 1"; }},
    {"version.afile",
     [](I2::FSView& v) { return "UPDATE " + Table(v.GetVersionTable()) + " SET afile = 900002 WHERE id = 1"; }},
    {"version.image",
     [](I2::FSView& v) { return "UPDATE " + Table(v.GetVersionTable()) + " SET birth = 900003 WHERE id = 1"; }},
    // A null names no image either: a lookup of the images as one set must not pass it over.
    {"version.image",
     [](I2::FSView& v) { return "UPDATE " + Table(v.GetVersionTable()) + " SET birth = NULL WHERE id = 1"; }},
    {"node.parent",
     [](I2::FSView& v) {
         return "UPDATE " + Table(v.GetNodeTable()) + " SET parent = 900004 WHERE id = (SELECT MAX(id) FROM " +
                Table(v.GetNodeTable()) + ")";
     }},
    {"location.version",
     [](I2::FSView& v) {
         return "INSERT INTO " + Table(v.GetLocationTable()) + " (version, afile, offset, flags) VALUES (900005, 1, 0, 0)";
     }},
    {"stub.version",
     [](I2::FSView& v) {
         return "INSERT INTO " + Table(v.GetStubTable()) + " (version, data_guid, type) VALUES (900006, x'00', 0)";
     }},
};

class CorruptionCheckRoadTest : public MaintenanceRoadTest {
protected:
    // Runs sql on component 1 of the "default" view, in a transaction of the store.
    void WriteIntoComponent(const std::function<std::string(I2::FSView&)>& sql) { WriteIntoView("default", "1", sql); }
    KeskError Check() { return m_app->IsDbCorrupt(Params(), false, false); }
};

TEST_F(CorruptionCheckRoadTest, ASoundIndexPasses) {
    const KeskError err = Check();
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
}

TEST_F(CorruptionCheckRoadTest, EachBrokenRuleIsReportedWithItsViewAndComponent) {
    for (const BrokenRow& broken : kBrokenRows) {
        SCOPED_TRACE(broken.rule);
        // A fresh index per rule, so that only this row is broken.
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        WriteIntoComponent(broken.sql);
        const KeskError err = Check();
        EXPECT_EQ(err.GetErrNo(), 1001);
        EXPECT_NE(err.GetText().find("rule [" + std::string(broken.rule) + "]"), std::string::npos) << err.GetText();
        EXPECT_NE(err.GetText().find("View [default] component [1]"), std::string::npos) << err.GetText();
    }
}

// A damaged table's row ids need not count up from 1: a broken row is found wherever its id lies,
// and ids far apart are walked without stepping through the gap between them.
TEST_F(CorruptionCheckRoadTest, ABrokenRowIsFoundWhateverItsRowId) {
    for (const char* rowId : {"0", "-7", "5000000000000", "9223372036854775807"}) {
        SCOPED_TRACE(rowId);
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        WriteIntoComponent([rowId](I2::FSView& v) {
            return "INSERT INTO " + Table(v.GetLocationTable()) + " (rowid, version, afile, offset, flags) VALUES (" +
                   rowId + ", 900005, 1, 0, 0)";
        });
        const KeskError err = Check();
        EXPECT_EQ(err.GetErrNo(), 1001);
        EXPECT_NE(err.GetText().find("rule [location.version]"), std::string::npos) << err.GetText();
        EXPECT_NE(err.GetText().find("names [900005]"), std::string::npos) << err.GetText();
    }
}

TEST_F(CorruptionCheckRoadTest, AListedComponentMissingFromTheFileIsReportedNotCreated) {
    ChangeProps([](Indexing::DbProps& props) {
        auto views = props.edit(Indexing::DbProps::kViews);
        for (size_t v = 0; v < views.size(); ++v) {
            if (std::string(views[v].get(Indexing::DbView::kViewId)) != "default") continue;
            views[v].edit(Indexing::DbView::kComponents).add().set(Indexing::DbComponent::kComponentId, "9");
        }
    });
    const KeskError err = Check();
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.GetText().find("Component [9] of view [default]"), std::string::npos) << err.GetText();

    std::shared_ptr<I2::IndexStore> store;
    ASSERT_TRUE(I2::IndexStore::OpenForReading(DbDir(), store).IsSuccess());
    I2::IndexStore::ViewEntry entry;
    bool found = true;
    ASSERT_TRUE(store->FindView("default*9", entry, found).IsSuccess());
    EXPECT_FALSE(found);
    EXPECT_FALSE(std::filesystem::exists(DbDir() + "/default/9"));
}

// The validator keeps the rows that break a rule, up to its limit per rule, and a validator told to
// stop examines nothing.
TEST_F(CorruptionCheckRoadTest, TheValidatorKeepsAtMostAHundredRowsPerRule) {
    WriteIntoComponent([](I2::FSView& v) {
        std::string sql;
        for (int i = 0; i < 150; ++i) {
            sql += "INSERT INTO " + Table(v.GetLocationTable()) + " (version, afile, offset, flags) VALUES (" +
                   std::to_string(900000 + i) + ", 1, 0, 0);";
        }
        return sql;
    });
    auto* app = dynamic_cast<I2::IdxFSApp*>(m_app.get());
    ASSERT_TRUE(app->OpenDb(Params(), I2::DBMODE_READ).IsSuccess());
    I2::FSView* view = nullptr;
    ASSERT_TRUE(app->OpenFsView("default", "1", view).IsSuccess());

    I2::FSViewValidator stopped(view);
    stopped.Cancel();
    EXPECT_TRUE(stopped.Validate().IsSuccess());
    EXPECT_TRUE(stopped.GetResults().empty());

    I2::FSViewValidator validator(view);
    const KeskError err = validator.Validate();
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    const I2::DbViewValidator::Results results = validator.GetResults();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results.count("location.version"), 1u);
    const auto& rows = results.at("location.version");
    EXPECT_EQ(rows.size(), 100u);
    EXPECT_EQ(rows.front().missing, 900000u);
    EXPECT_EQ(rows.front().viewId, "default");
    EXPECT_EQ(rows.front().componentId, "1");
    EXPECT_TRUE(app->CloseDb().IsSuccess());
}

}  // namespace
}  // namespace IdxTest
