// The result forms of the browse response stream beyond data items: grouped aggregates, top/bottom
// items, prediction results (the media a restore will read), the restore-vector header of a
// synthetic full and path translations, as the requester reads them on a recorded connection.
#include "support/ActionLogFixture.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/BrowseSession.h"
#include "messages/MessageClasses.h"
#include "session/CKeskNetworkServer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace I2;

namespace {

using databrowse::BrowseResponse;
using databrowse::BrowseResult;
using databrowse::LogicalMedia;

// Both the recorded connection and the session use id 3 on the one m_server, so whatever a
// BrowseResponseHandler sends through m_session ends up in the sent messages of m_connection. The
// tests drive a handler, then decode those messages with Results() or Media() and compare.
class BrowseResponseFormsTest : public ::testing::Test {
protected:
    // The connection is opened first, so that there is one to record on before the session is
    // acquired for the same id. A failed assertion here keeps the test body from running, so the
    // tests use m_connection without checking it for null.
    void SetUp() override {
        m_connection = m_server.OpenSession(3);
        ASSERT_TRUE(AcquireBrowseSession(m_session, nullptr, 3, &m_server).IsSuccess());
    }
    // Decodes the whole recording anew on each call, oldest message first. Counts therefore add up
    // over a test until ClearSentMessages() is called.
    std::vector<BrowseResult> Results() {
        std::vector<BrowseResult> results;
        for (const auto& sent : m_connection->GetSentMessages()) {
            results.emplace_back(BrowseResponse::CRef(sent.message).get(BrowseResponse::kResult));
        }
        return results;
    }
    // (archive file, installation) of each medium sent, with its query id.
    std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> Media() {
        std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> media;
        // A response without media adds nothing to the list, so an empty answer means that no
        // medium was sent, not that no response was.
        for (const BrowseResult& result : Results()) {
            for (auto medium : result.get(BrowseResult::kMedia)) {
                media.push_back({result.get(BrowseResult::kQueryId),
                                 {medium.get(LogicalMedia::kMediaAfileId),
                                  medium.get(LogicalMedia::kMediaInstallation)
                                      .get(KeskEntities::InstallationEntity::kInstallationId)}});
            }
        }
        return media;
    }

    // Declared before m_session and so destroyed after it, because the session was given a pointer
    // to this server. m_connection is a plain pointer which the fixture never deletes.
    CKeskNetworkServer m_server;
    CKeskNetwork* m_connection = nullptr;
    BrowseSession m_session;
};

// Group and client are repeated inside the result although they are also the keys of the map it is
// stored under; the tests tell the results apart by the value.
databrowse::AggregateResult Aggregate(const std::string& group, const std::string& client, int64_t value) {
    databrowse::AggregateResult result;
    result.set(databrowse::AggregateResult::kGroupValue, group);
    result.set(databrowse::AggregateResult::kClient, client);
    result.set(databrowse::AggregateResult::kValue, value);
    return result;
}

TEST_F(BrowseResponseFormsTest, GroupedAggregatesAndTopBottomItemsGoAsOneResponseEach) {
    BrowseResponseHandler handler(m_session, "w", "s");
    std::map<std::string, std::map<std::string, databrowse::AggregateResult>> grouped;
    // Filled out of order on purpose. The values number the places in map order: a/c1 is 1, b/c1
    // is 2, b/c2 is 3. Sending in the order of insertion would give 3, 1, 2 instead.
    grouped["b"]["c2"] = Aggregate("b", "c2", 3);
    grouped["a"]["c1"] = Aggregate("a", "c1", 1);
    grouped["b"]["c1"] = Aggregate("b", "c1", 2);
    ASSERT_TRUE(handler.HandleAggregateQueryResult("q1", grouped).IsSuccess());
    std::vector<databrowse::BrowseData> top(2);
    top[0].set(databrowse::BrowseData::kName, "big");
    top[1].set(databrowse::BrowseData::kName, "bigger");
    ASSERT_TRUE(handler.HandleTopBottomQueryResult("q2", top).IsSuccess());

    const std::vector<BrowseResult> results = Results();
    // One response per call, not per entry: three aggregates and two items make two responses, and
    // neither needs a flush to go out.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].get(BrowseResult::kQueryId), "q1");
    std::vector<int64_t> values;
    for (auto aggregate : results[0].get(BrowseResult::kAggregateResults)) {
        values.push_back(aggregate.get(databrowse::AggregateResult::kValue));
    }
    EXPECT_EQ(values, (std::vector<int64_t>{1, 2, 3}));  // by group, then by client
    EXPECT_EQ(results[1].get(BrowseResult::kQueryId), "q2");
    const auto items = results[1].get(BrowseResult::kItems);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].get(databrowse::BrowseData::kName), "bigger");
}

TEST_F(BrowseResponseFormsTest, ConsecutiveRecordsOfOneArchiveFileAreOneMedium) {
    BrowseResponseHandler handler(m_session, "w", "s");
    LogicalMedia media;
    // Three runs of equal pairs: 10/1 twice, 11/1 once, 11/2 twice. A change of either number ends
    // a run, so the same archive file under another installation is a medium of its own.
    const std::vector<std::pair<uint64_t, uint32_t>> records = {{10, 1}, {10, 1}, {11, 1}, {11, 2}, {11, 2}};
    for (const auto& [afile, installation] : records) {
        // The caller's media object carries the pending medium from one call to the next. A record
        // equal to it sends nothing; a different one sends it and takes its place. Here the third
        // record sends 10/1 and the fourth sends 11/1.
        ASSERT_TRUE(handler.HandlePredictionResult("p", afile, installation, media).IsSuccess());
    }
    using Sent = std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>>;
    EXPECT_EQ(Media(), (Sent{{"p", {10, 1}}, {"p", {11, 1}}}));
    ASSERT_TRUE(media.has(LogicalMedia::kMediaAfileId));  // the last medium is still pending
    EXPECT_EQ(media.get(LogicalMedia::kMediaAfileId), 11);
    // No further record will push the last medium out, so the caller has to send it at the end.
    // Sending also empties the object, which keeps the same medium from going out twice.
    ASSERT_TRUE(handler.SendPredictionResult("p", media).IsSuccess());
    EXPECT_EQ(Media(), (Sent{{"p", {10, 1}}, {"p", {11, 1}}, {"p", {11, 2}}}));
    EXPECT_FALSE(media.has(LogicalMedia::kMediaAfileId));

    // The stream's own pending medium goes with FlushAll; the installation id is a signed 32-bit value.
    m_connection->ClearSentMessages();
    // Without a media argument the handler keeps the pending medium itself. The unsigned
    // 0xffffffff must arrive as -1; widened without the signed 32-bit step it would read
    // 4294967295.
    ASSERT_TRUE(handler.HandlePredictionResult("r", 7, 0xffffffffu).IsSuccess());
    EXPECT_TRUE(Media().empty());
    ASSERT_TRUE(handler.FlushAll().IsSuccess());
    EXPECT_EQ(Media(), (Sent{{"r", {7, -1}}}));
    ASSERT_TRUE(handler.FlushAll().IsSuccess());  // nothing pending any more
    EXPECT_EQ(Media().size(), 1u);
}

// The header a synthetic full hands on is the one its vector's file holds: written as XML, read
// back, and sent whole after the items the stream still held.
TEST_F(BrowseResponseFormsTest, SynthFullResultSendsTheRestoreVectorHeaderWhole) {
    using Indexing::RestoreVectorHeader;
    using Indexing::RestoreVectorInfo;
    RestoreVectorInfo written;
    written.set(RestoreVectorInfo::kJob, "4711");
    written.set(RestoreVectorInfo::kVectorFileCount, 1);
    // Agrees with the entries added below, whose record counts are 3 and 2.
    written.set(RestoreVectorInfo::kRecordCount, 5);
    written.set(RestoreVectorInfo::kBlockLevel, 1);
    written.set(RestoreVectorInfo::kHasContainerFileExtents, 0);
    written.set(RestoreVectorInfo::kFileRecordCount, 4);
    const struct {
        // The second entry has a negative installation and an offset other than zero, so that both
        // must survive the way through XML and the response.
        int64_t afile, records, firstOffset, appSize, installation;
    } afiles[] = {{17, 3, 0, 3000, 2}, {18, 2, 4096, 512, -1}};
    for (const auto& afile : afiles) {
        // The handle returned by add() refers to the new element inside the header, so the set
        // calls below fill the header itself.
        auto entry = written.edit(RestoreVectorInfo::kAfileEntries).add();
        entry.set(RestoreVectorHeader::kAfileEntryId, afile.afile);
        entry.set(RestoreVectorHeader::kRecordCount, afile.records);
        entry.set(RestoreVectorHeader::kItemCount, afile.records);
        entry.set(RestoreVectorHeader::kFirstOffset, afile.firstOffset);
        entry.set(RestoreVectorHeader::kAppSizeTotal, afile.appSize);
        entry.set(RestoreVectorHeader::kInstallationId, afile.installation);
        entry.set(RestoreVectorHeader::kVectorFileName, "rv_1");
    }
    auto size = written.edit(RestoreVectorInfo::kVectorSizes).add();
    size.set(Indexing::RestoreVectorSize::kVectorFileName, "rv_1");
    size.set(Indexing::RestoreVectorSize::kVectorFileSize, 640);
    auto component = written.edit(RestoreVectorInfo::kCacheMapEntries).add();
    component.set(Indexing::RestoreCacheMap::kViewId, "default");
    component.set(Indexing::RestoreCacheMap::kComponentId, "c1");
    component.set(Indexing::RestoreCacheMap::kComponentIndex, 3);

    IdxTest::ScratchDirectory dir("synthfull");
    // These calls answer 0 for success, unlike the handler's errors, which are asked with
    // IsSuccess().
    ASSERT_EQ(written.writeXmlToFile(dir.file("header.xml")), 0);
    // A separate object, filled from the file alone, so the comparison at the end covers the
    // reading as well as the sending.
    RestoreVectorInfo header;
    ASSERT_EQ(header.readXmlFromFile(dir.file("header.xml")), 0);

    BrowseResponseHandler handler(m_session, "w", "s");
    databrowse::BrowseData item;
    item.set(databrowse::BrowseData::kPath, "/held");
    // This single item stays in the handler. The header that follows must push it out first, which
    // is why two responses are expected, with the item in the first.
    ASSERT_TRUE(handler.HandleDataQueryResult("0", item).IsSuccess());
    ASSERT_TRUE(handler.HandleSynthFullResult(header).IsSuccess());

    const std::vector<BrowseResult> results = Results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].get(BrowseResult::kItems)[0].get(databrowse::BrowseData::kPath), "/held");
    ASSERT_TRUE(results[1].has(BrowseResult::kRestoreVectorInfo));
    const RestoreVectorInfo sent(results[1].get(BrowseResult::kRestoreVectorInfo).message());
    std::string sentText, writtenText;
    ASSERT_EQ(sent.serialize(sentText, false), 0);
    ASSERT_EQ(written.serialize(writtenText, false), 0);
    // Comparing the whole text also catches the loss of a field that has no check of its own, such
    // as the cache map entry or the vector size.
    EXPECT_EQ(sentText, writtenText);
    EXPECT_EQ(sent.get(RestoreVectorInfo::kJob), "4711");
    EXPECT_EQ(sent.get(RestoreVectorInfo::kRecordCount), 5);
    const auto entries = sent.get(RestoreVectorInfo::kAfileEntries);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].get(RestoreVectorHeader::kAfileEntryId), 18);
    EXPECT_EQ(entries[1].get(RestoreVectorHeader::kInstallationId), -1);
    // The held item went out once, with the first response, and is not repeated beside the header.
    EXPECT_EQ(results[1].get(BrowseResult::kItems).size(), 0u);
}

TEST_F(BrowseResponseFormsTest, PathTranslationsSendTheirPathsAndItems) {
    BrowseResponseHandler handler(m_session, "w", "s");
    databrowse::SyncEncodedPaths paths;
    auto path = paths.edit(databrowse::SyncEncodedPaths::kPaths).add();
    path.set(databrowse::SyncPath::kLink, "/view/a");
    path.set(databrowse::SyncPath::kTarget, "/data/a");
    ASSERT_TRUE(handler.HandleTranslatePathResult(paths).IsSuccess());
    databrowse::BrowseData item;
    item.set(databrowse::BrowseData::kPath, "/long/path");
    // Also sent as an item, but at once: were it held back like the item of a data query, only one
    // response would be recorded here.
    ASSERT_TRUE(handler.HandleTranslateLongPathResult(item).IsSuccess());
    const std::vector<BrowseResult> results = Results();
    ASSERT_EQ(results.size(), 2u);
    const auto sent = results[0].get(BrowseResult::kEncodedPaths).get(databrowse::SyncEncodedPaths::kPaths);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].get(databrowse::SyncPath::kTarget), "/data/a");
    EXPECT_EQ(results[1].get(BrowseResult::kItems)[0].get(databrowse::BrowseData::kPath), "/long/path");
}

}  // namespace
