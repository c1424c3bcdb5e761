// The recomputation of object GUIDs that steps of the upgrade chain run: the file-system views of
// the database an application has open are brought to the application's delimiter and case rule,
// view by view, one component open at a time. Thread rules: the caller owns the application.
#pragma once

#include <set>
#include <string>

#include "base/KeskError.h"

namespace I2 {

class IdxFSApp;

// Every view of the open database when viewIds is empty, else the views listed (onlyListed) or
// all but those. Views that are not file-system views are passed over. The work runs under a job
// of its own, made the application's job information for its length; the caller's is the
// application's again afterwards, on every outcome. REQUIRES: app has a database open.
KeskError RecomputeObjectGuids(IdxFSApp& app, const std::set<std::string>& viewIds, bool onlyListed);

// What runs once the recomputation holds its job, before it goes through the views: a test may
// stop the process there. Without one nothing happens. Set it before the work starts.
using RecomputationStartHook = void (*)();
void SetRecomputationStartHook(RecomputationStartHook hook);

}  // namespace I2
