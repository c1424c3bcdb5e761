// The browse road end to end: requests handed to HandleBrowseReqMsg on an index built by
// playback, queued on their pools and lanes, prepared, dispatched to their operation, and
// answered on a recorded connection. The operations are those of a recording application, so
// that each test sees which operation the dispatch ran, with which query and database mode.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/CExtendedOptions.h"
#include "core/BrowseJob.h"
#include "core/DbConsistencyCheckParam.h"
#include "core/IdxAppFactory.h"
#include "core/WorkerAppMaker.h"
#include "indexdb/QueryParser.h"
#include "results/SessionCacheManager.h"
#include "support/PlayedIndex.h"
#include "BrowseRoadSupport.h"

namespace I2::BrowseRoad {
namespace {

using databrowse::BrowseRequest;
using IdxTest::PlayedIndex;
using IdxTest::RequestBuilder;

constexpr int64_t kHandle = 7;
constexpr int64_t kOtherHandle = 8;
const char* const kIndexError = "Index returned error. Please try later";
// A request across index databases that lists none.
const char* const kNoIndexDatabase = "No index database to browse";

// The two functions that most routing rows expect. They are kept as typed pointers so that the
// test can compare them for equality with what the queue observer recorded.
KeskWorkerFn kStartBrowse = &IdxCTreeApp::StartBrowse;
KeskWorkerFn kConsistencyCheck = &IdxCTreeDbManager::CheckDbConsistencyAndHandle;

// Holds what RecordQueue saw. The vector is a function-local static that lives as long as the
// process, so SetUp clears it, and a test that sends several requests clears it between them to
// keep index 0 meaningful.
std::vector<BrowseQueueRecord>& Queued() {
    static std::vector<BrowseQueueRecord> records;
    return records;
}
// The extended options text of the last queued request, copied at the moment of queuing. It shows
// what the handler changed in the request before handing it to a pool.
std::string g_extendedOptionsQueued;
// The observer the fixture installs. It is called with the record of a queued request and captures
// nothing, so its findings go to namespace-level state that the tests read after the pools are
// idle.
void RecordQueue(const BrowseQueueRecord& record) {
    Queued().push_back(record);
    // The record is stored before this check, so an item without a handler parameter still counts
    // as queued; it just leaves the options text as it was.
    if (record.item == nullptr || record.item->GetHandlerParam() == nullptr) return;
    const KeskMessageBase* request = record.item->GetHandlerParam()->GetRequest();
    g_extendedOptionsQueued = BrowseRequest::CRef(*request)
                                  .get(BrowseRequest::kTarget)
                                  .get(databrowse::IndexTargetInfo::kIndexTarget)
                                  .get(databrowse::IndexTarget::kExtendedOptions);
}

// One played index is shared by the whole suite, while the server, the connection and the
// application are new for each test. The recorder, the restore processor, the application maker
// and the queue observer are process-wide, so SetUp brings them to a known state and TearDown
// takes the two hooks out again.
class BrowseRoadTest : public ::testing::Test {
protected:
    // Plays one job with the folder /docs and two files in it. This happens once for the suite, so
    // tests share the index contents and must separate themselves by session id instead.
    static void SetUpTestSuite() {
        s_index = new PlayedIndex(kUnixAppType, "browse-road");
        IdxTest::PlayedJob job;
        for (const char* path : {"/docs", "/docs/a.txt", "/docs/b.txt"}) {
            IdxTest::PlayedItem item;
            item.path = path;
            item.folder = std::string(path) == "/docs";
            job.items.push_back(item);
        }
        // A failed playback is reported here, at its cause, rather than as wrong answers in the
        // tests that browse the index.
        ASSERT_TRUE(s_index->Play(job).IsSuccess());
    }
    static void TearDownTestSuite() {
        delete s_index;
        s_index = nullptr;
    }
    // Resets the shared recorders before the hooks go in and before any request can be sent, so
    // that nothing recorded by an earlier test is counted in this one.
    void SetUp() override {
        Recorder::Get().Reset();
        RestoreResultProcessor::ResetForTests();
        // From here on the dispatch gets its application from the recording maker, which is how a
        // test learns which operation ran. The setting outlasts the fixture object unless TearDown
        // clears it.
        SetAppMakerForTests(&MakeRecordingApp);
        SetBrowseQueueObserverForTests(&RecordQueue);
        Queued().clear();
        g_extendedOptionsQueued.clear();
        // The pointer is borrowed from m_server and is not deleted by the fixture. The session has
        // to be open before a request names kHandle.
        m_connection = m_server.OpenSession(kHandle);
        m_app.reset(CreateIdxCTreeApp(kUnixAppType));
        // Each test browses under session ids of its own.
        m_session = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // gtest puts a slash into the names of parameterised tests. The id is also used as a
        // restore vector directory in some tests, where a slash would read as a path separator.
        for (char& c : m_session) {
            if (c == '/') c = '_';
        }
    }
    // Closes the caches of the plain session id. Tests that browse under ids with a suffix close
    // those themselves, because this call does not know them.
    void TearDown() override {
        // This must come first: work still running on a pool may use the application maker, the
        // observer and m_server, all of which go away after this point.
        WaitForPools();
        SetAppMakerForTests(nullptr);
        SetBrowseQueueObserverForTests(nullptr);
        (void)CloseCacheForSession(m_session);
    }

    // Hands the request to the handler on session handle and waits until it is answered.
    void Send(const BrowseRequest& request, int64_t handle = kHandle) {
        // The handler gets a heap copy, so the caller's request stays unchanged and can be
        // inspected or sent again. The assertion is why this method returns void: gtest's fatal
        // assertions need that.
        ASSERT_TRUE(m_app->HandleBrowseReqMsg(new MsgHandlerParam(new BrowseRequest(request), handle, &m_server))
                        .IsSuccess());
        // The handler only queues the request. Without this wait, the caller would read answers,
        // queue records and recorded operations while a worker is still producing them.
        WaitForPools();
    }
    // Stamps the request with the session id of the test. Two requests built here therefore share
    // one browse job and one set of caches, which several tests below rely on.
    BrowseRequest Request(RequestBuilder builder, uint32_t appType = kUnixAppType) {
        return Stamp(std::move(builder), m_session, appType);
    }
    std::vector<Answer> Received() { return Answers(m_connection); }

    // Static because gtest's suite-level set-up has no fixture object. It is created and deleted
    // by the suite functions, not by a test.
    static PlayedIndex* s_index;
    CKeskNetworkServer m_server;
    CKeskNetwork* m_connection = nullptr;
    std::unique_ptr<IdxCTreeApp> m_app;
    std::string m_session;
};

PlayedIndex* BrowseRoadTest::s_index = nullptr;

// ---------------------------------------------------------------- routing

struct RouteCase {
    const char* name;
    std::function<void(BrowseRequest&)> shape;
    // The pool expected for the request. In the table it is true for the requests spanning index
    // databases (multi-client, two subclients), and those rows also expect no key.
    bool nonDbPool;
    bool hasKey;
    // Selects which name the expected key is derived from: the session id if true, the database
    // name if false. It is not looked at when hasKey is false.
    bool sessionLane;  // else the database's lane (when keyed)
    // The function the pool was given, as opposed to the worker recorded next to it. An ordinary
    // browse expects the consistency check here and StartBrowse as worker; a stop expects
    // StartBrowse in both.
    KeskWorkerFn poolFn;
    KeskWorkerFn worker;
    std::vector<Answer> received;
    const char* operation;  // the operation the dispatch ran, "" for none
};

void Opcode(BrowseRequest& r, int64_t op) { r.set(BrowseRequest::kOpType, op); }
// Leaves the request with a single path whose text is empty and whose GUID is set. The paths are
// cleared first because the requests this is applied to already carry /docs, and a remaining path
// text would make it a find by path.
void GuidOnlyPath(BrowseRequest& r) {
    r.clear(BrowseRequest::kPaths);
    auto path = r.edit(BrowseRequest::kPaths).add();
    path.set(databrowse::BrowsePath::kPath, "");
    path.edit(databrowse::BrowsePath::kDetails).set(databrowse::BrowsePathDetails::kGuid, "0123456789abcdef0123456789abcdef");
}
// Appends a subclient to the database information, so calling it twice gives a request over two
// subclients. It does not set the SubClientIndex option; the rows call SubclientIndex for that.
void AddSubclient(BrowseRequest& r, const std::string& guid, int64_t value6, bool withCheckpoints) {
    auto subclient = Target(r).edit(databrowse::IndexTarget::kIndexDbInfo).edit(databrowse::IndexDBInfo::kSubclients).add();
    subclient.set(databrowse::SubclientInfo::kGuid, guid);
    subclient.set(databrowse::SubclientInfo::kField3, value6);
    // Adds one empty checkpoint. Its presence alone moves the single-subclient row from
    // StartBrowse to StartMultiIndexBrowse.
    if (withCheckpoints) subclient.edit(databrowse::SubclientInfo::kCheckpoints).add();
}
// Replaces the whole extended options text, so any option set before it is lost.
void SubclientIndex(BrowseRequest& r) { Target(r).set(databrowse::IndexTarget::kExtendedOptions, "SubClientIndex=1"); }

// Sends a differently shaped copy of the same /docs browse per row, then compares the queue
// record, the answers on the connection and the operation that ran. The rows differ from their
// neighbours in one feature, which shows what decides the route.
TEST_F(BrowseRoadTest, RequestsAreQueuedOnTheirPoolLaneAndWorker) {
    const std::vector<RouteCase> cases = {
        {"stop", [](BrowseRequest& r) { Opcode(r, 5); }, false, false, false, kStartBrowse, kStartBrowse, {}, ""},
        {"no-op", [](BrowseRequest& r) { Opcode(r, 27); }, false, true, false, &IdxCTreeApp::StartConsistencyCheck,
         kStartBrowse, {End()}, ""},
        {"find by GUID only", [](BrowseRequest& r) { Opcode(r, 1); GuidOnlyPath(r); }, false, true, true,
         kConsistencyCheck, kStartBrowse, {End()}, "FindByGuid"},
        // The finds below carry no query: they run none and end at once.
        {"GUID-lookup flag set",
         [](BrowseRequest& r) {
             // The path /docs stays in place here, so it is the flag alone that moves the find
             // from the database's lane to the session's.
             Opcode(r, 1);
             r.edit(BrowseRequest::kAdvancedConfig)
                 .edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                 .set(databrowse::BrowseAdvancedSettings::kGuidLookup, 1);
         },
         false, true, true, kConsistencyCheck, kStartBrowse, {End()}, ""},
        {"find with path and GUID",
         [](BrowseRequest& r) {
             // The counterpart of the GUID-only row: the GUID is added to the existing path /docs,
             // and because the path text is still there the find stays on the database's lane.
             Opcode(r, 1);
             r.edit(BrowseRequest::kPaths)[0].edit(databrowse::BrowsePath::kDetails).set(
                 databrowse::BrowsePathDetails::kGuid, "0123456789abcdef0123456789abcdef");
         },
         false, true, false, kConsistencyCheck, kStartBrowse, {End()}, ""},
        {"ordinary browse", [](BrowseRequest&) {}, false, true, false, kConsistencyCheck, kStartBrowse, {End()}, "Find"},
        {"multi-client without SubClientIndex",
         [](BrowseRequest& r) { Target(r).set(databrowse::IndexTarget::kMultiClient, 1); }, true, false, false,
         &IdxCTreeApp::StartCrossServerBrowse, kStartBrowse, {Error(1, kNoIndexDatabase), End()}, ""},
        {"one subclient without checkpoints",
         [](BrowseRequest& r) { SubclientIndex(r); AddSubclient(r, "sc1", 5, false); }, false, true, false,
         kConsistencyCheck, kStartBrowse, {End()}, "Find"},
        {"one subclient with checkpoints",
         [](BrowseRequest& r) { SubclientIndex(r); AddSubclient(r, "sc1", 5, true); }, false, true, false,
         kConsistencyCheck, &IdxCTreeApp::StartMultiIndexBrowse,
         {Error(1, "No index database in the browse request"), End()}, ""},
        {"two subclients", [](BrowseRequest& r) { SubclientIndex(r); AddSubclient(r, "sc1", 5, false); AddSubclient(r, "sc2", 6, false); },
         true, false, false, &IdxCTreeApp::StartCrossServerBrowse, kStartBrowse, {Error(1, kNoIndexDatabase), End()}, ""},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Queue records, recorded operations and sent messages all accumulate within a test, so
        // the three are cleared before the next row is sent.
        Queued().clear();
        Recorder::Get().Reset();
        m_connection->ClearSentMessages();
        BrowseRequest request = Request(RequestBuilder::Browse("/docs"));
        c.shape(request);
        Send(request);
        // Fatal, since the next line reads element 0. It also catches a request that was queued
        // twice.
        ASSERT_EQ(Queued().size(), 1u);
        const BrowseQueueRecord& queued = Queued()[0];
        EXPECT_EQ(queued.nonDbPool, c.nonDbPool);
        EXPECT_EQ(queued.hasKey, c.hasKey);
        if (c.hasKey) {
            // Keys are compared through the same function that turns a name into a serial id, so
            // the test does not depend on how that id is computed.
            EXPECT_EQ(queued.key, GetSerialIdForTP(c.sessionLane ? m_session : PlayedIndex::kDbName));
        }
        EXPECT_EQ(queued.poolFn, c.poolFn);
        EXPECT_EQ(queued.worker, c.worker);
        EXPECT_EQ(Received(), c.received);
        const std::vector<std::string> ran = Recorder::Get().Operations();
        // The empty name stands for rows where no operation may run at all, such as the stop, the
        // no-op, or requests answered with an error before the dispatch.
        if (std::string(c.operation).empty()) {
            EXPECT_TRUE(ran.empty());
        } else {
            EXPECT_EQ(ran, std::vector<std::string>{c.operation});
        }
        // The session must be free again once the request is answered. A session left acquired
        // would turn the next row's answer into the one that tells the client to wait.
        EXPECT_FALSE(m_server.IsSessionAcquired(kHandle));
    }
}

// The request asks for multiple clients but does not set SubClientIndex itself. The observer reads
// the options of the queued request, so finding 1 there proves that the handler wrote the option
// into it before queuing.
TEST_F(BrowseRoadTest, MultiClientRequestGetsSubClientIndexWrittenBack) {
    BrowseRequest request = Request(RequestBuilder::Browse("/docs"));
    Target(request).set(databrowse::IndexTarget::kMultiClient, 1);
    Send(request);
    ASSERT_EQ(Queued().size(), 1u);
    EXPECT_EQ(CExtendedOptions(g_extendedOptionsQueued).getOptionAsUInt("SubClientIndex"), 1u);
}

// ---------------------------------------------------------------- error replies

TEST_F(BrowseRoadTest, DispatchErrorsAreAnsweredFromTheErrorTable) {
    struct Case {
        const char* name;
        // The error that filling the version filters fails with. It is the way to bring a chosen
        // error number into the dispatch without damaging the index.
        int errNo;
        // Whether the database is marked as being rebuilt while the request runs. Error 61 is
        // tested both ways: code 10 with the rebuild text when marked, code 2 with the time range
        // text when not.
        bool rebuilding;
        std::vector<Answer> received;
    };
    const std::string rebuilt = "No items found in the index, possibly index is being rebuilt. Please try later";
    // Error 2022 is the row that ends without an error answer. One fill fails, the request is
    // queued again, the second fill succeeds and the client sees just the end. Errors 150 and 1001
    // share the general text with code 1.
    const std::vector<Case> cases = {
        {"61 while rebuilt", 61, true, {Error(10, rebuilt), End()}},
        {"61 otherwise", 61, false, {Error(2, "No Backups found for given time range with copy precedence 0"), End()}},
        {"2", 2, false, {Error(10, rebuilt), End()}},
        {"1003", 1003, false, {Error(10, "Index is under maintenance. Please try later"), End()}},
        {"1014", 1014, false, {Error(24, "Extent validation failed for block level job."), End()}},
        {"150", 150, false, {Error(1, kIndexError), End()}},
        {"1001", 1001, false, {Error(1, kIndexError), End()}},
        {"2022 once", 2022, false, {End()}},
    };
    // Names the played database by the backup set and database name of the playback, so that the
    // rebuild mark applies to the database the request opens.
    const db_params_t db(PlayedIndex::kBackupSet, PlayedIndex::kDbName);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_connection->ClearSentMessages();
        Recorder::Get().Reset();
        // One failure and no more. The 2022 row depends on that number, because its second attempt
        // has to succeed.
        Recorder::Get().FailFills(c.errNo, 1);
        IdxCTreeDbManager::Instance()->SetDbUnderRecon(db, c.rebuilding);
        // A new browse job each time, so that its filters are filled.
        Send(Request(RequestBuilder::Browse("/docs").Option(databrowse::BrowseOptions::kEndOfJob, 1)));
        // The manager is process-wide, so a mark left behind would change the answer of later rows
        // and tests.
        IdxCTreeDbManager::Instance()->SetDbUnderRecon(db, false);
        EXPECT_EQ(Received(), c.received);
        // Compared with each other rather than with a fixed number: the counts add up over the
        // rows, and the 2022 row takes the session twice.
        EXPECT_EQ(m_server.GetAcquireCount(kHandle), m_server.GetReleaseCount(kHandle));
    }
}

// Five failures are armed but two fills happen: the first 2022 queues the request again, the
// second is answered with the general error and the end. This bounds the retry, which would
// otherwise use up more of the armed failures.
TEST_F(BrowseRoadTest, SecondForgetDatabaseErrorIsAnsweredInsteadOfQueuedAgain) {
    Recorder::Get().FailFills(2022, 5);
    Send(Request(RequestBuilder::Browse("/docs").Option(databrowse::BrowseOptions::kEndOfJob, 1)));
    EXPECT_EQ(Received(), (std::vector<Answer>{Error(1, kIndexError), End()}));
    EXPECT_EQ(Recorder::Get().Fills(), 2);
    // Each of the two attempts takes the session and gives it back, so the counts are 2 and 2
    // although the client gets one reply.
    EXPECT_EQ(m_server.GetAcquireCount(kHandle), 2);
    EXPECT_EQ(m_server.GetReleaseCount(kHandle), 2);
}

// The builder is used without a path. The request has to be refused before its browse job is
// looked up, because a lookup would create a job for a request that cannot run.
TEST_F(BrowseRoadTest, RequestWithoutPathsFailsBeforeAnyJobLookup) {
    BrowseRequest request = Request(RequestBuilder());
    Send(request);
    EXPECT_EQ(Received(), (std::vector<Answer>{Error(1, kIndexError), End()}));
    EXPECT_EQ(Recorder::Get().Fills(), 0);
    // No browse job was made for the session.
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    // Used as a probe: the call below sets it to true when it had to make the job, which proves
    // that the failed request left none. The job made by the probe is released afterwards.
    bool created = false;
    (void)manager->GetJobInfo(kJobTypeBrowse, m_session, "", "", created, 0);
    EXPECT_TRUE(created);
    (void)manager->ReleaseJobInfo(m_session, false, false);
}

// Takes the session by hand, as a request still in progress would, and then sends a second request
// on the same handle.
TEST_F(BrowseRoadTest, BusySessionIsToldToWait) {
    CKeskNetwork* held = nullptr;
    ASSERT_TRUE(m_server.AcquireSession(kHandle, held).IsSuccess());
    Send(Request(RequestBuilder::Browse("/docs")));
    // There is no end after this error. The connection still belongs to the earlier request, and
    // an end sent here could be read as the end of that one.
    EXPECT_EQ(Received(), (std::vector<Answer>{Error(1, "Please wait while your previous request is being processed")}));
    EXPECT_TRUE(Recorder::Get().Operations().empty());
    EXPECT_TRUE(m_server.IsSessionAcquired(kHandle));  // still the earlier request's
    // The test gives back what it acquired itself; the refused request must not have done so, as
    // the line above checks.
    ASSERT_TRUE(m_server.ReleaseSession(kHandle).IsSuccess());
}

// No application can be made for this type, so no operation can report the failure. The worker
// must still send an error and the end and release the session, or the client would wait for ever.
TEST_F(BrowseRoadTest, UnknownApplicationTypeIsAnsweredNotLeftWaiting) {
    Send(Request(RequestBuilder::Browse("/docs"), kUnknownAppType));
    EXPECT_EQ(Received(), (std::vector<Answer>{Error(1, kIndexError), End()}));
    EXPECT_EQ(m_server.GetReleaseCount(kHandle), 1);
}

// Two failures in a row: the fill fails with 150, and then sending the answer to that failure
// fails as well. With no way left to tell the client, the connection is aborted.
TEST_F(BrowseRoadTest, FailedErrorSendAbortsTheConnectionAndReleasesTheSessionOnce) {
    Recorder::Get().FailFills(150, 1);
    // Zero means that the very first send fails, which here is the error reply.
    m_connection->FailSendsAfter(0);
    Send(Request(RequestBuilder::Browse("/docs").Option(databrowse::BrowseOptions::kEndOfJob, 1)));
    EXPECT_TRUE(m_connection->IsAborted());
    const CKeskNetworkStatus status = m_connection->GetAbortStatus();
    EXPECT_EQ(status.state, 2);
    EXPECT_EQ(status.code, -1);
    EXPECT_EQ(status.reason, 2);
    // Both the failed reply and the abort lead to the end of the request. The session must be
    // released on one of these ways, not on both, so the counts are 1 and 1.
    EXPECT_EQ(m_server.GetAcquireCount(kHandle), 1);
    EXPECT_EQ(m_server.GetReleaseCount(kHandle), 1);
}

// A request that names no component is answered over the components of its views. With one
// component between them it is browsed on the worker's own thread; when it fails before any
// worker is launched (here: no such view), the worker answers once, with its error reply and the
// end, and gives the session back once.
TEST_F(BrowseRoadTest, CrossComponentBrowseOfOneComponentOrAFailureBeforeAnyWorker) {
    struct Case {
        const char* name;
        const char* view;
        std::vector<Answer> received;
        bool ran;
    };
    const std::vector<Case> cases = {
        {"one component", "default", {End()}, true},
        {"no such view", "nosuchview", {Error(1, kIndexError), End()}, false},
    };
    // Counts the requests sent so far. The server lives through both rows, so its totals must be 1
    // after the first and 2 after the second, which shows one acquire and one release per request.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::Get().Reset();
        m_connection->ClearSentMessages();
        Send(Request(RequestBuilder::Browse("/docs").View(c.view, "")));
        ++n;
        EXPECT_EQ(Received(), c.received);
        // The failing row must not reach an operation. Without this check, a browse that ran and
        // failed later could give the same answer.
        EXPECT_EQ(Recorder::Get().Operations().empty(), !c.ran);
        EXPECT_EQ(m_server.GetAcquireCount(kHandle), n);
        EXPECT_EQ(m_server.GetReleaseCount(kHandle), n);
    }
}

// Queries that do not convert end the request with the conversion's error: no other operation runs
// in their place, and the session's caches are closed.
TEST_F(BrowseRoadTest, FailedQueryConversionEndsTheRequestThroughTheTail) {
    // A name criterion without a value does not convert.
    Send(Request(RequestBuilder::Browse("/docs").Query(0, "q1", {0})));
    EXPECT_EQ(Received(), (std::vector<Answer>{Error(1, kIndexError), End()}));
    EXPECT_TRUE(Recorder::Get().Operations().empty());
    SessionCache* cache = nullptr;
    // The last argument asks not to create a cache. In these tests such a call returns -4 when the
    // session has none and 0 when it finds one; with creation allowed, 1 means a new one was made.
    EXPECT_EQ(GetCacheForSession(m_session, BROWSE_OP_BROWSE, cache, false), -4);
}

// ---------------------------------------------------------------- preparation

TEST_F(BrowseRoadTest, StopRequestQuitsTheRunningRequestOfItsJob) {
    std::promise<void> inFill;
    // The fill may be entered more than once, and setting a promise a second time throws
    // std::future_error.
    bool signalled = false;
    // The fill runs on a pool thread and uses the test's locals by reference. That holds because
    // the Send of the stop request below waits for the pools before those locals go out of scope.
    Recorder::Get().OnFill([&](IdxFSApp& app) -> KeskError {
        if (!signalled) {
            signalled = true;
            inFill.set_value();
        }
        // Polls for the quit mark at most 1000 times 5 ms, about five seconds, so that a stop that
        // does not arrive fails the test instead of hanging it.
        for (int i = 0; i < 1000 && !app.GetJobInfoObject()->ShouldQuitJob(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // If the mark was not set, the fill reports success. The browse then ends normally, and
        // the expectation of an error answer below fails.
        if (!app.GetJobInfoObject()->ShouldQuitJob()) return KeskError();
        // Error 1003 is the one the error table answers with code 10 and the maintenance text,
        // which is what the stopped client is expected to receive.
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Browse job stopped");
    });
    // The stop needs a connection of its own: kHandle is held by the running browse, so a request
    // there would be told to wait.
    m_server.OpenSession(kOtherHandle);
    // Calls the handler directly, because Send would wait for the pools while the fill is waiting
    // for the stop, and the stop would not be sent until the fill timed out.
    ASSERT_TRUE(m_app->HandleBrowseReqMsg(new MsgHandlerParam(
                                              new BrowseRequest(Request(RequestBuilder::Browse("/docs"))), kHandle, &m_server))
                    .IsSuccess());
    // Waits until the browse is inside its fill. A stop sent earlier could arrive before there is
    // a job to mark.
    inFill.get_future().wait();
    // Built with the same session id as the browse, which is what ties the stop to its job. This
    // Send also waits for the browse, so both connections can be read afterwards.
    Send(Request(RequestBuilder::Stop()), kOtherHandle);
    EXPECT_EQ(Received(), (std::vector<Answer>{Error(10, "Index is under maintenance. Please try later"), End()}));
    EXPECT_TRUE(Answers(m_server.GetConnection(kOtherHandle)).empty());  // a stop answers nothing
}

TEST_F(BrowseRoadTest, CommittedJobQueryAnswersAsTheJobStands) {
    // Builds a request of operation type 16 with a job id and no path. Unlike a browse, it is not
    // refused for lacking paths.
    auto query = [&](int64_t jobId) {
        BrowseRequest request = Request(RequestBuilder().OpType(16));
        request.edit(BrowseRequest::kAdvancedConfig)
            .edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
            .edit(databrowse::BrowseAdvancedSettings::kJobSelection)
            .set(databrowse::BrowseJobSelection::kJobId, jobId);
        return request;
    };
    Send(query(1));
    EXPECT_EQ(Received(), std::vector<Answer>{End()});
    m_connection->ClearSentMessages();
    Send(query(77));  // never played
    EXPECT_EQ(Received(), (std::vector<Answer>{
                              Error(10, "No items found in the index, possibly index is being rebuilt. Please try later"),
                              End()}));
}

// Shows that the filters belong to the browse job and are reused while the to-time stays the same,
// since the four requests share one session and none ends its job.
TEST_F(BrowseRoadTest, VersionFiltersAreFilledOncePerToTime) {
    // Pairs a to-time with the total number of fills expected after it. The second request repeats
    // the first time and stays at 1. The third is 1800000000 + 4294967296 = 6094967296, whose low
    // 32 bits equal the first time, and must still count as new, giving 2; the last gives 3.
    const std::vector<std::pair<int64_t, int>> toTimeAndFills = {
        // A to-time past 32 bits is another time, not the one of its low bits.
        {1800000000, 1}, {1800000000, 1}, {1800000000 + (int64_t{1} << 32), 2}, {1800000001, 3}};
    for (const auto& [toTime, fills] : toTimeAndFills) {
        SCOPED_TRACE(toTime);
        Send(Request(RequestBuilder::Browse("/docs").Times(0, toTime)));
        EXPECT_EQ(Recorder::Get().Fills(), fills);
    }
    // Reusing the filters must not skip the browse itself: all four requests run an operation
    // although there are three fills.
    EXPECT_EQ(Recorder::Get().Operations().size(), toTimeAndFills.size());
}

TEST_F(BrowseRoadTest, EndOfJobOptionReleasesTheJobInformation) {
    // Counts the manager's notifications of released jobs. The total is read afresh on each call,
    // because the list grows as requests run.
    auto released = [&]() {
        int count = 0;
        for (const auto& note : IdxCTreeDbManager::Instance()->GetNotifications()) {
            count += note.kind == "ReleaseJobInfo" ? 1 : 0;
        }
        return count;
    };
    // The manager is shared by the whole process and may already hold notifications from other
    // tests, so the test compares against this starting value.
    const int before = released();
    Send(Request(RequestBuilder::Browse("/docs")));
    EXPECT_EQ(released(), before);
    Send(Request(RequestBuilder::Browse("/docs").Option(databrowse::BrowseOptions::kEndOfJob, 1)));
    EXPECT_EQ(released(), before + 1);
    // The option affects what happens to the job afterwards; the browse it is set on still runs in
    // the same way as the one without it.
    EXPECT_EQ(Recorder::Get().Operations(), (std::vector<std::string>{"Find", "Find"}));
}

// ---------------------------------------------------------------- dispatch

TEST_F(BrowseRoadTest, EachMappedValueRunsItsOperationWithItsCacheAndMode) {
    struct Case {
        const char* name;
        std::function<void(BrowseRequest&)> shape;
        const char* operation;
        uint32_t cacheKind;
        DBMODE mode;
    };
    using Options = databrowse::BrowseOptions;
    // Returns a function that sets one browse option. The capture is by value because the function
    // is called after this lambda has returned; it copies the field object, not the reference to
    // it.
    auto option = [](const KeskIntField<Options>& field, int64_t value) {
        return [=](BrowseRequest& r) { r.edit(BrowseRequest::kOptions).set(field, value); };
    };
    // Turns a request into a restore by its flag and a restore vector directory. The name rv is a
    // placeholder that the loop replaces with the session id.
    auto restore = [](BrowseRequest& r) {
        Target(r).edit(databrowse::IndexTarget::kFlags).set(databrowse::RequestMode::kRestore, 1);
        Target(r).set(databrowse::IndexTarget::kRestoreVectorDir, "rv");
    };
    // Where two features meet, the table shows which wins. Live browse with a restore runs
    // DoLiveRestore, and operation 2 with a restore stays ViewAllVersions but gets a processor.
    // The rows using the restore shape expect the restore cache, and operations 7, 13 and 18 are
    // the ones that open the database for writing.
    const std::vector<Case> cases = {
        {"browse", [](BrowseRequest&) {}, "Find", SessionCache::kPlain, DBMODE_READ},
        {"filtered", option(Options::kFiltered, 1), "FilteredBrowse", SessionCache::kFilteredBrowse, DBMODE_READ},
        {"volume", option(Options::kVolume, 1), "FilteredBrowse", SessionCache::kFilteredBrowse, DBMODE_READ},
        {"restore", restore, "Restore", SessionCache::kRestore, DBMODE_READ},
        {"all versions", [](BrowseRequest& r) { Opcode(r, 2); }, "ViewAllVersions", SessionCache::kPlain, DBMODE_READ},
        {"restore all versions", [&](BrowseRequest& r) { Opcode(r, 2); restore(r); }, "ViewAllVersions+processor",
         SessionCache::kRestore, DBMODE_READ},
        {"list media", [](BrowseRequest& r) { Opcode(r, 3); }, "ListMedia", SessionCache::kPlain, DBMODE_READ},
        {"reference copy", option(Options::kReferenceCopy, 1), "ReferenceCopy", SessionCache::kPlain, DBMODE_READ},
        {"live browse", option(Options::kLive, 1), "DoLiveBrowse", SessionCache::kPlain, DBMODE_READ},
        {"extent browse", option(Options::kExtent, 1), "ExtentBrowse", SessionCache::kPlain, DBMODE_READ},
        {"view path translation", option(Options::kViewPathTranslation, 1), "TranslateBrowseViewPaths", SessionCache::kPlain, DBMODE_READ},
        {"index logs", [](BrowseRequest& r) { Opcode(r, 11); }, "GenerateIdxLogs", SessionCache::kPlain, DBMODE_READ},
        {"long paths", [](BrowseRequest& r) { Opcode(r, 12); }, "TranslateLongPaths", SessionCache::kPlain, DBMODE_READ},
        {"live update 7", [](BrowseRequest& r) { Opcode(r, 7); }, "LiveUpdate", SessionCache::kPlain, DBMODE_WRITE},
        {"live update 13", [](BrowseRequest& r) { Opcode(r, 13); }, "LiveUpdate", SessionCache::kPlain, DBMODE_WRITE},
        {"live update 18", [](BrowseRequest& r) { Opcode(r, 18); }, "LiveUpdate", SessionCache::kPlain, DBMODE_WRITE},
        {"extent bitmap", [](BrowseRequest& r) { Opcode(r, 21); }, "FetchIdxExtentBitmap", SessionCache::kPlain,
         DBMODE_READ},
        {"live restore", [&](BrowseRequest& r) { option(Options::kLive, 1)(r); restore(r); }, "DoLiveRestore",
         SessionCache::kRestore, DBMODE_READ},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::Get().Reset();
        m_connection->ClearSentMessages();
        // A session per row, since a cache left by one row may be of another kind than the next
        // row needs and would make it fail.
        const std::string session = m_session + std::to_string(round++);
        BrowseRequest request = Stamp(RequestBuilder::Browse("/docs"), session);
        c.shape(request);
        // Each restore of its own restore vector.
        if (Target(request).has(databrowse::IndexTarget::kRestoreVectorDir)) {
            Target(request).set(databrowse::IndexTarget::kRestoreVectorDir, session);
        }
        Send(request);
        const std::vector<Call> calls = Recorder::Get().Calls();
        // Exactly one operation must have run. Checking this before reading element 0 also
        // excludes a dispatch that falls through to a second operation.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].operation, c.operation);
        EXPECT_EQ(calls[0].mode, c.mode);
        // Results (a restore's item) may come first; never an error, and the end last.
        const std::vector<Answer> received = Received();
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.back(), End());
        for (const Answer& answer : received) EXPECT_NE(answer.type, 3) << answer;
        SessionCache* cache = nullptr;
        // A result of zero or more means the cache exists and is now held by the test, so it is
        // released before being closed.
        if (GetCacheForSession(session, BROWSE_OP_BROWSE, cache, false) >= 0) {
            EXPECT_EQ(cache->GetKind(), c.cacheKind);
            (void)ReleaseCacheForSession(session);
        } else {
            // Dropped at once: only operations that may drop their sorted results do.
            EXPECT_TRUE(std::string(c.operation) == "Restore" || std::string(c.operation) == "GenerateIdxLogs" ||
                        std::string(c.operation) == "FetchIdxExtentBitmap");
        }
        (void)CloseCacheForSession(session);
    }
}

// Calls ProcessBrowseRequest directly, without queue or connection, so the error number and text
// can be checked before they are turned into a general answer.
TEST_F(BrowseRoadTest, RequestWithoutDatabaseInformationFailsWithoutTouchingDatabaseOrCache) {
    BrowseRequest request = Request(RequestBuilder::Browse("/docs"));
    // Removes just the database information and keeps the surrounding structure, so the failure
    // comes from this one missing part.
    Target(request).edit(databrowse::IndexTarget::kIndexDbInfo).clear(databrowse::IndexDBInfo::kDatabaseInfo);
    // The downcast relies on the factory making an IdxFSApp for kUnixAppType. There is no run-time
    // check, so changing the application type in SetUp would need a look at this line.
    auto* app = static_cast<IdxFSApp*>(m_app.get());
    BrowseResponseHandler handler;
    const KeskError err = app->ProcessBrowseRequest(request, &handler);
    EXPECT_EQ(err.GetErrNo(), 22);
    EXPECT_EQ(err.GetText(), "Database information is not set in browse request");
    SessionCache* cache = nullptr;
    EXPECT_EQ(GetCacheForSession(m_session, BROWSE_OP_BROWSE, cache, false), -4);
}

TEST_F(BrowseRoadTest, FailedOpenStillClosesTheSessionCaches) {
    SessionCache* cache = nullptr;
    // Makes the cache beforehand, and 1 confirms it is new. Without it, the final check would pass
    // even if the failed request closed nothing.
    ASSERT_EQ(GetCacheForSession(m_session, BROWSE_OP_BROWSE, cache, true), 1);
    ASSERT_EQ(ReleaseCacheForSession(m_session), 0);
    // The database name does not exist, so the request is complete and passes the checks before
    // the open, and then fails in the open itself.
    BrowseRequest request = Stamp(RequestBuilder("bs1", "no-such-db").Path("/docs"), m_session);
    auto* app = static_cast<IdxFSApp*>(m_app.get());
    BrowseResponseHandler handler;
    EXPECT_TRUE(app->ProcessBrowseRequest(request, &handler).IsError());
    EXPECT_EQ(GetCacheForSession(m_session, BROWSE_OP_BROWSE, cache, false), -4);
}

// Reads the generated query back with the real parser instead of comparing strings. What counts is
// that the parser sees one term with the right field and the exact value, however the text was
// escaped.
TEST_F(BrowseRoadTest, PlainBrowseQueriesNameTheirValueSafely) {
    struct Case {
        const char* name;
        uint32_t appType;
        std::string path;
        // Chooses the field the path text is matched against: 0 gives l_parent, 1 gives
        // object_guid and 2 gives version_guid_parent.
        int64_t browseBy;
        std::string field;
        std::string value;  // as the query parser reads it back
    };
    // Puts an apostrophe, quotes, a backslash, braces, a comma and parentheses into one name, so
    // that characters with a meaning in the query language all have to come back as plain text.
    const std::string hard = "/docs/it's \"a\" \\ {b}, (c)";
    // Pasted into a query unescaped, this text would close its quoted term and add an OR with a
    // second one. It must come back whole, as the value of a single object_guid term.
    const std::string guidAttack = "0123\") OR (l_parent:\"/";
    // The trailing slash of /docs/ is dropped, giving /docs, while the root / stays as it is. In
    // the backslash row the literals stand for one backslash in the request and two in the parsed
    // value.
    const std::vector<Case> cases = {
        {"root of a '/' application", kUnixAppType, "/", 0, "l_parent", "/"},
        {"root of a '\\' application", kWinAppType, "\\", 0, "l_parent", "\\\\"},
        {"children of a folder", kUnixAppType, "/docs/", 0, "l_parent", "/docs"},
        {"hard name", kUnixAppType, hard, 0, "l_parent", hard},
        {"by object GUID", kUnixAppType, "0123456789abcdef0123456789abcdef", 1, "object_guid",
         "0123456789abcdef0123456789abcdef"},
        {"by version parent", kUnixAppType, "fedcba9876543210fedcba9876543210", 2, "version_guid_parent",
         "fedcba9876543210fedcba9876543210"},
        {"GUID closing its term", kUnixAppType, guidAttack, 1, "object_guid", guidAttack},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::Get().Reset();
        BrowseRequest request = Stamp(RequestBuilder::Browse(c.path), m_session + std::to_string(round++), c.appType);
        request.set(BrowseRequest::kPathType, c.browseBy);
        Send(request);
        const std::vector<Call> calls = Recorder::Get().Calls();
        ASSERT_EQ(calls.size(), 1u);
        std::unique_ptr<QExpression> parsed;
        // A value that breaks out of its quotes may leave text that does not parse, so a throw is
        // reported together with the query.
        ASSERT_NO_THROW(parsed.reset(QueryParser(calls[0].queryText).QParse(0))) << calls[0].queryText;
        // The cast succeeds only if the whole query is one term. An AND or OR at the top would
        // give null here.
        const auto* term = dynamic_cast<const QTermExpression*>(parsed.get());
        ASSERT_NE(term, nullptr) << calls[0].queryText;
        EXPECT_EQ(term->GetField(), c.field);
        // The value must be a list of one item, which also shows that the comma in the hard name
        // did not split it in two.
        EXPECT_EQ(term->GetValue().items, std::vector<std::string>{c.value});
        (void)CloseCacheForSession(m_session + std::to_string(round - 1));
    }
}

// Checks the exact query text of a volume restore, first without and then with excluded paths.
TEST_F(BrowseRoadTest, TapzoVolumeRestoreQueriesMountPointsLessTheExcludedPaths) {
    auto tapzo = [&](const std::string& session) {
        BrowseRequest request = Stamp(RequestBuilder::Browse("/").Option(databrowse::BrowseOptions::kVolume, 1).Option(databrowse::BrowseOptions::kVolumeRestore, 1), session);
        Target(request).edit(databrowse::IndexTarget::kFlags).set(databrowse::RequestMode::kRestore, 1);
        // The session id doubles as the restore vector directory, so the second request cannot be
        // answered from the finished result of the first and really runs.
        Target(request).set(databrowse::IndexTarget::kRestoreVectorDir, session);
        return request;
    };
    Send(tapzo(m_session + "a"));
    BrowseRequest withExcluded = tapzo(m_session + "b");
    // One path tests two things: its trailing slash has to be removed, and its comma has to be
    // escaped, because commas separate the paths in the query's list.
    withExcluded.edit(BrowseRequest::kExcludedPaths).add().set(databrowse::BrowsePath::kPath, "/docs/a,1/");
    withExcluded.edit(BrowseRequest::kExcludedPaths).add().set(databrowse::BrowsePath::kPath, "/tmp");
    Send(withExcluded);
    const std::vector<Call> calls = Recorder::Get().Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].operation, "Restore");
    EXPECT_EQ(calls[0].queryText, "mountpoint:true");
    // In the query itself there is one backslash before the comma: /docs/a,1/ becomes /docs/a\,1,
    // and /tmp follows as the second item.
    EXPECT_EQ(calls[1].queryText, "mountpoint:true AND_NOTIN l_path:{/docs/a\\,1,/tmp}");
    (void)CloseCacheForSession(m_session + "a");
    (void)CloseCacheForSession(m_session + "b");
}

// Sends the same restore twice with the same session and restore vector directory. The first run
// leaves a finished result in the cache, and the second must be served from it.
TEST_F(BrowseRoadTest, RestoreWithACachedFinishedResultIsAnsweredFromItWithoutRunning) {
    auto restore = [&]() {
        BrowseRequest request = Request(RequestBuilder::Browse("/docs"));
        Target(request).edit(databrowse::IndexTarget::kFlags).set(databrowse::RequestMode::kRestore, 1);
        Target(request).set(databrowse::IndexTarget::kRestoreVectorDir, "cached");
        return request;
    };
    Send(restore());
    EXPECT_EQ(Recorder::Get().Operations(), std::vector<std::string>{"Restore"});
    m_connection->ClearSentMessages();
    Send(restore());
    // The recorder is not reset between the two requests, so a list that still has one entry means
    // the second request ran no operation.
    EXPECT_EQ(Recorder::Get().Operations(), std::vector<std::string>{"Restore"});  // not run again
    std::vector<Answer> received = Received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].type, 0);  // the cached item
    EXPECT_EQ(received[1], End());
    // Confirms the route as well as the answer: the last thing the restore processor did was to
    // send from the cached information.
    const std::vector<std::string> calls = RestoreResultProcessor::GetCallsForTests();
    EXPECT_EQ(calls.back(), "SendRestoreResultCacheInfo");
}

// An ordinary browse first leaves a plain cache on the session. The synthetic full restore then
// asks for a cache of a different kind under the same session id, which must fail rather than
// reuse the wrong one.
TEST_F(BrowseRoadTest, SyntheticFullOnACacheOfAnotherKindFailsAndClosesTheCaches) {
    Send(Request(RequestBuilder::Browse("/docs")));
    SessionCache* cache = nullptr;
    // Checks the starting point: 0 means that the browse's cache is still there. If it were gone,
    // the request below would not meet the conflict.
    ASSERT_EQ(GetCacheForSession(m_session, BROWSE_OP_BROWSE, cache, false), 0);
    ASSERT_EQ(ReleaseCacheForSession(m_session), 0);
    m_connection->ClearSentMessages();
    BrowseRequest synthetic = Request(RequestBuilder::Browse("/docs").Option(databrowse::BrowseOptions::kSynthFull, 1));
    Target(synthetic).edit(databrowse::IndexTarget::kFlags).set(databrowse::RequestMode::kRestore, 1);
    Opcode(synthetic, 1);
    auto* app = static_cast<IdxFSApp*>(m_app.get());
    BrowseResponseHandler handler;
    const KeskError err = app->ProcessBrowseRequest(synthetic, &handler);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_EQ(err.GetText(), "Failed to get Session Cache");
    // The failure also removes the plain cache that was there before, so a later request on this
    // session starts without it.
    EXPECT_EQ(GetCacheForSession(m_session, BROWSE_OP_BROWSE, cache, false), -4);
}

TEST(CouldDropSortCacheImmediatelyTest, OnlyRequestsAskingForEveryResultMayDrop) {
    // Adds one query. With paging 0 it has no data parameters at all, with 1 it has data
    // parameters but no paging, and with 2 it has paging with the given count; count is ignored in
    // the first two.
    auto query = [](BrowseRequest& r, int64_t kind, int paging /* 0 none, 1 without paging, 2 with */, int64_t count) {
        auto q = r.edit(BrowseRequest::kQueries).add();
        q.set(databrowse::Query::kKind, kind);
        if (paging == 0) return;
        auto data = q.edit(databrowse::Query::kDataParam);
        if (paging == 2) data.edit(databrowse::DataParam::kPaging).set(databrowse::BrowsePaging::kCount, count);
    };
    struct Case {
        const char* name;
        std::function<void(BrowseRequest&)> queries;
        bool drop;
    };
    // The rows together give the rule: there must be at least one data query (kind 0), and the
    // data queries must all ask for everything with a count of -1. Missing parameters or paging do
    // not count as asking for everything. An aggregate query (kind 1) neither qualifies nor
    // prevents the drop.
    const std::vector<Case> cases = {
        {"no queries", [](BrowseRequest&) {}, false},
        {"one data query for all", [&](BrowseRequest& r) { query(r, 0, 2, -1); }, true},
        {"one data query for 100", [&](BrowseRequest& r) { query(r, 0, 2, 100); }, false},
        {"aggregate only", [&](BrowseRequest& r) { query(r, 1, 2, -1); }, false},
        {"aggregate then data for all", [&](BrowseRequest& r) { query(r, 1, 0, 0); query(r, 0, 2, -1); }, true},
        {"data without parameters", [&](BrowseRequest& r) { query(r, 0, 0, 0); }, false},
        {"data without paging", [&](BrowseRequest& r) { query(r, 0, 1, 0); }, false},
        {"all, then one for 100", [&](BrowseRequest& r) { query(r, 0, 2, -1); query(r, 0, 2, 100); }, false},
    };
    std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(kUnixAppType));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BrowseRequest request;
        c.queries(request);
        // The decision is read from the request alone, so no server, session or index is needed
        // here.
        EXPECT_EQ(static_cast<IdxFSApp*>(app.get())->CouldDropSortCacheImmediately(request), c.drop);
    }
}

// ---------------------------------------------------------------- cross-component predicate

TEST(IsCrossComponentBrowseTest, OnlyRequestsSpanningComponentsAreCrossComponent) {
    struct Case {
        const char* name;
        std::function<void(BrowseRequest&)> shape;
        bool cross;
    };
    // Returns a function that sets one browse option, copying the field and the value because it
    // is called later, from the loop.
    auto opt = [](const KeskIntField<databrowse::BrowseOptions>& field, int64_t value) {
        return [=](BrowseRequest& r) { r.edit(BrowseRequest::kOptions).set(field, value); };
    };
    // The plain request names no component and counts as cross-component; the other rows add
    // features to it. A synthetic full makes it false, but together with a reference copy it is
    // true again, so the order in which these two are tested matters.
    const std::vector<Case> cases = {
        {"views of a backup set", [](BrowseRequest&) {}, true},
        {"a named component", [](BrowseRequest& r) {
             Target(r).edit(databrowse::IndexTarget::kIndexDbInfo).edit(databrowse::IndexDBInfo::kDatabaseInfo).set(
                 databrowse::DatabaseInfo::kComponent, "c1");
         }, false},
        {"synthetic full", opt(databrowse::BrowseOptions::kSynthFull, 1), false},
        {"synthetic full of a reference copy", [&](BrowseRequest& r) {
             opt(databrowse::BrowseOptions::kSynthFull, 1)(r);
             opt(databrowse::BrowseOptions::kReferenceCopy, 1)(r);
         }, true},
        {"stubbing candidates", opt(databrowse::BrowseOptions::kStubbing, 1), false},
        {"stubbing query", [](BrowseRequest& r) { r.edit(BrowseRequest::kQueries).add().set(databrowse::Query::kKind, 5); },
         false},
        {"lookup by GUID", GuidOnlyPath, false},
        {"index logs", [](BrowseRequest& r) { Opcode(r, 11); }, false},
        {"no-op", [](BrowseRequest& r) { Opcode(r, 27); }, false},
        {"list media of a restore vector", [](BrowseRequest& r) {
             Opcode(r, 3);
             auto selection = r.edit(BrowseRequest::kAdvancedConfig)
                                  .edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                                  .edit(databrowse::BrowseAdvancedSettings::kJobSelection);
             // Job id and job type are set together in this row, and the answer becomes false. The
             // same operation 3 without a job selection, in the last row, stays cross-component.
             selection.set(databrowse::BrowseJobSelection::kJobId, 4);
             selection.set(databrowse::BrowseJobSelection::kJobType, 8);
         }, false},
        {"list media", [](BrowseRequest& r) { Opcode(r, 3); }, true},
    };
    std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(kUnixAppType));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Not stamped with a session, since the request is only examined and not sent.
        BrowseRequest request = RequestBuilder::Browse("/docs").Get();
        c.shape(request);
        EXPECT_EQ(app->IsCrossComponentBrowse(&request), c.cross);
    }
}

}  // namespace
}  // namespace I2::BrowseRoad

namespace I2::BrowseRoad {
namespace {

// Browse jobs carry the system's version filters once the system registered its maker; other
// jobs never do.
TEST(BrowseJobInfoTest, BrowseJobsAreMadeWithVersionFilters) {
    // The manager is a process-wide singleton, and the first expectation needs it without a
    // registered browse job maker. The reset at the start keeps the result independent of which
    // tests ran before.
    IdxCTreeDbManager* manager = IdxCTreeDbManager::Instance();
    manager->Reset();
    bool created = false;
    // AsBrowseJob gives null for a job made without version filters, which is how the test tells
    // the two sorts of job apart.
    EXPECT_EQ(AsBrowseJob(manager->GetJobInfo(kJobTypeBrowse, "plain", "g", "d", created, 0)), nullptr);
    // The order matters: the check above needs the state before registration, and the checks below
    // need the state after it.
    RegisterBrowseJobInfoFactory();
    for (uint32_t type : {kJobTypeJobBrowse, kJobTypeBrowse}) {
        // The type is part of the job's name, so the second round gets a new job instead of
        // finding the one from the first.
        BrowseJobWithFilters* job = AsBrowseJob(manager->GetJobInfo(type, "b" + std::to_string(type), "g", "d", created, 0));
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->GetJobType(), type);
    }
    // Registration must leave the other job types alone, so live update and playback jobs still
    // come back without filters.
    EXPECT_EQ(AsBrowseJob(manager->GetJobInfo(kJobTypeLiveUpdate, "live", "g", "d", created, 0)), nullptr);
    EXPECT_EQ(AsBrowseJob(manager->GetJobInfo(kJobTypePlayback, "play", "g", "d", created, 0)), nullptr);
    // Clears the jobs made here, so that tests running later in the same process do not find them.
    manager->Reset();
}

}  // namespace
}  // namespace I2::BrowseRoad
