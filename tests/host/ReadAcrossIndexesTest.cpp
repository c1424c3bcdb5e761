// Reads above several backed-up directories of one home: a find without a folder and a browse of a
// folder that holds several directories read their indexes together, as one request answered
// once, sorted and paged across them; a read inside one directory still goes to its index alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "BackupCommand.h"
#include "BackupState.h"
#include "HostServer.h"
#include "ReadCommand.h"
#include "base/CExtendedOptions.h"
#include "base/Clock.h"
#include "idxclient/IdxSrvClient.h"
#include "messages/MessageClasses.h"
#include "support/IndexHome.h"

namespace {

namespace fs = std::filesystem;
using IdxHost::ReadKind;
using IdxHost::ReadSort;
using Names = std::vector<std::string>;

void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file of the two trees: where it lies below its tree and its size. Names and sizes are all
// different, so that every sort has one order.
struct TreeFile {
    std::string tree;  // "a" or "b"
    std::string relative;
    size_t size;
};

const std::vector<TreeFile>& TreeFiles() {
    static const std::vector<TreeFile> files = {
        {"a", "/notes.txt", 11},         {"a", "/docs/alpha.txt", 3},   {"a", "/docs/deep/gamma.txt", 27},
        {"a", "/index.html", 40},        {"a", "/docs/kappa.txt", 8},   {"b", "/beta.txt", 5},
        {"b", "/more/delta.txt", 19},    {"b", "/more/epsilon.txt", 1}, {"b", "/zeta.txt", 14},
        {"b", "/more/page.html", 31},
    };
    return files;
}

class ReadAcrossIndexesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_parent = fs::weakly_canonical(m_home.file("top")).string();
        m_t = m_parent + "/t";
    }

    std::string Tree(const std::string& name) const { return m_t + "/" + name; }

    void WriteTree(const std::string& name) {
        for (const TreeFile& file : TreeFiles()) {
            if (file.tree == name) WriteFile(Tree(name) + file.relative, std::string(file.size, 'x'));
        }
    }

    IdxHost::BackupResult BackUp(const std::string& directory) {
        IdxHost::BackupOptions options;
        options.home = m_home.Path();
        options.directory = directory;
        IdxHost::BackupResult result;
        const KeskError err = IdxHost::RunBackup(options, result);
        EXPECT_TRUE(err.IsSuccess()) << err.GetText();
        return result;
    }

    void BackUpBothTrees() {
        WriteTree("a");
        WriteTree("b");
        BackUp(Tree("a"));
        BackUp(Tree("b"));
    }

    IdxHost::ReadOptions Options(ReadKind kind, const std::string& path) const {
        IdxHost::ReadOptions options;
        options.home = m_home.Path();
        options.kind = kind;
        options.path = path;
        options.pattern = "*.txt";
        options.pageSize = 1000;
        return options;
    }

    static IdxHost::ReadAnswer Read(const IdxHost::ReadOptions& options) {
        IdxHost::ReadAnswer answer;
        const KeskError err = IdxHost::RunRead(options, answer);
        EXPECT_TRUE(err.IsSuccess()) << err.GetText();
        EXPECT_TRUE(answer.ended);
        return answer;
    }

    // Every page of a read, one after another, until a page comes back empty.
    static Names ReadAllPages(IdxHost::ReadOptions options, std::string IdxHost::ReadItem::*field) {
        Names listed;
        for (options.page = 1; options.page < 20; ++options.page) {
            const IdxHost::ReadAnswer answer = Read(options);
            if (answer.items.empty()) break;
            EXPECT_LE(answer.items.size(), static_cast<size_t>(options.pageSize));
            for (const IdxHost::ReadItem& item : answer.items) listed.push_back(item.*field);
        }
        return listed;
    }

    static Names PathsOf(const IdxHost::ReadAnswer& answer) {
        Names paths;
        for (const IdxHost::ReadItem& item : answer.items) paths.push_back(item.path);
        return paths;
    }

    IdxTest::IndexHome m_home{"read-across"};
    std::string m_parent;  // holds t
    std::string m_t;       // holds the trees a and b
};

// A find without a folder lists what the finds under each tree list, together, sorted once and
// paged across both indexes: every page holds the next items of the one order, none twice.
TEST_F(ReadAcrossIndexesTest, AFindWithoutAFolderIsTheUnionOfEachTreesFindSortedAndPagedOnce) {
    BackUpBothTrees();
    std::set<std::string> eachTree;
    for (const char* tree : {"a", "b"}) {
        for (const std::string& path : PathsOf(Read(Options(ReadKind::kFind, Tree(tree))))) eachTree.insert(path);
    }

    struct Case {
        ReadSort sort;
        bool descending;
    };
    const Case cases[] = {{ReadSort::kName, false}, {ReadSort::kName, true}, {ReadSort::kSize, false},
                          {ReadSort::kSize, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sort == ReadSort::kName ? "by name" : "by size") + (c.descending ? ", descending" : ""));
        std::vector<TreeFile> expected;
        for (const TreeFile& file : TreeFiles()) {
            if (file.relative.ends_with(".txt")) expected.push_back(file);
        }
        std::sort(expected.begin(), expected.end(), [&c](const TreeFile& x, const TreeFile& y) {
            const std::string xName = fs::path(x.relative).filename(), yName = fs::path(y.relative).filename();
            const bool before = c.sort == ReadSort::kName ? xName < yName : x.size < y.size;
            const bool after = c.sort == ReadSort::kName ? yName < xName : y.size < x.size;
            return c.descending ? after : before;
        });
        Names expectedPaths;
        for (const TreeFile& file : expected) expectedPaths.push_back(Tree(file.tree) + file.relative);

        IdxHost::ReadOptions options = Options(ReadKind::kFind, "");
        options.sort = c.sort;
        options.descending = c.descending;
        options.pageSize = 3;
        const Names listed = ReadAllPages(options, &IdxHost::ReadItem::path);
        EXPECT_EQ(listed, expectedPaths);
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), eachTree);

        options.page = 2;
        const IdxHost::ReadAnswer second = Read(options);
        EXPECT_EQ(second.total, static_cast<int64_t>(expectedPaths.size()));
    }
}

// A folder that holds both trees lists them together, in the order asked; the common folder
// above them, which both indexes hold, is listed once with the sizes of both trees added.
TEST_F(ReadAcrossIndexesTest, AFolderAboveBothTreesListsThemTogetherAndTheirCommonFolderOnce) {
    BackUpBothTrees();
    int64_t sizeOfA = 0, sizeOfB = 0;
    for (const TreeFile& file : TreeFiles()) (file.tree == "a" ? sizeOfA : sizeOfB) += static_cast<int64_t>(file.size);
    ASSERT_GT(sizeOfA, sizeOfB);  // by size, b comes first

    struct Case {
        ReadSort sort;
        bool descending;
        Names names;
    };
    const Case cases[] = {
        {ReadSort::kName, false, {"a", "b"}},
        {ReadSort::kName, true, {"b", "a"}},
        {ReadSort::kSize, false, {"b", "a"}},
        {ReadSort::kSize, true, {"a", "b"}},
    };
    for (const Case& c : cases) {
        IdxHost::ReadOptions options = Options(ReadKind::kBrowse, m_t);
        options.sort = c.sort;
        options.descending = c.descending;
        const IdxHost::ReadAnswer answer = Read(options);
        Names names;
        std::map<std::string, int64_t> sizes;
        for (const IdxHost::ReadItem& item : answer.items) {
            names.push_back(item.name);
            sizes[item.name] = item.size;
            EXPECT_TRUE(item.folder) << item.name;
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(sizes, (std::map<std::string, int64_t>{{"a", sizeOfA}, {"b", sizeOfB}}));
        EXPECT_EQ(answer.total, 2);
    }

    // The folders above hold one entry each, which both indexes hold: listed and counted once.
    IdxHost::ReadAnswer above = Read(Options(ReadKind::kBrowse, m_parent));
    ASSERT_EQ(above.items.size(), 1u);
    EXPECT_EQ(above.items[0].name, "t");
    EXPECT_EQ(above.items[0].size, sizeOfA + sizeOfB);
    EXPECT_EQ(above.total, 1);

    // The root of the file system holds both trees too.
    above = Read(Options(ReadKind::kBrowse, "/"));
    ASSERT_EQ(above.items.size(), 1u);
    EXPECT_EQ(above.items[0].name, (++fs::path(m_parent).begin())->string());
    EXPECT_EQ(above.items[0].size, sizeOfA + sizeOfB);
    EXPECT_EQ(above.total, 1);
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = ::open_memstream(&text, &length);
    ASSERT_NE(out, nullptr);
    IdxHost::PrintTable(Options(ReadKind::kBrowse, "/"), above, out);
    std::fclose(out);
    const std::string printed(text, length);
    std::free(text);
    EXPECT_NE(printed.find("page 1, 1000 per page, 1 in all\n"), std::string::npos) << printed;
}

// At a time between the two backups only the first had been made: the reads above both trees
// answer what it held, and a time before both is answered as one index answers it.
TEST_F(ReadAcrossIndexesTest, AReadAtATimeBetweenTheBackupsSeesOnlyWhatTheFirstHeld) {
    WriteTree("a");
    WriteTree("b");
    const int64_t first = I2::Utils::Clock::Now();
    I2::Utils::FakeClock clock(first);
    BackUp(Tree("a"));
    clock.Advance(100);
    BackUp(Tree("b"));
    clock.Advance(100);

    Names aFiles;
    for (const TreeFile& file : TreeFiles()) {
        if (file.tree == "a" && file.relative.ends_with(".txt")) aFiles.push_back(Tree("a") + file.relative);
    }
    std::sort(aFiles.begin(), aFiles.end());

    IdxHost::ReadOptions find = Options(ReadKind::kFind, "");
    find.at = first + 50;
    Names found = PathsOf(Read(find));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, aFiles);

    IdxHost::ReadOptions browse = Options(ReadKind::kBrowse, m_t);
    browse.at = first + 50;
    const IdxHost::ReadAnswer listed = Read(browse);
    ASSERT_EQ(listed.items.size(), 1u);
    EXPECT_EQ(listed.items[0].name, "a");

    // Now both are there.
    EXPECT_EQ(Read(Options(ReadKind::kBrowse, m_t)).items.size(), 2u);

    find.at = first - 50;
    IdxHost::ReadAnswer before;
    const KeskError err = IdxHost::RunRead(find, before);
    EXPECT_EQ(err.GetErrNo(), 2);
    EXPECT_EQ(before.errorText, "No Backups found for given time range with copy precedence 1");
}

// Items equal in the key asked for (same name, size and time in both trees) follow by their full
// path on every road, so that the pages of a read across both trees, laid end to end, are the
// read of every result, item by item, and each is the order of a reference sorted by key and path.
TEST_F(ReadAcrossIndexesTest, ItemsEqualInTheSortKeyFollowByPathSoThatPagesNeverLoseOrRepeatOne) {
    struct Tied {
        std::string path;
        size_t size;
    };
    std::vector<Tied> files;
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const char* tree : {"a", "b"}) {
        for (int folder = 0; folder < 3; ++folder) {
            for (int file = 0; file < 5; ++file) {
                // Three names, two sizes and one time shared across folders and trees.
                const std::string path = Tree(tree) + "/d" + std::to_string(folder) + "/f" + std::to_string(file % 3) +
                                         (file < 3 ? ".txt" : "-" + std::to_string(file) + ".txt");
                const size_t size = 4 + static_cast<size_t>(file % 2);
                WriteFile(path, std::string(size, 'x'));
                fs::last_write_time(path, stamp);
                files.push_back({path, size});
            }
        }
    }
    BackUp(Tree("a"));
    BackUp(Tree("b"));

    struct Case {
        ReadSort sort;
        bool descending;
        int64_t pageSize;
    };
    const Case cases[] = {{ReadSort::kTime, false, 5}, {ReadSort::kTime, true, 7},  {ReadSort::kSize, false, 7},
                          {ReadSort::kSize, true, 5},  {ReadSort::kName, false, 7}, {ReadSort::kName, true, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.sort)) + (c.descending ? " descending, " : " ascending, ") +
                     std::to_string(c.pageSize) + " a page");
        std::vector<Tied> expected = files;
        std::sort(expected.begin(), expected.end(), [&c](const Tied& x, const Tied& y) {
            const std::string xName = fs::path(x.path).filename(), yName = fs::path(y.path).filename();
            const auto key = [&c](const Tied& t, const std::string& name) {
                return std::make_tuple(c.sort == ReadSort::kName ? name : std::string(),
                                       c.sort == ReadSort::kSize ? t.size : 0, t.path);
            };
            return c.descending ? key(y, yName) < key(x, xName) : key(x, xName) < key(y, yName);
        });
        Names expectedPaths;
        for (const Tied& file : expected) expectedPaths.push_back(file.path);

        IdxHost::ReadOptions options = Options(ReadKind::kFind, "");
        options.sort = c.sort;
        options.descending = c.descending;
        options.pageSize = 1000;
        EXPECT_EQ(PathsOf(Read(options)), expectedPaths);
        options.pageSize = c.pageSize;
        EXPECT_EQ(ReadAllPages(options, &IdxHost::ReadItem::path), expectedPaths);
        // Each tree read alone keeps the same order. (A find sorted by name alone orders a whole
        // set without a sort key, its equal names as the scan met them.)
        if (c.sort == ReadSort::kName) continue;
        options.path = Tree("b");
        options.pageSize = 1000;
        Names ofB;
        for (const std::string& path : expectedPaths) {
            if (path.starts_with(Tree("b") + "/")) ofB.push_back(path);
        }
        EXPECT_EQ(PathsOf(Read(options)), ofB);
    }
}

// A directory backed up again on its own, inside a directory backed up before, holds the newer
// copy of what lies below it: a read across both indexes answers each file once, as the newest
// backup that holds it has it, whichever index answers first.
TEST_F(ReadAcrossIndexesTest, AFileOfTwoNestedBackupsIsAnsweredOnceAtTheNewerBackup) {
    WriteFile(Tree("a") + "/f.txt", std::string(5, 'x'));
    WriteFile(Tree("a") + "/kept.txt", std::string(3, 'x'));
    WriteFile(m_t + "/top.txt", std::string(6, 'x'));
    I2::Utils::FakeClock clock(I2::Utils::Clock::Now());
    BackUp(m_t);
    clock.Advance(100);
    WriteFile(Tree("a") + "/f.txt", std::string(10, 'x'));
    BackUp(Tree("a"));
    clock.Advance(100);

    for (const bool descending : {false, true}) {
        IdxHost::ReadOptions options = Options(ReadKind::kFind, "");
        options.sort = ReadSort::kSize;
        options.descending = descending;
        std::map<std::string, int64_t> sizes;
        Names paths;
        for (const IdxHost::ReadItem& item : Read(options).items) {
            paths.push_back(item.path);
            sizes[item.path] = item.size;
        }
        EXPECT_EQ(sizes, (std::map<std::string, int64_t>{
                             {Tree("a") + "/f.txt", 10}, {Tree("a") + "/kept.txt", 3}, {m_t + "/top.txt", 6}}));
        EXPECT_EQ(paths.size(), sizes.size());
    }
}

// A read inside one tree goes to its index alone: the request names no subclient index and
// nothing is routed. A read above both names each index once, each part routed to the host's own
// index server.
TEST_F(ReadAcrossIndexesTest, OnlyAReadAboveSeveralTreesIsRoutedToEachIndex) {
    BackUpBothTrees();
    std::string group, dbA, dbB;
    IdxHost::DatabaseOf(Tree("a"), group, dbA);
    IdxHost::DatabaseOf(Tree("b"), group, dbB);
    // A database whose making stopped before its properties were written is no index to read.
    fs::create_directories(m_home.Path() + "/" + group + "/half_made");

    struct Case {
        ReadKind kind;
        std::string path;
        Names routedTo;  // the databases of the parts routed, in order
    };
    const std::vector<Case> cases = {
        {ReadKind::kBrowse, Tree("a") + "/docs", {}},
        {ReadKind::kFind, Tree("b"), {}},
        {ReadKind::kBrowse, Tree("b"), {}},
        {ReadKind::kBrowse, m_t, {std::min(dbA, dbB), std::max(dbA, dbB)}},
        {ReadKind::kFind, "", {std::min(dbA, dbB), std::max(dbA, dbB)}},
        {ReadKind::kFind, m_parent, {std::min(dbA, dbB), std::max(dbA, dbB)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        I2::IdxSrvClient::ClearRoutedRequests();
        IdxHost::HostServer server(29);
        std::vector<IdxHost::ReadTarget> targets;
        ASSERT_TRUE(IdxHost::FindReadTargets(server, Options(c.kind, c.path), targets).IsSuccess());
        const databrowse::BrowseRequest request = IdxHost::BuildReadRequest(Options(c.kind, c.path), targets);
        const auto target = request.get(databrowse::BrowseRequest::kTarget).get(databrowse::IndexTargetInfo::kIndexTarget);
        const CExtendedOptions extended(target.get(databrowse::IndexTarget::kExtendedOptions));
        EXPECT_EQ(extended.getOptionAsUInt("SubClientIndex"), c.routedTo.empty() ? 0u : 1u);
        EXPECT_EQ(target.get(databrowse::IndexTarget::kIndexDbInfo).get(databrowse::IndexDBInfo::kSubclients).size(),
                  c.routedTo.size());

        EXPECT_FALSE(Read(Options(c.kind, c.path)).items.empty());
        Names routedTo;
        for (const I2::RoutedRequest& routed : I2::IdxSrvClient::RoutedRequests()) {
            if (routed.stop) continue;
            EXPECT_EQ(routed.server, IdxHost::kSubclientIndexServer);
            routedTo.push_back(routed.request.get(databrowse::BrowseRequest::kTarget)
                                   .get(databrowse::IndexTargetInfo::kIndexTarget)
                                   .get(databrowse::IndexTarget::kIndexDbInfo)
                                   .get(databrowse::IndexDBInfo::kDatabaseInfo)
                                   .get(databrowse::DatabaseInfo::kDb));
        }
        EXPECT_EQ(routedTo, c.routedTo);
    }
    // The host's server answers only while a read runs.
    std::string home;
    EXPECT_FALSE(I2::IdxSrvClient::FindServer(IdxHost::kSubclientIndexServer, home));

    // Versions and restores keep to one index: above the trees no index holds the path.
    for (ReadKind kind : {ReadKind::kVersions, ReadKind::kRestore}) {
        IdxHost::ReadAnswer answer;
        EXPECT_EQ(IdxHost::RunRead(Options(kind, m_t), answer).GetErrNo(), 2);
    }
    // Nor does a folder beside the trees.
    IdxHost::ReadAnswer answer;
    const KeskError err = IdxHost::RunRead(Options(ReadKind::kBrowse, m_home.file("elsewhere")), answer);
    EXPECT_EQ(err.GetErrNo(), 2);
    EXPECT_EQ(err.GetText(), "No index holds [" + m_home.file("elsewhere") + "]: back up a directory that holds it first");
}

// Each tree's jobs, and their archive files, are numbered from 1. b's second job is a full one
// that starts a new cycle: what its first job held and the tree has lost since is no longer
// current in b, though a's archive file 1, of the same number, is still in a's cycle. A read
// across both answers each index by its own cycle, as a read of each alone does.
TEST_F(ReadAcrossIndexesTest, AnArchiveFileOfOneIndexIsNeverTakenForAnothersOfTheSameNumber) {
    BackUpBothTrees();
    WriteFile(Tree("a") + "/second.txt", "of a's second job");
    EXPECT_TRUE(BackUp(Tree("a")).incremental);

    // b's agent state is lost: its next job is a full one, which no longer sees beta.txt.
    ASSERT_TRUE(fs::remove(IdxHost::BackupState::PathFor(m_home.Path(), Tree("b"))));
    ASSERT_TRUE(fs::remove(Tree("b") + "/beta.txt"));
    const IdxHost::BackupResult full = BackUp(Tree("b"));
    EXPECT_FALSE(full.incremental);
    EXPECT_EQ(full.jobId, 2u);

    std::set<std::string> eachTree;
    for (const char* tree : {"a", "b"}) {
        for (const std::string& path : PathsOf(Read(Options(ReadKind::kFind, Tree(tree))))) eachTree.insert(path);
    }
    EXPECT_EQ(eachTree.count(Tree("a") + "/second.txt"), 1u);
    EXPECT_EQ(eachTree.count(Tree("b") + "/beta.txt"), 0u);
    const Names across = PathsOf(Read(Options(ReadKind::kFind, "")));
    EXPECT_EQ(std::set<std::string>(across.begin(), across.end()), eachTree);
    EXPECT_EQ(across.size(), eachTree.size());
}

}  // namespace
