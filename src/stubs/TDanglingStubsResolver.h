// TDanglingStubsResolver: the face of the dangling-stub resolver that its callers use (after a
// job's commit and in the upgrade of a database). It owns one TDanglingStubsResolverInternal for
// its life. An interruption by the job's quit flag reaches its caller as success: what was written
// stays, and the stubs not reached keep their types for the next run.
//
// Thread rules: one thread, the one that opened the application's database; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/KeskError.h"

namespace I2 {

class IdxFSApp;
class IndexingJobInfo;
class TDanglingStubsResolverInternal;

class TDanglingStubsResolver {
public:
    // allStubs: every stub row is examined, not only the unresolved ones. validAfiles: the archive
    // files a stub's own locations must lie in for the stub to be saved (empty: any, and no stub
    // is foreign). job may be null: nothing polls a quit flag.
    TDanglingStubsResolver(IdxFSApp& app, bool allStubs, const std::vector<uint32_t>& validAfiles,
                           IndexingJobInfo* job);
    ~TDanglingStubsResolver();
    TDanglingStubsResolver(const TDanglingStubsResolver&) = delete;
    TDanglingStubsResolver& operator=(const TDanglingStubsResolver&) = delete;

    // False when the pair was added already.
    bool addView(const std::string& viewId, const std::string& componentId);
    KeskError run();

private:
    std::unique_ptr<TDanglingStubsResolverInternal> m_resolver;
};

}  // namespace I2
