// The restore result processor over a recorded connection: the items of a restore reach the
// requester at Finalize in the order their media are read, a finished restore answers the same
// request of its session again from its cache, and the processor fails on request where tests need
// it to.
#include "framework/BrowseResponseHandler.h"
#include "framework/BrowseSession.h"
#include "framework/RestoreResultProcessor.h"
#include "messages/MessageClasses.h"
#include "session/CKeskNetworkServer.h"
#include "support/ActionLogFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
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
    void TearDown() override {
        RestoreResultProcessor::ResetForTests();
        RestoreResultProcessor::SetSortMemoryLimit(0);
    }

    // A case of a table starts afresh: no calls or finished results, a sort that holds
    // memoryLimit items (0: the default), nothing sent.
    void StartCase(size_t memoryLimit) {
        RestoreResultProcessor::ResetForTests();
        RestoreResultProcessor::SetSortMemoryLimit(memoryLimit);
        m_connection->ClearSentMessages();
    }

    // The files left in dir (none when it does not exist).
    static std::vector<std::string> FilesIn(const std::string& dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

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

// A stub whose data location was recorded is handed over twice at one place and path: as itself
// and as its data, marked so. The place keeps the marked item, whichever came first and whether
// the sort spilled; a hard link's other path at the same place is still sent.
TEST_F(RestoreResultProcessorTest, OfOnePlaceAndPathTheItemCarryingAStubsDataIsKept) {
    IdxTest::ScratchDirectory scratch("restore-stub-data");
    databrowse::BrowseData own = At("/st/s", 4, 100);
    own.set(databrowse::BrowseData::kName, "stub itself");
    databrowse::BrowseData data = At("/st/s", 4, 100);
    data.set(databrowse::BrowseData::kName, "stub data");
    data.edit(databrowse::BrowseData::kAdvanced).set(databrowse::BrowseDataAdvanced::kRestoreFlags, int64_t{0x2 | 4});
    const databrowse::BrowseData link = At("/st/t", 4, 100);
    struct Case {
        const char* name;
        std::vector<databrowse::BrowseData> found;
        size_t memoryLimit;  // items; 0 the default
    };
    const Case cases[] = {
        {"the stub's own item first", {own, link, data}, 0},
        {"its data first", {data, own, link}, 0},
        {"spilled, the stub's own item first", {own, data, link}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartCase(c.memoryLimit);
        BrowseResponseHandler handler(m_session, "w", "s");
        RestoreResultProcessor processor;
        processor.SetSpillDirectory(scratch.file("Temp"));
        bool cached = false;
        ASSERT_TRUE(processor.Initialize(m_request, &handler, nullptr, "", cached).IsSuccess());
        for (databrowse::BrowseData item : c.found) ASSERT_TRUE(processor.ProcessResult(item).IsSuccess());
        ASSERT_TRUE(processor.Finalize().IsSuccess());
        EXPECT_EQ(SentItems(m_connection), (std::vector<std::string>{"stub data", "/st/t"}));
    }
}

// A sort past its memory bound spills to its directory and sends exactly what a sort held in
// memory sends: places of one archive file and offset by installation, then path, paths handed over
// twice once, items without a path in the order they came. The spill file is gone after Finalize,
// and a result longer than the sort keeps in memory is not remembered for a retry.
TEST_F(RestoreResultProcessorTest, ASortThatSpillsSendsWhatAHeldSortSends) {
    IdxTest::ScratchDirectory scratch("restore-spill");
    const std::string spillDir = scratch.file("Temp");
    auto onInstallation = [](databrowse::BrowseData item, int64_t installation) {
        item.edit(databrowse::BrowseData::kAdvanced)
            .edit(databrowse::BrowseDataAdvanced::kInstallation)
            .set(KeskEntities::InstallationEntity::kInstallationId, installation);
        return item;
    };
    databrowse::BrowseData noPathFirst = At("", 2, 10);
    noPathFirst.set(databrowse::BrowseData::kName, "first without a path");
    databrowse::BrowseData noPathSecond = At("", 2, 10);
    noPathSecond.set(databrowse::BrowseData::kName, "second without a path");
    const std::vector<databrowse::BrowseData> found = {
        At("/h/b", 2, 10), At("/h/a", 2, 10), onInstallation(At("/h/c", 2, 10), 1), noPathFirst,
        At("/h/ab", 2, 10), At("/z", 1, -5), At("/h/a", 2, 10), At("/y", 9, 0), noPathSecond,
        At("/h/a\x01", 2, 10), At("/x", 1, 0),
    };
    const std::vector<std::string> expected = {
        "/z", "/x", "first without a path", "second without a path", "/h/a", "/h/a\x01", "/h/ab", "/h/b", "/h/c", "/y",
    };
    struct Case {
        const char* name;
        size_t memoryLimit;  // items; 0 the default
        bool spills;
        bool remembered;
    };
    const Case cases[] = {
        {"held in memory", 0, false, true},
        {"spilled every three items", 3, true, false},
        {"spilled every item", 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartCase(c.memoryLimit);
        BrowseResponseHandler handler(m_session, "w", "s");
        RestoreResultProcessor processor;
        processor.SetSpillDirectory(spillDir);
        bool cached = false;
        ASSERT_TRUE(processor.Initialize(m_request, &handler, nullptr, "/rv/5", cached).IsSuccess());
        for (databrowse::BrowseData item : found) ASSERT_TRUE(processor.ProcessResult(item).IsSuccess());
        EXPECT_EQ(processor.GetPendingCount(), found.size());
        ASSERT_TRUE(processor.Finalize().IsSuccess());
        EXPECT_EQ(processor.SpilledLastSort(), c.spills);
        EXPECT_EQ(SentItems(m_connection), expected);
        EXPECT_EQ(FilesIn(spillDir), std::vector<std::string>());

        RestoreResultProcessor again;
        ASSERT_TRUE(again.Initialize(m_request, &handler, nullptr, "/rv/5", cached).IsSuccess());
        EXPECT_EQ(cached, c.remembered);
    }
}

// A send that fails half way through a spilled sort: Finalize answers the failure, what went
// before it stays sent and nothing after it goes, the spill file is gone, and the cut result is
// never answered to a retry as the whole one. A sort whose spill file cannot be made fails the
// item it could not keep.
TEST_F(RestoreResultProcessorTest, AFailureMidStreamIsAnsweredAndLeavesNoSpillFile) {
    IdxTest::ScratchDirectory scratch("restore-spill-failure");
    const std::string spillDir = scratch.file("Temp");
    RestoreResultProcessor::SetSortMemoryLimit(40);
    BrowseResponseHandler handler(m_session, "w", "s");
    {
        RestoreResultProcessor processor;
        processor.SetSpillDirectory(spillDir);
        bool cached = false;
        ASSERT_TRUE(processor.Initialize(m_request, &handler, nullptr, "/rv/6", cached).IsSuccess());
        constexpr int kItems = 250;
        for (int i = kItems - 1; i >= 0; --i) {
            databrowse::BrowseData item = At("/f" + std::to_string(1000 + i), 1, i);
            ASSERT_TRUE(processor.ProcessResult(item).IsSuccess());
        }
        EXPECT_FALSE(FilesIn(spillDir).empty());  // the sort spilled
        m_connection->FailSendsAfter(1, 1001);      // the first response of items goes, the second fails
        EXPECT_EQ(processor.Finalize().GetErrNo(), 1001);
        EXPECT_EQ(FilesIn(spillDir), std::vector<std::string>());
        const std::vector<std::string> sent = SentItems(m_connection);
        ASSERT_EQ(sent.size(), BrowseResponseHandler::kItemsPerResponse);
        EXPECT_EQ(sent.front(), "/f1000");
        EXPECT_EQ(sent.back(), "/f" + std::to_string(1000 + BrowseResponseHandler::kItemsPerResponse - 1));
        m_connection->FailSendsAfter(-1);
    }
    RestoreResultProcessor again;
    bool cached = true;
    ASSERT_TRUE(again.Initialize(m_request, &handler, nullptr, "/rv/6", cached).IsSuccess());
    EXPECT_FALSE(cached);

    // The spill directory is a file: the item that would spill is refused, nothing is sent.
    m_connection->ClearSentMessages();
    const std::string notADirectory = scratch.file("plain-file");
    { std::FILE* file = std::fopen(notADirectory.c_str(), "w"); ASSERT_NE(file, nullptr); std::fclose(file); }
    RestoreResultProcessor::SetSortMemoryLimit(2);
    RestoreResultProcessor blocked;
    blocked.SetSpillDirectory(notADirectory);
    ASSERT_TRUE(blocked.Initialize(m_request, &handler, nullptr, "/rv/7", cached).IsSuccess());
    databrowse::BrowseData first = At("/a", 1, 1);
    databrowse::BrowseData second = At("/b", 1, 2);
    ASSERT_TRUE(blocked.ProcessResult(first).IsSuccess());
    EXPECT_EQ(blocked.ProcessResult(second).GetErrNo(), 1001);
    EXPECT_TRUE(SentItems(m_connection).empty());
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
