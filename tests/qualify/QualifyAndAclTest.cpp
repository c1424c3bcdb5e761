// Version validity and qualification by flags and filters, and the ACL checks: the rules on ACL
// entries, the per-version check and the strict checks of the folders above a version.
#include <gtest/gtest.h>

#include <vector>

#include "base/EvDebug.h"
#include "qualify/AclChecks.h"
#include "qualify/ValidityRule.h"
#include "support/BrowseTestSupport.h"
#include "core/VersionFilters.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "support/PlayedIndex.h"

namespace I2 {
namespace {

using IdxTest::FixtureApp;
using IdxTest::IndexFixture;
using IdxTest::RequestBuilder;

// One job with a usable archive file; each case adds one version with its flags.
struct VersionCase {
    // The name becomes the suffix of the generated test's name, so it must be unique and hold only
    // letters, digits or underscores.
    const char* name;
    uint32_t flags;
    uint16_t idxFlags;
    // Applied on top of the filters filled from the request, so a case states only what differs.
    // It may be empty.
    std::function<void(VersionFilters_t&)> filters;
    // Validity and qualification are asked separately and neither implies the other: FakeStubData
    // is invalid yet qualified, HiddenBit7 valid yet not qualified.
    bool valid;
    bool qualified;
};

// The framework finds this overload through the namespace of VersionCase. Without it a failing
// case would be shown as the raw bytes of the struct.
void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }

class VersionFlagsTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionFlagsTest, ValidityAndQualification) {
    const VersionCase& c = GetParam();
    IndexFixture index;
    uint32_t image = index.AddJob(1, 0x2, 100, 110);
    uint32_t afile = index.AddAfile(1, image);
    uint64_t version = index.AddVersion("/x", image, afile, 100, c.flags, c.idxFlags);
    FixtureApp app(index);
    VersionFilters_t filters;
    RequestBuilder builder;
    // The range takes in the job's times of 100 and 110, so a refusal can only come from the flags
    // and filters of the case.
    builder.Times(0, 1000);
    ASSERT_TRUE(app.FillVersionFilters(builder.Get(), filters).IsSuccess());
    // The case's changes must follow FillVersionFilters, which would otherwise set the fields
    // again. The test for an empty function is needed because calling one throws.
    if (c.filters) c.filters(filters);
    VersionTableCursor* cursor = index.View().GetVersionTable()->SearchByVersionId(version, kCompareExact);
    ASSERT_TRUE(cursor->IsOK());
    // Validity is asked of the common rule, while qualification below goes through the application
    // with the requester's access. The request names no user, so access control does not decide
    // these cases.
    EXPECT_EQ(ValidityRule::Common().IsValidVersion(&index.View(), *cursor, filters), c.valid);
    EvDebug logger;
    RequesterAccess access(AclChecker(logger, app.getAppType(), app.getDelimiter()), builder.Get());
    EXPECT_EQ(app.IsVersionQualified(&index.View(), *cursor, filters, access), c.qualified);
}

// Some cases work in pairs. DroppedSkipped changes no filter and is invalid, which shows that the
// filled filters skip dropped versions; DroppedWithAgedData turns that off. With
// includeFailedFiles set, a version that did not fail stays valid but is no longer qualified,
// while index flag 0x100 is enough to qualify it. Erased versions are refused even with both
// hidden and deleted items shown.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionFlagsTest,
    ::testing::Values(
        VersionCase{"Plain", 0, 0, {}, true, true},
        VersionCase{"ErasedNeverShown", 0x20000, 0, [](VersionFilters_t& f) { f.showHidden = f.showDeleted = true; },
                    false, false},
        VersionCase{"FakeStubData", 0, 0x40, {}, false, true},
        VersionCase{"MigratedStubData", 0, 0x80, {}, false, true},
        VersionCase{"PseudoKept", 0x1000, 0, {}, true, true},
        VersionCase{"PseudoSkipped", 0x1000, 0, [](VersionFilters_t& f) { f.skipPseudoVersions = true; }, false,
                    true},
        VersionCase{"FakeSkipped", 0, 0x20, [](VersionFilters_t& f) { f.skipFakeVersions = true; }, false, true},
        VersionCase{"DroppedSkipped", 0x1000000, 0, {}, false, true},
        VersionCase{"DroppedWithAgedData", 0x1000000, 0, [](VersionFilters_t& f) { f.skipDroppedVersions = false; },
                    true, true},
        VersionCase{"FailedHidden", 0x400, 0, {}, false, false},
        VersionCase{"FailedShown", 0x400, 0, [](VersionFilters_t& f) { f.includeFailedFiles = true; }, true, true},
        VersionCase{"NotFailedWithShowFailed", 0, 0, [](VersionFilters_t& f) { f.includeFailedFiles = true; }, true,
                    false},
        VersionCase{"FailedInRangeWithShowFailed", 0, 0x100,
                    [](VersionFilters_t& f) { f.includeFailedFiles = true; }, true, true},
        VersionCase{"HiddenBit7", 0x80, 0, {}, true, false},
        VersionCase{"TroubleshootingShown", 0x80000, 0, [](VersionFilters_t& f) { f.showHidden = true; }, true,
                    true},
        VersionCase{"UserHiddenAllowed", 0x2000 | 0x80, 0,
                    [](VersionFilters_t& f) { f.userHiddenItemsAllowed = true; }, true, true},
        VersionCase{"UserHiddenNotAllowed", 0x2000 | 0x80, 0,
                    [](VersionFilters_t& f) { f.userHiddenItemsAllowed = false; }, true, false},
        VersionCase{"OnlyDeletedRejectsLive", 0, 0, [](VersionFilters_t& f) { f.showOnlyDeleted = true; }, true,
                    false}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// The archive files of one image: a usable one, a failed one and an aged one.
struct ImageAfiles {
    // The tests unpack this struct as [image, good, failed, aged], so the order of the fields
    // matters: swapping two would compile and silently change what is tested.
    uint32_t image;
    uint32_t good;
    uint32_t failed;
    uint32_t aged;
};

ImageAfiles AddImageAfiles(IndexFixture& index) {
    const uint32_t image = index.AddJob(1, 0x2, 100, 110);
    // The members of a braced list are evaluated from left to right, so the archive files are
    // added in a fixed order. The failed mark lies in the index flags and the aged mark in the
    // ordinary flags, hence the different argument positions.
    return {image, index.AddAfile(1, image), index.AddAfile(2, image, 0, kAfileIdxFlagFailed),
            index.AddAfile(3, image, kAfileFlagAged, 0)};
}

TEST(VersionLocationTest, FailedAndAgedLocationsNeedTheirFlags) {
    IndexFixture index;
    const auto [image, good, failed, aged] = AddImageAfiles(index);
    uint64_t onFailed = index.AddVersion("/failed", image, failed, 100);
    uint64_t onAged = index.AddVersion("/aged", image, aged, 100);
    // The version's own archive file is the aged one, and the location row added next gives it a
    // second place in the usable one.
    uint64_t twoPlaces = index.AddVersion("/two", image, aged, 100);
    index.AddLocation(twoPlaces, good);
    FixtureApp app(index);
    VersionFilters_t filters;
    // The set is filled by hand with all three ids, so failed and aged files count as listed and
    // can be refused only for their marks. Its size of 10 must exceed the largest id used.
    filters.afileFilter.validAfiles.reset(10);
    for (uint32_t id : {good, failed, aged}) filters.afileFilter.validAfiles.setId(id);
    auto valid = [&](uint64_t id) {
        VersionTableCursor* cursor = index.View().GetVersionTable()->SearchByVersionId(id, kCompareExact);
        return ValidityRule::Common().IsValidVersion(&index.View(), *cursor, filters);
    };
    EXPECT_FALSE(valid(onFailed));
    EXPECT_FALSE(valid(onAged));
    EXPECT_TRUE(valid(twoPlaces));  // its second location is usable
    filters.failedLocations = true;
    filters.agedLocations = true;
    EXPECT_TRUE(valid(onFailed));
    EXPECT_TRUE(valid(onAged));
    VersionTableCursor* cursor = index.View().GetVersionTable()->SearchByVersionId(twoPlaces, kCompareExact);
    // With the aged id taken out of the set, the version still stands on its location in the good
    // file. Once that id is taken out too, no place is left and erase validity ends, although
    // failedLocations and agedLocations are still set.
    filters.afileFilter.validAfiles.resetId(aged);
    EXPECT_TRUE(app.IsVersionValidForErase(&index.View(), *cursor, filters));  // the aged place does not count
    filters.afileFilter.validAfiles.resetId(good);
    EXPECT_FALSE(app.IsVersionValidForErase(&index.View(), *cursor, filters));
}

// An archive file of image with the given id, as an index that has made many holds them.
uint32_t AddAfileWithId(IndexFixture& index, uint32_t id, uint32_t image, uint32_t flags = 0) {
    // The record is written straight to the table because the test has to choose the id itself.
    // The caller must pick one not yet in use, since the add is expected to report a new record.
    ArchiveFileTable* table = index.Common().GetArchiveFileTable();
    ArchiveFileTableCursor* record = table->NewRecord();
    record->SetAfileId(id);
    record->SetAfileNumber(id);
    record->SetOrbinNumber(2);
    record->SetImageId(image);
    record->SetFlags(flags);
    EXPECT_EQ(table->AddRecord(), kAddRecordAdded);
    return id;
}

// Both flag words are overwritten, not merged, so passing 0 clears an earlier mark. A failed
// ASSERT here leaves only this helper, not the test that called it.
void SetAfileMarks(IndexFixture& index, uint32_t afile, uint32_t flags, uint16_t idxFlags) {
    ArchiveFileTableCursor* cursor = index.Common().GetArchiveFileTable()->SearchByAfileId(afile, kCompareExact);
    ASSERT_TRUE(cursor->IsOK());
    cursor->SetFlags(flags);
    cursor->SetIdxFlags(idxFlags);
    ASSERT_EQ(cursor->UpdateRecord(), 0);
}

// The validity of each version, in order.
std::vector<bool> ValidityOf(IndexFixture& index, const std::vector<uint64_t>& versions,
                             VersionFilters_t& filters) {
    // Each version is looked up again and judged on its own, and the answers keep the order of the
    // ids, so they can be compared with a literal list position by position.
    std::vector<bool> valid;
    for (const uint64_t id : versions) {
        VersionTableCursor* cursor = index.View().GetVersionTable()->SearchByVersionId(id, kCompareExact);
        valid.push_back(ValidityRule::Common().IsValidVersion(&index.View(), *cursor, filters));
    }
    return valid;
}

// Under a read snapshot the view keeps the state of each archive file it met, by id, and answers
// every version as the plain reads do: a version whose own archive file does not make it valid is
// still valid by a location row of its own, and another version of the same archive file without
// one is not. Ids far apart, past the ones kept side by side, or of no archive file at all are kept
// as exactly; and an archive file failed or aged between two snapshots is seen by the second.
TEST(VersionLocationTest, ArchiveFileStatesKeptUnderASnapshotAnswerEachVersionAsAlone) {
    IndexFixture index;
    const auto [image, good, failed, aged] = AddImageAfiles(index);
    // This archive file is usable but is not entered in the filters below, so its version must
    // stay invalid in every case.
    const uint32_t unlisted = index.AddAfile(4, image);
    // Large ids that share their low bits with the small ones of other states.
    const uint32_t far = AddAfileWithId(index, (1u << 16) + aged, image);
    // The id is 1048576 plus that of the aged file, but the file itself is usable. States kept by
    // the low bits alone would answer this version as aged.
    const uint32_t beyond = AddAfileWithId(index, (1u << 20) + aged, image);
    // The reverse of the one before: the low bits are those of the usable file, while the file
    // itself is aged.
    const uint32_t beyondAged = AddAfileWithId(index, (1u << 20) + good, image, kAfileFlagAged);
    // No record is made under this id. It is still entered in the filters, so a version on it is
    // refused for want of an archive file and not because the id is unlisted.
    const uint32_t missing = (1u << 20) + failed + (1u << 24);
    // The expected lists below go by position: 0 good, 1 aged1, 2 agedMoved, 3 aged2, 4 failed1, 5
    // failedMoved, 6 unlisted, 7 good2, 8 far, 9 beyond, 10 beyondAged, 11 missing, 12
    // missingMoved. A version added in the middle shifts them all.
    const std::vector<uint64_t> versions = {
        index.AddVersion("/good", image, good, 100),         index.AddVersion("/aged1", image, aged, 100),
        index.AddVersion("/agedMoved", image, aged, 100),    index.AddVersion("/aged2", image, aged, 100),
        index.AddVersion("/failed1", image, failed, 100),    index.AddVersion("/failedMoved", image, failed, 100),
        index.AddVersion("/unlisted", image, unlisted, 100), index.AddVersion("/good2", image, good, 100),
        index.AddVersion("/far", image, far, 100),           index.AddVersion("/beyond", image, beyond, 100),
        index.AddVersion("/beyondAged", image, beyondAged, 100),
        index.AddVersion("/missing", image, missing, 100),   index.AddVersion("/missingMoved", image, missing, 100),
    };
    // Positions 2, 5 and 12 get a second place in a usable file. Each shares its own archive file
    // with a version that has none, so an answer kept for the file must not be reused as the
    // answer for the version.
    index.AddLocation(versions[2], good);
    index.AddLocation(versions[5], good);
    index.AddLocation(versions[12], beyond);
    VersionFilters_t filters;
    // The set must reach the largest id, so its size is that id plus one, computed in 64 bits so
    // that the addition cannot wrap.
    filters.afileFilter.validAfiles.reset(static_cast<uint64_t>(missing) + 1);
    for (uint32_t id : {good, failed, aged, far, beyond, beyondAged, missing}) filters.afileFilter.validAfiles.setId(id);
    struct Case {
        const char* name;
        bool failedLocations;
        bool agedLocations;
        std::vector<bool> valid;  // of each version, in order
    };
    // Accepting failed locations changes only position 4 to valid; accepting aged ones changes
    // positions 1, 3 and 10. Unlisted and missing stay invalid throughout, and the three versions
    // with a second place stay valid throughout.
    const Case cases[] = {
        {"Plain", false, false, {true, false, true, false, false, true, false, true, true, true, false, false, true}},
        {"FailedAccepted", true, false, {true, false, true, false, true, true, false, true, true, true, false, false, true}},
        {"AgedAccepted", false, true, {true, true, true, true, false, true, false, true, true, true, true, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        filters.failedLocations = c.failedLocations;
        filters.agedLocations = c.agedLocations;
        // This pass runs before the snapshot is opened and gives the plain answer that the two
        // passes under it must repeat.
        EXPECT_EQ(ValidityOf(index, versions, filters), c.valid);
        // The snapshot ends with the loop body, so each case starts with a new one and no state
        // kept under the previous filters is carried over.
        IndexReadSnapshot snapshot(index.View().GetStoreShared());
        // Twice over: the second pass answers from the states the first kept.
        EXPECT_EQ(ValidityOf(index, versions, filters), c.valid);
        EXPECT_EQ(ValidityOf(index, versions, filters), c.valid);
    }

    // The last case left agedLocations on. Both are switched off so that the new marks alone
    // decide the answers.
    filters.failedLocations = false;
    filters.agedLocations = false;
    // The marks are turned round while no snapshot is open: good and beyond become failed, far
    // becomes aged, and beyondAged loses its mark. States kept from an earlier snapshot would give
    // the old answers.
    SetAfileMarks(index, good, 0, kAfileIdxFlagFailed);
    SetAfileMarks(index, far, kAfileFlagAged, 0);
    SetAfileMarks(index, beyond, 0, kAfileIdxFlagFailed);
    SetAfileMarks(index, beyondAged, 0, 0);
    IndexReadSnapshot snapshot(index.View().GetStoreShared());
    // Only position 10, beyondAged, is valid now. The moved versions fail as well, because their
    // second places were in good and beyond, which have just been marked failed.
    EXPECT_EQ(ValidityOf(index, versions, filters),
              (std::vector<bool>{false, false, false, false, false, false, false, false, false, false, true, false,
                                 false}));
}

TEST(VersionLocationTest, ExtentOfUnknownVersionIsInvalid) {
    IndexFixture index;
    VersionFilters_t filters;
    FSExtentTable* table = index.View().GetFSExtentTable();
    FSExtentTableCursor* extent = table->NewRecord();
    // No version 42 is ever added, so the row points at nothing in the version table.
    extent->SetVersionId(42);
    extent->SetAfileId(1);
    ASSERT_EQ(table->AddRecord(), kAddRecordAdded);
    // Searching downwards from the largest time finds the newest extent row of the version,
    // whatever its backup time is.
    FSExtentTableCursor* found = table->SearchByVersionIdBackupTime(42, UINT64_MAX, kCompareNextDown);
    // The row must really have been found; otherwise the refusal below could come from an empty
    // cursor instead of the missing version.
    ASSERT_TRUE(found->IsOK());
    EXPECT_FALSE(ValidityRule::Common().IsValidVersion(&index.View(), *found, filters));
}

// ---- ACL rules.

struct RuleCase {
    const char* name;
    // Entries are kept by ACL id, each with its permission text and its type, 'A' to allow and 'D'
    // to deny. The text is read from the left: "100" answers mask 1, "001" answers mask 4, and
    // "101" both.
    ACLEntries entries;
    // The ids the requester holds. Their order matters only to the ordered rules, which go through
    // them in this sequence.
    std::vector<uint32_t> allowed;
    uint64_t appType;
    // Expected of ApplyACLRules, which takes no mask: "001" passes it although the ordered check
    // for mask 1 refuses the same entry.
    bool unordered;
    bool read;  // ordered, mask 1
    bool execute;  // ordered, mask 4
    bool both;  // ordered, mask 5
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

class AclRulesTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(AclRulesTest, Verdicts) {
    const RuleCase& c = GetParam();
    EvDebug logger;
    AclChecker checker(logger, c.appType, '/');
    // One checker answers all four questions, so a case shows side by side where the unordered and
    // ordered rules part. Mask 5 is 1 and 4 together and needs both, so ReadOnly and ExecuteOnly
    // fail it.
    EXPECT_EQ(checker.ApplyACLRules(c.entries, c.allowed), c.unordered);
    EXPECT_EQ(checker.ApplyACLRulesOrderedWithMask(c.entries, c.allowed, 1), c.read);
    EXPECT_EQ(checker.ApplyACLRulesOrderedWithMask(c.entries, c.allowed, 4), c.execute);
    EXPECT_EQ(checker.ApplyACLRulesOrderedWithMask(c.entries, c.allowed, 5), c.both);
}

// AllowThenDeny and DenyThenAllow hold the same entries and differ only in the order of ids: with
// {1, 2} the allowing entry is met first and the ordered rules pass, with {2, 1} the denying one
// wins. The unordered rules refuse both. An application type of 63 disregards the deny entry with
// text "000", which otherwise makes the unordered check fail. Having no matching entry means
// refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, AclRulesTest,
    ::testing::Values(
        RuleCase{"ReadAndExecute", {{1, {"101", 'A'}}}, {1}, 0, true, true, true, true},
        RuleCase{"ReadOnly", {{1, {"100", 'A'}}}, {1}, 0, true, true, false, false},
        RuleCase{"ExecuteOnly", {{1, {"001", 'A'}}}, {1}, 0, true, false, true, false},
        RuleCase{"OlderMask", {{1, {"1111", 'A'}}}, {1}, 0, true, false, false, false},
        RuleCase{"AllowThenDeny", {{1, {"101", 'A'}}, {2, {"101", 'D'}}}, {1, 2}, 0, false, true, true, true},
        RuleCase{"DenyThenAllow", {{1, {"101", 'A'}}, {2, {"101", 'D'}}}, {2, 1}, 0, false, false, false, false},
        RuleCase{"EveryoneDenyIgnoredForType63", {{1, {"101", 'A'}}, {9, {"000", 'D'}}}, {1, 9}, 63, true, true,
                 true, true},
        RuleCase{"EveryoneDenyCountsForOthers", {{1, {"101", 'A'}}, {9, {"000", 'D'}}}, {1, 9}, 0, false, true,
                 true, true},
        RuleCase{"NoEntryForAnyId", {{5, {"101", 'A'}}}, {1, 2}, 0, false, false, false, false},
        RuleCase{"OtherTypeCountsAsAbsent", {{1, {"101", 'X'}}}, {1}, 0, false, false, false, false},
        RuleCase{"Empty", {}, {1}, 0, false, false, false, false}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(AclSecurityTextTest, MalformedTextIsAnError) {
    ACLEntries entries;
    // Entries are written id:type:permissions and separated by semicolons. A negative id is
    // accepted.
    EXPECT_TRUE(DeNormalizeSecurityInfoIntoAllowedDeniedList("7:A:101;-3:D:000", entries).IsSuccess());
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[-3].type, 'D');
    // The texts break one rule each: too few fields, an id that is not a number, an empty id, a
    // type of more than one letter, and an id too large for 32 bits.
    for (const char* bad : {"7:A", "x:A:101", ":A:101", "7:AB:101", "99999999999:A:1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(DeNormalizeSecurityInfoIntoAllowedDeniedList(bad, entries).GetErrNo(), 22);
        // The first bad text meets the two entries parsed above, so this also shows that a failed
        // parse empties the list and leaves no old permissions behind.
        EXPECT_TRUE(entries.empty());
    }
}

// A tree /a/b/file with security on each; the user holds ids `user` and `everyone`.
class AclIndexTest : public ::testing::Test {
protected:
    // The ACL ids are handed out by the index for each SID, so the tests build their security text
    // from user and other and do not write the numbers themselves.
    void SetUp() override {
        user = index.AclId("S-1-5-21-1");
        other = index.AclId("S-1-5-21-2");
        image = index.AddJob(1, 0x2, 100, 110);
        afile = index.AddAfile(1, image);
    }
    uint64_t Add(const std::string& path, const std::string& security, bool folder = false) {
        // An empty security text gives a version with no metadata at all, which is a different
        // case from metadata with an unreadable text.
        return index.AddVersion(path, image, afile, 100, 0, 0,
                                security.empty() ? std::string() : IndexFixture::SecurityMetadata(security), folder);
    }
    VersionTableCursor& Cursor(uint64_t version) {
        return *index.View().GetVersionTable()->SearchByVersionId(version, kCompareExact);
    }
    VersionFilters_t Filters() {
        FixtureApp app(index);
        VersionFilters_t filters;
        RequestBuilder builder;
        builder.Times(0, 1000);
        EXPECT_TRUE(app.FillVersionFilters(builder.Get(), filters).IsSuccess());
        // The request names no user, so the requester's ids are set by hand. This must come after
        // FillVersionFilters, which fills the same structure.
        filters.allowedAclIds = {user};
        return filters;
    }

    IndexFixture index;
    uint32_t user = 0, other = 0, image = 0, afile = 0;
};

TEST_F(AclIndexTest, QualificationAppliesTheUnorderedRules) {
    const std::string allowUser = std::to_string(user) + ":A:100";
    uint64_t allowed = Add("/allowed", allowUser);
    // The same id is both allowed and denied. The unordered rules refuse it, although the allowing
    // entry is written first.
    uint64_t deniedToUser = Add("/denied", allowUser + ";" + std::to_string(user) + ":D:000");
    uint64_t forOther = Add("/other", std::to_string(other) + ":A:111");
    uint64_t noSecurity = Add("/none", "");
    uint64_t fakeNoSecurity = index.AddVersion("/fake", image, afile, 100, 0, 0x20);
    // The text cannot be split into id, type and permissions. A version whose security cannot be
    // read is refused, not shown.
    uint64_t badText = Add("/bad", "garbage");
    FixtureApp app(index);
    VersionFilters_t filters = Filters();
    EvDebug logger;
    RequestBuilder plain;
    RequestBuilder strict;
    strict.StrictAcl(1);
    RequesterAccess plainAccess(AclChecker(logger, app.getAppType(), app.getDelimiter()), plain.Get());
    RequesterAccess strictAccess(AclChecker(logger, app.getAppType(), app.getDelimiter()), strict.Get());
    // The lambda below captures this pointer by reference, so assigning another access switches
    // the checks it makes without a second lambda.
    RequesterAccess* access = &plainAccess;
    auto qualified = [&](uint64_t v) { return app.IsVersionQualified(&index.View(), Cursor(v), filters, *access); };
    EXPECT_TRUE(qualified(allowed));
    EXPECT_FALSE(qualified(deniedToUser));
    EXPECT_FALSE(qualified(forOther));
    EXPECT_FALSE(qualified(noSecurity));
    EXPECT_TRUE(qualified(fakeNoSecurity));  // fake versions are never checked
    EXPECT_FALSE(qualified(badText));
    // Strict checking adds the checks of the folders above; it never admits what the version's own
    // security refuses.
    access = &strictAccess;
    EXPECT_FALSE(qualified(forOther));
    EXPECT_FALSE(qualified(deniedToUser));
    access = &plainAccess;
    // An empty list of ids turns the check off altogether, which is why the version without
    // security, refused above, now qualifies.
    filters.allowedAclIds.clear();
    EXPECT_TRUE(qualified(noSecurity));
}

// Folders of an index built by playback, each with its security text naming the user's SID; the
// user's ACL ids come from its user access as for any request.
TEST(PlayedAclTest, StrictChecksWalkTheFoldersAbove) {
    // "001" answers mask 4 alone and "101" masks 1 and 4, so the first lets the user pass through
    // a folder and the second also lets its contents be listed.
    const std::string traverse = "S-1-5-21-1:A:001";
    const std::string readTraverse = "S-1-5-21-1:A:101";
    auto folder = [](const std::string& path, const std::string& security) {
        IdxTest::PlayedItem item;
        item.path = path;
        item.folder = true;
        item.securityText = security;
        return item;
    };
    // The files carry no security text, so the verdicts below come from the folders above them
    // alone.
    IdxTest::PlayedItem inB;
    inB.path = "/a/b/f";
    IdxTest::PlayedItem inC;
    inC.path = "/a/c/g";
    IdxTest::PlayedJob job;
    // /a/c grants traversal only: its files may not be listed below a browse of /a. "/" is the
    // index's own, above the tree: it denies no one.
    job.items = {folder("/a", traverse), folder("/a/b", readTraverse), folder("/a/c", traverse), inB, inC};
    IdxTest::PlayedIndex index;
    KeskError err = index.Play(job);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    ASSERT_NE(index.Common(), nullptr);
    FSView* view = index.View();
    ASSERT_NE(view, nullptr);
    // Finds the newest version of the path: the node is looked up first, then the search goes down
    // from the largest time.
    auto cursor = [&](const std::string& path) {
        return view->GetVersionTable()->SearchByNodeOrderBy(view->PathExists(path), UINT64_MAX, kCompareNextDown);
    };
    VersionFilters_t filters;
    RequestBuilder request;
    // The SID given here is the one in the folders' texts, so FillVersionFilters resolves it to
    // ids that match their entries.
    request.Times(0, 0xFFFFFFFFll).UserAccess("S-1-5-21-1").StrictAcl(1);
    ASSERT_TRUE(index.App().FillVersionFilters(request.Get(), filters).IsSuccess());
    EvDebug logger;
    AclChecker checker(logger, 0, '/');

    RequestBuilder browseB;
    browseB.OpType(0).Path("/a/b");
    VerifyACLCache cache(0);
    // The start nodes must be in the cache before parents are checked, because folders on the
    // browsed path are judged more mildly: /a grants only traversal and still passes on the way to
    // /a/b.
    ASSERT_TRUE(checker.PopulateStartNodes(browseB.Get(), view, cache).IsSuccess());
    EXPECT_EQ(cache.m_startNodes.size(), 2u);  // /a/b and /a, never the root
    EXPECT_TRUE(checker.VerifyACLParentPath(browseB.Get(), view, filters, cache));
    // The verdict comes back through this variable, apart from the error: a refused version is a
    // successful call that leaves it false.
    bool passed = false;
    ASSERT_TRUE(checker.VerifyACLofParentsCachedSaveContext(*cursor("/a/b/f"), view, filters, cache, passed)
                    .IsSuccess());
    EXPECT_TRUE(passed);

    // A find below /a: /a/c is not on the browsed path, so it must grant read and traversal.
    RequestBuilder findA;
    // For a find, the last part of the path is not a start folder, and /a/x does not even exist,
    // so only /a is collected.
    findA.OpType(1).Path("/a/x");
    VerifyACLCache findCache(0);
    ASSERT_TRUE(checker.PopulateStartNodes(findA.Get(), view, findCache).IsSuccess());
    EXPECT_EQ(findCache.m_startNodes.size(), 1u);  // only /a
    ASSERT_TRUE(checker.VerifyACLofParentsCachedSaveContext(*cursor("/a/c/g"), view, filters, findCache, passed)
                    .IsSuccess());
    EXPECT_FALSE(passed);
    // The same cache is used after the refusal, so this also shows that the verdict on /a/c is not
    // applied to /a/b, which grants both permissions.
    ASSERT_TRUE(checker.VerifyACLofParentsCachedSaveContext(*cursor("/a/b/f"), view, filters, findCache, passed)
                    .IsSuccess());
    EXPECT_TRUE(passed);

    RequestBuilder missing;
    missing.OpType(0).Path("/nowhere");
    EXPECT_FALSE(checker.VerifyACLParentPath(missing.Get(), view, filters, cache));
    RequestBuilder wildcard;
    // The folder is missing here as well, but a path with a wildcard passes this check, while the
    // plain path above is refused.
    wildcard.OpType(0).Path("/nowhere/**");
    EXPECT_TRUE(checker.VerifyACLParentPath(wildcard.Get(), view, filters, cache));
}

}  // namespace
}  // namespace I2
