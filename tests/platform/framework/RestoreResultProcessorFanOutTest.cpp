// The restore result processor of one part of a fanned-out restore: it hands its items on at
// Finalize and neither answers from a finished result nor leaves one, so that the parts sharing a
// restore-vector directory each hand over their own items.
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

std::vector<std::string> SentNames(CKeskNetwork* connection) {
    std::vector<std::string> names;
    for (const auto& sent : connection->GetSentMessages()) {
        const auto result = databrowse::BrowseResponse::CRef(sent.message).get(databrowse::BrowseResponse::kResult);
        for (auto item : result.get(databrowse::BrowseResult::kItems)) names.push_back(item.get(databrowse::BrowseData::kName));
    }
    return names;
}

databrowse::BrowseRequest RequestOf(bool fanOutPart) {
    databrowse::BrowseRequest request;
    request.edit(databrowse::BrowseRequest::kSession).set(databrowse::BrowseSession::kSid, "s1*default*1");
    request.edit(databrowse::BrowseRequest::kPaths).add().set(databrowse::BrowsePath::kPath, "/a");
    if (fanOutPart) {
        request.edit(databrowse::BrowseRequest::kTarget)
            .edit(databrowse::IndexTargetInfo::kIndexTarget)
            .edit(databrowse::IndexTarget::kFlags)
            .set(databrowse::RequestMode::kFanOutPart, 1);
    }
    return request;
}

class RestoreResultProcessorFanOutTest : public ::testing::Test {
protected:
    void SetUp() override {
        RestoreResultProcessor::ResetForTests();
        m_connection = m_server.OpenSession(6);
        ASSERT_TRUE(AcquireBrowseSession(m_session, nullptr, 6, &m_server).IsSuccess());
    }
    void TearDown() override { RestoreResultProcessor::ResetForTests(); }

    // Runs one restore of request over the directory: its items a and b, finalised.
    void RunOnce(databrowse::BrowseRequest request, bool& cached) {
        BrowseResponseHandler handler(m_session, "w", "s");
        RestoreResultProcessor processor;
        ASSERT_TRUE(processor.Initialize(request, &handler, nullptr, "/rv/shared", cached).IsSuccess());
        if (cached) return;
        for (const char* name : {"a", "b"}) {
            databrowse::BrowseData item;
            item.set(databrowse::BrowseData::kName, name);
            ASSERT_TRUE(processor.ProcessResult(item).IsSuccess());
        }
        ASSERT_TRUE(processor.Finalize().IsSuccess());
    }

    CKeskNetworkServer m_server;
    CKeskNetwork* m_connection = nullptr;
    BrowseSession m_session;
};

TEST_F(RestoreResultProcessorFanOutTest, EachPartOfAFanOutHandsOverItsItemsAndLeavesNoFinishedResult) {
    // Two parts of one restore after each other, then the same request as a whole restore.
    for (const bool fanOutPart : {true, true, false}) {
        SCOPED_TRACE(fanOutPart ? "part" : "whole");
        m_connection->ClearSentMessages();
        bool cached = true;
        RunOnce(RequestOf(fanOutPart), cached);
        EXPECT_FALSE(cached);
        EXPECT_EQ(SentNames(m_connection), (std::vector<std::string>{"a", "b"}));
    }
    // The whole restore left its result; a part still is not answered from it.
    bool cached = false;
    RunOnce(RequestOf(false), cached);
    EXPECT_TRUE(cached);
    RunOnce(RequestOf(true), cached);
    EXPECT_FALSE(cached);
}

}  // namespace
