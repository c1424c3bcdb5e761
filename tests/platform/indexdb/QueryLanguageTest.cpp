#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "support/IndexDbFixture.h"
#include "base/IdxUtils.h"
#include "indexdb/CTreeRowStore.h"
#include "indexdb/FSViewSearch.h"
#include "indexdb/IndexTables.h"
#include "indexdb/QueryParser.h"
#include "indexdb/ResultSet.h"

namespace I2 {
namespace {

using IdxTest::AddItem;

const std::string kGuidA(16, '\xAA');
const std::string kGuidAText = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// /docs, /docs/a.txt, /docs/sub, /docs/sub/b.txt, /music/c.mp3 (afile 2, image 2).
class QueryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        db = std::make_unique<IdxTest::OpenDatabase>(dir.Path());
        FSView& v = View();
        ids["/docs"] = AddItem(v, "/docs", true);
        ids["/docs/a.txt"] = AddItem(v, "/docs/a.txt", false, 1, 100, kGuidA);
        ids["/docs/sub"] = AddItem(v, "/docs/sub", true);
        ids["/docs/sub/b.txt"] = AddItem(v, "/docs/sub/b.txt", false);
        uint32_t node = 0, parent = 0;
        bool isNew = false;
        ASSERT_TRUE(v.AddNode(2, 2, 200, "/music/c.mp3", "", "", "", "", '/', true, false, node, parent, isNew)
                        .IsSuccess());
        FSVersionItem item;
        uint64_t id = 0;
        ASSERT_TRUE(v.AddVersionWithNodeLock(2, 2, node, parent, "", item, false, false, isNew, &id).IsSuccess());
        ids["/music/c.mp3"] = id;
    }
    FSView& View() { return *db->views[0]; }

    // The paths of the versions the query selects, sorted.
    std::vector<std::string> Run(const std::string& query, KeskError* error = nullptr) {
        std::unique_ptr<QExpression> expression;
        KeskError err = QueryParser::Parse(query, expression);
        ResultSet result;
        if (err.IsSuccess()) err = search.Evaluate(expression.get(), result, nullptr);
        if (error) *error = err;
        EXPECT_TRUE(error || err.IsSuccess()) << query << ": " << err.AsString();
        std::vector<std::string> paths;
        for (uint64_t id : result) {
            for (auto& [path, versionId] : ids) {
                if (versionId == id) paths.push_back(path);
            }
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // The paths of the rows kept, in the order kept, and their ids; each kept row must read as a
    // search by id reads the row.
    std::vector<std::string> KeptPaths(const CTreeRowStore& kept, const std::string& query,
                                       std::vector<uint64_t>& keptIds) {
        VersionTable* table = View().GetVersionTable();
        std::vector<std::string> keptPaths;
        auto loaded = table->NewCursor();
        for (size_t row = 0; row < kept.Size(); ++row) {
            kept.Load(row, *loaded);
            auto searched = table->NewCursor();
            table->Search(*searched, VersionTable::kById, {loaded->GetVersionId()}, kCompareExact);
            EXPECT_EQ(loaded->ToString(), searched->ToString()) << query;
            keptIds.push_back(loaded->GetVersionId());
            for (auto& [path, versionId] : ids) {
                if (versionId == loaded->GetVersionId()) keptPaths.push_back(path);
            }
        }
        return keptPaths;
    }

    IdxTest::TempDir dir;
    std::unique_ptr<IdxTest::OpenDatabase> db;
    std::map<std::string, uint64_t> ids;
    FSViewSearch search{nullptr};
};

using Paths = std::vector<std::string>;

struct QueryCase {
    std::string query;
    Paths expected;
};

TEST_F(QueryFixture, EveryConstructSelectsTheExpectedVersions) {
    search = FSViewSearch(&View());
    const QueryCase cases[] = {
        {"l_parent:\"/docs\"", {"/docs/a.txt", "/docs/sub"}},
        {"parent:\"/\"", {"/docs"}},
        {"(l_parent:/docs/sub)", {"/docs/sub/b.txt"}},
        {"l_path:{/docs/a.txt,/music/c.mp3,}", {"/docs/a.txt", "/music/c.mp3"}},
        {"path:{}", {}},
        {"l_ancestor:\"/docs\"", {"/docs/a.txt", "/docs/sub", "/docs/sub/b.txt"}},
        {"( l_ancestor:{/docs/sub} OR l_path:{/docs/sub}) ", {"/docs/sub", "/docs/sub/b.txt"}},
        {"ancestor:{/docs} AND_NOTIN (ancestor:{/docs/sub} OR path:{/docs/sub})", {"/docs/a.txt"}},
        {"(filename:*) AND afile:2", {"/music/c.mp3"}},
        {"afile:{1,9,}", {"/docs", "/docs/a.txt", "/docs/sub", "/docs/sub/b.txt"}},
        {"filename:*.txt AND (l_ancestor:\"/docs\")", {"/docs/a.txt", "/docs/sub/b.txt"}},
        {"object_guid:\"" + kGuidAText + "\"", {}},  // no object GUID recorded
        {"version_guid:{" + kGuidAText + "}", {"/docs/a.txt"}},
        {"version_guid_parent:\"" + kGuidAText + "\"", {}},
        {"mountpoint:true", {}},
        {"filename:\"?.txt\" OR filename:c*p3 OR filename:\"A.TXT\"", {"/docs/a.txt", "/docs/sub/b.txt", "/music/c.mp3"}},
        {"filename:\"*s*b*\"", {"/docs/sub"}},
        {"filename:\"a?txt\"", {"/docs/a.txt"}},
        {"deleted:false AND failed:false AND mountpoint:false AND l_parent:\"/docs\"", {"/docs/a.txt", "/docs/sub"}},
        {"deleted:true OR failed:true", {}},
        {"mtime:=0 AND l_parent:/music", {"/music/c.mp3"}},
        {"mtime:>0 OR mtime:<0 OR mtime:!=0", {}},
        {"hasExtent:2", {}},
        {"l_parent:\"/docs\" AND l_path:\"/docs/sub\" OR path:\"/music/c.mp3\"", {"/docs/sub", "/music/c.mp3"}},
    };
    for (const QueryCase& c : cases) EXPECT_EQ(Run(c.query), c.expected) << c.query;
    EXPECT_EQ(search.getMissingPaths().size(), 0u);
    Run("l_path:{/nowhere,/docs}");
    EXPECT_EQ(search.getMissingPaths(), std::set<std::string>{"/nowhere"});
}

// Mount points are found through the version table's order of them, which takes a flag set after
// the row was written too; a file made before that order (no index of it) answers the same by a
// walk of every version.
TEST_F(QueryFixture, MountPointsAnswerTheSameWithOrWithoutTheirOrder) {
    VersionTable* versions = View().GetVersionTable();
    for (const char* path : {"/docs/sub", "/music/c.mp3"}) {
        VersionTableCursor* version = versions->SearchByVersionId(ids[path], kCompareExact);
        ASSERT_TRUE(version->IsOK()) << path;
        version->SetFlags(version->GetFlags() | VersionFlags::kMountPoint);
        ASSERT_EQ(version->UpdateRecord(), 0) << path;
    }
    const QueryCase cases[] = {
        {"mountpoint:true", {"/docs/sub", "/music/c.mp3"}},
        {"mountpoint:false", {"/docs", "/docs/a.txt", "/docs/sub/b.txt"}},
        {"mountpoint:true AND l_ancestor:\"/docs\"", {"/docs/sub"}},
        {"l_path:\"/docs\" OR mountpoint:true", {"/docs", "/docs/sub", "/music/c.mp3"}},
    };
    for (bool madeBefore : {false, true}) {
        SCOPED_TRACE(madeBefore ? "a file made before the order" : "a file made now");
        if (madeBefore) {
            IdxTest::ReshapeFirstView(*db, dir.Path(), "DROP INDEX " + versions->GetTableName() + "_by_mount_point");
            versions = View().GetVersionTable();
        }
        EXPECT_EQ(versions->HasIndexOf(VersionTable::kByMountPoint), !madeBefore);
        search = FSViewSearch(&View());
        for (const QueryCase& c : cases) EXPECT_EQ(Run(c.query), c.expected) << c.query;
    }
}

// A query of one parent term keeps the rows it matches whole, exactly the versions it selects, each
// as a search by id reads it; every other query (an ancestor term, which walks the same children,
// a parent term in a chain) leaves the kept rows empty, whatever an earlier query kept.
TEST_F(QueryFixture, OneParentTermKeepsItsRowsWhole) {
    search = FSViewSearch(&View());
    CTreeRowStore kept;
    search.setKeptRows(&kept);
    const struct {
        std::string query;
        bool keeps;
    } cases[] = {
        {"l_parent:\"/docs\"", true},
        {"l_ancestor:\"/docs\"", false},
        {"parent:{/docs,/music}", true},
        {"deleted:false AND l_parent:\"/docs\"", false},
        {"l_parent:\"/nowhere\"", true},
        {"l_path:\"/docs/a.txt\"", false},
    };
    for (const auto& c : cases) {
        const Paths selected = Run(c.query);
        if (!c.keeps) {
            EXPECT_TRUE(kept.Empty()) << c.query;
            continue;
        }
        std::vector<uint64_t> keptIds;
        Paths keptPaths = KeptPaths(kept, c.query, keptIds);
        std::sort(keptPaths.begin(), keptPaths.end());
        EXPECT_EQ(keptPaths, selected) << c.query;
    }
}

// The children of a folder are read by a walk of their run of ids, stepping over the rows of other
// folders written in between while they are few, and through the parent order once they are many:
// however the rows of other folders lie, a parent term keeps each child once, in id order, and
// selects exactly the children.
TEST_F(QueryFixture, AFoldersChildrenAreKeptOnceWhereverOtherRowsLieBetweenThem) {
    search = FSViewSearch(&View());
    CTreeRowStore kept;
    search.setKeptRows(&kept);
    const struct {
        const char* folder;
        std::vector<std::pair<int, int>> runs;  // (children, rows of another folder after them)
    } cases[] = {
        {"/together", {{30, 0}}},
        {"/few-between", {{5, 3}, {5, 1}, {5, 3}, {5, 0}}},
        {"/many-after-the-first", {{1, 150}, {40, 0}}},
        {"/many-in-the-middle", {{100, 120}, {30, 2}, {10, 0}}},
    };
    for (const auto& c : cases) {
        const std::string folder = c.folder;
        ids[folder] = AddItem(View(), folder, true);
        Paths children;
        int written = 0;
        for (const auto& [count, others] : c.runs) {
            for (int i = 0; i < count; ++i, ++written) {
                const std::string path = folder + "/c" + std::to_string(written);
                ids[path] = AddItem(View(), path, false);
                children.push_back(path);
            }
            for (int i = 0; i < others; ++i) {
                AddItem(View(), folder + "-other/o" + std::to_string(written) + "-" + std::to_string(i), false);
            }
        }
        std::sort(children.begin(), children.end());
        const std::string query = "l_parent:\"" + folder + "\"";
        EXPECT_EQ(Run(query), children) << folder;
        std::vector<uint64_t> keptIds;
        Paths keptPaths = KeptPaths(kept, query, keptIds);
        EXPECT_TRUE(std::is_sorted(keptIds.begin(), keptIds.end()) &&
                    std::adjacent_find(keptIds.begin(), keptIds.end()) == keptIds.end())
            << folder;
        std::sort(keptPaths.begin(), keptPaths.end());
        EXPECT_EQ(keptPaths, children) << folder;
    }
}

// Folder rows that name each other as parents (an index written by a faulty build, or by hand):
// a walk down from any of them answers the damaged index, never walks on without end.
TEST_F(QueryFixture, AWalkDownAParentLoopAnswersADamagedIndex) {
    const uint32_t docs = View().DirectoryExists("/docs");
    const uint32_t sub = View().DirectoryExists("/docs/sub");
    ASSERT_NE(docs, 0u);
    ASSERT_NE(sub, 0u);
    ASSERT_TRUE(db->Store()
                    .Execute("UPDATE " + View().GetDirectoryTable()->GetTableName() + " SET parent = " +
                             std::to_string(sub) + " WHERE node = " + std::to_string(docs))
                    .IsSuccess());
    IdxTest::OpenedView damaged(dir.Path());
    search = FSViewSearch(&damaged.view);
    for (const char* query : {"l_ancestor:\"/docs\"", "ancestor:{/docs/sub}", "(filename:*) AND (l_ancestor:/docs)"}) {
        KeskError err;
        Run(query, &err);
        EXPECT_EQ(err.GetErrNo(), 1001) << query;
        EXPECT_NE(err.AsString().find("is damaged: the parents of folder"), std::string::npos) << err.AsString();
    }
    EXPECT_EQ(Run("l_ancestor:\"/music\""), Paths{"/music/c.mp3"});
}

TEST_F(QueryFixture, AwkwardNamesRoundTripThroughEscaping) {
    search = FSViewSearch(&View());
    const std::string names[] = {"say \"hi\"", "back\\slash", "paren(s)", "{braces}", "a,b", "with space",
                                 "trail\\", "\\\"(){},", "[System State]"};
    for (const std::string& name : names) {
        const std::string path = "/odd/" + name;
        ids[path] = AddItem(View(), path, false);
        const std::string escaped = Utils::EscapePath(path, "(){},");
        EXPECT_EQ(Run("l_path:\"" + escaped + "\""), Paths{path}) << escaped;
        EXPECT_EQ(Run("l_path:{" + escaped + "," + escaped + "}"), Paths{path}) << escaped;
        EXPECT_EQ(Run("(l_parent:/odd) AND path:\"" + escaped + "\""), Paths{path}) << escaped;
        // A name without wildcards is a pattern that matches itself, brackets and backslashes too.
        EXPECT_EQ(Run("l_parent:/odd AND filename:\"" + Utils::EscapePath(name, "(){},") + "\""), Paths{path}) << name;
    }
    // An unescaped backslash path keeps its backslashes.
    std::unique_ptr<QExpression> expression;
    ASSERT_TRUE(QueryParser::Parse("parent:\"C:\\dir\\sub\"", expression).IsSuccess());
    auto* term = dynamic_cast<QTermExpression*>(expression.get());
    ASSERT_NE(term, nullptr);
    EXPECT_EQ(term->GetValue().items, std::vector<std::string>{"C:\\dir\\sub"});
    ASSERT_TRUE(QueryParser::Parse("l_parent:\"\\\\\"", expression).IsSuccess());
    EXPECT_EQ(dynamic_cast<QTermExpression*>(expression.get())->GetValue().items, std::vector<std::string>{"\\"});
}

TEST_F(QueryFixture, MalformedQueriesAnswer22) {
    search = FSViewSearch(&View());
    const char* malformed[] = {"", "   ", "l_path", "l_path:", "l_path:\"open", "l_path:{a,b", "(l_path:\"/a\"",
                               "l_path:\"/a\")", "l_path:\"/a\" AND", "AND l_path:\"/a\"",
                               "l_path:\"/a\" l_path:\"/b\"", "l_path:\"/a\" and l_path:\"/b\"", ":\"/a\"",
                               "l_path:{a{b}", "()", "nosuchfield:\"x\"", "afile:abc", "afile:99999999999",
                               "deleted:maybe", "mountpoint:1", "mtime:10", "mtime:<", "mtime:=>5", "mtime:<=1x"};
    for (const char* query : malformed) {
        KeskError err;
        Run(query, &err);
        EXPECT_EQ(err.GetErrNo(), 22) << "[" << query << "] " << err.AsString();
        EXPECT_FALSE(err.GetText().empty());
    }
    std::string deep(QueryParser::kMaxDepth + 5, '(');
    KeskError err;
    Run(deep + "filename:*" + std::string(QueryParser::kMaxDepth + 5, ')'), &err);
    EXPECT_EQ(err.GetErrNo(), 22);
    EXPECT_THROW(delete QueryParser("l_path:").QParse(0), QParseException);
}

// Long and deeply nested queries: what parses prints back to text that parses to the same
// text, and a query past the term bound is refused before it is built.
TEST_F(QueryFixture, LongChainsAndDeepNestingPrintBackAndLongerOnesAreRefused) {
    search = FSViewSearch(&View());
    auto chain = [](size_t terms, const std::string& op, const std::string& term) {
        std::string text = term;
        for (size_t i = 1; i < terms; ++i) text += op + term;
        return text;
    };
    // At the parentheses bound, each level holding an OR of an AND chain and the next level.
    std::string nested = "l_path:\"/docs/a.txt\"";
    for (int level = 0; level < QueryParser::kMaxDepth; ++level) {
        nested = "l_path:\"/music/c.mp3\" AND_NOTIN l_path:\"/docs\" OR (filename:none AND afile:2 OR " + nested + ")";
    }
    const QueryCase accepted[] = {
        {chain(130, " OR ", "l_path:\"/docs/a.txt\""), {"/docs/a.txt"}},
        {"l_ancestor:\"/docs\" AND_NOTIN " + chain(200, " AND_NOTIN ", "(l_path:/docs/sub OR afile:2)"),
         {"/docs/a.txt", "/docs/sub/b.txt"}},
        {nested, {"/docs/a.txt", "/music/c.mp3"}},
        {"(l_parent:/docs AND_NOTIN l_path:/docs/sub) AND afile:1 OR (path:/x OR l_path:/docs/sub/b.txt)",
         {"/docs/a.txt", "/docs/sub/b.txt"}},
    };
    auto printsBack = [](const std::string& query) {
        std::unique_ptr<QExpression> expression, again;
        KeskError err = QueryParser::Parse(query, expression);
        if (err.IsError()) return "parse: " + err.AsString().substr(0, 200);
        const std::string printed = expression->ToString();
        err = QueryParser::Parse(printed, again);
        if (err.IsError()) return "parse of the printed text: " + err.AsString().substr(0, 200);
        return again->ToString() == printed ? printed : "printed again differently: " + again->ToString();
    };
    for (const QueryCase& c : accepted) {
        SCOPED_TRACE(c.query.substr(0, 80));
        EXPECT_EQ(Run(c.query), c.expected);
        EXPECT_EQ(Run(printsBack(c.query)), c.expected);
    }
    // The longest accepted chain (evaluating ten thousand terms would only cost time).
    const std::string longest = chain(QueryParser::kMaxTerms, " AND ", "afile:1");
    EXPECT_EQ(printsBack(longest), longest);

    const std::string refused[] = {chain(QueryParser::kMaxTerms + 1, " OR ", "afile:1"),
                                   chain(100000, " AND ", "afile:1")};
    for (const std::string& query : refused) {
        std::unique_ptr<QExpression> expression;
        KeskError err = QueryParser::Parse(query, expression);
        EXPECT_EQ(err.GetErrNo(), 22);
        EXPECT_NE(err.GetText().find("More than 10000 terms"), std::string::npos) << err.GetText().substr(0, 200);
        EXPECT_EQ(expression, nullptr);
    }
}

// Names are matched over the items, then the matching items' versions are read: item by item when
// few match, by one walk of the versions when many do. Either way every version of a matching item
// comes, and no other; the view here folds case.
TEST(FileNameSearchTest, EveryVersionOfTheMatchingItemsWhetherFewOrManyMatch) {
    IdxTest::TempDir dir;
    IdxTest::OpenDatabase db(dir.Path(), {"V1"}, '/', false);
    FSView& view = *db.views[0];
    std::map<std::string, std::set<uint64_t>> versionsOf;  // name -> its two versions
    for (int i = 0; i < 40; ++i) {
        const std::string name = (i < 2 ? "Needle" : "hay") + std::to_string(i);
        for (uint32_t image : {1u, 2u}) versionsOf[name].insert(AddItem(view, "/d/" + name, false, image, 100 * image));
    }
    const struct {
        std::string pattern;
        std::vector<std::string> names;
    } cases[] = {
        {"needle*", {"Needle0", "Needle1"}},
        {"HAY1?", {"hay10", "hay11", "hay12", "hay13", "hay14", "hay15", "hay16", "hay17", "hay18", "hay19"}},
        {"*e*1", {"Needle1"}},
        {"hay", {}},
    };
    FSViewSearch search(&view);
    for (const auto& c : cases) {
        std::set<uint64_t> expected;
        for (const std::string& name : c.names) expected.insert(versionsOf[name].begin(), versionsOf[name].end());
        std::unique_ptr<QExpression> expression;
        ASSERT_TRUE(QueryParser::Parse("filename:\"" + c.pattern + "\"", expression).IsSuccess());
        ResultSet result;
        ASSERT_TRUE(search.Evaluate(expression.get(), result, nullptr).IsSuccess());
        EXPECT_EQ(std::set<uint64_t>(result.Ids().begin(), result.Ids().end()), expected) << c.pattern;
    }
}

// A find below a folder asks for "ancestor:F AND (name matches)", which is answered from the name
// matches whose folders lead up to F. What it answers must be what everything below F intersected
// with the matches is: hits at every depth, nothing from a look-alike folder (/data beside /dataB)
// or from above, the folders' mount points left out when asked (but not a searched folder that is
// one), with few matches (looked up item by item) and with many (one walk of the versions).
TEST(FileNameSearchTest, NameMatchesBelowAFolderAreThoseOfEverythingBelowIt) {
    IdxTest::TempDir dir;
    IdxTest::OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    std::map<uint64_t, std::string> pathOf;
    auto add = [&](const std::string& path, bool isFolder) { pathOf[AddItem(view, path, isFolder)] = path; };
    for (const char* folder : {"/data", "/data/sub", "/data/sub/deep", "/data/mnt", "/dataB", "/dataB/sub", "/hay"}) {
        add(folder, true);
    }
    for (const char* file : {"/x.log", "/data/x.log", "/data/x.txt", "/data/sub/x.log", "/data/sub/deep/x.log",
                             "/data/mnt/x.log", "/dataB/x.log", "/dataB/sub/x.log", "/data/sub/hay0",
                             "/dataB/hay1"}) {
        add(file, false);
    }
    // Enough other items that few matches are looked up one by one.
    for (int i = 0; i < 60; ++i) add("/hay/h" + std::to_string(i), false);
    VersionTableCursor* mount = view.GetVersionTable()->SearchByNodeOrderBy(view.DirectoryExists("/data/mnt"), 0,
                                                                            kCompareNextUp);
    ASSERT_TRUE(mount->IsOK());
    mount->SetFlags(mount->GetFlags() | VersionFlags::kMountPoint);
    ASSERT_EQ(mount->UpdateRecord(), 0);

    const struct {
        std::string query;
        bool skipMountPoints;
        Paths expected;
    } cases[] = {
        {"ancestor:\"/data\" AND (filename:x.log)", false,
         {"/data/mnt/x.log", "/data/sub/deep/x.log", "/data/sub/x.log", "/data/x.log"}},
        {"ancestor:\"/data\" AND (filename:x.log)", true, {"/data/sub/deep/x.log", "/data/sub/x.log", "/data/x.log"}},
        {"l_ancestor:\"/data/mnt\" AND (filename:*.log)", true, {"/data/mnt/x.log"}},
        {"ancestor:\"/data\" AND (filename:mnt OR filename:sub)", true, {"/data/sub"}},
        {"ancestor:\"/data\" AND (filename:mnt OR filename:sub)", false, {"/data/mnt", "/data/sub"}},
        {"ancestor:{/data/sub,/dataB} AND (filename:x.* OR filename:deep)",
         false,
         {"/data/sub/deep", "/data/sub/deep/x.log", "/data/sub/x.log", "/dataB/sub/x.log", "/dataB/x.log"}},
        // Many matches: hay of every folder.
        {"ancestor:\"/data\" AND (filename:h*)", false, {"/data/sub/hay0"}},
        {"ancestor:\"/dataB\" AND (filename:* AND_NOTIN l_parent:\"/dataB\")", false, {"/dataB/sub/x.log"}},
        {"ancestor:\"/data/sub\" AND (filename:*)", false, {"/data/sub/deep", "/data/sub/deep/x.log",
                                                            "/data/sub/hay0", "/data/sub/x.log"}},
        {"ancestor:\"/data/sub\" AND (filename:x.log AND l_parent:\"/data/sub/deep\")", false,
         {"/data/sub/deep/x.log"}},
        {"ancestor:\"/nowhere\" AND (filename:x.log)", false, {}},
    };
    for (const auto& c : cases) {
        FSViewSearch search(&view);
        search.setSkipMountPoints(c.skipMountPoints);
        std::unique_ptr<QExpression> expression;
        ASSERT_TRUE(QueryParser::Parse(c.query, expression).IsSuccess()) << c.query;
        ResultSet result;
        ASSERT_TRUE(search.Evaluate(expression.get(), result, nullptr).IsSuccess()) << c.query;
        Paths paths;
        for (uint64_t id : result) paths.push_back(pathOf[id]);
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, c.expected) << c.query << (c.skipMountPoints ? " skipping mount points" : "");
        EXPECT_EQ(search.getMissingPaths().size(), c.query.find("nowhere") != std::string::npos ? 1u : 0u);
    }
}

// A name match in a tree deeper than any walk up would take in a few thousand steps is below the
// folder all the same, and the folders met on the way keep counting as below it.
TEST(FileNameSearchTest, ANameMatchFarBelowAFolderIsBelowIt) {
    IdxTest::TempDir dir;
    IdxTest::OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    IndexTransaction unit(view.GetStoreShared());
    ASSERT_TRUE(unit.Begin().IsSuccess());
    std::string path = "/top";
    for (int depth = 0; depth < 4200; ++depth) path += "/d";
    const uint64_t deep = AddItem(view, path + "/deep.log", false);  // its folders made on the way
    const uint64_t shallow = AddItem(view, "/top/d/shallow.log", false);
    for (int i = 0; i < 60; ++i) AddItem(view, "/hay" + std::to_string(i), false);
    ASSERT_TRUE(unit.Commit().IsSuccess());
    FSViewSearch search(&view);
    std::unique_ptr<QExpression> expression;
    ASSERT_TRUE(QueryParser::Parse("ancestor:\"/top\" AND (filename:*.log)", expression).IsSuccess());
    ResultSet result;
    ASSERT_TRUE(search.Evaluate(expression.get(), result, nullptr).IsSuccess());
    std::set<uint64_t> found;
    for (uint64_t id : result) found.insert(id);
    EXPECT_EQ(found, (std::set<uint64_t>{deep, shallow}));
}

}  // namespace
}  // namespace I2
