// View-link items completed from their targets through the internal find, long-path items and
// the encoded sync paths, over an index built by playback.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/IdxUtils.h"
#include "core/BrowseRoad.h"
#include "core/IdxUnixFSApp.h"
#include "core/VersionFilters.h"
#include "core/WorkerAppMaker.h"
#include "framework/BrowseResponseHandler.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/IdxMetadataMessages.h"
#include "requests/Requests.h"
#include "results/FSAppResponseFormatter.h"
#include "results/SessionCacheManager.h"
#include "support/PlayedIndex.h"
#include "support/PlayedIndexSuite.h"

namespace I2 {
namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseRequest;
using IdxMetadata::IdxMetaData;
using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;

constexpr uint32_t kUnixAppType = 29;
// The bit that makes an item a view link. Link text alone does not: /docs/s.txt and /top.txt carry
// text without this bit and serve the sync path cases.
constexpr int64_t kViewLinkFlag = 0x10;
constexpr const char* kSession = "S1";
// The fetch runs in a session of its own, named after the request's session with a suffix. The
// tests check this name and close its cache when they finish.
constexpr const char* kFetchSession = "S1_browseViewLinkFetch";

PlayedItem Item(const std::string& path, int64_t size = 1000) {
    PlayedItem item;
    item.path = path;
    item.size = size;
    return item;
}

// Both links lead to the same folder, one written with a trailing slash and one without, so the
// requests must show that the two are asked for as the same path.
PlayedJob Job() {
    PlayedJob job;
    PlayedItem root = Item("/", 0);
    root.folder = true;
    root.securityText = "S-1-5-32-544:A:rwx";
    PlayedItem docs = Item("/docs", 0);
    docs.folder = true;
    PlayedItem link = Item("/vlink", 0);
    link.extraFlags = kViewLinkFlag;
    link.viewLinkText = "/docs/";
    PlayedItem other = Item("/vlink2", 0);
    other.extraFlags = kViewLinkFlag;
    other.viewLinkText = "/docs";
    PlayedItem longPath = Item("/LONG~1");
    longPath.extraFlags = VersionFlags::kLongPath;
    longPath.longPath = "/a very long folder name/and a file";
    PlayedItem synced = Item("/docs/s.txt");
    synced.viewLinkText = "\\\\server\\share\\s.txt";
    PlayedItem top = Item("/top.txt");
    top.viewLinkText = "T1";
    // The display name gives this item a metadata record that holds no link, which is a different
    // case from a.txt, which has no record at all.
    PlayedItem noLink = Item("/docs/shown.txt");
    noLink.displayName = "Shown";
    PlayedItem bare = Item("/docs/a.txt", 1000);
    bare.otherAgent = true;  // no metadata: the Unix agent writes some for every item
    job.items = {root, docs, bare, Item("/docs/b.txt", 500), link, other, longPath, synced, top, noLink};
    return job;
}

// What the find on the link's target answers, and the requests it was asked.
struct TargetAnswer {
    // Makes the operation answer with an error in place of the item.
    bool fail = false;
    BrowseData item;
    std::vector<BrowseRequest> requests;
};
// The application is created through a plain function pointer, which cannot carry the test object
// along, so the answer is reached through this global. It is valid only between SetUp and
// TearDown.
TargetAnswer* g_answer = nullptr;

// The application the browse worker runs the internal find on: its operation answers the
// target's item as the find will once it is built, and records the request.
class LinkTargetApp : public IdxUnixFSApp {
public:
    bool IsCrossComponentBrowse(BrowseRequest*) override { return false; }
    KeskError ProcessBrowseRequest(BrowseRequest& request, BrowseResponseHandler* handler) override {
        // Recorded before the failure is decided, so a request that is answered with an error is
        // kept too.
        g_answer->requests.push_back(request);
        if (g_answer->fail) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The target is gone");
        return handler->HandleDataQueryResult("link", g_answer->item);
    }
};

// Has the signature that SetAppMakerForTests expects and passes on the application type it is
// asked for.
IdxCTreeApp* MakeLinkTargetApp(unsigned long appType) {
    auto* app = new LinkTargetApp();
    app->setAppType(appType);
    return app;
}

// A formatter that shows its index-server client.
class ClientFormatter : public FSAppResponseFormatter {
public:
    using FSAppResponseFormatter::FSAppResponseFormatter;
    // Null until a link item has set up a client successfully.
    const IdxSrvClient* Client() const { return m_idxSrvClient; }
};

class FSAppResponseViewLinksTest : public IdxTest::PlayedIndexSuite {
protected:
    static void SetUpTestSuite() { PlaySuiteIndex(kUnixAppType, "view-links", {Job()}); }
    void SetUp() override {
        PlayedIndexSuite::SetUp();
        // A failed ASSERT in the base only returns from the base's SetUp, so it has to be checked
        // here before the rest is prepared.
        if (HasFatalFailure()) return;
        m_request = IdxTest::RequestBuilder().View("SmartContent", "1").Path("/").Get();
        // This id is the one from which the name of the fetch session is formed.
        m_request.edit(BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, kSession);
        m_request.edit(BrowseRequest::kTarget)
            .edit(databrowse::IndexTargetInfo::kIndexTarget)
            .set(databrowse::IndexTarget::kApplicationType, kUnixAppType);
        // Set before the application maker is installed, because the applications it creates read
        // the answer through this pointer.
        g_answer = &m_answer;
        SetAppMakerForTests(&MakeLinkTargetApp);
    }
    void TearDown() override {
        // The maker is taken out before the pointer is cleared, so no further application of this
        // kind is created once its answer is gone. Closing the fetch session afterwards keeps its
        // cache from reaching the next test.
        SetAppMakerForTests(nullptr);
        g_answer = nullptr;
        (void)CloseCacheForSession(kFetchSession);
    }


    VersionFilters_t m_filters;
    BrowseRequest m_request;
    TargetAnswer m_answer;
};

TEST_F(FSAppResponseViewLinksTest, AViewLinkGetsItsTargetsPropertiesThroughTheInternalFind) {
    // The target's item as this index gives it, with link properties of its own.
    FSAppResponseFormatter plain('/', m_filters, &m_request);
    // The answer is formed from the same index, so the times and sizes compared below are those of
    // the real target and not invented ones.
    ASSERT_TRUE(plain.FormResponseItem(m_view, Newest("/docs"), m_answer.item).IsSuccess());
    // The index gives no such value for the link, so a disk of 3 in the result can only come from
    // the answer.
    m_answer.item.edit(BrowseData::kAdvanced)
        .edit(BrowseDataAdvanced::kMetadata)
        .edit(IdxMetaData::kVmInfo)
        .set(IdxMetadata::VmMetadata::kDisk, 3);
    const int64_t targetSize = m_answer.item.get(BrowseData::kSize);
    // The links are played with size 0, so with a target size of 0 the comparisons below could not
    // tell a completed item from an untouched one.
    ASSERT_GT(targetSize, 0);
    std::string servedBefore;
    ASSERT_EQ(m_request.serialize(servedBefore, false), 0);

    ClientFormatter formatter('/', m_filters, &m_request);
    const IdxSrvClient* firstClient = nullptr;
    // The first link comes again at the end, to see whether a target that was already fetched is
    // asked for once more.
    for (const char* path : {"/vlink", "/vlink2", "/vlink"}) {
        SCOPED_TRACE(path);
        BrowseData link;
        KeskError err = formatter.FormResponseItem(m_view, Newest(path), link);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(link.get(BrowseData::kMtime), m_answer.item.get(BrowseData::kMtime));
        EXPECT_EQ(link.get(BrowseData::kSize), targetSize);
        const auto metadata = link.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kMetadata);
        EXPECT_EQ(metadata.get(IdxMetaData::kIndexing).get(IdxMetadata::IndexingMetadata::kSize), targetSize);
        EXPECT_EQ(metadata.get(IdxMetaData::kVmInfo).get(IdxMetadata::VmMetadata::kDisk), 3);
        // One client serves every link item of the formatter.
        ASSERT_NE(formatter.Client(), nullptr);
        // The client of the first round is remembered, and the later rounds must show the same
        // pointer.
        if (firstClient == nullptr) firstClient = formatter.Client();
        EXPECT_EQ(formatter.Client(), firstClient);
    }

    // Three items and three requests: the answer for a target is not kept between items, only the
    // client is.
    ASSERT_EQ(m_answer.requests.size(), 3u);
    for (const BrowseRequest& asked : m_answer.requests) {
        EXPECT_EQ(asked.get(BrowseRequest::kSession).get(databrowse::BrowseSession::kSid), kFetchSession);
        EXPECT_EQ(asked.get(BrowseRequest::kOpType), 0);
        EXPECT_EQ(asked.get(BrowseRequest::kOptions).get(databrowse::BrowseOptions::kFind), 1);
        EXPECT_EQ(asked.get(BrowseRequest::kAdvancedConfig).get(databrowse::BrowseAdvancedConfig::kView), "default");
        const auto target = asked.get(BrowseRequest::kTarget).get(databrowse::IndexTargetInfo::kIndexTarget);
        EXPECT_EQ(target.get(databrowse::IndexTarget::kWorkerId), kFetchSession);
        EXPECT_EQ(target.get(databrowse::IndexTarget::kFlags).get(databrowse::RequestMode::kRestore), 0);
        const auto paths = asked.get(BrowseRequest::kPaths);
        ASSERT_EQ(paths.size(), 1u);
        // The links were stored as "/docs/" and "/docs", so the trailing slash is taken off before
        // the target is asked for.
        EXPECT_EQ(paths[0].get(databrowse::BrowsePath::kPath), "/docs");
        const auto queries = asked.get(BrowseRequest::kQueries);
        ASSERT_EQ(queries.size(), 1u);
        EXPECT_EQ(queries[0].get(databrowse::Query::kKind), 0);
        const auto criteria = queries[0].get(databrowse::Query::kCriteria);
        ASSERT_EQ(criteria.size(), 1u);
        EXPECT_EQ(criteria[0].get(databrowse::Criteria::kValue).get(databrowse::FilteredBrowseCriteriaValue::kField), 0);
        // The one criterion puts "*" on field 0, so the path alone selects the item.
        EXPECT_EQ(criteria[0].get(databrowse::Criteria::kValue).get(databrowse::FilteredBrowseCriteriaValue::kValues),
                  std::vector<std::string>{"*"});
        // The count is the largest signed 32-bit number.
        EXPECT_EQ(queries[0].get(databrowse::Query::kDataParam).get(databrowse::DataParam::kPaging).get(
                      databrowse::BrowsePaging::kCount),
                  2147483647);
    }
    // The formatter's own request is as it was.
    std::string servedAfter;
    ASSERT_EQ(m_request.serialize(servedAfter, false), 0);
    // The fetch differs from the served request in session, view, paths and queries, so it must be
    // built on a copy. Writing to the original would change how the items after this one are
    // answered.
    EXPECT_EQ(servedAfter, servedBefore);
}

TEST_F(FSAppResponseViewLinksTest, AFailedFetchFailsTheItemAndAFailedClientIsNotKept) {
    m_answer.fail = true;
    ClientFormatter formatter('/', m_filters, &m_request);
    BrowseData link;
    KeskError err = formatter.FormResponseItem(m_view, Newest("/vlink"), link);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("Received error Response ["), std::string::npos) << err.AsString();
    // The client itself was set up and only its request failed, so it stays for the next item.
    EXPECT_NE(formatter.Client(), nullptr);

    // A client whose initialisation failed is not kept: the next item tries again.
    m_answer.fail = false;
    // Changes the request that the formatter already holds by pointer, so a formatter made earlier
    // sees the new server name as well.
    auto server = [this](const std::string& name) {
        m_request.edit(BrowseRequest::kTarget)
            .edit(databrowse::IndexTargetInfo::kIndexTarget)
            .set(databrowse::IndexTarget::kIndexServer, name);
    };
    server("nowhere");
    ClientFormatter fresh('/', m_filters, &m_request);
    BrowseData unreachable;
    err = fresh.FormResponseItem(m_view, Newest("/vlink"), unreachable);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("Index server [nowhere] is not known"), std::string::npos) << err.AsString();
    // Had the failed client been kept, the next item would find one that was never initialised and
    // would not try again.
    EXPECT_EQ(fresh.Client(), nullptr);
    server("");
    BrowseData reached;
    // The same formatter as before: only the request has changed, and this time the client is set
    // up.
    err = fresh.FormResponseItem(m_view, Newest("/vlink"), reached);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_NE(fresh.Client(), nullptr);
}

// The long path needs both the flag on the row and a metadata record. Without the flag the item
// gets its display path only, and with the flag but no record the call fails with 2.
TEST_F(FSAppResponseViewLinksTest, LongPathItemsGiveTheStoredLongPathAndTheIndexPath) {
    struct Case {
        const char* name;
        const char* path;
        std::function<void(VersionTableCursor&)> change;  // null: the row as stored
        int errNo;
        bool hasPath;
        std::string itemPath;
        std::string displayPath;
    };
    const Case cases[] = {
        {"long path kept", "/LONG~1", nullptr, 0, true, "/a very long folder name/and a file", "/LONG~1"},
        {"flag clear", "/LONG~1", [](VersionTableCursor& c) { c.SetFlags(c.GetFlags() & ~VersionFlags::kLongPath); }, 0,
         false, "", "/LONG~1"},
        {"no long path", "/docs/a.txt", nullptr, 0, false, "", "/docs/a.txt"},
        {"flag without metadata", "/docs/a.txt", [](VersionTableCursor& c) { c.SetFlags(c.GetFlags() | VersionFlags::kLongPath); },
         2, false, "", ""},
        {"parent unknown", "/docs/a.txt", [](VersionTableCursor& c) { c.SetParentId(99999); }, 2, false, "", ""},
    };
    FSAppResponseFormatter formatter('/', m_filters, &m_request);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionTableCursor& cursor = Newest(c.path);
        if (c.change) c.change(cursor);
        BrowseData item;
        KeskError err = formatter.FormRespItemForTranslateLongPaths(m_view, cursor, item);
        EXPECT_EQ(err.GetErrNo(), c.errNo) << err.AsString();
        // Reading an unset path gives an empty string, so its presence is checked separately from
        // its value.
        EXPECT_EQ(item.has(BrowseData::kPath), c.hasPath);
        EXPECT_EQ(item.get(BrowseData::kPath), c.itemPath);
        EXPECT_EQ(item.get(BrowseData::kDisplayPath), c.displayPath);
        // The item is formed for path translation alone, so the name stays unset in the successful
        // cases too.
        EXPECT_FALSE(item.has(BrowseData::kName));
    }
}

TEST_F(FSAppResponseViewLinksTest, SyncPathsPairTheIndexPathWithTheLinkRecord) {
    struct Case {
        const char* name;
        const char* path;
        std::function<void(VersionTableCursor&)> change;
        int errNo;
        std::vector<std::pair<std::string, std::string>> added;  // link name, target name
        std::string text;
    };
    // The name stored for the root is read from the index, because the entry at the top consists
    // of that name alone, with no parent path in front.
    std::string rootName;
    ASSERT_TRUE(m_view->GetName(Newest("/").GetNameId(), rootName).IsSuccess());
    // The link side is the parent's path, a separator and the name: "/docs" and "s.txt" give
    // "/docs/s.txt". Under the root the separator is not doubled, so "top.txt" gives "/top.txt".
    // With a metadata record but no link in it an entry is still added, with an empty target,
    // while a row without a record adds none.
    const Case cases[] = {
        {"under a folder", "/docs/s.txt", nullptr, 0, {{"/docs/s.txt", "\\\\server\\share\\s.txt"}}, ""},
        {"under the root", "/top.txt", nullptr, 0, {{"/top.txt", "T1"}}, ""},
        {"at the top", "/", nullptr, 0, {{rootName, ""}}, ""},
        {"metadata without a link record", "/docs/shown.txt", nullptr, 0, {{"/docs/shown.txt", ""}}, ""},
        {"no metadata", "/docs/a.txt", nullptr, 0, {}, ""},
        {"name unknown", "/docs/s.txt", [](VersionTableCursor& c) { c.SetNameId(999999); }, 1001, {},
         "Failed to fetch moniker file name while encoding sync paths."},
        {"parent unknown", "/docs/s.txt", [](VersionTableCursor& c) { c.SetParentId(99999); }, 1001, {},
         "Failed to find path for directory node [99999]."},
    };
    FSAppResponseFormatter formatter('/', m_filters, &m_request);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionTableCursor& cursor = Newest(c.path);
        if (c.change) c.change(cursor);
        databrowse::SyncEncodedPaths paths;
        // An entry is already in the list, to show that the call appends to it and that a failure
        // leaves it as it was.
        paths.edit(databrowse::SyncEncodedPaths::kPaths).add().set(databrowse::SyncPath::kLink, "earlier");
        KeskError err = formatter.GenerateEncodedSyncPaths(m_view, cursor, paths);
        EXPECT_EQ(err.GetErrNo(), c.errNo) << err.AsString();
        // Only the failing cases name a text; for the others the error number is enough.
        if (!c.text.empty()) {
            EXPECT_EQ(err.GetText(), c.text);
        }
        const auto list = paths.get(databrowse::SyncEncodedPaths::kPaths);
        // Must hold before the entries are read by index: the earlier one is at 0, and those added
        // by the call follow from 1.
        ASSERT_EQ(list.size(), 1 + c.added.size());
        EXPECT_EQ(list[0].get(databrowse::SyncPath::kLink), "earlier");
        for (size_t i = 0; i < c.added.size(); ++i) {
            EXPECT_EQ(list[i + 1].get(databrowse::SyncPath::kLink), c.added[i].first);
            EXPECT_EQ(list[i + 1].get(databrowse::SyncPath::kTarget), c.added[i].second);
        }
    }
}

}  // namespace
}  // namespace I2
