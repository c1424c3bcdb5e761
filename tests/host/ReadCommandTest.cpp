// The host's read commands on trees each test backs up: the index a path belongs to, the request
// each command sends, and how the responses read back, errors included.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "BackupCommand.h"
#include "HostServer.h"
#include "base/Clock.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "ReadCommand.h"
#include "messages/BrowseEnums.h"
#include "results/SessionCacheManager.h"
#include "support/IndexHome.h"

namespace {

namespace fs = std::filesystem;
using databrowse::BrowseRequest;
using IdxHost::ReadKind;

void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The threads of this process, as the kernel lists them.
size_t ThreadsNow() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

class ReadCommandTest : public ::testing::Test {
protected:
    // Backs up a small tree at file(name) and returns its absolute path.
    std::string BackUp(const std::string& name) {
        const std::string root = fs::weakly_canonical(m_home.file(name)).string();
        WriteFile(root + "/a/one.txt", "1");
        WriteFile(root + "/a/b/two.html", "22");
        IdxHost::BackupOptions options;
        options.home = m_home.Path();
        options.directory = root;
        IdxHost::BackupResult result;
        const KeskError err = IdxHost::RunBackup(options, result);
        EXPECT_TRUE(err.IsSuccess()) << err.GetText();
        return root;
    }

    // Backs up root again, as it now is.
    void BackUpAgain(const std::string& root) {
        IdxHost::BackupOptions options;
        options.home = m_home.Path();
        options.directory = root;
        IdxHost::BackupResult result;
        const KeskError err = IdxHost::RunBackup(options, result);
        ASSERT_TRUE(err.IsSuccess()) << err.GetText();
    }

    IdxHost::ReadOptions Options(ReadKind kind, const std::string& path) const {
        IdxHost::ReadOptions options;
        options.home = m_home.Path();
        options.kind = kind;
        options.path = path;
        options.sessionId = "read-command-test";
        return options;
    }

    IdxTest::IndexHome m_home{"read-command"};
};

TEST_F(ReadCommandTest, APathGoesToTheIndexOfTheNearestBackedUpDirectoryHoldingIt) {
    const std::string tree = BackUp("tree");
    const std::string nested = BackUp("tree/a/b");  // a directory of its own inside the first
    std::string group, treeDb, nestedDb;
    IdxHost::DatabaseOf(tree, group, treeDb);
    IdxHost::DatabaseOf(nested, group, nestedDb);

    struct Case {
        std::string path;
        std::string root;  // empty: no index holds it
    };
    const std::vector<Case> cases = {
        {tree, tree},
        {tree + "/a/one.txt", tree},
        {nested, nested},
        {nested + "/two.html", nested},
        {tree + "/a/bc", tree},  // a sibling whose name begins like the nested directory
        {m_home.file("elsewhere/file"), ""},
        {"/", ""},
    };
    for (const Case& c : cases) {
        IdxHost::ReadTarget target;
        const KeskError err = IdxHost::FindReadTarget(m_home.Path(), c.path, target);
        if (c.root.empty()) {
            EXPECT_EQ(err.GetErrNo(), 2) << c.path;
            continue;
        }
        ASSERT_TRUE(err.IsSuccess()) << c.path << ": " << err.GetText();
        EXPECT_EQ(target.root, c.root) << c.path;
        EXPECT_EQ(target.dbName, c.root == tree ? treeDb : nestedDb) << c.path;
        EXPECT_EQ(target.view, "default") << c.path;
        EXPECT_EQ(target.component, "1") << c.path;
    }

    // A find without a folder needs a home with one index.
    IdxHost::ReadTarget target;
    EXPECT_EQ(IdxHost::FindReadTarget(m_home.Path(), "", target).GetErrNo(), 22);
}

TEST_F(ReadCommandTest, AFindWithoutAFolderSearchesTheOnlyIndex) {
    IdxHost::ReadTarget target;
    EXPECT_EQ(IdxHost::FindReadTarget(m_home.Path(), "", target).GetErrNo(), 2);
    const std::string tree = BackUp("only");
    ASSERT_TRUE(IdxHost::FindReadTarget(m_home.Path(), "", target).IsSuccess());
    std::string group, db;
    IdxHost::DatabaseOf(tree, group, db);
    EXPECT_EQ(target.dbName, db);
}

TEST_F(ReadCommandTest, EachCommandSendsItsOperationPathPageAndSort) {
    IdxHost::ReadTarget target{"/t", "idxhost", "t_db", "default", "1"};
    struct Case {
        ReadKind kind;
        std::string path;
        int64_t opType;
        std::string sentPath;
        bool restore;
    };
    const std::vector<Case> cases = {
        {ReadKind::kBrowse, "/t/a", 0, "/t/a", false},
        {ReadKind::kFind, "/t/a", 1, "/t/a/**/*", false},
        {ReadKind::kFind, "", 1, "/**/*", false},
        {ReadKind::kVersions, "/t/a/one.txt", 2, "/t/a/one.txt", false},
        {ReadKind::kRestore, "/t/a", 1, "/t/a", true},
        {ReadKind::kMedia, "/t/a", 3, "/t/a", true},
    };
    for (const Case& c : cases) {
        IdxHost::ReadOptions options = Options(c.kind, c.path);
        options.pattern = "*.html";
        options.page = 3;
        options.pageSize = 20;
        options.sort = IdxHost::ReadSort::kSize;
        options.descending = true;
        options.at = 1700000000;
        const BrowseRequest request = IdxHost::BuildReadRequest(options, target);
        SCOPED_TRACE(c.sentPath);
        EXPECT_EQ(request.get(BrowseRequest::kOpType), c.opType);
        ASSERT_EQ(request.get(BrowseRequest::kPaths).size(), 1u);
        EXPECT_EQ(request.get(BrowseRequest::kPaths)[0].get(databrowse::BrowsePath::kPath), c.sentPath);
        EXPECT_EQ(request.get(BrowseRequest::kTimeRange).get(databrowse::BrowseTimeRange::kToTime), 1700000000);
        const auto indexTarget = request.get(BrowseRequest::kTarget).get(databrowse::IndexTargetInfo::kIndexTarget);
        EXPECT_EQ(indexTarget.get(databrowse::IndexTarget::kFlags).get(databrowse::RequestMode::kRestore) != 0,
                  c.restore);
        const auto db = indexTarget.get(databrowse::IndexTarget::kIndexDbInfo).get(databrowse::IndexDBInfo::kDatabaseInfo);
        EXPECT_EQ(db.get(databrowse::DatabaseInfo::kDb), "t_db");
        EXPECT_EQ(db.get(databrowse::DatabaseInfo::kView), "default");
        EXPECT_EQ(db.get(databrowse::DatabaseInfo::kComponent), "1");
        if (c.kind != ReadKind::kBrowse && c.kind != ReadKind::kFind) continue;
        const auto queries = request.get(BrowseRequest::kQueries);
        ASSERT_EQ(queries.size(), 2u);
        const auto data = queries[0].get(databrowse::Query::kDataParam);
        EXPECT_EQ(data.get(databrowse::DataParam::kPaging).get(databrowse::BrowsePaging::kStart), 40);
        EXPECT_EQ(data.get(databrowse::DataParam::kPaging).get(databrowse::BrowsePaging::kCount), 20);
        EXPECT_EQ(data.get(databrowse::DataParam::kSortParam).get(databrowse::SortParam::kSortFields),
                  std::vector<int64_t>{databrowse::FBF_SIZE});
        EXPECT_EQ(data.get(databrowse::DataParam::kSortParam).get(databrowse::SortParam::kOrder), 0);  // descending
        EXPECT_EQ(queries[1].get(databrowse::Query::kKind), databrowse::QUERY_KIND_AGGREGATE);
        const auto criteria = queries[0].get(databrowse::Query::kCriteria);
        // The total is of what the page lists: the count query tests the same name.
        const auto countCriteria = queries[1].get(databrowse::Query::kCriteria);
        ASSERT_EQ(countCriteria.size(), criteria.size());
        for (size_t i = 0; i < criteria.size(); ++i) {
            EXPECT_EQ(countCriteria[i].get(databrowse::Criteria::kValue).get(databrowse::FilteredBrowseCriteriaValue::kValues),
                      criteria[i].get(databrowse::Criteria::kValue).get(databrowse::FilteredBrowseCriteriaValue::kValues));
        }
        if (c.kind == ReadKind::kFind) {
            ASSERT_EQ(criteria.size(), 1u);
            const auto value = criteria[0].get(databrowse::Criteria::kValue);
            EXPECT_EQ(value.get(databrowse::FilteredBrowseCriteriaValue::kField), databrowse::FBF_NAME);
            EXPECT_EQ(value.get(databrowse::FilteredBrowseCriteriaValue::kValues), std::vector<std::string>{"*.html"});
        } else {
            EXPECT_TRUE(criteria.empty());
        }
    }
}

TEST_F(ReadCommandTest, ResponsesReadBackAsItemsTotalMediaAndTheFirstError) {
    using databrowse::BrowseResponse;
    std::vector<KeskMessageBase> responses;
    auto add = [&](int64_t type) -> BrowseResponse::Ref {
        responses.emplace_back(BrowseResponse());
        BrowseResponse::Ref response(responses.back());
        response.set(BrowseResponse::kResponseType, type);
        return response;
    };
    {
        auto result = add(databrowse::BROWSE_RESPONSE_RESULTS).edit(BrowseResponse::kResult);
        auto item = result.edit(databrowse::BrowseResult::kItems).add();
        item.set(databrowse::BrowseData::kName, "two.html");
        item.set(databrowse::BrowseData::kPath, "/t/a/b/two.html");
        item.set(databrowse::BrowseData::kSize, 2);
        item.edit(databrowse::BrowseData::kAdvanced).set(databrowse::BrowseDataAdvanced::kAfileNumber, 7);
        auto folder = result.edit(databrowse::BrowseResult::kItems).add();
        folder.set(databrowse::BrowseData::kName, "b");
        folder.edit(databrowse::BrowseData::kFlags).set(databrowse::BrowseItemFlags::kDir, 1);
        result.edit(databrowse::BrowseResult::kAggregateResults).add().set(databrowse::AggregateResult::kValue, 42);
        result.edit(databrowse::BrowseResult::kMedia).add().set(databrowse::LogicalMedia::kMediaAfileId, 7);
    }
    for (int64_t number : {61, 1001}) {
        auto error = add(databrowse::BROWSE_RESPONSE_ERROR).edit(BrowseResponse::kErrors).add();
        error.set(databrowse::BrowseError::kErrorNumber, number);
        error.set(databrowse::BrowseError::kErrorText, "error " + std::to_string(number));
    }
    add(databrowse::BROWSE_RESPONSE_END);

    IdxHost::ReadAnswer answer;
    IdxHost::ReadResponses(responses, answer);
    ASSERT_EQ(answer.items.size(), 2u);
    EXPECT_EQ(answer.items[0].path, "/t/a/b/two.html");
    EXPECT_EQ(answer.items[0].size, 2);
    EXPECT_EQ(answer.items[0].afileNumber, 7);
    EXPECT_FALSE(answer.items[0].folder);
    EXPECT_TRUE(answer.items[1].folder);
    EXPECT_EQ(answer.total, 42);
    ASSERT_EQ(answer.media.size(), 1u);
    EXPECT_EQ(answer.media[0].afileId, 7);
    EXPECT_EQ(answer.errorNumber, 61);
    EXPECT_EQ(answer.errorText, "error 61");
    EXPECT_TRUE(answer.ended);
}

// A read queues its request on the library's pools as every request is queued, but starts only the
// threads it uses: one request at a time takes one thread of a pool, never the pool's bound.
TEST_F(ReadCommandTest, EachReadKindStartsAtMostOneThreadOfEachPool) {
    const std::string root = BackUp("tree");
    I2::IdxCTreeDbManager& manager = *I2::IdxCTreeDbManager::Instance();
    struct Case {
        ReadKind kind;
        std::string path;
    };
    const Case cases[] = {
        {ReadKind::kBrowse, root + "/a"},
        {ReadKind::kFind, root},
        {ReadKind::kVersions, root + "/a/one.txt"},
        {ReadKind::kRestore, root + "/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        manager.Reset();  // as a new process: no pool, no thread of one
        const size_t before = ThreadsNow();
        IdxHost::ReadOptions options = Options(c.kind, c.path);
        options.pattern = "*.html";
        IdxHost::ReadAnswer answer;
        const KeskError err = IdxHost::RunRead(options, answer);
        ASSERT_TRUE(err.IsSuccess()) << err.GetText();
        EXPECT_FALSE(answer.items.empty());
        EXPECT_LE(manager.GetDbPool()->GetStartedThreadCount(), 1);
        EXPECT_LE(manager.GetNonDbPool()->GetStartedThreadCount(), 1);
        EXPECT_LE(ThreadsNow(), before + 2);
    }
}

TEST_F(ReadCommandTest, APathNoIndexHoldsFailsWithoutSendingAnything) {
    BackUp("tree");
    IdxHost::ReadAnswer answer;
    const KeskError err = IdxHost::RunRead(Options(ReadKind::kBrowse, m_home.file("nowhere")), answer);
    EXPECT_EQ(err.GetErrNo(), 2);
    EXPECT_TRUE(answer.items.empty());
    EXPECT_FALSE(answer.ended);
}

// An answer is whole only with its end response and no error: items whose end never came (a send
// failed on the way) are a cut answer, answered as an error, never shown as the whole listing.
TEST_F(ReadCommandTest, OnlyAnAnswerThatEndedWithoutAnErrorIsWhole) {
    using databrowse::BrowseResponse;
    struct Case {
        const char* name;
        std::vector<int64_t> types;  // the responses, in order
        int expected;                // CheckAnswer's number, 0 for success
    };
    const int64_t kItems = databrowse::BROWSE_RESPONSE_RESULTS;
    const int64_t kError = databrowse::BROWSE_RESPONSE_ERROR;
    const int64_t kEnd = databrowse::BROWSE_RESPONSE_END;
    const std::vector<Case> cases = {
        {"items then the end", {kItems, kItems, kEnd}, 0},
        {"no items, the end", {kEnd}, 0},
        {"items cut before the end", {kItems, kItems}, 1001},
        {"nothing came", {}, 1001},
        {"an error after items, then the end", {kItems, kError, kEnd}, 13},
        {"an error and no end", {kItems, kError}, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdxHost::ReadAnswer answer;
        for (int64_t type : c.types) {
            BrowseResponse response;
            response.set(BrowseResponse::kResponseType, type);
            if (type == kItems) {
                response.edit(BrowseResponse::kResult).edit(databrowse::BrowseResult::kItems).add().set(
                    databrowse::BrowseData::kName, "n");
            }
            if (type == kError) {
                auto error = response.edit(BrowseResponse::kErrors).add();
                error.set(databrowse::BrowseError::kErrorNumber, 13);
                error.set(databrowse::BrowseError::kErrorText, "denied");
            }
            IdxHost::ReadResponse(response, answer);
        }
        const KeskError verdict = IdxHost::CheckAnswer(answer);
        EXPECT_EQ(verdict.IsError() ? verdict.GetErrNo() : 0, c.expected) << verdict.GetText();
        if (c.expected == 13) {
            EXPECT_EQ(verdict.GetText(), "denied");
        }
    }
}

TEST_F(ReadCommandTest, VersionsOfAChangedFileListEveryBackupOfIt) {
    const std::string tree = BackUp("tree");
    WriteFile(tree + "/a/one.txt", "longer");
    ASSERT_NO_FATAL_FAILURE(BackUpAgain(tree));

    IdxHost::ReadAnswer answer;
    const KeskError err = IdxHost::RunRead(Options(ReadKind::kVersions, tree + "/a/one.txt"), answer);
    ASSERT_TRUE(err.IsSuccess()) << err.GetText();
    ASSERT_EQ(answer.items.size(), 2u);  // newest first
    EXPECT_EQ(answer.items[0].size, 6);
    EXPECT_EQ(answer.items[0].jobId, 2);
    EXPECT_EQ(answer.items[0].version, 2);
    EXPECT_EQ(answer.items[1].size, 1);
    EXPECT_EQ(answer.items[1].jobId, 1);
    EXPECT_EQ(answer.items[1].version, 1);
    EXPECT_EQ(answer.total, 2);
    EXPECT_TRUE(answer.ended);

    // An unchanged file has the one version of the first job.
    ASSERT_TRUE(IdxHost::RunRead(Options(ReadKind::kVersions, tree + "/a/b/two.html"), answer).IsSuccess());
    ASSERT_EQ(answer.items.size(), 1u);
    EXPECT_EQ(answer.items[0].jobId, 1);
}

TEST_F(ReadCommandTest, ALaterReadOfTheSessionSeesTheBackupsMadeSinceItsEarlierOne) {
    // The session's cache lives on between the reads, as it does when they come within a second of
    // each other: the clean-up that would drop it is held, and the test clock sets the times.
    I2::SessionCacheManager::ParkCleanupThreadForTests();
    struct Unpark {
        ~Unpark() { I2::SessionCacheManager::UnparkCleanupThreadForTests(); }
    } const unpark;
    I2::Utils::FakeClock clock(I2::Utils::Clock::Now());
    const std::string tree = BackUp("tree");
    IdxHost::ReadAnswer answer;
    ASSERT_TRUE(IdxHost::RunRead(Options(ReadKind::kVersions, tree + "/a/one.txt"), answer).IsSuccess());
    ASSERT_EQ(answer.items.size(), 1u);

    clock.Advance(1);
    WriteFile(tree + "/a/one.txt", "longer");
    ASSERT_NO_FATAL_FAILURE(BackUpAgain(tree));

    const KeskError err = IdxHost::RunRead(Options(ReadKind::kVersions, tree + "/a/one.txt"), answer);
    ASSERT_TRUE(err.IsSuccess()) << err.GetText();
    ASSERT_EQ(answer.items.size(), 2u);  // newest first
    EXPECT_EQ(answer.items[0].size, 6);
    EXPECT_EQ(answer.items[0].jobId, 2);
    EXPECT_EQ(answer.items[1].size, 1);
    EXPECT_EQ(answer.items[1].jobId, 1);
    EXPECT_EQ(answer.total, 2);
}

TEST_F(ReadCommandTest, VersionsListNewestFirstAndPageThroughEveryOneOfMoreThanAnAnswerHolds) {
    // 257 backups, backup n writing n bytes: version n has size n.
    constexpr int kBackups = 257;
    const std::string tree = fs::weakly_canonical(m_home.file("many")).string();
    for (int n = 1; n <= kBackups; ++n) {
        WriteFile(tree + "/file.txt", std::string(static_cast<size_t>(n), 'x'));
        IdxHost::BackupOptions options;
        options.home = m_home.Path();
        options.directory = tree;
        IdxHost::BackupResult result;
        const KeskError err = IdxHost::RunBackup(options, result);
        ASSERT_TRUE(err.IsSuccess()) << "backup " << n << ": " << err.GetText();
    }
    struct Case {
        int64_t page;
        int64_t pageSize;
        int64_t newest;  // the version the page starts with, and the oldest it holds
        int64_t oldest;
    };
    const std::vector<Case> cases = {
        {1, 100, 257, 158},
        {3, 100, 57, 1},
        {1, 300, 257, 3},  // an answer holds 255 versions at most
        {2, 300, 2, 1},
        {2, 255, 2, 1},
        {4, 100, 0, 0},  // past the last
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("page " + std::to_string(c.page) + " of " + std::to_string(c.pageSize));
        IdxHost::ReadOptions options = Options(ReadKind::kVersions, tree + "/file.txt");
        options.page = c.page;
        options.pageSize = c.pageSize;
        IdxHost::ReadAnswer answer;
        const KeskError err = IdxHost::RunRead(options, answer);
        ASSERT_TRUE(err.IsSuccess()) << err.GetText();
        EXPECT_EQ(answer.total, kBackups);
        std::vector<int64_t> numbers, sizes, expected;
        for (const IdxHost::ReadItem& item : answer.items) {
            numbers.push_back(item.version);
            sizes.push_back(item.size);
        }
        for (int64_t n = c.newest; n >= c.oldest && n > 0; --n) expected.push_back(n);
        EXPECT_EQ(numbers, expected);
        EXPECT_EQ(sizes, expected);

        // The table says how many there are.
        char* text = nullptr;
        size_t length = 0;
        std::FILE* out = ::open_memstream(&text, &length);
        ASSERT_NE(out, nullptr);
        IdxHost::PrintTable(options, answer, out);
        std::fclose(out);
        const std::string printed(text, length);
        std::free(text);
        EXPECT_NE(printed.find("257 in all"), std::string::npos) << printed;
    }
}

// The read commands on a generated tree, against what the file system itself says of it: a
// folder of 250 entries paged through, a find against a walk with the same pattern, and reads at
// a time between two backups.
class ReadCommandTreeTest : public ReadCommandTest {
protected:
    // The cases of this suite only read, and no read changes an index: the tree and its backup are
    // made once for all of them, in a home of the suite's own. A case that reads after a later
    // backup too (ReadCommandTreeHistoryTest) makes a tree of its own.
    static void SetUpTestSuite() {
        s_home = new IdxTest::IndexHome("read-command-tree");
        s_root = fs::weakly_canonical(s_home->file("tree")).string();
        WriteTree(s_root);
        BackUpTree(s_home->Path(), s_root);
    }
    static void TearDownTestSuite() {
        delete s_home;
        s_home = nullptr;
    }
    void SetUp() override { UseTree(s_home->Path(), s_root); }

    // The reads and backups that follow go to the index of root in home.
    void UseTree(const std::string& home, const std::string& root) {
        I2::IndexDirManager::Instance()->SetIndexHome(home);
        m_readHome = home;
        m_root = root;
    }

    static void WriteTree(const std::string& root) {
        for (int i = 0; i < 240; ++i) {
            const std::string name = "f" + std::to_string(1000 + i) + (i % 7 == 0 ? ".html" : ".txt");
            WriteFile(root + "/big/" + name, std::string(static_cast<size_t>(i % 13), 'x'));
        }
        for (int i = 0; i < 10; ++i) fs::create_directories(root + "/big/sub" + std::to_string(i));
        WriteFile(root + "/big/sub3/deep.html", "deep");
        WriteFile(root + "/docs/a \"quoted\" name.html", "q");
        WriteFile(root + "/docs/index.HTML", "case");
        WriteFile(root + "/docs/x/y/page.html", "page");
        WriteFile(root + "/docs/x/y/page.html.bak", "bak");
        WriteFile(root + "/docs/gone.txt", "to be deleted");
        WriteFile(root + "/docs/changed.txt", "1");
    }

    static void BackUpTree(const std::string& home, const std::string& root) {
        IdxHost::BackupOptions options;
        options.home = home;
        options.directory = root;
        IdxHost::BackupResult result;
        const KeskError err = IdxHost::RunBackup(options, result);
        ASSERT_TRUE(err.IsSuccess()) << err.GetText();
    }
    void BackUpTree() { BackUpTree(m_readHome, m_root); }

    IdxHost::ReadOptions Options(ReadKind kind, const std::string& path) const {
        IdxHost::ReadOptions options = ReadCommandTest::Options(kind, path);
        options.home = m_readHome;
        return options;
    }

    IdxHost::ReadAnswer Read(IdxHost::ReadOptions options) const {
        options.sessionId.clear();  // a session of its own, as each run of the command has
        IdxHost::ReadAnswer answer;
        const KeskError err = IdxHost::RunRead(options, answer);
        EXPECT_TRUE(err.IsSuccess()) << err.GetText();
        EXPECT_TRUE(answer.ended);
        return answer;
    }

    // Every path below folder (the folder itself not included), as the file system lists it.
    static std::set<std::string> Walk(const std::string& folder, const char* pattern = nullptr) {
        std::set<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (pattern == nullptr || ::fnmatch(pattern, name.c_str(), 0) == 0) paths.insert(entry.path().string());
        }
        return paths;
    }

    static std::set<std::string> Paths(const IdxHost::ReadAnswer& answer) {
        std::set<std::string> paths;
        for (const IdxHost::ReadItem& item : answer.items) paths.insert(item.path);
        return paths;
    }

    static IdxTest::IndexHome* s_home;
    static std::string s_root;
    std::string m_readHome;
    std::string m_root;
};

IdxTest::IndexHome* ReadCommandTreeTest::s_home = nullptr;
std::string ReadCommandTreeTest::s_root;

// The reads of a tree backed up twice, a file changed and one deleted between the backups: the
// tree and its index are this case's own.
class ReadCommandTreeHistoryTest : public ReadCommandTreeTest {
protected:
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() {}
    void SetUp() override {
        UseTree(m_home.Path(), fs::weakly_canonical(m_home.file("tree")).string());
        WriteTree(m_root);
        BackUpTree();
    }
};

TEST_F(ReadCommandTreeTest, BrowsePagesThroughEveryChildOfALargeFolderOnce) {
    std::set<std::string> expected;
    for (const auto& entry : fs::directory_iterator(m_root + "/big")) expected.insert(entry.path().filename().string());
    ASSERT_EQ(expected.size(), 250u);

    for (bool descending : {false, true}) {
        std::vector<std::string> listed;
        for (int64_t page = 1; page <= 3; ++page) {
            IdxHost::ReadOptions options = Options(ReadKind::kBrowse, m_root + "/big");
            options.page = page;
            options.descending = descending;
            const IdxHost::ReadAnswer answer = Read(options);
            EXPECT_EQ(answer.total, 250) << "page " << page;
            EXPECT_EQ(answer.items.size(), page < 3 ? 100u : 50u) << "page " << page;
            for (const IdxHost::ReadItem& item : answer.items) listed.push_back(item.name);
        }
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected) << "descending " << descending;
        std::vector<std::string> sorted(expected.begin(), expected.end());
        if (descending) std::reverse(sorted.begin(), sorted.end());
        EXPECT_EQ(listed, sorted) << "descending " << descending;
        EXPECT_EQ(listed.size(), expected.size()) << "a child listed twice, descending " << descending;
    }
}

// A read takes each response as it is sent and lets it go; what it shows must be what the same
// request's responses say when every one of them is held and read at the end: item for item, in
// order, for answers of several responses (a folder's 250 children, a find of every name, the
// restore of the tree).
TEST_F(ReadCommandTreeTest, AStreamedAnswerEqualsTheHeldOneItemForItem) {
    using Row = std::tuple<std::string, std::string, bool, bool, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t>;
    auto rows = [](const IdxHost::ReadAnswer& answer) {
        std::vector<Row> all;
        for (const IdxHost::ReadItem& i : answer.items) {
            all.emplace_back(i.name, i.path, i.folder, i.link, i.size, i.modified, i.version, i.jobId, i.afileNumber,
                             i.offset);
        }
        return all;
    };
    struct Case {
        ReadKind kind;
        std::string path;
        size_t least;  // items the answer holds at least: more than one response's
    };
    const std::vector<Case> cases = {
        {ReadKind::kBrowse, m_root + "/big", 250},
        {ReadKind::kFind, m_root, 260},
        {ReadKind::kRestore, m_root, 260},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " kind " + std::to_string(static_cast<int>(c.kind)));
        IdxHost::ReadOptions options = Options(c.kind, c.path);
        options.pattern = "*";
        options.pageSize = 1000;
        options.at = std::time(nullptr);
        size_t responses = 0;
        options.onResponse = [&responses](const KeskMessageBase&) { ++responses; };
        const IdxHost::ReadAnswer streamed = Read(options);
        EXPECT_GE(streamed.items.size(), c.least);
        EXPECT_GT(responses, 2u);

        // The same request, its responses held by the connection and read once it is done.
        options.onResponse = nullptr;
        options.sessionId = "held";
        IdxHost::ReadTarget target;
        ASSERT_TRUE(IdxHost::FindReadTarget(options.home, options.path, target).IsSuccess());
        IdxHost::HostServer server(options.appType);
        ASSERT_TRUE(server.RegisterPrimaryCopy(target.dbGroup, target.dbName, options.at).IsSuccess());
        ASSERT_TRUE(
            server.SendRequest(std::make_unique<BrowseRequest>(IdxHost::BuildReadRequest(options, target))).IsSuccess());
        IdxHost::HostServer::WaitForWorkers();
        IdxHost::ReadAnswer held;
        IdxHost::ReadResponses(server.SentMessages(), held);
        ASSERT_TRUE(IdxHost::CheckAnswer(held).IsSuccess());
        EXPECT_EQ(rows(streamed), rows(held));
        EXPECT_EQ(streamed.total, held.total);
    }
}

TEST_F(ReadCommandTreeTest, FindListsExactlyWhatTheFileSystemMatches) {
    struct Case {
        std::string under;
        const char* pattern;
    };
    const std::vector<Case> cases = {
        {m_root, "*.html"},
        {m_root + "/docs", "*.html"},
        {m_root, "f10?0.*"},
        {m_root, "*quoted*"},
        {m_root + "/big/sub3", "*"},
    };
    for (const Case& c : cases) {
        IdxHost::ReadOptions options = Options(ReadKind::kFind, c.under);
        options.pattern = c.pattern;
        options.pageSize = 1000;
        const IdxHost::ReadAnswer answer = Read(options);
        const std::set<std::string> expected = Walk(c.under, c.pattern);
        EXPECT_EQ(Paths(answer), expected) << c.under << " " << c.pattern;
        EXPECT_EQ(answer.total, static_cast<int64_t>(expected.size())) << c.under << " " << c.pattern;
    }
}

TEST_F(ReadCommandTreeHistoryTest, ReadsAtAnEarlierTimeSeeTheIndexAsItWasThen) {
    const std::string docs = m_root + "/docs";
    const std::set<std::string> before = Walk(docs);
    // The second backup, and the reads after it, a second after the first by the test clock.
    const int64_t firstBackup = I2::Utils::Clock::Now();
    I2::Utils::FakeClock clock(firstBackup + 1);
    WriteFile(docs + "/changed.txt", "twelve bytes");
    fs::remove(docs + "/gone.txt");
    BackUpTree();

    IdxHost::ReadAnswer answer = Read(Options(ReadKind::kVersions, docs + "/changed.txt"));
    ASSERT_EQ(answer.items.size(), 2u);  // newest first
    EXPECT_EQ(answer.items[0].size, 12);
    EXPECT_EQ(answer.items[1].size, 1);

    // The size of the item whose name (or path) is key; -1 when none is listed.
    auto sizeOf = [](const IdxHost::ReadAnswer& listing, std::string IdxHost::ReadItem::*field,
                     const std::string& key) -> int64_t {
        for (const IdxHost::ReadItem& item : listing.items) {
            if (item.*field == key) return item.size;
        }
        return -1;
    };
    auto sizeIn = [&](const IdxHost::ReadAnswer& listing, const std::string& name) {
        return sizeOf(listing, &IdxHost::ReadItem::name, name);
    };
    auto restoredSize = [&](const IdxHost::ReadAnswer& restore, const std::string& path) {
        return sizeOf(restore, &IdxHost::ReadItem::path, path);
    };
    IdxHost::ReadOptions then = Options(ReadKind::kBrowse, docs);
    then.at = firstBackup;
    answer = Read(then);
    EXPECT_EQ(sizeIn(answer, "changed.txt"), 1);
    EXPECT_EQ(sizeIn(answer, "gone.txt"), 13);
    answer = Read(Options(ReadKind::kBrowse, docs));
    EXPECT_EQ(sizeIn(answer, "changed.txt"), 12);
    EXPECT_EQ(sizeIn(answer, "gone.txt"), -1);

    // A restore lists the folder and everything below it, as it was at the time asked.
    std::set<std::string> expected = Walk(docs);
    expected.insert(docs);
    answer = Read(Options(ReadKind::kRestore, docs));
    EXPECT_EQ(Paths(answer), expected);
    EXPECT_EQ(restoredSize(answer, docs + "/changed.txt"), 12);
    IdxHost::ReadOptions restoreThen = Options(ReadKind::kRestore, docs);
    restoreThen.at = firstBackup;
    expected = before;
    expected.insert(docs);
    answer = Read(restoreThen);
    EXPECT_EQ(Paths(answer), expected);
    EXPECT_EQ(restoredSize(answer, docs + "/changed.txt"), 1);
}

TEST_F(ReadCommandTreeTest, ATimeBeforeTheFirstBackupIsAnErrorReplyAndOneAfterTheLastTheNewestState) {
    // Times as the command line gives them: a time before 1970 is negative, one after 2106 needs
    // more than 32 bits.
    int64_t before1970 = 0;
    int64_t after2106 = 0;
    ASSERT_TRUE(IdxHost::ParseTime("1969-06-01", before1970));
    ASSERT_TRUE(IdxHost::ParseTime("2110-01-01", after2106));
    ASSERT_LT(before1970, 0);
    ASSERT_GT(after2106, int64_t{UINT32_MAX});
    for (int64_t at : {int64_t{946684800} /* 2000-01-01 */, int64_t{0}, before1970}) {
        for (ReadKind kind : {ReadKind::kBrowse, ReadKind::kFind, ReadKind::kVersions, ReadKind::kRestore}) {
            SCOPED_TRACE("at " + std::to_string(at) + ", kind " + std::to_string(static_cast<int>(kind)));
            IdxHost::ReadOptions options = Options(kind, m_root + "/docs");
            if (kind == ReadKind::kVersions) options.path = m_root + "/docs/changed.txt";
            options.pattern = "*";
            options.at = at;
            IdxHost::ReadAnswer answer;
            const KeskError err = IdxHost::RunRead(options, answer);
            EXPECT_EQ(err.GetErrNo(), 2);
            EXPECT_EQ(answer.errorText, "No Backups found for given time range with copy precedence 1");
            EXPECT_TRUE(answer.items.empty());
        }
    }

    // Long after the last backup, every command answers what it answers now.
    for (ReadKind kind : {ReadKind::kBrowse, ReadKind::kFind, ReadKind::kVersions, ReadKind::kRestore}) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)));
        IdxHost::ReadOptions options = Options(kind, m_root + "/docs");
        if (kind == ReadKind::kVersions) options.path = m_root + "/docs/changed.txt";
        options.pattern = "*";
        const std::set<std::string> now = Paths(Read(options));
        EXPECT_FALSE(now.empty());
        options.at = after2106;
        EXPECT_EQ(Paths(Read(options)), now);
    }
}

TEST_F(ReadCommandTreeTest, APagePastTheEndIsEmptyHoweverFarItIs) {
    struct Case {
        int64_t page;
        int64_t pageSize;
    };
    const std::vector<Case> cases = {
        {4611686018427387905, 4},  // its start, 2^64, wraps round to 0 in 64 bits
        {1073741826, 4},           // its start, 2^32 + 4, wraps round to 4 in 32 bits
        {64, 4},                   // just past the end: 63 * 4 = 252
        {2, 250},
        {INT64_MAX, INT64_MAX},
    };
    for (ReadKind kind : {ReadKind::kBrowse, ReadKind::kFind}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("page " + std::to_string(c.page) + " of " + std::to_string(c.pageSize) + ", kind " +
                         std::to_string(static_cast<int>(kind)));
            IdxHost::ReadOptions options = Options(kind, m_root + "/big");
            options.pattern = "f1*";
            options.page = c.page;
            options.pageSize = c.pageSize;
            const IdxHost::ReadAnswer answer = Read(options);
            EXPECT_TRUE(answer.items.empty());
            EXPECT_EQ(answer.total, kind == ReadKind::kBrowse ? 250 : 240);
        }
        // The last page holds the last items: 250 children, 240 names that match.
        IdxHost::ReadOptions options = Options(kind, m_root + "/big");
        options.pattern = "f1*";
        options.page = kind == ReadKind::kBrowse ? 63 : 60;
        options.pageSize = 4;
        EXPECT_EQ(Read(options).items.size(), kind == ReadKind::kBrowse ? 2u : 4u);
    }
}

// A table's cell shows a name's control characters and backslashes as escapes, one way back to the
// name for each; printable text, UTF-8 included, stays as it is.
TEST(ReadCommandEscapeTest, ControlCharactersAndBackslashesAreEscapedAndNothingElse) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\nb", "a\\nb"},
        {"a\rb", "a\\rb"},
        {"a\tb", "a\\tb"},
        {"a\033[2Jb", "a\\033[2Jb"},
        {std::string("a\x01\x7f", 3), "a\\001\\177"},
        {"a\\nb", "a\\\\nb"},  // a backslash and an n, not a newline
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(IdxHost::EscapeControls(name), shown);
}

TEST(ReadCommandTimeTest, TimesParseInEveryFormTheCommandsTake) {
    int64_t base = 0;
    ASSERT_TRUE(IdxHost::ParseTime("2026-12-12", base));
    struct Case {
        std::string text;
        bool ok;
        int64_t after;  // seconds after base
    };
    const std::vector<Case> cases = {
        {"2026-12-12 18:05", true, 18 * 3600 + 5 * 60},
        {"2026-12-12T18:05:51", true, 18 * 3600 + 5 * 60 + 51},
        {"2026-12-12 18:05:51", true, 18 * 3600 + 5 * 60 + 51},
        {"2026-12-12x", false, 0},
        {"yesterday", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        int64_t seconds = -1;
        EXPECT_EQ(IdxHost::ParseTime(c.text, seconds), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(seconds - base, c.after) << c.text;
        }
    }
    int64_t seconds = 0;
    ASSERT_TRUE(IdxHost::ParseTime("1765562751", seconds));
    EXPECT_EQ(seconds, 1765562751);
    EXPECT_EQ(IdxHost::FormatTime(base).substr(0, 10), "2026-12-12");
}

}  // namespace
