#include "browse/BrowseRequestFields.h"

#include "messages/MessageClasses.h"
#include "messages/MessageRegistry.h"

namespace I2::BrowseFields {

namespace {

// Class hashes.
constexpr uint32_t kRequest = 0x644c8485;
constexpr uint32_t kOptions = 0x64841894;
constexpr uint32_t kTimeRange = 0x64509ae6;
constexpr uint32_t kAdvanced = 0x6479e812;
constexpr uint32_t kSettings = 0x6460234e;
constexpr uint32_t kJobSelection = 0x64adb270;
constexpr uint32_t kByJob = 0x64ff1b4e;
constexpr uint32_t kEntity = 0x128c0c7a;
constexpr uint32_t kTargetInfo = 0x64366dfe;
constexpr uint32_t kTarget = 0x641baabe;
constexpr uint32_t kRequestMode = 0x64d585fd;
constexpr uint32_t kDbInfo = 0x6411dd7e;
constexpr uint32_t kDatabaseInfo = 0x646c08e9;
constexpr uint32_t kSubclient = 0x64e90d39;
constexpr uint32_t kQuery = 0x64ac28a8;
constexpr uint32_t kCriteria = 0x6434437f;
constexpr uint32_t kCriteriaValue = 0x641b5731;
constexpr uint32_t kBrowsePath = 0x640305ef;

const KeskMessageBase& Options(const databrowse::BrowseRequest& r) {
    return r.getObjectAccessor(7, 7, 100, 4, kRequest, 0x86869e);
}
const KeskMessageBase& TimeRange(const databrowse::BrowseRequest& r) {
    return r.getObjectAccessor(6, 6, 100, 64, kRequest, 0x6fae70);
}
const KeskMessageBase& Advanced(const databrowse::BrowseRequest& r) {
    return r.getObjectAccessor(11, 11, 100, 63, kRequest, 0x19066b);
}
const KeskMessageBase& Settings(const databrowse::BrowseRequest& r) {
    return Advanced(r).getObjectAccessor(3, 6, 100, 61, kAdvanced, 0xa755d5);
}
const KeskMessageBase& Entity(const databrowse::BrowseRequest& r) {
    return r.getObjectAccessor(3, 3, 18, 46, kRequest, 0x9de3e3);
}
const KeskMessageBase& Target(const databrowse::BrowseRequest& r) {
    const KeskMessageBase& info = r.getObjectAccessor(18, 21, 100, 91, kRequest, 0xa3b61e);
    return info.getObjectAccessor(2, 2, 100, 89, kTargetInfo, 0x50569e);
}
const KeskMessageBase& DbInfo(const databrowse::BrowseRequest& r) {
    return Target(r).getObjectAccessor(2, 2, 100, 88, kTarget, 0x13a4f7);
}

// The option's registered field hash; options not in the registry read as absent.
const KeskFieldInfo* OptionField(const databrowse::BrowseRequest& r, uint32_t index) {
    const KeskClassInfo* info = Options(r).getClassInfo();
    const KeskFieldInfo* field = info ? info->FieldByIndex(index) : nullptr;
    return field && field->kind == KeskFieldKind::Int64 ? field : nullptr;
}

}  // namespace

int64_t Option(const databrowse::BrowseRequest& request, uint32_t index) {
    const KeskFieldInfo* field = OptionField(request, index);
    return field ? Options(request).getint64(index, kOptions, field->hash) : 0;
}

bool OptionSet(const databrowse::BrowseRequest& request, uint32_t index) {
    const KeskFieldInfo* field = OptionField(request, index);
    return field && Options(request).isSet(field->number, kOptions, field->hash) && Option(request, index) != 0;
}

bool HasOptions(const databrowse::BrowseRequest& request) { return request.isSet(7, kRequest, 0x86869e); }

int64_t OpType(const databrowse::BrowseRequest& request) { return request.getint64(1, kRequest, 0xbc38bb); }

int64_t ToTime(const databrowse::BrowseRequest& request) { return TimeRange(request).getint64(1, kTimeRange, 0x361fe8); }

int64_t FromTime(const databrowse::BrowseRequest& request) {
    return TimeRange(request).getint64(2, kTimeRange, 0xcff997);
}

bool HasAdvancedConfig(const databrowse::BrowseRequest& request) { return request.isSet(11, kRequest, 0x19066b); }

bool HasCopyPrecedence(const databrowse::BrowseRequest& request) {
    return Advanced(request).isSet(1, kAdvanced, 0xbc3f5f);
}

int64_t CopyPrecedence(const databrowse::BrowseRequest& request) {
    return Advanced(request).getint64(1, kAdvanced, 0xbc3f5f);
}

bool HasViewName(const databrowse::BrowseRequest& request) { return Advanced(request).isSet(2, kAdvanced, 0xb22f7a); }

std::string ViewName(const databrowse::BrowseRequest& request) {
    return Advanced(request).getstring(2, 2, kAdvanced, 0xb22f7a);
}

int64_t StrictAclFlag(const databrowse::BrowseRequest& request) {
    return Advanced(request).getint64(24, kAdvanced, 0xdad533);
}

int64_t SelectionMark(const databrowse::BrowseRequest& request) {
    return Settings(request).getint64(15, kSettings, 0x196e3e);
}

const KeskMessageList* AfileFilterEntries(const databrowse::BrowseRequest& request) {
    if (!HasAdvancedConfig(request) || !Advanced(request).isSet(3, kAdvanced, 0xa755d5)) return nullptr;
    const KeskMessageBase& settings = Settings(request);
    if (!settings.isSet(1, kSettings, 0xe0da90)) return nullptr;
    const KeskMessageBase& selection = settings.getObjectAccessor(1, 1, 100, 9, kSettings, 0xe0da90);
    const KeskMessageList& list = selection.getlistobject(11, 20, kJobSelection, 0xf538b4);
    return list.empty() ? nullptr : &list;
}

void BrowseByJob(const databrowse::BrowseRequest& request, uint64_t& jobId, int64_t& flag, int64_t& orbinId) {
    const KeskMessageBase& job = Settings(request).getObjectAccessor(3, 3, 100, 901, kSettings, 0x18236e);
    jobId = static_cast<uint64_t>(job.getint64(1, kByJob, 0x9a9b8));
    flag = job.getint64(2, kByJob, 0xeaa86a);
    orbinId = job.getint64(3, kByJob, 0xabf829);
}

int64_t AppType(const databrowse::BrowseRequest& request) { return Entity(request).getint64(38, kEntity, 0xb7fa8b); }

bool HasSecondArchiveManagerId(const databrowse::BrowseRequest& request) {
    return Entity(request).isSet(5, kEntity, 0x872dec);
}

int64_t SecondArchiveManagerId(const databrowse::BrowseRequest& request) {
    return Entity(request).getint64(11, kEntity, 0x872dec);
}

int64_t FirstArchiveManagerId(const databrowse::BrowseRequest& request) {
    return Entity(request).getint64(20, kEntity, 0xf0af07);
}

int64_t RestoreMarker(const databrowse::BrowseRequest& request) {
    const KeskMessageBase& mode = Target(request).getObjectAccessor(3, 3, 100, 84, kTarget, 0xcfee87);
    return mode.getint64(4, kRequestMode, 0x111e80);
}

std::string UserAccessInfo(const databrowse::BrowseRequest& request) {
    // The user access info is a text of SIDs; read it only where the registry describes it as
    // text, so that a registry disagreeing with that never trips the accessor's kind check.
    const KeskMessageBase& target = Target(request);
    const KeskClassInfo* info = target.getClassInfo();
    const KeskFieldInfo* field = info ? info->FieldByIndex(24) : nullptr;
    if (field == nullptr || field->kind != KeskFieldKind::Text) return {};
    return target.getstring(field->number, 24, kTarget, field->hash);
}

std::string FirstDatabaseText(const databrowse::BrowseRequest& request) {
    return DbInfo(request).getstring(2, 2, kDbInfo, 0xb0b209);
}

std::string SecondDatabaseText(const databrowse::BrowseRequest& request) {
    const KeskMessageBase& database = DbInfo(request).getObjectAccessor(3, 6, 100, 87, kDbInfo, 0x2c764c);
    return database.getstring(1, 1, kDatabaseInfo, 0x74597c);
}

std::vector<SubclientEntry> Subclients(const databrowse::BrowseRequest& request) {
    std::vector<SubclientEntry> entries;
    for (const KeskMessageBase& item : DbInfo(request).getlistobject(5, 11, kDbInfo, 0xf1ce3a)) {
        SubclientEntry entry;
        entry.guid = item.getstring(1, 1, kSubclient, 0xa78c4a);
        entry.cycleTime = item.getint64(7, kSubclient, 0x8ee300);
        entry.subclientId = item.getint64(5, kSubclient, 0x8b7f1c);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<QueryEntry> Queries(const databrowse::BrowseRequest& request) {
    std::vector<QueryEntry> queries;
    for (const KeskMessageBase& item : request.getlistobject(12, 12, kRequest, 0xbd766)) {
        QueryEntry query;
        query.kind = item.getint64(1, kQuery, 0x368f3a);
        query.name = item.getstring(2, 2, kQuery, 0x15d77a);
        for (const KeskMessageBase& criterion : item.getlistobject(8, 11, kQuery, 0xb4ad36)) {
            const KeskMessageBase& value = criterion.getObjectAccessor(1, 1, 100, 113, kCriteria, 0x59df5f);
            query.criterionIds.push_back(value.getint64(1, kCriteriaValue, 0xcea0fa));
        }
        queries.push_back(std::move(query));
    }
    return queries;
}

std::vector<std::string> BrowsePaths(const databrowse::BrowseRequest& request) {
    std::vector<std::string> paths;
    for (const KeskMessageBase& item : request.getlistobject(4, 4, kRequest, 0x5820ee)) {
        paths.push_back(item.getstring(1, 1, kBrowsePath, 0x346425));
    }
    return paths;
}

}  // namespace I2::BrowseFields
