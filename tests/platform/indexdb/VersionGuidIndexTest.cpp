// The search by version GUID answers exactly at every moment: while a job's versions are only in
// the version table (in the writer's own transaction, from another connection sharing the view's
// set of unmerged GUIDs), after a commit merged them into the GUID table, after a rollback gave
// their ids to other versions, and for a reader whose snapshot began before a merge. The search of
// nodes by object GUID is served the same way, and also finds a node given its GUID after it was
// written.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "indexdb/SortedRowBatch.h"
#include "indexdb/VersionGuids.h"
#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::AddItem;
using IdxTest::OpenDatabase;
using IdxTest::PairsSharingAKey;
using IdxTest::TempDir;

std::string Guid(char fill) { return std::string(16, fill); }

// The version id a view finds for guid, 0 for none.
uint64_t Found(FSView& view, const std::string& guid) {
    VersionTableCursor* cursor = view.GetVersionTable()->SearchByVersionGuid(guid.data(), guid.size(), kCompareExact);
    EXPECT_NE(cursor->GetErrorCode(), kCursorFailed);
    return cursor->IsOK() ? cursor->GetVersionId() : 0;
}

// A second connection on the same database, as a browse has; with a view cache, it shares the
// unmerged GUIDs the cache keeps, as every open of a view through the database cache does.
using Reader = IdxTest::OpenedView;

TEST(VersionGuidIndexTest, ALookupIsExactBeforeAndAfterTheMergeAndAfterARollback) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& writer = *db.views[0];
    // One reader shares the writer's set (the view's cache), one learns the rows on its own.
    Reader sharing(dir.Path(), writer.GetViewCache());
    Reader alone(dir.Path(), nullptr);
    ASSERT_NE(sharing.common.GetStore(), db.common.GetStore());
    const auto everyView = [&] { return std::vector<FSView*>{&writer, &sharing.view, &alone.view}; };

    // Unmerged: in the writer's open transaction (not seen elsewhere), then committed.
    uint64_t a = 0;
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        a = AddItem(writer, "/a", false, 1, 100, Guid('a'));
        EXPECT_EQ(Found(writer, Guid('a')), a);
        EXPECT_EQ(Found(sharing.view, Guid('a')), 0u);
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    for (FSView* view : everyView()) {
        EXPECT_EQ(Found(*view, Guid('a')), a);
        EXPECT_EQ(Found(*view, Guid('b')), 0u);
    }

    // Merged by a commit on the writer's connection; a version added after it is found beside it.
    ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
    const uint64_t b = AddItem(writer, "/b", false, 1, 100, Guid('b'));
    for (FSView* view : everyView()) {
        EXPECT_EQ(Found(*view, Guid('a')), a);
        EXPECT_EQ(Found(*view, Guid('b')), b);
    }

    // A rolled-back version is gone, and the version that takes its id is found under its own GUID
    // by every connection, the sharing reader included, which had learnt the rolled-back one.
    uint64_t c = 0;
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        c = AddItem(writer, "/c", false, 1, 100, Guid('c'));
        EXPECT_EQ(Found(writer, Guid('c')), c);
        EXPECT_EQ(Found(sharing.view, Guid('c')), 0u);
    }
    const uint64_t d = AddItem(writer, "/d", false, 1, 100, Guid('d'));
    EXPECT_EQ(d, c);
    for (FSView* view : everyView()) {
        EXPECT_EQ(Found(*view, Guid('c')), 0u);
        EXPECT_EQ(Found(*view, Guid('d')), d);
    }
    // The same inside a unit's savepoint.
    {
        IndexTransaction outer(db.common.GetStoreShared());
        ASSERT_TRUE(outer.Begin().IsSuccess());
        uint64_t e = 0;
        {
            IndexTransaction inner(db.common.GetStoreShared());
            ASSERT_TRUE(inner.Begin().IsSuccess());
            e = AddItem(writer, "/e", false, 1, 100, Guid('e'));
            EXPECT_EQ(Found(writer, Guid('e')), e);
        }
        EXPECT_EQ(Found(writer, Guid('e')), 0u);
        EXPECT_EQ(AddItem(writer, "/f", false, 1, 100, Guid('f')), e);
        EXPECT_EQ(Found(writer, Guid('f')), e);
        ASSERT_TRUE(outer.Commit().IsSuccess());
    }

    // A GUID is refused a second version whether the first is merged or not.
    for (char taken : {'a', 'd'}) {
        uint32_t node = 0, parent = 0;
        bool isNew = false;
        ASSERT_TRUE(writer.AddNode(1, 1, 100, "/again", "", "", "", "", '/', true, false, node, parent, isNew)
                        .IsSuccess());
        FSVersionItem item;
        item.versionGuid = Guid(taken);
        EXPECT_EQ(writer.AddVersionWithNodeLock(1, 1, node, parent, "", item, false, false, isNew).GetErrNo(), 1012)
            << taken;
    }

    // Merged again after the readers had learnt the unmerged versions.
    ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
    for (FSView* view : everyView()) {
        EXPECT_EQ(Found(*view, Guid('a')), a);
        EXPECT_EQ(Found(*view, Guid('b')), b);
        EXPECT_EQ(Found(*view, Guid('d')), d);
        EXPECT_EQ(Found(*view, Guid('c')), 0u);
    }
}

// GUIDs are 16 bytes of any value: one that differs from another only in a last byte, a middle
// byte or a byte of 0x80 and above is still told apart, merged into an empty GUID table and into a
// filled one, and a version without a GUID is found by none.
TEST(VersionGuidIndexTest, GuidsOfEveryByteAreFoundOnceMerged) {
    const std::vector<std::vector<std::string>> jobs = {
        {"00112233445566778899aabbccddeeff", "00112233445566778899aabbccddeefe", "80000000000000000000000000000000",
         "7fffffffffffffffffffffffffffffff"},
        {"0011223344556677ff99aabbccddeeff", "ffeeddccbbaa99887766554433221100", "00000000000000000000000000000000",
         "00000000000000010000000000000000"}};
    const auto bytesOf = [](const std::string& hex) {
        std::string bytes;
        for (size_t i = 0; i < hex.size(); i += 2) {
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return bytes;
    };
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& writer = *db.views[0];
    std::vector<std::pair<std::string, uint64_t>> added;
    int item = 0;
    for (const auto& job : jobs) {
        for (const std::string& hex : job) {
            const std::string guid = bytesOf(hex);
            added.emplace_back(guid, AddItem(writer, "/f" + std::to_string(item++), false, 1, 100, guid));
        }
        const uint64_t bare = AddItem(writer, "/f" + std::to_string(item++), false);
        ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
        // A reader opened now holds nothing unmerged: it searches the GUID table alone.
        Reader reader(dir.Path(), nullptr);
        for (const auto& [guid, version] : added) {
            EXPECT_EQ(Found(writer, guid), version);
            EXPECT_EQ(Found(reader.view, guid), version);
        }
        const auto pairs = IdxTest::MergedGuidPairs(db, kVersionGuidColumn, writer.GetVersionTable()->GetTableName());
        EXPECT_EQ(pairs.size(), added.size());
        EXPECT_TRUE(std::none_of(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.row == bare; }));
    }
}

// Thousands of GUIDs held unmerged at once, of random bytes and in pairs that differ in both
// halves, are each found as their own version by the writer and by a reader sharing its set, before
// a merge and after one while more are added; GUIDs never written are found by none.
TEST(VersionGuidIndexTest, ThousandsOfUnmergedGuidsAreEachFoundByTheirOwnVersion) {
    std::mt19937_64 random(7);
    const auto randomGuid = [&] {
        std::string guid(16, '\0');
        for (char& byte : guid) byte = static_cast<char>(random());
        return guid;
    };
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& writer = *db.views[0];
    Reader sharing(dir.Path(), writer.GetViewCache());
    std::vector<std::pair<std::string, uint64_t>> added;
    const auto addJob = [&](int items) {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        for (int i = 0; i < items; ++i) {
            std::string guid = randomGuid();
            if (i % 2 == 1) {
                guid = added.back().first;
                guid[0] = static_cast<char>(guid[0] ^ 0x40);
                guid[15] = static_cast<char>(guid[15] ^ 0x01);
            }
            added.emplace_back(guid, AddItem(writer, "/f" + std::to_string(added.size()), false, 1, 100, guid));
        }
        ASSERT_TRUE(unit.Commit().IsSuccess());
    };
    const auto expectEveryGuidFound = [&](const char* when) {
        for (FSView* view : {&writer, &sharing.view}) {
            for (const auto& [guid, version] : added) ASSERT_EQ(Found(*view, guid), version) << when;
            for (int i = 0; i < 100; ++i) EXPECT_EQ(Found(*view, randomGuid()), 0u) << when;
        }
    };

    addJob(3000);
    expectEveryGuidFound("unmerged");
    ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
    addJob(2000);
    expectEveryGuidFound("merged, then more unmerged");
}

// GUIDs an agent numbers in turn differ in a few bytes only, at the start, in the middle or at the
// end: the set still finds each by its own version as it grows through several sizes over jobs
// that are not merged, and finds none for a number not given.
TEST(VersionGuidIndexTest, GuidsNumberedInAnyPlaceAreEachFoundAsTheSetGrows) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& writer = *db.views[0];
    Reader sharing(dir.Path(), writer.GetViewCache());
    const auto numbered = [](size_t place, uint32_t number) {
        std::string guid(16, '\x5a');
        guid[place] = static_cast<char>(number & 0xff);
        guid[place == 15 ? 14 : place + 1] = static_cast<char>(number >> 8);
        return guid;
    };
    struct Case {
        size_t place;
        char mark;  // a byte of each case's own, so no two cases give one GUID
    };
    const Case cases[] = {{0, '\x01'}, {7, '\x02'}, {8, '\x03'}, {14, '\x04'}};
    constexpr uint32_t kPerCase = 2000;
    std::vector<std::pair<std::string, uint64_t>> added;
    for (const Case& c : cases) {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        for (uint32_t number = 0; number < kPerCase; ++number) {
            std::string guid = numbered(c.place, number);
            guid[c.place < 8 ? 15 : 0] = c.mark;
            added.emplace_back(guid, AddItem(writer, "/f" + std::to_string(added.size()), false, 1, 100, guid));
        }
        ASSERT_TRUE(unit.Commit().IsSuccess());
        for (FSView* view : {&writer, &sharing.view}) {
            for (const auto& [guid, version] : added) ASSERT_EQ(Found(*view, guid), version) << c.place;
            std::string absent = numbered(c.place, kPerCase);
            absent[c.place < 8 ? 15 : 0] = c.mark;
            EXPECT_EQ(Found(*view, absent), 0u) << c.place;
        }
    }
}

// The set of a job's GUIDs hands the merge each GUID's key once, with its version, sorted by key
// then version, however full the set's block is (runs of its slots that wrap past the last one
// come last, where their keys belong).
TEST(VersionGuidIndexTest, TheSetHandsTheMergeEachGuidsKeyOnceWithItsVersionInOrder) {
    std::mt19937_64 random(5);
    for (const int items : {1, 700, 3000, 5000}) {
        SCOPED_TRACE(items);
        TempDir dir;
        OpenDatabase db(dir.Path());
        FSView& writer = *db.views[0];
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        std::vector<std::pair<int64_t, int64_t>> expected;  // key, version
        uint64_t highest = 0;
        for (int i = 0; i < items; ++i) {
            std::string guid(16, '\0');
            for (char& byte : guid) byte = static_cast<char>(random());
            highest = AddItem(writer, "/f" + std::to_string(i), false, 1, 100, guid);
            expected.emplace_back(GuidKey(guid.data()), static_cast<int64_t>(highest));
        }
        std::sort(expected.begin(), expected.end());

        const std::string table = writer.GetVersionTable()->GetTableName();
        MergedGuids merged;
        ASSERT_TRUE(RowGuidSet::ReadMerged(db.Store(), kVersionGuidColumn, table, merged).IsSuccess());
        bool taken = false;
        SortedRowBatch batch;
        for (const auto& watcher : db.Store().Watchers()) {
            auto* set = dynamic_cast<RowGuidSet*>(watcher.get());
            if (set == nullptr || !set->Serves(kVersionGuidColumn) || taken) continue;
            ASSERT_TRUE(set->TakeUnmerged(db.Store(), table, merged, highest, batch, taken).IsSuccess());
        }
        ASSERT_TRUE(taken);
        std::vector<std::pair<int64_t, int64_t>> handed;
        for (const SortedRowBatch::Row& row : batch.GetRows()) {
            handed.emplace_back(static_cast<int64_t>(row.high ^ (uint64_t{1} << 63)), row.row);
        }
        EXPECT_EQ(handed, expected);
    }
}

// A job's commit merges a table's rows only once the rows above its "merged up to" id are an eighth
// of those below it (all of them when nothing is merged yet); until then they are found through the
// set, by the writer, by a reader sharing it and by a reader that reads them back from the table.
// MergeAll always merges.
TEST(VersionGuidIndexTest, ACommitMergesOnceTheUnmergedRowsAreAnEighthOfTheMerged) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& writer = *db.views[0];
    Reader sharing(dir.Path(), writer.GetViewCache());
    const std::string table = writer.GetVersionTable()->GetTableName();
    std::vector<std::pair<std::string, uint64_t>> added;
    const auto merge = [&](bool whereDue) {
        IndexTransaction unit(db.common.GetStoreShared());
        KeskError err = unit.Begin();
        if (err.IsSuccess()) err = whereDue ? RowGuidSet::MergeWhereDue(db.Store()) : RowGuidSet::MergeAll(db.Store());
        if (err.IsSuccess()) err = unit.Commit();
        return err;
    };
    struct Step {
        int versions;         // added before the merge
        bool whereDue;        // the commit's merge, or MergeAll
        uint64_t mergedUpTo;  // the "merged up to" version id after it
    };
    const Step steps[] = {
        {16, true, 16},   // nothing merged yet
        {1, true, 16},    // 1 of 16
        {1, true, 18},    // 2 of 16
        {2, true, 18},    // 2 of 18
        {1, false, 21},   // merged whatever the share
        {3, true, 24},    // 3 of 21
    };
    for (const Step& step : steps) {
        for (int i = 0; i < step.versions; ++i) {
            std::string guid = Guid('g');
            guid[0] = static_cast<char>(added.size());
            added.emplace_back(guid, AddItem(writer, "/f" + std::to_string(added.size()), false, 1, 100, guid));
        }
        ASSERT_TRUE(merge(step.whereDue).IsSuccess());
        MergedGuids merged;
        ASSERT_TRUE(RowGuidSet::ReadMerged(db.Store(), kVersionGuidColumn, table, merged).IsSuccess());
        EXPECT_EQ(merged.upTo, step.mergedUpTo) << added.size() << " versions";
        Reader alone(dir.Path(), nullptr);
        for (FSView* view : {&writer, &sharing.view, &alone.view}) {
            for (const auto& [guid, version] : added) EXPECT_EQ(Found(*view, guid), version) << added.size();
            EXPECT_EQ(Found(*view, Guid('h')), 0u);
        }
    }
}

// A reader inside a read transaction begun before a merge (its "merged up to" id is older than the
// one the shared set was cut at) still finds the versions in between, and none added since.
TEST(VersionGuidIndexTest, AReaderWhoseSnapshotPrecedesAMergeFindsTheVersionsInBetween) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& writer = *db.views[0];
    Reader reader(dir.Path(), writer.GetViewCache());
    const uint64_t a = AddItem(writer, "/a", false, 1, 100, Guid('a'));
    ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
    const uint64_t b = AddItem(writer, "/b", false, 1, 100, Guid('b'));

    ASSERT_TRUE(reader.common.GetStore()->Execute("BEGIN; SELECT count(*) FROM kept_state;").IsSuccess());
    EXPECT_EQ(Found(reader.view, Guid('b')), b);  // the snapshot begins here

    ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
    const uint64_t c = AddItem(writer, "/c", false, 1, 100, Guid('c'));
    EXPECT_EQ(Found(writer, Guid('b')), b);  // the shared set now starts above b
    EXPECT_EQ(Found(writer, Guid('c')), c);

    EXPECT_EQ(Found(reader.view, Guid('a')), a);
    EXPECT_EQ(Found(reader.view, Guid('b')), b);
    EXPECT_EQ(Found(reader.view, Guid('c')), 0u);
    ASSERT_TRUE(reader.common.GetStore()->Execute("COMMIT").IsSuccess());
    EXPECT_EQ(Found(reader.view, Guid('c')), c);
}

// A GUID table keeps each GUID's key, so every build on every host must make the key a file was
// written with: these GUIDs keep the keys they have always had. A key made from the bytes in
// another order, or with a byte above 0x7F taken as negative, misses them.
TEST(VersionGuidIndexTest, AGuidsKeyIsTheOneItWasStoredUnder) {
    const auto bytes = [](int first) {
        std::string guid;
        for (int i = 0; i < 16; ++i) guid += static_cast<char>(first + i);
        return guid;
    };
    const struct {
        const char* name;
        std::string guid;
        int64_t key;
    } cases[] = {
        {"every byte 0", std::string(16, '\0'), 0},
        {"every byte 0xFF", std::string(16, '\xff'), -324471520},
        {"bytes 0x00 to 0x0F", bytes(0x00), 159266518},
        {"bytes 0xF0 to 0xFF", bytes(0xF0), 1995480553},
        {"only its last byte set", std::string(15, '\0') + '\x01', -1532285206},
        {"text", "0123456789abcdef", -2013027193},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(GuidKey(test.guid.data()), test.key) << test.name;
    }
}

// GUIDs that differ but share their merged key (found among many random ones): each is found as
// its own version, merged or not, beside another of its key merged before or after it; a GUID of
// a written one's key that no version has is found by none.
TEST(VersionGuidIndexTest, GuidsSharingAKeyAreToldApartByTheirRows) {
    const std::vector<std::pair<std::string, std::string>> pairs = PairsSharingAKey(3, 11);
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& writer = *db.views[0];
    Reader sharing(dir.Path(), writer.GetViewCache());
    const std::string& a1 = pairs[0].first;
    const std::string& a2 = pairs[0].second;
    const std::string& b1 = pairs[1].first;
    const std::string& b2 = pairs[1].second;
    const std::string& c1 = pairs[2].first;
    const std::string& c2 = pairs[2].second;
    const uint64_t first = AddItem(writer, "/a1", false, 1, 100, a1);
    const uint64_t second = AddItem(writer, "/a2", false, 1, 100, a2);
    const uint64_t third = AddItem(writer, "/b1", false, 1, 100, b1);
    const auto expectFound = [&](const char* when, uint64_t fourth) {
        for (FSView* view : {&writer, &sharing.view}) {
            EXPECT_EQ(Found(*view, a1), first) << when;
            EXPECT_EQ(Found(*view, a2), second) << when;
            EXPECT_EQ(Found(*view, b1), third) << when;
            EXPECT_EQ(Found(*view, b2), fourth) << when;
            EXPECT_EQ(Found(*view, c1), 0u) << when;
            EXPECT_EQ(Found(*view, c2), 0u) << when;
        }
    };
    expectFound("unmerged", 0);
    ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
    expectFound("merged", 0);
    const uint64_t fourth = AddItem(writer, "/b2", false, 1, 100, b2);
    expectFound("one of a merged key unmerged", fourth);
    ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
    expectFound("merged again", fourth);
    Reader later(dir.Path(), nullptr);
    EXPECT_EQ(Found(later.view, b2), fourth);
    EXPECT_EQ(Found(later.view, c2), 0u);
}

// ---- Nodes by object GUID.

uint32_t AddNode(FSView& view, const std::string& path, const std::string& objectGuid) {
    uint32_t node = 0, parent = 0;
    bool isNew = false;
    KeskError err = view.AddNode(1, 1, 100, path, "", "", objectGuid, "", '/', true, false, node, parent, isNew);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    return node;
}

// The node id a view finds for guid, 0 for none.
uint32_t FoundNode(FSView& view, const std::string& guid) {
    NodeTableCursor* cursor = view.GetNodeTable()->SearchByObjectGuid(guid.data(), guid.size(), kCompareExact);
    EXPECT_NE(cursor->GetErrorCode(), kCursorFailed);
    const uint32_t node = cursor->IsOK() ? cursor->GetNodeId() : 0;
    EXPECT_EQ(view.NodeExists(guid.data()), node);
    return node;
}

TEST(ObjectGuidSearchTest, ANodeIsFoundBeforeAndAfterTheMergeAndNotAfterARollback) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& writer = *db.views[0];
    Reader sharing(dir.Path(), writer.GetViewCache());
    Reader alone(dir.Path(), nullptr);
    const auto everyView = [&] { return std::vector<FSView*>{&writer, &sharing.view, &alone.view}; };

    uint32_t a = 0;
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        a = AddNode(writer, "/x/a", Guid('a'));
        EXPECT_EQ(FoundNode(writer, Guid('a')), a);
        EXPECT_EQ(FoundNode(sharing.view, Guid('a')), 0u);
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    const uint32_t folder = writer.DirectoryExists("/x");
    ASSERT_NE(folder, 0u);
    EXPECT_EQ(FoundNode(writer, writer.GetNodeTable()->SearchByNodeId(folder, kCompareExact)->GetObjectGuid()), folder);
    for (FSView* view : everyView()) {
        EXPECT_EQ(FoundNode(*view, Guid('a')), a);
        EXPECT_EQ(FoundNode(*view, Guid('b')), 0u);
    }

    ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
    const uint32_t b = AddNode(writer, "/x/b", Guid('b'));
    for (FSView* view : everyView()) {
        EXPECT_EQ(FoundNode(*view, Guid('a')), a);
        EXPECT_EQ(FoundNode(*view, Guid('b')), b);
    }

    // A rolled-back node is gone; the node that takes its id is found under its own GUID.
    uint32_t c = 0;
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        c = AddNode(writer, "/x/c", Guid('c'));
        EXPECT_EQ(FoundNode(writer, Guid('c')), c);
    }
    const uint32_t d = AddNode(writer, "/x/d", Guid('d'));
    EXPECT_EQ(d, c);
    ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
    for (FSView* view : everyView()) {
        EXPECT_EQ(FoundNode(*view, Guid('c')), 0u);
        EXPECT_EQ(FoundNode(*view, Guid('d')), d);
        EXPECT_EQ(FoundNode(*view, Guid('b')), b);
    }
    // Only an exact search is served.
    EXPECT_EQ(writer.GetNodeTable()->SearchByObjectGuid(Guid('a').data(), 16, kCompareNextUp)->GetErrorCode(),
              kCursorFailed);
}

// A node written without an object GUID takes the first one an item brings: it is found by it from
// then on, whether the node was merged already or not, and whether a reader sharing the set had
// read the node before.
TEST(ObjectGuidSearchTest, ANodeGivenItsGuidLaterIsFoundByIt) {
    for (bool mergedFirst : {false, true}) {
        SCOPED_TRACE(mergedFirst ? "merged before" : "not merged");
        TempDir dir;
        OpenDatabase db(dir.Path());
        FSView& writer = *db.views[0];
        Reader sharing(dir.Path(), writer.GetViewCache());
        Reader alone(dir.Path(), nullptr);
        const uint32_t late = AddNode(writer, "/late", "");
        EXPECT_EQ(FoundNode(sharing.view, Guid('l')), 0u);  // the set has read the node
        if (mergedFirst) {
            ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
        }
        {
            IndexTransaction unit(db.common.GetStoreShared());
            ASSERT_TRUE(unit.Begin().IsSuccess());
            EXPECT_EQ(AddNode(writer, "/late", Guid('l')), late);
            EXPECT_EQ(FoundNode(writer, Guid('l')), late);
            EXPECT_EQ(FoundNode(sharing.view, Guid('l')), 0u);  // not committed
            ASSERT_TRUE(unit.Commit().IsSuccess());
        }
        for (FSView* view : {&writer, &sharing.view, &alone.view}) EXPECT_EQ(FoundNode(*view, Guid('l')), late);
        ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
        for (FSView* view : {&writer, &sharing.view, &alone.view}) EXPECT_EQ(FoundNode(*view, Guid('l')), late);
    }
}

// A job's own searches learnt its nodes while it played, in its transactions: the commit merges
// what they learnt. Two nodes of one object GUID leave the older to be found, and a node given its
// GUID after the searches read it is found by that GUID, by the writer and by a connection opened
// after the merge (which holds nothing unmerged).
TEST(ObjectGuidSearchTest, TheNodesAJobsSearchesLearntAreFoundOnceMerged) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& writer = *db.views[0];
    uint32_t older = 0, newer = 0, late = 0, plain = 0;
    {
        IndexTransaction unit(db.common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        older = AddNode(writer, "/x/older", Guid('s'));
        late = AddNode(writer, "/x/late", "");
        plain = AddNode(writer, "/x/plain", Guid('p'));
        newer = AddNode(writer, "/y/newer", Guid('s'));
        ASSERT_LT(older, newer);
        EXPECT_EQ(FoundNode(writer, Guid('s')), older);  // the searches have read every node
        EXPECT_EQ(AddNode(writer, "/x/late", Guid('l')), late);
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
    Reader after(dir.Path(), nullptr);
    for (FSView* view : {&writer, &after.view}) {
        EXPECT_EQ(FoundNode(*view, Guid('s')), older);
        EXPECT_EQ(FoundNode(*view, Guid('l')), late);
        EXPECT_EQ(FoundNode(*view, Guid('p')), plain);
        EXPECT_EQ(FoundNode(*view, Guid('q')), 0u);
    }
}

// A job's nodes are learnt as they are written, with no search by object GUID to read them: the
// merge must still hold every node of the job, whatever the set missed of them. Each case writes
// /j/a (GUID a), then the case's own rows, then /j/z (GUID z) and /j/late (GUID given later), and
// merges on the connection that wrote last; a connection opened after the merge finds each node.
TEST(ObjectGuidSearchTest, TheNodesAJobWroteAreFoundOnceMergedWhateverTheSetHeldOfThem) {
    enum class Between { kNothing, kARowWrittenAround, kAnotherSetFromThenOn, kARolledBackNode, kTheSameGuidAgain };
    const struct {
        const char* name;
        Between between;
    } cases[] = {
        {"the set held every node", Between::kNothing},
        {"a node written without telling the set", Between::kARowWrittenAround},
        {"a new set from a later connection on", Between::kAnotherSetFromThenOn},
        {"a node rolled back", Between::kARolledBackNode},
        {"a second node of one GUID", Between::kTheSameGuidAgain},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir dir;
        OpenDatabase db(dir.Path());
        FSView* writer = db.views[0].get();
        std::unique_ptr<Reader> later;  // a connection of its own, as a restart between logs makes
        IndexStore* store = &db.Store();
        const auto inUnit = [&](const std::function<void()>& write, bool commit = true) {
            IndexTransaction unit(writer == db.views[0].get() ? db.common.GetStoreShared()
                                                              : later->common.GetStoreShared());
            ASSERT_TRUE(unit.Begin().IsSuccess());
            write();
            if (commit) {
                ASSERT_TRUE(unit.Commit().IsSuccess());
            }
        };
        std::vector<std::pair<std::string, uint32_t>> expected;  // GUID -> the node found by it
        inUnit([&] { expected.emplace_back(Guid('a'), AddNode(*writer, "/j/a", Guid('a'))); });
        switch (test.between) {
            case Between::kNothing:
                break;
            case Between::kARowWrittenAround:
                inUnit([&] {
                    NodeTable& nodes = *writer->GetNodeTable();
                    NodeTableCursor* record = nodes.NewRecord();
                    record->SetParentId(writer->DirectoryExists("/j"));
                    record->SetName("around");
                    record->SetObjectGuid(Guid('r'));
                    ASSERT_EQ(nodes.AddRecord(), kAddRecordAdded);
                    expected.emplace_back(Guid('r'), record->GetNodeId());
                });
                break;
            case Between::kAnotherSetFromThenOn:
                later = std::make_unique<Reader>(dir.Path(), nullptr);
                writer = &later->view;
                store = later->common.GetStore();
                break;
            case Between::kARolledBackNode:
                inUnit([&] { AddNode(*writer, "/j/gone", Guid('g')); }, false);
                expected.emplace_back(Guid('g'), 0u);
                break;
            case Between::kTheSameGuidAgain:
                inUnit([&] { AddNode(*writer, "/k/a", Guid('a')); });
                break;
        }
        inUnit([&] {
            expected.emplace_back(Guid('z'), AddNode(*writer, "/j/z", Guid('z')));
            const uint32_t late = AddNode(*writer, "/j/late", "");
            EXPECT_EQ(AddNode(*writer, "/j/late", Guid('l')), late);
            expected.emplace_back(Guid('l'), late);
        });
        {
            IndexTransaction unit(writer == db.views[0].get() ? db.common.GetStoreShared()
                                                              : later->common.GetStoreShared());
            ASSERT_TRUE(unit.Begin().IsSuccess());
            ASSERT_TRUE(RowGuidSet::MergeAll(*store).IsSuccess());
            ASSERT_TRUE(unit.Commit().IsSuccess());
        }
        Reader after(dir.Path(), nullptr);
        for (const auto& [guid, node] : expected) EXPECT_EQ(FoundNode(after.view, guid), node) << guid[0];
        const uint32_t folder = after.view.DirectoryExists("/j");
        ASSERT_NE(folder, 0u);
        const std::string folderGuid =
            after.view.GetNodeTable()->SearchByNodeId(folder, kCompareExact)->GetObjectGuid();
        EXPECT_EQ(FoundNode(after.view, folderGuid), folder);
    }
}

// A reader sharing the set can read a node before it sees the GUID the writer's open transaction
// gave it: the writer's own searches still find the node by it, and the commit's merge must not
// take the set for the rows. Whether the shared set had read any rows before the GUID was given
// must not matter.
TEST(ObjectGuidSearchTest, ANodeGivenItsGuidWhileAReaderLearntItIsFoundOnceMerged) {
    for (const bool setReadBefore : {false, true}) {
        SCOPED_TRACE(setReadBefore ? "the set had read the rows before" : "the set had read nothing");
        TempDir dir;
        OpenDatabase db(dir.Path());
        FSView& writer = *db.views[0];
        Reader sharing(dir.Path(), writer.GetViewCache());
        if (setReadBefore) {
            EXPECT_EQ(FoundNode(sharing.view, Guid('o')), 0u);
        }
        const uint32_t late = AddNode(writer, "/late", "");
        {
            IndexTransaction unit(db.common.GetStoreShared());
            ASSERT_TRUE(unit.Begin().IsSuccess());
            EXPECT_EQ(AddNode(writer, "/late", Guid('l')), late);
            EXPECT_EQ(FoundNode(sharing.view, Guid('l')), 0u);  // reads the node as it was committed
            EXPECT_EQ(FoundNode(writer, Guid('l')), late);
            ASSERT_TRUE(unit.Commit().IsSuccess());
        }
        EXPECT_EQ(FoundNode(writer, Guid('l')), late);
        ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
        Reader after(dir.Path(), nullptr);
        for (FSView* view : {&writer, &sharing.view, &after.view}) EXPECT_EQ(FoundNode(*view, Guid('l')), late);
    }
}

// An index file made when the node table had an index on the object GUID loses it at its first
// commit, and its nodes are found as before.
TEST(ObjectGuidSearchTest, AnOlderFileLosesItsObjectGuidIndexAtTheFirstMerge) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& writer = *db.views[0];
    const uint32_t a = AddNode(writer, "/a", Guid('a'));
    const std::string table = writer.GetNodeTable()->GetTableName();
    const std::string index = table + "_by_object_guid";
    GuidLayout layout;
    ASSERT_TRUE(GuidLayout::Read(db.Store(), kObjectGuidColumn, table, layout).IsSuccess());
    ASSERT_TRUE(db.Store().Execute("CREATE INDEX " + index + " ON " + table + " (" + layout.column + ")").IsSuccess());
    ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
    int64_t left = -1;
    ASSERT_TRUE(db.Store().QueryInt("SELECT count(*) FROM sqlite_schema WHERE name = '" + index + "'", {}, left)
                    .IsSuccess());
    EXPECT_EQ(left, 0);
    EXPECT_EQ(FoundNode(writer, Guid('a')), a);
}

// ---- A job's own versions, searched as it plays them.

// Playback refuses a version whose GUID is taken, so every search inside a log's transaction must
// see every version written so far, whatever came between: in the same log or an earlier one,
// written with or without the set being told, rolled back, searched by another connection sharing
// the set. Each case writes /j/a (GUID a) and the case's own rows in one log, then /j/z (GUID z) in
// the next, and searches after each; a taken GUID is refused in both logs, and a connection opened
// after the merge finds each version (0: none).
TEST(VersionGuidIndexTest, AJobsVersionsAreFoundAsItWritesThemWhateverCameBetween) {
    enum class Between {
        kNothing,
        kAVersionWrittenAround,
        kASavepointRolledBack,
        kTheSameGuidAgain,
        kAReaderSharingTheSet,
        kAKilledLogPlayedAgain,
        kAMerge,
        kAnotherSetFromThenOn,
    };
    const struct {
        const char* name;
        Between between;
    } cases[] = {
        {"nothing", Between::kNothing},
        {"a version written without telling the set", Between::kAVersionWrittenAround},
        {"a unit's savepoint rolled back", Between::kASavepointRolledBack},
        {"a second version of one GUID", Between::kTheSameGuidAgain},
        {"a reader sharing the set searched", Between::kAReaderSharingTheSet},
        {"a killed log played again", Between::kAKilledLogPlayedAgain},
        {"a merge", Between::kAMerge},
        {"a new set from a later connection on", Between::kAnotherSetFromThenOn},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir dir;
        OpenDatabase db(dir.Path());
        FSView* writer = db.views[0].get();
        std::unique_ptr<Reader> later;  // a connection of its own, as a restart between logs makes
        Reader sharing(dir.Path(), writer->GetViewCache());
        const auto storeOf = [&] { return later ? later->common.GetStoreShared() : db.common.GetStoreShared(); };
        std::vector<std::pair<std::string, uint64_t>> expected;  // GUID -> the version found by it
        const auto expectExact = [&](const char* when) {
            for (const auto& [guid, version] : expected) EXPECT_EQ(Found(*writer, guid), version) << when << guid[0];
            EXPECT_EQ(Found(*writer, Guid('q')), 0u) << when;
        };
        const auto refused = [&](const std::string& guid) {
            const uint32_t node = AddNode(*writer, "/again", "");
            FSVersionItem item;
            item.versionGuid = guid;
            return writer->AddVersionWithNodeLock(1, 1, node, writer->DirectoryExists("/"), "", item, false, false,
                                                  false)
                       .GetErrNo() == 1012;
        };
        {
            IndexTransaction log(storeOf());
            ASSERT_TRUE(log.Begin().IsSuccess());
            expected.emplace_back(Guid('a'), AddItem(*writer, "/j/a", false, 1, 100, Guid('a')));
            expectExact("after the first");
            switch (test.between) {
                case Between::kAVersionWrittenAround: {
                    VersionTable& versions = *writer->GetVersionTable();
                    VersionTableCursor* record = versions.NewRecord();
                    record->SetNodeId(AddNode(*writer, "/j/r", ""));
                    record->SetParentId(writer->DirectoryExists("/j"));
                    record->SetBirthImage(1);
                    record->SetVersionGuid(Guid('r'));
                    ASSERT_EQ(versions.AddRecord(), kAddRecordAdded);
                    expected.emplace_back(Guid('r'), record->GetVersionId());
                    break;
                }
                case Between::kASavepointRolledBack: {
                    uint64_t gone = 0;
                    {
                        IndexTransaction unit(storeOf());
                        ASSERT_TRUE(unit.Begin().IsSuccess());
                        gone = AddItem(*writer, "/j/gone", false, 1, 100, Guid('g'));
                        EXPECT_EQ(Found(*writer, Guid('g')), gone);
                    }
                    expected.emplace_back(Guid('g'), 0u);
                    expectExact("after the rollback");
                    expected.emplace_back(Guid('h'), AddItem(*writer, "/j/h", false, 1, 100, Guid('h')));
                    EXPECT_EQ(expected.back().second, gone);  // the id is given again
                    break;
                }
                case Between::kTheSameGuidAgain:
                    EXPECT_TRUE(refused(Guid('a')));
                    break;
                case Between::kAReaderSharingTheSet:
                    EXPECT_EQ(Found(sharing.view, Guid('a')), 0u);  // not committed yet
                    expected.emplace_back(Guid('b'), AddItem(*writer, "/j/b", false, 1, 100, Guid('b')));
                    EXPECT_EQ(Found(sharing.view, Guid('b')), 0u);
                    break;
                default:
                    break;
            }
            expectExact("in the first log");
            ASSERT_TRUE(log.Commit().IsSuccess());
        }
        switch (test.between) {
            case Between::kAKilledLogPlayedAgain: {
                uint64_t first = 0;
                {
                    IndexTransaction log(storeOf());
                    ASSERT_TRUE(log.Begin().IsSuccess());
                    first = AddItem(*writer, "/j/k", false, 1, 100, Guid('k'));
                    expectExact("in the killed log");
                }
                IndexTransaction log(storeOf());
                ASSERT_TRUE(log.Begin().IsSuccess());
                expected.emplace_back(Guid('k'), AddItem(*writer, "/j/k", false, 1, 100, Guid('k')));
                EXPECT_EQ(expected.back().second, first);
                ASSERT_TRUE(log.Commit().IsSuccess());
                break;
            }
            case Between::kAMerge:
                ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
                break;
            case Between::kAnotherSetFromThenOn:
                later = std::make_unique<Reader>(dir.Path(), nullptr);
                writer = &later->view;
                break;
            default:
                break;
        }
        {
            IndexTransaction log(storeOf());
            ASSERT_TRUE(log.Begin().IsSuccess());
            expectExact("in the next log");
            expected.emplace_back(Guid('z'), AddItem(*writer, "/j/z", false, 1, 100, Guid('z')));
            expectExact("after the last");
            EXPECT_TRUE(refused(Guid('a')));
            EXPECT_TRUE(refused(Guid('z')));
            ASSERT_TRUE(log.Commit().IsSuccess());
        }
        {
            IndexTransaction unit(storeOf());
            ASSERT_TRUE(unit.Begin().IsSuccess());
            ASSERT_TRUE(RowGuidSet::MergeAll(unit.Store()).IsSuccess());
            ASSERT_TRUE(unit.Commit().IsSuccess());
        }
        Reader after(dir.Path(), nullptr);
        for (FSView* view : {writer, &sharing.view, &after.view}) {
            for (const auto& [guid, version] : expected) EXPECT_EQ(Found(*view, guid), version) << guid[0];
        }
    }
}

// ---- A file whose GUIDs were merged whole.

// Merges the rows of both GUID columns of view into tables of whole GUIDs, as index files were
// merged before the keys: "<table>_guid" (guid, row) and a "merged up to" record of its own.
void MergeWhole(OpenDatabase& db, FSView& view) {
    for (const auto& [column, table] : {std::pair{&kVersionGuidColumn, view.GetVersionTable()->GetTableName()},
                                        std::pair{&kObjectGuidColumn, view.GetNodeTable()->GetTableName()}}) {
        const std::string guids = RowGuidSet::GuidTableOf(table, true);
        const std::string row = column->row;
        GuidLayout layout;
        ASSERT_TRUE(GuidLayout::Read(db.Store(), *column, table, layout).IsSuccess());
        const std::string guid = layout.Expression(*column, table, table);
        ASSERT_TRUE(db.Store()
                        .Execute("CREATE TABLE IF NOT EXISTS " + guids + " (guid BLOB NOT NULL, " + row +
                                 " INTEGER NOT NULL, PRIMARY KEY (guid, " + row + ")) WITHOUT ROWID; INSERT OR IGNORE INTO " +
                                 guids + " SELECT " + guid + ", id FROM " + table + " WHERE length(" + guid + ") = 16")
                        .IsSuccess());
        int64_t highest = 0;
        ASSERT_TRUE(db.Store().QueryInt("SELECT max(id) FROM " + table, {}, highest).IsSuccess());
        KeptBasis basis;
        basis.maxVersion = static_cast<uint64_t>(highest);
        ASSERT_TRUE(db.Store().SetKeptState(column->wholeMergedKey + table, EncodeKeptBasis(basis)).IsSuccess());
    }
}

// Such a file answers every search as before, from the set and from its table of whole GUIDs, and
// its later commits merge into that table: it never takes a table of keys.
TEST(VersionGuidIndexTest, AFileWhoseGuidsWereMergedWholeKeepsThemAndAnswersAsBefore) {
    TempDir dir;
    std::vector<std::pair<std::string, uint64_t>> versions;
    uint32_t bare = 0;
    std::string versionTable, nodeTable;
    {
        OpenDatabase db(dir.Path());
        FSView& writer = *db.views[0];
        for (char fill : {'a', 'b', 'c'}) {
            versions.emplace_back(Guid(fill), AddItem(writer, std::string("/") + fill, false, 1, 100, Guid(fill)));
        }
        bare = AddNode(writer, "/late", "");
        MergeWhole(db, writer);
        versionTable = writer.GetVersionTable()->GetTableName();
        nodeTable = writer.GetNodeTable()->GetTableName();
    }
    Reader opened(dir.Path());
    CommonView& common = opened.common;
    FSView& view = opened.view;
    const auto expectFound = [&](const char* when) {
        Reader reader(dir.Path());
        for (FSView* each : {&view, &reader.view}) {
            for (const auto& [guid, version] : versions) EXPECT_EQ(Found(*each, guid), version) << when;
            EXPECT_EQ(Found(*each, Guid('z')), 0u) << when;
            EXPECT_EQ(FoundNode(*each, Guid('l')), bare) << when;
        }
    };
    const auto tables = [&](const std::string& table) {
        int64_t n = -1;
        EXPECT_TRUE(common.GetStore()
                        ->QueryInt("SELECT count(*) FROM sqlite_schema WHERE name = '" + table + "'", {}, n)
                        .IsSuccess());
        return n;
    };
    // The node written without an object GUID, merged already, is given one now.
    {
        IndexTransaction unit(common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        EXPECT_EQ(AddNode(view, "/late", Guid('l')), bare);
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    expectFound("as written before");
    versions.emplace_back(Guid('d'), AddItem(view, "/d", false, 1, 100, Guid('d')));
    expectFound("one more unmerged");
    {
        IndexTransaction unit(common.GetStoreShared());
        ASSERT_TRUE(unit.Begin().IsSuccess());
        ASSERT_TRUE(RowGuidSet::MergeAll(*common.GetStore()).IsSuccess());
        ASSERT_TRUE(unit.Commit().IsSuccess());
    }
    expectFound("merged again");
    for (const std::string& table : {versionTable, nodeTable}) {
        EXPECT_EQ(tables(RowGuidSet::GuidTableOf(table, true)), 1) << table;
        EXPECT_EQ(tables(RowGuidSet::GuidTableOf(table, false)), 0) << table;
    }
    int64_t whole = 0;
    ASSERT_TRUE(common.GetStore()
                    ->QueryInt("SELECT count(*) FROM " + RowGuidSet::GuidTableOf(versionTable, true), {}, whole)
                    .IsSuccess());
    EXPECT_EQ(whole, 4);
}

}  // namespace

// ---- GUIDs of one key, and rows far apart.

// A database, its writer's view and a reader sharing the writer's set.
struct SharedSet {
    TempDir dir;
    OpenDatabase db{dir.Path()};
    FSView& writer = *db.views[0];
    Reader sharing{dir.Path(), writer.GetViewCache()};
};

// Rows whose GUIDs share their merged key, written in every order and place: each GUID finds its
// own lowest row, never a row of another GUID of its key and never a rolled-back one, whether the
// rows are unmerged or merged and whoever wrote them, as every connection sees them after each
// step (the writer, a reader sharing its set, a connection with a set of its own that also writes,
// and one opened afresh). Versions and nodes alike; a node may also carry a GUID a lower node has.
TEST(GuidSetTest, RowsOfGuidsSharingAKeyAreEachFoundLowestFirst) {
    const auto pairs = PairsSharingAKey(2, 23);
    const std::string guids[] = {pairs[0].first, pairs[0].second, pairs[1].first, pairs[1].second};
    enum class Act { kAdd, kAddElsewhere, kAddRolledBack, kMerge };
    struct Step {
        Act act;
        int guid;  // of guids: 0 and 1 share a key, 2 and 3 another
    };
    const struct {
        const char* name;
        bool nodesOnly;  // a version's GUID is refused a second version
        std::vector<Step> steps;
    } cases[] = {
        {"two of a key unmerged", false, {{Act::kAdd, 0}, {Act::kAdd, 1}}},
        {"the later GUID's row first, then merged", false, {{Act::kAdd, 1}, {Act::kAdd, 0}, {Act::kMerge, 0}}},
        {"one merged, one unmerged", false, {{Act::kAdd, 0}, {Act::kMerge, 0}, {Act::kAdd, 1}, {Act::kMerge, 0}}},
        {"a rolled-back row's id taken by another of its key",
         false,
         {{Act::kAddRolledBack, 0}, {Act::kAdd, 1}, {Act::kMerge, 0}, {Act::kAdd, 0}}},
        {"another connection writes rows of both keys",
         false,
         {{Act::kAdd, 0}, {Act::kAddElsewhere, 1}, {Act::kAdd, 3}, {Act::kMerge, 0}, {Act::kAddElsewhere, 2}}},
        {"rolled back, then its key written by another connection",
         false,
         {{Act::kAdd, 2}, {Act::kAddRolledBack, 1}, {Act::kAddElsewhere, 0}, {Act::kAdd, 1}, {Act::kMerge, 0},
          {Act::kAddElsewhere, 3}}},
        {"a GUID a lower node has, another of its key between",
         true,
         {{Act::kAdd, 0}, {Act::kAdd, 1}, {Act::kAdd, 0}, {Act::kMerge, 0}, {Act::kAdd, 1}, {Act::kAddElsewhere, 0}}},
        {"a GUID again after its lower node rolled back",
         true,
         {{Act::kAddRolledBack, 0}, {Act::kAdd, 1}, {Act::kAdd, 0}, {Act::kMerge, 0}, {Act::kAdd, 0}}},
    };
    for (const bool nodes : {false, true}) {
        for (const auto& test : cases) {
            if (test.nodesOnly && !nodes) continue;
            SCOPED_TRACE(std::string(nodes ? "nodes: " : "versions: ") + test.name);
            SharedSet shared;
            auto& [dir, db, writer, sharing] = shared;
            Reader elsewhere(dir.Path(), nullptr);
            int paths = 0;
            const auto add = [&](FSView& view, const std::string& guid) -> uint64_t {
                const std::string path = "/p" + std::to_string(paths++);
                return nodes ? AddNode(view, path, guid) : AddItem(view, path, false, 1, 100, guid);
            };
            const auto find = [&](FSView& view, const std::string& guid) -> uint64_t {
                return nodes ? FoundNode(view, guid) : Found(view, guid);
            };
            add(writer, "");  // the root folder, which a rollback would take with it
            std::vector<uint64_t> rows[4];  // each GUID's committed rows
            for (size_t at = 0; at < test.steps.size(); ++at) {
                const Step& step = test.steps[at];
                SCOPED_TRACE("after step " + std::to_string(at));
                const std::string& guid = guids[step.guid];
                switch (step.act) {
                    case Act::kAdd:
                        rows[step.guid].push_back(add(writer, guid));
                        break;
                    case Act::kAddElsewhere:
                        rows[step.guid].push_back(add(elsewhere.view, guid));
                        break;
                    case Act::kAddRolledBack: {
                        IndexTransaction unit(db.common.GetStoreShared());
                        ASSERT_TRUE(unit.Begin().IsSuccess());
                        const uint64_t row = add(writer, guid);
                        const uint64_t lowest = rows[step.guid].empty() ? row : rows[step.guid].front();
                        EXPECT_EQ(find(writer, guid), lowest);
                        break;
                    }
                    case Act::kMerge:
                        ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
                        break;
                }
                Reader afresh(dir.Path(), nullptr);
                for (FSView* view : {&writer, &sharing.view, &elsewhere.view, &afresh.view}) {
                    for (int g = 0; g < 4; ++g) {
                        const uint64_t lowest = rows[g].empty() ? 0 : *std::min_element(rows[g].begin(), rows[g].end());
                        EXPECT_EQ(find(*view, guids[g]), lowest) << "GUID " << g;
                    }
                }
            }
        }
    }
}

// Row ids need not be dense: rows may lie further above the merged ones than the set's slots
// reach (2^32 ids). Each is found all the same, beside the rows below it, by the writer, a reader
// sharing its set and a connection opened afresh, before and after a merge, and the merge keeps
// each of them.
TEST(GuidSetTest, RowsFarAboveTheMergedOnesAreFound) {
    SharedSet shared;
    // named references: clang 14 cannot capture a structured binding in the lambda below
    TempDir& dir = shared.dir;
    OpenDatabase& db = shared.db;
    FSView& writer = shared.writer;
    Reader& sharing = shared.sharing;
    const std::string table = writer.GetVersionTable()->GetTableName();
    std::vector<std::pair<std::string, uint64_t>> added;
    const auto expectFound = [&](const char* when) {
        Reader afresh(dir.Path(), nullptr);
        for (FSView* view : {&writer, &sharing.view, &afresh.view}) {
            for (const auto& [guid, version] : added) EXPECT_EQ(Found(*view, guid), version) << when << " " << guid[0];
            EXPECT_EQ(Found(*view, Guid('x')), 0u) << when;
        }
    };
    added.emplace_back(Guid('a'), AddItem(writer, "/a", false, 1, 100, Guid('a')));
    EXPECT_EQ(Found(sharing.view, Guid('a')), added[0].second);  // the shared set holds /a
    // A row far above: the next versions take the ids after it.
    const uint64_t far = added[0].second + (uint64_t{1} << 32);
    ASSERT_TRUE(db.Store().Execute("INSERT INTO " + table + " (id) VALUES (" + std::to_string(far) + ")").IsSuccess());
    added.emplace_back(Guid('b'), AddItem(writer, "/b", false, 1, 100, Guid('b')));
    ASSERT_EQ(added[1].second, far + 1);
    added.emplace_back(Guid('c'), AddItem(writer, "/c", false, 1, 100, Guid('c')));
    expectFound("unmerged");
    ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
    expectFound("merged");
    added.emplace_back(Guid('d'), AddItem(writer, "/d", false, 1, 100, Guid('d')));
    expectFound("one added after the merge");
}
