// The retention rules of a subclient, read from its retention properties (an index-pruning
// request carries one App::GetSubClientRetentionPropsResp per subclient) or from a synthetic-full
// browse request, which carries the same object. Day counts become cut-off times counted back
// from the run's reference time: reference time less days x 86400, computed in 64 bits and never
// below 0. Stateless and thread-safe.
#pragma once

#include <cstdint>

#include "base/KeskError.h"
#include "messages/AppMessages.h"
#include "messages/databrowseMessages.h"

namespace I2 {

struct FSRetentionRules;

class RetentionUtil {
public:
    // Fills rules from props; fields props does not carry keep rules' values.
    static void GetFSRetentionRules(App::GetSubClientRetentionPropsResp::CRef props, uint32_t referenceTime,
                                    FSRetentionRules& rules);
    // The request's rules; a request without them gets rules as constructed (retention off: the
    // latest undeleted version is kept). Always success.
    static KeskError GetFSRetentionRules(const databrowse::BrowseRequest& request, uint32_t referenceTime,
                                         FSRetentionRules& rules);
    // referenceTime less days x 86400, 0 when that lies before 1970, in 32 bits.
    static uint32_t CutoffBefore(uint32_t referenceTime, int64_t days);
};

}  // namespace I2
