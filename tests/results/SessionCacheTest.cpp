/*
 * Drives the registry of session caches through creation, holding, release, closing and clean-up,
 * with each clean-up pass run by the test at a time set on a fake clock. GetCacheForSession finds
 * or makes a cache and records a hold for the calling thread, which that thread later gives back
 * by session id. Closing takes a cache out of the registry; one still held waits in the failure
 * list until it is released and a pass frees it. The manager, the settings and the registered
 * servers are shared by the whole process, so tests must undo what they change. The remaining
 * tests cover what a session cache hands out, namely query path caches and clients, and when the
 * lock wait setting is read.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/TestWorker.h"
#include "base/Clock.h"
#include "base/ConfigLoader.h"
#include "core/ConfigKeys.h"
#include "idxclient/IdxSrvClient.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"

namespace I2 {
namespace {

using IdxTest::TestWorker;

// The tests depend only on the time that passes after this start, which they add with Advance.
constexpr time_t kStart = 1700000000;

// The clean-up thread is parked and the clock is fake for each test, so every pass is one the
// test runs itself, at a time the test chose.
class SessionCacheTest : public ::testing::Test {
protected:
    // The thread is parked before the clock is replaced, so that no background pass runs at the
    // fake time.
    void SetUp() override {
        SessionCacheManager::ParkCleanupThreadForTests();
        m_clock = std::make_unique<Utils::FakeClock>(kStart);
    }
    void TearDown() override {
        // Whatever a test left held by this thread is given back, then everything closed.
        for (const std::string& id : m_used) ReleaseCacheForSession(id);
        CloseCacheForSession("");
        // Comes after the releases and the close, so that a cache which was closed while still
        // held can now be freed and the next test starts with an empty registry.
        SessionCacheManager::RunCleanupPassForTests();
        // The real clock and the normal settings return before the clean-up thread is let go, so
        // its passes do not work with this test's time or limits.
        m_clock.reset();
        Utils::ConfigLoader::ClearOverrides();
        SessionCacheManager::UnparkCleanupThreadForTests();
    }

    // Notes the id before asking, so TearDown gives the hold back even if the test stops early.
    // Tests that need to tell a new cache (1) from a found one (0) call GetCacheForSession
    // themselves, since this helper accepts both.
    SessionCache* Acquire(const std::string& id, BROWSE_REQ_OPTYPE operation = BROWSE_OP_BROWSE) {
        m_used.insert(id);
        SessionCache* cache = nullptr;
        const int result = GetCacheForSession(id, operation, cache, true);
        EXPECT_TRUE(result == 0 || result == 1) << result;
        return cache;
    }
    // Whether id is registered; a found cache is given back at once.
    bool IsRegistered(const std::string& id) {
        // Asks without creation, so that looking cannot register the id. Do not use this for an id
        // the calling thread still holds: the lookup adds a hold, and one release gives back all
        // the holds that thread has on the id.
        SessionCache* cache = nullptr;
        const int result = GetCacheForSession(id, BROWSE_OP_BROWSE, cache, false);
        if (result == 0) ReleaseCacheForSession(id);
        return result == 0;
    }

    std::unique_ptr<Utils::FakeClock> m_clock;
    std::set<std::string> m_used;
};

struct KindCase {
    BROWSE_REQ_OPTYPE creating;
    uint32_t kind;
};

class SessionCacheKindTest : public SessionCacheTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(SessionCacheKindTest, CreatingOperationChoosesTheClassAndLaterOperationsKeepIt) {
    const KindCase& c = GetParam();
    const std::string id = "kind_" + std::to_string(c.creating);
    // Recorded by hand because the test bypasses Acquire to check for the answer 1.
    m_used.insert(id);
    SessionCache* created = nullptr;
    ASSERT_EQ(GetCacheForSession(id, c.creating, created, true), 1);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->GetKind(), c.kind);
    EXPECT_EQ(created->GetSessionId(), id);
    // GetKind and the real class must agree; for a plain cache both casts have to give null.
    EXPECT_EQ(dynamic_cast<RestoreSessionCache*>(created) != nullptr, c.kind == SessionCache::kRestore);
    EXPECT_EQ(dynamic_cast<FilteredBrowseSessionCache*>(created) != nullptr, c.kind == SessionCache::kFilteredBrowse);

    // These three operations would each create a different kind, so for any starting kind two of
    // them would show a cache that was replaced or converted.
    for (BROWSE_REQ_OPTYPE later : {BROWSE_OP_FILTERED_BROWSE, BROWSE_OP_RESTORE, BROWSE_OP_FIND}) {
        SessionCache* found = nullptr;
        EXPECT_EQ(GetCacheForSession(id, later, found, true), 0);
        EXPECT_EQ(found, created);
        EXPECT_EQ(found->GetKind(), c.kind);
    }
}

// The kind follows a fixed choice per operation, not its name: BROWSE_OP_VOLUME_TAPZO_RESTORE
// makes a plain cache, while the other restore operations here make a restore cache. The test
// names come from the operation's number and must be unique, so list an operation only once.
INSTANTIATE_TEST_SUITE_P(
    Operations, SessionCacheKindTest,
    ::testing::Values(KindCase{BROWSE_OP_FILTERED_BROWSE, SessionCache::kFilteredBrowse},
                      KindCase{BROWSE_OP_VOLUME_BROWSE, SessionCache::kFilteredBrowse},
                      KindCase{BROWSE_OP_RESTORE, SessionCache::kRestore},
                      KindCase{BROWSE_OP_RESTORE_ALL_VERSIONS, SessionCache::kRestore},
                      KindCase{BROWSE_OP_SYNTHETIC_FULL, SessionCache::kRestore},
                      KindCase{BROWSE_OP_LIVE_RESTORE, SessionCache::kRestore},
                      KindCase{BROWSE_OP_BROWSE, SessionCache::kPlain}, KindCase{BROWSE_OP_FIND, SessionCache::kPlain},
                      KindCase{BROWSE_OP_VOLUME_TAPZO_RESTORE, SessionCache::kPlain},
                      KindCase{BROWSE_OP_GENERATE_INDEX_LOGS, SessionCache::kPlain},
                      KindCase{BROWSE_OP_FIND_BY_GUID, SessionCache::kPlain},
                      KindCase{BROWSE_OP_NOOP, SessionCache::kPlain}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return "Op" + std::to_string(info.param.creating); });

TEST_F(SessionCacheTest, AbsentCacheWithoutCreationLeavesTheOutPointerAndRegistersNothing) {
    const size_t before = SessionCacheManager::RegisteredCountForTests();
    // A marker address that is only compared and never dereferenced. It shows that a failed lookup
    // does not write to the pointer at all, not even null, so callers have to go by the answer.
    SessionCache* untouched = reinterpret_cast<SessionCache*>(0x1234);
    EXPECT_EQ(GetCacheForSession("absent", BROWSE_OP_RESTORE, untouched, false), -4);
    EXPECT_EQ(untouched, reinterpret_cast<SessionCache*>(0x1234));
    EXPECT_EQ(SessionCacheManager::RegisteredCountForTests(), before);
    // Releasing an unknown id counts as success and registers nothing. TearDown relies on this
    // when it releases ids that a test has already given back or closed.
    EXPECT_EQ(ReleaseCacheForSession("absent"), 0);
    EXPECT_EQ(ReleaseCacheForSessionAndMarkAsNotNeeded("absent"), 0);
    EXPECT_EQ(SessionCacheManager::RegisteredCountForTests(), before);
}

// How the request leaves its cache before the pass: given back, given back as no longer needed, or
// not given back until TearDown.
enum class Ending { kReleased, kNotNeeded, kHeld };

struct IdleCase {
    const char* name;
    std::optional<int> idleLimit;  // RESULT_CACHE_IDLE_TIME; unset when empty
    Ending ending;
    int secondsLater;  // from the release (or the acquisition) to the pass
    bool stays;
};

class IdleLimitTest : public SessionCacheTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleLimitTest, PassDropsOnlyCachesNobodyHoldsIdleBeyondTheLimit) {
    const IdleCase& c = GetParam();
    if (c.idleLimit) Utils::ConfigLoader::SetOverride(CONFIGID_RESULT_CACHE_IDLE_TIME, *c.idleLimit);
    const std::string id = std::string("idle_") + c.name;
    ASSERT_NE(Acquire(id), nullptr);
    // Separates taking from releasing, to show that idle time counts from the release. With a
    // limit of 60 and a pass 60 seconds after the release, the cache was taken 65 seconds ago and
    // still has to stay.
    m_clock->Advance(5);
    if (c.ending == Ending::kReleased) {
        ASSERT_EQ(ReleaseCacheForSession(id), 0);
    }
    if (c.ending == Ending::kNotNeeded) {
        ASSERT_EQ(ReleaseCacheForSessionAndMarkAsNotNeeded(id), 0);
    }
    m_clock->Advance(c.secondsLater);

    SessionCacheManager::RunCleanupPassForTests();
    if (c.ending == Ending::kHeld) {
        // Looking would take the cache again; the count of registered caches tells instead.
        EXPECT_EQ(SessionCacheManager::RegisteredCountForTests(), 1u);
        return;
    }
    EXPECT_EQ(IsRegistered(id), c.stays);
}

// A cache goes only when its idle time is greater than the limit: 60 against 60 stays and 61 goes;
// with a limit of 0, the same second stays and the next one goes. A cache marked as not needed
// skips this comparison and goes after 0 seconds despite a limit of 3600. A held cache stays even
// after ten years with a limit of 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdleLimitTest,
    ::testing::Values(IdleCase{"IdleExactlyTheLimitStays", 60, Ending::kReleased, 60, true},
                      IdleCase{"IdleOneSecondBeyondGoes", 60, Ending::kReleased, 61, false},
                      IdleCase{"LimitZeroSameSecondStays", 0, Ending::kReleased, 0, true},
                      IdleCase{"LimitZeroNextSecondGoes", 0, Ending::kReleased, 1, false},
                      IdleCase{"UnsetLimitIsZero", std::nullopt, Ending::kReleased, 1, false},
                      IdleCase{"NotNeededGoesAtTheNextPass", 3600, Ending::kNotNeeded, 0, false},
                      IdleCase{"HeldIsNeverDropped", 0, Ending::kHeld, 10 * 365 * 86400, true}),
    [](const ::testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

// Two requests of one session overlap: each release gives back only its own request's hold.
TEST_F(SessionCacheTest, OverlappingRequestsKeepTheCacheUntilTheLastRelease) {
    // With no idle time allowed, only a hold can keep the cache through the pass that comes ten
    // seconds later.
    Utils::ConfigLoader::SetOverride(CONFIGID_RESULT_CACHE_IDLE_TIME, 0);
    // Holds belong to threads, so each request needs a worker of its own; two requests made on the
    // test's thread would count as one holder.
    TestWorker guidLane;
    TestWorker dbLane;
    SessionCache* first = nullptr;
    SessionCache* second = nullptr;
    guidLane.Run([&] { ASSERT_EQ(GetCacheForSession("overlap", BROWSE_OP_FIND_BY_GUID, first, true), 1); });
    dbLane.Run([&] {
        ASSERT_EQ(GetCacheForSession("overlap", BROWSE_OP_BROWSE, second, true), 0);
        // A request fetches its cache again while it runs; one release still gives all back.
        ASSERT_EQ(GetCacheForSession("overlap", BROWSE_OP_BROWSE, second, false), 0);
    });
    ASSERT_EQ(first, second);

    // The mark is set while the other lane still holds the cache, and must not override that hold.
    guidLane.Run([] { ReleaseCacheForSessionAndMarkAsNotNeeded("overlap"); });
    m_clock->Advance(10);
    SessionCacheManager::RunCleanupPassForTests();
    EXPECT_EQ(SessionCacheManager::RegisteredCountForTests(), 1u) << "dropped while the database lane held it";

    dbLane.Run([&] {
        // Still usable by the request that holds it.
        QPathCache* qpath = nullptr;
        EXPECT_EQ(second->GetQPathCache("/a", "q", "", qpath, true), 0);
        ReleaseCacheForSession("overlap");
    });
    // With a limit of 0, a cache released in the current second would still stay, so the clock has
    // to move on by one.
    m_clock->Advance(1);
    SessionCacheManager::RunCleanupPassForTests();
    EXPECT_EQ(SessionCacheManager::RegisteredCountForTests(), 0u);
}

TEST_F(SessionCacheTest, CacheClosedWhileHeldIsReleasedFromTheFailureListAndThenFreed) {
    SessionCache* held = Acquire("closing");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(CloseCacheForSession("closing"), 0);
    // Closing a held cache succeeds, but only moves it from the registry to this list, because its
    // holder still has the pointer.
    EXPECT_EQ(SessionCacheManager::FailureListSizeForTests(), 1u);

    // The id can be made again at once, independent of the closed cache.
    SessionCache* fresh = nullptr;
    // A second thread takes the new cache, so that this thread's later release of the same id can
    // only mean the closed one.
    TestWorker other;
    other.Run([&] { EXPECT_EQ(GetCacheForSession("closing", BROWSE_OP_RESTORE, fresh, true), 1); });
    // The closed cache has not been freed yet, so the new one cannot have been given the same
    // address.
    EXPECT_NE(fresh, held);

    SessionCacheManager::RunCleanupPassForTests();
    EXPECT_EQ(SessionCacheManager::FailureListSizeForTests(), 1u) << "freed while its request held it";
    held->getVersionFilter().showHidden = true;  // still the holder's to use

    EXPECT_EQ(ReleaseCacheForSession("closing"), 0);
    SessionCacheManager::RunCleanupPassForTests();
    EXPECT_EQ(SessionCacheManager::FailureListSizeForTests(), 0u);
    // Given back on the worker that took it, since TearDown's releases run on the test's thread
    // and would not end this hold.
    other.Run([] { ReleaseCacheForSession("closing"); });
}

struct CloseCase {
    const char* name;
    const char* text;
    std::vector<std::string> remaining;
};

class CloseSessionTest : public SessionCacheTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseSessionTest, ClosesTheCachesWhoseIdBeginsWithTheText) {
    const CloseCase& c = GetParam();
    // Only the first three ids begin with S. The ids xS and aS_b contain it further on and T not
    // at all, so a search anywhere in the id would close too many.
    const std::vector<std::string> ids = {"S", "S_1", "S_browseViewLinkFetch", "xS", "aS_b", "T"};
    for (const std::string& id : ids) {
        Acquire(id);
        // Released before the close, so that the caches can be deleted at once and do not pass
        // through the failure list.
        ReleaseCacheForSession(id);
    }
    EXPECT_EQ(CloseCacheForSession(c.text), 0);
    EXPECT_EQ(SessionCacheManager::FailureListSizeForTests(), 0u) << "nobody held them: deleted at once";
    std::vector<std::string> remaining;
    for (const std::string& id : ids) {
        if (IsRegistered(id)) remaining.push_back(id);
    }
    EXPECT_EQ(remaining, c.remaining);
}

// The match works in one direction: S_1 closes the id S_1 but not the shorter S. A text that fits
// no id closes nothing, and the answer is still 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CloseSessionTest,
    ::testing::Values(CloseCase{"SessionAndItsFanOut", "S", {"xS", "aS_b", "T"}},
                      CloseCase{"OnlyTheFanOutPart", "S_1", {"S", "S_browseViewLinkFetch", "xS", "aS_b", "T"}},
                      CloseCase{"UnknownText", "Q", {"S", "S_1", "S_browseViewLinkFetch", "xS", "aS_b", "T"}}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

TEST_F(SessionCacheTest, CleanupPauseKeepsItsLastValueAndNeverFallsBelowTheFloor) {
    struct Step {
        std::optional<int> setting;
        int pause;
    };
    // An unset key keeps the pause of the pass before, so the steps depend on their order, and the
    // first one sets a value because earlier tests may have left another. Settings of 0 and -5
    // give 1000, even when the pause before was 250, while 30 is taken as it is: 1000 stands in
    // for values that are not positive and is no lower bound for the others.
    const Step steps[] = {{0, 1000}, {std::nullopt, 1000}, {250, 250}, {std::nullopt, 250},
                          {-5, 1000}, {30, 30}, {std::nullopt, 30}};
    for (const Step& step : steps) {
        if (step.setting) {
            Utils::ConfigLoader::SetOverride(CONFIGID_RESULT_CACHE_CLEANUP_SLEEPTIME, *step.setting);
        } else {
            Utils::ConfigLoader::ClearOverride(CONFIGID_RESULT_CACHE_CLEANUP_SLEEPTIME);
        }
        EXPECT_EQ(SessionCacheManager::RunCleanupPassForTests(), step.pause)
            << "setting " << (step.setting ? std::to_string(*step.setting) : "unset");
    }
}

TEST_F(SessionCacheTest, QueryPathCachesAreNamedInOrderOfCreation) {
    SessionCache* cache = Acquire("sid");
    struct Lookup {
        CacheIdentifier key;
        const char* name;
    };
    // The name is the session id and a number that goes up only when a cache is made. The third
    // lookup finds the first cache again and uses no number, so the fourth gets sid_2 and not
    // sid_3.
    const Lookup lookups[] = {{{"/a", "q1", " f"}, "sid_0"},
                              {{"/a", "q1", " g"}, "sid_1"},  // differs only in its third text
                              {{"/a", "q1", " f"}, "sid_0"},
                              {{"/b", "q1", " f"}, "sid_2"}};
    for (const Lookup& lookup : lookups) {
        QPathCache* qpath = nullptr;
        ASSERT_EQ(cache->GetQPathCache(lookup.key.first, lookup.key.second, lookup.key.third, qpath, true), 0);
        ASSERT_NE(qpath, nullptr);
        EXPECT_EQ(qpath->GetName(), lookup.name);
    }
    QPathCache* absent = nullptr;
    EXPECT_EQ(cache->GetQPathCache("/c", "q1", " f", absent, false), -4);
    EXPECT_EQ(absent, nullptr);
    EXPECT_EQ(cache->ClearAll(), 0);
}

TEST_F(SessionCacheTest, ClientsAreMadeOnceOnAKnownServer) {
    // Registered first, because a client can only be made for a known host; an unknown one such as
    // "nowhere" gives null.
    IdxSrvClient::RegisterServer("snapshot-host", "/srv/snapshots");
    SessionCache* cache = Acquire("clients");

    EXPECT_EQ(cache->InitializeLiveBrowseClient("nowhere"), nullptr);
    IdxSrvClient* live = cache->InitializeLiveBrowseClient("snapshot-host");
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->GetEngineName(), "REMOTELIVEBROWSE");
    EXPECT_EQ(live->GetIndexHome(), "/srv/snapshots");
    EXPECT_EQ(cache->InitializeLiveBrowseClient("snapshot-host"), live) << "the same host, the same client";
    IdxSrvClient* own = cache->InitializeLiveBrowseClient("");
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, live) << "another host, a client of its own";
    EXPECT_NE(own->GetIndexHome(), "/srv/snapshots");

    EXPECT_EQ(cache->InitializeBrowseViewLinkResolverClient("nowhere", "bs:db"), nullptr);
    IdxSrvClient* resolver = cache->InitializeBrowseViewLinkResolverClient("", "bs:db");
    ASSERT_NE(resolver, nullptr);
    // The resolver is kept apart from the live browse client, so asking for one does not hand out
    // the other.
    EXPECT_NE(resolver, live);
    EXPECT_EQ(resolver->GetDbJoinedName(), "bs:db");
    EXPECT_EQ(resolver->GetEngineType(), 1);
    // The registration outlives the session cache, so it is taken back here to keep the host
    // unknown to later tests.
    IdxSrvClient::UnregisterServer("snapshot-host");
}

TEST_F(SessionCacheTest, LockWaitIsReadWhenTheManagerIsMadeAndAgainAfterAReset) {
    Utils::ConfigLoader::SetOverride(CONFIGID_SORT_CACHE_MAX_LOCK_WAIT_TIME, 150);
    Utils::ConfigLoader::ResetOncePerProcessReads();
    // The reset puts the value at load back at once; the override of 150 shows only after the next
    // GetInstance has read it.
    EXPECT_EQ(gMaxWaitTimeforlock, 2000);
    SessionCacheManager* manager = nullptr;
    ASSERT_EQ(SessionCacheManager::GetInstance(manager), 0);
    EXPECT_EQ(gMaxWaitTimeforlock, 150);

    Utils::ConfigLoader::SetOverride(CONFIGID_SORT_CACHE_MAX_LOCK_WAIT_TIME, 300);
    SessionCacheManager* again = nullptr;
    ASSERT_EQ(SessionCacheManager::GetInstance(again), 0);
    EXPECT_EQ(again, manager);
    EXPECT_EQ(gMaxWaitTimeforlock, 150) << "read once, not at every use";

    // No explicit reset is made here, so clearing the overrides must itself cause the setting to
    // be read again. TearDown depends on this to keep a short lock wait from reaching the next
    // test.
    Utils::ConfigLoader::ClearOverrides();
    ASSERT_EQ(SessionCacheManager::GetInstance(again), 0);
    EXPECT_EQ(gMaxWaitTimeforlock, 2000) << "an unset key keeps the value at load";
}

}  // namespace
}  // namespace I2
