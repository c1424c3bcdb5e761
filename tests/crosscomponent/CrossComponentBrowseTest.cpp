// A browse, find or all-versions request over views of several components, as a requester sees it:
// handed to HandleBrowseReqMsg, fanned out to one worker per component on the database pool, and
// answered once, merged, sorted and paged, then ended; read back from the recorded connection and
// the log. The index: the "default" view's components "1" and "2" and the view "v2" of one
// component, each holding the folder /shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "base/ConfigLoader.h"
#include "base/EvLogSink.h"
#include "browse/QueryConverters.h"
#include "core/WorkerAppMaker.h"
#include "crosscomponent/CrossComponentRoad.h"

namespace I2::CrossComponentRoad {
namespace {

using BrowseRoad::Answer;
using BrowseRoad::End;
using BrowseRoad::Error;
using BrowseRoad::PathsOf;
using BrowseRoad::Received;
using databrowse::BrowseResponse;
using IdxTest::RequestBuilder;
using Names = std::vector<std::string>;

constexpr const char* kIndexError = "Index returned error. Please try later";

// One item the jobs wrote below /shared, as a find answers it.
struct Written {
    std::string path;
    std::string name;
    int64_t size;
    int64_t mtime;
    bool folder = false;
};

// Component "1" of "default".
const std::vector<Written> kFirst = {
    {"/shared/ab", "ab", 31, 1600000310},         {"/shared/Cat.TXT", "Cat.TXT", 12, 1600000120},
    {"/shared/eel.gz", "eel.gz", 53, 1600000530}, {"/shared/Gnu.Md", "Gnu.Md", 74, 1600000740},
    {"/shared/ibis.c", "ibis.c", 95, 1600000950}, {"/shared/kiwi.H", "kiwi.H", 16, 1600000160},
    {"/shared/Mole.py", "Mole.py", 27, 1600000270}, {"/shared/orca.rs", "orca.rs", 48, 1600000480},
};
// Component "2" of "default". No folder below /shared: a folder's size is its content's once
// rolled up, which a find may meet before or after.
const std::vector<Written> kSecond = {
    {"/shared/abc", "abc", 22, 1600000220},         {"/shared/bee.log", "bee.log", 43, 1600000430},
    {"/shared/Dog.Jpg", "Dog.Jpg", 64, 1600000640}, {"/shared/fox.Zip", "fox.Zip", 85, 1600000850},
    {"/shared/hen.cpp", "hen.cpp", 17, 1600000170}, {"/shared/Jay.txt2", "Jay.txt2", 38, 1600000380},
    {"/shared/lynx.Go", "lynx.Go", 59, 1600000590}, {"/shared/yak.ini", "yak.ini", 9, 1600000090},
    {"/shared/ant.tsv", "ant.tsv", 1, 1600000010},
};

IdxTest::PlayedJob JobOf(uint64_t id, const std::string& view, const std::string& component, int64_t time,
                         const std::vector<Written>& written) {
    IdxTest::PlayedJob job;
    job.jobId = id;
    job.backupTime = time;
    job.view = view;
    job.component = component;
    job.items.push_back(IdxTest::FolderItem("/shared"));
    for (const Written& w : written) {
        IdxTest::PlayedItem item = w.folder ? IdxTest::FolderItem(w.path) : IdxTest::FileItem(w.path, w.size);
        item.modTime = w.mtime;
        job.items.push_back(item);
    }
    return job;
}

std::vector<IdxTest::PlayedJob> Jobs() {
    IdxTest::PlayedJob third = JobOf(3, "v2", "1", 1700002000, {{"/shared/v2.txt", "v2.txt", 5, 1600000050}});
    // A folder only the first component holds.
    IdxTest::PlayedJob first = JobOf(1, "default", "1", 1700000000, kFirst);
    first.items.push_back(IdxTest::FolderItem("/only1"));
    first.items.push_back(IdxTest::FileItem("/only1/solo.txt", 7));
    return {first, JobOf(2, "default", "2", 1700001000, kSecond), third};
}

std::string Folded(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string ExtensionOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

// The parent path, as the written path without the name.
std::string ParentOf(const Written& w) { return w.path.substr(0, w.path.size() - w.name.size()); }

// The written items ordered by the test's own reading of each sort field (every key written
// unique, so that no two items tie), ascending or descending.
Names ExpectedOrder(const std::vector<int64_t>& fields, bool ascending) {
    std::vector<Written> all = kFirst;
    all.insert(all.end(), kSecond.begin(), kSecond.end());
    auto less = [&](const Written& a, const Written& b) {
        for (int64_t field : fields) {
            switch (field) {
            case 0:
            case 134:
                if (Folded(a.name) != Folded(b.name)) return Folded(a.name) < Folded(b.name);
                break;
            case 1:
            case 12:
                if (a.mtime != b.mtime) return a.mtime < b.mtime;
                break;
            case 2:
                if (a.size != b.size) return a.size < b.size;
                break;
            case 16:
                if (ParentOf(a) != ParentOf(b)) return ParentOf(a) < ParentOf(b);
                break;
            case 26:
                if (Folded(ExtensionOf(a.name)) != Folded(ExtensionOf(b.name))) {
                    return Folded(ExtensionOf(a.name)) < Folded(ExtensionOf(b.name));
                }
                break;
            case 38:
                if (a.folder != b.folder) return a.folder;
                break;
            default:
                break;
            }
        }
        return false;
    };
    std::sort(all.begin(), all.end(), [&](const Written& a, const Written& b) { return ascending ? less(a, b) : less(b, a); });
    Names paths;
    for (const Written& w : all) paths.push_back(w.path);
    return paths;
}

Names Slice(const Names& names, size_t start, size_t count) {
    if (start >= names.size()) return {};
    return Names(names.begin() + static_cast<std::ptrdiff_t>(start),
                 names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), start + count)));
}

Names SortedNames(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

RequestBuilder FindShared(int64_t start, int64_t count, std::vector<int64_t> sortFields, bool ascending,
                          const std::vector<std::string>& views = {}) {
    RequestBuilder builder = RequestBuilder::Find("/shared/**/*");
    builder.DataQuery("q", start, count, std::move(sortFields), ascending ? 1 : 0);
    return OverViews(std::move(builder), views);
}

class CrossComponentBrowseTest : public BrowseRoad::BrowseRoadSuite {
protected:
    static void SetUpTestSuite() { PlaySuiteIndex(BrowseRoad::kUnixAppType, "cross-component", Jobs()); }
    void SetUp() override {
        BrowseRoadSuite::SetUp();
        Scripts::Get().Reset();
        SetAppMakerForTests(&MakeScriptedApp);
    }
    void TearDown() override {
        BrowseRoadSuite::TearDown();
        SetAppMakerForTests(nullptr);
        Scripts::Get().Reset();
        Utils::ConfigLoader::ClearOverrides();
    }

    // Sends the request and checks what every answer must show: one end, last; the session held
    // by none afterwards and released once more than before.
    Received SendOnce(RequestBuilder builder) {
        const int releasesBefore = m_server.GetReleaseCount(kHandle);
        Received received = Send(std::move(builder));
        EXPECT_FALSE(received.answers.empty());
        if (!received.answers.empty()) { EXPECT_EQ(received.answers.back(), End()); }
        EXPECT_EQ(std::count(received.answers.begin(), received.answers.end(), End()), 1);
        EXPECT_FALSE(m_server.IsSessionAcquired(kHandle));
        EXPECT_EQ(m_server.GetReleaseCount(kHandle), releasesBefore + 1);
        return received;
    }

    // The answers that are no results.
    static std::vector<Answer> NotResults(const Received& received) {
        std::vector<Answer> others;
        for (const Answer& answer : received.answers) {
            if (answer.type != databrowse::BROWSE_RESPONSE_RESULTS) others.push_back(answer);
        }
        return others;
    }
    static bool Logged(const Received& received, const std::string& text) {
        return std::any_of(received.log.begin(), received.log.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
};

// ---------------------------------------------------------------- the fan-out

TEST_F(CrossComponentBrowseTest, EachSelectedComponentIsBrowsedOnceInItsOwnWorker) {
    const Names all = ExpectedOrder({0}, true);
    Names withV2 = all;
    withV2.push_back("/shared/v2.txt");
    struct Case {
        const char* name;
        std::vector<std::string> views;
        int64_t volume;
        std::vector<Answer> others;  // the answers besides results
        Names workers;               // worker ids of the component browses, sorted
        Names paths;                 // the answer, sorted
        const char* logged;
    };
    const std::string s = m_session;
    const std::vector<Case> cases = {
        {"one view of one component", {"v2"}, 0, {End()}, {""}, {"/shared/v2.txt"}, nullptr},
        {"two views", {"default", "v2"}, 0, {End()}, {s + "*default*1", s + "*default*2", s + "*v2*1"},
         SortedNames(withV2), nullptr},
        {"a missing view", {"default", "nosuch"}, 0, {End()}, {s + "*default*1", s + "*default*2"}, SortedNames(all),
         "View [nosuch] does not exist in db [db1]"},
        {"no view", {"nosuch"}, 0, {Error(1, kIndexError), End()}, {}, {}, "Nothing to browse as no views were selected."},
        {"volume level", {"default"}, 1, {End()}, {s + "*voldefault*1", s + "*voldefault*2"}, SortedNames(all), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripts::Get().Reset();
        RequestBuilder builder = FindShared(0, 100, {}, true, c.views);
        if (c.volume != 0) builder.Option(databrowse::BrowseOptions::kVolume, c.volume);
        const Received received = SendOnce(std::move(builder));
        EXPECT_EQ(NotResults(received), c.others);
        EXPECT_EQ(SortedNames(PathsOf(received)), c.paths);
        const std::vector<ComponentRun> runs = Scripts::Get().Runs();
        EXPECT_EQ(SortedNames(WorkerIdsOf(runs)), c.workers);
        for (const ComponentRun& run : runs) {
            // A worker's request is named after the worker; the one component on the calling
            // thread browses under the request's session and its view and component.
            EXPECT_EQ(run.sessionId, run.workerId.empty() ? s + "_v2_1" : run.workerId);
        }
        if (c.logged != nullptr) { EXPECT_TRUE(Logged(received, c.logged)) << c.logged; }
    }
}

// ---------------------------------------------------------------- the merged answer

TEST_F(CrossComponentBrowseTest, TheMergedAnswerIsSortedAndPagedAsOneComponentsWouldBe) {
    // An unknown id (999) adds no key part: the next field decides alone.
    const std::vector<std::vector<int64_t>> sorts = {{0}, {1}, {12}, {2}, {16, 0}, {26}, {38, 0}, {134}, {999, 2}, {0, 1}};
    for (const std::vector<int64_t>& fields : sorts) {
        for (const bool ascending : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "fields " << ::testing::PrintToString(fields)
                                              << (ascending ? " ascending" : " descending"));
            const Received received = SendOnce(FindShared(0, 100, fields, ascending));
            EXPECT_EQ(PathsOf(received), ExpectedOrder(fields, ascending));
            EXPECT_EQ(NotResults(received), std::vector<Answer>{End()});
        }
    }
}

TEST_F(CrossComponentBrowseTest, EachPageIsExactlyItsSliceOfTheMergedOrder) {
    const Names bySize = ExpectedOrder({2}, true);
    ASSERT_EQ(bySize.size(), 17u);
    struct Case {
        int64_t start;
        int64_t count;
        Names expected;
    };
    const std::vector<Case> cases = {
        {0, 10, Slice(bySize, 0, 10)},
        {10, 10, Slice(bySize, 10, 10)},
        {40, 10, {}},
        {5, -1, Slice(bySize, 5, 100)},  // every result from the sixth on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "page " << c.start << ", " << c.count);
        EXPECT_EQ(PathsOf(SendOnce(FindShared(c.start, c.count, {2}, true))), c.expected);
    }
    // Unsorted, the merged items in the order the workers' answers came, which differs from one
    // request to the next: the whole answer is the set written, a page that many of them, once each.
    EXPECT_EQ(SortedNames(PathsOf(SendOnce(FindShared(0, 100, {}, true)))), SortedNames(bySize));
    const Names page = PathsOf(SendOnce(FindShared(4, 10, {}, true)));
    EXPECT_EQ(page.size(), 10u);
    EXPECT_EQ(std::set<std::string>(page.begin(), page.end()).size(), 10u);
}

// A filtered browse of a folder that one component lacks: the other component answers without a
// failure of its own, as a part of a fan-out does.
TEST_F(CrossComponentBrowseTest, AFolderOfOneComponentIsAnsweredByThatComponentAlone) {
    RequestBuilder builder = RequestBuilder::Browse("/only1");
    builder.DataQuery("q", 0, 100, {0}, 1);
    builder.Criterion(CriterionId::kName, CriterionOperator::kAnyOf, {"*.txt"});
    const Received received = SendOnce(OverViews(std::move(builder)));
    EXPECT_EQ(PathsOf(received), Names{"/only1/solo.txt"});
    EXPECT_EQ(NotResults(received), std::vector<Answer>{End()});
}

// Past MAX_SORTED_RESULTS_SIZE merged items of a request for every result, the merge passes the
// items on as they come: all of them, once, but no longer in order. A bounded page keeps merging.
TEST_F(CrossComponentBrowseTest, TheInMemoryBoundAppliesOnlyToARequestForEveryResult) {
    Utils::ConfigLoader::SetOverride("MAX_SORTED_RESULTS_SIZE", 5);
    const Names byName = ExpectedOrder({0}, true);
    EvLogCapture log;
    Received unbounded = SendOnce(FindShared(0, -1, {0}, true));
    EXPECT_EQ(SortedNames(PathsOf(unbounded)), SortedNames(byName));
    EXPECT_EQ(log.Count("Received more than [5] results from components, They will not be merged"), 1u);
    log.Clear();
    EXPECT_EQ(PathsOf(SendOnce(FindShared(0, 100, {0}, true))), byName);
    EXPECT_EQ(log.Count("They will not be merged"), 0u);
}

// Passed on past the bound, the items still fill the requester's page from its start, in the order
// they came: the places before the start are taken, not sent. A page that ends past what 32 bits
// count asks every component for all it holds, and gets what lies from its start on: nothing.
TEST_F(CrossComponentBrowseTest, ItemsPassedOnPastTheBoundStartAtTheRequestersPlace) {
    Utils::ConfigLoader::SetOverride("MAX_SORTED_RESULTS_SIZE", 5);
    const Names all = SortedNames(ExpectedOrder({0}, true));
    // A page (start, size) and the number of items the requester gets.
    struct Case {
        const char* name;
        int64_t start, count;
        size_t sent;
    };
    const Case cases[] = {
        {"every result", 0, -1, all.size()},
        {"every result from place 3", 3, -1, all.size() - 3},
        {"a page that ends past 2^31", 2147483600, 100, 0},
        {"a page that starts past 2^32", int64_t{1} << 33, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Names sent = SortedNames(PathsOf(SendOnce(FindShared(c.start, c.count, {0}, true))));
        EXPECT_EQ(sent.size(), c.sent);
        EXPECT_TRUE(std::includes(all.begin(), all.end(), sent.begin(), sent.end()));
        EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end()), sent.end());
    }
}

// ---------------------------------------------------------------- the merge of scripted responses

// Component "2" answers one item, "two", whatever the case.
void ScriptSecondComponent() {
    Scripts::Get().Set("default", "2", [](IdxFSApp&, databrowse::BrowseRequest&, BrowseResponseHandler* handler) {
        BrowseResponse response = ResultsOf("q", {"two"});
        return handler->HandleBrowseResponse(response);
    });
}

// Component "1" hands the responses on its stream in turn; what the merge said of each is kept.
void ScriptFirstComponent(std::vector<BrowseResponse> responses, std::shared_ptr<std::vector<KeskError>> said) {
    Scripts::Get().Set("default", "1", [responses, said](IdxFSApp&, databrowse::BrowseRequest&,
                                                         BrowseResponseHandler* handler) mutable -> KeskError {
        KeskError last;
        for (BrowseResponse& response : responses) {
            last = handler->HandleBrowseResponse(response);
            said->push_back(last);
        }
        return last;
    });
}

BrowseResponse ErrorOf(const std::vector<std::string>& texts) {
    BrowseResponse response;
    response.set(BrowseResponse::kResponseType, databrowse::BROWSE_RESPONSE_ERROR);
    for (const std::string& text : texts) {
        response.edit(BrowseResponse::kErrors).add().set(databrowse::BrowseError::kErrorText, text);
    }
    return response;
}

Names NamesOf(const Received& received) {
    Names names;
    for (const databrowse::BrowseData& item : received.items) names.push_back(item.get(databrowse::BrowseData::kName));
    return names;
}

// Each response type as component "1" sends it beside component "2"'s one item: merged, passed on
// to the requester at once, recorded as the answer's error, or refused (the worker then fails,
// and the answer with it).
TEST_F(CrossComponentBrowseTest, EachResponseTypeOfAWorkerIsMergedPassedOnOrRefused) {
    struct Case {
        int64_t type;
        std::vector<Answer> received;  // besides the merged results
        Names items;                   // every item the requester got, sorted
        int errNo;                     // the merge's answer to the worker
    };
    const Names both = {"one", "two"};
    const std::vector<Case> cases = {
        {0, {End()}, both, 0},
        {1, {Answer{1, 0, ""}, End()}, both, 0},
        {2, {Answer{2, 0, ""}, End()}, both, 0},
        {3, {Error(1, "scripted failure"), End()}, {}, 0},
        {4, {Answer{4, 0, ""}, End()}, both, 0},
        {6, {Answer{6, 0, ""}, End()}, {"two"}, 0},  // a progress of the requester's own
        {7, {Error(1, kWorkerFailed), End()}, {}, 22},
        {8, {Error(1, kWorkerFailed), End()}, {}, 22},
        {9, {Answer{9, 0, ""}, End()}, both, 0},
        {10, {Error(1, kWorkerFailed), End()}, {}, 22},
        {11, {Answer{11, 0, ""}, End()}, both, 0},
        {12, {Error(1, kWorkerFailed), End()}, {}, 22},
        {-1, {Error(1, kWorkerFailed), End()}, {}, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type);
        Scripts::Get().Reset();
        ScriptSecondComponent();
        auto said = std::make_shared<std::vector<KeskError>>();
        BrowseResponse response = ResultsOf("q", {"one"}, c.type);
        if (c.type == databrowse::BROWSE_RESPONSE_ERROR) response = ErrorOf({"scripted failure"});
        ScriptFirstComponent({response}, said);
        const Received received = SendOnce(FindShared(0, 100, {0}, true));
        EXPECT_EQ(NotResults(received), c.received);
        EXPECT_EQ(SortedNames(NamesOf(received)), c.items);
        ASSERT_EQ(said->size(), 1u);
        EXPECT_EQ(said->front().GetErrNo(), c.errNo);
        if (c.errNo == 22) {
            EXPECT_EQ(said->front().GetText(), "Unknown Response type [" + std::to_string(c.type) + "] received from worker");
        }
        for (size_t i = 0; i < received.answers.size(); ++i) {
            // Types 2 and 4 go on under the worker prefix (here the requester's own session); the
            // others as the worker sent them, or as the answer's own.
            if (received.answers[i].type == 2 || received.answers[i].type == 4) {
                EXPECT_EQ(received.answerSessionIds[i], m_session);
            }
            if (received.answers[i].type == 1) { EXPECT_EQ(received.answerSessionIds[i], ""); }  // as the script sent it
        }
    }
}

// The first error a worker reports is the answer: every later response of any worker but its end
// is refused, and the requester gets that error once, then the end. Worker ids are read at their
// last two "*"; a result of the virtual machine's mount points is no answer of its own; an extent
// browse passes its items on as they come, unmerged.
TEST_F(CrossComponentBrowseTest, TheFirstWorkerErrorEndsTheAnswerAndOddResponsesAreReadAsTheyAre) {
    auto withWorker = [](const std::string& workerId) {
        BrowseResponse response = ResultsOf("q", {"one"});
        response.set(BrowseResponse::kWorkerId, workerId);
        return response;
    };
    BrowseResponse mountPoints = ResultsOf("VMMountPointInfo", {"vm"});
    mountPoints.edit(BrowseResponse::kResult)
        .edit(databrowse::BrowseResult::kItems)[0]
        .edit(databrowse::BrowseData::kAdvanced)
        .edit(databrowse::BrowseDataAdvanced::kMetadata)
        .edit(IdxMetadata::IdxMetaData::kVmInfo)
        .set(IdxMetadata::VmMetadata::kInstanceType, 7);
    struct Case {
        const char* name;
        std::vector<BrowseResponse> responses;
        int64_t extent;
        std::vector<Answer> received;
        Names items;                // in the order they came
        std::vector<int> errNos;    // the merge's answer to each response
        const char* lastText;       // of the last answer to the worker, when an error
    };
    const std::vector<Case> cases = {
        {"an error, then results", {ErrorOf({"boom"}), ResultsOf("q", {"one"})}, 0, {Error(1, "boom"), End()}, {},
         {0, 1001}, "Error Occurred : [boom]"},
        {"an error without text", {ErrorOf({})}, 0, {Error(1, kWorkerFailed), End()}, {}, {0}, nullptr},
        {"worker id S*V*C", {withWorker("x*other*9")}, 0, {End()}, {"one", "two"}, {0}, nullptr},
        {"worker id S*VC", {withWorker("x*other9")}, 0, {Error(1, kWorkerFailed), End()}, {}, {22},
         "Malformed workerId Guid [x] received from worker"},
        {"mount points of a machine", {mountPoints}, 0, {End()}, {"two"}, {0}, nullptr},
        {"an extent browse", {ResultsOf("q", {"c", "a"})}, 1, {End()}, {}, {0}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripts::Get().Reset();
        ScriptSecondComponent();
        auto said = std::make_shared<std::vector<KeskError>>();
        ScriptFirstComponent(c.responses, said);
        RequestBuilder builder = FindShared(0, 100, {0}, true);
        if (c.extent != 0) builder.Option(databrowse::BrowseOptions::kExtent, c.extent);
        const Received received = SendOnce(std::move(builder));
        EXPECT_EQ(NotResults(received), c.received);
        std::vector<int> errNos;
        for (const KeskError& err : *said) errNos.push_back(err.GetErrNo());
        EXPECT_EQ(errNos, c.errNos);
        if (c.lastText != nullptr && !said->empty()) { EXPECT_EQ(said->back().GetText(), c.lastText); }
        if (c.extent == 0) {
            EXPECT_EQ(NamesOf(received), c.items);
        } else {
            // Passed on as each worker sent them: "c" before "a", and nothing sent again at the end.
            const Names names = NamesOf(received);
            EXPECT_EQ(SortedNames(names), (Names{"a", "c", "two"}));
            EXPECT_LT(std::find(names.begin(), names.end(), "c"), std::find(names.begin(), names.end(), "a"));
        }
    }
}

// ---------------------------------------------------------------- the completion

TEST_F(CrossComponentBrowseTest, TheCompletionAnswersTheErrorOrWhatTheRequestAsksThenTheEnd) {
    BrowseResponse aggregates;
    aggregates.set(BrowseResponse::kResponseType, databrowse::BROWSE_RESPONSE_RESULTS);
    aggregates.edit(BrowseResponse::kResult).set(databrowse::BrowseResult::kQueryId, "count");
    aggregates.edit(BrowseResponse::kResult).edit(databrowse::BrowseResult::kAggregateResults).add().set(
        databrowse::AggregateResult::kValue, 3);
    struct Case {
        const char* name;
        std::function<void(RequestBuilder&)> shape;
        std::vector<BrowseResponse> responses;  // of component "1"
        std::vector<Answer> received;
        size_t items;
    };
    const std::vector<Case> cases = {
        {"an error wins", [](RequestBuilder& b) { b.OpType(databrowse::BROWSE_OPCODE_TRANSLATE_LONG_PATHS); },
         {ErrorOf({"boom"})}, {Error(1, "boom"), End()}, 0},
        {"operation code 12", [](RequestBuilder& b) { b.OpType(databrowse::BROWSE_OPCODE_TRANSLATE_LONG_PATHS); },
         {ResultsOf("q", {"one"})}, {End()}, 0},
        {"option 36", [](RequestBuilder& b) { b.Option(databrowse::BrowseOptions::kViewPathTranslation, 1); },
         {ResultsOf("q", {"one"})}, {End()}, 0},
        {"a top/bottom query", [](RequestBuilder& b) { b.TopBottomQuery("top", 2, 1); }, {ResultsOf("q", {"one"})},
         {End()}, 2},
        {"aggregates of no query of the request", [](RequestBuilder&) {}, {aggregates}, {End()}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripts::Get().Reset();
        ScriptSecondComponent();
        ScriptFirstComponent(c.responses, std::make_shared<std::vector<KeskError>>());
        RequestBuilder builder = FindShared(0, 100, {0}, true);
        c.shape(builder);
        const Received received = SendOnce(std::move(builder));
        EXPECT_EQ(NotResults(received), c.received);
        EXPECT_EQ(received.items.size(), c.items);
    }
}

// A component that fails: its failure is the answer, after every worker ended, once.
TEST_F(CrossComponentBrowseTest, AFailingComponentFailsTheAnswerOnceAfterEveryWorker) {
    Scripts::Get().Set("default", "2", [](IdxFSApp&, databrowse::BrowseRequest&, BrowseResponseHandler*) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "No such view");
    });
    EvLogCapture log;
    const Received received = SendOnce(FindShared(0, 100, {0}, true));
    EXPECT_EQ(received.answers, (std::vector<Answer>{Error(1, kWorkerFailed), End()}));
    EXPECT_EQ(Scripts::Get().Runs().size(), 2u);
    EXPECT_EQ(log.Count("Browse request failed. Error [No such view]"), 1u);
}

}  // namespace
}  // namespace I2::CrossComponentRoad
