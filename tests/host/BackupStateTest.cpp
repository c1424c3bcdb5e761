// The backup agent's memory of a directory: the state file keeps every attribute and any path
// text across a save and a load, in path order when read as a stream, in a few bytes per item; a
// state of the first format still reads; a damaged file is refused; a state written ahead replaces
// the old one only once put in place, and items a scan could not read keep what the previous job
// saw of them (and of everything under them, and nothing beside them).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "BackupAgent.h"
#include "BackupState.h"
#include "FolderRecords.h"
#include "support/ActionLogFixture.h"

using namespace IdxHost;

namespace {

ItemState Item(ItemState::Kind kind, int64_t size) {
    ItemState item;
    item.kind = kind;
    item.size = size;
    item.modTime = 1700000000 + size;
    item.changeTime = 1700000100 + size;
    item.inode = 4242 + size;
    item.mode = 0100644;
    item.uid = 1000;
    item.gid = 100;
    return item;
}

// Saves the state a later save is to replace (job 4, one folder) in scratch; returns its path.
std::string SaveOldState(const IdxTest::ScratchDirectory& scratch) {
    const std::string path = scratch.file("s.state");
    BackupState old;
    old.lastJobId = 4;
    old.items["/data"] = Item(ItemState::kFolder, 0);
    EXPECT_TRUE(old.Save(path).IsSuccess());
    return path;
}

TEST(BackupStateTest, SaveAndLoadKeepEveryAttributeAndAnyPathText) {
    IdxTest::ScratchDirectory scratch("host-state");
    BackupState state;
    state.lastJobId = 12;
    state.items["/data"] = Item(ItemState::kFolder, 0);
    state.items["/data/tab\there"] = Item(ItemState::kFile, 5);
    state.items["/data/new\nline\\back"] = Item(ItemState::kFile, 6);
    ItemState link = Item(ItemState::kLink, 4);
    link.linkTarget = "../t\tx";
    state.items["/data/link"] = link;
    ASSERT_TRUE(state.Save(scratch.file("s.state")).IsSuccess());

    BackupState loaded;
    ASSERT_TRUE(loaded.Load(scratch.file("s.state")).IsSuccess());
    EXPECT_EQ(loaded.lastJobId, 12u);
    ASSERT_EQ(loaded.items.size(), state.items.size());
    for (const auto& [path, item] : state.items) {
        ASSERT_EQ(loaded.items.count(path), 1u) << path;
        EXPECT_FALSE(loaded.items.at(path).DiffersFrom(item)) << path;
    }

    BackupState missing;
    EXPECT_TRUE(missing.Load(scratch.file("none.state")).IsSuccess());
    EXPECT_EQ(missing.lastJobId, 0u);
    EXPECT_TRUE(missing.items.empty());
}

// The walk's start rides on the job line, so that a state written before it was kept still reads,
// with no start known (nothing then counts as changed since), and a line that names one badly is
// refused like any other damage.
TEST(BackupStateTest, TheWalksStartIsKeptBesideTheJobAndAStateWithoutItStillReads) {
    IdxTest::ScratchDirectory scratch("host-state");
    const std::string path = scratch.file("s.state");
    BackupState saved;
    saved.lastJobId = 7;
    saved.walkStartNanos = 1700000000000000005;
    saved.items["/data"] = Item(ItemState::kFolder, 0);
    ASSERT_TRUE(saved.Save(path).IsSuccess());
    BackupState loaded;
    ASSERT_TRUE(loaded.Load(path).IsSuccess());
    EXPECT_EQ(loaded.lastJobId, 7u);
    EXPECT_EQ(loaded.walkStartNanos, saved.walkStartNanos);
    EXPECT_EQ(loaded.items.size(), 1u);

    struct Case {
        const char* jobLine;
        bool readable;
        int64_t walkStartNanos;
        uint64_t seenJobId = 3;  // a state from before the seen job was kept saw its own job
    };
    const Case cases[] = {
        {"job 3", true, 0},  // a state from before the walk's start was kept
        {"job 3 walk 1700000000.000000005", true, 1700000000000000005},
        {"job 3 walk 1700000000.999999999", true, 1700000000999999999},
        {"job 3 seen 2", true, 0, 2},  // saved before job 3 played: the items are job 2's
        {"job 3 seen 0 walk 1700000000.000000005", true, 1700000000000000005, 0},
        {"job 3 seen 4", false, 0},  // a job not run yet cannot have seen the items
        {"job 3 seen", false, 0},
        {"job 3 seen x", false, 0},
        {"job 3 walk", false, 0},
        {"job 3 walk 1700000000", false, 0},
        {"job 3 walk 1700000000.5", false, 0},
        {"job 3 walk 1700000000.-00000005", false, 0},
        {"job 3 walk x.000000005", false, 0},
        {"job 3 walk 1700000000.000000005 more", false, 0},
        {"job x", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jobLine);
        std::ofstream(path, std::ios::trunc)
            << "idxhost-backup-state 1\n" << c.jobLine << "\nf\t1\t2\t3\t4\t5\t6\t7\t\t/ok\n";
        BackupState state;
        KeskError err = state.Load(path);
        if (!c.readable) {
            EXPECT_EQ(err.GetErrNo(), 1001);
            EXPECT_NE(err.GetText().find("at line [2]"), std::string::npos) << err.GetText();
            continue;
        }
        ASSERT_TRUE(err.IsSuccess()) << err.GetText();
        EXPECT_EQ(state.lastJobId, 3u);
        EXPECT_EQ(state.seenJobId, c.seenJobId);
        EXPECT_EQ(state.walkStartNanos, c.walkStartNanos);
        ASSERT_EQ(state.items.count("/ok"), 1u);
        EXPECT_EQ(state.items.at("/ok").changeTime, 3);
    }
}

TEST(BackupStateTest, ADamagedFileIsRefusedWithItsLine) {
    IdxTest::ScratchDirectory scratch("host-state");
    const std::string path = scratch.file("bad.state");
    const char* const damagedLines[] = {
        "f\tnot-a-number",
        "f\t1\t2\t3\t4\t5\t6\t7\t\t/too\tmany",  // an unescaped tab in the path
        "f\t1\t2\t3\t4\t5\t6\t\t/too-few",
        "f\t1x\t2\t3\t4\t5\t6\t7\t\t/number-with-tail",
        "f\t1\t2\t3\t4\t-5\t6\t7\t\t/negative-mode",
        "f\t1\t2\t3\t4\t5\t6\t7\t\t/ends-in-escape\\",
        "f\t1\t2\t3\t4\t5\t6\t7\t\t/unknown\\q-escape",
        "x\t1\t2\t3\t4\t5\t6\t7\t\t/unknown-kind",
        "f\t1\t2\t3\t4\t5\t6\t7\t\t",
    };
    for (const char* damaged : damagedLines) {
        std::ofstream(path) << "idxhost-backup-state 1\njob 3\nf\t1\t2\t3\t4\t5\t6\t7\t\t/ok\n" << damaged << "\n";
        BackupState state;
        KeskError err = state.Load(path);
        EXPECT_EQ(err.GetErrNo(), 1001) << damaged;
        EXPECT_NE(err.GetText().find("at line [4]"), std::string::npos) << err.GetText();
        EXPECT_TRUE(state.items.empty()) << damaged;
    }
}

// A save that cannot be written whole (the disk full, or the file-size limit reached) keeps the old
// state, leaves no partial file beside it and says why.
TEST(BackupStateTest, ASaveThatCannotBeWrittenKeepsTheOldStateAndGivesTheReason) {
    IdxTest::ScratchDirectory scratch("host-state");
    const std::string path = SaveOldState(scratch);

    BackupState big;
    big.lastJobId = 5;
    for (int i = 0; i < 50000; ++i) big.items["/data/file" + std::to_string(i)] = Item(ItemState::kFile, i);
    // Writes past the limit fail with EFBIG instead of stopping the process.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    KeskError err = big.Save(path);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(err.GetErrNo(), EFBIG);
    EXPECT_NE(err.GetText().find("Cannot write backup state [" + path + ".tmp]: File too large"), std::string::npos)
        << err.GetText();
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    BackupState loaded;
    ASSERT_TRUE(loaded.Load(path).IsSuccess());
    EXPECT_EQ(loaded.lastJobId, 4u);
    EXPECT_EQ(loaded.items.size(), 1u);
}

// A state written ahead of its job's end: the old state is the one on disk until the new one is put
// in place, and one that is dropped (its job did not commit) leaves nothing behind.
TEST(BackupStateTest, AStagedStateReplacesTheOldOnlyOncePutInPlace) {
    for (bool putInPlace : {true, false}) {
        SCOPED_TRACE(putInPlace ? "put in place" : "dropped");
        IdxTest::ScratchDirectory scratch("host-state");
        const std::string path = SaveOldState(scratch);
        ItemMap items;
        items["/data"] = Item(ItemState::kFolder, 0);
        items["/data/new"] = Item(ItemState::kFile, 7);
        {
            StagedState staged;
            ASSERT_TRUE(staged.Write(5, items, path).IsSuccess());
            BackupState meanwhile;
            ASSERT_TRUE(meanwhile.Load(path).IsSuccess());
            EXPECT_EQ(meanwhile.lastJobId, 4u);
            EXPECT_EQ(meanwhile.items.size(), 1u);
            if (putInPlace) {
                ASSERT_TRUE(staged.PutInPlace().IsSuccess());
            }
        }
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
        BackupState loaded;
        ASSERT_TRUE(loaded.Load(path).IsSuccess());
        EXPECT_EQ(loaded.lastJobId, putInPlace ? 5u : 4u);
        EXPECT_EQ(loaded.items.size(), putInPlace ? 2u : 1u);
    }
}

// The items of an opened state, as a backup reads them.
std::vector<std::pair<std::string, ItemState>> Streamed(const BackupState& state) {
    std::vector<std::pair<std::string, ItemState>> items;
    PreviousItems previous(state.records);
    std::string path;
    ItemState item;
    while (previous.Next(path, item)) items.emplace_back(path, item);
    EXPECT_FALSE(previous.Damaged());
    return items;
}

// A backup reads the state beside its walk, so the stream must give the items in exactly the
// walk's order, whatever sorts around a slash, and a folder's children to the walk's threads.
TEST(BackupStateTest, AnOpenedStateGivesItsItemsInPathOrderAndAFoldersChildren) {
    IdxTest::ScratchDirectory scratch("host-state");
    BackupState state;
    state.lastJobId = 3;
    const std::vector<std::string> paths = {"/", "/t", "/t/b", "/t/b!", "/t/b-x", "/t/b-x/y", "/t/b.d", "/t/b.d/f",
                                            "/t/b/", "/t/b/a", "/t/b/inner", "/t/b/inner/z", "/t/b0", "/t/Ã©"};
    int64_t size = 0;
    for (const std::string& path : paths) state.items[path] = Item(ItemState::kFile, ++size);
    ASSERT_TRUE(state.Save(scratch.file("s.state")).IsSuccess());

    BackupState opened;
    ASSERT_TRUE(opened.Open(scratch.file("s.state")).IsSuccess());
    EXPECT_TRUE(opened.items.empty());
    EXPECT_TRUE(opened.HasItems());
    std::vector<std::string> streamed;
    for (const auto& [path, item] : Streamed(opened)) {
        streamed.push_back(path);
        EXPECT_FALSE(item.DiffersFrom(state.items.at(path))) << path;
    }
    EXPECT_EQ(streamed, paths);

    std::vector<NamedItem> children;
    opened.records->ChildrenOf("/t/b", children);
    std::vector<std::string> names;
    for (const auto& child : children) names.push_back(child.first);
    EXPECT_EQ(names, (std::vector<std::string>{"", "a", "inner"}));
    opened.records->ChildrenOf("/", children);  // "/" itself splits into the folder part "/" and no name
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0].first, "");
    EXPECT_EQ(children[1].first, "t");
    opened.records->ChildrenOf("/t/none", children);
    EXPECT_TRUE(children.empty());
}

// The state of a tree of alike files (a walk's sequential inodes, one owner, close times) costs a
// few bytes per item, its paths included, and a save of an opened state copies it as it is.
TEST(BackupStateTest, AStateOfAlikeFilesCostsAFewBytesPerItem) {
    IdxTest::ScratchDirectory scratch("host-state");
    BackupState state;
    state.lastJobId = 2;
    const std::string root = "/home/someone/a-rather-long-folder-name/of-a-backed-up-tree";
    int64_t inode = 5000000;
    state.items[root] = Item(ItemState::kFolder, 0);
    for (int folder = 0; folder < 20; ++folder) {
        const std::string path = root + "/folder-" + std::to_string(folder);
        state.items[path] = Item(ItemState::kFolder, 0);
        for (int file = 0; file < 500; ++file) {
            ItemState item = Item(ItemState::kFile, 0);
            item.modTime = 1700000000 + file % 3;
            item.changeTime = item.modTime;
            item.inode = ++inode;
            state.items[path + "/file-" + std::to_string(file) + ".dat"] = item;
        }
    }
    ASSERT_TRUE(state.Save(scratch.file("s.state")).IsSuccess());
    const auto bytes = std::filesystem::file_size(scratch.file("s.state"));
    EXPECT_LE(bytes, 30 * state.items.size()) << bytes << " bytes for " << state.items.size() << " items";

    BackupState opened;
    ASSERT_TRUE(opened.Open(scratch.file("s.state")).IsSuccess());
    opened.lastJobId = 3;
    ASSERT_TRUE(opened.Save(scratch.file("copy.state")).IsSuccess());
    BackupState copy;
    ASSERT_TRUE(copy.Load(scratch.file("copy.state")).IsSuccess());
    EXPECT_EQ(copy.lastJobId, 3u);
    EXPECT_EQ(copy.items.size(), state.items.size());
    for (const auto& [path, item] : state.items) {
        ASSERT_EQ(copy.items.count(path), 1u) << path;
        EXPECT_FALSE(copy.items.at(path).DiffersFrom(item)) << path;
    }
}

// A state the previous version wrote, a text line per item, still reads, whole and as a stream; one
// whose lines are out of path order cannot be compared beside a walk, and is refused.
TEST(BackupStateTest, AStateOfTheFirstFormatStillReads) {
    IdxTest::ScratchDirectory scratch("host-state");
    const std::string path = scratch.file("old.state");
    const char* const lines =
        "idxhost-backup-state 1\njob 4 seen 4\n"
        "d\t0\t1700000000\t1700000001\t10\t16877\t1000\t100\t\t/t\n"
        "l\t3\t1700000002\t1700000003\t11\t41471\t1000\t100\tx\\ty\t/t/a link\n"
        "f\t42\t1700000004\t1700000005\t12\t33188\t0\t0\t\t/t/b\\nc\n"
        "d\t0\t1700000006\t1700000007\t13\t16877\t1000\t100\t\t/t/d\n"
        "f\t7\t1700000008\t1700000009\t14\t33188\t1000\t100\t\t/t/d/e\n";
    std::ofstream(path, std::ios::trunc) << lines;
    for (bool asStream : {false, true}) {
        SCOPED_TRACE(asStream ? "opened" : "loaded");
        BackupState state;
        ASSERT_TRUE((asStream ? state.Open(path) : state.Load(path)).IsSuccess());
        EXPECT_EQ(state.lastJobId, 4u);
        const auto items = asStream ? Streamed(state)
                                    : std::vector<std::pair<std::string, ItemState>>(state.items.begin(), state.items.end());
        ASSERT_EQ(items.size(), 5u);
        EXPECT_EQ(items[1].first, "/t/a link");
        EXPECT_EQ(items[1].second.kind, ItemState::kLink);
        EXPECT_EQ(items[1].second.linkTarget, "x\ty");
        EXPECT_EQ(items[2].first, "/t/b\nc");
        EXPECT_EQ(items[2].second.size, 42);
        EXPECT_EQ(items[2].second.changeTime, 1700000005);
        EXPECT_EQ(items[2].second.uid, 0u);
        EXPECT_EQ(items[4].first, "/t/d/e");
        EXPECT_EQ(items[4].second.inode, 14);
        EXPECT_EQ(items[4].second.mode, 33188u);
    }

    std::ofstream(path, std::ios::trunc) << "idxhost-backup-state 1\njob 4\n"
                                         << "f\t1\t2\t3\t4\t5\t6\t7\t\t/t/b\n"
                                         << "f\t1\t2\t3\t4\t5\t6\t7\t\t/t/a\n";
    BackupState unordered;
    KeskError err = unordered.Open(path);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.GetText().find("at line [4]"), std::string::npos) << err.GetText();
    EXPECT_FALSE(unordered.HasItems());
}

// Any byte changed or missing in the items makes the whole state unreadable, opened or loaded:
// a state that read partly would have a backup delete what it lost, or send it again.
TEST(BackupStateTest, ADamagedOrCutStateIsRefusedWhole) {
    IdxTest::ScratchDirectory scratch("host-state");
    const std::string path = scratch.file("s.state");
    BackupState state;
    state.lastJobId = 6;
    for (int i = 0; i < 300; ++i) state.items["/t/d" + std::to_string(i % 3) + "/f" + std::to_string(i)] = Item(ItemState::kFile, i);
    ASSERT_TRUE(state.Save(path).IsSuccess());
    std::string whole;
    {
        std::ifstream in(path, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t itemsAt = whole.find('\n', whole.find('\n') + 1) + 1;
    struct Case {
        const char* what;
        std::string bytes;
    };
    auto flipped = [&whole](size_t at) {
        std::string bytes = whole;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
        return bytes;
    };
    const std::vector<Case> cases = {
        {"a record's length", flipped(itemsAt)},
        {"a record's check", flipped(itemsAt + 5)},
        {"an item's byte", flipped(whole.size() / 2)},
        {"the trailer's count", flipped(whole.size() - 8)},
        {"cut inside a record", whole.substr(0, whole.size() / 2)},
        {"cut before the trailer", whole.substr(0, whole.size() - 12)},
        {"bytes after the trailer", whole + "x"},
        {"no records at all", whole.substr(0, itemsAt)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        BackupState opened;
        KeskError err = opened.Open(path);
        EXPECT_EQ(err.GetErrNo(), 1001);
        EXPECT_FALSE(opened.HasItems());
        EXPECT_EQ(opened.lastJobId, 0u);
        BackupState loaded;
        EXPECT_EQ(loaded.Load(path).GetErrNo(), 1001);
        EXPECT_TRUE(loaded.items.empty());
        BackupState lastJob;
        ASSERT_TRUE(lastJob.LoadLastJob(path).IsSuccess());  // the job line alone is intact
        EXPECT_EQ(lastJob.lastJobId, 6u);
    }
}

TEST(BackupStateTest, AnItemLeftOutOfAScanKeepsWhatThePreviousJobSaw) {
    ItemMap previous;
    for (const char* path : {"/t", "/t/a", "/t/a/x", "/t/a/y/z", "/t/a-b", "/t/a-b/w", "/t/f"})
        previous[path] = Item(ItemState::kFile, 1);
    TreeScan scan;
    scan.items["/t"] = Item(ItemState::kFolder, 0);
    scan.items["/t/f"] = Item(ItemState::kFile, 2);
    scan.skipped = {"/t/a"};
    KeepSkippedItems(previous, scan);

    std::vector<std::string> paths;
    for (const auto& entry : scan.items) paths.push_back(entry.first);
    EXPECT_EQ(paths, (std::vector<std::string>{"/t", "/t/a", "/t/a/x", "/t/a/y/z", "/t/f"}));
    EXPECT_EQ(scan.items.at("/t/f").size, 2);  // what the scan saw wins
}

}  // namespace
