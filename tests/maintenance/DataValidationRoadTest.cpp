// Data-validation requests through their handler on a played index, and the host's direct
// committed check: whether a job is committed, the extent validation a request asks for, the mark
// a failed validation leaves on the job's image, and one request per job at a time.
#include <gtest/gtest.h>

#include <memory>

#include "base/EvLogSink.h"
#include "core/DataReq.h"
#include "core/IdxAppFactory.h"
#include "dbmanager/DbCache.h"
#include "indexdb/CommonView.h"
#include "indexdb/DbView.h"
#include "indexdb/ExtentView.h"
#include "maintenance/MaintenanceRoad.h"
#include "support/MinimalFSApp.h"

namespace IdxTest {
namespace {

using I2::IdxCTreeDbManager;
using Indexing::DataValidationReq;
using Indexing::DataValidationResp;

// Answers are told apart by these codes together with their text. A code alone is not enough: 1001
// answers an uncommitted job, a missing extent view and a second request for a busy job, and 1014
// answers both failed extents and the platform's refusal to check them.
constexpr int kSuccess = 0;
constexpr int kNotSupportedHere = 1001;
constexpr int kExtentsFailed = 1014;

// The code starts at -1, which is none of the expected codes, so a request that got no answer
// cannot pass for kSuccess, which is 0.
struct ValidationAnswer {
    int64_t errorCode = -1;
    std::string errorText;
};

// A request for job of the played index; components lists the extent components to validate.
DataValidationReq* ValidationRequest(int64_t job, int64_t opType, const std::vector<std::string>& components = {},
                                     const std::string& dbName = PlayedIndex::kDbName) {
    // The request is allocated here and handed by the callers to a MsgHandlerParam; no test
    // deletes it itself.
    auto* request = new DataValidationReq();
    // The tests pass 0 to have the extents of the listed components validated and 1 to ask only
    // whether the job is committed.
    request->set(DataValidationReq::kOpType, opType);
    request->set(DataValidationReq::kApplicationType, 29);
    request->set(DataValidationReq::kJob, job);
    request->set(DataValidationReq::kOrbinNumber, 0);
    request->set(DataValidationReq::kJobType, 1);
    request->set(DataValidationReq::kGroupName, PlayedIndex::kBackupSet);
    request->set(DataValidationReq::kDbName, dbName);
    request->edit(DataValidationReq::kValidAfiles) = std::vector<int64_t>{1, 2, 3};
    auto info = request->edit(DataValidationReq::kExtentValidationInfo);
    for (const std::string& component : components) {
        info.edit(Indexing::ExtentValidationInfo::kComponents).add().set(Indexing::ComponentExtentBitmap::kComponentId,
                                                                         component);
    }
    return request;
}

// An application whose validation finds extents missing, as a virtual-machine application's may.
class ExtentsMissingApp : public MinimalFSApp {
public:
    KeskError ValidateExtents(I2::DbCache*, Indexing::ExtentValidationInfo*, Indexing::DbProps&, I2::VersionFilters_t&,
                              Indexing::ExtentValidationResp*) override {
        // Fails without looking at the component or the database, so a test can reach the failure
        // path without first adding an extent view.
        return FXErrorUtil::ErrorErrNo(IDX_HERE, kExtentsFailed, "Extent [4] of component [1] is missing");
    }
};

// A file-system application whose extents always pass, as a virtual-machine application's may.
class ExtentsPassApp : public MinimalFSApp {
public:
    // Writes component "1" into the answer, which lets the test see that what an application fills
    // in here travels back in the reply.
    KeskError ValidateExtents(I2::DbCache*, Indexing::ExtentValidationInfo*, Indexing::DbProps&, I2::VersionFilters_t&,
                              Indexing::ExtentValidationResp* answer) override {
        ++calls;
        answer->edit(Indexing::ExtentValidationResp::kComponents).push_back("1");
        return KeskError();
    }
    int calls = 0;
};

class DataValidationRoadTest : public MaintenanceRoadTest {
protected:
    // Sends the request through the handler of the played index's application. The work goes on in
    // thread pools after the handler returns, so the answer is read only once the pools are idle;
    // reading it earlier could find no message.
    ValidationAnswer Validate(DataValidationReq* request) {
        EXPECT_TRUE(m_app->HandleDataValidationReq(new I2::MsgHandlerParam(request, kHandle, &m_server)).IsSuccess());
        I2::BrowseRoad::WaitForPools();
        return TakeAnswer();
    }
    // Takes the single reply off the connection. The messages are cleared on each call, so the
    // next request again starts from none and the count of one holds for it too. With no message,
    // or more than one, the test is marked failed and the default answer with code -1 is returned.
    ValidationAnswer TakeAnswer() {
        const std::vector<CKeskNetwork::SentMessage> sent = m_connection->GetSentMessages();
        m_connection->ClearSentMessages();
        EXPECT_EQ(sent.size(), 1u);
        ValidationAnswer answer;
        // EXPECT_EQ does not leave the function, so this check is what keeps sent[0] from being
        // read when nothing was sent.
        if (sent.size() != 1) return answer;
        EXPECT_EQ(sent[0].message.getTagID(), DataValidationResp::kClassHash);
        const auto reply = DataValidationResp::CRef(sent[0].message);
        answer.errorCode = reply.get(DataValidationResp::kErrorCode);
        answer.errorText = reply.get(DataValidationResp::kErrorText);
        return answer;
    }
    // The component's extent view, as a job with block-level extents leaves it in the database.
    void AddExtentView(const std::string& component) {
        // The last argument, true, has the view made when it is not there. Without this step a
        // request that lists the component is answered with "does not exists" before its extents
        // are considered.
        const KeskError made = s_index->Change([&](I2::IdxFSApp& app) {
            I2::ExtentView* view = nullptr;
            return app.OpenExtentView(I2::kExtentViewId, component, view, true);
        });
        ASSERT_TRUE(made.IsSuccess()) << made.AsString();
        s_index->CloseReader();
    }
    // The validation of job's extents by an application that finds some missing: the job's image
    // is marked failed.
    void FailExtentsOf(int64_t job) {
        // Calls ProcessDataValidationReq directly on a local application, because the handler of
        // m_app would use that application's own ValidateExtents. The call runs on this thread, so
        // there is no pool to wait for, and the steps around it, taking and releasing the session
        // and freeing the param, are done here by hand.
        ExtentsMissingApp app;
        auto* param = new I2::MsgHandlerParam(ValidationRequest(job, 0, {"1"}), kHandle, &m_server);
        std::unique_ptr<I2::MsgHandlerParam> owned(param);
        ASSERT_TRUE(param->AcquireSession().IsSuccess());
        (void)app.ProcessDataValidationReq(param);  // what it answered is read below
        ASSERT_TRUE(param->ReleaseSession().IsSuccess());
        // Besides checking the code, this empties the connection, so a later Validate in the same
        // test still finds exactly one message.
        EXPECT_EQ(TakeAnswer().errorCode, kExtentsFailed);
    }
    // What the browse's committed-job query of the job logged.
    std::vector<std::string> CommittedQueryLog(int64_t job) {
        // The outcome is read from the event log and not from the reply. The capture therefore has
        // to exist before the request is handled, and its texts are taken only after the pools
        // have finished.
        RequestBuilder builder;
        builder.OpType(16);
        m_sessions.insert(m_session);
        databrowse::BrowseRequest request = I2::BrowseRoad::Stamp(std::move(builder), m_session, s_index->AppType());
        request.edit(databrowse::BrowseRequest::kAdvancedConfig)
            .edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
            .edit(databrowse::BrowseAdvancedSettings::kJobSelection)
            .set(databrowse::BrowseJobSelection::kJobId, job);
        EvLogCapture log;
        EXPECT_TRUE(m_app->HandleBrowseReqMsg(new I2::MsgHandlerParam(new databrowse::BrowseRequest(request), kHandle,
                                                                      &m_server))
                        .IsSuccess());
        I2::BrowseRoad::WaitForPools();
        // The replies are dropped, or the next TakeAnswer would count them along with its own.
        m_connection->ClearSentMessages();
        return log.Texts();
    }
    static bool ContainsLine(const std::vector<std::string>& lines, const std::string& needle) {
        for (const std::string& line : lines) {
            if (line.find(needle) != std::string::npos) return true;
        }
        return false;
    }
    // A job whose playback has made its image but not committed it.
    void StartJob(uint64_t job) {
        // Only the image is made and nothing commits it, which is the state that separates job 9
        // from job 77: the first has an image, the second has none. An ASSERT in a helper like
        // this leaves only the helper, and the calling test goes on.
        ASSERT_TRUE(s_index
                        ->Change([&](I2::IdxFSApp& app) -> KeskError {
                            I2::CommonView* common = nullptr;
                            KeskError err = app.OpenCommonView(common);
                            if (err.IsError()) return err;
                            uint32_t imageId = 0;
                            return common->GetOrCreateImage(job, 0, 2, kJob3Time + 100, "", imageId);
                        })
                        .IsSuccess());
    }
};

TEST_F(DataValidationRoadTest, ValidationTable) {
    struct Case {
        const char* name;
        int64_t job, opType;
        std::vector<std::string> components;
        int errorCode;
        const char* text;  // part of the answer's text
        bool imageMarked;
    };
    // In the last row component 1 has its view and component 0 does not. The answer names
    // component 0 with 1001, although 0 is listed second, so one missing view outweighs the
    // refusal that component 1 alone gets in the row before.
    const Case cases[] = {
        {"committed job", 3, 1, {}, kSuccess, "", false},
        {"job still playing", 9, 1, {}, kNotSupportedHere, "Image for job id [9], bkpType [0], OrbinNumber [0] is not committed in the index", false},
        {"unknown job", 77, 1, {}, kNotSupportedHere, "is not committed in the index", false},
        {"extents asked for, no component listed", 3, 0, {}, kSuccess, "", false},
        {"component without an extent view", 3, 0, {"5"}, kNotSupportedHere, "View*component [EXTENTVIEW*5] does not exists.", false},
        // This platform does not validate file-system extents: the refusal finds nothing wrong
        // with them, and the job stays readable.
        {"component listed", 3, 0, {"1"}, kExtentsFailed, "Zemlo platform is not supported for running Block Level Backups", false},
        {"two components, the first by id without a view", 3, 0, {"1", "0"}, kNotSupportedHere,
         "View*component [EXTENTVIEW*0] does not exists.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own index, since a mark left on an image by one case would change the
        // answers of those after it.
        TearDown();
        SetUp();
        StartJob(9);
        AddExtentView("1");
        const ValidationAnswer answer = Validate(ValidationRequest(c.job, c.opType, c.components));
        EXPECT_EQ(answer.errorCode, c.errorCode) << answer.errorText;
        EXPECT_NE(answer.errorText.find(c.text), std::string::npos) << answer.errorText;
        // A marked image answers every later validation of the job with the failure.
        const ValidationAnswer again = Validate(ValidationRequest(3, 1));
        // The second request asks about job 3 with type 1, whatever job the case used. No row
        // expects a mark, so it must succeed even after "component listed", whose own answer was
        // kExtentsFailed.
        EXPECT_EQ(again.errorCode, c.imageMarked ? kExtentsFailed : kSuccess) << again.errorText;
    }
}

// The failure is recorded through one application object and seen through another, m_app, so it
// belongs to the job's image and not to the application that found it.
TEST_F(DataValidationRoadTest, FailedExtentsMakeTheJobUnreadable) {
    FailExtentsOf(3);
    // Matched as a substring of a log line, so the spelling has to stay exactly as it is logged.
    const std::string refusal = "Job [3] not commited, extent validation failed.";
    EXPECT_TRUE(ContainsLine(CommittedQueryLog(3), refusal));
    // Another job of the index reads as before.
    EXPECT_FALSE(ContainsLine(CommittedQueryLog(2), "extent validation failed"));
    // Guards the check above it, which would also hold if the query had logged nothing.
    EXPECT_TRUE(ContainsLine(CommittedQueryLog(2), "Job is committed"));
}

// The code is the same kExtentsFailed that a real failure gives, yet the job must stay committed
// and both browse and restore must still return items. The extent view is added first so that the
// request gets as far as the refusal.
TEST_F(DataValidationRoadTest, ARefusedValidationLeavesTheJobReadable) {
    AddExtentView("1");
    const ValidationAnswer answer = Validate(ValidationRequest(3, 0, {"1"}));
    EXPECT_EQ(answer.errorCode, kExtentsFailed);
    EXPECT_TRUE(ContainsLine(CommittedQueryLog(3), "Job is committed"));
    for (RequestBuilder read : {RequestBuilder::Browse("/home"), RequestBuilder::Restore("/home")}) {
        const I2::BrowseRoad::Received received = Read(read.View("default", "1"));
        EXPECT_FALSE(received.items.empty());
        EXPECT_TRUE(received.failure.empty()) << received.failure;
    }
}

// Runs the application directly, as FailExtentsOf does, but reads the reply itself, because
// ValidationAnswer does not carry the list of validated components. The call count shows that
// success came from one extent validation and not from skipping it.
TEST_F(DataValidationRoadTest, ExtentsThatPassAnswerSuccess) {
    ExtentsPassApp app;
    auto* param = new I2::MsgHandlerParam(ValidationRequest(3, 0, {"1"}), kHandle, &m_server);
    std::unique_ptr<I2::MsgHandlerParam> owned(param);
    ASSERT_TRUE(param->AcquireSession().IsSuccess());
    EXPECT_TRUE(app.ProcessDataValidationReq(param).IsSuccess());
    ASSERT_TRUE(param->ReleaseSession().IsSuccess());
    EXPECT_EQ(app.calls, 1);
    const std::vector<CKeskNetwork::SentMessage> sent = m_connection->GetSentMessages();
    m_connection->ClearSentMessages();
    ASSERT_EQ(sent.size(), 1u);
    const auto reply = DataValidationResp::CRef(sent[0].message);
    EXPECT_EQ(reply.get(DataValidationResp::kErrorCode), kSuccess);
    EXPECT_EQ(reply.get(DataValidationResp::kExtentValidationResp).get(Indexing::ExtentValidationResp::kComponents),
              std::vector<std::string>{"1"});
}

TEST_F(DataValidationRoadTest, OneRequestPerJobAtATime) {
    // Must equal the name the handler builds for the job, backup set, database and job number, or
    // the request below would not meet the held entry and would run.
    const std::string jobName = std::string(PlayedIndex::kBackupSet) + ":" + PlayedIndex::kDbName + "_validateData_3";
    bool created = false;
    I2::IndexingJobInfo* held = IdxCTreeDbManager::Instance()->GetJobInfo(1, jobName, PlayedIndex::kBackupSet,
                                                                            PlayedIndex::kDbName, created, 3);
    ASSERT_TRUE(created);
    ValidationAnswer answer = Validate(ValidationRequest(3, 1));
    EXPECT_EQ(answer.errorCode, kNotSupportedHere);
    EXPECT_NE(answer.errorText.find(
                  "Ignoring data validation request for job [3] as another request is already being processed."),
              std::string::npos)
        << answer.errorText;
    // The other request's job information stays.
    EXPECT_EQ(IdxCTreeDbManager::Instance()->GetJobInfo(1, jobName, PlayedIndex::kBackupSet, PlayedIndex::kDbName,
                                                        created, 3),
              held);
    // GetJobInfo sets this to true only when it had to make the entry, so false, together with the
    // same pointer, shows that the refused request did not remove and remake it.
    EXPECT_FALSE(created);

    // The same job of another database is another job: it runs (and fails to open, twice: the
    // failed open released its name).
    for (int attempt = 0; attempt < 2; ++attempt) {
        answer = Validate(ValidationRequest(3, 1, {}, "db2"));
        EXPECT_NE(answer.errorCode, kSuccess);
        EXPECT_EQ(answer.errorText.find("Ignoring"), std::string::npos) << answer.errorText;
    }

    (void)IdxCTreeDbManager::Instance()->ReleaseJobInfo(jobName, false, false);
    // With the name released the same request succeeds, so the held entry was the only thing that
    // stopped it.
    EXPECT_EQ(Validate(ValidationRequest(3, 1)).errorCode, kSuccess);
}

// Puts the same question through IsJobCommitted and ValidateReqwithDb, which report an uncommitted
// job differently: the first succeeds and sets committed to false, the second returns a failure.
TEST_F(DataValidationRoadTest, HostCommittedCheckAnswersAsTheCommittedQuery) {
    StartJob(9);
    FailExtentsOf(2);
    std::unique_ptr<I2::IdxCTreeApp> app(I2::CreateIdxCTreeApp(s_index->AppType()));
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(app->OpenDb(Params(), I2::DBMODE_READ).IsSuccess());
    struct Case {
        int64_t job;
        bool committed;
        int errorCode;  // of both
    };
    // Job 77 has no image and is answered like job 9, whose image is uncommitted. Job 2 was
    // committed, but its failed extents make it count as not committed and add the error.
    const Case cases[] = {{3, true, kSuccess}, {9, false, kSuccess}, {77, false, kSuccess}, {2, false, kExtentsFailed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        I2::Utils::data_req request;
        request.text1 = PlayedIndex::kBackupSet;
        request.text2 = PlayedIndex::kDbName;
        request.option84 = true;
        databrowse::BrowseAdvancedConfigBrowseByJob::Ref(request.browseByJob)
            .set(databrowse::BrowseAdvancedConfigBrowseByJob::kJob, c.job);
        bool committed = false;
        I2::ImageState state{};
        // The query works on a copy, so nothing it may change in the request can affect the second
        // call.
        I2::Utils::data_req copy = request;
        const KeskError asked = app->IsJobCommitted(copy, committed, state);
        EXPECT_EQ(FXErrorUtil::GetErrNo(asked), c.errorCode);
        EXPECT_EQ(committed, c.committed);
        const KeskError validated = app->ValidateReqwithDb(request);
        // For job 9 the expected code is kSuccess but committed is false, so ValidateReqwithDb has
        // to fail, and only the failure itself is checked, not its code.
        if (c.errorCode != kSuccess) {
            EXPECT_EQ(FXErrorUtil::GetErrNo(validated), c.errorCode);
        } else {
            // Not committed is the host's failure; committed its success.
            EXPECT_EQ(validated.IsSuccess(), c.committed) << validated.GetText();
        }
    }
    (void)app->CloseDb();
}

}  // namespace
}  // namespace IdxTest
