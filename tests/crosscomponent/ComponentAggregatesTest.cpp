// The aggregate and top/bottom queries of a request fanned out over several components, as a
// requester sees them: one answer per query, over every component, agreeing with what each
// component answers alone; and the arithmetic that combines the components' partial results, shown
// through components whose answers a test scripts.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "browse/QueryConverters.h"
#include "crosscomponent/CCBrowseResponseHandler.h"
#include "crosscomponent/MergedAnswerRoad.h"
#include "messages/BrowseEnums.h"

namespace I2::MergedAnswerRoad {
namespace {

using databrowse::AggregateResult;
using databrowse::BrowseResponse;

constexpr int64_t kSizeField = databrowse::FBF_SIZE;
constexpr int64_t kExtensionField = databrowse::FBF_EXTENSION;

// One aggregate result as the requester reads it.
struct Aggregate {
    std::string group;
    std::string client;
    int64_t value;
    int64_t count;
    bool operator==(const Aggregate& other) const {
        return std::tie(group, client, value, count) == std::tie(other.group, other.client, other.value, other.count);
    }
};

void PrintTo(const Aggregate& a, std::ostream* os) {
    *os << "{" << a.group << "," << a.client << "," << a.value << "," << a.count << "}";
}

std::vector<Aggregate> AggregatesOf(const Received& received, const std::string& queryId) {
    std::vector<Aggregate> found;
    for (size_t i = 0; i < received.aggregateResults.size(); ++i) {
        if (received.aggregateQueryIds[i] != queryId) continue;
        const AggregateResult& r = received.aggregateResults[i];
        found.push_back({r.get(AggregateResult::kGroupValue), r.get(AggregateResult::kClient),
                         r.get(AggregateResult::kValue), r.get(AggregateResult::kCount)});
    }
    return found;
}

// ---------------------------------------------------------------- over the written index

std::string ExtensionOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// The sizes of files by group (the extension, or one group "" when not grouped).
std::map<std::string, std::vector<int64_t>> SizesByGroup(const std::vector<Written>& files, bool grouped) {
    std::map<std::string, std::vector<int64_t>> groups;
    for (const Written& w : files) groups[grouped ? ExtensionOf(w.name) : std::string()].push_back(w.size);
    return groups;
}

// What one component answers of sizes: every aggregate over its own rows. Over no rows, a maximum,
// sum and count are 0, an average 0, a minimum all ones (-1).
Aggregate PartialOf(const std::string& group, int64_t type, const std::vector<int64_t>& sizes) {
    int64_t sum = 0;
    int64_t max = 0;
    int64_t min = -1;
    for (int64_t size : sizes) {
        sum += size;
        max = std::max(max, size);
        min = min == -1 ? size : std::min(min, size);
    }
    const int64_t count = static_cast<int64_t>(sizes.size());
    const int64_t values[] = {max, min, count == 0 ? 0 : sum / count, sum, count};
    return {group, "", values[type], count};
}

std::vector<Aggregate> ComponentAlone(const std::vector<Written>& files, int64_t type, bool grouped) {
    std::vector<Aggregate> partials;
    const auto groups = SizesByGroup(files, grouped);
    // Without rows there is no group, and one result of no group.
    if (groups.empty()) return grouped ? std::vector<Aggregate>{} : std::vector<Aggregate>{PartialOf("", type, {})};
    for (const auto& [group, sizes] : groups) partials.push_back(PartialOf(group, type, sizes));
    return partials;
}

// The merged answer, from the written files: maximum, minimum, sum and count over every
// component's rows; the average as the count-weighted mean of each component's own (truncated)
// average, as each component can only give its average and count.
std::vector<Aggregate> Merged(const std::vector<std::vector<Written>>& components, int64_t type, bool grouped) {
    std::vector<Written> all;
    for (const auto& files : components) all.insert(all.end(), files.begin(), files.end());
    std::vector<Aggregate> merged = ComponentAlone(all, type, grouped);
    if (type != databrowse::AGGR_TYPE_AVERAGE) return merged;
    for (Aggregate& group : merged) {
        int64_t weighted = 0;
        for (const auto& files : components) {
            const auto sizes = SizesByGroup(files, grouped);
            const auto found = sizes.find(group.group);
            if (found == sizes.end()) continue;
            const Aggregate partial = PartialOf(group.group, type, found->second);
            weighted += partial.value * partial.count;
        }
        group.value = weighted / group.count;
    }
    return merged;
}

RequestBuilder SizeAggregate(int64_t type, bool grouped) {
    RequestBuilder builder = RequestBuilder::Find("/shared/**/*");
    builder.DataQuery("q", 0, 100, {}, 1);
    builder.AggregateQuery("agg", type, kSizeField);
    if (grouped) {
        auto queries = builder.Get().edit(databrowse::BrowseRequest::kQueries);
        queries[queries.size() - 1]
            .edit(databrowse::Query::kAggregateParam)
            .set(databrowse::AggregateParam::kGroupBy, kExtensionField);
    }
    return builder;
}

class ComponentAggregatesTest : public MergedAnswerSuite {};

// Each aggregate type of size, grouped by extension and not, over the two components of "default"
// and "v2", whose one component matches nothing below /shared.
TEST_F(ComponentAggregatesTest, AggregatesOverTheComponentsAreAnsweredOnceAndAgreeWithEachComponentAlone) {
    const std::vector<Written> first = FilesOf("default", "1");
    const std::vector<Written> second = FilesOf("default", "2");
    for (int64_t type = databrowse::AGGR_TYPE_MAXIMUM; type <= databrowse::AGGR_TYPE_COUNT; ++type) {
        for (const bool grouped : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "type " << type << (grouped ? " grouped" : ""));
            EXPECT_EQ(AggregatesOf(SendEnded(Over(SizeAggregate(type, grouped), {"default"}, "1")), "agg"),
                      ComponentAlone(first, type, grouped));
            EXPECT_EQ(AggregatesOf(SendEnded(Over(SizeAggregate(type, grouped), {"default"}, "2")), "agg"),
                      ComponentAlone(second, type, grouped));
            EXPECT_EQ(AggregatesOf(SendEnded(Over(SizeAggregate(type, grouped), {"v2"}, "1")), "agg"),
                      ComponentAlone({}, type, grouped));
            std::vector<Aggregate> merged = Merged({first, second, {}}, type, grouped);
            // The count of what the data query lists is the count of the answer's items: same.bin,
            // which both components hold, once.
            if (type == databrowse::AGGR_TYPE_COUNT && !grouped) {
                std::set<std::string> listed;
                for (const auto& files : {first, second}) {
                    for (const Written& w : files) listed.insert(w.path);
                }
                const auto distinct = static_cast<int64_t>(listed.size());
                ASSERT_LT(distinct, merged[0].value);
                merged[0].value = merged[0].count = distinct;
            }
            EXPECT_EQ(AggregatesOf(SendEnded(Over(SizeAggregate(type, grouped), {"default", "v2"})), "agg"), merged);
        }
    }
}

// A count of what the data query lists is the number of items the answer lists, whatever page it
// is: a folder or file that several components hold counts once. A count of other rows is each
// component's count, added.
TEST_F(ComponentAggregatesTest, TheCountOfAListingCountsWhatSeveralComponentsHoldOnce) {
    const auto filesWithADot = [](RequestBuilder builder, int64_t start, int64_t size, const char* counted) {
        builder.DataQuery("q", start, size, {0}, 1).Criterion(CriterionId::kName, CriterionOperator::kAnyOf, {"*.*"});
        builder.CountQuery("n").Criterion(CriterionId::kName, CriterionOperator::kAnyOf, {counted});
        return builder;
    };
    const auto folder = [](const std::string& path) {
        RequestBuilder builder = RequestBuilder::Browse(path);
        builder.DataQuery("q", 0, 100, {0}, 1).CountQuery("n");
        return builder;
    };
    struct Case {
        const char* name;
        RequestBuilder builder;
        std::vector<std::string> views;
        size_t listed;  // the items of the page
        int64_t total;
    };
    const std::vector<Case> cases = {
        {"/shared, which both components of default hold", folder("/"), {"default"}, 1, 1},
        {"/shared once and /other", folder("/"), {"default", "v2"}, 2, 2},
        {"every file, same.bin once", filesWithADot(RequestBuilder::Find("/**/*"), 0, 100, "*.*"), {"default", "v2"}, 10, 10},
        {"a page of them", filesWithADot(RequestBuilder::Find("/**/*"), 8, 4, "*.*"), {"default", "v2"}, 2, 10},
        {"a count of the text files", filesWithADot(RequestBuilder::Find("/**/*"), 0, 100, "*.txt"), {"default", "v2"}, 10, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Received received = SendEnded(Over(c.builder, c.views));
        EXPECT_EQ(received.items.size(), c.listed);
        const std::vector<Aggregate> counts = AggregatesOf(received, "n");
        ASSERT_EQ(counts.size(), 1u);
        EXPECT_EQ(counts[0].value, c.total);
    }
}

// The written files, largest first, an object held by two components once: the later job's.
Names LargestFirst() {
    std::vector<Written> files;
    for (const Written& w : WrittenFiles()) {
        const auto seen = std::find_if(files.begin(), files.end(), [&](const Written& kept) { return kept.path == w.path; });
        if (seen == files.end()) {
            files.push_back(w);
        } else {
            *seen = w;  // the jobs are written in time order
        }
    }
    std::sort(files.begin(), files.end(), [](const Written& a, const Written& b) { return a.size > b.size; });
    Names paths;
    for (const Written& w : files) paths.push_back(w.path);
    return paths;
}

// Files of every component (names with a dot: no folder), with the top/bottom queries given.
RequestBuilder LargestFiles(const std::vector<std::pair<std::string, int64_t>>& queries) {
    RequestBuilder builder = RequestBuilder::Find("/**/*");
    builder.DataQuery("q", 0, 100, {}, 1);
    builder.Criterion(CriterionId::kName, CriterionOperator::kAnyOf, {"*.*"});
    // The top/bottom queries share the data query's where clause.
    for (const auto& [name, count] : queries) {
        builder.TopBottomQuery(name, kSizeField, count);
        builder.Criterion(CriterionId::kName, CriterionOperator::kAnyOf, {"*.*"});
    }
    return builder;
}

Names Slice(const Names& names, size_t count) { return Names(names.begin(), names.begin() + std::min(count, names.size())); }

TEST_F(ComponentAggregatesTest, TheLargestFilesAreRankedOverEveryComponent) {
    const Names largest = LargestFirst();
    ASSERT_EQ(largest.size(), 10u);
    // The same.bin of the second job (31), the one answered, repeats that of the first (30).
    ASSERT_EQ(Slice(largest, 4), (Names{"/other/h.txt", "/shared/g.gz", "/shared/d.dat", "/shared/same.bin"}));
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int64_t>> queries;
        std::map<std::string, Names> expected;  // by query id
    };
    const std::vector<Case> cases = {
        {"the three largest", {{"top", 3}}, {{"top", Slice(largest, 3)}}},
        {"four: the repeat ranks as the kept one", {{"top", 4}}, {{"top", Slice(largest, 4)}}},
        {"N = 0", {{"top", 0}}, {{"top", {}}}},
        {"a negative N: every file", {{"top", -1}}, {{"top", largest}}},
        // The components answer the last top/bottom query, here their two largest each; each query
        // is answered from those items.
        {"two queries", {{"five", 5}, {"two", 2}},
         {{"five", {"/other/h.txt", "/shared/g.gz", "/shared/d.dat", "/shared/same.bin", "/other/i.log"}},
          {"two", Slice(largest, 2)}}},
        {"two queries, the larger last", {{"two", 2}, {"five", 5}}, {{"two", Slice(largest, 2)}, {"five", Slice(largest, 5)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Received received = SendEnded(Over(LargestFiles(c.queries), {"default", "v2"}));
        for (const auto& [queryId, paths] : c.expected) EXPECT_EQ(BrowseRoad::PathsOf(received, queryId), paths) << queryId;
        // The data query: every file, same.bin once.
        EXPECT_EQ(Sorted(BrowseRoad::PathsOf(received, "q")), Sorted(largest));
    }
    // A component alone ranks its own files the same way.
    EXPECT_EQ(BrowseRoad::PathsOf(SendEnded(Over(LargestFiles({{"top", 3}}), {"default"}, "1")), "top"),
              (Names{"/shared/d.dat", "/shared/same.bin", "/shared/b.log"}));
}

// ---------------------------------------------------------------- the arithmetic, scripted

// One partial result a component sends: its group, value and count.
struct Partial {
    std::string group;
    int64_t value;
    int64_t count;
};

BrowseResponse AggregateResponse(const std::vector<Partial>& partials) {
    BrowseResponse response;
    response.set(BrowseResponse::kResponseType, databrowse::BROWSE_RESPONSE_RESULTS);
    auto result = response.edit(BrowseResponse::kResult);
    result.set(databrowse::BrowseResult::kQueryId, "agg");
    for (const Partial& p : partials) {
        auto aggregate = result.edit(databrowse::BrowseResult::kAggregateResults).add();
        aggregate.set(AggregateResult::kGroupValue, p.group);
        aggregate.set(AggregateResult::kValue, p.value);
        aggregate.set(AggregateResult::kCount, p.count);
    }
    return response;
}

// Component of "default" answers each response in turn, through the stream of a worker over the
// client's index when a client is named.
void ScriptComponent(const std::string& component, const std::string& client, std::vector<std::vector<Partial>> responses) {
    Scripts::Get().Set("default", component, [client, responses](IdxFSApp&, databrowse::BrowseRequest& request,
                                                                   BrowseResponseHandler* handler) -> KeskError {
        std::unique_ptr<CCMultiClientBrowseResponseHandler> clientStream;
        if (!client.empty()) {
            const std::string workerId = BrowseRequestView::TargetOf(request).get(databrowse::IndexTarget::kWorkerId);
            clientStream = std::make_unique<CCMultiClientBrowseResponseHandler>(
                client, static_cast<CCBrowseResponseHandler*>(handler)->GetSharedHandler(), BrowseSession(), workerId,
                workerId);
        }
        for (const std::vector<Partial>& partials : responses) {
            BrowseResponse response = AggregateResponse(partials);
            KeskError err = clientStream ? clientStream->HandleBrowseResponse(response) : handler->HandleBrowseResponse(response);
            if (err.IsError()) return err;
        }
        return KeskError();
    });
}

TEST_F(ComponentAggregatesTest, PartialResultsCombineAsTheirTypeSays) {
    using Responses = std::vector<std::vector<Partial>>;
    struct Case {
        const char* name;
        int64_t type;
        Responses first;   // of component "1", in order
        Responses second;  // of component "2"
        std::vector<Aggregate> expected;
        std::string firstClient = "";
        std::string secondClient = "";
    };
    const std::vector<Case> cases = {
        {"weighted average", 2, {{{"", 10, 2}}}, {{{"", 40, 1}}}, {{"", "", 20, 3}}},
        {"average truncated toward zero", 2, {{{"", -7, 1}}}, {{{"", 0, 1}}}, {{"", "", -3, 2}}},
        {"signed minimum", 1, {{{"", 5, 1}}}, {{{"", -3, 1}}}, {{"", "", -3, 2}}},
        {"maximum", 0, {{{"", 7, 1}}}, {{{"", 12, 2}}}, {{"", "", 12, 3}}},
        {"a tie keeps the value, adds the counts", 0, {{{"", 7, 1}}, {{"", 7, 2}}}, {}, {{"", "", 7, 3}}},
        {"sum", 3, {{{"", 5, 1}}}, {{{"", 6, 2}}}, {{"", "", 11, 3}}},
        {"count", 4, {{{"", 4, 4}}}, {{{"", 3, 3}}}, {{"", "", 7, 7}}},
        {"a type outside 0 to 4 keeps the first value", 9, {{{"", 5, 1}}, {{"", 8, 2}}}, {}, {{"", "", 5, 3}}},
        {"counts summing to 0 keep the average", 2, {{{"", 5, 2}}, {{"", 7, -2}}}, {}, {{"", "", 5, 0}}},
        // A component without rows answers the all-ones minimum (-1) and the average 0.
        {"an empty minimum first", 1, {{{"", -1, 0}}, {{"", 4, 2}}}, {}, {{"", "", 4, 2}}},
        {"an empty minimum last", 1, {{{"", 4, 2}}, {{"", -1, 0}}}, {}, {{"", "", 4, 2}}},
        {"an empty average", 2, {{{"", 0, 0}}, {{"", 9, 3}}}, {}, {{"", "", 9, 3}}},
        {"every component empty", 1, {{{"", -1, 0}}}, {{{"", -1, 0}}}, {{"", "", -1, 0}}},
        {"groups", 3, {{{"txt", 5, 1}, {"log", 2, 1}}}, {{{"txt", 6, 1}}}, {{"log", "", 2, 1}, {"txt", "", 11, 2}}},
        {"two clients side by side", 3, {{{"txt", 5, 1}}}, {{{"txt", 6, 1}}}, {{"txt", "c1", 5, 1}, {"txt", "c2", 6, 1}},
         "c1", "c2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripts::Get().Reset();
        ScriptComponent("1", c.firstClient, c.first);
        ScriptComponent("2", c.secondClient, c.second);
        RequestBuilder builder = RequestBuilder::Find("/shared/**/*");
        builder.DataQuery("q", 0, 100, {}, 1);
        builder.AggregateQuery("agg", c.type, kSizeField);
        EXPECT_EQ(AggregatesOf(SendEnded(Over(std::move(builder), {"default"})), "agg"), c.expected);
    }
}

}  // namespace
}  // namespace I2::MergedAnswerRoad
