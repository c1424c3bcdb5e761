/*
 * Core reaches the fan-out through function pointers in one shared step table, which registration
 * fills; the adapter here creates a handler per browse and settles who owns it afterwards.
 */
#include "crosscomponent/CrossComponentRegistration.h"

#include <memory>

#include "core/BrowseJob.h"
#include "core/SubsystemSteps.h"
#include "crosscomponent/CrossComponentBrowseReqHandler.h"
#include "framework/BrowseSession.h"

namespace I2 {

namespace {

KeskError BrowseAcrossComponents(IdxCTreeApp& app, BrowseJobWithFilters& job, std::vector<std::string>& views,
                                 databrowse::BrowseRequest& request, BrowseSession& session, bool& launched) {
    auto crossHandler = std::make_unique<CrossComponentBrowseReqHandler>(&job);
    KeskError result = crossHandler->ProcessBrowseReq(&app, views, &request, session, launched);
    // Ownership follows launched, not result: even with an error, a launched handler must outlive
    // this call, while one that launched nothing is destroyed on return.
    if (launched) (void)crossHandler.release();  // the workers' now
    return result;
}

}  // namespace

void RegisterCrossComponent() {
    SubsystemSteps& steps = SubsystemSteps::Registered();
    steps.browseAcrossComponents = BrowseAcrossComponents;
    steps.crossServerBrowse = &IdxCTreeApp::StartCrossServerBrowse;
    steps.multiIndexBrowse = &IdxCTreeApp::StartMultiIndexBrowse;
}

}  // namespace I2
