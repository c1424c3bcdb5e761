// VersionFilterFiller fills a request's version filters once the request's database and its
// common view are open: it resets them, computes the valid archive files and images through the
// application's validity parameters, and sets the request flags and the allowed ACL ids.
//
// It borrows the application (for its validity operations, which application classes replace)
// and its logger, and lives for one call on the request's worker thread.
#pragma once

#include "base/KeskError.h"

class EvDebug;
namespace databrowse {
class BrowseRequest;
}

namespace I2 {

class CommonView;
class IdxFSApp;
struct VersionFilters_t;

class VersionFilterFiller {
public:
    VersionFilterFiller(IdxFSApp& app, EvDebug& logger) : m_app(app), m_logger(logger) {}

    // REQUIRES: view is the open common view of the request's database. The copy's archive files
    // are raised as a thrown KeskError, as GetValidAfilesForCopy raises them.
    KeskError Fill(databrowse::BrowseRequest& request, CommonView* view, VersionFilters_t& filters);

private:
    void FillRequestFlags(databrowse::BrowseRequest& request, VersionFilters_t& filters, bool agedValid,
                          bool agedBoth);
    void FillAllowedAclIds(databrowse::BrowseRequest& request, CommonView* view, VersionFilters_t& filters);

    IdxFSApp& m_app;
    EvDebug& m_logger;
};

}  // namespace I2
