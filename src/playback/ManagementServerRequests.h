// ManagementServerRequests are the two requests a job's commit makes of the management server
// besides the usage and playback statistics: setting the validate-large-files property of an
// application, and resetting an application's last backup time. The process default sends each
// through the management-server call helper and takes an answer with error code 0 as accepted;
// a refusal or no answer is a failure the commit logs and goes on from (a failed reset keeps the
// block-level check requested for the next commit). Tests may install their own requests.
//
// Threads: Instance and Install are safe from any thread; an installed object must outlive its
// installation and be safe to call from the commit's thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/KeskError.h"

namespace I2 {

class ManagementServerRequests {
public:
    virtual ~ManagementServerRequests() = default;

    // appGuid: the application GUID as the job information gives it.
    virtual KeskError SetValidateLargeFilesProperty(const std::string& appGuid, uint64_t jobId);
    // vqGuid: the application's GUID in the management server's form (ConvertIndexingToVQGuid).
    virtual KeskError ResetLastBackupTime(const std::string& vqGuid);

    // The installed requests, or the process default.
    static ManagementServerRequests* Instance();
    // Installs requests (null: the default again).
    static void Install(ManagementServerRequests* requests);
};

// The text form of a 16-byte GUID: 32 lower-case hex digits; "" for any other length.
std::string getGuidAsStr(const std::string& guidBytes);
// The management server's form of a GUID text: upper case, grouped 8-4-4-4-12 with '-'; a text
// that is not 32 hex digits is returned unchanged.
std::string ConvertIndexingToVQGuid(const std::string& guidText);

}  // namespace I2
