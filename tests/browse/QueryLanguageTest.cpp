// The query language end to end: the texts the system builds from requests (the where-clause and
// access-info converters, the restore query) parsed and evaluated by the application on an index
// built by playback, for a '/' and a '\' application, select exactly the versions they name.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/IdxUtils.h"
#include "browse/QueryConverters.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/QueryResult.h"
#include "indexdb/ResultSet.h"
#include "requests/Requests.h"
#include "results/BrowseInfo.h"
#include "support/PlayedIndex.h"

namespace I2 {
namespace {

using databrowse::BrowseOptions;
using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;
using IdxTest::RequestBuilder;
using Paths = std::vector<std::string>;

// The suite runs once for each of these two application types. The delimiter is never worked out
// from the number: SetUp asks the application for it.
constexpr uint32_t kUnixAppType = 29;
constexpr uint32_t kWindowsAppType = 1;

// A name with a quote, braces, parentheses, a comma, blanks and a non-ASCII letter; on a '/'
// application a backslash too.
std::string HardName(char delimiter) {
    // The name holds no '/', so P leaves it whole. The backslash is added only where '/' separates
    // folders, since on the other application it would split the name in two. \xC3\xA9 is the
    // UTF-8 form of one accented letter, and the '.' after it ends the hex escape, where a hex
    // digit would be swallowed into it. The .txt ending makes the name a hit for "*.txt".
    return std::string("it's \"q\" {b}(p),c") + (delimiter == '/' ? "\\x" : "") + " \xC3\xA9.txt";
}

// Each test gets a fresh fixture, so the index is played anew every time and no test sees
// another's state. Expected paths are written with '/' and go through P or Ps. Queries go through
// Run, which turns the selected version ids back into paths by way of known.
class QueryLanguageTest : public ::testing::TestWithParam<uint32_t> {
protected:
    // Plays a first job with 13 items and a second that only deletes /docs/a.txt. With the root
    // added, known holds 14 paths, and the size checks in the tests count on that: a new item here
    // changes their numbers and may join the expected lists.
    void SetUp() override {
        index = std::make_unique<PlayedIndex>(GetParam(), "query-language");
        // Must come before the first item is made, because P and HardName both read the delimiter.
        delimiter = index->App().getDelimiter();
        PlayedJob first;
        first.jobId = 41;
        // Items given no time keep modTime 0. They must stay out of "less than" selections, as the
        // time cases below expect only files with a real time.
        auto item = [&](const std::string& path, bool folder = false, int64_t modTime = 0, int64_t flags = 0) {
            PlayedItem played;
            played.path = P(path);
            played.folder = folder;
            played.modTime = modTime;
            played.extraFlags = flags;
            // Owned by root and closed to others: no requester below but the one the odd file
            // names may read an item.
            played.mode = folder ? 040750 : 0100640;
            first.items.push_back(played);
        };
        item("/docs", true);
        item("/docs/a.txt", false, 1000);
        item("/docs/sub", true);
        item("/docs/sub/b.TXT", false, 2000);
        item("/docs/sub/c.log", false, 3000, VersionFlags::kFailed);
        item("/mnt", true, 0, VersionFlags::kMountPoint);
        item("/mnt/x.dat");
        item("/[System State]", true);
        item("/[System State]/s1");
        item("/[System State BCD]", true);
        item("/[System State BCD]/b1");
        item("/odd", true);
        item("/odd/" + HardName(delimiter));
        // Has to follow the hard-named file directly, since it changes whichever item was added
        // last. It makes that file the one item S-1-22-1-7 may read.
        first.items.back().securityText = "S-1-22-1-7:A:110";
        // Taken from the played items, so these paths already carry the application's delimiter.
        for (const PlayedItem& played : first.items) known.push_back(played.path);
        // No job plays the root as an item, yet queries can select it, so Run must be able to name
        // it.
        known.push_back(std::string(1, delimiter));
        ASSERT_TRUE(index->Play(first).IsSuccess());

        // Deletes a.txt at a later time, which makes it the one hit of the deleted criterion. The
        // other tests still expect a.txt in their results: a plain query also selects versions of
        // deleted items.
        PlayedJob second;
        second.jobId = 42;
        second.backupType = 0x4;
        second.backupTime = first.backupTime + 1000;
        second.deletions = {P("/docs/a.txt")};
        ASSERT_TRUE(index->Play(second).IsSuccess());
        // Taken after both jobs, so that the queries run on the index with the deletion in it.
        view = index->View();
        ASSERT_NE(view, nullptr);
    }

    // path with '/' turned into the application's delimiter.
    std::string P(std::string path) const {
        std::replace(path.begin(), path.end(), '/', delimiter);
        return path;
    }
    // Sorts after the delimiter is replaced, because '/' and '\' have different places in the
    // character order. Run does not return repeated paths, so an expected list must not hold any
    // either.
    Paths Ps(Paths paths) const {
        for (std::string& path : paths) path = P(path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // The paths of the versions the query selects, sorted; error: the evaluation's outcome.
    Paths Run(std::string query, KeskError* error = nullptr) {
        ResultSet result;
        // The default options leave the selection to the query text alone.
        KeskError err = index->App().ParseAndEvaluateQuery(view, query, result, QueryOptions());
        if (error != nullptr) *error = err;
        // Without an error pointer a failed evaluation fails the test; with one, the caller takes
        // over the judgement, as the tests of bad queries do.
        EXPECT_TRUE(error != nullptr || err.IsSuccess()) << query << ": " << err.AsString();
        // A set, because several versions of one item give the same path, and because its order is
        // the one Ps sorts into.
        std::set<std::string> paths;
        for (uint64_t id : result) {
            VersionTableCursor* version = view->GetVersionTable()->SearchByVersionId(id, kCompareExact);
            if (!version->IsOK()) continue;
            const uint32_t node = version->GetNodeId();
            // A version leads only to a node id, so the path is found the other way round, by
            // looking up each known path and comparing ids. A selected item missing from known
            // would not show in the result.
            for (const std::string& path : known) {
                if (view->PathExists(path) == node) paths.insert(path);
            }
        }
        return Paths(paths.begin(), paths.end());
    }

    // Goes from path to node id to node row and turns the 16 raw bytes into the text form a
    // request carries. "missing" stands in when there is no row or no full GUID; it matches no
    // item, so the case using it fails on its expected paths.
    std::string ObjectGuidOf(const std::string& path) {
        NodeTableCursor* node = view->GetNodeTable()->SearchByNodeId(view->PathExists(P(path)), kCompareExact);
        std::string bytes = node->IsOK() ? node->GetObjectGuid() : std::string();
        if (bytes.size() != 16) return "missing";
        // Two hex digits for each of the 16 bytes and the closing NUL: 33 characters.
        char text[33];
        Utils::md5_bytes_to_str(reinterpret_cast<const unsigned char*>(bytes.data()), text);
        return text;
    }

    std::string VersionGuidOf(const std::string& path) {
        // Searches downward from the largest order value, so the node's last version in that order
        // answers.
        VersionTableCursor* version =
            view->GetVersionTable()->SearchByNodeOrderBy(view->PathExists(P(path)), UINT64_MAX, kCompareNextDown);
        std::string bytes = version->IsOK() ? version->GetVersionGuid() : std::string();
        if (bytes.size() != 16) return "missing";
        char text[33];
        Utils::md5_bytes_to_str(reinterpret_cast<const unsigned char*>(bytes.data()), text);
        return text;
    }

    // Expected results depend on it: "*.txt" finds b.TXT only on the '\' application.
    bool CaseSensitive() const { return delimiter == '/'; }

    std::unique_ptr<PlayedIndex> index;
    char delimiter = '/';
    // Belongs to index and is valid only as long as index lives.
    FSView* view = nullptr;
    std::vector<std::string> known;
};

// The values may be empty: a flag criterion such as kDeleted needs none, while a name criterion
// without one is refused. The handle from edit writes into criterion itself.
databrowse::Criteria Criterion(int64_t field, int64_t op, std::vector<std::string> values) {
    databrowse::Criteria criterion;
    auto value = criterion.edit(databrowse::Criteria::kValue);
    value.set(databrowse::FilteredBrowseCriteriaValue::kField, field);
    value.set(databrowse::FilteredBrowseCriteriaValue::kDataOperator, op);
    value.edit(databrowse::FilteredBrowseCriteriaValue::kValues) = std::move(values);
    return criterion;
}

// All criteria of a case must hold together; expected is written with '/'.
struct WhereCase {
    std::vector<databrowse::Criteria> criteria;
    Paths expected;
};

TEST_P(QueryLanguageTest, WhereClausesSelectTheirVersions) {
    using namespace CriterionId;
    using namespace CriterionOperator;
    Paths allFiles = {"/docs/a.txt", "/docs/sub/b.TXT", "/docs/sub/c.log", "/mnt/x.dat", "/[System State]/s1",
                      "/[System State BCD]/b1", "/odd/" + HardName(delimiter)};
    Paths txt = {"/docs/a.txt", "/odd/" + HardName(delimiter)};
    if (!CaseSensitive()) txt.push_back("/docs/sub/b.TXT");
    // In "b.TXT OR s?" the value itself holds two patterns, and '?' stands for exactly one
    // character, so s1 matches and sub does not. Brackets are literal: "[System State]" finds one
    // folder. Bounds are exact: greater than 1000 drops a.txt, whose time is 1000, while at most
    // 2000 keeps b.TXT. In the case with three times, 2000 and 3000 lie between the limits and -5
    // shuts nothing out. An extension may come with or without its dot.
    const WhereCase cases[] = {
        {{Criterion(kName, kIs, {"*.txt"})}, txt},
        {{Criterion(kName, 0, {"b.TXT OR s?"})}, {"/docs/sub/b.TXT", "/[System State]/s1"}},
        {{Criterion(kName, kAnyOf, {"?.log", "x.*"})}, {"/docs/sub/c.log", "/mnt/x.dat"}},
        {{Criterion(kName, kIs, {"[System State]"})}, {"/[System State]"}},
        {{Criterion(kExtension, kIs, {"log"})}, {"/docs/sub/c.log"}},
        {{Criterion(kExtension, kAnyOf, {".dat", "log"})}, {"/docs/sub/c.log", "/mnt/x.dat"}},
        {{Criterion(kModificationTime, kLess, {"2500"})}, {"/docs/a.txt", "/docs/sub/b.TXT"}},
        {{Criterion(kLastModified, kLessOrEqual, {"2000"})}, {"/docs/a.txt", "/docs/sub/b.TXT"}},
        {{Criterion(kModificationTime, kGreater, {"1000"}), Criterion(kModificationTime, kGreaterOrEqual, {"-5"}),
          Criterion(kModificationTime, kLess, {"9999"})},
         {"/docs/sub/b.TXT", "/docs/sub/c.log"}},
        {{Criterion(kModificationTime, kAnyOf, {"1000", "3000"})}, {"/docs/a.txt", "/docs/sub/c.log"}},
        {{Criterion(kDeleted, kIs, {})}, {"/docs/a.txt"}},
        {{Criterion(kFailed, kIs, {"1"})}, {"/docs/sub/c.log"}},
        {{Criterion(kFailed, kIsNot, {}), Criterion(kName, kIs, {"*.log"})}, {}},
        {{Criterion(kName, kIsNot, {"*"})}, {}},
    };
    for (const WhereCase& c : cases) {
        // The table is const, so the converter is given a copy of its own.
        std::vector<databrowse::Criteria> criteria = c.criteria;
        std::string query;
        std::vector<databrowse::FilteredBrowseCriteriaValue> rows;
        VersionFilters_t filters;
        ASSERT_TRUE(ConvertWhereClauseToQueryString(criteria, query, rows, filters).IsSuccess());
        // Each of these criteria can be said in query text, so none may be handed back to be
        // checked row by row.
        EXPECT_TRUE(rows.empty()) << query;
        EXPECT_EQ(Run(query), Ps(c.expected)) << query;
    }

    // Is-not of a name: every item but those.
    std::vector<databrowse::Criteria> notLog = {Criterion(kName, kIsNot, {"*.log", "*.dat"})};
    std::string query;
    std::vector<databrowse::FilteredBrowseCriteriaValue> rows;
    VersionFilters_t filters;
    ASSERT_TRUE(ConvertWhereClauseToQueryString(notLog, query, rows, filters).IsSuccess());
    const Paths rest = Run(query);
    // Several values of an is-not exclude together: 14 known paths less c.log and x.dat leave 12,
    // with folders and the root among them.
    EXPECT_EQ(rest.size(), known.size() - 2) << query;
    EXPECT_EQ(std::count(rest.begin(), rest.end(), P("/docs/sub/c.log")), 0);
}

// Of the four criteria only kFailed becomes query text. The other three come back as rows, in the
// order they were given, for the caller to apply.
TEST_P(QueryLanguageTest, RowCriteriaFailedItemsAndRefusedClauses) {
    using namespace CriterionId;
    std::vector<databrowse::Criteria> criteria = {
        Criterion(kItemKind, CriterionOperator::kIs, {"folder"}), Criterion(kFailed, CriterionOperator::kIs, {}),
        Criterion(kOrderKey, CriterionOperator::kLess, {"5"}), Criterion(kStubbed, CriterionOperator::kIs, {})};
    std::string query;
    std::vector<databrowse::FilteredBrowseCriteriaValue> rows;
    VersionFilters_t filters;
    ASSERT_TRUE(ConvertWhereClauseToQueryString(criteria, query, rows, filters).IsSuccess());
    EXPECT_EQ(query, "failed:true");
    // Asking for failed items must also switch on their inclusion.
    EXPECT_TRUE(filters.includeFailedFiles);
    std::vector<int64_t> rowIds;
    for (const auto& row : rows) rowIds.push_back(row.get(databrowse::FilteredBrowseCriteriaValue::kField));
    EXPECT_EQ(rowIds, (std::vector<int64_t>{kItemKind, kOrderKey, kStubbed}));

    // Sets values but no field, which has to be told apart from a field with an unknown number
    // such as 30.
    databrowse::Criteria withoutField;
    withoutField.edit(databrowse::Criteria::kValue).edit(databrowse::FilteredBrowseCriteriaValue::kValues) = {"a"};
    struct Refused {
        databrowse::Criteria criterion;
        const char* why;
    };
    const Refused refused[] = {
        {Criterion(kName, CriterionOperator::kGreater, {"a"}), "not an operator of names"},
        {Criterion(kName, CriterionOperator::kIs, {}), "no value"},
        {Criterion(kModificationTime, CriterionOperator::kLess, {"yesterday"}), "decimal"},
        {Criterion(kModificationTime, 7, {"5"}), "not an operator of times"},
        {Criterion(30, CriterionOperator::kIs, {"x"}), "no such criterion field"},
        {withoutField, "names no field"},
    };
    for (const Refused& r : refused) {
        // The good criterion comes first, so the converter has already accepted something when it
        // meets the bad one. The outputs must still be as they were: text "kept" and one row.
        std::vector<databrowse::Criteria> one = {Criterion(kExtension, CriterionOperator::kIs, {"txt"}), r.criterion};
        std::string text = "kept";
        std::vector<databrowse::FilteredBrowseCriteriaValue> kept(1);
        VersionFilters_t untouched;
        KeskError err = ConvertWhereClauseToQueryString(one, text, kept, untouched);
        EXPECT_EQ(err.GetErrNo(), 22) << r.why;
        EXPECT_NE(err.GetText().find(r.why), std::string::npos) << err.GetText();
        EXPECT_EQ(text, "kept");
        EXPECT_EQ(kept.size(), 1u);
    }
}

TEST_P(QueryLanguageTest, AccessInfoAdmitsWhatTheUserMayRead) {
    // Leading, trailing and doubled blanks produce no empty entries in the list.
    EXPECT_EQ(ConvertAccessInfoToQueryString(" S-1-22-1-7  S-1-1-0 "), "access:{S-1-22-1-7,S-1-1-0}");
    // The second identity adds nothing, and the folder /odd is not selected either: being able to
    // read a file does not bring in its parent.
    EXPECT_EQ(Run(ConvertAccessInfoToQueryString("S-1-22-1-7 S-1-1-0")), Ps({"/odd/" + HardName(delimiter)}));
    EXPECT_EQ(Run(ConvertAccessInfoToQueryString("S-1-22-1-8")), Paths{});
    // A requester with no identity gets nothing, not everything.
    EXPECT_EQ(Run(ConvertAccessInfoToQueryString("")), Paths{});
}

// The paths and expectedLocal are written with '/'. One expectation serves both the local and the
// plain form of the query.
struct RestoreCase {
    const char* name;
    Paths paths;
    Paths excluded;
    int64_t pathType;
    std::vector<std::pair<KeskIntField<BrowseOptions>, int64_t>> options;
    Paths expectedLocal;
};

TEST_P(QueryLanguageTest, RestoreFormsSelectTheirItems) {
    const std::string hard = "/odd/" + HardName(delimiter);
    const Paths docs = {"/docs", "/docs/a.txt", "/docs/sub", "/docs/sub/b.TXT", "/docs/sub/c.log"};
    Paths everything = known;
    for (std::string& path : everything) std::replace(path.begin(), path.end(), delimiter, '/');
    Paths withoutSystemState;
    for (const std::string& path : everything) {
        if (path.find("[System State") == std::string::npos) withoutSystemState.push_back(path);
    }
    const std::vector<RestoreCase> cases = {
        {"recursive", {"/docs"}, {}, 0, {}, docs},
        {"trailing separator", {"/docs/"}, {}, 0, {}, docs},
        {"exact", {"/docs"}, {}, 0, {{BrowseOptions::kNonRecursive, 1}}, {"/docs"}},
        {"exact find", {"/docs/sub", "/mnt"}, {}, 0, {{BrowseOptions::kFind, 1}}, {"/docs/sub", "/mnt"}},
        {"wildcard cut", {"/docs/**/*"}, {}, 0, {}, docs},
        {"ancestors only", {"/docs/sub"}, {}, 0, {{BrowseOptions::kOption73, 1}, {BrowseOptions::kOption5, 1}},
         {"/docs/sub/b.TXT", "/docs/sub/c.log"}},
        {"ancestors only loses to exact", {"/docs/sub"}, {}, 0,
         {{BrowseOptions::kOption73, 1}, {BrowseOptions::kOption5, 1}, {BrowseOptions::kNonRecursive, 1}},
         {"/docs/sub"}},
        {"two paths", {"/docs/sub", "/mnt"}, {}, 0, {}, {"/docs/sub", "/docs/sub/b.TXT", "/docs/sub/c.log", "/mnt", "/mnt/x.dat"}},
        {"exclusion", {"/docs"}, {"/docs/sub"}, 0, {}, {"/docs", "/docs/a.txt"}},
        {"hard name", {hard}, {}, 0, {}, {hard}},
        {"hard name excluded", {"/odd"}, {hard}, 0, {}, {"/odd"}},
        {"root", {"/"}, {"/docs", "/mnt", "/odd"}, 0, {},
         {"/", "/[System State]", "/[System State]/s1", "/[System State BCD]", "/[System State BCD]/b1"}},
    };
    for (const RestoreCase& c : cases) {
        for (bool plain : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (plain ? " plain" : " local"));
            RequestBuilder request;
            for (const std::string& path : c.paths) request.Path(P(path));
            for (const std::string& path : c.excluded) {
                request.Get().edit(databrowse::BrowseRequest::kExcludedPaths).add().set(databrowse::BrowsePath::kPath, P(path));
            }
            request.Get().set(databrowse::BrowseRequest::kPathType, c.pathType);
            for (const auto& [option, value] : c.options) request.Option(option, value);
            // Must be new for every round, because FormRestoreQuery keeps any text already in the
            // state as a further condition.
            browse_info_t state;
            index->App().FormRestoreQuery(state, request.Get(), plain);
            EXPECT_EQ(Run(state.queryText), Ps(c.expectedLocal)) << state.queryText;
        }
    }
}

TEST_P(QueryLanguageTest, SystemStateExclusionTakesItsBootConfiguration) {
    RequestBuilder request;
    request.Path(std::string(1, delimiter));
    // Given with a backslash on both applications and not passed through P, as the spelling is
    // what is being tested.
    request.Get().edit(databrowse::BrowseRequest::kExcludedPaths).add().set(databrowse::BrowsePath::kPath,
                                                                           "\\[System State]");
    browse_info_t state;
    index->App().FormRestoreQuery(state, request.Get(), false);
    const Paths result = Run(state.queryText);
    const bool excludesBoth = std::count(result.begin(), result.end(), P("/[System State BCD]/b1")) == 0 &&
                              std::count(result.begin(), result.end(), P("/[System State]/s1")) == 0;
    // Only a '\' application holds "\[System State]"; on a '/' one the exclusion names nothing.
    EXPECT_EQ(excludesBoth, delimiter == '\\') << state.queryText;
    // Excluding the one folder removes four paths, both system state folders and the file in each,
    // so 10 of 14 remain. The count also catches an exclusion that took only one of the two, or
    // something else besides.
    EXPECT_EQ(result.size(), delimiter == '\\' ? known.size() - 4 : known.size()) << state.queryText;
}

TEST_P(QueryLanguageTest, GuidFormsAndNesting) {
    struct GuidCase {
        const char* name;
        int64_t pathType;
        Paths guidsOf;
        bool exact;
        Paths expected;
    };
    // A version GUID of a folder reaches the folder's contents just as its object GUID does;
    // kNonRecursive limits either kind to the items named.
    const GuidCase cases[] = {
        {"object recursive", 1, {"/docs/sub", "/mnt"}, false,
         {"/docs/sub", "/docs/sub/b.TXT", "/docs/sub/c.log", "/mnt", "/mnt/x.dat"}},
        {"object exact", 1, {"/docs/sub", "/mnt"}, true, {"/docs/sub", "/mnt"}},
        {"version recursive", 2, {"/docs/sub"}, false, {"/docs/sub", "/docs/sub/b.TXT", "/docs/sub/c.log"}},
        {"version exact", 2, {"/docs/sub", "/mnt/x.dat"}, true, {"/docs/sub", "/mnt/x.dat"}},
    };
    for (const GuidCase& c : cases) {
        SCOPED_TRACE(c.name);
        RequestBuilder request;
        // Read from the played index at run time, so pathType and the kind of GUID must agree.
        for (const std::string& path : c.guidsOf) request.Path(c.pathType == 1 ? ObjectGuidOf(path) : VersionGuidOf(path));
        request.Get().set(databrowse::BrowseRequest::kPathType, c.pathType);
        if (c.exact) request.Option(BrowseOptions::kNonRecursive, 1);
        browse_info_t state;
        index->App().FormRestoreQuery(state, request.Get(), false);
        EXPECT_EQ(Run(state.queryText), Ps(c.expected)) << state.queryText;
    }

    // An entry carrying query syntax is one value, and names nothing.
    for (int64_t pathType : {1, 2}) {
        RequestBuilder request;
        // Pasted into the query as it stands, this would close the value list and add branches
        // matching the root and every file name. An empty result shows it stayed a single value.
        request.Path("}) OR path:{" + std::string(1, delimiter) + "}) OR (filename:*");
        request.Get().set(databrowse::BrowseRequest::kPathType, pathType);
        browse_info_t state;
        index->App().FormRestoreQuery(state, request.Get(), true);
        EXPECT_EQ(Run(state.queryText), Paths{}) << state.queryText;
    }

    // A query formed on top of an earlier one keeps it as a condition.
    RequestBuilder request;
    request.Path(P("/docs"));
    browse_info_t state;
    // With this text already there, the request for /docs can only narrow it: of the five items
    // under /docs, c.log alone matches.
    state.queryText = "filename:\"*.log\"";
    index->App().FormRestoreQuery(state, request.Get(), false);
    EXPECT_EQ(Run(state.queryText), Ps({"/docs/sub/c.log"})) << state.queryText;
    // The same state again, so the /docs condition now appears twice and the selection must not
    // change.
    index->App().FormRestoreQuery(state, request.Get(), false);
    // The newest condition stands first and the earlier text follows after AND. The two blanks
    // before AND belong to the exact text looked for.
    EXPECT_EQ(state.queryText.find("( l_ancestor:{"), 0u);
    EXPECT_NE(state.queryText.find(")  AND ( l_ancestor:"), std::string::npos) << state.queryText;
    EXPECT_EQ(Run(state.queryText), Ps({"/docs/sub/c.log"})) << state.queryText;
}

TEST_P(QueryLanguageTest, MountPointsAreMarkedAndFound) {
    // The mark is on the folder alone; x.dat beneath it is not selected.
    EXPECT_EQ(Run("mountpoint:true"), Ps({"/mnt"}));
    KeskError err;
    EXPECT_EQ(Run("", &err), Paths{});
    // Both failures share number 1001 and only the text tells them apart: an empty query already
    // fails to parse, while "nosuch:1" parses and fails when its unknown field is evaluated.
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.GetText().find("Failed to parse query string[]"), std::string::npos) << err.GetText();
    EXPECT_EQ(Run("nosuch:1", &err), Paths{});
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.GetText().find("Failed to evaluate query string[nosuch:1], exception ["), std::string::npos)
        << err.GetText();
}

INSTANTIATE_TEST_SUITE_P(BothSeparators, QueryLanguageTest, ::testing::Values(kUnixAppType, kWindowsAppType),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the separators are spelled out.
                             return info.param == kUnixAppType ? std::string("Slash") : std::string("Backslash");
                         });

}  // namespace
}  // namespace I2
