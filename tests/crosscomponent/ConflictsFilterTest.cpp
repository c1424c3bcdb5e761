// An object that several components (or subclients) hold, as a requester of a fanned-out browse,
// find or all-versions request sees it: one item per object GUID, that of the newest backup, a
// folder's size the sum of all its copies, and the distinct versions of an object numbered from 1
// for the earliest, as one index numbers them; over the written index, and
// over items whose GUIDs, times and marks a test scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "crosscomponent/MergedAnswerRoad.h"
#include "qualify/QueryCriteria.h"
#include "messages/BrowseEnums.h"

namespace I2::MergedAnswerRoad {
namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseResponse;

int64_t MetadataSizeOf(const BrowseData& item) {
    return item.get(BrowseData::kAdvanced)
        .get(BrowseDataAdvanced::kMetadata)
        .get(IdxMetadata::IdxMetaData::kIndexing)
        .get(IdxMetadata::IndexingMetadata::kSize);
}

// The items at path the requester got.
std::vector<BrowseData> ItemsAt(const Received& received, const std::string& path) {
    std::vector<BrowseData> found;
    for (const BrowseData& item : received.items) {
        if (item.get(BrowseData::kPath) == path) found.push_back(item);
    }
    return found;
}

RequestBuilder BrowseRoot() {
    RequestBuilder builder = RequestBuilder::Browse("/");
    builder.DataQuery("q", 0, 100, {0}, 1);
    return builder;
}

RequestBuilder VersionsOfSame() {
    RequestBuilder builder = RequestBuilder::AllVersions("/shared/same.bin");
    builder.DataQuery("q", 0, 100, {}, 1);
    return builder;
}

class ConflictsFilterTest : public MergedAnswerSuite {};

TEST_F(ConflictsFilterTest, AFolderOfBothComponentsIsAnsweredOnceWithTheSizesOfBoth) {
    // Each component alone answers its /shared with the size of the files it holds.
    std::vector<int64_t> alone;
    for (const char* component : {"1", "2"}) {
        const std::vector<BrowseData> shared = ItemsAt(SendEnded(Over(BrowseRoot(), {"default"}, component)), "/shared");
        ASSERT_EQ(shared.size(), 1u) << component;
        alone.push_back(shared[0].get(BrowseData::kSize));
        int64_t written = 0;
        for (const Written& w : FilesOf("default", component)) written += w.size;
        EXPECT_EQ(alone.back(), written) << component;
    }
    const std::vector<BrowseData> merged = ItemsAt(SendEnded(Over(BrowseRoot(), {"default"})), "/shared");
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].get(BrowseData::kSize), alone[0] + alone[1]);
    EXPECT_EQ(MetadataSizeOf(merged[0]), alone[0] + alone[1]);
}

TEST_F(ConflictsFilterTest, TheVersionsOfAnObjectOfBothComponentsAreNumberedAsOneIndexNumbersThem) {
    for (const char* component : {"1", "2"}) {
        const std::vector<BrowseData> same = ItemsAt(SendEnded(Over(VersionsOfSame(), {"default"}, component)),
                                                     "/shared/same.bin");
        ASSERT_EQ(same.size(), 1u) << component;
        EXPECT_EQ(same[0].get(BrowseData::kVersion), 1) << component;
    }
    const std::vector<BrowseData> merged =
        ItemsAt(SendEnded(Over(VersionsOfSame(), {"default"})), "/shared/same.bin");
    ASSERT_EQ(merged.size(), 2u);
    std::map<int64_t, int64_t> numberBySize;
    for (const BrowseData& item : merged) numberBySize[item.get(BrowseData::kSize)] = item.get(BrowseData::kVersion);
    // The first job's (size 30) is the earlier backup: version 1, as one index numbers its first.
    EXPECT_EQ(numberBySize, (std::map<int64_t, int64_t>{{30, 1}, {31, 2}}));
}

// The files of both components of "default" read page by page: the pages laid end to end are the
// answer of every file, same.bin once as the second job has it; sorted, items of equal key (each
// job's files share its time) follow by path, and unsorted, the answer is every component's list
// after another's, however the workers' answers interleave.
TEST_F(ConflictsFilterTest, PagesOfTheMergedAnswerLaidEndToEndAreTheWholeAnswer) {
    std::map<std::string, std::pair<int64_t, int64_t>> newest;  // path -> (time, size)
    for (const Written& w : FilesOf()) {
        if (w.view != "default") continue;
        newest[w.path] = {w.component == "1" ? kFirstJobTime : kSecondJobTime, w.size};
    }
    struct Case {
        const char* name;
        std::vector<int64_t> sortFields;
        int64_t ascending;
    };
    const Case cases[] = {{"by time", {1}, 1}, {"by time, descending", {1}, 0}, {"by size", {2}, 1},
                          {"by name, descending", {0}, 0}, {"unsorted", {}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto files = [&c](int64_t start, int64_t count) {
            RequestBuilder builder = RequestBuilder::Find("/**/*");
            builder.DataQuery("q", start, count, c.sortFields, c.ascending)
                .Criterion(CriterionId::kName, CriterionOperator::kAnyOf, {"*.*"});
            return builder;
        };
        const Received whole = SendEnded(Over(files(0, 100), {"default"}));
        const Names all = BrowseRoad::PathsOf(whole, "q");
        for (const BrowseData& item : whole.items) {
            const auto expected = newest.find(item.get(BrowseData::kPath));
            ASSERT_NE(expected, newest.end()) << item.get(BrowseData::kPath);
            EXPECT_EQ(item.get(BrowseData::kSize), expected->second.second) << expected->first;
        }
        Names paths;
        for (const auto& [path, timeAndSize] : newest) paths.push_back(path);
        EXPECT_EQ(Sorted(all), paths);
        if (!c.sortFields.empty()) {
            const auto key = [&](const std::string& path) {
                const std::string name = path.substr(path.rfind('/') + 1);
                const int64_t field = c.sortFields[0];
                return std::make_tuple(field == 0 ? name : std::string(), field == 1 ? newest[path].first : 0,
                                       field == 2 ? newest[path].second : 0, path);
            };
            Names expected = paths;
            std::sort(expected.begin(), expected.end(), [&](const std::string& x, const std::string& y) {
                return c.ascending != 0 ? key(x) < key(y) : key(y) < key(x);
            });
            EXPECT_EQ(all, expected);
        }
        for (const int64_t pageSize : {1, 3}) {
            Names paged;
            for (int64_t start = 0; start < 20; start += pageSize) {
                const Names page = BrowseRoad::PathsOf(SendEnded(Over(files(start, pageSize), {"default"})), "q");
                EXPECT_LE(page.size(), static_cast<size_t>(pageSize));
                paged.insert(paged.end(), page.begin(), page.end());
            }
            EXPECT_EQ(paged, all) << pageSize << " a page";
        }
    }
}

// ---------------------------------------------------------------- scripted items

// One item a component answers.
struct Item {
    std::string name;
    std::string guid;
    int64_t backupTime = 100;
    int64_t changeTime = 1;
    bool preferred = false;
    bool folder = false;
    int64_t size = 1;
};

BrowseResponse ItemsResponse(const std::vector<Item>& items, const std::string& queryId) {
    BrowseResponse response;
    response.set(BrowseResponse::kResponseType, databrowse::BROWSE_RESPONSE_RESULTS);
    auto result = response.edit(BrowseResponse::kResult);
    result.set(databrowse::BrowseResult::kQueryId, queryId);
    auto list = result.edit(databrowse::BrowseResult::kItems);
    for (const Item& i : items) {
        auto item = list.add();
        item.set(BrowseData::kName, i.name);
        item.set(BrowseData::kDisplayName, i.name);
        item.set(BrowseData::kPath, "/s/" + i.name);
        item.set(BrowseData::kSize, i.size);
        if (i.preferred) item.edit(BrowseData::kFlags).set(databrowse::BrowseItemFlags::kFake, 1);
        if (i.folder) item.edit(BrowseData::kFlags).set(databrowse::BrowseItemFlags::kDir, 1);
        auto advanced = item.edit(BrowseData::kAdvanced);
        if (!i.guid.empty()) advanced.set(BrowseDataAdvanced::kObjectGuid, i.guid);
        advanced.set(BrowseDataAdvanced::kBackupTime, i.backupTime);
        auto indexing = advanced.edit(BrowseDataAdvanced::kMetadata).edit(IdxMetadata::IdxMetaData::kIndexing);
        indexing.set(IdxMetadata::IndexingMetadata::kFileChangeTime, i.changeTime);
        indexing.set(IdxMetadata::IndexingMetadata::kSize, i.size);
    }
    return response;
}

// Component "component" of "default" answers the items under the query id, in one response, or
// nothing.
void ScriptItems(const std::string& component, const std::vector<Item>& items, const std::string& queryId = "q") {
    Scripts::Get().Set("default", component, [items, queryId](IdxFSApp&, databrowse::BrowseRequest&,
                                                              BrowseResponseHandler* handler) -> KeskError {
        if (items.empty()) return KeskError();
        BrowseResponse response = ItemsResponse(items, queryId);
        return handler->HandleBrowseResponse(response);
    });
}

const std::string kGuidA = "0123456789abcdef0123456789abcdef";
const std::string kGuidB = "fedcba9876543210fedcba9876543210";
const std::string kGuidOther = "ffffffffffffffffffffffffffffffff";

// What the requester got of an item: its name, version number (0: none), size and metadata size.
struct Got {
    std::string name;
    int64_t version;
    int64_t size;
    int64_t metadataSize;
    bool operator==(const Got& other) const {
        return name == other.name && version == other.version && size == other.size &&
               metadataSize == other.metadataSize;
    }
};

void PrintTo(const Got& g, std::ostream* os) {
    *os << "{" << g.name << ", v" << g.version << ", " << g.size << ", " << g.metadataSize << "}";
}

std::vector<Got> GotOf(const Received& received) {
    std::vector<Got> got;
    for (size_t i = 0; i < received.items.size(); ++i) {
        if (received.itemQueryIds[i] != "q") continue;
        const BrowseData& item = received.items[i];
        got.push_back({item.get(BrowseData::kName), item.get(BrowseData::kVersion), item.get(BrowseData::kSize),
                       MetadataSizeOf(item)});
    }
    return got;
}

// Component "1" answers the case's items, component "2" one item of its own object ("zz"), so that
// two components answered and the filter is on. The answer is sorted by name.
TEST_F(ConflictsFilterTest, OneItemStaysPerObjectAndDistinctVersionsAreNumbered) {
    struct Case {
        const char* name;
        int64_t opCode;  // 1 find, 2 all versions
        int64_t versionsOption;
        std::vector<Item> items;
        std::vector<Got> expected;  // besides "zz"
    };
    const std::vector<Case> cases = {
        {"the newest backup stays", 1, 0,
         {{"a300", kGuidA, 300}, {"b100", kGuidA, 100}, {"c200", kGuidA, 200}},
         {{"a300", 0, 1, 1}}},
        {"the newest backup stays though an older one changed later", 1, 0,
         {{"a300", kGuidA, 300, 1}, {"b100", kGuidA, 100, 9}},
         {{"a300", 0, 1, 1}}},
        {"the preference mark wins over time", 1, 0,
         {{"a100", kGuidA, 100, 1, true}, {"b300", kGuidA, 300}, {"c200", kGuidA, 200}},
         {{"a100", 0, 1, 1}}},
        {"equal backup times: the latest change", 1, 0,
         {{"a", kGuidA, 100, 3}, {"b", kGuidA, 100, 5}},
         {{"b", 0, 1, 1}}},
        {"equal keys: the first to come stays", 1, 0,
         {{"b", kGuidA, 100, 3}, {"a", kGuidA, 100, 3}},
         {{"b", 0, 1, 1}}},
        {"other GUIDs are never dropped", 1, 0,
         {{"a", kGuidA, 300}, {"b", kGuidB, 100}},
         {{"a", 0, 1, 1}, {"b", 0, 1, 1}}},
        {"a folder's repeats add their sizes", 1, 0,
         {{"dir1", kGuidA, 200, 1, false, true, 15}, {"dir2", kGuidA, 100, 1, false, true, 10}},
         {{"dir1", 0, 25, 25}}},
        {"items without a GUID are never repeats", 1, 0,
         {{"a", "", 100}, {"b", "", 100}, {"c", "", 100}},
         {{"a", 0, 1, 1}, {"b", 0, 1, 1}, {"c", 0, 1, 1}}},
        {"versions numbered 1 to n, a repeated pair dropped", 2, 0,
         {{"a", kGuidA, 100, 1}, {"b", kGuidA, 100, 1}, {"c", kGuidA, 200, 2}, {"d", kGuidA, 300, 3}},
         {{"a", 1, 1, 1}, {"c", 2, 1, 1}, {"d", 3, 1, 1}}},
        {"versions of equal backup times both stay", 2, 0,
         {{"a", kGuidA, 100, 7}, {"b", kGuidA, 100, 4}},
         {{"a", 2, 1, 1}, {"b", 1, 1, 1}}},
        {"option 18 lists versions", 1, 1,
         {{"a", kGuidA, 100, 7}, {"b", kGuidA, 200, 7}},
         {{"a", 1, 1, 1}, {"b", 2, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripts::Get().Reset();
        ScriptItems("1", c.items);
        Item other{"zz", kGuidOther};
        ScriptItems("2", {other});
        RequestBuilder builder = RequestBuilder::Find("/shared/**/*");
        builder.OpType(c.opCode);
        if (c.versionsOption != 0) builder.Option(databrowse::BrowseOptions::kVersions, c.versionsOption);
        builder.DataQuery("q", 0, 100, {0}, 1);
        std::vector<Got> expected = c.expected;
        expected.push_back({"zz", c.opCode == 2 || c.versionsOption == 1 ? 1 : 0, 1, 1});
        EXPECT_EQ(GotOf(SendEnded(Over(std::move(builder), {"default"}))), expected);
    }
}

// Answers of one component switch the filter on only with the extended option "SubClientIndex".
TEST_F(ConflictsFilterTest, SubClientIndexSwitchesTheFilterOnForOneComponent) {
    for (const char* options : {"", "SubClientIndex=1"}) {
        SCOPED_TRACE(options);
        Scripts::Get().Reset();
        ScriptItems("1", {{"a", kGuidA, 100}, {"b", kGuidA, 200}});
        ScriptItems("2", {});
        RequestBuilder builder = RequestBuilder::Find("/shared/**/*");
        builder.DataQuery("q", 0, 100, {0}, 1);
        builder.Get()
            .edit(databrowse::BrowseRequest::kTarget)
            .edit(databrowse::IndexTargetInfo::kIndexTarget)
            .set(databrowse::IndexTarget::kExtendedOptions, options);
        const Names expected = std::string(options).empty() ? Names{"/s/a", "/s/b"} : Names{"/s/b"};
        EXPECT_EQ(BrowseRoad::PathsOf(SendEnded(Over(std::move(builder), {"default"}))), expected);
    }
}

// Option 60 turns the filter off; either way the answer is sorted (here by size).
TEST_F(ConflictsFilterTest, OptionSixtyTurnsTheFilterOffAndStillSorts) {
    for (const int64_t option : {0, 1}) {
        SCOPED_TRACE(option);
        Scripts::Get().Reset();
        ScriptItems("1", {{"b", kGuidA, 100, 1, false, false, 5}, {"a", kGuidB, 100, 1, false, false, 9}});
        ScriptItems("2", {{"c", kGuidA, 200, 1, false, false, 1}});
        RequestBuilder builder = RequestBuilder::Find("/shared/**/*");
        builder.DataQuery("q", 0, 100, {2}, 1);
        builder.Option(databrowse::BrowseOptions::kAssociatedItems, option);
        const Names expected = option == 0 ? Names{"/s/c", "/s/a"} : Names{"/s/c", "/s/b", "/s/a"};
        EXPECT_EQ(BrowseRoad::PathsOf(SendEnded(Over(std::move(builder), {"default"}))), expected);
    }
}

// The components answer the request's last top/bottom query; each of its top/bottom queries is
// answered from those items, a folder of both components once, with the sizes of both, whichever
// query asks.
TEST_F(ConflictsFilterTest, EachTopBottomQueryRanksOneItemPerObject) {
    ScriptItems("1", {{"dir", kGuidA, 100, 1, false, true, 10}, {"f", kGuidB, 100, 1, false, false, 20}}, "second");
    ScriptItems("2", {{"dir", kGuidA, 200, 1, false, true, 15}}, "second");
    RequestBuilder builder = RequestBuilder::Find("/shared/**/*");
    builder.DataQuery("q", 0, 100, {0}, 1);
    builder.TopBottomQuery("first", databrowse::FBF_SIZE, 5);
    builder.TopBottomQuery("second", databrowse::FBF_SIZE, 5);
    const Received received = SendEnded(Over(std::move(builder), {"default"}));
    for (const char* queryId : {"first", "second"}) {
        SCOPED_TRACE(queryId);
        std::vector<std::pair<std::string, int64_t>> got;
        for (size_t i = 0; i < received.items.size(); ++i) {
            if (received.itemQueryIds[i] != queryId) continue;
            got.emplace_back(received.items[i].get(BrowseData::kName), received.items[i].get(BrowseData::kSize));
            EXPECT_EQ(MetadataSizeOf(received.items[i]), got.back().second);
        }
        EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"dir", 25}, {"f", 20}}));
    }
}

}  // namespace
}  // namespace I2::MergedAnswerRoad
