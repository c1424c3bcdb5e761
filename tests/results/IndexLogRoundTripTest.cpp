// The index-log items of an index, played into an empty index, give the same rows back: what the
// index-log generation writes of every version and extent row is what playback reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

#include "qualify/AclChecks.h"
#include "core/CoreRecords.h"
#include "core/IdxFSApp.h"
#include "core/VersionFilters.h"
#include "framework/ActionLogCommands.h"
#include "framework/ActionLogFormat.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/IndexingMessages.h"
#include "results/FSAppResponseFormatter.h"
#include "support/PlayedIndex.h"

namespace I2 {
namespace {

using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;

// What a version row holds that its index-log item carries.
struct VersionRow {
    std::string path;
    int32_t mtime;
    uint64_t size;  // files only: a folder's size is the commit's to compute
    uint32_t flags;
    std::string objectGuid;
    std::string parentGuid;
    std::string versionGuid;
    std::string metadata;  // text form, security texts by SID
    // Ordering and equality both go through this tuple of references, compared field by field with
    // path first. A field added to the struct but not here would be left out of the round-trip
    // comparison unnoticed.
    auto Key() const { return std::tie(path, mtime, size, flags, objectGuid, parentGuid, versionGuid, metadata); }
    bool operator<(const VersionRow& o) const { return Key() < o.Key(); }
    bool operator==(const VersionRow& o) const { return Key() == o.Key(); }
};

struct ExtentRow {
    uint32_t extentId;
    uint64_t offset;
    uint64_t size;
    uint64_t backupTime;
    int32_t crc;
    std::string checksum;
    auto Key() const { return std::tie(extentId, offset, size, backupTime, crc, checksum); }
    bool operator<(const ExtentRow& o) const { return Key() < o.Key(); }
    bool operator==(const ExtentRow& o) const { return Key() == o.Key(); }
};

// GoogleTest prints rows through these operators when a comparison fails; without them it would
// show raw bytes. The GUIDs go through GuidText to be readable.
std::ostream& operator<<(std::ostream& out, const VersionRow& r) {
    return out << r.path << " mtime " << r.mtime << " size " << r.size << " flags " << r.flags << " guids "
               << FSAppResponseFormatter::GuidText(r.objectGuid) << "/" << FSAppResponseFormatter::GuidText(r.parentGuid)
               << "/" << FSAppResponseFormatter::GuidText(r.versionGuid) << " metadata " << r.metadata;
}
std::ostream& operator<<(std::ostream& out, const ExtentRow& r) {
    return out << "extent " << r.extentId << " at " << r.offset << " size " << r.size << " time " << r.backupTime
               << " crc " << r.crc << " checksum " << FSAppResponseFormatter::GuidText(r.checksum);
}

// Reads the whole version table into plain rows. Node and version ids are used for lookups but not
// kept in the row, so two indexes can match even if they number things differently.
std::vector<VersionRow> VersionRows(FSView& view) {
    std::vector<VersionRow> rows;
    std::unique_ptr<VersionTableCursor> cursor = view.GetVersionTable()->NewCursor();
    view.GetVersionTable()->Scan(*cursor);
    for (; cursor->IsOK(); ++*cursor) {
        // Value-initialised, so a version with no stored metadata compares with an empty text
        // rather than failing.
        VersionRow row{};
        EXPECT_TRUE(view.GetFullPathForFile(cursor->GetNodeId(), row.path));
        if (row.path == "/") continue;  // every job writes a root of its own
        row.mtime = cursor->GetMtime();
        row.flags = cursor->GetFlags();
        // Bit 0x1 is taken as the folder mark. For such a row the size is forced to 0, which takes
        // it out of the comparison.
        row.size = (row.flags & 0x1) ? 0 : cursor->GetAppSize();
        row.versionGuid = cursor->GetVersionGuid();
        row.objectGuid = view.GetNodeTable()->SearchByNodeId(cursor->GetNodeId(), kCompareExact)->GetObjectGuid();
        // The parent is compared by its object GUID, looked up through its node, so a row replayed
        // under the wrong folder shows up even when its own GUIDs match. Both lookups are
        // dereferenced at once: the version's node and its parent node must exist.
        row.parentGuid = view.GetNodeTable()->SearchByNodeId(cursor->GetParentId(), kCompareExact)->GetObjectGuid();
        std::string stored;
        // A failed read is taken as a version without metadata, not as an error.
        if (view.GetMetaDataVal(cursor->GetVersionId(), stored).IsSuccess()) {
            IdxMetadata::IdxMetaData metadata;
            EXPECT_EQ(metadata.UnserializeBinary(stored.data(), stored.size()), 0);
            // ACL ids are each index's own: compare the SIDs they stand for.
            if (metadata.has(IdxMetadata::IdxMetaData::kSecurity)) {
                std::string bySid;
                EXPECT_TRUE(DeNormalizeSecurityInfo(&view,
                                                    metadata.get(IdxMetadata::IdxMetaData::kSecurity)
                                                        .get(IdxMetadata::SecurityMetadata::kSecurity),
                                                    bySid)
                                .IsSuccess());
                // Only this decoded copy is changed; AsString below then writes SIDs instead of
                // ids.
                metadata.edit(IdxMetadata::IdxMetaData::kSecurity).set(IdxMetadata::SecurityMetadata::kSecurity, bySid);
            }
            row.metadata = metadata.AsString();
        }
        rows.push_back(row);
    }
    // The two indexes may store the rows in different orders; sorting makes the vectors comparable
    // with ==.
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<ExtentRow> ExtentRows(ExtentView& view) {
    std::vector<ExtentRow> rows;
    for (ExtentTableCursor* c = view.GetExtentTable()->ScanById(0); c->IsOK(); ++*c) {
        rows.push_back({c->GetExtentId(), c->GetOffset(), c->GetSize(), c->GetBackupTime(), c->GetCrc(),
                        c->GetExtentCrc()});
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The agent's extent items, played through the playback's item entry.
KeskError AddExtents(IdxFSApp& app, const std::vector<Indexing::IdxItem>& items) {
    PlayBackDebugInfo counters;
    for (Indexing::IdxItem item : items) {
        KeskError err = app.AddItem(1, kExtentViewId, "1", item, counters);
        if (err.IsError()) return err;
    }
    return KeskError();
}

// Two jobs that between them cover a folder, a file with an ACL, a link, an item with an extra
// flag, an item with extents, an ACL-only change and a file in a folder no job lists.
std::vector<PlayedJob> JobsOfA() {
    PlayedJob first;
    first.jobId = 5;
    PlayedItem folder;
    folder.path = "/home";
    folder.folder = true;
    PlayedItem file;
    file.path = "/home/a.txt";
    file.size = 1234;
    file.modTime = 1600000000;
    file.securityText = "S-1-22-1-1000:A:100;S-1-1-0:D:001";
    PlayedItem link;
    link.path = "/home/link";
    link.linkTarget = "/etc/x";
    PlayedItem trox;
    trox.path = "/home/trox.bin";
    trox.extraFlags = 1 << 18;
    PlayedItem big;
    big.path = "/home/big.img";
    // These do not add to the extent table: the test finds only the two extents it plays itself.
    big.extentCount = 3;
    first.items = {folder, file, link, trox, big};

    PlayedJob second;
    second.jobId = 6;
    second.backupType = 0x4;
    second.backupTime = first.backupTime + 600;
    // Copied from the first job's file, so path, size and modification time stay equal and only
    // the security text differs. It makes a second version of /home/a.txt.
    PlayedItem acl = file;
    acl.aclOnly = true;
    acl.securityText = "S-1-22-1-1001:A:111";
    PlayedItem added;
    // /home/sub is not in either list, so playback has to create it. That gives 5 rows from the
    // first job and 3 from the second: the new ACL version, /home/sub and new.txt.
    added.path = "/home/sub/new.txt";
    added.size = 77;
    second.items = {acl, added};
    return {first, second};
}

TEST(IndexLogRoundTripTest, TheItemsOfAnIndexPlayedIntoAnEmptyIndexGiveItsRowsBack) {
    // Declared outside the block because index A is destroyed at its end; these hold what is
    // needed to fill and check index B.
    std::vector<VersionRow> versionsOfA;
    std::vector<ExtentRow> extentsOfA;
    std::vector<KeskMessageBase> commands;
    std::vector<Indexing::IdxItem> extentItems;
    {
        PlayedIndex a(29, "roundtrip-a");
        // The order matters: the ACL-only item of job 6 refers to the file that job 5 adds.
        for (const PlayedJob& job : JobsOfA()) ASSERT_TRUE(a.Play(job).IsSuccess());
        ActionLogCommands::ExtentItemSpec agent;
        agent.size = 65536;
        agent.archiveFileNumber = 5;
        // Negative, so a crc that lost its sign between A and B would show.
        agent.crc = -17;
        std::vector<Indexing::IdxItem> agentItems;
        // Id 3 gets offset 12288 and time 1700000003, id 9 offset 36864 and time 1700000009, so a
        // mixed-up row cannot match.
        for (int64_t id : {3, 9}) {
            agent.extentId = id;
            agent.offset = 4096 * id;
            agent.backupTime = 1700000000 + id;
            agent.checksum = id == 3 ? "00112233445566778899aabbccddeeff" : "";  // one without a checksum
            const KeskMessageBase command = ActionLogCommands::MakeAddExtentItem(agent);
            agentItems.emplace_back(Indexing::IdxCommand::CRef(command).get(Indexing::IdxCommand::kItem));
        }
        ASSERT_TRUE(a.Change([&](IdxFSApp& app) { return AddExtents(app, agentItems); }).IsSuccess());

        FSView* view = a.View();
        ASSERT_NE(view, nullptr);
        ExtentView* extents = nullptr;
        ASSERT_TRUE(a.App().OpenExtentView(kExtentViewId, "1", extents, false).IsSuccess());
        versionsOfA = VersionRows(*view);
        extentsOfA = ExtentRows(*extents);
        // Both jobs' items (the ACL-only version too) and the folder the second job added.
        ASSERT_EQ(versionsOfA.size(), 8u);
        ASSERT_EQ(extentsOfA.size(), 2u);
        // Checked against literals, since comparing A with B alone would pass if both had lost the
        // field in the same way. Row 0 is id 3, as the rows sort by extent id first.
        EXPECT_EQ(extentsOfA[0].backupTime, 1700000003u);
        EXPECT_EQ(FSAppResponseFormatter::GuidText(extentsOfA[0].checksum), "00112233445566778899aabbccddeeff");

        // The index-log generation asks for security texts by SID.
        databrowse::BrowseRequest request;
        request.edit(databrowse::BrowseRequest::kOptions).set(databrowse::BrowseOptions::kAclDisplay, 1);
        VersionFilters_t filters;
        FSAppResponseFormatter formatter('/', filters, &request);
        std::unique_ptr<VersionTableCursor> cursor = view->GetVersionTable()->NewCursor();
        view->GetVersionTable()->Scan(*cursor);
        for (; cursor->IsOK(); ++*cursor) {
            Indexing::IdxItem item;
            KeskError err = formatter.FormFSItem(view, *cursor, item, false);
            ASSERT_TRUE(err.IsSuccess()) << err.AsString();
            Indexing::IdxCommand command(ActionLogCommands::MakeCommandOfType(ActionLogFormat::ADD_ITEM));
            auto added = command.edit(Indexing::IdxCommand::kItem);
            added.set(Indexing::IdxItem::kFsItem, item.get(Indexing::IdxItem::kFsItem));
            // Set only when present, so a version without metadata is not replayed with an empty
            // one.
            if (item.has(Indexing::IdxItem::kMetadata)) {
                added.set(Indexing::IdxItem::kMetadata, item.get(Indexing::IdxItem::kMetadata));
            }
            commands.push_back(command);
        }
        for (ExtentTableCursor* c = extents->GetExtentTable()->ScanById(0); c->IsOK(); ++*c) {
            Indexing::IdxItem item;
            ASSERT_TRUE(formatter.FormExtentItem(extents, *c, item).IsSuccess());
            extentItems.push_back(item);
        }
    }

    PlayedIndex b(29, "roundtrip-b");
    PlayedJob replay;
    replay.jobId = 7;
    // Versions of both original jobs go back in one job, in the order the scan of A gave them.
    replay.commands = commands;
    KeskError err = b.Play(replay);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    ASSERT_TRUE(b.Change([&](IdxFSApp& app) { return AddExtents(app, extentItems); }).IsSuccess());
    FSView* view = b.View();
    ASSERT_NE(view, nullptr);
    ExtentView* extents = nullptr;
    ASSERT_TRUE(b.App().OpenExtentView(kExtentViewId, "1", extents, false).IsSuccess());
    EXPECT_EQ(VersionRows(*view), versionsOfA);
    EXPECT_EQ(ExtentRows(*extents), extentsOfA);
}

}  // namespace
}  // namespace I2
