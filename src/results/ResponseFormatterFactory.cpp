/*
 * Chooses the one formatter that will shape a browse request's items. It first gathers the
 * application type and two flags from the request, then runs through tests whose order matters,
 * since the first match returns. A request that matches no test gets the base formatter, so the
 * result is never null.
 */
#include "results/ResponseFormatterFactory.h"

#include "core/AppTypes.h"
#include "messages/BrowseEnums.h"
#include "messages/KeskEntitiesMessages.h"
#include "results/AppResponseFormatters.h"
#include "results/DbAppResponseFormatter.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;

constexpr const char* kGuestFileView = "VSAFILEVIEW";

}  // namespace

std::unique_ptr<FSAppResponseFormatter> GetResponseFormatter(char delimiter, BrowseRequest& request,
                                                             VersionFilters_t& filters) {
    const auto target = request.get(BrowseRequest::kTarget).get(databrowse::IndexTargetInfo::kIndexTarget);
    int32_t appType = static_cast<int32_t>(target.get(databrowse::IndexTarget::kApplicationType));
    // 0 means the index target names no application type, so the entity's is used; the tests below
    // see just the resolved value.
    if (appType == 0) {
        appType = static_cast<int32_t>(request.get(BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kAppId));
    }
    const int64_t operation = request.get(BrowseRequest::kOpType);
    const bool itemType =
        operation == databrowse::BROWSE_OPCODE_LIST_MEDIA || operation == databrowse::BROWSE_OPCODE_ALL_VERSIONS_ALT;
    const bool restoreItems = target.get(databrowse::IndexTarget::kFlags).get(databrowse::RequestMode::kRestore) != 0;

    // Tested before the restore check, so a database request with the restore marker still gets
    // this formatter, which receives both flags.
    if (AppTypes::IsIn(appType, AppTypes::kDatabaseItems)) {
        return std::make_unique<DbAppResponseFormatter>(delimiter, filters, itemType, &request, restoreItems);
    }
    // Comes before the application-specific tests: a vCenter restore gets the restore formatter,
    // not the vCenter one. With the marker alone, itemType is passed as false.
    if (restoreItems || itemType) {
        return std::make_unique<FSAppRestoreResponseFormatter>(delimiter, filters, itemType, &request);
    }
    if (appType == AppTypes::kVCenter) return std::make_unique<VCenterAppResponseFormatter>(delimiter, filters, &request);
    if (appType == AppTypes::kExchangeDatabase) {
        return std::make_unique<ExchangeDBAppResponseFormatter>(delimiter, filters, &request);
    }
    // A virtual machine request without the advanced configuration, or with another view, falls
    // through to the base formatter.
    if (appType == AppTypes::kVirtualMachine && request.has(BrowseRequest::kAdvancedConfig) &&
        request.get(BrowseRequest::kAdvancedConfig).get(databrowse::BrowseAdvancedConfig::kView) == kGuestFileView) {
        return std::make_unique<VsaVmAppResponseFormatter>(delimiter, filters, &request);
    }
    return std::make_unique<FSAppResponseFormatter>(delimiter, filters, &request);
}

}  // namespace I2
