// Large-file validation at commit: a table of large-file versions of one job, each with its
// announced extent bitmap and the extent records the index holds, validated in one run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/EvLogSink.h"
#include "support/DbTestFixture.h"
#include "framework/BackupJobInfo.h"
#include "messages/MessageClasses.h"

namespace I2 {
namespace {

// The flag every version under test starts with. Validation clears it on a version it finds valid,
// so the test reads the outcome from this bit.
constexpr uint16_t kIncomplete = 0x100;
// Set together with kIncomplete on the ACL-only rows, giving 0x300; such a version is judged
// against an earlier full version of the same path.
constexpr uint16_t kAclOnly = 0x200;

struct Extent {
    uint64_t id;
    uint32_t flags = 0;
};

// Extents for the ids first to last, both ends included, less those in skip: Range(0, 9, {7})
// gives nine, 0 to 6 then 8 and 9. All carry flags 0. last must stay below UINT64_MAX, or the loop
// condition would hold forever.
std::vector<Extent> Range(uint64_t first, uint64_t last, std::vector<uint64_t> skip = {}) {
    std::vector<Extent> extents;
    for (uint64_t id = first; id <= last; ++id) {
        if (std::find(skip.begin(), skip.end(), id) == skip.end()) extents.push_back({id});
    }
    return extents;
}

// Which earlier version the path gets in the first image: none, one of the same size as the
// version under test (5000), or one of another size (6000).
enum class Full { kNone, kMatching, kDifferentSize };

struct LargeFileCase {
    const char* name;
    // Announced number of extents; the bitmap needs one bit for each, so 10 take two bytes.
    int64_t extentCount;
    std::string bitmap;
    std::vector<Extent> extents;  // in the job's archive file; later entries are met first
    bool aclOnly;
    Full full;
    // Whether kIncomplete is gone after the run.
    bool expectValid;
    // Whether the version adds one to the incomplete count. This is not simply the opposite of
    // expectValid: an ACL-only version with no full version stays incomplete yet is not counted.
    bool expectCounted;
};

// Serialized metadata announcing the extents of one version. Inside the body the using declaration
// makes the name mean the metadata type, not this function. The count goes into two fields, and
// matchKey is stored as the extent size; the test passes 9 throughout, so full and ACL-only
// versions never differ in it.
std::string ExtentMetadata(int64_t extentCount, const std::string& bitmap, int64_t matchKey) {
    IdxMetadata::IdxMetaData metadata;
    using IdxMetadata::ExtentMetadata;
    ExtentMetadata::Ref extents = metadata.edit(IdxMetadata::IdxMetaData::kExtents);
    extents.set(ExtentMetadata::kField1, extentCount);
    extents.set(ExtentMetadata::kExtentSize, matchKey);
    extents.set(ExtentMetadata::kBitmap, bitmap);
    extents.set(ExtentMetadata::kField5, extentCount);
    std::string out;
    EXPECT_EQ(metadata.SerializeBinary(out), 0);
    return out;
}

// Bits run from the lowest up: FF 03 announces extents 0 to 9, and 0F announces 0 to 3. Ids 10 to
// 12 above the count do no harm. In accepted-extent-first, extent 0 with flag 0x2 is met before
// extent 3 and settles the version as valid, although the bitmap is a byte short and most extents
// are absent. The ACL-only rows hold just extent 0 of 4, so their result rests on the full version
// instead.
const std::vector<LargeFileCase> kCases = {
    {"all-present", 10, "\xFF\x03", Range(0, 9), false, Full::kNone, true, false},
    {"one-missing", 10, "\xFF\x03", Range(0, 9, {7}), false, Full::kNone, false, true},
    {"one-byte-bitmap", 10, "\xFF", Range(0, 9), false, Full::kNone, false, true},
    {"id-above-count", 10, "\xFF\x03", Range(0, 12), false, Full::kNone, true, false},
    {"accepted-extent-first", 10, "\xFF", {{3}, {0, 0x2}}, false, Full::kNone, true, false},
    {"empty-bitmap", 3, "", Range(0, 2), false, Full::kNone, false, true},
    {"acl-only-matching", 4, "\x0F", Range(0, 0), true, Full::kMatching, true, false},
    {"acl-only-different", 4, "\x0F", Range(0, 0), true, Full::kDifferentSize, false, true},
    {"acl-only-without-full", 4, "\x0F", Range(0, 0), true, Full::kNone, false, false},
};

// Writes the per-version lines (level 7) that the table checks.
class VerboseApp : public IdxTest::TestFSApp {
public:
    VerboseApp() { m_logger.setDebugLevel(8); }
};

class LargeFileValidationTest : public IdxTest::DbTestBase {
protected:
    // A version of path in image with its data in afile.
    uint64_t AddVersion(FSView* view, const std::string& path, uint32_t image, uint32_t afile, uint64_t time,
                        uint64_t size, uint16_t idxFlags, const std::string& metadata) {
        uint32_t node = 0, parent = 0;
        bool isNew = false;
        // The node must come first: it yields the node, parent and isNew that the version is then
        // added with. Failures are reported with EXPECT because ASSERT can't be used in a function
        // that returns a value.
        KeskError err = view->AddNode(image, afile, time, path, "", "", "", "", '/', true, false, node, parent, isNew);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        FSVersionItem item;
        item.backupTime = time;
        item.appSize = size;
        item.mtime = 1234;
        item.idxFlags = idxFlags;
        item.metadata = metadata;
        uint64_t id = 0;
        err = view->AddVersionWithNodeLock(image, afile, node, parent, "", item, false, false, isNew, &id);
        EXPECT_TRUE(err.IsSuccess()) << err.AsString();
        return id;
    }
    void AddExtents(FSView* view, uint64_t versionId, uint32_t afile, const std::vector<Extent>& extents) {
        FSExtentTable* table = view->GetFSExtentTable();
        // Rising backup times give the order in which validation meets the records, newest first:
        // with {3} then {0, 0x2}, extent 3 gets time 1 and extent 0 gets time 2, so extent 0 is
        // met first.
        uint64_t time = 1;
        for (const Extent& extent : extents) {
            FSExtentTableCursor* record = table->NewRecord();
            record->SetVersionId(versionId);
            record->SetExtentId(extent.id);
            record->SetAfileId(afile);
            record->SetOffset(extent.id * 4096);
            record->SetFlags(extent.flags);
            record->SetBackupTime(time++);
            EXPECT_EQ(table->AddRecord(), kAddRecordAdded);
        }
    }
};

TEST_F(LargeFileValidationTest, VersionsAreMarkedValidOrCountedAsIncomplete) {
    const db_params_t params("bs1", "db1");
    MakeDb(params);
    VerboseApp app;
    ASSERT_TRUE(app.OpenDb(params, DBMODE_WRITE).IsSuccess());
    CommonView* common = nullptr;
    FSView* view = nullptr;
    ASSERT_TRUE(app.OpenCommonView(common).IsSuccess());
    ASSERT_TRUE(app.OpenFsView("default", "C1", view).IsSuccess());
    FSView* other = nullptr;
    ASSERT_TRUE(app.OpenFsView("Other", "C1", other).IsSuccess());

    // Two images with their own archive files: the first takes the earlier full versions, the
    // second the versions being validated.
    uint32_t image1 = 0, image2 = 0, afile1 = 0, afile2 = 0;
    ASSERT_TRUE(common->GetOrCreateImage(1, 2, 0x2, 100, "", image1).IsSuccess());
    ASSERT_TRUE(common->GetOrCreateAfileId(11, 2, image1, afile1).IsSuccess());
    ASSERT_TRUE(common->GetOrCreateImage(2, 2, 0x4, 300, "", image2).IsSuccess());
    ASSERT_TRUE(common->GetOrCreateAfileId(12, 2, image2, afile2).IsSuccess());

    std::vector<uint64_t> ids;
    uint64_t time = 1000;
    for (const LargeFileCase& c : kCases) {
        const std::string path = std::string("/big/") + c.name;
        // The full version is written before the one under test and so has the lower time. It gets
        // no extent records and no flags; only its size separates a match from a mismatch.
        if (c.full != Full::kNone) {
            const uint64_t size = c.full == Full::kMatching ? 5000 : 6000;
            AddVersion(view, path, image1, afile1, ++time, size, 0, ExtentMetadata(c.extentCount, c.bitmap, 9));
        }
        const uint16_t flags = kIncomplete | (c.aclOnly ? kAclOnly : 0);
        const uint64_t id =
            AddVersion(view, path, image2, afile2, ++time, 5000, flags, ExtentMetadata(c.extentCount, c.bitmap, 9));
        AddExtents(view, id, afile2, c.extents);
        ids.push_back(id);
    }
    // A view other than "default" is never looked at.
    const uint64_t untouched = AddVersion(other, "/big/other", image2, afile2, ++time, 1, kIncomplete,
                                          ExtentMetadata(1, "\x01", 9));
    // With its one announced extent present this version would pass, so a flag still set at the
    // end shows the view was skipped rather than found wanting.
    AddExtents(other, untouched, afile2, Range(0, 0));

    DbCache* cache = Cache(params);
    ASSERT_NE(cache, nullptr);
    BackupJobInfo job("large-files", "bs1", "db1", 2);
    job.SetBkpType(0x4);
    job.SetLargeFileBackup(true);
    // The capture must exist before the validation runs, since the checks below look for lines
    // logged during it.
    EvLogCapture log;
    int incomplete = 0;
    KeskError err = app.DoLargeFileValidation(&job, cache, image2, incomplete);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();

    int expectedCount = 0;
    ASSERT_TRUE(app.OpenFsView("default", "C1", view).IsSuccess());
    for (size_t i = 0; i < kCases.size(); ++i) {
        VersionTableCursor* version = view->GetVersionTable()->SearchByVersionId(ids[i], kCompareExact);
        ASSERT_TRUE(version->IsOK());
        EXPECT_EQ((version->GetIdxFlags() & kIncomplete) == 0, kCases[i].expectValid) << kCases[i].name;
        expectedCount += kCases[i].expectCounted ? 1 : 0;
    }
    // Four rows count: one-missing, one-byte-bitmap, empty-bitmap and acl-only-different.
    EXPECT_EQ(incomplete, expectedCount);
    // Extent 7 comes from one-missing; the sizes 8 and 10 come from one-byte-bitmap, whose single
    // byte covers 8 of 10 extents.
    EXPECT_TRUE(log.Contains("Mismatch detected for for extent [7]"));
    EXPECT_TRUE(log.Contains("Invalid bitmap size with actual size [8] and numExtent [10]"));
    EXPECT_TRUE(log.Contains("Failed to find matching full version for ACL only container version id"));
    ASSERT_TRUE(app.OpenFsView("Other", "C1", other).IsSuccess());
    EXPECT_NE(other->GetVersionTable()->SearchByVersionId(untouched, kCompareExact)->GetIdxFlags() & kIncomplete, 0);
    ASSERT_TRUE(app.CloseDb().IsSuccess());
}

// No database is opened here: the null arguments have to be refused with an error before either is
// used.
TEST_F(LargeFileValidationTest, MissingJobOrCacheFailsWith1001) {
    IdxTest::TestFSApp app;
    int incomplete = 0;
    KeskError err = app.DoLargeFileValidation(nullptr, nullptr, 1, incomplete);
    EXPECT_EQ(err.GetErrNo(), 1001);
    EXPECT_NE(err.GetText().find("JobInfo or dbCache is invalid."), std::string::npos);
}

}  // namespace
}  // namespace I2
