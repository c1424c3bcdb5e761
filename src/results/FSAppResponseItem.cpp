// The browse item of a file-system version row: path, name and display forms, times, size,
// archive-file location, job, installation and subclient, GUIDs, the metadata record and the
// item's kind and flag fields.
#include <algorithm>
#include <cstring>
#include <memory>

#include "appmanager/KESKClient.h"
#include "base/IdxUtils.h"
#include "base/OrbinIdMapper.h"
#include "core/AppTypes.h"
#include "qualify/AclChecks.h"
#include "qualify/ValidityComputation.h"
#include "indexdb/IndexTables.h"
#include "qualify/VersionLocations.h"
#include "core/TreeMap.h"
#include "core/VersionFilters.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "messages/DaxMessages.h"
#include "messages/IdxMetadataMessages.h"
#include "messages/KeskEntitiesMessages.h"
#include "foldersize/FolderSizeComputation.h"
#include "results/FSAppResponseFormatter.h"

namespace I2 {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseItemFlags;
using databrowse::BrowseOptions;
using databrowse::BrowseRequest;
using IdxMetadata::IdxMetaData;
using IdxMetadata::IndexingMetadata;

using namespace VersionFlags;
// Flag bits reported as they are, without a meaning of their own here.
constexpr uint32_t kFlagBit1 = 1u << 1;
constexpr uint32_t kFlagBit12 = 1u << 12;
constexpr uint32_t kFlagBit21 = 1u << 21;
constexpr uint32_t kFlagBit27 = 1u << 27;
constexpr uint16_t kIdxFlagBit5 = 1u << 5;

constexpr const char* kDevicePrefix = "///device/";
constexpr const char* kUncPrefix = "UNC-NT_";
constexpr const char* kSmartContentView = "SmartContent";
constexpr int64_t kMaskAclOnlyOfFile = 0x4000;

// Stands in when the formatter has no request, so the fill methods can read options without a null
// test and see an empty request. The object is a function static, so the references callers bind
// to it stay valid.
const BrowseRequest& EmptyRequest() {
    static const BrowseRequest empty;
    return empty;
}

// The Windows application's paths are reported without their leading delimiter (C:\dir rather
// than \C:\dir), whichever of its type numbers the request names.
bool DropsLeadingDelimiter(int64_t appType) { return AppTypes::IsIn(appType, AppTypes::kDropsLeadingDelimiter); }

// "UNC-NT_" at the start (or after one leading character) becomes the two backslashes of a UNC path.
void ReplaceUncPrefix(std::string& text) {
    // Looks only at the first occurrence; one that lies further in than position 1 leaves the text
    // unchanged.
    const size_t at = text.find(kUncPrefix);
    // The character before the prefix is swallowed as well: in "\UNC-NT_srv\share" the prefix is
    // at 1, so 1 + 7 = 8 characters are replaced and "\\srv\share" remains.
    if (at == 0 || at == 1) text.replace(0, at + std::strlen(kUncPrefix), "\\\\");
}

// Hands out a writable reference into the item, so what is set through it lands in the item's own
// metadata record rather than in a copy.
KeskRef<IdxMetaData> MetadataOf(BrowseData& item) {
    return item.edit(BrowseData::kAdvanced).edit(BrowseDataAdvanced::kMetadata);
}

}  // namespace

// Turns a non-zero result into an error naming the version. A saved context has to be restored on
// the same cursor before the caller gets it back; FindDataVersionOfStub leaves that to its own
// caller when it reports a move.
KeskError FSAppResponseFormatter::SaveVersionContext(VersionTable* table, VersionTableCursor& cursor) {
    const int rc = table->SaveContext(&cursor);
    if (rc == 0) return KeskError();
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to save context with error [%d] for version [%llu]", rc,
                                   static_cast<unsigned long long>(cursor.GetVersionId()));
}

KeskError FSAppResponseFormatter::RestoreVersionContext(VersionTable* table, VersionTableCursor& cursor) {
    const int rc = table->RestoreContext(&cursor);
    if (rc == 0) return KeskError();
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to restore context with error [%d] for version [%llu]", rc,
                                   static_cast<unsigned long long>(cursor.GetVersionId()));
}

// Text of a different length than a whole binary GUID, empty text included, yields an empty
// string, so the conversion never reads past the end of the bytes. The buffer starts zeroed and
// has one place more than the 32 digits, which keeps the text terminated.
std::string FSAppResponseFormatter::GuidText(const std::string& bytes) {
    if (bytes.size() != BinGuidStr_t::kSize) return std::string();
    char text[33] = {};
    Utils::md5_bytes_to_str(reinterpret_cast<const unsigned char*>(bytes.data()), text);
    return text;
}

// Fails both when the view has no value for the version and when the value cannot be parsed. The
// callers FillMetadata and FillClientDisplayPath treat either case as a version without metadata,
// not as a failure of the row.
KeskError FSAppResponseFormatter::ReadVersionMetadata(FSView* view, uint64_t versionId, IdxMetaData& metadata) {
    std::string value;
    KeskError err = view->GetMetaDataVal(versionId, value);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (metadata.UnserializeBinary(value.data(), value.size()) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unreadable metadata of version [%llu]",
                                       static_cast<unsigned long long>(versionId));
    }
    return KeskError();
}

// Rewrites the security text inside the given record, and only when the request asks for ACL
// display. The record is changed in place, so FillMetadata calls this before copying the record
// into the item.
void FSAppResponseFormatter::DeNormalizeAcl(FSView* view, KeskMessageBase& record) {
    const BrowseRequest& request = m_request ? *m_request : EmptyRequest();
    KeskRef<IdxMetaData> metadata(record);
    if (!metadata.has(IdxMetaData::kSecurity) ||
        request.get(BrowseRequest::kOptions).get(BrowseOptions::kAclDisplay) == 0) {
        return;
    }
    const std::string text = metadata.get(IdxMetaData::kSecurity).get(IdxMetadata::SecurityMetadata::kSecurity);
    if (text.empty()) return;
    std::string converted;
    KeskError err = DeNormalizeSecurityInfo(view, text, converted);
    // A failed conversion is only logged: the record keeps its stored security text and the row is
    // still reported.
    if (err.IsError()) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Error while denormalizing ACL's [%s]",
                          err.AsString().c_str());
        return;
    }
    metadata.edit(IdxMetaData::kSecurity).set(IdxMetadata::SecurityMetadata::kSecurity, converted);
}

// With moved set to true the cursor stands on the data version and the saved context is still
// open, so the caller must restore it. With moved false the cursor is on the stub's own row. A
// missing stub row is no error here; FillKind reports it later.
KeskError FSAppResponseFormatter::FindDataVersionOfStub(FSView* view, VersionTableCursor& cursor, bool& moved) {
    StubTableCursor* stub = view->GetStubTable()->SearchByVersionId(cursor.GetVersionId(), kCompareExact);
    if (!stub->IsOK()) return KeskError();
    const std::string dataGuid = stub->GetDataGuid();
    VersionTable* table = view->GetVersionTable();
    KeskError err = SaveVersionContext(table, cursor);
    if (err.IsError()) return err;
    if (dataGuid.size() == BinGuidStr_t::kSize) {
        table->SearchByVersionGuid(cursor, dataGuid);
        // Finding the data version is not enough: it must also have a valid location. Otherwise
        // the cursor goes back and the stub's own row supplies the values.
        if (cursor.IsOK() && VersionLocations::HasValidLocation(view, cursor, LocationFilters(nullptr))) {
            moved = true;
            return KeskError();
        }
    }
    (void)table->RestoreContext(&cursor);
    return KeskError();
}

namespace {

// The serial of the read snapshot the common view's connection holds; 0 for none.
uint64_t SnapshotOf(const CommonView* common) {
    // A common view without a store gives 0, which makes ReadAfileRow and ReadImageRow search the
    // table on each call instead of reusing the row they hold.
    const IndexStore* store = common->GetStore();
    return store != nullptr ? store->SnapshotSerial() : 0;
}

}  // namespace

// Keeps the last archive-file row, so consecutive versions in the same archive file cost one
// search. A hit needs the same id and the same non-zero snapshot: id 7 read twice under snapshot 5
// is searched once, but under snapshot 6 it is searched again.
KeskError FSAppResponseFormatter::ReadAfileRow(CommonView* common, uint32_t afileId) {
    const uint64_t snapshot = SnapshotOf(common);
    if (snapshot != 0 && m_lastAfile.snapshot == snapshot && m_lastAfile.afileId == afileId) return KeskError();
    // Marks the held row as unusable before searching, so a failed search leaves nothing that a
    // later call could take for a hit. The row counts again only once it is filled completely.
    m_lastAfile.snapshot = 0;
    ArchiveFileTableCursor* afile = common->GetArchiveFileTable()->SearchByAfileId(afileId, kCompareExact);
    if (!afile->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Can't find afile info for afileId [%d]", static_cast<int>(afileId));
    }
    m_lastAfile = AfileRow{snapshot, afileId, afile->GetOrbinNumber(), afile->GetImageId(), afile->GetAfileNumber(),
                           afile->GetGroup()};
    return KeskError();
}

// Works like ReadAfileRow but with a slot of its own, so moving to another archive file of the
// same image does not cost another image search. The values are copied out and do not depend on
// where the table's cursor goes next.
KeskError FSAppResponseFormatter::ReadImageRow(CommonView* common, uint32_t imageId) {
    const uint64_t snapshot = SnapshotOf(common);
    if (snapshot != 0 && m_lastImage.snapshot == snapshot && m_lastImage.imageId == imageId) return KeskError();
    m_lastImage.snapshot = 0;
    ImageTableCursor* image = common->GetImageTable()->SearchByImageId(imageId, kCompareExact);
    if (!image->IsOK()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to image info for imageId [%u]", imageId);
    m_lastImage = ImageRow{snapshot, imageId, image->GetType(), image->GetJobId(), image->GetEndTime(), image->GetAppGuid()};
    return KeskError();
}

// Follows the version's archive-file id to the archive-file row and from there to the image row,
// and looks up the node row for the object GUID. A missing row fails the call and leaves the item
// partly filled. The two output values feed the installation id and one item flag in
// FormResponseItem.
KeskError FSAppResponseFormatter::FillLocation(FSView* view, const VersionTableCursor& cursor, BrowseData& item,
                                               uint32_t& orbinNumber, uint32_t& imageType) {
    CommonView* common = view->GetCommonView();
    KeskError err = ReadAfileRow(common, cursor.GetAfileId());
    if (err.IsError()) return err.Push(IDX_HERE);
    // This reference stays good through the image lookup below, because ReadImageRow writes only
    // m_lastImage.
    const AfileRow& afile = m_lastAfile;
    orbinNumber = afile.orbinNumber;
    {
        KeskRef<BrowseDataAdvanced> advanced = item.edit(BrowseData::kAdvanced);
        advanced.set(BrowseDataAdvanced::kAfileNumber, static_cast<int64_t>(afile.afileNumber));
        advanced.set(BrowseDataAdvanced::kAfileGroup, afile.group);
        advanced.set(BrowseDataAdvanced::kOffset, static_cast<int64_t>(cursor.GetOffset()));
        advanced.edit(BrowseDataAdvanced::kAdvancedSettings)
            .edit(databrowse::BrowseAdvancedSettings::kInstallationSettings)
            .set(databrowse::InstallationSettings::kOrbinNumber, orbinNumber);
    }

    NodeTableCursor* node = view->GetNodeTable()->SearchByNodeId(cursor.GetNodeId(), kCompareExact);
    if (!node->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find node table record for NodeId %u",
                                       cursor.GetNodeId());
    }
    item.edit(BrowseData::kAdvanced).set(BrowseDataAdvanced::kObjectGuid, GuidText(node->GetObjectGuid()));

    err = ReadImageRow(common, afile.imageId);
    if (err.IsError()) return err.Push(IDX_HERE);
    const ImageRow& image = m_lastImage;
    imageType = image.type;
    KeskRef<BrowseDataAdvanced> advanced = item.edit(BrowseData::kAdvanced);
    advanced.set(BrowseDataAdvanced::kJobId, static_cast<int64_t>(image.jobId));
    // The image's end time goes into two fields, this one and the next; a change to one has to
    // consider the other.
    advanced.set(BrowseDataAdvanced::kBackupTime, image.endTime);
    advanced.set(BrowseDataAdvanced::kField1, image.endTime);
    FillApplicationId(image.appGuid, item);
    return KeskError();
}

// Matches the image's application GUID against the subclients listed in the request and remembers
// a match in m_appIds. A GUID without a match gives 0 and is not remembered, so the list is walked
// again for the next row that has it.
int FSAppResponseFormatter::SubclientIdOf(const std::string& appGuidText) {
    const BinGuidStr_t appGuid = AppGuidOfImage(appGuidText);
    auto known = m_appIds.find(appGuid);
    if (known != m_appIds.end()) return known->second;
    int appId = 0;
    const BrowseRequest& request = m_request ? *m_request : EmptyRequest();
    const auto subclients = request.get(BrowseRequest::kTarget)
                                .get(databrowse::IndexTargetInfo::kIndexTarget)
                                .get(databrowse::IndexTarget::kIndexDbInfo)
                                .get(databrowse::IndexDBInfo::kSubclients);
    // Every entry is visited: when two carry the image's GUID, the later one's id holds.
    for (const auto subclient : subclients) {
        const std::string& text = subclient.get(databrowse::SubclientInfo::kGuid);
        // Only a whole GUID names a subclient; a shorter text would read as the null GUID
        // and match every image that has none.
        if (!BinGuidStr_t::IsWholeGuidText(text) || !(BinGuidStr_t(text) == appGuid)) continue;
        appId = static_cast<int>(subclient.get(databrowse::SubclientInfo::kSubclientId));
        // Overwrites an earlier match: if entries with ids 5 and 9 both carry the GUID, 9 is
        // returned now and also found in the map from then on.
        m_appIds[appGuid] = appId;
    }
    return appId;
}

void FSAppResponseFormatter::FillApplicationId(const std::string& appGuidText, BrowseData& item) {
    item.edit(BrowseData::kAdvanced)
        .edit(BrowseDataAdvanced::kSubclient)
        .set(KeskEntities::SubclientEntity::kAppId, static_cast<int64_t>(SubclientIdOf(appGuidText)));
}

// Must run before the steps that edit single metadata fields, such as change time, folder size and
// data GUID, because it sets the whole record in the item.
void FSAppResponseFormatter::FillMetadata(FSView* view, const VersionTableCursor& cursor, BrowseData& item) {
    const BrowseRequest& request = m_request ? *m_request : EmptyRequest();
    // The skip option counts only for a version with a ctime. With a ctime of 0 FormResponseItem
    // writes no change time of its own, so the record is read in spite of the option.
    if (request.get(BrowseRequest::kOptions).get(BrowseOptions::kSkipMetadata) != 0 && cursor.GetCtime() != 0) return;
    if ((cursor.GetIdxFlags() & kIdxMetadata) == 0) return;
    IdxMetaData metadata;
    // An unreadable record does not fail the row; the item simply goes on without the stored
    // metadata.
    if (ReadVersionMetadata(view, cursor.GetVersionId(), metadata).IsError()) return;
    DeNormalizeAcl(view, metadata);
    item.edit(BrowseData::kAdvanced).set(BrowseDataAdvanced::kMetadata, metadata);
}

void FSAppResponseFormatter::FillSize(FSView* view, VersionTableCursor& cursor, BrowseData& item) {
    if ((cursor.GetFlags() & kFolder) == 0) {
        item.set(BrowseData::kSize, static_cast<int64_t>(cursor.GetAppSize()));
        return;
    }
    uint64_t size = 0;
    // With a folder-size tree the total comes from the folder's node there, or from the row's own
    // size if the tree has no such node. Without a tree the view is asked first, limited to the
    // valid images, and the size is then read from the cursor.
    if (m_directoryMap != nullptr) {
        size = FolderSizeOf(cursor);
    } else {
        (void)view->GetCurrentFolderSize(cursor, &m_versionFilters->imageFilter.validImages);
        size = cursor.GetAppSize();
    }
    item.set(BrowseData::kSize, static_cast<int64_t>(size));
    // Folders carry their size in the metadata too, so both places show the same number; for files
    // only the item's size is set here.
    MetadataOf(item).edit(IdxMetaData::kIndexing).set(IndexingMetadata::kSize, static_cast<int64_t>(size));
}

// The tests run in a fixed order and the first match decides, so a folder that also has the stub
// bit is reported as a folder. Link targets are read from the item's metadata, so FillMetadata has
// to come first. The name is changed for symbolic links, so FillNames has to come after.
KeskError FSAppResponseFormatter::FillKind(FSView* view, const VersionTableCursor& cursor, BrowseData& item,
                                           BrowseItemFlags& flags, std::string& name) {
    const uint32_t versionFlags = cursor.GetFlags();
    if (versionFlags & kFolder) {
        flags.set(BrowseItemFlags::kDir, 1);
    } else if (versionFlags & kStub) {
        flags.set(BrowseItemFlags::kFlag10, 1);
        StubTableCursor* stub = view->GetStubTable()->SearchByVersionId(cursor.GetVersionId(), kCompareExact);
        // The stub row is required here, unlike in FindDataVersionOfStub, because the item must
        // name the data version's GUID.
        if (!stub->IsOK()) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                           "Unable to fetch Data version for the stub version Id [%llu]. Stub was moved?",
                                           static_cast<unsigned long long>(cursor.GetVersionId()));
        }
        MetadataOf(item)
            .edit(IdxMetaData::kVersionInfo)
            .set(IdxMetadata::VersionMetadata::kDataGuid, GuidText(stub->GetDataGuid()));
    } else if (versionFlags & kSymbolicLink) {
        std::string target = item.get(BrowseData::kAdvanced)
                                 .get(BrowseDataAdvanced::kMetadata)
                                 .get(IdxMetaData::kIndexing)
                                 .get(IndexingMetadata::kLinkTarget);
        // A device target loses its prefix and gets a different flag than an ordinary one:
        // "///device/sda" becomes "sda" with kFlag7, and a link named disk is then shown as "disk
        // -> sda".
        if (target.compare(0, std::strlen(kDevicePrefix), kDevicePrefix) == 0) {
            target.erase(0, std::strlen(kDevicePrefix));
            flags.set(BrowseItemFlags::kFlag7, 1);
        } else {
            flags.set(BrowseItemFlags::kFlag6, 1);
        }
        name += " -> " + target;
    } else if (versionFlags & kViewLink) {
        const std::string link = item.get(BrowseData::kAdvanced)
                                     .get(BrowseDataAdvanced::kMetadata)
                                     .get(IdxMetaData::kLink)
                                     .get(IdxMetadata::LinkMetadata::kLinkTarget);
        // Only the item's path gets the link target appended, as in "\views\a|\data\b"; the
        // caller's own path variable stays without it.
        item.set(BrowseData::kPath, item.get(BrowseData::kPath) + "|" + link);
        flags.set(BrowseItemFlags::kFile, 1);
    } else {
        flags.set(BrowseItemFlags::kFile, 1);
    }
    return KeskError();
}

// Adds a restore flag when an earlier valid version exists that is not a container. An order of 0
// has nothing before it, so no search is made and 1 is not subtracted from it. Not finding an
// earlier version is no error, and the cursor is restored in either case.
KeskError FSAppResponseFormatter::CheckAclOnlyVersion(FSView* view, VersionTableCursor& cursor, BrowseData& item) {
    VersionTable* table = view->GetVersionTable();
    const uint64_t versionId = cursor.GetVersionId();
    KeskError err = SaveVersionContext(table, cursor);
    if (err.IsError()) return err;
    std::unique_ptr<VersionTableCursor> earlier = table->NewCursor();
    // The newest valid version before this one: the data this ACL-only version stands on.
    if (cursor.GetOrderBy() > 0 &&
        GetLatestValidVersion(view, cursor.GetNodeId(), cursor.GetOrderBy() - 1,
                              &m_versionFilters->afileFilter.validAfiles, *earlier)) {
        if (m_logger.getDebugLevel() > 7) {
            m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__),
                           "Found valid full version [%llu] for ACL only version [%llu]",
                           static_cast<unsigned long long>(earlier->GetVersionId()),
                           static_cast<unsigned long long>(versionId));
        }
        if ((earlier->GetFlags() & kContainer) == 0) {
            KeskRef<BrowseDataAdvanced> advanced = item.edit(BrowseData::kAdvanced);
            // The bit is added to the restore flags already in the item, so a value of 0x1 becomes
            // 0x4001.
            advanced.set(BrowseDataAdvanced::kRestoreFlags,
                         advanced.get(BrowseDataAdvanced::kRestoreFlags) | kMaskAclOnlyOfFile);
        }
    }
    return RestoreVersionContext(table, cursor);
}

// Replaces the first path component, a client GUID, with the client's display name. With "\" as
// delimiter, "\guid1\C:\dir" has start 1 and next 6, so the client is "guid1" and the kept tail is
// "\C:\dir". A path without the leading delimiter works too, and the result begins with one either
// way.
KeskError FSAppResponseFormatter::FillClientDisplayPath(FSView* view, VersionTableCursor& cursor,
                                                        const std::string& path, BrowseData& item) {
    const size_t start = !path.empty() && path[0] == m_delimiter ? 1 : 0;
    const size_t next = path.find(m_delimiter, start);
    if (next == std::string::npos) {
        // There is no tail to keep, so the path shown is built from the display name that
        // FillNames has already put into the item.
        if (item.has(BrowseData::kDisplayName)) {
            item.set(BrowseData::kDisplayPath, std::string(1, m_delimiter) + item.get(BrowseData::kDisplayName));
        }
        return KeskError();
    }
    const std::string client = path.substr(start, next - start);
    // Names are remembered per client, so the folder and client lookups below run once for each
    // client that yields a name.
    auto known = m_clientDisplayNames.find(client);
    if (known == m_clientDisplayNames.end()) {
        std::string displayName;
        bool fromFolder = false;
        const uint32_t folder = view->DirectoryExists(std::string(1, m_delimiter) + client);
        if (folder != 0) {
            VersionTable* table = view->GetVersionTable();
            (void)table->SaveContext(&cursor);
            const uint64_t latest = VersionLocations::GetLatestVersion(view, folder, UINT64_MAX);
            std::unique_ptr<VersionTableCursor> version = table->NewCursor();
            // Searches with a cursor of its own, and only if the folder has a latest version; 0
            // means it has none.
            if (latest != 0) table->Search(*version, VersionTable::kById, {latest}, kCompareExact);
            IdxMetaData metadata;
            if (latest != 0 && version->IsOK() && (version->GetIdxFlags() & kIdxMetadata) != 0 &&
                ReadVersionMetadata(view, latest, metadata).IsSuccess()) {
                displayName = metadata.get(IdxMetaData::kIndexing).get(IndexingMetadata::kDisplayName);
                // Set whenever the folder's metadata could be read, even if the display name in it
                // is empty; the client lookup is then not made.
                fromFolder = true;
            }
            (void)table->RestoreContext(&cursor);
        }
        if (!fromFolder && KESKClient(client, KESKClient::kDisplayNameType).getDisplayName(displayName, nullptr) != 0) {
            // A failed lookup fails the row and is not remembered, so the next row of this client
            // asks again.
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Failed to get display name for client Guid [%s]",
                                           client.c_str());
        }
        known = m_clientDisplayNames.emplace(client, displayName).first;
    }
    item.set(BrowseData::kDisplayPath, std::string(1, m_delimiter) + known->second + path.substr(next));
    return KeskError();
}

// The display name is settled in steps where the later one wins: the plain name, the name without
// "%" for smart content, whatever the view link's target supplies, then a display name from the
// metadata. UNC prefixes are replaced last, in the display forms only; kName keeps the name as
// passed in.
KeskError FSAppResponseFormatter::FillNames(BrowseData& item, const std::string& name, const std::string& path,
                                            bool viewLink, bool smartContent) {
    item.set(BrowseData::kName, name);
    item.set(BrowseData::kDisplayName, name);
    if (viewLink) {
        // Only the display name loses its percent signs: "50%off" is shown as "50off" while kName
        // stays "50%off".
        if (smartContent && name.find('%') != std::string::npos) {
            std::string shown = name;
            shown.erase(std::remove(shown.begin(), shown.end(), '%'), shown.end());
            item.set(BrowseData::kDisplayName, shown);
        }
        KeskError err = FetchPropertiesFromBrowseViewLinkTarget(item);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    // Read after the view-link step, so that metadata this step may have put into the item is
    // taken into account.
    const auto advanced = item.get(BrowseData::kAdvanced);
    if (advanced.has(BrowseDataAdvanced::kMetadata) &&
        advanced.get(BrowseDataAdvanced::kMetadata).has(IdxMetaData::kIndexing) &&
        advanced.get(BrowseDataAdvanced::kMetadata).get(IdxMetaData::kIndexing).has(IndexingMetadata::kDisplayName)) {
        item.set(BrowseData::kDisplayName,
                 advanced.get(BrowseDataAdvanced::kMetadata).get(IdxMetaData::kIndexing).get(IndexingMetadata::kDisplayName));
    }
    // The display path never carries a view link's "|" part: it is the path before that was added.
    std::string displayPath = path;
    ReplaceUncPrefix(displayPath);
    item.set(BrowseData::kDisplayPath, displayPath);
    std::string displayName = item.get(BrowseData::kDisplayName);
    ReplaceUncPrefix(displayName);
    item.set(BrowseData::kDisplayName, displayName);
    return KeskError();
}

// Runs after FillSize, whose size it replaces with that of the backed-up device. A row without
// block-level metadata is left as it is.
void FSAppResponseFormatter::FillBlockDevice(const VersionTableCursor& cursor, BrowseData& item,
                                             BrowseItemFlags& flags) {
    const auto metadata = item.get(BrowseData::kAdvanced).get(BrowseDataAdvanced::kMetadata);
    if (!metadata.has(IdxMetaData::kBlockLevel)) return;
    const auto blockLevel = metadata.get(IdxMetaData::kBlockLevel);
    const std::string& serialized = blockLevel.get(IdxMetadata::BlockLevelMetadata::kBlockBackupDevice);
    Dax::BlockBackupDevice device;
    // If the device record cannot be parsed, the size set earlier stays. If it has no device size,
    // the size is computed from sectors of 512 bytes, so 2048 sectors give 1048576.
    if (device.UnserializeBinary(serialized.data(), serialized.size()) == 0) {
        item.set(BrowseData::kSize, device.has(Dax::BlockBackupDevice::kDeviceSize)
                                        ? device.get(Dax::BlockBackupDevice::kDeviceSize)
                                        : device.get(Dax::BlockBackupDevice::kSectorCount) * 512);
    }
    const bool isDevice = blockLevel.get(IdxMetadata::BlockLevelMetadata::kDevice) != 0;
    // The metadata keeps the version's own size, which can differ from the device size now in the
    // item.
    MetadataOf(item).edit(IdxMetaData::kIndexing).set(IndexingMetadata::kSize, static_cast<int64_t>(cursor.GetAppSize()));
    if (isDevice) flags.set(BrowseItemFlags::kFlag7, 1);
}

// Builds one item in two phases. For a stub whose data is wanted, path, times, location, metadata
// and size come from the data version; then the cursor returns to the caller's row, which supplies
// flags, kind and version GUID. On success the cursor is on the row it came with. On failure the
// item may be partly filled.
KeskError FSAppResponseFormatter::FormResponseItem(FSView* view, VersionTableCursor& cursor, BrowseData& item) {
    const BrowseRequest& request = m_request ? *m_request : EmptyRequest();
    VersionTable* table = view->GetVersionTable();

    bool moved = false;
    if (request.get(BrowseRequest::kAdvancedConfig).get(databrowse::BrowseAdvancedConfig::kStubData) != 0 &&
        (cursor.GetFlags() & kStub) != 0) {
        KeskError err = FindDataVersionOfStub(view, cursor, moved);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    // Until the cursor is back on the caller's row, every failure puts it back first.
    auto fail = [&](KeskError err) {
        // The result of this restore is dropped so that the error which caused it is the one
        // reported.
        if (moved) (void)table->RestoreContext(&cursor);
        return err.Push(IDX_HERE);
    };

    std::string path;
    std::string name;
    KeskError err = view->GetPathAndBaseName(cursor.GetParentId(), cursor.GetNameId(), m_delimiter, path, name);
    if (err.IsError()) return fail(err);
    const int64_t appType = request.get(BrowseRequest::kEntity).get(KeskEntities::GenericEntity::kAppId);
    // The shortened path is used for the display path as well; FillClientDisplayPath accepts it
    // with or without the leading delimiter.
    if (DropsLeadingDelimiter(appType) && !path.empty() && path[0] == m_delimiter) path.erase(0, 1);
    item.set(BrowseData::kPath, path);
    item.set(BrowseData::kMtime, cursor.GetMtime());

    uint32_t orbinNumber = 0;
    uint32_t imageType = 0;
    err = FillLocation(view, cursor, item, orbinNumber, imageType);
    if (err.IsError()) return fail(err);
    FillMetadata(view, cursor, item);
    if (cursor.GetCtime() != 0) {
        // Comes after FillMetadata so that the row's own change time wins over one in the stored
        // record.
        MetadataOf(item).edit(IdxMetaData::kIndexing).set(IndexingMetadata::kFileChangeTime, cursor.GetCtime());
    }
    FillSize(view, cursor, item);

    if (moved) {
        err = RestoreVersionContext(table, cursor);
        // Returned directly and not through fail, which would attempt the same restore a second
        // time.
        if (err.IsError()) return err;
    }

    // From here on the cursor is on the caller's own version.
    const uint32_t flags = cursor.GetFlags();
    const uint16_t idxFlags = cursor.GetIdxFlags();
    BrowseItemFlags itemFlags;
    if (idxFlags & kIdxFlagBit5) itemFlags.set(BrowseItemFlags::kFake, 1);
    if (flags & kFlagBit12) itemFlags.set(BrowseItemFlags::kFlag30, 1);
    if (imageType & 0x1) itemFlags.set(BrowseItemFlags::kFlag23, 1);
    if (flags & kFlagBit21) itemFlags.set(BrowseItemFlags::kFlag25, 1);
    // May extend name with a link target, so it has to precede FillNames below.
    err = FillKind(view, cursor, item, itemFlags, name);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (flags & kFlagBit1) itemFlags.set(BrowseItemFlags::kFlag8, 1);
    if (flags & kFlagBit27) itemFlags.set(BrowseItemFlags::kFlag28, 1);
    if (flags & kContainer) itemFlags.set(BrowseItemFlags::kContainer, 1);
    if (idxFlags & kIdxAclOnly) itemFlags.set(BrowseItemFlags::kAclOnly, 1);
    if (flags & kTroubleshooting) itemFlags.set(BrowseItemFlags::kFlag9, 1);
    if (idxFlags & kIdxAclOnly) {
        err = CheckAclOnlyVersion(view, cursor, item);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (flags & kFailed) itemFlags.set(BrowseItemFlags::kFlag12, 1);
    const std::string& viewName = request.get(BrowseRequest::kTarget)
                                      .get(databrowse::IndexTargetInfo::kIndexTarget)
                                      .get(databrowse::IndexTarget::kIndexDbInfo)
                                      .get(databrowse::IndexDBInfo::kDatabaseInfo)
                                      .get(databrowse::DatabaseInfo::kView);
    const bool smartContent = viewName == kSmartContentView;
    if (smartContent) itemFlags.set(BrowseItemFlags::kFlag27, 8);

    err = FillNames(item, name, path, (flags & kViewLink) != 0, smartContent);
    if (err.IsError()) return err.Push(IDX_HERE);
    FillBlockDevice(cursor, item, itemFlags);

    // Taken from the caller's own version, so a stub reports its own GUID here even when its data
    // version supplied the size; the data version's GUID was stored by FillKind.
    const std::string versionGuid = ((flags & kTroxGuid) ? "trox_" : "") + GuidText(cursor.GetVersionGuid());
    MetadataOf(item).edit(IdxMetaData::kVersionInfo).set(IdxMetadata::VersionMetadata::kVersionGuid, versionGuid);
    // A bitmap is blanked rather than passed on: the field stays present but its content does not
    // travel with the item.
    if (MetadataOf(item).get(IdxMetaData::kVmInfo).has(IdxMetadata::VmMetadata::kVmBitmap)) {
        MetadataOf(item).edit(IdxMetaData::kVmInfo).set(IdxMetadata::VmMetadata::kVmBitmap, "");
    }
    // The number comes from the archive file FillLocation read, which for a followed stub is that
    // of the data version.
    item.edit(BrowseData::kAdvanced)
        .edit(BrowseDataAdvanced::kInstallation)
        .set(KeskEntities::InstallationEntity::kInstallationId, Utils::OrbinIdMapper().numberToId(orbinNumber));
    if (VersionLocations::IsDeletedVersion(cursor, &m_versionFilters->imageFilter.validImages)) {
        itemFlags.set(BrowseItemFlags::kFlag3, 1);
    }
    // The flags are collected in a local object and stored once, so a flag set on it after this
    // line would not reach the item.
    item.set(BrowseData::kFlags, itemFlags);

    if (request.get(BrowseRequest::kTarget)
            .get(databrowse::IndexTargetInfo::kIndexTarget)
            .get(databrowse::IndexTarget::kFlags)
            .get(databrowse::RequestMode::kClientNames) != 0) {
        // Overwrites the display path from FillNames and needs the display name set there, so it
        // stays behind that call.
        err = FillClientDisplayPath(view, cursor, path, item);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

}  // namespace I2
