// The retention decision over one node's versions, newest first, as the component pass drives it:
// the counters reset at the node, each version counted and judged, the latest mark cleared after
// each. Each row is a node history under one set of rules and the versions kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "qualify/FSQualifier.h"
#include "requests/Requests.h"

namespace I2 {
namespace {

constexpr uint32_t kDay = 86400;
constexpr uint32_t kReference = 1749988800;  // 2025-06-15 12:00:00 UTC

struct Version {
    int64_t age = 0;          // seconds before the reference time that it was modified
    uint64_t deathTime = 0;   // the deleting image's start time; 0: live
    bool danglingStub = false;
};

struct Row {
    const char* name;
    FSRetentionRules rules;
    std::vector<Version> versions;  // newest first
    std::vector<int> kept;
    bool keepLatestOnly = false;
};

FSRetentionRules On() {
    FSRetentionRules rules;
    rules.retentionEnabled = true;
    rules.latestByDeletionTime = true;
    return rules;
}
FSRetentionRules Older(uint32_t rule, uint32_t versions = 1, uint32_t olderCutoff = 0) {
    FSRetentionRules rules = On();
    rules.olderVersionRule = rule;
    rules.numVersionsToKeep = versions;
    rules.olderModifiedCutoffTime = olderCutoff;
    return rules;
}
FSRetentionRules DeletionLimit(uint32_t limit) {
    FSRetentionRules rules = On();
    rules.deletionCutoffTime = limit;
    return rules;
}
FSRetentionRules ModifiedOnly(uint32_t limit) {
    FSRetentionRules rules = On();
    rules.latestByDeletionTime = false;
    rules.latestByModifiedTime = true;
    rules.latestModifiedCutoffTime = limit;
    return rules;
}

class RetentionDecisionTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::unique_ptr<Indexing::IdxPruningRequestMsg> request(IdxTest::NewPruningRequest(kReference, {}));
        ASSERT_TRUE(m_qualifier.Initialize(nullptr, request.get()).IsSuccess());
    }

    // What the decision keeps of the node's versions (1 kept), and the reasons of those it does not.
    std::vector<int> Judge(const Row& row, std::vector<unsigned int>* reasons = nullptr) {
        m_qualifier.SetKeepLatestOnly(row.keepLatestOnly);
        RetentionCountersPerSubclient counters;
        RetentionCountersPerSubclient* current = &counters;
        std::vector<int> kept;
        uint64_t id = 1;
        for (const Version& version : row.versions) {
            NVersionRec_t record;
            record.versionid = id++;
            record.mTime = static_cast<uint64_t>(int64_t{kReference} - version.age);
            record.deathImageTime = version.deathTime;
            ++current->numVersionsIterated;
            unsigned int reason = FSQualifier::kReasonInitial;
            EXPECT_TRUE(m_qualifier.QualifyVersion(record, row.rules, version.danglingStub, &current, reason).IsSuccess());
            kept.push_back(record.isQualified ? 1 : 0);
            if (reasons != nullptr) reasons->push_back(record.isQualified ? 0 : reason);
            current->isLatestVersion = false;
        }
        return kept;
    }

    FSQualifier m_qualifier;
};

TEST_F(RetentionDecisionTest, KeepsWhatEachRuleAllows) {
    const Version live{kDay, 0, false};
    const Version deleted{kDay, kReference - 100, false};
    const Version dangling{kDay, 0, true};
    const std::vector<Row> rows = {
        {"rules off: the latest undeleted", FSRetentionRules(), {live, live, live}, {1, 0, 0}},
        {"rules off: a deleted latest keeps nothing", FSRetentionRules(), {deleted, live}, {0, 0}},
        {"latest only overrides the rules", Older(2, 3), {live, live}, {1, 0}, true},
        {"on without latest rules: nothing", [] { FSRetentionRules r; r.retentionEnabled = true; r.olderVersionRule = 2; r.numVersionsToKeep = 5; return r; }(),
         {live, live}, {0, 0}},
        {"deletion rule: deleted at the limit", DeletionLimit(kReference - 100), {deleted, live}, {0, 0}},
        {"deletion rule: deleted a second after", DeletionLimit(kReference - 101), {deleted, live}, {1, 0}},
        {"modification rule: modified after the limit", ModifiedOnly(kReference - 2 * kDay), {{kDay}, {3 * kDay}}, {1, 0}},
        {"modification rule: modified at the limit", ModifiedOnly(kReference - 2 * kDay), {{2 * kDay}}, {0}},
        {"older rule 1: modified after the limit", Older(1, 1, kReference - 30 * kDay),
         {{kDay}, {20 * kDay}, {30 * kDay}, {40 * kDay}}, {1, 1, 0, 0}},
        {"older rule 2: three versions", Older(2, 3), {live, live, live, live, live}, {1, 1, 1, 0, 0}},
        {"older rule 2: one version", Older(2, 1), {live, live, live}, {1, 0, 0}},
        {"older rule 7: only the fallback", Older(7), {live, live, live}, {1, 0, 0}},
        {"older rule 0 keeps no older version", Older(0), {dangling, live}, {1, 0}},
        {"dangling latest, rule 1: the first restorable older", Older(1, 1, kReference), {dangling, dangling, live, live},
         {1, 0, 1, 0}},
        {"dangling latest, rule 2: the first restorable older", Older(2, 1), {dangling, live, live}, {1, 1, 0}},
        {"dangling latest, rule 3: no fallback", Older(3), {dangling, {kDay / 2}, {kDay / 4}}, {1, 0, 0}},
        // With the default windows, ages 0.5, 1.5, 1.7 and 2.5 days after the latest: the first is
        // too young, the third falls in the second's day and month, the fourth is a day older.
        {"sparse defaults", Older(3), {{kDay / 10}, {kDay / 2}, {kDay * 3 / 2}, {kDay * 17 / 10}, {kDay * 5 / 2}},
         {1, 0, 1, 0, 1}},
        // A version whose clock ran ahead of the reference time is not old: age 0 is in no window.
        {"sparse: modified after the reference time", Older(3), {{kDay / 10}, {-int64_t{10 * kDay}}}, {1, 0}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Judge(row), row.kept) << row.name;
    }
}

TEST_F(RetentionDecisionTest, ReasonsTellLatestFromOlder) {
    std::vector<unsigned int> reasons;
    const Version deleted{kDay, kReference - 100, false};
    (void)Judge({"", FSRetentionRules(), {deleted, {kDay}}, {}}, &reasons);
    EXPECT_EQ(reasons, (std::vector<unsigned int>{0xE000116, 0xE000114}));
    reasons.clear();
    (void)Judge({"", Older(2, 2), {{kDay}, {kDay}, {kDay}}, {}}, &reasons);
    EXPECT_EQ(reasons, (std::vector<unsigned int>{0, 0, 0xE000114}));
}

TEST_F(RetentionDecisionTest, AReferenceCopyKeepsWhatIsYoungEnough) {
    Utils::FakeClock clock(kReference);
    FSRetentionRules rules;
    rules.refCopyAgeLimit = 10 * kDay;
    struct Case {
        const char* name;
        uint32_t rule;
        uint64_t flags;
        int64_t modifiedAgo;   // the modification time, this long before now
        int64_t firstSeenAgo;  // the first-seen time, likewise
        bool kept;
    };
    const std::vector<Case> cases = {
        {"rule 1: older than the limit", 1, 0, 10 * kDay + 1, 0, false},
        {"rule 1: at the limit", 1, 0, 10 * kDay, 20 * kDay, true},
        {"rule 1: a folder whatever its age", 1, 0x1, 20 * kDay, 0, true},
        // A clock that ran ahead makes a time after now: it is not old.
        {"rule 1: modified after now", 1, 0, -int64_t{kDay}, 0, true},
        {"rule 2: first seen before the limit", 2, 0, 0, 10 * kDay + 1, false},
        {"rule 2: first seen after now", 2, 0, 20 * kDay, -int64_t{kDay}, true},
        {"rule 0 keeps everything", 0, 0, 20 * kDay, 20 * kDay, true},
    };
    for (const Case& c : cases) {
        rules.refCopyRule = c.rule;
        NVersionRec_t record;
        record.versionFlags = c.flags;
        record.mTime = static_cast<uint64_t>(int64_t{kReference} - c.modifiedAgo);
        record.restoreRecord.SetFirstSeenTime(static_cast<unsigned long>(int64_t{kReference} - c.firstSeenAgo));
        m_qualifier.QualifyVersionForRefCopySF(record, rules);
        EXPECT_EQ(record.isQualified, c.kept) << c.name;
    }
}

TEST_F(RetentionDecisionTest, SubclientsKeepTheirFirstEntry) {
    const BinGuidStr_t guid(std::string("00112233445566778899aabbccddeeff"));
    FSRetentionRules first = Older(2, 4);
    FSRetentionRules second = Older(1);
    m_qualifier.InsertRetentionInfoForSubclient(guid, first);
    m_qualifier.InsertRetentionInfoForSubclient(guid, second);
    m_qualifier.InsertRetentionCountersForSubclient(guid);
    RetentionCountersPerSubclient* counters = nullptr;
    ASSERT_TRUE(m_qualifier.GetRetentionCountersForSubclient(guid, &counters).IsSuccess());
    RetentionCountersPerSubclient* firstCounters = counters;
    m_qualifier.InsertRetentionCountersForSubclient(guid);
    ASSERT_TRUE(m_qualifier.GetRetentionCountersForSubclient(guid, &counters).IsSuccess());
    EXPECT_EQ(counters, firstCounters);
    FSRetentionRules found;
    ASSERT_TRUE(m_qualifier.GetRetentionInfoForSubclient(guid, found).IsSuccess());
    EXPECT_EQ(found.olderVersionRule, 2u);
    EXPECT_EQ(found.numVersionsToKeep, 4u);

    KeskError missing = m_qualifier.GetRetentionInfoForSubclient(BinGuidStr_t(std::string("ff112233445566778899aabbccddeeff")), found);
    EXPECT_EQ(missing.GetErrNo(), 1001);
    EXPECT_EQ(missing.GetText(),
              "Failed to get QualifierInfo For Current Subclient AppGUID: [ff112233445566778899aabbccddeeff]");
}

// Sets the process's time zone for the life of the object.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (m_had) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        if (m_had) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

TEST(RetentionCutoffTest, NextCutoffs) {
    EXPECT_EQ(FSQualifier::GetNextCutoff(0, FSQualifier::SPARSE_CUTOFF_DAILY), 86400u);
    EXPECT_EQ(FSQualifier::GetNextCutoff(86400, FSQualifier::SPARSE_CUTOFF_DAILY), 172800u);
    EXPECT_EQ(FSQualifier::GetNextCutoff(604799, FSQualifier::SPARSE_CUTOFF_WEEKLY), 604800u);
    // An hour before June ends in UTC, the month began on June 1 at 00:00 UTC whatever the zone.
    for (const char* zone : {"UTC", "XST-2"}) {
        TimeZone timeZone(zone);
        EXPECT_EQ(FSQualifier::GetNextCutoff(1751324400, FSQualifier::SPARSE_CUTOFF_MONTHLY), 1748736000u) << zone;
    }
}

}  // namespace
}  // namespace I2

namespace I2 {
namespace {

TEST(QualifierInitializeTest, ReadsItsRequest) {
    // A pruning request's reference time keeps its low 32 bits.
    std::unique_ptr<Indexing::IdxPruningRequestMsg> pruning(
        IdxTest::NewPruningRequest((int64_t{1} << 32) + 5, {}, 29, 77));
    FSQualifier routine;
    EXPECT_TRUE(routine.Initialize(nullptr, pruning.get()).IsSuccess());
    EXPECT_TRUE(routine.isRetentionRoutine());
    EXPECT_FALSE(routine.isSynthFull());
    EXPECT_EQ(routine.ReferenceTime(), 5u);
    EXPECT_EQ(routine.JobId(), 77u);

    // A synthetic full whose session has no cache has no version filters to run by.
    IdxTest::RequestBuilder request = IdxTest::RequestBuilder::Browse("/");
    request.Get().edit(databrowse::BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, "no-such-session");
    FSQualifier full;
    KeskError err = full.Initialize(nullptr, request.Get(), nullptr);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_EQ(err.GetText(), "Failed to get Session Cache");
}

}  // namespace
}  // namespace I2
