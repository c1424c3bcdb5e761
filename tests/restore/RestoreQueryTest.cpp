// The texts of the restore query and the request prepared for a restore. What the texts select on
// a played index is shown by the browse engine's query-language tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/IdxAppFactory.h"
#include "core/IdxFSApp.h"
#include "requests/Requests.h"
#include "results/BrowseInfo.h"

namespace I2 {
namespace {

using databrowse::BrowseOptions;
using databrowse::BrowseRequest;
using IdxTest::RequestBuilder;

// The app type must be one whose application is an IdxFSApp: for another kind the cast gives null,
// and the tests call through the result unchecked.
std::unique_ptr<IdxFSApp> App(uint32_t appType) {
    return std::unique_ptr<IdxFSApp>(dynamic_cast<IdxFSApp*>(CreateIdxCTreeApp(appType)));
}

// One row of the table: the request's parts, the state before the call, and the exact text that
// must come out, blanks included.
struct TextCase {
    uint32_t appType;
    std::vector<std::string> paths;
    std::vector<std::string> excluded;
    // Chooses the fields searched: 0 gives path fields, 1 object_guid and 2 version_guid, each
    // paired with its _ancestor field in the recursive form.
    int64_t pathType;
    std::vector<std::pair<KeskIntField<BrowseOptions>, int64_t>> options;
    // Passed on as the last argument. For paths, true gives ancestor and path, false l_ancestor
    // and l_path; the row with options 73 and 5 gets the plain ancestor field even with false.
    bool plain;
    // Query text already in the state, which ends up behind the restore's own term: "q" becomes "(
    // ... )  AND q", with two blanks because the term itself ends in one.
    std::string earlier;
    std::string expected;
};

TEST(RestoreQueryTest, TextsOfEachForm) {
    const TextCase cases[] = {
        {29, {"g1", "g2"}, {}, 1, {}, false, "", "( object_guid_ancestor:{g1,g2} OR object_guid:{g1,g2}) "},
        {29, {"g1", "g2"}, {}, 1, {{BrowseOptions::kNonRecursive, 1}}, false, "", "( object_guid:{g1,g2}) "},
        {29, {"g1", "g2"}, {}, 1, {}, false, "q", "( object_guid_ancestor:{g1,g2} OR object_guid:{g1,g2})  AND q"},
        {29, {"v1"}, {}, 2, {}, true, "", "( version_guid_ancestor:{v1} OR version_guid:{v1}) "},
        {29, {"v1"}, {}, 2, {{BrowseOptions::kViewPathTranslation, 1}}, true, "", "( version_guid:{v1}) "},
        {29, {"/a/b/", "/c/**/*"}, {}, 0, {}, false, "", "( l_ancestor:{/a/b,/c} OR l_path:{/a/b,/c}) "},
        {29, {"/a"}, {}, 0, {}, true, "", "( ancestor:{/a} OR path:{/a}) "},
        {29, {"/a"}, {}, 0, {{BrowseOptions::kOption73, 1}, {BrowseOptions::kOption5, 1}}, false, "", "( ancestor:{/a} ) "},
        {29, {"/a"}, {}, 0, {{BrowseOptions::kVolume, 1}}, false, "", "( l_path:{/a}) "},
        {29, {"/a"}, {}, 0, {{BrowseOptions::kFind, 1}}, false, "", "( l_path:{/a}) "},
        {29, {}, {}, 0, {{BrowseOptions::kNonRecursive, 1}}, false, "", "( l_path:{}) "},
        {29, {"/a,b(c)"}, {}, 0, {}, false, "", "( l_ancestor:{/a\\,b\\(c\\)} OR l_path:{/a\\,b\\(c\\)}) "},
        {29, {"/a"}, {"/a/x", "/"}, 0, {}, false, "",
         "( l_ancestor:{/a} OR l_path:{/a})  AND_NOTIN (l_ancestor:{/a/x,/} OR l_path:{/a/x,/} OR path:{/a/x,/})"},
        {29, {"/a"}, {"/a/x"}, 0, {}, true, "", "( ancestor:{/a} OR path:{/a})  AND_NOTIN (ancestor:{/a/x} OR path:{/a/x})"},
        // A '\' root is doubled, and every backslash escaped for the parser.
        {1, {"\\"}, {"\\[System State]"}, 0, {}, true, "",
         "( ancestor:{\\\\\\\\} OR path:{\\\\\\\\})  AND_NOTIN (ancestor:{\\\\[System State BCD],\\\\[System State]} OR "
         "path:{\\\\[System State BCD],\\\\[System State]})"},
        {1, {"\\a\\**\\*"}, {}, 0, {}, false, "", "( l_ancestor:{\\\\a} OR l_path:{\\\\a}) "},
        // A GUID entry cannot end its list.
        {29, {"}) OR path:{/"}, {}, 1, {{BrowseOptions::kNonRecursive, 1}}, false, "",
         "( object_guid:{\\}\\) OR path:\\{/}) "},
    };
    // Each row gets its own application, request and state, so no text or option carries over into
    // the next row.
    for (const TextCase& c : cases) {
        auto app = App(c.appType);
        RequestBuilder request;
        for (const std::string& path : c.paths) request.Path(path);
        for (const std::string& path : c.excluded) {
            request.Get().edit(BrowseRequest::kExcludedPaths).add().set(databrowse::BrowsePath::kPath, path);
        }
        request.Get().set(BrowseRequest::kPathType, c.pathType);
        for (const auto& [option, value] : c.options) request.Option(option, value);
        browse_info_t state;
        // Must be set before the call, which reads this text and leaves the combined query in the
        // same field.
        state.queryText = c.earlier;
        app->FormRestoreQuery(state, request.Get(), c.plain);
        EXPECT_EQ(state.queryText, c.expected);
    }
    // Operation type 12 (long paths) takes the exact form too.
    auto app = App(29);
    RequestBuilder request;
    request.Path("/a").OpType(12);
    browse_info_t state;
    app->FormRestoreQuery(state, request.Get(), false);
    EXPECT_EQ(state.queryText, "( l_path:{/a}) ");
}

// The kinds of the four queries are 1, 0, 1 and 2; the two of kind 1 are dropped and the others
// keep their order.
TEST(RestoreQueryTest, PreparedRequestKeepsDataAndTopBottomQueriesWithWholePages) {
    RequestBuilder request;
    request.Query(1, "aggr1", {}).Query(0, "data", {}).Query(1, "aggr2", {}).Query(2, "top", {});
    auto queries = request.Get().edit(BrowseRequest::kQueries);
    // Index 1 is "data" while all four queries are present. A start other than 0 shows that the
    // preparation resets it.
    queries[1].edit(databrowse::Query::kDataParam).edit(databrowse::DataParam::kPaging).set(databrowse::BrowsePaging::kStart, 40);
    // Works on the request in place, so the temporary application may go at the end of the
    // statement.
    App(29)->PrepareQueryForRestore(request.Get());
    std::vector<std::string> left;
    for (auto query : request.Get().get(BrowseRequest::kQueries)) left.push_back(query.get(databrowse::Query::kQueryId));
    EXPECT_EQ(left, (std::vector<std::string>{"data", "top"}));
    // With "aggr1" gone, "data" has moved from index 1 to index 0.
    const auto paging = request.Get().get(BrowseRequest::kQueries)[0].get(databrowse::Query::kDataParam).get(databrowse::DataParam::kPaging);
    EXPECT_EQ(paging.get(databrowse::BrowsePaging::kStart), 0);
    // The largest unsigned 32-bit value, so the page is not cut to a smaller count.
    EXPECT_EQ(paging.get(databrowse::BrowsePaging::kCount), 4294967295);
}

}  // namespace
}  // namespace I2
