// GetResponseFormatter picks the formatter of a browse request by its application type and its
// restore form:
//   1. a database application type: DbAppResponseFormatter (item-type flag from the request's
//      operation, restore-items flag from its restore marker);
//   2. the restore marker set: FSAppRestoreResponseFormatter (item-type flag from the operation);
//   3. request operation 3 or 6: FSAppRestoreResponseFormatter with the item-type flag;
//   4. vCenter (200107): VCenterAppResponseFormatter; 5. mail server (53):
//      ExchangeDBAppResponseFormatter; 6. virtual machine (200108) browsing "VSAFILEVIEW":
//      VsaVmAppResponseFormatter; 7. otherwise the base FSAppResponseFormatter.
// The application type is the index target's; when that is 0, the request entity's.
//
// The caller owns the formatter and deletes it through the base when its operation ends; the
// request and the filters must outlive it. Every request yields a formatter.
#pragma once

#include <memory>

#include "results/FSAppResponseFormatter.h"

namespace I2 {

std::unique_ptr<FSAppResponseFormatter> GetResponseFormatter(char delimiter, databrowse::BrowseRequest& request,
                                                             VersionFilters_t& filters);

}  // namespace I2
