// What an erase transaction freed in one component across its attempts. A transaction that fails
// in one component keeps the others' erases committed, records nothing and lowers no usage; sent
// again, it finds those versions erased and frees nothing there. So each component keeps, in the
// unit of its erase, the bytes the transaction has freed in it so far, and an attempt reports them
// all: the usage the transaction lowers at its end is what it erased, whichever attempt erased it.
//
// Thread rules: the erase worker's thread, on the store of its view.
#pragma once

#include <cstdint>

#include "base/KeskError.h"

namespace I2 {

class FSView;
struct db_params_t;

// Adds to freed (what this attempt freed in view) what earlier attempts of transactionId freed there,
// and keeps the sum for a later attempt. A transaction the database's properties record as done
// (transaction ids rise) lowered the usage already: nothing earlier counts for it.
// REQUIRES: inside the unit that commits this attempt's erase of view.
KeskError CarryErasedBytes(FSView& view, const db_params_t& params, int64_t transactionId, long long& freed);

}  // namespace I2
