// The version filters of a request on a fixture index of seven jobs: which archive files and
// images are valid for which request, and which version of a file a browse sees at each time.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/ConfigLoader.h"
#include "base/EvDebug.h"
#include "base/KESKGlobalParam.h"
#include "qualify/AclChecks.h"
#include "qualify/ValidityRule.h"
#include "support/BrowseTestSupport.h"
#include "core/ConfigKeys.h"
#include "core/ValidityParam.h"
#include "core/VersionFilters.h"
#include "core/IdxUnixFSApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "indexdb/CommonView.h"
#include "results/SessionCache.h"
#include "support/ActionLogFixture.h"
#include "support/IndexHome.h"
#include "support/PlayedIndex.h"

namespace I2 {
namespace {

using IdxTest::FixtureApp;
using IdxTest::IndexFixture;
using IdxTest::RequestBuilder;
using Opt = databrowse::BrowseOptions;

const std::string kGuidText(32, 'a');  // subclient GUID text; its bytes are 0xaa
// The same GUID in binary: 32 hex digits pack into 16 bytes. The test uses this form to look up a
// subclient in the image filter's job map.
const std::string kGuidBytes(16, '\xaa');

// Jobs 1..6 ended at 110, 210, ..., 610; job 2's archive file failed, job 4's aged, job 7 still
// runs. /f.txt changed in jobs 1, 3 and 5 and was deleted in job 6.
class FixtureIndex : public ::testing::Test {
protected:
    // Builds the seven jobs in order, because each archive file needs the id of its job's image
    // and each version needs both ids. The id arrays are indexed by job number, so slot 0 stays
    // unused.
    void SetUp() override {
        for (uint32_t job = 1; job <= 7; ++job) {
            // Job 3 runs from 300 to 310, for example. Job 7 gets end time 0, which stands for a
            // job that has not ended, so the filters must leave it out whatever the to-time.
            uint32_t end = job == 7 ? 0 : job * 100 + 10;
            images[job] = index.AddJob(job, job == 1 ? 0x2 : 0x4, job * 100, end, kGuidText);
            // The two marks live in separate flag words: the aged mark of job 4 goes into the
            // archive file flags, the failure mark of job 2 into the index flags. Each is lifted
            // by its own request options, so the cases can test them apart.
            uint32_t flags = job == 4 ? 0x2000 : 0;
            uint16_t idxFlags = job == 2 ? 0x2 : 0;
            afiles[job] = index.AddAfile(1000 + job, images[job], flags, idxFlags);
        }
        fileVersions[1] = index.AddVersion("/f.txt", images[1], afiles[1], 100);
        fileVersions[3] = index.AddVersion("/f.txt", images[3], afiles[3], 300);
        fileVersions[5] = index.AddVersion("/f.txt", images[5], afiles[5], 500);
        // The deletion adds no version of its own, so fileVersions[6] stays 0. From job 6 on, the
        // newest version of /f.txt is still the one of job 5, now seen as deleted.
        index.Delete("/f.txt", images[6]);
    }
    // Overrides are set through static calls and so outlast the test that made them. Without this
    // step a case that turns on SHOW_AGED_DATA would change the result of the cases that run after
    // it.
    void TearDown() override {
        Utils::ConfigLoader::ClearOverrides();
        KESKGlobalParam::ClearOverrides();
    }

    // Fills fresh filters for the request and turns the admitted archive file ids back into job
    // numbers, so that a case can state its result as a set such as {1, 3}. The fill's error goes
    // out through the optional pointer, and the set is built even when the fill failed, so callers
    // should check both.
    std::set<uint64_t> ValidJobs(databrowse::BrowseRequest& request, KeskError* error = nullptr) {
        FixtureApp app(index);
        VersionFilters_t filters;
        KeskError err = app.FillVersionFilters(request, filters);
        if (error) *error = err;
        std::set<uint64_t> jobs;
        for (uint32_t job = 1; job <= 7; ++job) {
            if (filters.afileFilter.validAfiles.isIdSet(afiles[job])) jobs.insert(job);
        }
        return jobs;
    }

    // GoogleTest makes a new fixture object for each test, so each test starts from its own index
    // and may add jobs, SIDs or versions without touching the others.
    IndexFixture index;
    // Eight slots let job numbers 1 to 7 serve as indexes directly. In fileVersions, jobs that
    // wrote no version of /f.txt keep 0, the same value SeenAt gives for nothing seen.
    uint32_t images[8] = {};
    uint32_t afiles[8] = {};
    uint64_t fileVersions[8] = {};
};

// One row of the table below: a change to the request, an optional change to the global settings,
// and the jobs whose archive files must come out valid.
struct ValidityCase {
    const char* name;
    std::function<void(RequestBuilder&)> request;
    std::function<void()> settings;
    std::set<uint64_t> jobs;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures; without
// it the struct would be shown as raw bytes.
void PrintTo(const ValidityCase& c, std::ostream* out) { *out << c.name; }

class ValidAfilesTest : public FixtureIndex, public ::testing::WithParamInterface<ValidityCase> {};

TEST_P(ValidAfilesTest, AdmitsTheArchiveFilesOfTheRequest) {
    const ValidityCase& c = GetParam();
    // Most rows give {} here, which makes an empty std::function, and calling one throws
    // std::bad_function_call.
    if (c.settings) c.settings();
    RequestBuilder builder;
    // The wide default range comes before the case's own changes, so a row that calls Times again
    // replaces it.
    builder.Times(0, 10000);
    c.request(builder);
    KeskError err;
    // The call also fills err, so it has to come before the success check. An unexpected set is
    // reported together with the error text that may explain it.
    EXPECT_EQ(ValidJobs(builder.Get(), &err), c.jobs);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
}

// Kept as functions and not run here: static initialisation would set the override once, and the
// first TearDown would clear it before the rows that need it.
auto SetShowAged = [] { KESKGlobalParam::SetOverride("SHOW_AGED_DATA", 1); };
// The value is compared with the subclient number of the request. It is 7 because the cross-cycle
// rows pass subclient number 7, while the row with number 9 and no override keeps its cycle time.
auto SetCrossCycle = [] { Utils::ConfigLoader::SetOverride("SYNTHFULL_CROSS_CYCLE", 7); };

// A job passes when it has ended within the range and its archive file is neither failed nor aged,
// unless an option lifts that. With to-time 350, jobs 1, 2 and 3 have ended (110, 210, 310) and
// job 2 failed, which leaves {1, 3}. A cycle time of 300 drops job 1 in the same way as a
// from-time of 300. The job filter intersects with the time range: job 3 with to-time 200 leaves
// nothing. The last argument turns the names into test names, so they must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidAfilesTest,
    ::testing::Values(
        ValidityCase{"EndedJobsOnlyWithoutFailedOrAged", [](RequestBuilder&) {}, {}, {1, 3, 5, 6}},
        ValidityCase{"NoTimeRangeSeesEveryEndedJob", [](RequestBuilder& r) { r.Times(0, 0); }, {}, {1, 3, 5, 6}},
        ValidityCase{"ToTimeCutsLaterJobs", [](RequestBuilder& r) { r.Times(0, 350); }, {}, {1, 3}},
        // Times are taken whole: 2^32 + 350 is no earlier than 350, a time before 1970 no bound.
        ValidityCase{"ToTimePast32BitsSeesEveryEndedJob", [](RequestBuilder& r) { r.Times(0, (int64_t{1} << 32) + 350); },
                     {}, {1, 3, 5, 6}},
        ValidityCase{"ToTimeBefore1970SeesNoJob", [](RequestBuilder& r) { r.Times(0, -1); }, {}, {}},
        ValidityCase{"FromTimeBefore1970IsNoBound", [](RequestBuilder& r) { r.Times(-5, 350); }, {}, {1, 3}},
        ValidityCase{"FromTimeCutsEarlierJobs", [](RequestBuilder& r) { r.Times(300, 10000); }, {}, {3, 5, 6}},
        ValidityCase{"Option74AdmitsFailed", [](RequestBuilder& r) { r.Option(Opt::kFailedLocations, 1); }, {},
                     {1, 2, 3, 5, 6}},
        ValidityCase{"Option42WithoutShowAgedData", [](RequestBuilder& r) { r.Option(Opt::kAged, 1); }, {},
                     {1, 3, 5, 6}},
        ValidityCase{"Option42WithShowAgedData", [](RequestBuilder& r) { r.Option(Opt::kAged, 1); },
                     SetShowAged, {1, 3, 4, 5, 6}},
        ValidityCase{"ShowAgedDataWithoutOption42", [](RequestBuilder&) {}, SetShowAged, {1, 3, 5, 6}},
        ValidityCase{"SyntheticFullNeverAdmitsAged",
                     [](RequestBuilder& r) {
                         // Option 82 alone admits job 4, and so does the aged option with
                         // SHOW_AGED_DATA on. All of these are set here, so job 4 can be missing
                         // only because the synthetic full option outweighs them.
                         r.Option(Opt::kAged, 1).Option(Opt::kSynthFull, 1).Option(Opt::kOption82, 1);
                     },
                     SetShowAged, {1, 3, 5, 6}},
        ValidityCase{"Option82AdmitsAged", [](RequestBuilder& r) { r.Option(Opt::kOption82, 1); }, {}, {1, 3, 4, 5, 6}},
        ValidityCase{"CycleTimeOfSubclient", [](RequestBuilder& r) { r.Subclient(kGuidText, 300, 0); }, {},
                     {1, 3, 5, 6}},  // subclient id 0 equals cross 0: its cycle time is dropped
        ValidityCase{"CycleTimeOfNumberedSubclient", [](RequestBuilder& r) { r.Subclient(kGuidText, 300, 9); }, {},
                     {3, 5, 6}},
        ValidityCase{"CrossCycleKeyOffKeepsCycle",
                     [](RequestBuilder& r) { r.Option(Opt::kSynthFull, 1).Subclient(kGuidText, 300, 7); }, {},
                     {3, 5, 6}},
        ValidityCase{"CrossCycleKeyOnCrossesCycle",
                     [](RequestBuilder& r) { r.Option(Opt::kSynthFull, 1).Subclient(kGuidText, 300, 7); },
                     SetCrossCycle, {1, 3, 5, 6}},
        ValidityCase{"CrossCycleNotForReferenceCopySyntheticFull",
                     [](RequestBuilder& r) {
                         // Differs from the row before it by the reference copy option alone. That
                         // is enough to keep the cycle time, so job 1 drops out again although the
                         // key is on.
                         r.Option(Opt::kSynthFull, 1).Option(Opt::kReferenceCopySynthFull, 1);
                         r.Subclient(kGuidText, 300, 7);
                     },
                     SetCrossCycle, {3, 5, 6}},
        ValidityCase{"CrossCycleNotForOtherRequests", [](RequestBuilder& r) { r.Subclient(kGuidText, 300, 7); },
                     SetCrossCycle, {3, 5, 6}},
        ValidityCase{"JobFilter", [](RequestBuilder& r) { r.Job(3, 2); }, {}, {3}},
        ValidityCase{"JobFilterOutsideTheTimeFrameStillApplies",
                     [](RequestBuilder& r) { r.Times(0, 200).Job(3, 2); }, {}, {}},
        ValidityCase{"JobFilterSkippedByOption5", [](RequestBuilder& r) { r.Job(3, 2).Option(Opt::kOption5, 1); }, {},
                     {1, 3, 5, 6}}),
    [](const ::testing::TestParamInfo<ValidityCase>& info) { return std::string(info.param.name); });

TEST_F(FixtureIndex, ValidImagesAreThoseOfValidArchiveFiles) {
    FixtureApp app(index);
    VersionFilters_t filters(true);
    RequestBuilder builder;
    builder.Times(0, 350);
    ASSERT_TRUE(app.FillVersionFilters(builder.Get(), filters).IsSuccess());
    // The joined text is compared whole, so it also proves that no further image is admitted. Job
    // 2's image ended by 350 too, but its single archive file failed, so the image must be absent.
    EXPECT_EQ(filters.imageFilter.validImages.getValidIds(","), std::to_string(images[1]) + "," +
                                                                   std::to_string(images[3]));
    EXPECT_FALSE(filters.showDeleted);  // the fill starts from reset filters
    EXPECT_TRUE(filters.skipDroppedVersions);
    // The jobs share one subclient GUID, so the map has one entry for them, and it names the
    // latest valid job: by 350 that is job 3, ended at 310, since job 4 ended at 410.
    EXPECT_EQ(filters.imageFilter.jobs[BinGuidStr_t(kGuidBytes.data())].jobId, 3u);
}

TEST_F(FixtureIndex, NoValidArchiveFileAdmitsNone) {
    FixtureApp app(index);
    VersionFilters_t filters;
    RequestBuilder builder;
    // Job 1 is the first to end, at 110, so at 50 no job qualifies.
    builder.Times(0, 50);
    ASSERT_TRUE(app.FillVersionFilters(builder.Get(), filters).IsSuccess());
    // An empty set of valid ids must mean that nothing is admitted. If it were read as "no
    // filter", a browse before the first backup would show the files of later jobs.
    for (uint32_t job = 1; job <= 7; ++job) EXPECT_FALSE(filters.afileFilter.validAfiles.isIdSet(afiles[job]));
    EXPECT_FALSE(filters.imageFilter.validImages.isIdSet(images[1]));
}

// An application with no database open, as a browse worker makes one: the filters come from the
// database the request names, opened for the call.
TEST(VersionFiltersOfADatabaseOnDisk, TheRequestsDatabaseIsOpenedWithItsCommonView) {
    // Declared first, so it is destroyed last, after both applications that work on the database.
    IdxTest::IndexHome home("version-filters-on-disk");
    uint32_t afile = 0;
    {
        // The writer lives in its own scope and closes its database, so the browser below starts
        // with none open and has to find the database through the request.
        IdxUnixFSApp writer;
        // The backup set and database name are the ones the request builder puts into a request by
        // default, so the browse below names this database without a call to Database.
        ASSERT_TRUE(writer.CreateDb(IdxTest::kRequestBackupSet, IdxTest::kRequestDbName).IsSuccess());
        CommonView* common = nullptr;
        ASSERT_TRUE(writer.OpenCommonView(common).IsSuccess());
        uint32_t image = 0;
        ASSERT_TRUE(common->GetOrCreateImage(1, 0, 0x2, 100, kGuidText, image).IsSuccess());
        ImageTableCursor* row = common->GetImageTable()->SearchByImageId(image, kCompareExact);
        // A new image has no end time and would count as a running job, like job 7 of the fixture.
        // Ending it at 110 puts it inside the request's range of 0 to 10000.
        row->SetEndTime(110);
        // Setting the field is not enough, the record has to be updated as well; the call returns
        // 0 on success.
        ASSERT_EQ(row->UpdateRecord(), 0);
        ASSERT_TRUE(common->GetOrCreateAfileId(1001, 0, image, afile).IsSuccess());
        ASSERT_TRUE(writer.CloseDb().IsSuccess());
    }
    IdxUnixFSApp browser;
    VersionFilters_t filters;
    RequestBuilder builder;
    builder.Times(0, 10000);
    KeskError err = browser.FillVersionFilters(builder.Get(), filters);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_TRUE(filters.afileFilter.validAfiles.isIdSet(afile));
    EXPECT_EQ(browser.GetOpenDbViews().size(), 0u) << "the database opened for the call is closed again";
    // The manager is a single instance for the process. Resetting it keeps the state of this
    // database out of the tests that follow.
    IdxCTreeDbManager::Instance()->Reset();
}

TEST_F(FixtureIndex, CopyPrecedenceWithoutArchiveManagerFails) {
    FixtureApp app(index);
    VersionFilters_t filters;
    RequestBuilder builder;
    builder.Times(0, 10000);
    // The edit call gives access to the nested message inside the builder's own request, so the
    // setting is still there when Get is called again for the fill.
    builder.Get()
        .edit(databrowse::BrowseRequest::kAdvancedConfig)
        .set(databrowse::BrowseAdvancedConfig::kCopyPrecedence, 2);
    KeskError err = app.FillVersionFilters(builder.Get(), filters);
    // The fixture application has no archive manager to ask for the files of copy 2. The fill must
    // then report an error that names the copy, not fall back to the files of the index.
    EXPECT_EQ(err.GetErrNo(), 22);
    EXPECT_NE(err.GetText().find("Failed to get Archive files for copy precedence [2]"), std::string::npos);
}

// No requester goes unchecked: one whose SIDs the index does not know may see what everyone may
// see, and everyone's place is last whether or not the index knows its SID, so that the rule of
// application type 63 (a deny of the last id is ignored) never ignores a deny of the requester's own.
TEST_F(FixtureIndex, EveryRequesterIsCheckedAndEveryoneHoldsTheLastPlace) {
    // Runs a fill with a fresh application and fresh filters and returns the ACL ids the requester
    // was given. It uses EXPECT because an ASSERT returns without a value, which does not compile
    // in a lambda that returns one.
    auto idsOf = [&](const std::string& userAccess) {
        FixtureApp app(index);
        VersionFilters_t filters;
        RequestBuilder builder;
        builder.Times(0, 10000).UserAccess(userAccess);
        EXPECT_TRUE(app.FillVersionFilters(builder.Get(), filters).IsSuccess());
        return filters.allowedAclIds;
    };
    // AclId makes the SID known to the index and returns its id. Everyone is left out until the
    // first two checks are done, since they need an index that does not know it.
    const uint32_t alice = index.AclId("S-1-5-21-7");
    const uint32_t bob = index.AclId("S-1-5-21-9");
    EXPECT_EQ(idsOf("S-1-5-99"), std::vector<uint32_t>{0});  // the index knows no everyone yet
    // Everyone is named by the requester but unknown to the index, so 0 holds its place at the end
    // of the list. The list thus still ends with an entry that is not one of the requester's own
    // ids.
    EXPECT_EQ(idsOf("S-1-5-21-7 S-1-1-0"), (std::vector<uint32_t>{alice, 0}));
    const uint32_t everyone = index.AclId("S-1-1-0");
    EXPECT_EQ(idsOf("S-1-5-99"), std::vector<uint32_t>{everyone});
    // Everyone is known by now, but this requester did not name it and has known SIDs of its own,
    // so the last place is 0 and not everyone's id. The requester above, with no known SID, gets
    // everyone's id instead.
    EXPECT_EQ(idsOf("S-1-5-21-7 S-1-5-21-9"), (std::vector<uint32_t>{alice, bob, 0}));

    struct Case {
        const char* userAccess;
        std::string security;
        bool qualified;
    };
    // Security entries have the form id:A or D:mask and are joined by semicolons, A for allow and
    // D for deny. The ids are those the index gave out, so the text can be built only after the
    // AclId calls.
    const std::string allowAlice = std::to_string(alice) + ":A:100";
    // The first requester has everyone's id alone, so an entry for alice does not help it, while
    // one for everyone does. In the third row the ids are alice, bob, 0: bob is not last, so his
    // deny counts and the version is hidden. In the fourth they are alice, everyone: the deny
    // falls on the last id, is ignored for type 63, and alice's allow decides.
    const Case cases[] = {
        {"S-1-5-99", allowAlice, false},
        {"S-1-5-99", allowAlice + ";" + std::to_string(everyone) + ":A:100", true},
        {"S-1-5-21-7 S-1-5-21-9", allowAlice + ";" + std::to_string(bob) + ":D:000", false},
        {"S-1-5-21-7 S-1-1-0", allowAlice + ";" + std::to_string(everyone) + ":D:000", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.userAccess) + " / " + c.security);
        // The security text is part of the path, so each case gets a file of its own. The version
        // belongs to job 5, which is valid for the request, so the outcome rests on the access
        // check.
        const uint64_t id = index.AddVersion("/acl" + c.security, images[5], afiles[5], 500, 0, 0,
                                             IndexFixture::SecurityMetadata(c.security));
        FixtureApp app(index);
        // Must come before the checker is made, because the checker is given the application type
        // in its constructor.
        app.setAppType(63);
        VersionFilters_t filters;
        RequestBuilder builder;
        builder.Times(0, 10000).UserAccess(c.userAccess);
        ASSERT_TRUE(app.FillVersionFilters(builder.Get(), filters).IsSuccess());
        VersionTableCursor* version = index.View().GetVersionTable()->SearchByVersionId(id, kCompareExact);
        ASSERT_TRUE(version->IsOK());
        EvDebug logger;
        RequesterAccess access(AclChecker(logger, app.getAppType(), app.getDelimiter()), builder.Get());
        // The filters and the access object come from the same request; the filters carry the ACL
        // ids that the version's security entries are compared with.
        EXPECT_EQ(app.IsVersionQualified(&index.View(), *version, filters, access), c.qualified);
    }
}

// ---- On an index built by playback.

// A job whose security texts name three SIDs.
IdxTest::PlayedJob JobNamingSids() {
    IdxTest::PlayedJob job;
    IdxTest::PlayedItem file;
    file.path = "/f.txt";
    // Everyone stands between the two users on purpose of order: a result with everyone last then
    // cannot come from simply keeping the order in which the SIDs were stored.
    file.securityText = "S-1-5-21-7:A:100;S-1-1-0:A:100;S-1-5-21-9:D:000";
    job.items = {file};
    return job;
}

// The application, open on another database, opens the request's own for the filling and closes
// it again; a database that does not exist fails.
TEST(PlayedIndexFilters, AnotherDatabaseIsOpenedThroughTheApplication) {
    IdxTest::PlayedIndex index;
    KeskError err = index.Play(JobNamingSids());
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    CommonView* played = index.Common();
    ASSERT_NE(played, nullptr);
    uint32_t afile = 0;
    // Looks up the id that playback gave the archive file, so the check below does not depend on
    // how ids are handed out.
    ASSERT_TRUE(played->GetAfileId(1, 0, afile).IsSuccess());

    IdxUnixFSApp app;
    // The new database has no jobs, so a fill that wrongly read the open database would admit no
    // archive file and the check below would fail.
    ASSERT_TRUE(app.CreateDb(IdxTest::PlayedIndex::kBackupSet, "other").IsSuccess());
    VersionFilters_t filters;
    RequestBuilder builder;
    // The largest 32-bit time is used as to-time, so the played job is in range without the test
    // knowing when it ended.
    builder.Times(0, 0xFFFFFFFFll);
    err = app.FillVersionFilters(builder.Get(), filters);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_TRUE(filters.afileFilter.validAfiles.isIdSet(afile));

    // The same application and filters are used again, this time with a name for which no database
    // was made. The fill must return an error instead of leaving the earlier result to pass as an
    // answer.
    builder.Database("bs2", "missing");
    EXPECT_TRUE(app.FillVersionFilters(builder.Get(), filters).IsError());
}

// The requester's SIDs become the ACL ids playback stored for them, in the order given, everyone
// last; a SID the index does not know is dropped, and ACL_BACKWARD_COMPATIBILITY with the strict
// flag skips the check altogether.
TEST(PlayedIndexFilters, UserAccessBecomesAllowedAclIdsWithEveryoneLast) {
    IdxTest::PlayedIndex index;
    KeskError err = index.Play(JobNamingSids());
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    CommonView* common = index.Common();
    ASSERT_NE(common, nullptr);
    uint32_t alice = 0, everyone = 0, bob = 0;
    // The SIDs were stored during playback, so these lookups succeed and give the ids the expected
    // lists are made of.
    ASSERT_TRUE(common->LookUpAclId("S-1-5-21-7", alice).IsSuccess());
    ASSERT_TRUE(common->LookUpAclId("S-1-1-0", everyone).IsSuccess());
    ASSERT_TRUE(common->LookUpAclId("S-1-5-21-9", bob).IsSuccess());
    // opType comes last and has a default, so rows that are not about the request type can leave
    // it out.
    struct Case {
        const char* name;
        int backwardCompatibility;
        int64_t strict;
        std::vector<uint32_t> ids;
        int64_t opType = 0;
    };
    // The strict flag alone and the compatibility key alone both leave the check in place; the two
    // together give an empty list, which stands for no check. This is why a requester with no
    // known SID gets a list with one entry and not an empty one.
    const Case cases[] = {
        {"check", 0, 0, {alice, bob, everyone}},
        {"strict check", 0, 1, {alice, bob, everyone}},
        // A find, a restore or any other type is checked by the same ids as a browse.
        {"check of another request type", 0, 0, {alice, bob, everyone}, 1},
        {"backward compatibility without strict flag", 1, 0, {alice, bob, everyone}},
        {"backward compatibility with strict flag", 1, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each case, 0 included, so that no case runs with the value of the one before.
        Utils::ConfigLoader::SetOverride(CONFIGID_ACL_BACKWARD_COMPATIBILITY, c.backwardCompatibility);
        VersionFilters_t filters;
        RequestBuilder builder;
        // Everyone comes second here and S-1-5-99 is unknown to the index. The double space must
        // not yield an extra id. What remains is alice and bob in the order given, with everyone
        // moved to the end.
        builder.Times(0, 0xFFFFFFFFll).UserAccess("S-1-5-21-7 S-1-1-0  S-1-5-99 S-1-5-21-9").StrictAcl(c.strict);
        builder.OpType(c.opType);
        ASSERT_TRUE(index.App().FillVersionFilters(builder.Get(), filters).IsSuccess());
        EXPECT_EQ(filters.allowedAclIds, c.ids);
    }
}

// One row: a change to the request and a predicate over the filled filters. A predicate lets a row
// check several flags together, including ones that must stay off.
struct FlagCase {
    const char* name;
    std::function<void(RequestBuilder&)> request;
    std::function<bool(const VersionFilters_t&)> check;
};

void PrintTo(const FlagCase& c, std::ostream* out) { *out << c.name; }

class RequestFlagsTest : public FixtureIndex, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(RequestFlagsTest, FlagsFollowTheRequest) {
    FixtureApp app(index);
    VersionFilters_t filters;
    RequestBuilder builder;
    builder.Times(0, 10000);
    // Runs after the default range is set, so the FromTime row can replace it with 300 to 10000.
    GetParam().request(builder);
    ASSERT_TRUE(app.FillVersionFilters(builder.Get(), filters).IsSuccess());
    EXPECT_TRUE(GetParam().check(filters));
}

// Criteria and query names count for query kind 0 and are ignored for kind 1: criterion 4 includes
// failed files in one row and does nothing in the other. Option 78 takes user-hidden items away,
// but a query of kind 0 whose name contains TrueUp, as in xTrueUpx, or a restore marker brings
// them back. Option 82 sets agedLocations and clears skipDroppedVersions together, since aged data
// could not be shown while dropped versions are skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFlagsTest,
    ::testing::Values(
        FlagCase{"ShowDeleted", [](RequestBuilder& r) { r.Option(Opt::kShowDeleted, 1); },
                 [](const VersionFilters_t& f) { return f.showDeleted && !f.showOnlyDeleted; }},
        FlagCase{"OnlyDeletedByCriterion", [](RequestBuilder& r) { r.Query(0, "q", {75}); },
                 [](const VersionFilters_t& f) { return f.showOnlyDeleted; }},
        FlagCase{"CriterionOfOtherQueryKindIgnored", [](RequestBuilder& r) { r.Query(1, "q", {92, 4}); },
                 [](const VersionFilters_t& f) { return !f.showOnlyDeleted && !f.includeFailedFiles; }},
        FlagCase{"FailedByCriterion", [](RequestBuilder& r) { r.Query(0, "q", {4}); },
                 [](const VersionFilters_t& f) { return f.includeFailedFiles; }},
        FlagCase{"HiddenByOption62", [](RequestBuilder& r) { r.Option(Opt::kOption62, 1); },
                 [](const VersionFilters_t& f) { return f.showHidden; }},
        FlagCase{"UserHiddenWithoutOption78", [](RequestBuilder&) {},
                 [](const VersionFilters_t& f) { return f.userHiddenItemsAllowed; }},
        FlagCase{"UserHiddenNotWithOption78", [](RequestBuilder& r) { r.Option(Opt::kOption78, 1); },
                 [](const VersionFilters_t& f) { return !f.userHiddenItemsAllowed; }},
        FlagCase{"UserHiddenForTroubleshootingQuery",
                 [](RequestBuilder& r) { r.Option(Opt::kOption78, 1).Query(0, "xTrueUpx", {}); },
                 [](const VersionFilters_t& f) { return f.userHiddenItemsAllowed; }},
        FlagCase{"TroubleshootingNameInOtherQueryKind",
                 [](RequestBuilder& r) { r.Option(Opt::kOption78, 1).Query(1, "TrueUp", {}); },
                 [](const VersionFilters_t& f) { return !f.userHiddenItemsAllowed; }},
        FlagCase{"UserHiddenForRestore", [](RequestBuilder& r) { r.Option(Opt::kOption78, 1).RestoreMarker(1); },
                 [](const VersionFilters_t& f) { return f.userHiddenItemsAllowed; }},
        FlagCase{"AgedMakesDroppedVisible", [](RequestBuilder& r) { r.Option(Opt::kOption82, 1); },
                 [](const VersionFilters_t& f) { return !f.skipDroppedVersions && f.agedLocations; }},
        FlagCase{"Option74", [](RequestBuilder& r) { r.Option(Opt::kFailedLocations, 1); },
                 [](const VersionFilters_t& f) { return f.failedLocations; }},
        FlagCase{"FromTime", [](RequestBuilder& r) { r.Times(300, 10000); },
                 [](const VersionFilters_t& f) { return f.fromTime == 300; }},
        FlagCase{"FlatListStopsAfterArchiveFiles",
                 [](RequestBuilder& r) { r.Option(Opt::kFlatList, 1).Option(Opt::kShowDeleted, 1); },
                 [](const VersionFilters_t& f) {
                     // No image of the index's seven jobs is admitted, so no version counts as deleted.
                     bool anImage = false;
                     for (uint64_t image = 0; image <= 8; ++image) anImage |= f.imageFilter.validImages.isIdSet(image);
                     // The request does ask for deleted items, yet showDeleted is off: for a flat
                     // list the fill ends once the archive files are known, before the images and
                     // the remaining flags are set.
                     return !f.afileFilter.validAfiles.isEmpty() && !anImage && !f.showDeleted;
                 }}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

// The version of /f.txt a browse sees at each to-time: the newest valid version of the node, shown
// only when it qualifies (a deleted one only with show-deleted).
class PointInTimeTest : public FixtureIndex {
protected:
    // Returns the id of the version a browse at this time would show, or 0 when it shows none. It
    // fills the filters for the time and then walks the versions of the node from newest to
    // oldest.
    uint64_t SeenAt(int64_t toTime, bool showDeleted) {
        FixtureApp app(index);
        VersionFilters_t filters;
        RequestBuilder builder;
        builder.Times(0, toTime);
        if (showDeleted) builder.Option(Opt::kShowDeleted, 1);
        EXPECT_TRUE(app.FillVersionFilters(builder.Get(), filters).IsSuccess());
        FSView& view = index.View();
        VersionTable* table = view.GetVersionTable();
        // Starting from the highest possible order value and searching downwards puts the cursor
        // on the newest version of the node.
        VersionTableCursor* cursor = table->SearchByNodeOrderBy(view.PathExists("/f.txt"), UINT64_MAX, kCompareNextDown);
        // The cursor can run on into the versions of another node, so the loop ends as soon as the
        // node id changes.
        for (uint32_t node = cursor->GetNodeId(); cursor->IsOK() && cursor->GetNodeId() == node; ++*cursor) {
            // Versions of jobs that are not valid at this time are passed over. At 309 the
            // versions of jobs 5 and 3 are skipped, as those jobs end at 510 and 310, and the one
            // of job 1 is reached.
            if (!ValidityRule::Common().IsValidVersion(&view, *cursor, filters)) continue;
            EvDebug logger;
        RequesterAccess access(AclChecker(logger, app.getAppType(), app.getDelimiter()), builder.Get());
            // The first valid version decides, and an older one is never tried. At 610 that
            // version is the one of job 5, now deleted; going on to job 3 would bring back a file
            // that no longer exists.
            return app.IsVersionQualified(&view, *cursor, filters, access) ? cursor->GetVersionId() : 0;
        }
        return 0;
    }
};

TEST_F(PointInTimeTest, EveryTimeBetweenTheJobsSeesTheRightVersion) {
    struct Case {
        int64_t toTime;
        int job;  // 0: nothing seen
        int jobWithShowDeleted;
    };
    // The times sit on both sides of each change. The to-time is inclusive: 309 still gives job 1,
    // 310 gives job 3. Nothing changes at 210 or 410, where the failed and the aged job end. From
    // 610 on the two columns differ, because the file is deleted and shows only with show-deleted.
    const Case cases[] = {{50, 0, 0},   {110, 1, 1}, {200, 1, 1}, {309, 1, 1},  {310, 3, 3},  {450, 3, 3},
                          {509, 3, 3}, {510, 5, 5}, {609, 5, 5}, {610, 0, 5}, {10000, 0, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toTime);
        // A 0 in the table stands for nothing seen and is compared with the 0 that SeenAt returns
        // in that case.
        EXPECT_EQ(SeenAt(c.toTime, false), c.job ? fileVersions[c.job] : 0u);
        EXPECT_EQ(SeenAt(c.toTime, true), c.jobWithShowDeleted ? fileVersions[c.jobWithShowDeleted] : 0u);
    }
}

}  // namespace
}  // namespace I2

namespace I2 {
namespace {

// The system-state view shows the latest system-state job only: of the jobs a request sees, the
// newest that ended by its to-time.
TEST_F(FixtureIndex, SystemStateViewSeesOnlyTheLatestJob) {
    struct Case {
        const char* name;
        int64_t toTime;
        std::set<uint64_t> jobs;
    };
    // With to-time 10000 the fill admits jobs 1, 3, 5 and 6, and narrowing keeps job 6, ended at
    // 610; job 7 has not ended and is no candidate. At 50 there is no job to keep, which must give
    // an empty set and no error.
    const std::vector<Case> cases = {
        {"every job", 10000, {6}},
        {"up to job 3", 350, {3}},  // job 2 failed: not a candidate either way
        {"before any job", 50, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureApp app(index);
        RequestBuilder builder;
        builder.Times(0, c.toTime);
        VersionFilters_t filters;
        ASSERT_TRUE(app.FillVersionFilters(builder.Get(), filters).IsSuccess());
        // Works on the result of the fill before it: it narrows the archive files and images
        // already admitted, so the order of the two calls matters.
        ASSERT_TRUE(app.FillSystemStateAfileFilter(builder.Get(), filters).IsSuccess());
        std::set<uint64_t> jobs;
        for (uint32_t job = 1; job <= 7; ++job) {
            if (filters.afileFilter.validAfiles.isIdSet(afiles[job])) jobs.insert(job);
        }
        EXPECT_EQ(jobs, c.jobs);
        // The row without jobs has no first element to take, so the image checks are left out for
        // it. In the others job 1's image was valid before the narrowing and must be gone after
        // it.
        if (c.jobs.size() == 1) {
            EXPECT_TRUE(filters.imageFilter.validImages.isIdSet(images[*c.jobs.begin()]));
            EXPECT_FALSE(filters.imageFilter.validImages.isIdSet(images[1]));
        }
    }
}

// A job that backed up no system state (another view's files only) is passed over when the
// request names the system-state component it reads: narrowed to that job, the component would
// show nothing. Without a component named, the newest job is taken as before.
TEST_F(FixtureIndex, TheSystemStateComponentSkipsALaterJobWithoutItsVersions) {
    // The fixture's view stands for the system-state view's component; a later job writes nothing
    // in it.
    const uint32_t laterImage = index.AddJob(8, 0x4, 800, 810, kGuidText);
    // The archive file is a good one and its job is the newest, ended at 810, but no version is
    // written for it. Job 8 is therefore valid for the request and yet has nothing to show in this
    // view.
    const uint32_t laterAfile = index.AddAfile(1008, laterImage);
    struct Case {
        const char* name;
        std::string component;
        uint32_t narrowedTo;  // the only valid archive file
    };
    // With the component named, job 8 is passed over, and so is job 6, which deleted a file but
    // wrote no version. Job 5 wrote one and is taken. With no component there is no view to look
    // into, and the newest job wins.
    const std::vector<Case> cases = {
        {"the component named", "default", afiles[5]},
        {"no component named", "", laterAfile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureApp app(index);
        // Makes the application answer for this view and component with the fixture's own view. It
        // has to be in place before the narrowing call, which looks there for the versions of each
        // job.
        app.ServeView("[System State]", "default", index.View());
        RequestBuilder builder;
        builder.Times(0, 10000).View("[System State]", c.component);
        VersionFilters_t filters;
        ASSERT_TRUE(app.FillVersionFilters(builder.Get(), filters).IsSuccess());
        ASSERT_TRUE(app.FillSystemStateAfileFilter(builder.Get(), filters).IsSuccess());
        // The archive files of jobs 2, 4 and 7 are not in the list, since the fill does not admit
        // them in the first place. Of the rest exactly one may stay valid.
        for (uint32_t afile : {afiles[1], afiles[3], afiles[5], afiles[6], laterAfile}) {
            EXPECT_EQ(filters.afileFilter.validAfiles.isIdSet(afile), afile == c.narrowedTo) << afile;
        }
    }
}

// Only a session cache of the system-state view is narrowed.
TEST_F(FixtureIndex, OnlyTheSystemStateViewNarrowsTheSessionCache) {
    for (const char* view : {"default", "[System State]"}) {
        SCOPED_TRACE(view);
        FixtureApp app(index);
        RequestBuilder builder;
        builder.Times(0, 10000);
        SessionCache cache(std::string("narrow-") + view);
        // Fills the filter held by the session cache itself, which is the one the view-specific
        // call then narrows.
        ASSERT_TRUE(app.FillVersionFilters(builder.Get(), cache.getVersionFilter()).IsSuccess());
        databrowse::DatabaseInfo dbInfo;
        dbInfo.set(databrowse::DatabaseInfo::kView, view);
        SessionCache* held = &cache;
        ASSERT_TRUE(app.FillViewSpecificAFileFilter(&dbInfo, builder.Get(), BROWSE_OP_BROWSE, held).IsSuccess());
        const bool systemState = std::string(view) == "[System State]";
        // Job 1 tells the two views apart: its archive file stays for the default view and goes
        // for the system-state view. Job 6 is the newest valid job and so stays in both.
        EXPECT_EQ(cache.getVersionFilter().afileFilter.validAfiles.isIdSet(afiles[1]), !systemState);
        EXPECT_TRUE(cache.getVersionFilter().afileFilter.validAfiles.isIdSet(afiles[6]));
    }
}

}  // namespace
}  // namespace I2
