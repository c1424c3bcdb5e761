// IdxFSApp: the answer of one stubbing candidate, as a stub-collect item or as a verify-archive row.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "appmanager/AppManagerEntities.h"
#include "base/IdxUtils.h"
#include "core/IdxFSApp.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "messages/KeskMessageBaseFileHandler.h"
#include "messages/MessageClasses.h"
#include "stubs/VerifyArchiveReport.h"

namespace I2 {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseItemFlags;

// Verify-archive rows use two fixed texts: this one when no version was found, kCurrentSubclient
// when a version was found whose metadata gives no original GUID. Otherwise the row carries
// resolved names or the bare GUID.
constexpr const char* kNotBackedUp = "STUBNOTBACKEDUP";
constexpr const char* kCurrentSubclient = "CURRENTSUBCLIENT";

std::string GuidText(const std::string& bytes) {
    // The conversion below gets a bare pointer and no length, so a string of another size must be
    // turned away here or it would be read past its end. Empty text is the answer then.
    if (bytes.size() != BinGuidStr_t::kSize) return std::string();
    // Two hexadecimal digits per byte and the closing zero: 16 bytes need 33 characters.
    char text[2 * BinGuidStr_t::kSize + 1];
    Utils::md5_bytes_to_str(reinterpret_cast<const unsigned char*>(bytes.data()), text);
    return text;
}

// Where the data of the suitable data version lies, into the item. 22 when its archive file or
// its image has no row.
KeskError FillDataLocation(const std::string& path, VersionTableCursor& version, FSView& view, BrowseData& item) {
    CommonView* common = view.GetCommonView();
    const uint32_t afileId = version.GetAfileId();
    ArchiveFileTableCursor* afile = common->GetArchiveFileTable()->SearchByAfileId(afileId, kCompareExact);
    // Error number 22 matters: FilterStubbingCandidates skips just this candidate on 22 but ends
    // the whole request on any other number. Both row checks come before the first write to the
    // item.
    if (!afile->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to find archive table entry for afile id [%u] and file path [%s]",
                                       afileId, path.c_str());
    }
    const uint32_t group = afile->GetGroup();
    const uint64_t afileNumber = afile->GetAfileNumber();
    // The image id links the two tables: the job id written below comes from the image row, not
    // from the archive file row.
    const uint32_t imageId = afile->GetImageId();
    ImageTableCursor* image = common->GetImageTable()->SearchByImageId(imageId, kCompareExact);
    if (!image->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to find image table entry for image id [%u] and file path [%s]",
                                       imageId, path.c_str());
    }
    item.set(BrowseData::kSize, static_cast<int64_t>(version.GetAppSize()));
    item.set(BrowseData::kMtime, version.GetMtime());
    auto advanced = item.edit(BrowseData::kAdvanced);
    advanced.set(BrowseDataAdvanced::kAfileGroup, group);
    advanced.set(BrowseDataAdvanced::kAfileNumber, static_cast<int64_t>(afileNumber));
    advanced.set(BrowseDataAdvanced::kOffset, static_cast<int64_t>(version.GetOffset()));
    advanced.edit(BrowseDataAdvanced::kMetadata)
        .edit(IdxMetadata::IdxMetaData::kIndexing)
        .set(IdxMetadata::IndexingMetadata::kFileChangeTime, version.GetCtime());
    advanced.set(BrowseDataAdvanced::kJobId, static_cast<int64_t>(image->GetJobId()));
    // LookUpObjectGuid may have put the stub's data GUID into the cursor, so the item then names
    // the version holding the data and not the stub's own.
    advanced.set(BrowseDataAdvanced::kVersionGuid, GuidText(version.GetVersionGuid()));
    return KeskError();
}

// The item flags of a suitable data version.
void SetDataVersionFlags(const VersionTableCursor& version, bool hasValidLocation, BrowseData& item) {
    auto flags = item.edit(BrowseData::kFlags);
    if ((version.GetFlags() & VersionFlags::kContainer) != 0) flags.set(BrowseItemFlags::kContainer, 1);
    if ((version.GetIdxFlags() & VersionFlags::kIdxAclOnly) != 0) flags.set(BrowseItemFlags::kAclOnly, 1);
    // A failed version gets kFlag22 as 0 whatever hasValidLocation says, with kFlag12 telling it
    // apart. Otherwise kFlag22 is 1 exactly when no valid location was found.
    if ((version.GetFlags() & VersionFlags::kFailed) != 0) {
        flags.set(BrowseItemFlags::kFlag12, 1);
        flags.set(BrowseItemFlags::kFlag22, 0);
    } else {
        flags.set(BrowseItemFlags::kFlag22, hasValidLocation ? 0 : 1);
    }
}

// The original application GUID of the version: empty when its metadata holds none or it has no
// metadata at all. An error when metadata that exists cannot be read.
KeskError ReadOriginalAppGuid(FSView& view, VersionTableCursor& version, std::string& appGuid) {
    const uint64_t versionId = version.GetVersionId();
    std::string stored;
    KeskError err = view.GetMetaDataVal(versionId, stored);
    // Number 2 stands for no stored metadata and counts as success, so it must be tested before
    // the general error check. appGuid stays as the caller passed it, hence the caller starts with
    // an empty string.
    if (err.IsError() && err.GetErrNo() == 2) return KeskError();
    if (err.IsError()) return err.Push(IDX_HERE);
    IdxMetadata::IdxMetaData metadata;
    BinaryBuffer buffer;
    buffer.SetReadBuffer(stored.data(), stored.size(), true);
    KeskError readError;
    if (metadata.UnserializeBinary(buffer, &readError) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to read the metadata of version [%llu]: %s",
                                       static_cast<unsigned long long>(versionId), readError.GetText().c_str());
    }
    appGuid = metadata.get(IdxMetadata::IdxMetaData::kVersionInfo).get(IdxMetadata::VersionMetadata::kOriginalAppGuid);
    return KeskError();
}

// "client>>backup set>>subclient" of the subclient with the GUID, from the application manager.
KeskError ResolveSubclientNames(const std::string& appGuid, std::string& names) {
    uint64_t subclientId = 0;
    (void)Subclient(appGuid).getSubclientId(subclientId, nullptr);  // a GUID not found gives id 0
    // The return code above is ignored, so the starting value 0 is the one sign of failure. The
    // caller does not pass this error on but falls back to the GUID.
    if (subclientId == 0) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unable to find appGUID [%s]", appGuid.c_str());
    const ApplicationId application(ApplicationId::kSubclientType, subclientId);
    uint64_t appId = 0;
    // Only the return code counts here: it shows whether the id resolves before the three entities
    // are asked for.
    if (application.getAppId(appId, nullptr) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unable to create ApplicationId with appid [%llu]",
                                       static_cast<unsigned long long>(subclientId));
    }
    std::unique_ptr<AppManagerEntity> subclient = application.getSubclient(nullptr);
    std::unique_ptr<AppManagerEntity> backupSet = application.getBackupSet(nullptr);
    std::unique_ptr<AppManagerEntity> client = application.getClient(nullptr);
    if (subclient == nullptr || backupSet == nullptr || client == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unable to get entity names from entity id with appid [%llu]",
                                       static_cast<unsigned long long>(subclientId));
    }
    std::string subclientName, backupSetName, clientName;
    (void)subclient->getName(subclientName, nullptr);  // an entity found always has its name
    (void)backupSet->getName(backupSetName, nullptr);
    (void)client->getName(clientName, nullptr);
    // Assigned only when all three parts are there, so a failed call leaves the caller's cache
    // entry empty. Client c1, backup set b1 and subclient s1 give "c1>>b1>>s1".
    names = clientName + ">>" + backupSetName + ">>" + subclientName;
    return KeskError();
}

}  // namespace

// Writes one item per candidate, also for those without usable data. The view is dereferenced, and
// the cursor read, only when hasSuitableDataVersion is true, so view may be null otherwise.
KeskError IdxFSApp::WriteToIndexLookupStubCollect(const std::string& path, const std::string& objectGuid,
                                                  bool hasSuitableDataVersion, bool hasValidLocation,
                                                  VersionTableCursor& version, FSView* view,
                                                  KeskMessageBaseFileHandler& writer) {
    BrowseData item;
    if (!hasSuitableDataVersion) {
        // kFlag22 is 0 for a well-located version too. What marks this answer is the zero group,
        // number and offset, and the lack of size, times and version GUID.
        item.edit(BrowseData::kFlags).set(BrowseItemFlags::kFlag22, 0);
        auto advanced = item.edit(BrowseData::kAdvanced);
        advanced.set(BrowseDataAdvanced::kAfileGroup, 0);
        advanced.set(BrowseDataAdvanced::kAfileNumber, 0);
        advanced.set(BrowseDataAdvanced::kOffset, 0);
    } else {
        KeskError err = FillDataLocation(path, version, *view, item);
        // Leaving before AddObjectToFile means the candidate gets no item at all, not a
        // half-filled one.
        if (err.IsError()) return err.Push(IDX_HERE);
        // What an application adds of the stored metadata is a courtesy: the item stands without it.
        (void)FillMetaDataForStubbingPhase(version, item, view);
        // Runs after the metadata step, so kFlag22, which is set in either branch there, has its
        // final value from here.
        SetDataVersionFlags(version, hasValidLocation, item);
    }
    // Set for both outcomes, so that an answer can be matched to its candidate even when nothing
    // was found.
    item.set(BrowseData::kPath, path);
    item.edit(BrowseData::kAdvanced).set(BrowseDataAdvanced::kObjectGuid, objectGuid);
    uint32_t bytes = 0;
    const int written = writer.AddObjectToFile(item, bytes);
    // The handler reports a successful write with the same status as a successful read. Number 5
    // differs from 22, so the caller stops the request instead of going on with an answer missing.
    if (written != KeskMessageBaseFileHandler::kObjectRead) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Failed to add object to stub collect file");
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 5, "Failed to add object to stub collect file [%s] for file path [%s]: %s",
                                       writer.GetPath().c_str(), path.c_str(), writer.GetLastError().GetText().c_str());
    }
    return KeskError();
}

// Called for candidates without a suitable data version. The cursor and view are used only when
// versionFound is true; a lookup by version GUID never sets it, so such a candidate is reported as
// not backed up.
KeskError IdxFSApp::WriteToVAReport(const std::string& path, bool versionFound, VerifyArchiveReport& report,
                                    VersionTableCursor& version, FSView* view,
                                    std::map<std::string, std::string>& subclientNames) {
    uint64_t modifiedTime = 0;
    uint64_t size = 0;
    std::string appGuid;
    std::string stubbedBy = kNotBackedUp;
    if (versionFound) {
        KeskError err = ReadOriginalAppGuid(*view, version, appGuid);
        // In verify-archive mode the caller ends the request on any error, 22 included, so
        // unreadable metadata of one candidate stops the whole report.
        if (err.IsError()) return err.Push(IDX_HERE);
        if (appGuid.empty()) stubbedBy = kCurrentSubclient;
        // The stored time is the agent's unsigned 32-bit time.
        modifiedTime = static_cast<uint32_t>(version.GetMtime());
        size = version.GetAppSize();
    }
    if (!appGuid.empty()) {
        // Indexing creates an empty entry for a new GUID, and the reference lets the code below
        // fill the request-wide cache in place.
        std::string& names = subclientNames[appGuid];
        // Empty means not resolved yet; a resolved name cannot be empty, since it contains ">>". A
        // thousand candidates with one GUID thus ask the application manager once.
        if (names.empty()) {
            KeskError err = ResolveSubclientNames(appGuid, names);
            if (err.IsError()) {
                m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__),
                                  "Failed to convert originalAPPGUID for path [%s] Reason : [%s]", path.c_str(),
                                  err.GetText().c_str());
                // Caching the GUID itself keeps a failed lookup from being repeated and logged for
                // each further candidate with it.
                names = appGuid;
            }
        }
        stubbedBy = names;
    }
    KeskError err = report.AddStubsInfo(path, modifiedTime, size, stubbedBy);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
