// A find's where clause as a requester sends it, on an index built by playback: each criterion
// field the road knows narrows the items and their count to those that meet it, whether the view
// search or the row test applies it, and a field or a question neither knows is refused.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "browse/BrowseRoadSuite.h"
#include "browse/QueryConverters.h"

namespace I2::BrowseRoad {
namespace {

using IdxTest::FileItem;
using IdxTest::FolderItem;
using IdxTest::PlayedItem;
using IdxTest::RequestBuilder;
using Paths = std::set<std::string>;

constexpr int64_t kJob1Time = 1700000000;
// Job 2 runs 5000 seconds after job 1, and this time is also the bound of the two order key cases:
// job 1's versions must fall below it and job 2's at or above it. The modification times below are
// small numbers, far from both job times.
constexpr int64_t kJob2Time = 1700005000;
constexpr const char* kDataGuid = "0123456789abcdef0123456789abcdef";

// A file whose size, time and flags the cases can test. The sizes and times given in Jobs() sit on
// or beside the bounds the cases use, so changing one can change several expected lists.
PlayedItem Item(const std::string& path, int64_t size, int64_t modTime, int64_t flags = 0) {
    PlayedItem item = FileItem(path, size);
    item.modTime = modTime;
    item.extraFlags = flags;
    return item;
}

// Job 1 backs up /d; job 2 changes big.log and deletes gone.txt.
std::vector<IdxTest::PlayedJob> Jobs() {
    IdxTest::PlayedJob first;
    first.backupTime = kJob1Time;
    PlayedItem stub = IdxTest::StubItem("/d/stub.txt", kDataGuid, kStubResolved);
    // 120 and 1200 are exactly the bounds of the "at most 120" and "field 12" cases, so the stub
    // is listed there only if those comparisons include their bound.
    stub.size = 120;
    stub.modTime = 1200;
    PlayedItem link = Item("/d/link", 10, 1300, VersionFlags::kViewLink);
    link.viewLinkText = "/elsewhere";
    PlayedItem folder = FolderItem("/d/sub");
    // An early time puts the folder among the items of at most 1200 and keeps it out of those
    // later than 3000.
    folder.modTime = 100;
    // failed.dat (160) would meet "size over 150" and gone.txt (50) "size at most 120", yet
    // neither is expected there: a failed or deleted item turns up only in the cases that ask for
    // it.
    first.items = {FolderItem("/d"),
                   Item("/d/small.txt", 100, 1000),
                   Item("/d/big.log", 200, 2000),
                   Item("/d/caf\xC3\xA9.txt", 300, 3000),
                   Item("/d/cafe.txt", 150, 3500),
                   folder,
                   Item("/d/sub/huge.bin", 5000, 4000),
                   Item("/d/failed.dat", 160, 1500, VersionFlags::kFailed),
                   Item("/d/gone.txt", 50, 500),
                   stub,
                   link};
    IdxTest::PlayedJob second;
    second.jobId = 2;
    second.backupType = 0x4;
    second.backupTime = kJob2Time;
    // The change moves big.log from time 2000 to 6000, so "later than 3000" lists it only if its
    // newest version is the one tested.
    second.items = {Item("/d/big.log", 250, 6000)};
    second.deletions = {"/d/gone.txt"};
    return {first, second};
}

// The index is played once for the suite and the tests only send finds to it, so cases can be
// added without replaying the jobs.
class FindCriteriaRoadTest : public BrowseRoadSuite {
protected:
    static void SetUpTestSuite() { PlayEachAtItsTime("find-criteria-road", Jobs()); }

    // The values may be empty: the failed, deleted and stub criteria ask a yes-or-no question and
    // need none.
    struct Criterion {
        int64_t field;
        int64_t op;
        std::vector<std::string> values;
    };

    // A find of everything below /d with the criteria, its data query and its count query asking
    // alike; deleted items are shown when asked.
    Received Find(const std::vector<Criterion>& criteria, const std::string& session, bool showDeleted = false) {
        RequestBuilder builder = RequestBuilder::Find("/d/**/*");
        if (showDeleted) builder.Option(databrowse::BrowseOptions::kShowDeleted, 1);
        // Criteria belong to the query added just before them, so they are given once for the data
        // query and again for the count query. The page of 100 is larger than any expected list,
        // so listing and count can be compared directly.
        builder.DataQuery("q", 0, 100, {}, 1);
        for (const Criterion& c : criteria) builder.Criterion(c.field, c.op, c.values);
        builder.CountQuery("count");
        for (const Criterion& c : criteria) builder.Criterion(c.field, c.op, c.values);
        return Send(builder, session);
    }

    // A set, because the find asks for no sort field and the order is not under test. It also
    // swallows duplicates, which is why the caller checks the length of the raw list as well.
    static Paths Listed(const Received& received) {
        const std::vector<std::string> paths = PathsOf(received);
        return Paths(paths.begin(), paths.end());
    }
};

TEST_F(FindCriteriaRoadTest, EachCriterionFieldListsAndCountsWhatMeetsIt) {
    using namespace CriterionId;
    using namespace CriterionOperator;
    const std::string cafe = "/d/caf\xC3\xA9.txt";
    const std::string link = "/d/link|/elsewhere";  // a view link's item carries its target
    const std::string current = std::to_string(kJob2Time);
    struct Case {
        const char* name;
        std::vector<Criterion> criteria;
        Paths expected;
        bool showDeleted = false;
    };
    // Strict and inclusive bounds are told apart by items lying on them: cafe.txt (150) is missing
    // from "over 150" but present in "at least 150". Several values of is-not exclude an item that
    // meets any one of them, while separate criteria must all be met. Extensions are given with
    // and without the dot, and a kind in capitals, since both spellings must work.
    const std::vector<Case> cases = {
        {"no criterion",
         {},
         {"/d/small.txt", "/d/big.log", cafe, "/d/cafe.txt", "/d/sub", "/d/sub/huge.bin", "/d/stub.txt", link}},
        {"name", {{kName, kIs, {"*.txt"}}}, {"/d/small.txt", cafe, "/d/cafe.txt", "/d/stub.txt"}},
        {"name is not", {{kName, kIsNot, {"*.txt", "*.log"}}}, {"/d/sub", "/d/sub/huge.bin", link}},
        {"name, '?' one character", {{kName, kIs, {"caf?.txt"}}}, {cafe, "/d/cafe.txt"}},
        {"name, '?' not one byte", {{kName, kIs, {"caf??.txt"}}}, {}},
        {"name, the character itself", {{kName, kIs, {"caf\xC3\xA9*"}}}, {cafe}},
        {"extension", {{kExtension, kAnyOf, {"log", ".bin"}}}, {"/d/big.log", "/d/sub/huge.bin"}},
        {"modification time", {{kModificationTime, kGreater, {"3000"}}}, {"/d/cafe.txt", "/d/sub/huge.bin", "/d/big.log"}},
        {"modification time, field 12", {{kLastModified, kLessOrEqual, {"1200"}}}, {"/d/small.txt", "/d/stub.txt", "/d/sub"}},
        // A folder's size is that of what it holds.
        {"size over 150", {{kSize, kGreater, {"150"}}}, {"/d/big.log", cafe, "/d/sub", "/d/sub/huge.bin"}},
        {"size at most 120", {{kSize, kLessOrEqual, {"120"}}}, {"/d/small.txt", "/d/stub.txt", link}},
        {"size one of", {{kSize, kAnyOf, {"150", "300"}}}, {cafe, "/d/cafe.txt"}},
        {"size and name", {{kSize, kGreaterOrEqual, {"150"}}, {kName, kIs, {"*.txt"}}}, {cafe, "/d/cafe.txt"}},
        {"failed", {{kFailed, kIs, {}}}, {"/d/failed.dat"}},
        {"deleted", {{kDeleted, kIs, {}}}, {"/d/gone.txt"}, true},
        {"deleted in the range", {{kDeletedInRange, kIs, {}}}, {"/d/gone.txt"}, true},
        {"stub", {{kStubbed, kIs, {}}}, {"/d/stub.txt"}},
        {"kind file", {{kItemKind, kIs, {"file"}}},
         {"/d/small.txt", "/d/big.log", cafe, "/d/cafe.txt", "/d/sub/huge.bin", "/d/stub.txt", link}},
        {"kind folder", {{kItemKind, kIs, {"FOLDER"}}}, {"/d/sub"}},
        {"kind not stub", {{kItemKind, kIsNot, {"stub"}}, {kName, kIs, {"s*"}}}, {"/d/small.txt", "/d/sub"}},
        {"kind view link", {{kItemKind, kIs, {"viewlink"}}}, {link}},
        // Of big.log, its version of job 1.
        {"order key before job 2", {{kOrderKey, kLess, {current}}},
         {"/d/small.txt", "/d/big.log", cafe, "/d/cafe.txt", "/d/sub", "/d/sub/huge.bin", "/d/stub.txt", link}},
        {"order key of job 2", {{kOrderKey, kGreaterOrEqual, {current}}}, {"/d/big.log"}},
    };
    int session = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own session, because a session can answer a later request from what an
        // earlier one found.
        Received received = Find(c.criteria, m_session + "-" + std::to_string(++session), c.showDeleted);
        ASSERT_FALSE(received.answers.empty());
        EXPECT_EQ(received.answers.back(), End()) << received.failure;
        EXPECT_EQ(Listed(received), c.expected);
        EXPECT_EQ(PathsOf(received).size(), c.expected.size()) << "an item listed twice";
        // The count query carries the same criteria, so it must agree with the list even where
        // nothing matches.
        EXPECT_EQ(received.aggregates["count"], static_cast<int64_t>(c.expected.size()));
    }
}

TEST_F(FindCriteriaRoadTest, ACriterionNeitherTheSearchNorTheRowTestKnowsIsRefused) {
    using namespace CriterionId;
    using namespace CriterionOperator;
    struct Case {
        const char* name;
        Criterion criterion;
        std::string named;  // what the failure says
    };
    // The field decides only part of it: is-not is accepted for the kind "stub" in the test above
    // but refused for "folder", and the stub field takes only "is".
    const std::vector<Case> cases = {
        {"a field of no criterion", {30, kIs, {"x"}}, "criterion [30]"},
        {"another", {51, kIs, {"x"}}, "criterion [51]"},
        {"a sort field only", {16, kIs, {"/d"}}, "criterion [16]"},
        {"metadata on a file system", {kMetadataPattern, kIs, {"*"}}, "criterion [143]"},
        {"a negative size", {kSize, kGreater, {"-1"}}, "a size is a decimal number"},
        {"a size in words", {kSize, kLess, {"big"}}, "a size is a decimal number"},
        {"an operator sizes lack", {kSize, 7, {"5"}}, "not an operator of sizes"},
        {"stub with is-not", {kStubbed, kIsNot, {}}, "criterion [3]"},
        {"folder with is-not", {kItemKind, kIsNot, {"folder"}}, "criterion [38]"},
        {"an unknown kind", {kItemKind, kIs, {"socket"}}, "criterion [38]"},
        {"an order key in words", {kOrderKey, kLess, {"soon"}}, "an order key is a decimal number"},
    };
    // The requester is told the index failed; the log names what it refused.
    const std::vector<Answer> kRefused = {Error(1, "Index returned error. Please try later"), End()};
    int session = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Received received = Find({c.criterion}, m_session + "-" + std::to_string(++session));
        ASSERT_FALSE(received.answers.empty());
        EXPECT_EQ(received.answers, kRefused);
        EXPECT_TRUE(received.items.empty());
        EXPECT_NE(received.failure.find(c.named), std::string::npos) << received.failure;
    }

    // A criterion that names no field at all.
    RequestBuilder builder = RequestBuilder::Find("/d/**/*");
    builder.DataQuery("q", 0, 100, {}, 1);
    // Built by hand, since the builder's Criterion() takes a field. Index 0 is the data query just
    // added, the only one in this request; its criterion gets a value and no field.
    builder.Get()
        .edit(databrowse::BrowseRequest::kQueries)[0]
        .edit(databrowse::Query::kCriteria)
        .add()
        .edit(databrowse::Criteria::kValue)
        .edit(databrowse::FilteredBrowseCriteriaValue::kValues) = {"*"};
    const Received received = Send(builder, m_session + "-no-field");
    EXPECT_EQ(received.answers, kRefused);
    EXPECT_NE(received.failure.find("names no field"), std::string::npos) << received.failure;
}

}  // namespace
}  // namespace I2::BrowseRoad
