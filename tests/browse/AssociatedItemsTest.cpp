// The items that carry a found version's data, over an index built by playback: the extents of a
// container file within a requested range, each extent once and only from valid archive files,
// and the data an ACL-only container version stands on.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/IdxUtils.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "framework/ActionLogCommands.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/BrowseSession.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"
#include "results/FSAppResponseFormatter.h"
#include "results/ResultProcessors.h"
#include "session/CKeskNetworkServer.h"
#include "support/PlayedIndexSuite.h"

namespace I2 {
namespace {

using databrowse::BrowseData;
using databrowse::BrowseResponse;
using databrowse::BrowseResult;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;

constexpr int64_t kMB = 1024 * 1024;
constexpr int64_t kJob1Time = 1700000000;
constexpr int64_t kJob2Time = kJob1Time + 1000;
constexpr int64_t kUnusableAfileNumber = 77;

PlayedItem Container(const std::string& path, int64_t extents, std::vector<int64_t> missing = {},
                     int64_t extentSize = 4096) {
    PlayedItem item = IdxTest::FileItem(path);
    item.extentCount = extents;
    item.missingExtents = std::move(missing);
    item.extentSize = extentSize;
    return item;
}

// An ACL-only version of a container: flagged as holding extents, with none of its own.
PlayedItem AclOnlyContainer(const std::string& path) {
    PlayedItem item = Container(path, 4, {0, 1, 2, 3});
    item.aclOnly = true;
    return item;
}

KeskMessageBase ExtraExtent(const PlayedJob& job, const PlayedItem& container, int64_t id, int64_t afileNumber,
                            int64_t offset, int64_t backupTime) {
    ActionLogCommands::FSExtentSpec extent;
    extent.extentId = id;
    extent.archiveFileNumber = afileNumber;
    extent.offset = offset;
    extent.size = 4096;
    extent.backupTime = backupTime;
    extent.containerVersionGuid = IdxTest::PlayedIndex::VersionGuidOf(job, container);
    return ActionLogCommands::MakeAddFSExtent(extent);
}

// What was sent: the extent id (from the item's name) or the item's name, and its offset.
struct Sent {
    std::string queryId;
    std::string path;
    uint64_t extentId = 0;
    int64_t offset = 0;
    int64_t restoreFlags = 0;
};

class AssociatedItemsTest : public IdxTest::PlayedIndexSuite {
protected:
    static void SetUpTestSuite() {
        PlayedJob first;
        first.jobId = 1;
        first.backupTime = kJob1Time;
        first.items = {Container("/big", 6),           Container("/huge", 4, {}, 4 * kMB),
                       Container("/dup", 3),           Container("/gap", 3, {1}),
                       IdxTest::FileItem("/plain"),    Container("/aclfull", 4),
                       IdxTest::FileItem("/aclreg"),     Container("/unsized", 2, {}, 0)};
        // /dup: extent 1 again, newer (met first), and an extent 7 its metadata does not count;
        // /gap: extent 1 only in an archive file the browse may not use.
        first.commands = {ExtraExtent(first, first.items[2], 1, 1, 990000, kJob1Time + 10),
                          ExtraExtent(first, first.items[2], 7, 1, 880000, kJob1Time),
                          ExtraExtent(first, first.items[3], 1, kUnusableAfileNumber, 770000, kJob1Time)};
        PlayedJob second;
        second.jobId = 2;
        second.backupTime = kJob2Time;
        second.items = {AclOnlyContainer("/aclfull"), AclOnlyContainer("/aclreg"), AclOnlyContainer("/aclnone")};
        PlaySuiteIndex(29, "associated-items", {first, second});
    }

    void SetUp() override {
        PlayedIndexSuite::SetUp();
        if (HasFatalFailure()) return;
        m_connection = m_server.OpenSession(3);
        ASSERT_TRUE(AcquireBrowseSession(m_session, nullptr, 3, &m_server).IsSuccess());
        m_handler = BrowseResponseHandler(m_session, "w", "s");
        // Every archive file is valid but the one the suite keeps unusable.
        CommonView* common = s_index->Common();
        ASSERT_NE(common, nullptr);
        ArchiveFileTable* afiles = common->GetArchiveFileTable();
        m_filters.afileFilter.validAfiles.reset(uint64_t{common->GetMaxAFile()} + 1);
        for (ArchiveFileTableCursor* afile = afiles->ScanByAfileId(0); afile->IsOK(); ++*afile) {
            if (afile->GetAfileNumber() != kUnusableAfileNumber) m_filters.afileFilter.validAfiles.setId(afile->GetAfileId());
        }
    }

    // The first browse path's extent range.
    void Range(std::optional<int64_t> firstId, std::optional<int64_t> byteOffset, int64_t count) {
        auto range = m_request.edit(databrowse::BrowseRequest::kPaths)
                         .add()
                         .edit(databrowse::BrowsePath::kDetails)
                         .edit(databrowse::BrowsePathDetails::kExtentRanges)
                         .add();
        if (firstId) range.set(databrowse::ExtentRange::kFirstId, *firstId);
        if (byteOffset) range.set(databrowse::ExtentRange::kByteOffset, *byteOffset);
        range.set(databrowse::ExtentRange::kCount, count);
    }

    KeskError Run(const std::string& path, QueryResultProcessors_t* processors = nullptr) {
        VersionTableCursor& version = Newest(path);
        return s_index->App().CheckAndAddAssociatedItems(m_view, version, &m_formatter, &m_handler, processors,
                                                         m_request, m_filters);
    }

    std::vector<Sent> SentItems() {
        EXPECT_TRUE(m_handler.FlushAll().IsSuccess());
        std::vector<Sent> sent;
        for (const auto& message : m_connection->GetSentMessages()) {
            const BrowseResult::CRef result = BrowseResponse::CRef(message.message).get(BrowseResponse::kResult);
            for (const auto item : result.get(BrowseResult::kItems)) {
                Sent one;
                one.queryId = result.get(BrowseResult::kQueryId);
                one.path = item.get(BrowseData::kPath);
                EXPECT_TRUE(Utils::ExtentNameConverter::Extent_base32_to_dec(item.get(BrowseData::kName), one.extentId));
                one.offset = item.get(BrowseData::kAdvanced).get(databrowse::BrowseDataAdvanced::kOffset);
                one.restoreFlags = item.get(BrowseData::kAdvanced).get(databrowse::BrowseDataAdvanced::kRestoreFlags);
                sent.push_back(one);
            }
        }
        m_connection->ClearSentMessages();
        return sent;
    }
    std::vector<uint64_t> SentIds() {
        std::vector<uint64_t> ids;
        for (const Sent& one : SentItems()) ids.push_back(one.extentId);
        return ids;
    }

    VersionFilters_t m_filters;
    databrowse::BrowseRequest m_request;
    FSAppResponseFormatter m_formatter{'/', m_filters, &m_request};
    CKeskNetworkServer m_server;
    CKeskNetwork* m_connection = nullptr;
    BrowseSession m_session;
    BrowseResponseHandler m_handler;
};

TEST_F(AssociatedItemsTest, ExtentsOfTheRequestedRangeUnderQueryIdZero) {
    struct Case {
        const char* name;
        const char* path;
        std::optional<int64_t> firstId;
        std::optional<int64_t> byteOffset;
        int64_t count;  // -1: no range given
        std::vector<uint64_t> ids;
    };
    const std::vector<Case> cases = {
        {"whole file", "/big", {}, {}, -1, {5, 4, 3, 2, 1, 0}},
        {"by first id", "/big", 2, {}, 3, {4, 3, 2}},
        {"by byte offset", "/huge", {}, 8 * kMB, 2, {3, 2}},
        {"first id over byte offset", "/huge", 0, 8 * kMB, 1, {0}},
        {"reaching past the end", "/big", 4, {}, 5, {5, 4}},
        {"count 0", "/big", 1, {}, 0, {}},
        // An extent size of 0: a byte offset names no extent.
        {"byte offset over no extent size", "/unsized", {}, 0, 2, {}},
        {"first id over no extent size", "/unsized", 0, {}, 2, {1, 0}},
        {"no extents recorded", "/plain", {}, {}, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_request = databrowse::BrowseRequest();
        if (c.count >= 0) Range(c.firstId, c.byteOffset, c.count);
        KeskError err = Run(c.path);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        std::vector<Sent> sent = SentItems();
        std::vector<uint64_t> ids;
        for (const Sent& one : sent) {
            ids.push_back(one.extentId);
            EXPECT_EQ(one.queryId, "0");
            EXPECT_EQ(one.path.rfind(std::string(c.path) + "/", 0), 0u) << one.path;
        }
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(AssociatedItemsTest, EachExtentOnceFromUsableArchiveFilesOnly) {
    // The newer row of extent 1 is met first and answered; extent 7 lies beyond the file's count.
    ASSERT_TRUE(Run("/dup").IsSuccess());
    std::vector<Sent> sent = SentItems();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].extentId, 1u);
    EXPECT_EQ(sent[0].offset, 990000);
    EXPECT_EQ(sent[1].extentId, 2u);
    EXPECT_EQ(sent[2].extentId, 0u);

    // Extent 1 of /gap lies only in an archive file that is not valid; it does not count towards
    // the range either, so a range of two from 0 answers extent 0 alone.
    ASSERT_TRUE(Run("/gap").IsSuccess());
    EXPECT_EQ(SentIds(), (std::vector<uint64_t>{2, 0}));
    Range(0, {}, 2);
    ASSERT_TRUE(Run("/gap").IsSuccess());
    EXPECT_EQ(SentIds(), (std::vector<uint64_t>{0}));
}

TEST_F(AssociatedItemsTest, AnAclOnlyContainerAnswersTheDataOfItsFullVersion) {
    // Its full version holds extents: those are answered, under the ACL-only version's path.
    ASSERT_TRUE(Run("/aclfull").IsSuccess());
    std::vector<Sent> sent = SentItems();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].path.rfind("/aclfull/", 0), 0u);

    // Its full version is a regular file: one item for the whole file.
    ASSERT_TRUE(Run("/aclreg").IsSuccess());
    sent = SentItems();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].extentId, 0u);
    EXPECT_EQ(sent[0].path.rfind("/aclreg/", 0), 0u);
    EXPECT_NE(sent[0].restoreFlags, 0);
}

TEST_F(AssociatedItemsTest, AnAclOnlyContainerWithoutFullVersionFailsWithItsCursorGivenBack) {
    VersionTableCursor& version = Newest("/aclnone");
    const uint64_t versionId = version.GetVersionId();
    KeskError err = s_index->App().CheckAndAddAssociatedItems(m_view, version, &m_formatter, &m_handler, nullptr,
                                                              m_request, m_filters);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.AsString().find("Failed to find matching full version for ACL only container version"),
              std::string::npos);
    ASSERT_TRUE(version.IsOK());
    EXPECT_EQ(version.GetVersionId(), versionId);
    EXPECT_TRUE(SentItems().empty());
}

TEST_F(AssociatedItemsTest, AnUninitialisedDataProcessorSendsNothing) {
    QueryResultProcessors_t processors;
    Range(0, {}, 2);
    ASSERT_TRUE(Run("/big", &processors).IsSuccess());
    EXPECT_TRUE(SentItems().empty());
}

}  // namespace
}  // namespace I2
