// The compaction criteria a host asks of an application: the management server must name this
// index server for the database, and one change count of the properties on disk must reach its
// threshold, tested in a fixed order and read only as far as needed.
#include <gtest/gtest.h>

#include <optional>

#include "base/ConfigLoader.h"
#include "base/EvDebug.h"
#include "base/EvLogSink.h"
#include "core/ConfigKeys.h"
#include "core/IdxAppFactory.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbPropsFile.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "framework/IndexingJobInfo.h"
#include "idxclient/VelmarCallHelper.h"
#include "messages/MessageClasses.h"
#include "support/IndexHome.h"

namespace IdxTest {
namespace {

using Indexing::DbProps;

// The expected log lines below spell these names out as [bs1] and [db1], and the case "Client1"
// differs from kClient only in its first letter, so a new value here means changing those literals
// too.
constexpr const char* kGroup = "bs1";
constexpr const char* kDb = "db1";
constexpr const char* kClient = "client1";

// Adds one entry per client, in the order given, because the order decides the outcome:
// {"client1", "other"} is accepted and {"other", "client1"} is not. An empty list gives an answer
// that holds no entries, which is a successful call and not the same as a failed one.
App::GetIndexDBInfo ServedBy(const std::vector<std::string>& clients) {
    App::GetIndexDBInfo answer;
    for (const std::string& client : clients) {
        answer.edit(App::GetIndexDBInfo::kDbInfos).add().set(App::IndexDbInfo::kIndexServerClientName, client);
    }
    return answer;
}

// Each test gets its own index home with one database. The database manager, the server helper,
// the configuration overrides and the debug level are shared by the whole process, so TearDown
// puts them back for the tests that follow.
class CompactionCriteriaTest : public ::testing::Test {
protected:
    void SetUp() override {
        I2::IdxCTreeDbManager::Instance()->Reset();
        I2::Utils::VelmarCallHelper::Instance(false)->Reset();
        m_home.emplace("compaction-criteria");
        ASSERT_TRUE(m_home->CreateDatabase(kGroup, kDb, 29).IsSuccess());
        bool created = false;
        // The job information comes back as a plain pointer that the fixture never deletes. The
        // names set on it next are what the criteria check works with, as the test that renames
        // the database shows.
        m_job = I2::IdxCTreeDbManager::Instance()->GetJobInfo(1, "criteria", kGroup, kDb, created, 0);
        ASSERT_NE(m_job, nullptr);
        m_job->SetDbGroup(kGroup);
        m_job->SetDbName(kDb);
        m_job->SetClientName(kClient);
        // The criteria lines are written from level 2 on.
        m_previousLevel = EvDebug::GetDefaultDebugLevel();
        EvDebug::SetDefaultDebugLevel(2);
        m_app.reset(I2::CreateIdxCTreeApp(29));
        m_app->SetJobInfoObject(m_job);
    }
    void TearDown() override {
        // The application goes first, since it was handed the plain job pointer and the manager
        // that supplied that pointer is reset two lines later.
        m_app.reset();
        EvDebug::SetDefaultDebugLevel(m_previousLevel);
        I2::IdxCTreeDbManager::Instance()->Reset();
        I2::Utils::VelmarCallHelper::Instance(false)->Reset();
        I2::Utils::ConfigLoader::ClearOverrides();
        m_home.reset();
    }
    // Reads the stored properties, changes the three counts and writes the whole set back, so
    // every other property keeps its value. A failed ASSERT in here returns from this helper only;
    // the calling test runs on with the old counts.
    void SetCounts(int64_t versionsAged, int64_t itemsAdded, int64_t afilesAged) {
        const std::string dir = m_home->Path() + "/" + kGroup + "/" + kDb;
        DbProps props;
        ASSERT_TRUE(I2::Utils::ReadDbPropsFromDisk(dir, props).IsSuccess());
        props.set(DbProps::kCompactionChangeCounter, versionsAged);
        props.set(DbProps::kCompactionAuxCounter, itemsAdded);
        props.set(DbProps::kAfilesAgedSinceCompaction, afilesAged);
        ASSERT_TRUE(I2::Utils::DumpDbPropsToDisk(dir, props).IsSuccess());
    }

    // Optional so that the home is made in SetUp, after the resets, and removed at the end of
    // TearDown, when nothing uses it any more.
    std::optional<IndexHome> m_home;
    int m_previousLevel = 0;
    I2::IndexingJobInfo* m_job = nullptr;
    std::unique_ptr<I2::IdxCTreeApp> m_app;
};

TEST_F(CompactionCriteriaTest, TheServingIndexServerMustBeThisOne) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> servers;  // none: the stored procedure fails
        bool due;
        const char* line;
    };
    // Only the first entry counts, and it is compared with regard to case. The one due case sets
    // no counts and no thresholds: 0 versions aged reaches a threshold of 0, so passing the server
    // test is enough.
    const Case cases[] = {
        {"stored procedure fails", std::nullopt, false,
         "Error while executing AppMgr SP [GetIndexDBInfo] for Db [bs1]. Error ["},
        {"no index server", std::vector<std::string>{}, false,
         "IndexServer Info missing in VQ DB. [bs1] must be a deleted backupset."},
        {"a client differing in case", std::vector<std::string>{"Client1"}, false,
         "Current IndexServer client for Db [bs1] is different [Client1]."},
        {"this one first of two", std::vector<std::string>{kClient, "other"}, true,
         "is considered for compaction on criteria Versions aged [0] reached threshold [0]."},
        {"another first of two", std::vector<std::string>{"other", kClient}, false,
         "Current IndexServer client for Db [bs1] is different [other]."},
    };
    I2::Utils::VelmarCallHelper* server = I2::Utils::VelmarCallHelper::Instance(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One reply is queued for each call, a failure or an answer, so a case cannot use up the
        // reply meant for the next.
        if (c.servers) {
            server->QueueAnswer(App::GetIndexDBInfo::kClassHash, ServedBy(*c.servers));
        } else {
            server->QueueFailure(App::GetIndexDBInfo::kClassHash, 1001);
        }
        // A new capture for each case keeps a line logged by an earlier case from satisfying this
        // one.
        EvLogCapture log;
        EXPECT_EQ(m_app->CompactDbCriteria(), c.due);
        EXPECT_TRUE(log.Contains(c.line));
    }
    // The request named the database's group and nothing else.
    const std::vector<KeskMessageBase> sent = server->GetRequests();
    // One request for each of the five cases, the failed call included.
    ASSERT_EQ(sent.size(), 5u);
    const App::GetIndexDBInfo::CRef request(sent[0]);
    ASSERT_EQ(request.get(App::GetIndexDBInfo::kDbInfos).size(), 1u);
    EXPECT_EQ(request.get(App::GetIndexDBInfo::kDbInfos)[0].get(App::IndexDbInfo::kGroup), kGroup);
    EXPECT_FALSE(request.get(App::GetIndexDBInfo::kDbInfos)[0].has(App::IndexDbInfo::kIndexServerClientName));
}

TEST_F(CompactionCriteriaTest, ThresholdsInOrder) {
    struct Case {
        const char* name;
        int64_t versionsAged, itemsAdded, afilesAged;
        int versionsMin, itemsMin, afilesMin;
        bool due;
        const char* line;  // empty: no criteria line
    };
    // Each row lets the earlier tests fail by one to reach the next: 9 < 10 and 4 < 5 leave
    // archive files to decide with 3 against 3. That last test compares as unsigned 32-bit
    // numbers, so a threshold of -1 is 4294967295, and a count of 2^32 wraps to 0 and misses a
    // threshold of 1. Versions compare signed: -5 reaches -7.
    const Case cases[] = {
        {"versions aged reach theirs", 10, 0, 0, 10, 100, 100, true, "Versions aged [10] reached threshold [10]."},
        {"items added reach theirs", 9, 5, 0, 10, 5, 100, true, "Items added [5] reached threshold [5]."},
        {"archive files aged reach theirs", 9, 4, 3, 10, 5, 3, true, "Afiles aged [3] reached threshold [3]."},
        {"none reached", 9, 4, 2, 10, 5, 3, false, ""},
        {"-1 archive files is all ones", 9, 4, 4294967295, 10, 5, -1, true,
         "Afiles aged [4294967295] reached threshold [-1]."},
        {"-1 archive files, fewer aged", 9, 4, 4294967294, 10, 5, -1, false, ""},
        {"2^32 aged counts as 0", 9, 4, int64_t{1} << 32, 10, 5, 1, false, ""},
        {"a negative versions threshold passes a negative count", -5, 0, 0, -7, 100, 100, true,
         "Versions aged [-5] reached threshold [-7]."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetCounts(c.versionsAged, c.itemsAdded, c.afilesAged);
        I2::Utils::ConfigLoader::SetOverride(CONFIGID_CHKPOINT_VERSIONS_AGED_MIN, c.versionsMin);
        I2::Utils::ConfigLoader::SetOverride(CONFIGID_CHKPOINT_ITEMS_ADDED_MIN, c.itemsMin);
        I2::Utils::ConfigLoader::SetOverride(CONFIGID_CHKPOINT_AFILES_AGED_MIN, c.afilesMin);
        I2::Utils::VelmarCallHelper::Instance(false)->QueueAnswer(App::GetIndexDBInfo::kClassHash, ServedBy({kClient}));
        EvLogCapture log;
        EXPECT_EQ(m_app->CompactDbCriteria(), c.due);
        // Checked in both directions, so a case that is not due must also leave no criteria line
        // at all.
        EXPECT_EQ(log.Contains("is considered for compaction on criteria"), c.line[0] != '\0');
        if (c.line[0] != '\0') { EXPECT_TRUE(log.Contains(std::string("DB [db1] is considered for compaction on criteria ") + c.line)); }
    }
}

TEST_F(CompactionCriteriaTest, LaterKeysAreLeftUnread) {
    // A key that is not a number says so in the log when it is read.
    I2::Utils::ConfigLoader::SetOverride(CONFIGID_CHKPOINT_ITEMS_ADDED_MIN, "many");
    I2::Utils::ConfigLoader::SetOverride(CONFIGID_CHKPOINT_AFILES_AGED_MIN, "many");
    // A standing answer serves both calls of this test, where a queued one would be used up by the
    // first.
    I2::Utils::VelmarCallHelper::Instance(false)->SetStandingAnswer(App::GetIndexDBInfo::kClassHash, ServedBy({kClient}));
    {
        EvLogCapture log;
        // The versions threshold has no override yet, so 0 reaches 0 and the decision falls before
        // either bad key is read. The missing log line is the proof.
        EXPECT_TRUE(m_app->CompactDbCriteria());
        EXPECT_FALSE(log.Contains("is not a whole number"));
    }
    // Once the first test fails, the second key is read.
    I2::Utils::ConfigLoader::SetOverride(CONFIGID_CHKPOINT_VERSIONS_AGED_MIN, 1);
    // With the versions threshold now 1, a count of 0 fails and the items key is read. The archive
    // files key still stays unread, because the items test decides.
    EvLogCapture log;
    EXPECT_TRUE(m_app->CompactDbCriteria());  // "many" reads as 0: the items added pass
    EXPECT_TRUE(log.Contains("Value [many] of key [CHKPOINT_ITEMS_ADDED_MIN] is not a whole number"));
    EXPECT_FALSE(log.Contains("CHKPOINT_AFILES_AGED_MIN"));
}

TEST_F(CompactionCriteriaTest, NoJobInformationOrPropertiesIsNotDue) {
    I2::Utils::VelmarCallHelper::Instance(false)->SetStandingAnswer(App::GetIndexDBInfo::kClassHash, ServedBy({kClient}));
    // The group stays valid and the server still names this client, so the check gets past the
    // server test and fails on reading the properties.
    m_job->SetDbName("missing");
    EvLogCapture log;
    EXPECT_FALSE(m_app->CompactDbCriteria());
    EXPECT_TRUE(log.Contains("Error while reading properties for Db [missing]. Error ["));
    m_app->SetJobInfoObject(nullptr);
    EXPECT_FALSE(m_app->CompactDbCriteria());
}

}  // namespace
}  // namespace IdxTest
