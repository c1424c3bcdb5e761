/*
 * Checks what an application object answers on its own, mostly with no database open, and a few
 * decisions of the Unix application. Objects come from MinimalFSApp, which shows the defaults of
 * the base class, or from CreateIdxCTreeApp, where type 17 gives an IdxUnixFSApp. The volume
 * restore is tested first as a plain function over a request and then through FillValidityParam,
 * which sets the flag. One setting is kept in a static member that outlives each application, so
 * the test of it needs that member still unset when it starts. The stubbing test is the one that
 * opens a real store and puts a record in it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/ConfigLoader.h"
#include "core/ConfigKeys.h"
#include "support/MinimalFSApp.h"
#include "core/IdxAppFactory.h"
#include "core/IdxUnixFSApp.h"
#include "core/IdxWinFSApp.h"
#include "core/TapzoRestore.h"
#include "core/ValidityParam.h"
#include "indexdb/IndexTables.h"
#include "indexdb/FSView.h"
#include "messages/MessageClasses.h"
#include "qualify/FSQualifier.h"
#include "support/IndexDbFixture.h"

namespace I2 {
namespace {

using IdxTest::MinimalFSApp;

// Overrides belong to the process, so they are cleared on both sides of the test. The static
// member that holds the value read is not reset here.
class CrossComponentKeyTest : public ::testing::Test {
protected:
    void SetUp() override { Utils::ConfigLoader::ClearOverrides(); }
    void TearDown() override { Utils::ConfigLoader::ClearOverrides(); }
};

// The value goes from -1 to -1 with no override, to 0 with an override of 0, and stays 0 when the
// override becomes 5. Zero counts as read, since only -1 means unset.
TEST_F(CrossComponentKeyTest, ReadAtConstructionWhileStillUnset) {
    ASSERT_EQ(IdxFSApp::m_regkeyEnableCrossComponentUnresolve, -1);
    { MinimalFSApp app; }
    EXPECT_EQ(IdxFSApp::m_regkeyEnableCrossComponentUnresolve, -1) << "an unset key leaves the value at load";

    Utils::ConfigLoader::SetOverride(CONFIGID_CROSSCOMPONENT_UNRESOLVE_STUBS, 0);
    { MinimalFSApp app; }
    EXPECT_EQ(IdxFSApp::m_regkeyEnableCrossComponentUnresolve, 0);

    // Once read, later constructions keep the value even when the setting changes.
    Utils::ConfigLoader::SetOverride(CONFIGID_CROSSCOMPONENT_UNRESOLVE_STUBS, 5);
    // The factory builds a different class than the two constructions above, and the value already
    // read holds for it as well.
    std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(17));
    EXPECT_EQ(IdxFSApp::m_regkeyEnableCrossComponentUnresolve, 0);
}

// The null arguments show that these defaults do not look at what they are given. A change to one
// of the answers reaches each application that does not override it.
TEST(IdxFSAppTest, GivingOnlyDelimiterAndCaseMakesACompleteApplication) {
    MinimalFSApp app;
    EXPECT_TRUE(app.getDBParams().IsEmpty());
    EXPECT_EQ(app.GetJobInfoObject(), nullptr);

    // Host-facing requests that nothing serves are accepted without reading their argument.
    EXPECT_TRUE(app.HandleSearchReqMsg(nullptr).IsSuccess());
    EXPECT_TRUE(app.ProcessIdxReconstructionReq(nullptr).IsSuccess());
    EXPECT_TRUE(app.HandleRollOverTLogReq(nullptr).IsSuccess());

    EXPECT_TRUE(app.GetTraverseViewLinks());
    EXPECT_FALSE(app.updateBrowsePathIfRequired(nullptr, nullptr));
    EXPECT_TRUE(app.determineCaseSensitivityOnDbCreation(db_params_t("bs", "db")).IsSuccess());
    EXPECT_FALSE(app.CheckForSystemStateAnomaly());
    EXPECT_TRUE(app.ComputeFolderSize());
    EXPECT_FALSE(app.ShouldComputeGuidsAtPlayback());
    EXPECT_EQ(app.GetDBLoad(), 10);
    // No database open: closing succeeds without the database manager.
    EXPECT_TRUE(app.CloseDb().IsSuccess());
}

TEST(IdxFSAppTest, OperationsOfSubsystemsNotBuiltAnswerUnsupported) {
    MinimalFSApp app;
    const KeskError browse = app.HandleBrowseReqMsg(nullptr);  // built: refuses only the null parameter
    EXPECT_EQ(browse.GetErrNo(), 22);
    EXPECT_EQ(browse.GetText(), "NULL parameter passed");
    EXPECT_TRUE(app.OpenDb(db_params_t("bs", "db"), DBMODE_READ).IsError());  // no such database
    EXPECT_TRUE(app.getDBParams().IsEmpty()) << "a refused open names no database";
    // The qualifier is built: a file-system application gives one of its own to each caller.
    std::unique_ptr<FSQualifier> qualifier(app.GetQualifier());
    EXPECT_NE(qualifier, nullptr);
}

TEST(IdxFSAppTest, JobInformationIsBorrowed) {
    std::unique_ptr<IdxCTreeApp> app(CreateIdxCTreeApp(1));
    // The address is made up, so an application that read or deleted the object would most likely
    // crash the test. The pointer is set back to null before the application is destroyed.
    auto* jobInfo = reinterpret_cast<IndexingJobInfo*>(0x1000);  // never dereferenced nor deleted
    app->SetJobInfoObject(jobInfo);
    EXPECT_EQ(app->GetJobInfoObject(), jobInfo);
    app->SetJobInfoObject(nullptr);
}

// ---- The volume restore of the Unix application.

databrowse::BrowseRequest MakeRestoreRequest(long long volumeRestoreOption, const std::vector<std::string>& paths) {
    databrowse::BrowseRequest request;
    request.edit(databrowse::BrowseRequest::kOptions)
        .set(databrowse::BrowseOptions::kVolumeRestore, volumeRestoreOption);
    for (const std::string& path : paths) {
        request.edit(databrowse::BrowseRequest::kPaths).add().set(databrowse::BrowsePath::kPath, path);
    }
    return request;
}

struct TapzoCase {
    const char* name;
    long long option;
    std::vector<std::string> paths;
    char separator;
    bool expected;
};

// Found by gtest through the type's namespace, so a failing case is printed by its name and not as
// the bytes of the struct.
void PrintTo(const TapzoCase& c, std::ostream* out) { *out << c.name; }

class TapzoRestoreTest : public ::testing::TestWithParam<TapzoCase> {};

// All three conditions must hold: the option is on, there is exactly one path, and that path is
// the separator alone. With the separator / and the option 1, the single path / passes, while
// /home fails and so does / together with /home.
TEST_P(TapzoRestoreTest, WholeVolumeMeansOneRootPathWithTheOption) {
    const TapzoCase& c = GetParam();
    databrowse::BrowseRequest request = MakeRestoreRequest(c.option, c.paths);
    EXPECT_EQ(IsTapzoRestoreForVolumes(request, c.separator), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, TapzoRestoreTest,
    ::testing::Values(TapzoCase{"SlashRoot", 1, {"/"}, '/', true},
                      TapzoCase{"BackslashRoot", 1, {"\\"}, '\\', true},
                      TapzoCase{"OptionOff", 0, {"/"}, '/', false},
                      TapzoCase{"TwoPaths", 1, {"/", "/home"}, '/', false},
                      TapzoCase{"BelowTheRoot", 1, {"/home"}, '/', false},
                      TapzoCase{"NoPath", 1, {}, '/', false}),
    [](const ::testing::TestParamInfo<TapzoCase>& info) { return std::string(info.param.name); });

// The result of the call is ignored because only the flag matters here. Each request gets its own
// ValidityParam_t, so the flag set by the first cannot show up in the second.
TEST(UnixFSAppTest, VolumeRestoreFlagIsSetOnlyForARestoreOfTheRoot) {
    std::unique_ptr<IdxCTreeApp> made(CreateIdxCTreeApp(17));
    auto* app = dynamic_cast<IdxUnixFSApp*>(made.get());
    ASSERT_NE(app, nullptr);

    databrowse::BrowseRequest root = MakeRestoreRequest(1, {"/"});
    ValidityParam_t params;
    (void)app->FillValidityParam(root, nullptr, params);
    EXPECT_TRUE(params.forRestore);

    databrowse::BrowseRequest below = MakeRestoreRequest(1, {"/home"});
    ValidityParam_t untouched;
    (void)app->FillValidityParam(below, nullptr, untouched);
    EXPECT_FALSE(untouched.forRestore);
}

// The version's metadata holds the extent value the hook copies: only the extent flag (bit 28)
// decides whether it is copied.
TEST(UnixFSAppTest, StubbingHookIgnoresVersionsWithoutTheExtentFlag) {
    IdxTest::TempDir dir;
    IdxTest::OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    IdxMetadata::IdxMetaData metadata;
    metadata.edit(IdxMetadata::IdxMetaData::kExtents).set(IdxMetadata::ExtentMetadata::kField3, 77);
    std::string bytes;
    ASSERT_EQ(metadata.SerializeBinary(bytes), 0);
    MetaDataTableCursor* record = view.GetMetaDataTable()->NewRecord();
    // The id 9 has to match the version built below. Without a stored record for it, the cases
    // that expect no value would pass even if the flag were ignored.
    record->SetVersionId(9);
    record->SetValue(bytes);
    ASSERT_EQ(view.GetMetaDataTable()->AddRecord(), 0);

    std::unique_ptr<IdxCTreeApp> made(CreateIdxCTreeApp(17));
    auto* app = dynamic_cast<IdxFSApp*>(made.get());
    // The version is not added to a table. The cursor only carries the id and the flags that the
    // hook reads.
    VersionTable table;
    VersionTableCursor version(&table);
    version.SetVersionId(9);
    // Bit 28 is 0x10000000. The first mask sets bits 0 to 27 and the second adds 29 to 31, so no
    // other flag can trigger the copy, alone or together.
    for (uint32_t flags : {0x0FFFFFFFu, 0xEFFFFFFFu}) {  // every bit but 28
        SCOPED_TRACE(flags);
        version.SetFlags(flags);
        databrowse::BrowseData item;
        EXPECT_TRUE(app->FillMetaDataForStubbingPhase(version, item, &view).IsSuccess());
        EXPECT_FALSE(item.has(databrowse::BrowseData::kAdvanced));
    }
    // Now only bit 28 is set, on the same version and record. This proves that the value was there
    // to copy in the cases above.
    version.SetFlags(0x10000000);
    databrowse::BrowseData flagged;
    EXPECT_TRUE(app->FillMetaDataForStubbingPhase(version, flagged, &view).IsSuccess());
    EXPECT_TRUE(flagged.has(databrowse::BrowseData::kAdvanced)) << "the same version with the flag gets the value";
}

}  // namespace
}  // namespace I2
