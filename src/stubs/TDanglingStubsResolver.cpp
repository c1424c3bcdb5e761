/*
 * Passes its calls to the internal resolver it owns and turns one error of the run, the quit
 * interruption, into success.
 */
#include "stubs/TDanglingStubsResolver.h"

#include "stubs/TDanglingStubsResolverInternal.h"
#include "stubs/TResolverViewHolder.h"

namespace I2 {

TDanglingStubsResolver::TDanglingStubsResolver(IdxFSApp& app, bool allStubs, const std::vector<uint32_t>& validAfiles,
                                               IndexingJobInfo* job)
    : m_resolver(std::make_unique<TDanglingStubsResolverInternal>(app, allStubs, validAfiles, job)) {}

// Defaulted here, where the internal class is complete: unique_ptr needs the full type to delete
// it, and the header only declares it.
TDanglingStubsResolver::~TDanglingStubsResolver() = default;

bool TDanglingStubsResolver::addView(const std::string& viewId, const std::string& componentId) {
    return m_resolver->addView(viewId, componentId);
}

KeskError TDanglingStubsResolver::run() {
    KeskError err = m_resolver->run();
    if (err.IsError() && err.GetErrNo() == kStubResolverInterrupted) return KeskError();
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
