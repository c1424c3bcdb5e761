// Which views and components a browse request covers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/IdxUtils.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "messages/MessageClasses.h"
#include "requests/Requests.h"
#include "support/PlayedIndex.h"

namespace I2 {
namespace {

using databrowse::BrowseOptions;
using databrowse::BrowseRequest;
using IdxTest::PlayedIndex;
using IdxTest::RequestBuilder;
using Names = std::vector<std::string>;

// Names the database that the fixture plays, so that the requests differ in the view alone.
databrowse::DatabaseInfo DbInfo(const std::string& view) {
    databrowse::DatabaseInfo info;
    info.set(databrowse::DatabaseInfo::kDb, PlayedIndex::kDbName);
    info.set(databrowse::DatabaseInfo::kView, view);
    return info;
}

// Writes the option text into the nested target message of the request. The text holds name=value
// pairs, separated by semicolons when there are several.
void SetExtendedOptions(BrowseRequest& request, const std::string& text) {
    request.edit(BrowseRequest::kTarget)
        .edit(databrowse::IndexTargetInfo::kIndexTarget)
        .set(databrowse::IndexTarget::kExtendedOptions, text);
}

class ViewSelectionTest : public ::testing::Test {
protected:
    // Plays a job with a single file so that the database exists on disk and can be opened. A
    // failed ASSERT here makes GoogleTest skip the test body.
    void SetUp() override {
        index = std::make_unique<PlayedIndex>(29, "view-selection");
        IdxTest::PlayedJob job;
        IdxTest::PlayedItem item;
        item.path = "/a";
        job.items = {item};
        ASSERT_TRUE(index->Play(job).IsSuccess());
        (void)index->App();  // opens the database
    }
    // Registers views in the cache of the open database, with no data behind them. A key has the
    // form view*component, so "DDB*1" later shows up as the view DDB.
    void AddViews(const Names& keys) {
        DbCache* cache = nullptr;
        ASSERT_TRUE(IdxCTreeDbManager::Instance()
                        ->GetDbCache(db_params_t(PlayedIndex::kBackupSet, PlayedIndex::kDbName), cache)
                        .IsSuccess());
        for (const std::string& key : keys) ASSERT_TRUE(cache->AddViewIdComponentId(key, 0).IsSuccess()) << key;
    }
    // The names of the views GetViewInfo gives, or the error number and text.
    Names Views(const std::string& requested, BrowseRequest& request, std::vector<Indexing::DbView>* out = nullptr) {
        std::vector<Indexing::DbView> views(3);  // cleared by the call
        databrowse::DatabaseInfo info = DbInfo(requested);
        KeskError err = index->App().GetViewInfo(PlayedIndex::kBackupSet, info, views, request);
        // An error is returned as a list with one text, so a test can compare failures and view
        // names in the same way. The out list is left untouched in that case.
        if (err.IsError()) return {std::to_string(err.GetErrNo()) + " " + err.GetText()};
        if (out != nullptr) *out = views;
        Names names;
        for (const Indexing::DbView& view : views) names.push_back(view.get(Indexing::DbView::kViewId));
        return names;
    }

    std::unique_ptr<PlayedIndex> index;
};

TEST_F(ViewSelectionTest, ViewsOfARequest) {
    RequestBuilder plain;
    // Asked before the further views are added; a view the database does not know is an error and
    // not an empty list.
    EXPECT_EQ(Views("nosuch", plain.Get()), Names{"22 No such view [nosuch] Exists"});
    AddViews({"Troubleshooting*1", "[System State]*1", "TABLEVIEW*t", "DDB*1", "other*1", "[OCS]*1",
              "SmartContent*1", "EXTENTVIEW*1"});

    // The default view brings some companions with it, in the order they were added.
    // Troubleshooting, DDB, SmartContent, EXTENTVIEW and the plain view "other" are held back
    // unless something asks for them.
    EXPECT_EQ(Views("default", plain.Get()), (Names{"default", "[System State]", "TABLEVIEW", "[OCS]"}));
    // A view other than the default brings TABLEVIEW alone with it. The names follow the order of
    // registration, so the requested view is not first.
    EXPECT_EQ(Views("other", plain.Get()), (Names{"TABLEVIEW", "other"}));
    RequestBuilder troubleshooting;
    troubleshooting.Option(BrowseOptions::kShowHidden, 1);
    // Show-hidden adds Troubleshooting and DDB to the default view. The next check shows that it
    // adds nothing to another view.
    EXPECT_EQ(Views("default", troubleshooting.Get()),
              (Names{"default", "Troubleshooting", "[System State]", "TABLEVIEW", "DDB", "[OCS]"}));
    EXPECT_EQ(Views("other", troubleshooting.Get()), (Names{"TABLEVIEW", "other"}));
    RequestBuilder laptop;
    SetExtendedOptions(laptop.Get(), "LaptopSync=1");
    EXPECT_EQ(Views("default", laptop.Get()), (Names{"default", "[System State]", "TABLEVIEW", "[OCS]", "SmartContent"}));
    RequestBuilder ddb;
    // DDB outweighs both the requested view and the LaptopSync option beside it: neither "other"
    // nor SmartContent is returned.
    SetExtendedOptions(ddb.Get(), "DDB=1;LaptopSync=1");
    EXPECT_EQ(Views("other", ddb.Get()), Names{"DDB"});

    // An extent-bitmap request: the extent view with the request's components.
    RequestBuilder bitmap;
    bitmap.OpType(21);
    // Checked before any component is set, since this kind of request cannot be answered without a
    // list of them.
    EXPECT_EQ(Views("default", bitmap.Get()), Names{"22 Component list not set or empty."});
    // The handle refers to the message inside the request, so what is set through it below is seen
    // by the following calls on bitmap.
    auto selection = bitmap.Get()
                         .edit(BrowseRequest::kAdvancedConfig)
                         .edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                         .edit(databrowse::BrowseAdvancedSettings::kExtendedConfig)
                         .edit(databrowse::BrowseExtendedConfig::kComponentSelection);
    selection.edit(databrowse::ComponentSelection::kComponents).add().set(databrowse::ComponentInfo::kComponentId, "c9");
    std::vector<Indexing::DbView> views;
    EXPECT_EQ(Views("default", bitmap.Get(), &views), Names{"EXTENTVIEW"});
    std::vector<std::string> components;
    for (auto component : views[0].get(Indexing::DbView::kComponents)) {
        components.push_back(component.get(Indexing::DbComponent::kComponentId));
    }
    EXPECT_EQ(components, Names{"c9"});
    // The component c9 is still set in the other list. Two components in the result, not three,
    // show that the id list replaces that one and is not added to it.
    selection.edit(databrowse::ComponentSelection::kComponentIds) = {"c1", "c2"};
    EXPECT_EQ(Views("default", bitmap.Get(), &views), Names{"EXTENTVIEW"});
    EXPECT_EQ(views[0].get(Indexing::DbView::kComponents).size(), 2u);

    databrowse::DatabaseInfo unknown = DbInfo("default");
    unknown.set(databrowse::DatabaseInfo::kDb, "nosuchdb");
    std::vector<Indexing::DbView> none;
    EXPECT_TRUE(index->App().GetViewInfo(PlayedIndex::kBackupSet, unknown, none, plain.Get()).IsError());

    std::string link = "SmartContent", other = "default";
    EXPECT_TRUE(index->App().IsLinkView(link));
    EXPECT_FALSE(index->App().IsLinkView(other));
}

// One row: what the request already names, its options, advanced view and path, and the view and
// component it must end up with.
struct ViewNameCase {
    const char* name;
    std::string presetView;
    std::string presetComponent;
    std::vector<std::pair<KeskIntField<BrowseOptions>, int64_t>> options;
    std::string advancedView;
    std::string path;
    std::string expectedView;
    std::string expectedComponentOf;  // the GUID of this volume path, or the component itself
};

TEST_F(ViewSelectionTest, ViewAndComponentOfARequestWithoutAView) {
    // The order of precedence is a named view, then an extent browse, then volume level, then the
    // advanced view, then "default". The first row sets three of these and keeps "mine". For an
    // extent browse the component comes from the path after EXTENTVIEW, without the trailing
    // separator: /EXTENTVIEW/vol1/ gives /vol1. When nothing follows it, or it is not in the path,
    // the component c1 stays.
    const ViewNameCase cases[] = {
        {"named view kept", "mine", "c1", {{BrowseOptions::kExtent, 1}}, "adv", "", "mine", "=c1"},
        {"extent browse", "", "c1", {{BrowseOptions::kExtent, 1}}, "adv", "/EXTENTVIEW/vol1/", "EXTENTVIEW", "/vol1"},
        {"extent browse deeper", "", "c1", {{BrowseOptions::kExtent, 1}}, "", "x/EXTENTVIEW/v/w", "EXTENTVIEW", "/v/w"},
        {"extent browse, no separator after", "", "c1", {{BrowseOptions::kExtent, 1}}, "", "/EXTENTVIEW", "EXTENTVIEW", "=c1"},
        {"extent browse, no extent view", "", "c1", {{BrowseOptions::kExtent, 1}}, "", "/vol1", "EXTENTVIEW", "=c1"},
        {"volume level", "", "c1", {{BrowseOptions::kVolume, 1}}, "adv", "/a", "default", "=c1"},
        {"advanced view", "", "c1", {}, "adv", "/a", "adv", "=c1"},
        {"nothing", "", "c1", {}, "", "/a", "default", "=c1"},
    };
    for (const ViewNameCase& c : cases) {
        RequestBuilder request;
        request.View(c.presetView, c.presetComponent);
        if (!c.path.empty()) request.Path(c.path);
        for (const auto& [option, value] : c.options) request.Option(option, value);
        if (!c.advancedView.empty()) {
            request.Get().edit(BrowseRequest::kAdvancedConfig).set(databrowse::BrowseAdvancedConfig::kView, c.advancedView);
        }
        // The call writes its choice into the request itself, so the result is read back from the
        // request's database info.
        ASSERT_TRUE(index->App().SetViewIdComponentIdForBrowse(request.Get()).IsSuccess());
        const auto info = request.Get()
                              .get(BrowseRequest::kTarget)
                              .get(databrowse::IndexTargetInfo::kIndexTarget)
                              .get(databrowse::IndexTarget::kIndexDbInfo)
                              .get(databrowse::IndexDBInfo::kDatabaseInfo);
        EXPECT_EQ(info.get(databrowse::DatabaseInfo::kView), c.expectedView) << c.name;
        // Drops the leading mark, so "=c1" gives "c1". For a volume path this first value is of no
        // use and is replaced by the GUID computed from the whole path.
        std::string expected = c.expectedComponentOf.substr(1);
        if (c.expectedComponentOf[0] != '=') {
            ASSERT_EQ(Utils::GetObjectGuid(c.expectedComponentOf, false, '/', expected), 0);
        }
        EXPECT_EQ(info.get(databrowse::DatabaseInfo::kComponent), expected) << c.name;
    }
}

}  // namespace
}  // namespace I2
