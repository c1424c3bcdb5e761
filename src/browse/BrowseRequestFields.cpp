#include "browse/BrowseRequestFields.h"

#include "messages/MessageClasses.h"
#include "messages/MessageRegistry.h"

namespace I2::BrowseFields {

namespace {

using databrowse::BrowseRequest;

databrowse::BrowseOptions::CRef Options(const BrowseRequest& r) { return r.get(BrowseRequest::kOptions); }
databrowse::BrowseTimeRange::CRef TimeRange(const BrowseRequest& r) { return r.get(BrowseRequest::kTimeRange); }
databrowse::BrowseAdvancedConfig::CRef Advanced(const BrowseRequest& r) { return r.get(BrowseRequest::kAdvancedConfig); }
databrowse::BrowseAdvancedSettings::CRef Settings(const BrowseRequest& r) {
    return Advanced(r).get(databrowse::BrowseAdvancedConfig::kAdvancedSettings);
}
KeskEntities::GenericEntity::CRef Entity(const BrowseRequest& r) { return r.get(BrowseRequest::kEntity); }
databrowse::IndexTarget::CRef Target(const BrowseRequest& r) {
    return r.get(BrowseRequest::kTarget).get(databrowse::IndexTargetInfo::kIndexTarget);
}
databrowse::IndexDBInfo::CRef DbInfo(const BrowseRequest& r) { return Target(r).get(databrowse::IndexTarget::kIndexDbInfo); }

// The option's registered field hash; options not in the registry read as absent.
const KeskFieldInfo* OptionField(const databrowse::BrowseRequest& r, uint32_t index) {
    const KeskClassInfo* info = Options(r).message().getClassInfo();
    const KeskFieldInfo* field = info ? info->FieldByIndex(index) : nullptr;
    return field && field->kind == KeskFieldKind::Int64 ? field : nullptr;
}

}  // namespace

int64_t Option(const databrowse::BrowseRequest& request, uint32_t index) {
    const KeskFieldInfo* field = OptionField(request, index);
    return field ? Options(request).message().getint64(index, databrowse::BrowseOptions::kClassHash, field->hash) : 0;
}

bool OptionSet(const databrowse::BrowseRequest& request, uint32_t index) {
    const KeskFieldInfo* field = OptionField(request, index);
    return field && Options(request).message().isSet(field->number, databrowse::BrowseOptions::kClassHash, field->hash) && Option(request, index) != 0;
}

bool HasOptions(const databrowse::BrowseRequest& request) { return request.has(databrowse::BrowseRequest::kOptions); }

int64_t OpType(const databrowse::BrowseRequest& request) { return request.get(databrowse::BrowseRequest::kOpType); }

int64_t ToTime(const databrowse::BrowseRequest& request) { return TimeRange(request).get(databrowse::BrowseTimeRange::kToTime); }

int64_t FromTime(const databrowse::BrowseRequest& request) {
    return TimeRange(request).get(databrowse::BrowseTimeRange::kFromTime);
}

bool HasAdvancedConfig(const databrowse::BrowseRequest& request) { return request.has(databrowse::BrowseRequest::kAdvancedConfig); }

bool HasCopyPrecedence(const databrowse::BrowseRequest& request) {
    return Advanced(request).has(databrowse::BrowseAdvancedConfig::kCopyPrecedence);
}

int64_t CopyPrecedence(const databrowse::BrowseRequest& request) {
    return Advanced(request).get(databrowse::BrowseAdvancedConfig::kCopyPrecedence);
}

bool HasViewName(const databrowse::BrowseRequest& request) { return Advanced(request).has(databrowse::BrowseAdvancedConfig::kView); }

std::string ViewName(const databrowse::BrowseRequest& request) {
    return Advanced(request).get(databrowse::BrowseAdvancedConfig::kView);
}

int64_t StrictAclFlag(const databrowse::BrowseRequest& request) {
    return Advanced(request).get(databrowse::BrowseAdvancedConfig::kStrictAcl);
}

int64_t SelectionMark(const databrowse::BrowseRequest& request) {
    return Settings(request).get(databrowse::BrowseAdvancedSettings::kGuidLookup);
}

const KeskMessageList* AfileFilterEntries(const databrowse::BrowseRequest& request) {
    if (!HasAdvancedConfig(request) || !Advanced(request).has(databrowse::BrowseAdvancedConfig::kAdvancedSettings)) return nullptr;
    const auto settings = Settings(request);
    if (!settings.has(databrowse::BrowseAdvancedSettings::kJobSelection)) return nullptr;
    const auto selection = settings.get(databrowse::BrowseAdvancedSettings::kJobSelection);
    const auto list = selection.get(databrowse::BrowseJobSelection::kAfileFilters);
    return list.empty() ? nullptr : &list.list();
}

void BrowseByJob(const databrowse::BrowseRequest& request, uint64_t& jobId, int64_t& flag, int64_t& orbinId) {
    const auto job = Settings(request).get(databrowse::BrowseAdvancedSettings::kBrowseByJob);
    jobId = static_cast<uint64_t>(job.get(databrowse::BrowseAdvancedConfigBrowseByJob::kJob));
    flag = job.get(databrowse::BrowseAdvancedConfigBrowseByJob::kFlag);
    orbinId = job.get(databrowse::BrowseAdvancedConfigBrowseByJob::kOrbinId);
}

int64_t AppType(const databrowse::BrowseRequest& request) { return Entity(request).get(KeskEntities::GenericEntity::kAppId); }

bool HasSecondArchiveManagerId(const databrowse::BrowseRequest& request) {
    return Entity(request).has(KeskEntities::GenericEntity::kSubclientId);
}

int64_t SecondArchiveManagerId(const databrowse::BrowseRequest& request) {
    return Entity(request).get(KeskEntities::GenericEntity::kSubclientId);
}

int64_t FirstArchiveManagerId(const databrowse::BrowseRequest& request) {
    return Entity(request).get(KeskEntities::GenericEntity::kArchiveManagerId);
}

int64_t RestoreMarker(const databrowse::BrowseRequest& request) {
    const auto mode = Target(request).get(databrowse::IndexTarget::kFlags);
    return mode.get(databrowse::RequestMode::kRestore);
}

std::string UserAccessInfo(const databrowse::BrowseRequest& request) {
    // The user access info is a text of SIDs; read it only where the registry describes it as
    // text, so that a registry disagreeing with that never trips the accessor's kind check.
    const auto target = Target(request);
    const KeskClassInfo* info = target.message().getClassInfo();
    const KeskFieldInfo* field = info ? info->FieldByIndex(24) : nullptr;
    if (field == nullptr || field->kind != KeskFieldKind::Text) return {};
    return target.message().getstring(field->number, 24, databrowse::IndexTarget::kClassHash, field->hash);
}

std::string FirstDatabaseText(const databrowse::BrowseRequest& request) {
    return DbInfo(request).get(databrowse::IndexDBInfo::kBackupSet);
}

std::string SecondDatabaseText(const databrowse::BrowseRequest& request) {
    const auto database = DbInfo(request).get(databrowse::IndexDBInfo::kDatabaseInfo);
    return database.get(databrowse::DatabaseInfo::kDb);
}

std::vector<SubclientEntry> Subclients(const databrowse::BrowseRequest& request) {
    std::vector<SubclientEntry> entries;
    for (auto item : DbInfo(request).get(databrowse::IndexDBInfo::kSubclients)) {
        SubclientEntry entry;
        entry.guid = item.get(databrowse::SubclientInfo::kGuid);
        entry.cycleTime = item.get(databrowse::SubclientInfo::kCycleTime);
        entry.subclientId = item.get(databrowse::SubclientInfo::kSubclientId);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<QueryEntry> Queries(const databrowse::BrowseRequest& request) {
    std::vector<QueryEntry> queries;
    for (auto item : request.get(databrowse::BrowseRequest::kQueries)) {
        QueryEntry query;
        query.kind = item.get(databrowse::Query::kKind);
        query.name = item.get(databrowse::Query::kQueryId);
        for (auto criterion : item.get(databrowse::Query::kCriteria)) {
            const auto value = criterion.get(databrowse::Criteria::kValue);
            query.criterionIds.push_back(value.get(databrowse::FilteredBrowseCriteriaValue::kField));
        }
        queries.push_back(std::move(query));
    }
    return queries;
}

std::vector<std::string> BrowsePaths(const databrowse::BrowseRequest& request) {
    std::vector<std::string> paths;
    for (auto item : request.get(databrowse::BrowseRequest::kPaths)) {
        paths.push_back(item.get(databrowse::BrowsePath::kPath));
    }
    return paths;
}

}  // namespace I2::BrowseFields
