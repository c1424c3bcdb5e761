#include "core/IdxCTreeApp.h"

#include "indexdb/IndexStore.h"

namespace I2 {

IdxCTreeApp::IdxCTreeApp() = default;

IdxCTreeApp::~IdxCTreeApp() = default;

// Host-facing requests that no application of this system serves: accepted without reading the
// argument, queuing work or answering.
KeskError IdxCTreeApp::ProcessIdxReconstructionReq(MsgHandlerParam*) { return KeskError(); }
KeskError IdxCTreeApp::ProcessIdxSubclientDeleteReq(Kv7ContentIndexing::SubClientIdxServerInfo&) {
    return KeskError();
}
KeskError IdxCTreeApp::HandleSearchReqMsg(MsgHandlerParam*) { return KeskError(); }
KeskError IdxCTreeApp::HandleRollOverTLogReq(MsgHandlerParam*) { return KeskError(); }

// Defaults that only show in an application derived directly from this class; the file-system
// application replaces each of them.
KeskError IdxCTreeApp::ValidateDb(const db_params_t&, bool) { return KeskError(); }
KeskError IdxCTreeApp::CheckAndSetOutofOrderPlayback(BackupJobInfo*) { return KeskError(); }
KeskError IdxCTreeApp::DoLiveUpdate(LiveUpdateParam_t*) { return KeskError(); }
KeskError IdxCTreeApp::ValidateData(Indexing::DataValidationReq&, Indexing::DataValidationResp&) {
    return KeskError();
}
KeskError IdxCTreeApp::OpenIndexStore(std::shared_ptr<IndexStore>&) {
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "This application keeps no index store to play logs into");
}
KeskError IdxCTreeApp::MarkLogPlayed(IndexStore& store, const std::string& logKey) {
    KeskError err = store.MarkLogPlayed(logKey);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}
bool IdxCTreeApp::isImageCommitted(unsigned int, bool) { return false; }
void IdxCTreeApp::PrepareCommand(const KeskMessageBase&, KeskMessageBase&, PreparedCommand&) const {}
bool IdxCTreeApp::isImageCommittedForCatalog(unsigned int, bool) { return false; }

bool IdxCTreeApp::GetTraverseViewLinks() { return true; }

// Only the virtual-machine application rewrites browse paths or answers a request itself.
bool IdxCTreeApp::updateBrowsePathIfRequired(databrowse::BrowseRequest*, BrowseResponseHandler*) { return false; }

}  // namespace I2
