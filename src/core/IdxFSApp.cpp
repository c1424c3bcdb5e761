#include "core/IdxFSApp.h"

#include "base/ConfigLoader.h"
#include "core/ConfigKeys.h"
#include "messages/MessageClasses.h"

#include <atomic>

namespace I2 {

int32_t IdxFSApp::m_regkeyEnableCrossComponentUnresolve = -1;

namespace {

// Puts the setting back to its state at load, so that a test (or a new configuration) makes the
// next construction read the key again.
[[maybe_unused]] const bool kResetHookAdded = [] {
    Utils::ConfigLoader::AddResetHook(
        [] { std::atomic_ref<int32_t>(IdxFSApp::m_regkeyEnableCrossComponentUnresolve).store(-1); });
    return true;
}();

}  // namespace

IdxFSApp::IdxFSApp() {
    // Pool workers construct applications on many threads at once; the value stays a plain exported
    // 32-bit integer, so every access from here goes through an atomic view of it.
    std::atomic_ref<int32_t> crossComponent(m_regkeyEnableCrossComponentUnresolve);
    if (crossComponent.load() == -1) {
        int value = -1;
        // An unset key leaves -1, so the next construction looks again; the error says only that.
        (void)Utils::ConfigLoader().GetProperty(CONFIGID_CROSSCOMPONENT_UNRESOLVE_STUBS, "", value);
        crossComponent.store(value);
    }
}

IdxFSApp::~IdxFSApp() {
    m_folderScanAhead.reset();  // as DropFolderScanAhead: its thread reads through this application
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
