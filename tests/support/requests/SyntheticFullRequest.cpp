/*
 * Turns one SyntheticFullSettings value into a browse request. The builder's own calls set the
 * options, time range, client and subclients, while the target, entity and retention rules are
 * edited directly in the message it holds. Optional parts are added only when their settings ask
 * for them.
 */
#include "SyntheticFullRequest.h"

namespace IdxTest {

namespace {
constexpr int64_t kOpFind = 1;
}  // namespace

RequestBuilder SyntheticFullRequest(const SyntheticFullSettings& settings) {
    using databrowse::BrowseRequest;
    RequestBuilder builder;
    builder.OpType(kOpFind).RestoreMarker(1).Option(databrowse::BrowseOptions::kSynthFull, 1).Path("/");
    if (settings.referenceCopy) builder.Option(databrowse::BrowseOptions::kReferenceCopySynthFull, 1);
    builder.Times(0, settings.referenceTime).ClientName(settings.clientName);
    auto target = builder.Get().edit(BrowseRequest::kTarget).edit(databrowse::IndexTargetInfo::kIndexTarget);
    target.set(databrowse::IndexTarget::kJob, settings.jobId);
    if (!settings.extendedOptions.empty()) target.set(databrowse::IndexTarget::kExtendedOptions, settings.extendedOptions);
    auto entity = builder.Get().edit(BrowseRequest::kEntity);
    entity.set(KeskEntities::GenericEntity::kInstallationId, settings.installationId);
    entity.set(KeskEntities::GenericEntity::kBackupSetGuid, settings.backupSetGuid);
    entity.set(KeskEntities::GenericEntity::kSubclientGuid, settings.subclientGuid);
    // Subclients are added in vector order; an empty vector adds none.
    for (const SyntheticFullSubclient& subclient : settings.subclients) {
        builder.Subclient(subclient.guid, subclient.cycleTime, subclient.subclientId);
    }
    // A nonzero refCopyRule sends the rules even if withRules is false. With withRules false,
    // refCopyRule 0 and refCopyAgeDays 30, no rules are set and the 30 is not sent; with
    // refCopyRule 1, the request carries settings.rules, 1 and 30.
    if (settings.withRules || settings.refCopyRule != 0) {
        App::GetSubClientRetentionPropsResp props = RetentionProps(settings.rules);
        props.set(App::GetSubClientRetentionPropsResp::kRefCopyRule, settings.refCopyRule);
        props.set(App::GetSubClientRetentionPropsResp::kRefCopyAgeDays, settings.refCopyAgeDays);
        builder.Get().set(BrowseRequest::kRetentionRules, props);
    }
    return builder;
}

}  // namespace IdxTest
