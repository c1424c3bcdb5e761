// The synthetic-full request a backup job sends for one file-system index: operation code 1 with
// the restore flag and the synthetic-full option, the job, the entity (installation, backup set,
// subclient), the client that names the job's restore-vector directory, the time range up to the
// run's reference time, the subclients with their cycle times and, where given, the retention
// rules the full judges versions by.
//
// Pure builders, without GoogleTest, so that the host links them as the tests do; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Requests.h"
#include "messages/KeskEntitiesMessages.h"

namespace IdxTest {

struct SyntheticFullSubclient {
    std::string guid;        // the subclient's GUID text, as its jobs' images carry it
    int64_t cycleTime = 0;   // the end time of its cycle's full: older jobs lie outside the cycle
    int64_t subclientId = 1;
};

struct SyntheticFullSettings {
    int64_t jobId = 100;
    std::string clientName = "client1";
    int64_t installationId = 2;
    std::string backupSetGuid;
    std::string subclientGuid;
    int64_t referenceTime = 0xFFFFFFFFll;  // the upper bound of the time range, the base of every age
    std::vector<SyntheticFullSubclient> subclients;
    bool referenceCopy = false;  // the synthetic full of a reference copy
    bool withRules = false;      // rules below are sent (else none: only the latest undeleted versions)
    RetentionSettings rules;
    int64_t refCopyRule = 0;
    int64_t refCopyAgeDays = 0;
    std::string extendedOptions;
};

RequestBuilder SyntheticFullRequest(const SyntheticFullSettings& settings);

}  // namespace IdxTest
