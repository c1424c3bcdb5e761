#include "core/IdxFSApp.h"

#include "base/ConfigLoader.h"
#include "core/ConfigKeys.h"
#include "messages/MessageClasses.h"

namespace I2 {

int32_t IdxFSApp::m_regkeyEnableCrossComponentUnresolve = -1;

namespace {

// Puts the setting back to its state at load, so that a test (or a new configuration) makes the
// next construction read the key again.
[[maybe_unused]] const bool kResetHookAdded = [] {
    Utils::ConfigLoader::AddResetHook([] { IdxFSApp::m_regkeyEnableCrossComponentUnresolve = -1; });
    return true;
}();

}  // namespace

IdxFSApp::IdxFSApp() {
    if (m_regkeyEnableCrossComponentUnresolve == -1) {
        int value = m_regkeyEnableCrossComponentUnresolve;
        // An unset key leaves -1, so the next construction looks again; the error says only that.
        (void)Utils::ConfigLoader().GetProperty(CONFIGID_CROSSCOMPONENT_UNRESOLVE_STUBS, "", value);
        m_regkeyEnableCrossComponentUnresolve = value;
    }
}

IdxFSApp::~IdxFSApp() {
    // The result is dropped: a destructor has nobody to tell.
    (void)CloseDb();
}

KeskError IdxFSApp::determineCaseSensitivityOnDbCreation(const db_params_t&) { return KeskError(); }

bool IdxFSApp::CheckForSystemStateAnomaly() { return false; }

int IdxFSApp::GetDBLoad() { return 10; }

bool IdxFSApp::ComputeFolderSize() { return true; }

bool IdxFSApp::ShouldComputeGuidsAtPlayback() { return false; }

KeskError IdxFSApp::FillMetaDataForStubbingPhase(VersionTableCursor&, databrowse::BrowseData&, FSView*) {
    return KeskError();
}

}  // namespace I2
