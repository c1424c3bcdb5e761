#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/IndexDbFixture.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "indexdb/NamePattern.h"

namespace I2 {
namespace {

using Walk = NodeTable::NameWalk;
using Found = std::set<std::pair<uint32_t, std::string>>;

// Adds the items (folders end in '/') in one transaction: a commit per item would sync each.
void AddNodes(IdxTest::OpenDatabase& db, const std::vector<std::string>& paths) {
    IndexTransaction unit(db.common.GetStoreShared());
    ASSERT_TRUE(unit.Begin().IsSuccess());
    FSView& view = *db.views[0];
    for (const std::string& path : paths) {
        const bool isFolder = path.back() == '/';
        uint32_t node = 0, parent = 0;
        bool isNew = false;
        KeskError err = view.AddNode(1, 1, 100, isFolder ? path.substr(0, path.size() - 1) : path, "", "", "", "", '/',
                                     true, isFolder, node, parent, isNew);
        ASSERT_TRUE(err.IsSuccess()) << path << ": " << err.AsString();
    }
    ASSERT_TRUE(unit.Commit().IsSuccess());
}

Found FindNames(FSView& view, const std::string& pattern, bool caseSensitive, Walk walk) {
    Found found;
    KeskError err = view.GetNodeTable()->FindNames(
        pattern, caseSensitive, *view.GetDirectoryTable(),
        [&](uint32_t id, std::string_view name) { EXPECT_TRUE(found.emplace(id, std::string(name)).second) << id; },
        walk);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    return found;
}

// Every node row whose name the pattern matches: what each walk must find.
Found Matching(NodeTable& nodes, const std::string& pattern, bool caseSensitive) {
    const NamePattern match(pattern, caseSensitive);
    Found expected;
    for (NodeTableCursor* row = nodes.Scan(); row->IsOK(); (*row)++) {
        if (match.Matches(row->GetName())) expected.emplace(row->GetNodeId(), row->GetName());
    }
    return expected;
}

// Names sorting just before, at and just after the literal heads of the patterns, in either case,
// with bytes past ASCII; folders whose names all sort before or after a head, one empty, one deep.
const std::vector<std::string> kPaths = {
    "/d1/", "/d1/needle", "/d1/needle1", "/d1/Needle2", "/d1/NEEDLE3", "/d1/NeEdLe4", "/d1/needld", "/d1/needl",
    "/d1/needlf", "/d1/needle\xff", "/d1/nee", "/d1/ne", "/d1/a", "/d1/zzz", "/d1/needle.txt", "/d1/needle~",
    "/d1/needle[1]", "/d1/\xff\xfe", "/d1/@x", "/d1/[x", "/d2/", "/d2/a1", "/d2/b1", "/d3/", "/d3/z1", "/d3/zz",
    "/d4/", "/d5/", "/d5/needle/", "/d5/needle/needle5", "/d5/needle/Needle6", "/needle0", "/m",
};

// Each walk, in a view that counts case and one that folds it, asked under either case rule (the
// index of a view opened with other properties orders names by the rule it was made with).
TEST(NodeNameSearchTest, EveryWalkFindsExactlyTheNamesThePatternMatches) {
    const std::string patterns[] = {"needle*", "NEEDLE*", "needle", "needl?", "need*e*", "\xff*", "*e", "n*",
                                    "needle1", "needlez*", "a", "z*", "needle[*", "@*", "[*", "?eedle*", "*"};
    for (const bool viewCaseSensitive : {true, false}) {
        IdxTest::TempDir dir;
        IdxTest::OpenDatabase db(dir.Path(), {"V1"}, '/', viewCaseSensitive);
        AddNodes(db, kPaths);
        NodeTable& nodes = *db.views[0]->GetNodeTable();
        for (const bool caseSensitive : {true, false}) {
            for (const std::string& pattern : patterns) {
                SCOPED_TRACE(pattern + (viewCaseSensitive ? " in a case-sensitive view" : " in a case-folding view") +
                             (caseSensitive ? ", counting case" : ", folding case"));
                const Found expected = Matching(nodes, pattern, caseSensitive);
                for (const Walk walk : {Walk::kWhole, Walk::kByFolder, Walk::kChosen}) {
                    EXPECT_EQ(FindNames(*db.views[0], pattern, caseSensitive, walk), expected) << static_cast<int>(walk);
                }
            }
        }
    }
}

// '?' stands for one character of a name, however many bytes of UTF-8 it takes, wherever it
// stands (after a '*' too); bytes that are not UTF-8 count one each.
TEST(NodeNameSearchTest, AQuestionMarkMatchesOneCharacterNotOneByte) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"caf?", "caf\xC3\xA9", true},        {"caf??", "caf\xC3\xA9", false},
        {"?", "\xE2\x82\xAC", true},          {"??", "\xE2\x82\xAC", false},
        {"?", "\xF0\x9F\x98\x80", true},      {"?x", "\xC3\xA9x", true},
        {"*?", "\xC3\xA9", true},              {"*??", "\xC3\xA9", false},
        {"*??", "a\xC3\xA9", true},            {"*???", "a\xC3\xA9", false},
        {"*?b", "\xC3\xA9\xC3\xA9" "b", true},   {"*?\xC3\xA9", "x\xC3\xA9\xC3\xA9", true},
        {"c?f?", "c\xC3\xA4" "f\xC3\xA9", true}, {"*\xC3\xA9", "caf\xC3\xA9", true},
        {"?", "\xFF", true},                    {"??", "\xA9\xA9", true},
        {"?", "ab", false},                     {"a?c", "abc", true},
    };
    for (const Case& c : cases) {
        for (const bool caseSensitive : {true, false}) {
            EXPECT_EQ(NamePattern(c.pattern, caseSensitive).Matches(c.name), c.matches)
                << c.pattern << " against " << c.name << (caseSensitive ? ", counting case" : ", folding case");
        }
    }
}

// Past a few thousand nodes the walk is chosen from a sample of the folders' sizes: folders of a
// hundred names (walked folder by folder) and of two (walked whole) find the same names.
TEST(NodeNameSearchTest, TheChosenWalkFindsWhatTheWholeWalkFinds) {
    for (const size_t perFolder : {100, 2}) {
        IdxTest::TempDir dir;
        IdxTest::OpenDatabase db(dir.Path());
        std::vector<std::string> paths;
        for (size_t i = 0; paths.size() < 4200; ++i) {
            const std::string folder = "/f" + std::to_string(i) + "/";
            paths.push_back(folder);
            for (size_t j = 0; j < perFolder; ++j) {
                const size_t k = i * perFolder + j;
                paths.push_back(folder + (k % 37 == 5 ? "needle" : "g") + std::to_string(k));
            }
        }
        AddNodes(db, paths);
        NodeTable& nodes = *db.views[0]->GetNodeTable();
        for (const std::string pattern : {"needle*", "g1*", "needle5", "f*"}) {
            SCOPED_TRACE(pattern + " in folders of " + std::to_string(perFolder));
            const Found expected = Matching(nodes, pattern, true);
            EXPECT_FALSE(expected.empty());
            EXPECT_EQ(FindNames(*db.views[0], pattern, true, Walk::kChosen), expected);
        }
    }
}

}  // namespace
}  // namespace I2
