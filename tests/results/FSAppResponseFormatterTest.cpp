// The response formatter over an index built by playback: the browse items of version rows (one
// table of golden items), the failures of the item builder, the extent items of large files and
// the browse item of an extent-view row.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <typeinfo>

#include "appmanager/KESKClient.h"
#include "base/IdxUtils.h"
#include "core/IdxAppFactory.h"
#include "core/IdxFSApp.h"
#include "core/IdxWinFSApp.h"
#include "core/TreeMap.h"
#include "core/VersionFilters.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "indexdb/RestoreOrder.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/KeskEntitiesMessages.h"
#include "results/FSAppResponseFormatter.h"
#include "support/PlayedIndex.h"
#include "support/PlayedIndexSuite.h"

namespace I2 {
namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseItemFlags;
using databrowse::BrowseRequest;
using IdxMetadata::IdxMetaData;
using IdxMetadata::IndexingMetadata;
using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;

// The first job runs under this GUID. The subclient list test spells the same digits once with
// dashes and once in upper case, so new digits here must be carried over to those entries.
constexpr const char* kSubclientGuid = "0123456789abcdef0123456789abcdef";
// Names a folder directly below the root that stands for a client. Display paths show the folder's
// display name in its place when the request asks for client names.
constexpr const char* kClientGuid = "0123456789ABCDEF0123456789ABCDEF";
// Added to an item's extra flags to make its version a view link. The item's path then ends in a
// bar followed by the link text, as in "/vlink|query-x".
constexpr int64_t kViewLinkFlag = 0x10;
// Added to the extra flags of /trox.txt. A version with this flag has "trox_" in front of its GUID
// text, which makes that text 37 characters long.
constexpr int64_t kTroxFlag = 1 << 18;

// The default size of 1000 is what most golden rows expect, so changing it breaks them together.
PlayedItem Item(const std::string& path, int64_t size = 1000) { return IdxTest::FileItem(path, size); }
PlayedItem Folder(const std::string& path) { return IdxTest::FolderItem(path); }

// Records the full versions that nearly all tests read. Tests find their rows by path, and names,
// sizes and flags are compared exactly, so an item changed here needs its golden row changed too.
PlayedJob FirstJob() {
    PlayedJob job;
    job.jobId = 1;
    job.subclient = kSubclientGuid;
    PlayedItem device = Item("/dev0");
    device.linkTarget = "sda1";  // recorded behind the prefix that marks a device
    PlayedItem viewLink = Item("/vlink", 0);
    viewLink.extraFlags = kViewLinkFlag;
    viewLink.viewLinkText = "query-x";
    // Gets no view link text, so its item path ends in a bare bar: "/a%20b|". The percent sign is
    // there for the display name, which drops it under the SmartContent view.
    PlayedItem percentLink = Item("/a%20b", 0);
    percentLink.extraFlags = kViewLinkFlag;
    // Comes before the stub because the stub's data GUID is taken from this item and the job. That
    // GUID is how the stub later leads to this path, size and offset.
    PlayedItem data = Item("/data.bin", 5000);
    PlayedItem stub = Item("/stub.doc", 10);
    stub.stubDataGuid = PlayedIndex::VersionGuidOf(job, data);
    // The recorded size is 1000, but the sector count decides what is reported: 2048 sectors of
    // 512 bytes give the 1048576 of the golden row.
    PlayedItem disk = Item("/disk");
    disk.blockDeviceSectors = 2048;
    PlayedItem trox = Item("/trox.txt");
    trox.extraFlags = kTroxFlag;
    trox.otherAgent = true;  // no metadata: the Unix agent writes some for every item
    // Six extents are needed because the extent item test walks forward until it meets extent id
    // 5.
    PlayedItem big = Item("/big.img");
    big.extentCount = 6;
    // The folder supplies the display name "laptop1". The other client,
    // FEDCBA9876543210FEDCBA9876543210, has a file below it but no folder item, so its name must
    // come from the client library.
    PlayedItem client = Folder(std::string("/") + kClientGuid);
    client.displayName = "laptop1";
    job.items = {Folder("/docs"), Item("/docs/a.txt"), device, viewLink, percentLink, data, stub,
                 Item("/UNC-NT_srv"), Item("/xUNC-NT_y"), disk, trox, Item("/plain.txt"), big, client,
                 Item(std::string("/") + kClientGuid + "/docs/a"), Item(std::string("/") + kClientGuid + "/docs/b"),
                 Item("/FEDCBA9876543210FEDCBA9876543210/x"),
                 // A target recorded without that prefix, as only another agent writes one.
                 IdxTest::OtherAgentsLinkItem("/lnk", "/etc/x")};
    return job;
}

// ACL-only versions of a file, of a large file, and of a path without an earlier version.
PlayedJob SecondJob(const PlayedJob& first) {
    // The subclient stays unset here, and the test of the short subclient GUID depends on that.
    PlayedJob job;
    job.jobId = 2;
    job.backupType = 0x4;
    // One hour after the first job, so that looking up the newest version of a path present in
    // both jobs finds the ACL-only one.
    job.backupTime = first.backupTime + 3600;
    // Copying the earlier items keeps their path, size and extent count, so the ACL-only version
    // of /big.img is still that of a large file and gets the container flag.
    for (const PlayedItem& earlier : first.items) {
        if (earlier.path != "/plain.txt" && earlier.path != "/big.img") continue;
        PlayedItem acl = earlier;
        acl.aclOnly = true;
        acl.modTime = first.backupTime;
        job.items.push_back(acl);
    }
    // No version of this path exists in the first job, so its golden row has the ACL-only flag but
    // a mask of 0, unlike /plain.txt with 0x4000.
    PlayedItem fresh = Item("/new-acl.txt");
    fresh.aclOnly = true;
    job.items.push_back(fresh);
    return job;
}

// A formatter whose view-link fetch answers at once, for the items of view links.
class LinkFormatter : public FSAppResponseFormatter {
public:
    using FSAppResponseFormatter::FSAppResponseFormatter;
    // Reports success and leaves the item untouched, so what the golden rows of view links expect
    // is what the builder itself wrote.
    KeskError FetchPropertiesFromBrowseViewLinkTarget(BrowseData&) override { return KeskError(); }
};

// The flag fields of an item that are set, by field number.
std::map<int, int64_t> FlagsOf(const BrowseData& item) {
    // Pairs each flag field with its number so that whole sets can be compared at once. A flag
    // missing from this table goes unnoticed by the tests, so a newly checked flag must be added
    // here first.
    static const std::pair<int, KeskIntField<BrowseItemFlags>> kFields[] = {
        {1, BrowseItemFlags::kFile},    {2, BrowseItemFlags::kDir},       {3, BrowseItemFlags::kFlag3},
        {6, BrowseItemFlags::kFlag6},   {7, BrowseItemFlags::kFlag7},     {8, BrowseItemFlags::kFlag8},
        {9, BrowseItemFlags::kFlag9},   {10, BrowseItemFlags::kFlag10},   {12, BrowseItemFlags::kFlag12},
        {23, BrowseItemFlags::kFlag23}, {24, BrowseItemFlags::kFake},     {25, BrowseItemFlags::kFlag25},
        {27, BrowseItemFlags::kFlag27}, {28, BrowseItemFlags::kFlag28},   {29, BrowseItemFlags::kContainer},
        {30, BrowseItemFlags::kFlag30}, {31, BrowseItemFlags::kAclOnly},
    };
    std::map<int, int64_t> set;
    const auto flags = item.get(BrowseData::kFlags);
    for (const auto& [number, field] : kFields) {
        // Presence decides, not the value: a field explicitly set to 0 appears as {n, 0} and fails
        // a comparison with a map that lacks it.
        if (flags.has(field)) set[number] = flags.get(field);
    }
    return set;
}

KeskCRef<IdxMetaData> MetadataOf(const BrowseData& item) {
    return item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kMetadata);
}

// The view name lies four messages deep in the request. With "SmartContent" there, the golden rows
// gain flag 27 with the value 8.
void SetViewName(BrowseRequest& request, const std::string& view) {
    request.edit(BrowseRequest::kTarget)
        .edit(databrowse::IndexTargetInfo::kIndexTarget)
        .edit(databrowse::IndexTarget::kIndexDbInfo)
        .edit(databrowse::IndexDBInfo::kDatabaseInfo)
        .set(databrowse::DatabaseInfo::kView, view);
}

// The index is played once and shared by the tests of the suite, while filters and request belong
// to the single test. Rows added by one test stay for the following ones, so they should use ids
// that no other test counts on.
class FSAppResponseFormatterTest : public IdxTest::PlayedIndexSuite {
protected:
    static void SetUpTestSuite() {
        const PlayedJob first = FirstJob();
        PlaySuiteIndex(29, "formatter", {first, SecondJob(first)});
        MakeExtentView();
        s_index->ChangeInPlace();  // the tests add extent rows and remove rows in place
    }
    void SetUp() override {
        PlayedIndexSuite::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so the failure has
        // to be checked here before going on.
        if (HasFatalFailure()) return;
        // Display names are set through static calls and outlive a test. Clearing them keeps a
        // name given in one test from answering a lookup in another.
        KESKClient::ClearDisplayNames();
    }

    // Formats the newest version of a path. Without a formatter argument a new one is used for the
    // call, so nothing learnt from earlier items plays a part; tests of remembered lookups pass
    // their own and reuse it.
    KeskError Form(const std::string& path, BrowseData& item, FSAppResponseFormatter* formatter = nullptr) {
        LinkFormatter own('/', m_filters, &m_request);
        return (formatter ? formatter : &own)->FormResponseItem(m_view, Newest(path), item);
    }

    VersionFilters_t m_filters;
    // Formatters receive its address, not a copy. The test framework creates a new fixture object
    // for each test, so it starts out empty.
    BrowseRequest m_request;
};

// Rows do not depend on one another: each has a new request and a new formatter, so rows can be
// added or reordered freely. The names, paths, size, flags and mask are compared exactly.
TEST_F(FSAppResponseFormatterTest, VersionRowsGiveTheirGoldenItems) {
    struct Golden {
        const char* path;
        std::function<void(BrowseRequest&)> request;  // null: a plain request
        std::string name;
        std::string displayName;
        // Differs from displayPath where the builder adds or rewrites something: the view link
        // text is appended here alone, and the "UNC-NT_" marker turns into two backslashes in the
        // display path alone.
        std::string itemPath;
        std::string displayPath;
        int64_t size;
        std::map<int, int64_t> flags;
        int64_t mask;
    };
    // Under this view /a%20b loses its percent sign in the display name, giving "a20b", while its
    // name and path keep it.
    const auto smartContent = [](BrowseRequest& request) { SetViewName(request, "SmartContent"); };
    const Golden cases[] = {
        {"/docs/a.txt", nullptr, "a.txt", "a.txt", "/docs/a.txt", "/docs/a.txt", 1000, {{1, 1}}, 0},
        {"/dev0", nullptr, "dev0 -> sda1", "dev0 -> sda1", "/dev0", "/dev0", 1000, {{7, 1}}, 0},
        {"/lnk", nullptr, "lnk -> /etc/x", "lnk -> /etc/x", "/lnk", "/lnk", 1000, {{6, 1}}, 0},
        {"/vlink", nullptr, "vlink", "vlink", "/vlink|query-x", "/vlink", 0, {{1, 1}}, 0},
        {"/UNC-NT_srv", nullptr, "UNC-NT_srv", "\\\\srv", "/UNC-NT_srv", "\\\\srv", 1000, {{1, 1}}, 0},
        // "UNC-NT_" at position 1 of the display name, at position 2 of the display path.
        {"/xUNC-NT_y", nullptr, "xUNC-NT_y", "\\\\y", "/xUNC-NT_y", "/xUNC-NT_y", 1000, {{1, 1}}, 0},
        {"/disk", nullptr, "disk", "disk", "/disk", "/disk", 1048576, {{1, 1}, {7, 1}}, 0},
        // ACL-only versions: of a file (0x4000), of a large file (container), of nothing earlier.
        {"/plain.txt", nullptr, "plain.txt", "plain.txt", "/plain.txt", "/plain.txt", 1000, {{1, 1}, {31, 1}}, 0x4000},
        {"/big.img", nullptr, "big.img", "big.img", "/big.img", "/big.img", 1000, {{1, 1}, {29, 1}, {31, 1}}, 0},
        {"/new-acl.txt", nullptr, "new-acl.txt", "new-acl.txt", "/new-acl.txt", "/new-acl.txt", 1000,
         {{1, 1}, {31, 1}}, 0},
        {"/docs/a.txt", smartContent, "a.txt", "a.txt", "/docs/a.txt", "/docs/a.txt", 1000, {{1, 1}, {27, 8}}, 0},
        {"/a%20b", smartContent, "a%20b", "a20b", "/a%20b|", "/a%20b", 0, {{1, 1}, {27, 8}}, 0},
    };
    for (const Golden& c : cases) {
        SCOPED_TRACE(c.path);
        // Drops the view name an earlier row may have set, which would otherwise add flag 27 to
        // this one.
        m_request = BrowseRequest();
        if (c.request) c.request(m_request);
        BrowseData item;
        KeskError err = Form(c.path, item);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(item.get(BrowseData::kName), c.name);
        EXPECT_EQ(item.get(BrowseData::kDisplayName), c.displayName);
        EXPECT_EQ(item.get(BrowseData::kPath), c.itemPath);
        EXPECT_EQ(item.get(BrowseData::kDisplayPath), c.displayPath);
        EXPECT_EQ(item.get(BrowseData::kSize), c.size);
        EXPECT_EQ(FlagsOf(item), c.flags);
        EXPECT_EQ(item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kRestoreFlags), c.mask);
        const auto advanced = item.get(BrowseData::kAdvanced);
        // These three paths have their newest version in the second job. Another golden row for an
        // ACL-only version must be named here as well.
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kJobId), std::string(c.path) == "/plain.txt" ||
                                                                     std::string(c.path) == "/big.img" ||
                                                                     std::string(c.path) == "/new-acl.txt"
                                                                 ? 2
                                                                 : 1);
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kObjectGuid).size(), 32u);
        // Plain GUID text without a prefix. /trox.txt has a longer one, so it cannot be a row of
        // this table and has its own test.
        EXPECT_EQ(MetadataOf(item).get(IdxMetaData::kVersionInfo).get(IdxMetadata::VersionMetadata::kVersionGuid).size(),
                  32u);
    }
}

TEST_F(FSAppResponseFormatterTest, OnlyTheOlderTypesOfTheWindowsApplicationLoseTheLeadingDelimiter) {
    // The request's type number decides. Every type that loses the delimiter is one the factory makes as
    // the Windows application; its two later types and every other application keep it.
    struct Case {
        unsigned long appType;
        bool windows;  // made as the Windows application
        bool drops;    // the item's path loses its leading delimiter
    };
    const Case cases[] = {{1, true, true},          {11, true, true},        {33, true, true},
                          {34, true, true},         {42, true, true},        {43, true, true},
                          {200102, true, false},    {200106, true, false},   {29, false, false},
                          {17, false, false},       {63, false, false},      {200104, false, false},
                          {13, false, false},       {81, false, false},      {106, false, false},
                          {200108, false, false},   {37, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.appType);
        std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(c.appType));
        ASSERT_NE(app, nullptr);
        // Through a reference to a polymorphic type, typeid gives the class of the object actually
        // made. The comparison is exact, so a class derived from IdxWinFSApp would not count as
        // the Windows application.
        const IdxCTreeApp& made = *app;
        EXPECT_EQ(typeid(made) == typeid(IdxWinFSApp), c.windows);
        m_request = BrowseRequest();
        // The type is changed in the request alone; the index and the row stay the same for all
        // cases, so a difference in the path can come from nothing else.
        m_request.edit(BrowseRequest::kEntity).set(KeskEntities::GenericEntity::kAppId, static_cast<int64_t>(c.appType));
        BrowseData item;
        KeskError err = Form("/docs/a.txt", item);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(item.get(BrowseData::kPath), c.drops ? "docs/a.txt" : "/docs/a.txt");
    }
}

TEST_F(FSAppResponseFormatterTest, AFolderReportsItsTreeTotalWhenATreeIsInstalled) {
    BrowseData plain;
    ASSERT_TRUE(Form("/docs", plain).IsSuccess());
    EXPECT_EQ(FlagsOf(plain), (std::map<int, int64_t>{{2, 1}}));
    // Read from the plain item instead of written as a number, so the last part of the test can
    // compare with whatever size the folder was recorded with.
    const int64_t stored = plain.get(BrowseData::kSize);
    EXPECT_EQ(MetadataOf(plain).get(IdxMetaData::kIndexing).get(IndexingMetadata::kSize), stored);

    TreeMap tree;
    // The tree is keyed by the directory id the view returns for the path, so the formatter can
    // find this node when it reaches the /docs row.
    TreeNode* node = tree.CheckAdd(m_view->DirectoryExists("/docs"));
    // The reported size is the sum of both fields: 100 for the folder itself and 50 for what lies
    // below give 150, in the item and in its indexing metadata alike.
    node->cache.ownSize = 100;
    node->cache.subtreeSize = 50;
    LinkFormatter formatter('/', m_filters, &m_request);
    formatter.SetDirectoryMap(&tree);
    BrowseData sized;
    ASSERT_TRUE(Form("/docs", sized, &formatter).IsSuccess());
    EXPECT_EQ(sized.get(BrowseData::kSize), 150);
    EXPECT_EQ(MetadataOf(sized).get(IdxMetaData::kIndexing).get(IndexingMetadata::kSize), 150);

    // A folder the tree does not hold reports its stored size.
    TreeMap other;
    formatter.SetDirectoryMap(&other);
    BrowseData untracked;
    ASSERT_TRUE(Form("/docs", untracked, &formatter).IsSuccess());
    EXPECT_EQ(untracked.get(BrowseData::kSize), stored);
}

TEST_F(FSAppResponseFormatterTest, AVersionGuidWithTheTroxFlagIsShownWithItsPrefix) {
    BrowseData item;
    ASSERT_TRUE(Form("/trox.txt", item).IsSuccess());
    const std::string guid =
        MetadataOf(item).get(IdxMetaData::kVersionInfo).get(IdxMetadata::VersionMetadata::kVersionGuid);
    // Five characters of "trox_" plus the 32 of the GUID.
    EXPECT_EQ(guid.size(), 37u);
    EXPECT_EQ(guid.substr(0, 5), "trox_");
}

TEST_F(FSAppResponseFormatterTest, AStubIsReportedByItsDataVersionUnderTheStubDataOption) {
    m_request.edit(BrowseRequest::kAdvancedConfig).set(databrowse::BrowseAdvancedConfig::kStubData, 1);
    // What is needed from a cursor is copied out before the next lookup, and the stub is looked up
    // again last. The test therefore holds even if Newest hands out one cursor again and again.
    VersionTableCursor& cursor = Newest("/stub.doc");
    const uint64_t stubVersion = cursor.GetVersionId();
    const std::string stubGuid = FSAppResponseFormatter::GuidText(cursor.GetVersionGuid());
    const std::string dataGuid = FSAppResponseFormatter::GuidText(Newest("/data.bin").GetVersionGuid());
    const uint64_t dataOffset = Newest("/data.bin").GetOffset();
    VersionTableCursor& stub = Newest("/stub.doc");

    LinkFormatter formatter('/', m_filters, &m_request);
    BrowseData item;
    ASSERT_TRUE(formatter.FormResponseItem(m_view, stub, item).IsSuccess());
    // Path, size and offset come from the data version, not from the stub, whose own size is 10.
    EXPECT_EQ(item.get(BrowseData::kPath), "/data.bin");
    EXPECT_EQ(item.get(BrowseData::kSize), 5000);
    EXPECT_EQ(item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kOffset), static_cast<int64_t>(dataOffset));
    // Flag 10 stands alone here: the file flag that ordinary items carry is absent.
    EXPECT_EQ(FlagsOf(item), (std::map<int, int64_t>{{10, 1}}));
    const auto guids = MetadataOf(item).get(IdxMetaData::kVersionInfo);
    // Both GUIDs are kept apart: the data version is named as the data GUID, while the version
    // GUID remains that of the stub the caller asked for.
    EXPECT_EQ(guids.get(IdxMetadata::VersionMetadata::kDataGuid), dataGuid);
    EXPECT_EQ(guids.get(IdxMetadata::VersionMetadata::kVersionGuid), stubGuid);
    // Finding the data version must not move the caller's cursor, since a caller stepping through
    // rows would otherwise go on from the wrong place.
    EXPECT_TRUE(stub.IsOK());
    EXPECT_EQ(stub.GetVersionId(), stubVersion);

    // Without the option the stub reports itself.
    m_request = BrowseRequest();
    BrowseData itself;
    ASSERT_TRUE(Form("/stub.doc", itself).IsSuccess());
    EXPECT_EQ(itself.get(BrowseData::kPath), "/stub.doc");
    EXPECT_EQ(itself.get(BrowseData::kSize), 10);
}

TEST_F(FSAppResponseFormatterTest, TheLaterOfTwoSubclientsWithTheImagesGuidGivesTheApplicationId) {
    // Refers to the list inside m_request, so entries added here, and the clearing at the end of
    // the first pass, reach the formatter through the request it points to.
    auto subclients = m_request.edit(BrowseRequest::kTarget)
                          .edit(databrowse::IndexTargetInfo::kIndexTarget)
                          .edit(databrowse::IndexTarget::kIndexDbInfo)
                          .edit(databrowse::IndexDBInfo::kSubclients);
    // The first and the last entry name the image's GUID, since dashes and letter case do not
    // matter in the match. The later one wins, so the expected id is 11 and not 7.
    const std::pair<const char*, int64_t> entries[] = {
        {"01234567-89ab-cdef-0123-456789abcdef", 7},
        {"0123456789abcdef", 8},  // too short to name a GUID: matches nothing
        {"fedcba9876543210fedcba9876543210", 9},
        {"0123456789ABCDEF0123456789ABCDEF", 11},
    };
    for (const auto& [guid, id] : entries) {
        auto entry = subclients.add();
        entry.set(databrowse::SubclientInfo::kGuid, guid);
        entry.set(databrowse::SubclientInfo::kSubclientId, id);
    }
    // Shared by both passes because the subclient id it finds is remembered in the formatter; a
    // new one for the second pass would find an empty list.
    LinkFormatter formatter('/', m_filters, &m_request);
    for (int pass = 0; pass < 2; ++pass) {
        BrowseData item;
        ASSERT_TRUE(Form("/docs/a.txt", item, &formatter).IsSuccess());
        EXPECT_EQ(item.get(BrowseData::kAdvanced)
                      .get(BrowseDataAdvanced::kSubclient)
                      .get(KeskEntities::SubclientEntity::kAppId),
                  11);
        // The second item is served from what the first learnt, even without the list.
        subclients.clear();
    }
}

TEST_F(FSAppResponseFormatterTest, AShortSubclientGuidDoesNotMatchAnImageWithoutGuid) {
    // The second job ran without a subclient GUID: its image has the null GUID. An entry whose
    // text is no whole GUID must not match it.
    auto entry = m_request.edit(BrowseRequest::kTarget)
                     .edit(databrowse::IndexTargetInfo::kIndexTarget)
                     .edit(databrowse::IndexTarget::kIndexDbInfo)
                     .edit(databrowse::IndexDBInfo::kSubclients)
                     .add();
    entry.set(databrowse::SubclientInfo::kGuid, "00");
    entry.set(databrowse::SubclientInfo::kSubclientId, 5);
    LinkFormatter formatter('/', m_filters, &m_request);
    BrowseData item;
    // This path has a version in the second job alone, so the image looked up is surely the one
    // without a GUID.
    ASSERT_TRUE(Form("/new-acl.txt", item, &formatter).IsSuccess());
    EXPECT_EQ(
        item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kSubclient).get(KeskEntities::SubclientEntity::kAppId),
        0);
}

TEST_F(FSAppResponseFormatterTest, ClientDisplayNamesReplaceTheClientGuidOfTheDisplayPath) {
    m_request.edit(BrowseRequest::kTarget)
        .edit(databrowse::IndexTargetInfo::kIndexTarget)
        .edit(databrowse::IndexTarget::kFlags)
        .set(databrowse::RequestMode::kClientNames, 1);
    // The first three items share this formatter, since a client name once found is remembered in
    // it.
    LinkFormatter formatter('/', m_filters, &m_request);
    const std::string client = std::string("/") + kClientGuid;

    // The client's folder carries its display name.
    BrowseData first;
    ASSERT_TRUE(Form(client + "/docs/a", first, &formatter).IsSuccess());
    EXPECT_EQ(first.get(BrowseData::kDisplayPath), "/laptop1/docs/a");

    // A client without a folder of its own is asked of the client library, once.
    KESKClient::SetDisplayName("FEDCBA9876543210FEDCBA9876543210", "desk2");
    BrowseData second;
    ASSERT_TRUE(Form("/FEDCBA9876543210FEDCBA9876543210/x", second, &formatter).IsSuccess());
    EXPECT_EQ(second.get(BrowseData::kDisplayPath), "/desk2/x");
    // With the library's names gone, the next item can get "desk2" only from what the formatter
    // remembers.
    KESKClient::ClearDisplayNames();
    BrowseData again;
    ASSERT_TRUE(Form("/FEDCBA9876543210FEDCBA9876543210/x", again, &formatter).IsSuccess());
    EXPECT_EQ(again.get(BrowseData::kDisplayPath), "/desk2/x");

    // A client nobody knows fails the item; an item directly below the root keeps its name.
    LinkFormatter fresh('/', m_filters, &m_request);
    BrowseData unknown;
    KeskError err = Form("/FEDCBA9876543210FEDCBA9876543210/x", unknown, &fresh);
    EXPECT_EQ(err.GetErrNo(), 22);
    EXPECT_NE(err.AsString().find("Failed to get display name for client Guid [FEDCBA9876543210FEDCBA9876543210]"),
              std::string::npos);
    BrowseData top;
    ASSERT_TRUE(Form("/plain.txt", top, &fresh).IsSuccess());
    EXPECT_EQ(top.get(BrowseData::kDisplayPath), "/plain.txt");
}

TEST_F(FSAppResponseFormatterTest, MissingRowsFailTheItemWhereTheBuilderStands) {
    CommonView* common = s_index->Common();
    ASSERT_NE(common, nullptr);
    uint32_t afileWithoutImage = 0;
    // Creates an archive file that refers to image 4242, which neither job recorded. The archive
    // file lookup then succeeds and the image lookup after it fails, which a made-up archive file
    // id could not show.
    ASSERT_TRUE(common->GetOrCreateAfileId(777, 0, 4242, afileWithoutImage).IsSuccess());
    // The three has-fields tell how far the builder came before it failed: the archive file number
    // is written first, then the object GUID, then the job id.
    struct Failure {
        const char* name;
        std::function<void(VersionTableCursor&)> damage;
        std::string text;
        bool hasAfile;
        bool hasObjectGuid;
        bool hasJob;
    };
    // Ordered as the builder works, so each case gets one part further than the one before. In the
    // last, 0x200 makes the row count as a stub, but /docs/a.txt has no data version to lead to,
    // so it fails with all three parts written.
    const Failure failures[] = {
        {"archive file", [](VersionTableCursor& c) { c.SetAfileId(99999); }, "Can't find afile info for afileId [99999]",
         false, false, false},
        {"node", [](VersionTableCursor& c) { c.SetNodeId(99999); }, "Failed to find node table record for NodeId 99999",
         true, false, false},
        {"image", [&](VersionTableCursor& c) { c.SetAfileId(afileWithoutImage); },
         "Unable to image info for imageId [4242]", true, true, false},
        {"stub", [](VersionTableCursor& c) { c.SetFlags(c.GetFlags() | 0x200); },
         "Unable to fetch Data version for the stub version Id", true, true, true},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        // Looked up anew for each case so that the damage of the previous one is gone; the node
        // case, for instance, needs its archive file to be found again.
        VersionTableCursor& cursor = Newest("/docs/a.txt");
        const uint64_t own = cursor.GetVersionId();
        f.damage(cursor);
        LinkFormatter formatter('/', m_filters, &m_request);
        BrowseData item;
        KeskError err = formatter.FormResponseItem(m_view, cursor, item);
        EXPECT_EQ(err.GetErrNo(), 1001);
        EXPECT_NE(err.AsString().find(f.text), std::string::npos) << err.AsString();
        // Path and modification time are filled in before the first lookup that can fail, so even
        // a failed item tells which file it was about.
        EXPECT_EQ(item.get(BrowseData::kPath), "/docs/a.txt");
        EXPECT_TRUE(item.has(BrowseData::kMtime));
        const auto advanced = item.get(BrowseData::kAdvanced);
        EXPECT_EQ(advanced.has(BrowseDataAdvanced::kAfileNumber), f.hasAfile);
        EXPECT_EQ(advanced.has(BrowseDataAdvanced::kObjectGuid), f.hasObjectGuid);
        EXPECT_EQ(advanced.has(BrowseDataAdvanced::kJobId), f.hasJob);
        // Flags come after all of these lookups, so no failed item carries them.
        EXPECT_FALSE(item.has(BrowseData::kFlags));
        // The cursor must still stand on the caller's row after a failure too, not just after
        // success.
        EXPECT_TRUE(cursor.IsOK());
        EXPECT_EQ(cursor.GetVersionId(), own);
    }
}

TEST_F(FSAppResponseFormatterTest, TheDispatchersReachTheBuildersByViewType) {
    LinkFormatter formatter('/', m_filters, &m_request);
    BrowseData byId;
    // The cast to the base view type selects the overload that has to find out the kind of view by
    // itself before it can look up the id.
    ASSERT_TRUE(formatter.FormResponseItem(static_cast<DbView*>(m_view), Newest("/docs/a.txt").GetVersionId(), byId)
                    .IsSuccess());
    EXPECT_EQ(byId.get(BrowseData::kPath), "/docs/a.txt");
    BrowseData missing;
    KeskError err = formatter.FormResponseItem(m_view, VERSIONTYPE{999999}, missing);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("Failed to find version table record for version id 999999"), std::string::npos);
    BrowseData common;
    // The common view holds neither version rows nor extent rows, so the dispatcher refuses it
    // before the id 1 matters.
    err = formatter.FormResponseItem(static_cast<DbView*>(s_index->Common()), VERSIONTYPE{1}, common);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("Unexpected View type [4] passed"), std::string::npos);
}

// Expected names come from the same converter family the product code has, so the tests that use
// this check which extent is named, not how the text is spelled.
std::string ExtentName(uint64_t id) {
    char buffer[64] = {};
    return Utils::ExtentNameConverter::Extent_dec_to_base32_v2(id, buffer, 8);
}

// Checks for exactly one entry, so a restore order added twice fails. The size assertion leaves
// this helper before flags[0] is read, but the calling test goes on.
void ExpectOneRestoreOrder(const BrowseData& item) {
    const auto flags = item.get(BrowseData::kAdvanced)
                           .get(BrowseDataAdvanced::kAdvancedSettings)
                           .get(databrowse::BrowseAdvancedSettings::kInstallationSettings)
                           .get(databrowse::InstallationSettings::kAdditionalFlags);
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags[0].get(databrowse::AdditionalFlag::kKey), RESTORE_ORDER_KEY_NAME);
    EXPECT_EQ(flags[0].get(databrowse::AdditionalFlag::kValue), "0008");
}

TEST_F(FSAppResponseFormatterTest, ExtentItemsNameTheirExtentsBelowTheFile) {
    LinkFormatter formatter('/', m_filters, &m_request);
    std::string base = "/docs/a.txt";
    VersionTableCursor& file = Newest(base);
    BrowseData whole;
    // A regular file has no extent rows, so the whole file is presented as extent 0 and takes its
    // offset from the version row.
    ASSERT_TRUE(formatter.FormFSExtentResponseItemForRegularFile(m_view, file, base, whole).IsSuccess());
    EXPECT_EQ(whole.get(BrowseData::kName), ExtentName(0));
    EXPECT_EQ(whole.get(BrowseData::kPath), "/docs/a.txt/" + ExtentName(0));
    EXPECT_EQ(whole.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kRestoreFlags), 0x4800);
    EXPECT_EQ(whole.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kOffset), static_cast<int64_t>(file.GetOffset()));
    ExpectOneRestoreOrder(whole);

    // Extent 5 of the large file: no item mask.
    const uint32_t node = m_view->PathExists("/big.img");
    // A cursor of its own, separate from the one Newest returns. The search compares the node id
    // alone, so it stops at a version of /big.img without knowing the rest of the key.
    auto versions = m_view->GetVersionTable()->NewCursor();
    m_view->GetVersionTable()->Search(*versions, VersionTable::kByNodeOrderBy, {node}, kCompareFirstPart);
    ASSERT_TRUE(versions->IsOK());
    // The largest possible time together with a downward search finds an extent of the version
    // without knowing its backup time.
    FSExtentTableCursor* extent =
        m_view->GetFSExtentTable()->SearchByVersionIdBackupTime(versions->GetVersionId(), ~0ull, kCompareNextDown);
    while (extent->IsOK() && extent->GetExtentId() != 5) ++*extent;
    // The loop ends either at extent 5 or when the rows run out; this tells the two apart before
    // the cursor is used.
    ASSERT_TRUE(extent->IsOK());
    std::string big = "/big.img";
    BrowseData fifth;
    ASSERT_TRUE(formatter.FormFSExtentResponseItem(m_view, *extent, big, fifth).IsSuccess());
    EXPECT_EQ(fifth.get(BrowseData::kName), ExtentName(5));
    EXPECT_EQ(fifth.get(BrowseData::kPath), "/big.img/" + ExtentName(5));
    EXPECT_FALSE(fifth.get(BrowseData::kAdvanced).has(BrowseDataAdvanced::kRestoreFlags));
    EXPECT_EQ(fifth.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kOffset), static_cast<int64_t>(extent->GetOffset()));
    ExpectOneRestoreOrder(fifth);

    // Comes last because the cursor now names an archive file that does not exist. Name and path
    // are set before that lookup, so the failed item still has them but no archive file number.
    extent->SetAfileId(99999);
    BrowseData lost;
    KeskError err = formatter.FormFSExtentResponseItem(m_view, *extent, big, lost);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("Unable to find archive file table cursor for afile [99999]"), std::string::npos);
    EXPECT_EQ(lost.get(BrowseData::kName), ExtentName(5));
    EXPECT_EQ(lost.get(BrowseData::kPath), "/big.img/" + ExtentName(5));
    EXPECT_FALSE(lost.get(BrowseData::kAdvanced).has(BrowseDataAdvanced::kAfileNumber));
}

TEST_F(FSAppResponseFormatterTest, AnExtentViewRowGivesItsItemWithTheAskedChecksums) {
    ExtentView* extents = nullptr;
    ASSERT_TRUE(s_index->App().OpenExtentView(kExtentViewId, "1", extents, true).IsSuccess());
    ExtentNodeItem node;
    node.extentId = 77;
    node.size = 4096;
    node.afileNumber = 1;  // the first job's archive file
    node.offset = 8192;
    node.backupTime = 1700000000;
    // Negative, so that a conversion to an unsigned type on the way to the item would show.
    node.crc = -5;
    // The length must be given because the ninth byte is zero; without it the string would end
    // after eight bytes. As text, each byte becomes two lower-case hex digits, 32 in all.
    node.extentCrc = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x00\x11\x22\x33\x44\x55\x66\x77", 16);
    ASSERT_TRUE(extents->AddExtentNode(node).IsSuccess());
    ExtentTableCursor* row = extents->GetExtentTable()->SearchByExtentIdOrder(77, 1700000000, kCompareExact);
    ASSERT_TRUE(row->IsOK());
    // Kept as a number because the lookups below use the row's id, whatever happens to the cursor
    // in between.
    const uint64_t rowId = row->GetId();

    struct Case {
        bool crc;
        bool checksum;
    };
    // The options are tested both off and both on; a checksum asked for without a CRC, or the
    // reverse, is not covered.
    for (const Case& c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.crc);
        m_request = BrowseRequest();
        if (c.crc) m_request.edit(BrowseRequest::kOptions).set(databrowse::BrowseOptions::kCrc, 1);
        if (c.checksum) m_request.edit(BrowseRequest::kOptions).set(databrowse::BrowseOptions::kChecksum, 1);
        LinkFormatter formatter('/', m_filters, &m_request);
        BrowseData item;
        // For an extent view the id argument is the id of an extent row, though its type is that
        // of version ids.
        ASSERT_TRUE(formatter.FormResponseItem(static_cast<DbView*>(extents), VERSIONTYPE{rowId}, item).IsSuccess());
        const auto advanced = item.get(BrowseData::kAdvanced);
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kAfileNumber), 1);
        EXPECT_EQ(advanced.get(BrowseDataAdvanced::kOffset), 8192);
        EXPECT_EQ(advanced.has(BrowseDataAdvanced::kCrc), c.crc);
        EXPECT_EQ(advanced.has(BrowseDataAdvanced::kChecksum), c.checksum);
        if (c.crc) {
            EXPECT_EQ(advanced.get(BrowseDataAdvanced::kCrc), -5);
        }
        if (c.checksum) {
            EXPECT_EQ(advanced.get(BrowseDataAdvanced::kChecksum), "0123456789abcdef0011223344556677");
        }
        // The row does not say which file the extent belongs to, so the extent's name serves as
        // the path too.
        EXPECT_EQ(item.get(BrowseData::kName), item.get(BrowseData::kPath));
        uint64_t back = 0;
        // Turning the name back into a number proves it stands for extent id 77, without fixing
        // the text itself.
        ASSERT_TRUE(Utils::ExtentNameConverter::Extent_base32_to_dec(item.get(BrowseData::kName), back));
        EXPECT_EQ(back, 77u);
    }

    // Metadata of an extent row shows only when the row's flags say it has some.
    ExtentTableCursor& flagged = *extents->GetExtentTable()->SearchById(rowId, kCompareExact);
    MetaDataTableCursor* meta = extents->GetMetaDataTable()->NewRecord();
    // Metadata of an extent row is stored under the row's id in the version id field. The key and
    // value must be filled in before AddRecord stores the record.
    meta->SetVersionId(rowId);
    IdxMetaData stored;
    stored.edit(IdxMetaData::kIndexing).set(IndexingMetadata::kDisplayName, "extent-77");
    std::string serialized;
    ASSERT_EQ(stored.SerializeBinary(serialized), 0);
    meta->SetValue(serialized);
    ASSERT_EQ(extents->GetMetaDataTable()->AddRecord(), kAddRecordAdded);
    // The metadata record exists in both rounds, so the flag 0x8000 alone decides: without it the
    // display name is empty, with it "extent-77".
    for (const uint16_t flags : {uint16_t{0}, uint16_t{0x8000}}) {
        SCOPED_TRACE(flags);
        flagged.SetFlags(flags);
        LinkFormatter formatter('/', m_filters, &m_request);
        BrowseData item;
        ASSERT_TRUE(formatter.FormResponseItem(extents, flagged, item).IsSuccess());
        EXPECT_EQ(MetadataOf(item).get(IdxMetaData::kIndexing).get(IndexingMetadata::kDisplayName),
                  flags != 0 ? "extent-77" : "");
    }

    // Its index-log item carries the complemented backup time and the same checksum text.
    LinkFormatter formatter('/', m_filters, &m_request);
    Indexing::IdxItem logItem;
    ASSERT_TRUE(formatter.FormExtentItem(extents, *extents->GetExtentTable()->SearchById(rowId, kCompareExact), logItem)
                    .IsSuccess());
    const auto extent = logItem.get(Indexing::IdxItem::kExtent);
    // The field is signed, so the complement of 1700000000 reads as -1700000001 there. The cast
    // brings both sides to the same unsigned form.
    EXPECT_EQ(static_cast<uint64_t>(extent.get(Indexing::IdxExtent::kBackupTime)), ~uint64_t{1700000000});
    EXPECT_EQ(extent.get(Indexing::IdxExtent::kChecksum), "0123456789abcdef0011223344556677");
    EXPECT_EQ(extent.get(Indexing::IdxExtent::kExtentId), 77);
    EXPECT_EQ(extent.get(Indexing::IdxExtent::kCrc), -5);
}

TEST_F(FSAppResponseFormatterTest, IndexLogItemsOfVersionRows) {
    // An empty request local to this test; the formatter keeps its address, so it must be declared
    // before the formatter and outlive it.
    databrowse::BrowseRequest request;
    LinkFormatter formatter('/', m_filters, &request);
    struct Case {
        const char* path;
        bool skipMetadata;
        bool hasParent;
        size_t guidLength;
        bool hasMetadata;
    };
    // The two rows for /lnk differ in skipMetadata alone, which shows that the argument and not
    // the row removes the metadata. /trox.txt has none even when it is wanted, because it was
    // recorded as another agent's item.
    const Case cases[] = {
        {"/", false, false, 0, false},              // the top of the tree: no parent (nor a GUID of its own)
        {"/lnk", false, true, 32, true},            // its link target lies in its metadata
        {"/lnk", true, true, 32, false},            // unless the caller leaves metadata out
        {"/trox.txt", false, true, 37, false},      // "trox_" and the GUID
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Indexing::IdxItem item;
        KeskError err = formatter.FormFSItem(m_view, Newest(c.path), item, c.skipMetadata);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        const auto fsItem = item.get(Indexing::IdxItem::kFsItem);
        EXPECT_EQ(fsItem.get(Indexing::FSItem::kPath), c.path);
        EXPECT_EQ(fsItem.has(Indexing::FSItem::kParentGuid), c.hasParent);
        EXPECT_EQ(fsItem.get(Indexing::FSItem::kVersionGuid).size(), c.guidLength);
        // Holds for the top of the tree as well: it lacks a version GUID but has an object GUID
        // like any other node here.
        EXPECT_EQ(fsItem.get(Indexing::FSItem::kObjectGuid).size(), 32u);
        EXPECT_EQ(item.has(Indexing::IdxItem::kMetadata), c.hasMetadata);
    }

    // A version whose node is gone fails with the node's id; the item keeps its path.
    VersionTableCursor& orphan = Newest("/docs/a.txt");
    // Changes the node id on the cursor while the path is still known, so the failure must come
    // from the node lookup, after the path was written to the item.
    orphan.SetNodeId(99999);
    Indexing::IdxItem item;
    KeskError err = formatter.FormFSItem(m_view, orphan, item, false);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("Failed to find node table record for NodeId 99999"), std::string::npos);
    EXPECT_EQ(item.get(Indexing::IdxItem::kFsItem).get(Indexing::FSItem::kPath), "/docs/a.txt");
}

}  // namespace
}  // namespace I2
