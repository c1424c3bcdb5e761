// The request handlers: a missing parameter, the lane each request is queued on, and the answer
// its worker sends on the requester's connection.
#include "support/RequestHandlerFixture.h"

#include <functional>
#include <optional>
#include <vector>

#include "core/DbConsistencyCheckParam.h"
#include "framework/IndexingJobInfo.h"

using namespace I2;
using namespace IdxTest;

namespace {

using Handler = KeskError (IdxCTreeApp::*)(MsgHandlerParam*);

// A row pairs a handler with the exact text of its refusal. The handler is held as a pointer to
// member, so one loop can drive handlers that share the signature KeskError(MsgHandlerParam*).
struct NullCase {
    const char* name;
    Handler handler;
    const char* text;
};

TEST_F(RequestHandlerTest, MissingParameterAnswers22WithItsText) {
    const NullCase cases[] = {
        {"playback", &IdxCTreeApp::HandlePlayBackReqMsg, "NULL parameter passed"},
        {"aging", &IdxCTreeApp::HandleDataAgingReqMsg, "Input Parameter is NULL"},
        {"compaction", &IdxCTreeApp::HandleCompactReqMsg, "Input Parameter is NULL"},
        {"pruning", &IdxCTreeApp::ProcessIdxPruningRequestMsg, "Input Parameter is NULL"},
        {"lock", &IdxCTreeApp::HandleLockDbReqMsg, "Input Parameter is NULL"},
        {"fail job", &IdxCTreeApp::HandleFailJobMsg, "Input Parameter is NULL"},
        {"hard commit", &IdxCTreeApp::HandleHardCommitReq, "Input Parameter is NULL"},
        {"db validation", &IdxCTreeApp::HandleValidateDbReqMsg, "Input Parameter is NULL"},
        {"data validation", &IdxCTreeApp::HandleDataValidationReq, "Input Parameter is NULL"},
        {"live update", &IdxCTreeApp::HandleLiveUpdateReq, "Input Parameter is NULL"},
    };
    for (const NullCase& c : cases) {
        // The operator ->* binds more loosely than a call, so the outer parentheses are required,
        // and get() supplies the raw pointer it works on. The null argument must be refused before
        // any work is built from it.
        KeskError err = (m_app.get()->*c.handler)(nullptr);
        EXPECT_EQ(err.GetErrNo(), 22) << c.name;
        EXPECT_EQ(err.GetText(), c.text) << c.name;
    }
    // Waiting first gives work that a handler had queued by mistake the time to answer, so the
    // count of zero also covers late answers.
    WaitForIdle();
    EXPECT_EQ(m_connection->GetSentCount(), 0u);
}

// One valid request: the lane its work waits on (none: not keyed), and the answer expected.
struct RequestCase {
    const char* name;
    // Called through ->* on the fixture's application, with the parameter built from request.
    Handler handler;
    // A factory rather than a message: each case makes its request only when its turn comes, and
    // an accepted request belongs to the handler's side from then on.
    std::function<KeskMessageBase*()> request;
    std::optional<int64_t> lane;
    uint32_t replyClass;  // 0: no answer
    // May be null when replyClass is 0, because ExpectAnswer returns before it would call the
    // check.
    std::function<void(const KeskMessageBase&)> checkReply;
};

// The application type is the only input that varies: kFsAppType leads the worker to the database
// step, while kUnknownAppType makes it fail earlier, when it creates the application object.
KeskMessageBase* Aging(int64_t appType) {
    auto* r = new Indexing::AfileTobackupSetGUID();
    r->set(Indexing::AfileTobackupSetGUID::kGroup, "bs1");
    r->set(Indexing::AfileTobackupSetGUID::kDbName, "db1");
    r->set(Indexing::AfileTobackupSetGUID::kAppType, appType);
    return r;
}

KeskMessageBase* Lock(int64_t appType) {
    auto* r = new Indexing::LockIdxDBReq();
    r->set(Indexing::LockIdxDBReq::kDbName, "db1");
    r->set(Indexing::LockIdxDBReq::kAppType, appType);
    return r;
}

// The work made from this request waits on the key of "db1_commit", not on the key of the plain
// database name set here.
KeskMessageBase* HardCommit(int64_t appType) {
    auto* r = new Indexing::HardCommitReq();
    r->set(Indexing::HardCommitReq::kDbName, "db1");
    r->set(Indexing::HardCommitReq::kApplicationType, appType);
    return r;
}

KeskMessageBase* DataValidation(int64_t appType) {
    auto* r = new Indexing::DataValidationReq();
    r->set(Indexing::DataValidationReq::kDbName, "db1");
    r->set(Indexing::DataValidationReq::kApplicationType, appType);
    return r;
}

// The database name is a parameter because the validation cases each use a database of their own,
// dbv1 to dbv3, so that no case meets the state of another.
KeskMessageBase* ValidateDb(const std::string& db, int64_t operation, int64_t appType) {
    auto* r = new Indexing::ValidateDbReq();
    r->set(Indexing::ValidateDbReq::kGroup, "bs1");
    r->set(Indexing::ValidateDbReq::kDbName, db);
    r->set(Indexing::ValidateDbReq::kAppType, appType);
    r->set(Indexing::ValidateDbReq::kOperation, operation);
    return r;
}

// A field of an answer; an answer of another class fails the test instead of being read.
template <class Cls, KeskFieldKind Kind, class Element>
auto FieldOf(const KeskMessageBase& answer, const KeskField<Cls, Kind, Element>& field) {
    using Value = std::decay_t<decltype(KeskCRef<Cls>(answer).get(field))>;
    // The class is compared before the typed view is made. The failure has to be recorded here,
    // since the default value returned below can equal the expected one: a lock answer's kStatus
    // is expected to be 0, which is also what Value() gives for a number.
    if (answer.getTagID() != Cls::kClassHash) {
        ADD_FAILURE() << "an answer of class " << answer.getTagID();
        return Value();
    }
    // Value is the decayed type of the field, so the caller receives a copy and not a reference
    // into the answer.
    return Value(KeskCRef<Cls>(answer).get(field));
}

// The one answer on the connection: of class replyClass, sent with the reply time-out, checked by
// check, the session given back; nothing at all when replyClass is 0.
void ExpectAnswer(CKeskNetwork& connection, CKeskNetworkServer& server, uint32_t replyClass,
                  const std::function<void(const KeskMessageBase&)>& check) {
    // The caller must have waited for the workers to end; a list taken earlier could miss an
    // answer or see the session still held.
    const std::vector<CKeskNetwork::SentMessage> sent = connection.GetSentMessages();
    if (replyClass == 0) {
        EXPECT_TRUE(sent.empty());
        return;
    }
    // Must be an ASSERT, because sent[0] is read next. It leaves only this function, so the
    // caller's loop goes on with its next case.
    ASSERT_EQ(sent.size(), 1u);
    // A wrong class is recorded but does not stop the function, so check still runs on that
    // answer. This is why FieldOf compares the class itself before it reads.
    EXPECT_EQ(sent[0].message.getTagID(), replyClass);
    EXPECT_EQ(sent[0].timeout, 20);
    check(sent[0].message);
    // The worker acquires the session in order to answer; a session still acquired here would mean
    // that a path through the worker did not give it back.
    EXPECT_FALSE(server.IsSessionAcquired(kSession));
}

// The text carries the number 9999, so the cases that look for it hold only while kUnknownAppType
// has that value. The lock answer must equal it, whereas the hard commit and data validation
// answers need only contain it.
const char* const kNoApp = "Failed to create CTreeApp object for AppType [9999]";

// The lanes differ by kind of request. Aging, lock, fail job, live update and playback wait on the
// database's key; hard commit and data validation use the name with a suffix, so they have keys of
// their own; pruning uses the shared "_compaction_" key. Compaction and database validation have
// no lane to hold, so those cases run without a gate.
std::vector<RequestCase> RequestCases() {
    return {
        {"aging", &IdxCTreeApp::HandleDataAgingReqMsg, [] { return Aging(kFsAppType); }, Key("db1"),
         App::GenericResp::kClassHash,
         [](const KeskMessageBase& r) { EXPECT_LT(FieldOf(r, App::GenericResp::kErrorCode), 0); }},
        {"aging, unknown application", &IdxCTreeApp::HandleDataAgingReqMsg, [] { return Aging(kUnknownAppType); },
         Key("db1"), App::GenericResp::kClassHash,
         [](const KeskMessageBase& r) {
             // The failed status word is 0x80000000 | 1001 = 0x800003E9. The cast to int32_t makes
             // it -2147482647 before it is widened; widened directly it would be the positive
             // 2147484649 and the comparison would fail.
             EXPECT_EQ(FieldOf(r, App::GenericResp::kErrorCode),
                       static_cast<int64_t>(static_cast<int32_t>(0x80000000u | 1001u)));
         }},
        {"compaction", &IdxCTreeApp::HandleCompactReqMsg,
         [] {
             // With neither options nor a split marker this takes the plain compaction follow-up.
             // That follow-up also ends before the answers are counted, so the single expected
             // answer shows that it sends none of its own.
             auto* r = new Indexing::CompactDbReq();
             r->set(Indexing::CompactDbReq::kDbName, "db1");
             return r;
         },
         std::nullopt, Indexing::CompactDbResp::kClassHash, [](const KeskMessageBase& r) { EXPECT_TRUE(r.empty()); }},
        // No database db1 here: its properties cannot be written, so the lock is undone; the
        // undo succeeded, so no error text.
        {"lock", &IdxCTreeApp::HandleLockDbReqMsg, [] { return Lock(kFsAppType); }, Key("db1"),
         Indexing::LockIdxDBResp::kClassHash,
         [](const KeskMessageBase& r) {
             EXPECT_EQ(FieldOf(r, Indexing::LockIdxDBResp::kStatus), 0);
             EXPECT_TRUE(FieldOf(r, Indexing::LockIdxDBResp::kError).empty());
         }},
        {"lock, unknown application", &IdxCTreeApp::HandleLockDbReqMsg, [] { return Lock(kUnknownAppType); },
         Key("db1"), Indexing::LockIdxDBResp::kClassHash,
         [](const KeskMessageBase& r) {
             // The status is 0 here just as it is for the undone lock above; the error text is
             // what tells the two outcomes apart.
             EXPECT_EQ(FieldOf(r, Indexing::LockIdxDBResp::kStatus), 0);
             EXPECT_EQ(FieldOf(r, Indexing::LockIdxDBResp::kError), kNoApp);
         }},
        {"fail job", &IdxCTreeApp::HandleFailJobMsg,
         [] {
             auto* r = new Indexing::FailJob();
             r->set(Indexing::FailJob::kDb, "db1");
             r->set(Indexing::FailJob::kAppType, kFsAppType);
             return r;
         },
         // No database db1 here: the job cannot be failed, and the requester hears so.
         Key("db1"), App::GenericResp::kClassHash,
         [](const KeskMessageBase& r) { EXPECT_LT(FieldOf(r, App::GenericResp::kErrorCode), 0); }},
        {"hard commit, unknown application", &IdxCTreeApp::HandleHardCommitReq,
         [] { return HardCommit(kUnknownAppType); }, Key("db1_commit"), Indexing::HardCommitResp::kClassHash,
         [](const KeskMessageBase& r) {
             // Hard commit reports the plain number 1001, unlike aging, which reports the same
             // error as a negative status word.
             EXPECT_EQ(FieldOf(r, Indexing::HardCommitResp::kErrorCode), 1001);
             EXPECT_NE(FieldOf(r, Indexing::HardCommitResp::kErrorText).find(kNoApp), std::string::npos);
         }},
        {"data validation, unknown application", &IdxCTreeApp::HandleDataValidationReq,
         [] { return DataValidation(kUnknownAppType); },
         Key("db1_validation"), Indexing::DataValidationResp::kClassHash,
         [](const KeskMessageBase& r) {
             EXPECT_EQ(FieldOf(r, Indexing::DataValidationResp::kErrorCode), 1001);
             EXPECT_NE(FieldOf(r, Indexing::DataValidationResp::kErrorText).find(kNoApp), std::string::npos);
         }},
        {"data validation of the file-system application", &IdxCTreeApp::HandleDataValidationReq,
         [] { return DataValidation(kFsAppType); },
         // No database db1 here: the open fails, and the requester hears so.
         Key("db1_validation"), Indexing::DataValidationResp::kClassHash,
         [](const KeskMessageBase& r) {
             // The failed open arrives as the plain error number 22, where an application that
             // cannot be made gives 1001, so the two failures stay distinguishable to the
             // requester.
             const Indexing::DataValidationResp::CRef reply(r);
             EXPECT_EQ(reply.get(Indexing::DataValidationResp::kErrorCode), 22);
         }},
        {"db validation, unknown operation", &IdxCTreeApp::HandleValidateDbReqMsg,
         [] { return ValidateDb("dbv1", 4, kFsAppType); }, std::nullopt, Indexing::ValidateDbResp::kClassHash,
         [](const KeskMessageBase& r) { EXPECT_EQ(FieldOf(r, Indexing::ValidateDbResp::kStatus), 1); }},
        {"db validation, no validator for the application", &IdxCTreeApp::HandleValidateDbReqMsg,
         [] { return ValidateDb("dbv2", 0, kUnknownAppType); }, std::nullopt, Indexing::ValidateDbResp::kClassHash,
         [](const KeskMessageBase& r) { EXPECT_EQ(FieldOf(r, Indexing::ValidateDbResp::kStatus), 1); }},
        {"db validation start", &IdxCTreeApp::HandleValidateDbReqMsg, [] { return ValidateDb("dbv3", 0, kFsAppType); },
         std::nullopt, Indexing::ValidateDbResp::kClassHash,
         [](const KeskMessageBase& r) { EXPECT_EQ(FieldOf(r, Indexing::ValidateDbResp::kStatus), 1); }},
        {"pruning", &IdxCTreeApp::ProcessIdxPruningRequestMsg,
         [] {
             // By default pruning shares its lane with compaction: with no worker count
             // configured, GetCompactionLaneKey also yields the key of "_compaction_".
             auto* r = new Indexing::IdxPruningRequestMsg();
             r->set(Indexing::IdxPruningRequestMsg::kDbName, "db1");
             r->set(Indexing::IdxPruningRequestMsg::kAppType, kFsAppType);
             return r;
         },
         Key("_compaction_"), 0, nullptr},
        {"live update", &IdxCTreeApp::HandleLiveUpdateReq,
         [] {
             auto* r = new Indexing::IdxLiveUpdateReq();
             // The lane comes from the name nested in kDatabaseInfo. The update type is left
             // unset, and the handler accepts the request that way.
             r->edit(Indexing::IdxLiveUpdateReq::kDatabaseInfo).set(databrowse::DatabaseInfo::kDb, "db1");
             return r;
         },
         Key("db1"), 0, nullptr},
        {"playback", &IdxCTreeApp::HandlePlayBackReqMsg, [] { return PlaybackRequest("db1", "s1", "/logs/1"); },
         Key("db1"), 0, nullptr},
    };
}

// The gate splits each keyed case in two: while it is closed the handler has returned and the work
// can only wait; once it opens, the worker runs and its answer is examined. A case without a lane
// skips the first half.
TEST_F(RequestHandlerTest, QueuesOnItsLaneAndAnswersOnTheConnection) {
    for (const RequestCase& c : RequestCases()) {
        SCOPED_TRACE(c.name);
        // The connection is shared by the whole loop, so an answer left from the case before would
        // break the count of exactly one.
        m_connection->ClearSentMessages();
        std::unique_ptr<LaneGate> gate;
        // The gate has to be closed before the handler is called. Otherwise the worker could take
        // the request off the lane before it is counted.
        if (c.lane) gate = std::make_unique<LaneGate>(*c.lane);

        ASSERT_TRUE((m_app.get()->*c.handler)(Param(c.request())).IsSuccess());
        if (c.lane) {
            // One pending item on exactly this lane proves the key the handler chose. Nothing sent
            // so far proves that the answer is left to the worker and does not come from the
            // handler.
            EXPECT_EQ(IdxCTreeDbManager::Instance()->GetDbPool()->getPendingWorkCount(*c.lane), 1u);
            EXPECT_EQ(m_connection->GetSentCount(), 0u);
            // Must come before the wait below, since the queued work cannot end while its lane is
            // held.
            gate->Open();
        }
        WaitForIdle();
        ExpectAnswer(*m_connection, m_server, c.replyClass, c.checkReply);
    }
}

// The handlers still succeed, because the session is needed only when the worker wants to answer.
// The failure therefore shows up as silence and not as an error returned to the caller.
TEST_F(RequestHandlerTest, WorkersWithoutASessionAnswerNothing) {
    // Session 8 was never opened: acquiring it fails.
    const std::vector<std::pair<Handler, std::function<KeskMessageBase*()>>> cases = {
        {&IdxCTreeApp::HandleDataAgingReqMsg, [] { return Aging(kFsAppType); }},
        {&IdxCTreeApp::HandleHardCommitReq, [] { return HardCommit(kFsAppType); }},
        {&IdxCTreeApp::HandleCompactReqMsg, [] { return new Indexing::CompactDbReq(); }},
    };
    for (const auto& [handler, request] : cases) {
        // The parameter is built directly and not with the fixture's Param, so that it can carry
        // the unopened session 8.
        ASSERT_TRUE((m_app.get()->*handler)(new MsgHandlerParam(request(), 8, &m_server)).IsSuccess());
    }
    WaitForIdle();
    EXPECT_EQ(m_connection->GetSentCount(), 0u);
}

// ---------------------------------------------------------------- compaction lanes and follow-ups

TEST(CompactionLaneTest, ClampsTheWorkerCount) {
    // The lane is base + Key(db) % workers, with workers held between 1 and 5. One worker always
    // gives remainder 0 and so the base itself, which is what an unset value and -3 yield; 7 is
    // cut to 5, and 3 is used as it stands.
    const int64_t base = Key("_compaction_");
    // Overrides are static state that outlives a test, so they are cleared before the unset case
    // is tried and again at the end.
    Utils::ConfigLoader::ClearOverrides();
    EXPECT_EQ(GetCompactionLaneKey("db1"), base);
    Utils::ConfigLoader::SetOverride("COMPACTION_WORKERS", -3);
    EXPECT_EQ(GetCompactionLaneKey("db1"), base);
    Utils::ConfigLoader::SetOverride("COMPACTION_WORKERS", 7);
    EXPECT_EQ(GetCompactionLaneKey("db1"), base + Key("db1") % 5);
    Utils::ConfigLoader::SetOverride("COMPACTION_WORKERS", 3);
    EXPECT_EQ(GetCompactionLaneKey("db2"), base + Key("db2") % 3);
    Utils::ConfigLoader::ClearOverrides();
}

TEST(LaneKeyTest, IsTheShiftedCrcOfTheText) {
    EXPECT_EQ(GetSerialIdForTP(""), 0);
    // The CRC-32 of "123456789" is the well-known check value 0xCBF43926; shifted right by one bit
    // it is 0x65FA1C93. The shift leaves 31 bits, so a key is never negative and the remainders
    // taken from keys are not negative either. Changing the polynomial or the shift would move
    // work to other lanes.
    EXPECT_EQ(GetSerialIdForTP("123456789"), 0x65FA1C93);
}

// The follow-up is recognised by the worker function it was queued with. Kind 8 selects deletion
// even when a split marker is present; otherwise a marker above zero selects the split, and 0, a
// negative marker or none selects plain compaction.
TEST_F(RequestHandlerTest, CompactionChoosesItsFollowUp) {
    struct FollowUpCase {
        const char* name;
        std::optional<int64_t> kind;
        std::optional<int64_t> split;
        KeskWorkerFn expected;
    };
    const FollowUpCase cases[] = {
        {"plain", std::nullopt, std::nullopt, &IdxCTreeApp::ProcessCompactDb},
        {"delete wins over split", 8, 2, &IdxCTreeApp::ProcessDeleteDbReq},
        {"split", 3, 2, &IdxCTreeApp::PrepareSplitBackupsetReq},
        {"split marker 0", std::nullopt, 0, &IdxCTreeApp::ProcessCompactDb},
        {"negative split marker", std::nullopt, -1, &IdxCTreeApp::ProcessCompactDb},
    };
    const int64_t lane = GetCompactionLaneKey("db1");
    KeskThreadPool* pool = IdxCTreeDbManager::Instance()->GetDbPool();
    for (const FollowUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_connection->ClearSentMessages();
        // Holds the follow-up on its lane, so it can be taken from the queue and identified
        // without ever running.
        LaneGate gate(lane);
        auto* request = new Indexing::CompactDbReq();
        request->set(Indexing::CompactDbReq::kDbName, "db1");
        // Options and split marker are set only when the case names them, so an absent field is
        // tested apart from one that holds 0.
        if (c.kind) request->set(Indexing::CompactDbReq::kOptions, *c.kind);
        if (c.split) request->set(Indexing::CompactDbReq::kSplit, *c.split);
        ASSERT_TRUE(m_app->HandleCompactReqMsg(Param(request)).IsSuccess());
        // The follow-up may reach the lane after the handler has returned, so the test waits for
        // it instead of counting at once.
        ASSERT_TRUE(WaitForPending(lane, 1));
        // Acknowledged before the follow-up starts.
        EXPECT_EQ(m_connection->GetSentCount(), 1u);
        std::vector<void*> taken;
        // The fetch removes only items queued with the expected function. A result of 0 therefore
        // means that a different follow-up was chosen, and that item is still on the lane.
        EXPECT_EQ(pool->fetchQueuedWorkers(lane, taken, 10, c.expected), 1u);
        // A fetched item no longer has a worker that would free it, so the test does. The cast
        // from void* is right only because these follow-ups are queued with a MsgHandlerParam.
        for (void* item : taken) delete static_cast<MsgHandlerParam*>(item);
        if (taken.empty()) {  // another follow-up: let it run out
            gate.Open();
            WaitForIdle();
        }
    }
}

// ---------------------------------------------------------------- live update

TEST_F(RequestHandlerTest, LiveUpdateRefusesTypesItDoesNotTake) {
    // Type 4 is accepted in the next test; these values lie on both sides of it, with one
    // negative.
    for (int64_t type : {1, 2, 8, -1}) {
        auto* request = new Indexing::IdxLiveUpdateReq();
        request->set(Indexing::IdxLiveUpdateReq::kUpdateType, type);
        // A refused parameter stays with the caller, so it is held here and freed at the end of
        // each round. Had the handler accepted it, the worker and this pointer would both own it.
        std::unique_ptr<MsgHandlerParam> param(Param(request));
        KeskError err = m_app->HandleLiveUpdateReq(param.get());
        EXPECT_EQ(err.GetErrNo(), 150) << type;
        EXPECT_EQ(err.GetText(), "Unhandled live update request type [" + std::to_string(type) + "]");
    }
}

// The item is taken off the database's lane before its consistency check runs, so the fields seen
// are those the handler itself filled in.
TEST_F(RequestHandlerTest, LiveUpdateFillsItsWorkItem) {
    LaneGate gate(Key("db1"));
    auto* request = new Indexing::IdxLiveUpdateReq();
    using Indexing::IdxLiveUpdateReq;
    request->set(IdxLiveUpdateReq::kUpdateType, 4);
    // The transaction id feeds three fields of the item: 42 becomes the job id, 42 - 1 = 41 the
    // transaction value, and "db1:42" the text from which the job identifier is made.
    request->set(IdxLiveUpdateReq::kLastLiveUpdateTransactionId, 42);
    request->set(IdxLiveUpdateReq::kAppType, kFsAppType);
    request->set(IdxLiveUpdateReq::kGroup, "bs1");
    request->edit(IdxLiveUpdateReq::kDatabaseInfo).set(databrowse::DatabaseInfo::kDb, "db1");
    // A reference into the request, taken before the request is handed over. It is used again at
    // the end to see what the handler changed in place.
    databrowse::IndexDBInfo::Ref indexDb = request->edit(IdxLiveUpdateReq::kBrowseRequest)
                                               .edit(databrowse::BrowseRequest::kTarget)
                                               .edit(databrowse::IndexTargetInfo::kIndexTarget)
                                               .edit(databrowse::IndexTarget::kIndexDbInfo);
    // Deliberately differs from the request's own database, so that the replacement by "db1" can
    // be seen afterwards.
    indexDb.edit(databrowse::IndexDBInfo::kDatabaseInfo).set(databrowse::DatabaseInfo::kDb, "other");
    KeskListRef<databrowse::SubclientInfo> subclients = indexDb.edit(databrowse::IndexDBInfo::kSubclients);
    // Covers a repeated GUID and a zero value. The first g1 counts, so it keeps 5 and not 9; g2 is
    // left out because its value is 0; g3 keeps 2. The resulting map is {g1: 5, g3: 2}.
    const std::pair<const char*, int64_t> listed[] = {{"g1", 5}, {"g2", 0}, {"g1", 9}, {"g3", 2}};
    for (const auto& [guid, value] : listed) {
        databrowse::SubclientInfo::Ref s = subclients.add();
        s.set(databrowse::SubclientInfo::kGuid, guid);
        s.set(databrowse::SubclientInfo::kField3, value);
    }
    ASSERT_TRUE(m_app->HandleLiveUpdateReq(Param(request)).IsSuccess());

    std::vector<void*> taken;
    // An ASSERT, since taken[0] is read next.
    ASSERT_EQ(IdxCTreeDbManager::Instance()->GetDbPool()->fetchQueuedWorkers(
                  Key("db1"), taken, 10, &IdxCTreeDbManager::CheckDbConsistencyAndHandle),
              1u);
    // The item now belongs to the test. It must stay alive to the end, as req and indexDb are
    // still read below.
    std::unique_ptr<DbConsistencyCheckParam> item(static_cast<DbConsistencyCheckParam*>(taken[0]));
    const db_consistenty_req_t& req = item->GetReq();
    EXPECT_EQ(req.jobType, 7u);
    EXPECT_EQ(req.jobIdentifier, IndexingJobInfo::JobIdentifier(7, "db1:42"));
    EXPECT_EQ(req.jobId, 42u);
    EXPECT_EQ(req.transactionValue, 41u);
    EXPECT_EQ(req.requestKind, 2u);
    EXPECT_EQ(req.dbGroup, "bs1");
    EXPECT_NE(req.application, nullptr);
    // The consistency check is what was queued; this is the worker the item carries for the step
    // after it.
    EXPECT_EQ(item->GetWorker(), &IdxCTreeApp::ProcessLiveUpdateReqStatic);
    EXPECT_EQ((std::map<std::string, uint64_t>{{"g1", 5}, {"g3", 2}}), req.subclientMap);
    // The browse request's target named "other" before the call; the handler has overwritten it
    // with the database of the request.
    EXPECT_EQ(indexDb.get(databrowse::IndexDBInfo::kDatabaseInfo).get(databrowse::DatabaseInfo::kDb), "db1");
}

// ---------------------------------------------------------------- playback lanes

TEST_F(RequestHandlerTest, PlaybackItemCarriesItsStreamLane) {
    struct LaneCase {
        const char* name;
        std::optional<int> streamsPerDb;
        int64_t type;
        int64_t expected;
    };
    // The +1 in the expected lanes keeps them off the database's own lane. With three lanes they
    // are db + 1 to db + 3, chosen by stream % 3; with one lane the remainder is 0, which leaves
    // db + 1. A job-commit file ignores the setting and uses the bare stream key.
    const int64_t db = Key("db1");
    const int64_t stream = StreamKey("s1");
    const LaneCase cases[] = {
        {"unset: a lane per stream", std::nullopt, 0, stream + db + 1},
        {"one lane per database", 1, 0, db + 1},
        {"three lanes", 3, 0, db + 1 + stream % 3},
        {"negative acts as its magnitude", -3, 0, db + 1 + stream % 3},
        {"job-commit file: the stream key", 3, 1, stream},
    };
    for (const LaneCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the setting of the case before would still be in force, and a case that
        // relies on the unset value would be computed with it.
        Utils::ConfigLoader::ClearOverrides();
        if (c.streamsPerDb) Utils::ConfigLoader::SetOverride("MAX_PLAYBACK_STREAMS_PER_DB", *c.streamsPerDb);
        LaneGate gate(db);
        ASSERT_TRUE(m_app->HandlePlayBackReqMsg(Param(PlaybackRequest("db1", "s1", "/logs/1", c.type))).IsSuccess());
        std::vector<void*> taken;
        ASSERT_EQ(IdxCTreeDbManager::Instance()->GetDbPool()->fetchQueuedWorkers(
                      db, taken, 10, &IdxCTreeDbManager::CheckDbConsistencyAndHandle),
                  1u);
        std::unique_ptr<DbConsistencyCheckParam> item(static_cast<DbConsistencyCheckParam*>(taken[0]));
        EXPECT_EQ(item->GetLane(), c.expected);
        EXPECT_EQ(item->GetReq().jobType, 1u);
        EXPECT_TRUE(item->GetReq().isPlayback);
        EXPECT_EQ(item->GetReq().jobId, 5u);
    }
}

// ---------------------------------------------------------------- requests of another class

// Each handler given a message of another class: refused at once where nothing answers the
// request, otherwise answered as a bad request (22) in the request family's reply; never a field
// of another class read (a debug build would abort on the class check).
TEST_F(RequestHandlerTest, ARequestOfAnotherClassIsAnsweredAsABadRequest) {
    // The word is 0x80000016, which as an int32_t is -2147483626; the sign has to be taken at 32
    // bits, before the value is widened for the comparison.
    const int64_t badRequest = static_cast<int32_t>(0x80000000u | 22u);  // a failed status word of 22
    const auto genericIsBad = [badRequest](const KeskMessageBase& r) {
        EXPECT_EQ(App::GenericResp::CRef(r).get(App::GenericResp::kErrorCode), badRequest);
    };
    struct WrongClassCase {
        const char* name;
        Handler handler;
        // 0 means that the handler accepted the message and left the class check to its worker; 22
        // means that it refused the message itself and queued nothing.
        int handlerErrNo;
        uint32_t replyClass;  // 0: no answer
        std::function<void(const KeskMessageBase&)> checkReply;
    };
    // Compaction answers with the generic reply here, not with the CompactDbResp of a valid
    // request. Pruning is accepted and stays silent, while live update and playback are refused by
    // the handler.
    const WrongClassCase cases[] = {
        {"aging", &IdxCTreeApp::HandleDataAgingReqMsg, 0, App::GenericResp::kClassHash, genericIsBad},
        {"compaction", &IdxCTreeApp::HandleCompactReqMsg, 0, App::GenericResp::kClassHash, genericIsBad},
        {"lock", &IdxCTreeApp::HandleLockDbReqMsg, 0, Indexing::LockIdxDBResp::kClassHash,
         [](const KeskMessageBase& r) {
             const Indexing::LockIdxDBResp::CRef reply(r);
             EXPECT_EQ(reply.get(Indexing::LockIdxDBResp::kStatus), 0);
             EXPECT_EQ(reply.get(Indexing::LockIdxDBResp::kError), "The request is not a lock request");
         }},
        {"fail job", &IdxCTreeApp::HandleFailJobMsg, 0, App::GenericResp::kClassHash, genericIsBad},
        {"hard commit", &IdxCTreeApp::HandleHardCommitReq, 0, Indexing::HardCommitResp::kClassHash,
         [](const KeskMessageBase& r) {
             EXPECT_EQ(Indexing::HardCommitResp::CRef(r).get(Indexing::HardCommitResp::kErrorCode), 22);
         }},
        {"data validation", &IdxCTreeApp::HandleDataValidationReq, 0, Indexing::DataValidationResp::kClassHash,
         [](const KeskMessageBase& r) {
             EXPECT_EQ(Indexing::DataValidationResp::CRef(r).get(Indexing::DataValidationResp::kErrorCode), 22);
         }},
        {"db validation", &IdxCTreeApp::HandleValidateDbReqMsg, 0, Indexing::ValidateDbResp::kClassHash,
         [](const KeskMessageBase& r) {
             const Indexing::ValidateDbResp::CRef reply(r);
             EXPECT_EQ(reply.get(Indexing::ValidateDbResp::kStatus), 1);
             EXPECT_EQ(reply.get(Indexing::ValidateDbResp::kMessage), "The request is not a database validation request");
         }},
        {"pruning", &IdxCTreeApp::ProcessIdxPruningRequestMsg, 0, 0, nullptr},
        {"live update", &IdxCTreeApp::HandleLiveUpdateReq, 22, 0, nullptr},
        {"playback", &IdxCTreeApp::HandlePlayBackReqMsg, 22, 0, nullptr},
    };
    for (const WrongClassCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_connection->ClearSentMessages();
        // A reply message is of no request's class.
        MsgHandlerParam* param = Param(new App::GenericResp());
        // The parameter is kept as a raw pointer because its owner depends on the result: after a
        // success the worker may already have freed it, so it must not be touched again.
        const KeskError err = (m_app.get()->*c.handler)(param);
        EXPECT_EQ(err.GetErrNo(), c.handlerErrNo);
        if (err.IsError()) delete param;  // refused: the parameter stays the caller's
        WaitForIdle();
        ExpectAnswer(*m_connection, m_server, c.replyClass, c.checkReply);
    }
}

// ---------------------------------------------------------------- the logs-to-play count

// Every playback item raises the database's logs-to-play count when it is queued; whatever the
// worker makes of it, the count is back at zero afterwards, so the database can read as unused.
TEST_F(RequestHandlerTest, EveryPlaybackItemIsCountedOffOnceItsWorkerEnds) {
    struct CountCase {
        const char* name;
        int64_t type;
        int64_t appType;
    };
    // The rows end in different branches of the worker: two types that are not logs to play, and
    // two whose application object cannot be created. Each of them has to lower the count on its
    // way out.
    const CountCase cases[] = {
        {"directory change", 2, kFsAppType},
        {"unknown type", 7, kFsAppType},
        {"log of an application that cannot be made", 0, kUnknownAppType},
        {"job-commit file of an application that cannot be made", 1, kUnknownAppType},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        Indexing::IdxPlaybackRequest* request = PlaybackRequest("db1", "s1", "/logs/1", c.type);
        // The application type sits in the nested stream information, so it is changed there after
        // the helper has built the request.
        request->edit(Indexing::IdxPlaybackRequest::kStreamInfo).set(Indexing::StreamInfo::kAppType, c.appType);
        ASSERT_TRUE(m_app->HandlePlayBackReqMsg(Param(request)).IsSuccess());
        // The count drops only when the worker ends, so reading it earlier could still show the
        // item.
        WaitForIdle();
        EXPECT_EQ(IdxCTreeDbManager::Instance()->GetLogsToPlay("db1"), 0);
    }
}

}  // namespace
