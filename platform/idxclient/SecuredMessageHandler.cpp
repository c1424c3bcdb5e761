/*
 * Builds a regular browse request out of a secured one in two steps: copy the carried request,
 * then write over the copy what the secured message sets itself. Each override is guarded by its
 * own has check, so the steps do not depend on each other.
 */
#include "idxclient/SecuredMessageHandler.h"

#include "messages/MessageClasses.h"

namespace I2 {

namespace {

using databrowse::BrowseRequest;
using databrowse::SecuredBrowseHeader;
using databrowse::SecuredBrowseRequest;

// The index target inside request, where the worker id, the database and the fan-out mark are all
// written.
KeskRef<databrowse::IndexTarget> EditTarget(BrowseRequest& request) {
    return request.edit(BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
}

}  // namespace

KeskMessageBase* SecuredMessageHandler::convertSecuredToRegularBrowse(const KeskMessageBase& message) {
    // The class must be checked before the message is wrapped as a secured request below.
    if (message.getTagID() != SecuredBrowseRequest::kClassHash) return nullptr;
    const SecuredBrowseRequest::CRef secured(message);
    if (!secured.has(SecuredBrowseRequest::kBrowseRequest)) return nullptr;
    auto* request = new BrowseRequest(secured.get(SecuredBrowseRequest::kBrowseRequest).message());

    // The session lies beside the header in the secured request, not inside it.
    if (secured.has(SecuredBrowseRequest::kSession)) {
        request->set(BrowseRequest::kSession, secured.get(SecuredBrowseRequest::kSession));
    }
    const auto header = secured.get(SecuredBrowseRequest::kHeader);
    if (header.has(SecuredBrowseHeader::kWorkerId)) {
        EditTarget(*request).set(databrowse::IndexTarget::kWorkerId, header.get(SecuredBrowseHeader::kWorkerId));
    }
    if (header.has(SecuredBrowseHeader::kDb)) {
        EditTarget(*request)
            .edit(databrowse::IndexTarget::kIndexDbInfo)
            .edit(databrowse::IndexDBInfo::kDatabaseInfo)
            .set(databrowse::DatabaseInfo::kDb, header.get(SecuredBrowseHeader::kDb));
    }
    // Only the fan-out mark is written; other flags of the target, such as the restore flag, stay
    // as carried.
    if (header.has(SecuredBrowseHeader::kFanOutPart)) {
        EditTarget(*request)
            .edit(databrowse::IndexTarget::kFlags)
            .set(databrowse::RequestMode::kFanOutPart, header.get(SecuredBrowseHeader::kFanOutPart));
    }
    const auto flags = header.get(SecuredBrowseHeader::kOptions)
                           .get(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                           .get(databrowse::BrowseAdvancedSettings::kJobSelection);
    if (flags.has(databrowse::BrowseJobSelection::kAdditionalFlags)) {
        // The secured flags are the ones the sender vouches for: they replace the request's.
        auto list = request->edit(BrowseRequest::kAdvancedConfig)
                        .edit(databrowse::BrowseAdvancedConfig::kAdvancedSettings)
                        .edit(databrowse::BrowseAdvancedSettings::kJobSelection)
                        .edit(databrowse::BrowseJobSelection::kAdditionalFlags);
        // Without the clear the lists would merge: carried flags {1, 2} and secured flags {3} must
        // give {3}, not {1, 2, 3}.
        list.clear();
        for (auto flag : flags.get(databrowse::BrowseJobSelection::kAdditionalFlags)) list.add(flag);
    }
    return request;
}

}  // namespace I2
