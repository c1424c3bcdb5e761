// FindWrapper's part of a find: each converted query narrowed to the request's browse path (or in
// the restore form for several paths or GUIDs), the queries with a data query first, every query
// run, and the first failure returned (a quit at once). Find itself is recorded here, not run.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/IdxUnixFSApp.h"
#include "requests/Requests.h"
#include "results/BrowseInfo.h"
#include "results/ResultProcessors.h"

namespace I2 {
namespace {

using IdxTest::RequestBuilder;

// Records the query text of every Find; a query naming "fail" fails with 1001, "quit" with 1003.
class RecordingFindApp : public IdxUnixFSApp {
public:
    KeskError Find(browse_info_t& state, databrowse::BrowseRequest&, BrowseResponseHandler*,
                   BROWSE_REQ_OPTYPE) override {
        queries.push_back(state.queryText);
        if (state.queryText.find("fail") != std::string::npos) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Told to fail [%s]", state.queryText.c_str());
        }
        if (state.queryText.find("quit") != std::string::npos) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Service shutdown or quit recived");
        }
        return KeskError();
    }
    std::vector<std::string> queries;
};

QResultProcessorsMap_t Queries(const std::vector<std::pair<std::string, bool>>& texts) {
    QResultProcessorsMap_t map;
    for (const auto& [text, withData] : texts) {
        QueryResultProcessors_t& processors = map[{" ", text}];
        if (!withData) continue;
        std::vector<databrowse::FilteredBrowseField> fields;
        std::vector<databrowse::Criteria> criteria;
        (void)processors.dataProcessor.Initialize("q", 10, 0, fields, true, criteria);
    }
    return map;
}

TEST(FindWrapperTest, EachQueryIsNarrowedToTheBrowsePath) {
    struct Case {
        std::string path;
        std::string query;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/data/**/*", "filename:x", "ancestor:\"/data\" AND (filename:x)"},
        {"/data/**/*", "", "ancestor:\"/data\""},
        {"/data/file.txt", "filename:x", "path:\"/data/file.txt\" AND ( filename:x )"},
        {"/data/file.txt", "", "path:\"/data/file.txt\""},
        {"/da(ta)/**/*", "", "ancestor:\"/da\\(ta\\)\""},
        // Only the root before the wildcard: the query as it is, or every item.
        {"/**/*.txt", "filename:x", "filename:x"},
        {"/**/*", "filename:x", "filename:x"},
        {"/**/*", "", "(filename:*)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " with [" + c.query + "]");
        RecordingFindApp app;
        browse_info_t state;
        RequestBuilder request = RequestBuilder::Find(c.path);
        QResultProcessorsMap_t map = Queries({{c.query, true}});
        EXPECT_TRUE(app.FindWrapper(state, request.Get(), nullptr, BROWSE_OP_FIND, map).IsSuccess());
        EXPECT_EQ(app.queries, std::vector<std::string>{c.expected});
    }
}

TEST(FindWrapperTest, SeveralPathsOrGuidsTakeTheRestoreForm) {
    RecordingFindApp app;
    browse_info_t state;
    RequestBuilder twoPaths = RequestBuilder::Find("/data/a.txt");
    twoPaths.Path("/other/e.txt");
    QResultProcessorsMap_t map = Queries({{"filename:x", true}});
    ASSERT_TRUE(app.FindWrapper(state, twoPaths.Get(), nullptr, BROWSE_OP_FIND, map).IsSuccess());
    RequestBuilder byGuid = RequestBuilder::Find("0123456789abcdef0123456789abcdef");
    byGuid.Get().set(databrowse::BrowseRequest::kPathType, 1);
    ASSERT_TRUE(app.FindWrapper(state, byGuid.Get(), nullptr, BROWSE_OP_FIND, map).IsSuccess());
    ASSERT_EQ(app.queries.size(), 2u);
    for (const std::string& query : app.queries) {
        SCOPED_TRACE(query);
        EXPECT_EQ(query.rfind("( ", 0), 0u);
        EXPECT_NE(query.find(" AND filename:x"), std::string::npos);
    }
    EXPECT_NE(app.queries[0].find("/data/a.txt,/other/e.txt"), std::string::npos);
    EXPECT_NE(app.queries[1].find("object_guid:{0123456789abcdef0123456789abcdef}"), std::string::npos);
}

TEST(FindWrapperTest, EveryQueryRunsAndTheFirstFailureIsReturned) {
    RecordingFindApp app;
    browse_info_t state;
    RequestBuilder request = RequestBuilder::Find("/**/*");
    // The queries with a data query first, each group in key order.
    QResultProcessorsMap_t map = Queries({{"a", true}, {"b-fail", false}, {"c-fail", true}, {"d", true}});
    KeskError err = app.FindWrapper(state, request.Get(), nullptr, BROWSE_OP_FIND, map);
    EXPECT_EQ(app.queries, (std::vector<std::string>{"a", "c-fail", "d", "b-fail"}));
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("c-fail"), std::string::npos) << err.AsString();

    // A quit ends the queries at once.
    app.queries.clear();
    map = Queries({{"a", true}, {"b-quit", true}, {"c", true}});
    err = app.FindWrapper(state, request.Get(), nullptr, BROWSE_OP_FIND, map);
    EXPECT_EQ(app.queries, (std::vector<std::string>{"a", "b-quit"}));
    EXPECT_EQ(err.GetErrNo(), 1003);
}

}  // namespace
}  // namespace I2
