// A node's object GUID reads back as it was written, and a search by it finds the node, whether the
// node table stores the GUIDs that its nodes' paths give as nothing (tables made now) or every GUID
// whole (tables made before): for GUIDs of the path, of any other origin and none, in views that
// fold case or not, with either delimiter, before and after a merge, and from a connection that
// opened the view with other properties than the writer's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/KeskMD5.h"
#include "indexdb/NodeObjectGuids.h"
#include "indexdb/VersionGuids.h"
#include "support/IndexDbFixture.h"

namespace {

using namespace I2;
using IdxTest::OpenDatabase;
using IdxTest::TempDir;


struct View {
    const char* name;
    char delimiter;
    bool caseSensitive;
};

struct Node {
    const char* path;
    // The GUID given: the one its path gives (as the view folds case), another, or none.
    enum Origin { kOfPath, kOther, kNone } origin;
    bool isFolder = false;
};

// What a node stores: no bytes for a GUID its path gives, the GUID, or one byte for none.
int StoredLength(Node::Origin origin, bool madeBefore) {
    if (madeBefore) return origin == Node::kNone ? 0 : 16;
    return origin == Node::kOfPath ? 0 : origin == Node::kOther ? 16 : 1;
}

std::string GuidOf(const Node& node, const View& view, int index) {
    switch (node.origin) {
        case Node::kOfPath:
            return PathGuidBytes(node.path, !view.caseSensitive, view.delimiter);
        case Node::kOther:
            return std::string(15, 'g') + static_cast<char>('a' + index);
        case Node::kNone:
            break;
    }
    return std::string();
}

// The node id a view finds for guid, 0 for none.
uint32_t FoundNode(FSView& view, const std::string& guid) {
    NodeTableCursor* cursor = view.GetNodeTable()->SearchByObjectGuid(guid.data(), guid.size(), kCompareExact);
    EXPECT_NE(cursor->GetErrorCode(), kCursorFailed);
    return cursor->IsOK() ? cursor->GetNodeId() : 0;
}

TEST(NodeObjectGuidTest, AGuidReadsAsWrittenAndFindsItsNodeInEitherLayout) {
    const std::vector<View> views = {{"slash, case kept", '/', true}, {"backslash, case folded", '\\', false}};
    for (const View& props : views) {
        const std::string d(1, props.delimiter);
        // Strings that outlive the table of cases below.
        const std::string folder = d + "Docs";
        const std::string file = folder + d + "Report.TXT";
        const std::string nested = folder + d + "Sub" + d + "deep.c";
        const std::string other = folder + d + "moved";
        const std::string bare = d + "bare";
        const std::string trailing = folder + d + "Sub" + d;
        const std::vector<Node> nodes = {{folder.c_str(), Node::kOfPath, true},
                                         {file.c_str(), Node::kOfPath},
                                         {nested.c_str(), Node::kOfPath},
                                         {other.c_str(), Node::kOther},
                                         {bare.c_str(), Node::kNone},
                                         {trailing.c_str(), Node::kOfPath, true}};
        for (bool madeBefore : {false, true}) {
            SCOPED_TRACE(std::string(props.name) + (madeBefore ? ", a table made before" : ", a table made now"));
            TempDir dir;
            OpenDatabase db(dir.Path(), {"V1"}, props.delimiter, props.caseSensitive);
            FSView& writer = *db.views[0];
            NodeTable& table = *writer.GetNodeTable();
            if (madeBefore) {
                ASSERT_TRUE(db.Store()
                                .Execute("ALTER TABLE " + table.GetTableName() + " RENAME COLUMN " +
                                         NodeGuidColumnName({props.delimiter, !props.caseSensitive}) +
                                         " TO object_guid")
                                .IsSuccess());
                // Opened again, the view takes the table's layout anew.
                ASSERT_TRUE(writer.close().IsSuccess());
                ASSERT_TRUE(writer.open(dir.Path() + "/V1/C1", DbViewProps(props.caseSensitive, props.delimiter, false),
                                        1, nullptr)
                                .IsSuccess());
            }
            GuidLayout layout;
            ASSERT_TRUE(GuidLayout::Read(db.Store(), kObjectGuidColumn, table.GetTableName(), layout).IsSuccess());
            EXPECT_EQ(layout.derived, !madeBefore);

            std::vector<uint32_t> ids;
            {
                IndexTransaction unit(db.common.GetStoreShared());
                ASSERT_TRUE(unit.Begin().IsSuccess());
                for (size_t i = 0; i < nodes.size(); ++i) {
                    uint32_t node = 0, parent = 0;
                    bool isNew = false;
                    KeskError err = writer.AddNode(1, 1, 100, nodes[i].path, "", "", GuidOf(nodes[i], props, int(i)), "",
                                                   props.delimiter, props.caseSensitive, nodes[i].isFolder, node,
                                                   parent, isNew);
                    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
                    ids.push_back(node);
                }
                ASSERT_TRUE(unit.Commit().IsSuccess());
            }
            // A reader opened with the default properties (slash, case kept) derives as the table does.
            IdxTest::OpenedView reader(dir.Path());
            const auto expectEveryNode = [&](const char* when) {
                for (size_t i = 0; i < nodes.size(); ++i) {
                    SCOPED_TRACE(std::string(when) + ": " + nodes[i].path);
                    const std::string guid = GuidOf(nodes[i], props, int(i));
                    for (FSView* view : {&writer, &reader.view}) {
                        NodeTableCursor* row = view->GetNodeTable()->SearchByNodeId(ids[i], kCompareExact);
                        ASSERT_TRUE(row->IsOK());
                        EXPECT_EQ(row->HasObjectGuid(), !guid.empty());
                        EXPECT_EQ(row->GetObjectGuid(), guid);
                        if (!guid.empty()) {
                            EXPECT_EQ(FoundNode(*view, guid), ids[i]);
                        }
                    }
                    int64_t length = -1;
                    ASSERT_TRUE(db.Store()
                                    .QueryInt("SELECT length(" + layout.column + ") FROM " + table.GetTableName() +
                                                  " WHERE id = ?1",
                                              {static_cast<int64_t>(ids[i])}, length)
                                    .IsSuccess());
                    EXPECT_EQ(length, StoredLength(nodes[i].origin, madeBefore));
                }
                // A path's GUID that no node has, and the GUID of a path in another case, find none.
                EXPECT_EQ(FoundNode(writer, PathGuidBytes(d + "Docs" + d + "none", !props.caseSensitive, props.delimiter)),
                          0u);
                if (props.caseSensitive) {
                    EXPECT_EQ(FoundNode(writer, PathGuidBytes(d + "docs", false, props.delimiter)), 0u);
                }
            };
            expectEveryNode("unmerged");
            ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
            expectEveryNode("merged");
            IdxTest::OpenedView later(dir.Path());
            EXPECT_EQ(FoundNode(later.view, GuidOf(nodes[1], props, 1)), ids[1]);
        }
    }
}

// A node written without a GUID and given its path's GUID later stores it as derived from then on,
// and is found by it; a node's parent and name written anew with a GUID keep the GUID exact.
TEST(NodeObjectGuidTest, AGuidGivenLaterIsStoredAgainstThePath) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& writer = *db.views[0];
    uint32_t node = 0, parent = 0;
    bool isNew = false;
    ASSERT_TRUE(writer.AddNode(1, 1, 100, "/a/late", "", "", "", "", '/', true, false, node, parent, isNew).IsSuccess());
    const std::string guid = PathGuidBytes("/a/late", false, '/');
    EXPECT_EQ(FoundNode(writer, guid), 0u);
    ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
    uint32_t again = 0;
    ASSERT_TRUE(writer.AddNode(1, 1, 100, "/a/late", "", "", guid, "", '/', true, false, again, parent, isNew).IsSuccess());
    EXPECT_EQ(again, node);
    EXPECT_EQ(FoundNode(writer, guid), node);
    NodeTable& table = *writer.GetNodeTable();
    int64_t length = -1;
    GuidLayout layout;
    ASSERT_TRUE(GuidLayout::Read(db.Store(), kObjectGuidColumn, table.GetTableName(), layout).IsSuccess());
    ASSERT_TRUE(db.Store()
                    .QueryInt("SELECT length(" + layout.column + ") FROM " + table.GetTableName() + " WHERE id = ?1",
                              {static_cast<int64_t>(node)}, length)
                    .IsSuccess());
    EXPECT_EQ(length, 0);
    ASSERT_TRUE(IdxTest::MergeGuids(db).IsSuccess());
    IdxTest::OpenedView reader(dir.Path());
    EXPECT_EQ(FoundNode(reader.view, guid), node);
    EXPECT_EQ(reader.view.GetNodeTable()->SearchByNodeId(node, kCompareExact)->GetObjectGuid(), guid);

    // A cursor that changes a node's name keeps the GUID it read, now stored whole.
    NodeTableCursor* row = table.SearchByNodeId(node, kCompareExact);
    ASSERT_TRUE(row->IsOK());
    row->SetName("renamed");
    ASSERT_EQ(row->UpdateRecord(), 0) << table.GetLastError().AsString();
    EXPECT_EQ(table.SearchByNodeId(node, kCompareExact)->GetObjectGuid(), guid);
    EXPECT_EQ(FoundNode(writer, guid), node);
}

// A thread keeps the last path it hashed: a path asked after another, or again, or in another
// case, still gets its own digest, whether asked whole or as a folder and a name.
TEST(NodeObjectGuidTest, EachPathGetsItsOwnDigestWhateverWasAskedBefore) {
    struct Case {
        const char* path;
        const char* folder;  // nullptr: a root, named by its path
        const char* name;
        NodeGuidRule rule;
        const char* hashed;  // the text the GUID is the MD5 of
    };
    const Case cases[] = {
        {"/a/b", "/a", "b", {'/', false}, "/a/b"},
        {"/a/c", "/a", "c", {'/', false}, "/a/c"},
        {"/a/b", "/a", "b", {'/', false}, "/a/b"},
        {"/A/B", "/A", "B", {'/', false}, "/A/B"},
        {"/A/B", "/A", "B", {'/', true}, "/a/b"},
        {"/a/b/", "/a", "b", {'/', false}, "/a/b"},
        {"/x", "/", "x", {'/', false}, "/x"},
        {"/", nullptr, "/", {'/', false}, "/"},
        {"C:\\D\\e", "C:\\D", "e", {'\\', true}, "c:\\d\\e"},
        {"/a/c", "/a", "c", {'/', false}, "/a/c"},
    };
    for (const Case& c : cases) {
        const KeskMD5::Digest digest = KeskMD5::Of(c.hashed);
        const std::string expected(reinterpret_cast<const char*>(digest.data()), digest.size());
        EXPECT_EQ(PathGuidBytes(c.path, c.rule.foldCase, c.rule.delimiter), expected) << c.path;
        EXPECT_EQ(DerivedNodeGuid(c.rule, c.folder == nullptr, c.folder == nullptr ? "" : c.folder, c.name), expected)
            << c.path;
        EXPECT_EQ(PathGuidBytes(c.path, c.rule.foldCase, c.rule.delimiter), expected) << c.path << " again";
    }
}

// A folder and a name whose path has the length of the path hashed last, but other text or another
// split, get their own path's digest; the same text reached through a folder that ends with the
// delimiter gets the same digest.
TEST(NodeObjectGuidTest, AFolderAndNameGetTheirOwnPathsDigestAfterAPathOfTheSameLength) {
    struct Case {
        const char* hashedBefore;
        const char* folder;
        const char* name;
        const char* path;  // the text the GUID is the MD5 of
    };
    const Case cases[] = {
        {"/a/bc", "/ab", "c", "/ab/c"},
        {"/ab/c", "/a", "bc", "/a/bc"},
        {"/a-bc", "/a", "bc", "/a/bc"},
        {"/a/bc", "/a", "bd", "/a/bd"},
        {"/b/bc", "/a", "bc", "/a/bc"},
        {"/a/bc", "/a/", "bc", "/a/bc"},
    };
    for (const Case& c : cases) {
        const KeskMD5::Digest digest = KeskMD5::Of(c.path);
        const std::string expected(reinterpret_cast<const char*>(digest.data()), digest.size());
        (void)PathGuidBytes(c.hashedBefore, false, '/');  // only leaves its path as the last one hashed
        EXPECT_EQ(DerivedNodeGuid(NodeGuidRule{}, false, c.folder, c.name), expected)
            << c.hashedBefore << " then " << c.folder << " and " << c.name;
    }
}

}  // namespace
