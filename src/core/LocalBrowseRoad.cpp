// The browse road as this process's own index client uses it: an internal find (a view link
// into this index, a link view's targets) runs through the browse handler and worker at once, on
// the thread that asked for it. The caller usually holds its database's lane on the pool, so the
// request must not be queued there: it would wait for the caller, and the caller for it.
#include <memory>

#include "core/BrowseRequestView.h"
#include "core/BrowseRoad.h"
#include "core/WorkerAppMaker.h"
#include "core/IdxCTreeApp.h"
#include "core/RequestWorkerSupport.h"
#include "framework/MsgHandlerParam.h"
#include "idxclient/IdxSrvClient.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

thread_local int t_inlineBrowses = 0;

// Counts the browses running inline on this thread for the length of one.
class InlineBrowseScope {
public:
    InlineBrowseScope() { ++t_inlineBrowses; }
    ~InlineBrowseScope() { --t_inlineBrowses; }
    InlineBrowseScope(const InlineBrowseScope&) = delete;
    InlineBrowseScope& operator=(const InlineBrowseScope&) = delete;
};

// The index client runs its internal finds on this road from the start of the process.
[[maybe_unused]] const bool g_roadInstalled = [] {
    IdxSrvClient::SetLocalBrowseRoad(&RunBrowseInline);
    return true;
}();

}  // namespace

bool IsBrowseRunningInline() { return t_inlineBrowses > 0; }

KeskError RunBrowseInline(MsgHandlerParam* param) {
    std::unique_ptr<MsgHandlerParam> owned(param);
    if (!owned || !IsRequestOf<databrowse::BrowseRequest>(*owned)) {
        return NotARequestOf(IDX_HERE, "browse");
    }
    const unsigned long appType = BrowseRequestView::AppTypeOf(RequestOf<databrowse::BrowseRequest>(*owned));
    std::unique_ptr<IdxCTreeApp> app(MakeWorkerApp(appType));
    if (!app) return AppNotCreatedError(IDX_HERE, static_cast<int64_t>(appType));

    InlineBrowseScope scope;
    KeskError err = app->HandleBrowseReqMsg(owned.get());
    // The handler's work item took the parameter unless the handler failed before making it run.
    if (err.IsError()) return err.Push(IDX_HERE);
    owned.release();
    return KeskError();
}

}  // namespace I2
