/*
 * Fills the retention slot of core's step table with a function that forwards pruning requests to
 * the application.
 */
#include "qualify/QualifyRegistration.h"

#include "core/IdxCTreeApp.h"
#include "core/SubsystemSteps.h"

namespace I2 {

namespace {

KeskError Retention(IdxCTreeApp& app, Indexing::IdxPruningRequestMsg* request) {
    return app.InitiateRetentionRoutine(request);
}

}  // namespace

void RegisterQualify() { SubsystemSteps::Registered().retention = Retention; }

}  // namespace I2
