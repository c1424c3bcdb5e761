/*
 * Turns a browse request into the inputs of an index-log run and builds the messages the run
 * writes. The configuration sits four levels down in the request, and the three accessors share
 * that one path, so a change to it must be made in all of them. ReadLogRequest copies what a run
 * needs into a plain struct once HasConfig has answered true. The remaining functions depend on
 * their arguments alone, and nothing here keeps state between calls.
 */
#include "indexlogs/IndexLogCommands.h"

#include "base/IdxUtils.h"
#include "base/OrbinIdMapper.h"

namespace I2::IndexLogs {

namespace {

using databrowse::BrowseAdvancedConfig;
using databrowse::BrowseAdvancedSettings;
using databrowse::BrowseExtendedConfig;
using databrowse::BrowseRequest;

}  // namespace

// Presence is tested at the innermost level only; the outer three are read without a check of
// their own.
bool HasConfig(const BrowseRequest& request) {
    return request.get(BrowseRequest::kAdvancedConfig)
        .get(BrowseAdvancedConfig::kAdvancedSettings)
        .get(BrowseAdvancedSettings::kExtendedConfig)
        .has(BrowseExtendedConfig::kGenerateIdxLogsConfig);
}

KeskCRef<Config> ConfigOf(const BrowseRequest& request) {
    return request.get(BrowseRequest::kAdvancedConfig)
        .get(BrowseAdvancedConfig::kAdvancedSettings)
        .get(BrowseAdvancedSettings::kExtendedConfig)
        .get(BrowseExtendedConfig::kGenerateIdxLogsConfig);
}

// Follows the path of ConfigOf with edit at each level, so what is written through the result
// lands where HasConfig and ConfigOf look.
KeskRef<Config> EditConfigOf(BrowseRequest& request) {
    return request.edit(BrowseRequest::kAdvancedConfig)
        .edit(BrowseAdvancedConfig::kAdvancedSettings)
        .edit(BrowseAdvancedSettings::kExtendedConfig)
        .edit(BrowseExtendedConfig::kGenerateIdxLogsConfig);
}

LogRequest ReadLogRequest(const BrowseRequest& request) {
    const KeskCRef<Config> config = ConfigOf(request);
    const auto indexDb = request.get(BrowseRequest::kTarget)
                             .get(databrowse::IndexTargetInfo::kIndexTarget)
                             .get(databrowse::IndexTarget::kIndexDbInfo);
    LogRequest read;
    read.jobId = static_cast<uint64_t>(config.get(Config::kJobId));
    read.orbinId = static_cast<uint32_t>(config.get(Config::kOrbinId));
    // The configuration carries the id, while the archive-file commands take a number, so the id
    // is translated here once for the whole run.
    read.orbinNumber = Utils::OrbinIdMapper().idToNumber(read.orbinId);
    read.appType = request.get(BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kAppId);
    // An absent flag and a flag of 0 mean the same: the type value is then handed to the
    // conversion with typeFlag false.
    const bool typeFlag = config.has(kBackupTypeFlag) && config.get(kBackupTypeFlag) != 0;
    read.backupType = Utils::ConvertoIdxBkpType(config.get(Config::kBackupType), typeFlag, config.get(Config::kTypeValue));
    read.sessionId = request.get(BrowseRequest::kSession).get(databrowse::BrowseSession::kSid);
    read.clientName = request.get(BrowseRequest::kClient).get(KeskEntities::ClientEntity::kClientName);
    read.backupSet = indexDb.get(databrowse::IndexDBInfo::kBackupSet);
    read.indexServer = indexDb.get(databrowse::IndexDBInfo::kIndexServer);
    return read;
}

Indexing::IdxCommand MakeAfileCommand(const AfileCommandSpec& spec) {
    using Indexing::IdxAfileInfo;
    Indexing::IdxCommand command;
    command.set(Indexing::IdxCommand::kCommandType, spec.type);
    // The info is edited in place inside command, so the fields set below are part of the message
    // that is returned.
    KeskRef<IdxAfileInfo> info = command.edit(Indexing::IdxCommand::kAfileInfo);
    info.set(IdxAfileInfo::kAfileGroup, spec.group);
    info.set(IdxAfileInfo::kOrbinNo, spec.orbinNumber);
    info.set(IdxAfileInfo::kAfileNumber, spec.afileNumber);
    info.set(IdxAfileInfo::kTime, spec.afileTime);
    // The test is whether the optional is set, not its value: an offset or a job of 0 is still
    // written, and a reader can tell it from an absent one.
    if (spec.validOffset) info.set(IdxAfileInfo::kOffset, *spec.validOffset);
    if (spec.jobId) info.set(IdxAfileInfo::kJob, *spec.jobId);
    info.set(IdxAfileInfo::kFlags, spec.flags);
    return command;
}

IdxMetadata::IdxDbInfo DbInfoOf(const std::string& view, const std::string& component) {
    IdxMetadata::IdxDbInfo dbInfo;
    dbInfo.set(IdxMetadata::IdxDbInfo::kView, view);
    dbInfo.set(IdxMetadata::IdxDbInfo::kComponent, component);
    return dbInfo;
}

// With parent "/a/", the path "/a/b" is held, but "/a" is not, because it lacks the closing
// delimiter. A path shorter than parent fails the prefix comparison, so the index into path on the
// last line stays in range.
bool IsUnderParent(const std::string& path, const std::string& parent, char delimiter) {
    if (parent.empty() || (parent.size() == 1 && parent[0] == delimiter)) return true;
    if (path.compare(0, parent.size(), parent) != 0) return false;
    if (path.size() == parent.size()) return true;
    // A parent given with its trailing delimiter already ends at a boundary.
    return parent.back() == delimiter || path[parent.size()] == delimiter;
}

}  // namespace I2::IndexLogs
