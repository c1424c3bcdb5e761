// The restore result processor over a recorded connection: the items of a restore reach the
// requester at Finalize in the order their media are read, a finished restore answers the same
// request of its session again from its cache, and the processor fails on request where tests need
// it to.
#include "framework/BrowseResponseHandler.h"
#include "framework/BrowseSession.h"
#include "framework/RestoreResultProcessor.h"
#include "messages/MessageClasses.h"
#include "session/CKeskNetworkServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace I2;

namespace {

// The names of the items sent, in order, and the query ids they came under.
std::vector<std::string> SentItems(CKeskNetwork* connection, std::vector<std::string>* queryIds = nullptr) {
    std::vector<std::string> names;
    for (const auto& sent : connection->GetSentMessages()) {
        const auto result = databrowse::BrowseResponse::CRef(sent.message).get(databrowse::BrowseResponse::kResult);
        for (auto item : result.get(databrowse::BrowseResult::kItems)) {
            names.push_back(item.get(databrowse::BrowseData::kName));
            if (queryIds != nullptr) queryIds->push_back(result.get(databrowse::BrowseResult::kQueryId));
        }
    }
    return names;
}

databrowse::BrowseData Named(const std::string& name) {
    databrowse::BrowseData item;
    item.set(databrowse::BrowseData::kName, name);
    return item;
}

// An item of path whose data lies at offset of the archive file.
databrowse::BrowseData At(const std::string& path, int64_t afile, int64_t offset) {
    databrowse::BrowseData item = Named(path);
    item.set(databrowse::BrowseData::kPath, path);
    auto advanced = item.edit(databrowse::BrowseData::kAdvanced);
    advanced.set(databrowse::BrowseDataAdvanced::kAfileNumber, afile);
    advanced.set(databrowse::BrowseDataAdvanced::kOffset, offset);
    return item;
}

databrowse::BrowseRequest RequestOf(const std::string& session, const std::string& path) {
    databrowse::BrowseRequest request;
    request.edit(databrowse::BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, session);
    request.edit(databrowse::BrowseRequest::kPaths).add().set(databrowse::BrowsePath::kPath, path);
    return request;
}

class RestoreResultProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        RestoreResultProcessor::ResetForTests();
        m_connection = m_server.OpenSession(5);
        ASSERT_TRUE(AcquireBrowseSession(m_session, nullptr, 5, &m_server).IsSuccess());
    }
    void TearDown() override { RestoreResultProcessor::ResetForTests(); }

    CKeskNetworkServer m_server;
    CKeskNetwork* m_connection = nullptr;
    BrowseSession m_session;
    databrowse::BrowseRequest m_request = RequestOf("s1", "/a");
};

TEST_F(RestoreResultProcessorTest, SendsItsItemsAtFinalizeAndAnswersTheSameRestoreFromTheCache) {
    BrowseResponseHandler handler(m_session, "w", "s");
    {
        RestoreResultProcessor processor;
        bool cached = true;
        ASSERT_TRUE(processor.Initialize(m_request, &handler, nullptr, "/rv/1", cached).IsSuccess());
        EXPECT_FALSE(cached);
        databrowse::BrowseData a = Named("a");
        databrowse::BrowseData b = Named("b");
        ASSERT_TRUE(processor.ProcessResult(a).IsSuccess());
        ASSERT_TRUE(processor.ProcessResult(b).IsSuccess());
        EXPECT_TRUE(SentItems(m_connection).empty());  // nothing before Finalize
        ASSERT_TRUE(processor.Finalize().IsSuccess());
        ASSERT_TRUE(processor.Finalize().IsSuccess());  // repeatable: nothing new to send
    }
    std::vector<std::string> queryIds;
    EXPECT_EQ(SentItems(m_connection, &queryIds), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(queryIds, (std::vector<std::string>{"0", "0"}));

    m_connection->ClearSentMessages();
    RestoreResultProcessor again;
    bool cached = false;
    ASSERT_TRUE(again.Initialize(m_request, &handler, nullptr, "/rv/1", cached).IsSuccess());
    EXPECT_TRUE(cached);
    ASSERT_TRUE(again.SendRestoreResultCacheInfo(&handler).IsSuccess());
    EXPECT_EQ(SentItems(m_connection), (std::vector<std::string>{"a", "b"}));

    // Only the same request, of the same session, with the same directory, while the session lasts.
    struct Case {
        const char* name;
        databrowse::BrowseRequest request;
        const char* dir;
    };
    const Case others[] = {
        {"another directory", m_request, "/rv/2"},
        {"no directory", m_request, ""},
        {"another request", RequestOf("s1", "/b"), "/rv/1"},
        {"another session", RequestOf("s2", "/a"), "/rv/1"},
        {"no session", RequestOf("", "/a"), "/rv/1"},
    };
    for (const Case& c : others) {
        SCOPED_TRACE(c.name);
        databrowse::BrowseRequest request = c.request;
        RestoreResultProcessor other;
        ASSERT_TRUE(other.Initialize(request, &handler, nullptr, c.dir, cached).IsSuccess());
        EXPECT_FALSE(cached);
        EXPECT_EQ(other.SendRestoreResultCacheInfo(&handler).GetErrNo(), 2);
    }
    RestoreResultProcessor::ForgetSession("s1");
    RestoreResultProcessor ended;
    ASSERT_TRUE(ended.Initialize(m_request, &handler, nullptr, "/rv/1", cached).IsSuccess());
    EXPECT_FALSE(cached);
}

TEST_F(RestoreResultProcessorTest, ItemsAreSentInTheOrderTheirMediaAreRead) {
    BrowseResponseHandler handler(m_session, "w", "s");
    RestoreResultProcessor processor;
    bool cached = false;
    ASSERT_TRUE(processor.Initialize(m_request, &handler, nullptr, "/rv/4", cached).IsSuccess());
    // As a restore finds them: newest job first, each by descending path, then a link's target
    // (found before) and a hard link's other path.
    for (databrowse::BrowseData item : {At("/d/y", 3, 0), At("/d/x", 3, 700), At("/d/w", 2, 40), At("/d/v", 1, 900),
                                        At("/d/u", 1, 5), At("/d/x", 3, 700), At("/d/t", 1, 900)}) {
        ASSERT_TRUE(processor.ProcessResult(item).IsSuccess());
    }
    ASSERT_TRUE(processor.Finalize().IsSuccess());
    EXPECT_EQ(SentItems(m_connection), (std::vector<std::string>{"/d/u", "/d/t", "/d/v", "/d/w", "/d/y", "/d/x"}));

    // The same order when the result is sent again.
    m_connection->ClearSentMessages();
    RestoreResultProcessor again;
    ASSERT_TRUE(again.Initialize(m_request, &handler, nullptr, "/rv/4", cached).IsSuccess());
    ASSERT_TRUE(cached);
    ASSERT_TRUE(again.SendRestoreResultCacheInfo(&handler).IsSuccess());
    EXPECT_EQ(SentItems(m_connection), (std::vector<std::string>{"/d/u", "/d/t", "/d/v", "/d/w", "/d/y", "/d/x"}));
}

TEST_F(RestoreResultProcessorTest, RecordsItsCallsAndFailsAtTheCallItIsToldTo) {
    BrowseResponseHandler handler(m_session, "w", "s");
    RestoreResultProcessor processor;
    EXPECT_EQ(processor.Finalize().GetErrNo(), 22);  // not initialised
    RestoreResultProcessor::FailCallForTests(2);
    bool cached = false;
    ASSERT_TRUE(processor.Initialize(m_request, &handler, nullptr, "/rv/3", cached).IsSuccess());
    databrowse::BrowseData item = Named("x");
    EXPECT_EQ(processor.ProcessResult(item).GetErrNo(), 1001);
    EXPECT_TRUE(processor.ProcessResult(item).IsSuccess());  // only the one told
    EXPECT_EQ(RestoreResultProcessor::GetCallsForTests(),
              (std::vector<std::string>{"Finalize", "Initialize /rv/3", "ProcessResult", "ProcessResult"}));
}

}  // namespace
