// FSAppResponseFormatter turns index rows into the messages the read road and the index-log
// generation send: the browse item (databrowse::BrowseData) of a file-system version row or of an
// extent row, the index-log item (Indexing::IdxItem) of a version row or an extent row, and the
// extent items of a large file (one per extent, or the whole-file extent of a regular file).
//
// One formatter serves one request: it is made for it, borrows the request and its version
// filters (and the folder-size tree, when the filtered browse installs one), and learns client
// display names and application ids in two maps that live as long as it does, so that an answer
// of many items resolves each of them once. Subclasses override single virtual operations; the
// dispatching entry points reach the overrides through the virtual table.
//
// The item builders never leave the caller's cursor elsewhere: every move of it is bracketed by
// saving and restoring the version table's context.
//
// Ownership: whoever makes a formatter owns it and deletes it through the virtual destructor; the
// formatter owns only its index-server client. Thread rules: one thread (the request's) at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/EvDebug.h"
#include "base/KeskError.h"
#include "core/BinGuidStr.h"
#include "messages/BrowseEnums.h"
#include "messages/IndexingMessages.h"
#include "messages/databrowseMessages.h"

namespace IdxMetadata {
class IdxMetaData;
}

namespace I2 {

class CommonView;
class CTreeCursorBase;
class DbView;
class ExtentTableCursor;
class ExtentView;
class FSExtentTableCursor;
class FSView;
class IdxSrvClient;
class TreeMap;
class TVarlenSortCache;
class VersionTable;
class VersionTableCursor;
struct VersionFilters_t;

using VERSIONTYPE = uint64_t;

class FSAppResponseFormatter {
public:
    FSAppResponseFormatter(char delimiter, VersionFilters_t& filters, databrowse::BrowseRequest* request);
    virtual ~FSAppResponseFormatter();
    FSAppResponseFormatter(const FSAppResponseFormatter&) = delete;
    FSAppResponseFormatter& operator=(const FSAppResponseFormatter&) = delete;

    // By view type: a file-system view (0) goes to the by-id operation of FSView, an extent view
    // (1) to that of ExtentView; any other type fails with 1001.
    virtual KeskError FormResponseItem(DbView* view, VERSIONTYPE id, databrowse::BrowseData& item);
    // The item of the version with this id; 1001 when there is none.
    virtual KeskError FormResponseItem(FSView* view, VERSIONTYPE id, databrowse::BrowseData& item);
    // The item of the extent row with this id; 1001 when there is none.
    virtual KeskError FormResponseItem(ExtentView* view, VERSIONTYPE id, databrowse::BrowseData& item);
    // By view type, as the by-id dispatch, with the cursor taken as the view's row cursor.
    virtual KeskError FormResponseItem(DbView* view, CTreeCursorBase& cursor, databrowse::BrowseData& item);
    // The browse item of the version row under the cursor (see the .cpp for the rules). The cursor
    // is back on its row on return. A failure leaves the item filled as far as the builder came.
    virtual KeskError FormResponseItem(FSView* view, VersionTableCursor& cursor, databrowse::BrowseData& item);
    // The browse item of the extent row under the cursor.
    virtual KeskError FormResponseItem(ExtentView* view, ExtentTableCursor& cursor, databrowse::BrowseData& item);
    virtual KeskError FillSortKey(ExtentView* view, ExtentTableCursor* cursor, TVarlenSortCache* cache,
                                  std::vector<databrowse::FilteredBrowseField>& fields);
    // The index-log item of the version row under the cursor: its file-system item and, unless
    // skipMetadata, its metadata record.
    virtual KeskError FormFSItem(FSView* view, VersionTableCursor& cursor, Indexing::IdxItem& item, bool skipMetadata);
    // The index-log item of the extent row under the cursor. Always succeeds.
    virtual KeskError FormExtentItem(ExtentView* view, ExtentTableCursor& cursor, Indexing::IdxItem& item);
    virtual KeskError FillSortKey(FSView* view, VERSIONTYPE id, TVarlenSortCache* cache,
                                  std::vector<databrowse::FilteredBrowseField>& fields);
    virtual KeskError FillSortKey(DbView* view, VERSIONTYPE id, TVarlenSortCache* cache,
                                  std::vector<databrowse::FilteredBrowseField>& fields);
    virtual KeskError FillSortKey(FSView* view, VersionTableCursor* cursor, TVarlenSortCache* cache,
                                  std::vector<databrowse::FilteredBrowseField>& fields);
    virtual KeskError FillSortKey(DbView* view, CTreeCursorBase* cursor, TVarlenSortCache* cache,
                                  std::vector<databrowse::FilteredBrowseField>& fields);
    virtual KeskError GetValueForGroupByField(FSView* view, VersionTableCursor& cursor,
                                              databrowse::FilteredBrowseField field, std::string& value);
    virtual KeskError GetValueForGroupByField(DbView* view, CTreeCursorBase& cursor,
                                              databrowse::FilteredBrowseField field, std::string& value);
    virtual KeskError GetValueForAggrField(FSView* view, VersionTableCursor& cursor,
                                           databrowse::FilteredBrowseField field, unsigned long& value);
    virtual KeskError GetValueForAggrField(DbView* view, CTreeCursorBase& cursor,
                                           databrowse::FilteredBrowseField field, unsigned long& value);
    virtual KeskError GetValueForAggrField(ExtentView* view, ExtentTableCursor& cursor,
                                           databrowse::FilteredBrowseField field, unsigned long& value);
    virtual KeskError GetValueForTopBottomField(FSView* view, VersionTableCursor& cursor,
                                                databrowse::FilteredBrowseField field, unsigned long& value);
    virtual KeskError GetValueForTopBottomField(DbView* view, CTreeCursorBase& cursor,
                                                databrowse::FilteredBrowseField field, unsigned long& value);
    // Copies the properties of a view link's target into the waiting item: a find of the target
    // path (the item's link record) in the browse view "default" of the index the request names,
    // run through the formatter's index-server client (made, and kept, on the first link that
    // reaches its server). The failure of the client or of the find fails the item.
    virtual KeskError FetchPropertiesFromBrowseViewLinkTarget(databrowse::BrowseData& item);

    // Installs the folder-size tree (not owned), replacing any earlier one.
    void SetDirectoryMap(TreeMap* tree) { m_directoryMap = tree; }

    // The metadata record of a version: 2 when it has none (the view's error), 22 when it cannot
    // be read.
    static KeskError ReadVersionMetadata(FSView* view, uint64_t versionId, IdxMetadata::IdxMetaData& metadata);

    // The extent item of the file-system extent row under the cursor: a child of basePath named by
    // the extent id. 1001 when its archive file is unknown (path and name are set by then).
    KeskError FormFSExtentResponseItem(FSView* view, FSExtentTableCursor& cursor, std::string& basePath,
                                       databrowse::BrowseData& item);
    // The whole-file extent (extent 0) of the version under the cursor, a child of basePath.
    KeskError FormFSExtentResponseItemForRegularFile(FSView* view, VersionTableCursor& cursor, std::string& basePath,
                                                     databrowse::BrowseData& item);

    // The answer item of a long-path translation: its display path the path the index holds the
    // version under, its path the long path of the version's metadata when flag kLongPath is set.
    KeskError FormRespItemForTranslateLongPaths(FSView* view, VersionTableCursor& version, databrowse::BrowseData& item);
    // Appends the version's link name (its path) and target name (its metadata's link text) to
    // paths; a version without metadata appends nothing. 1001 when its name or folder is unknown.
    KeskError GenerateEncodedSyncPaths(FSView* view, VersionTableCursor& version, databrowse::SyncEncodedPaths& paths);

    // The text form of a 16-byte GUID or checksum: 32 hexadecimal characters. Bytes of any other
    // length give the empty text (nothing beyond them is read).
    static std::string GuidText(const std::string& bytes);

protected:
    TreeMap* m_directoryMap = nullptr;
    VersionFilters_t* m_versionFilters;
    char m_delimiter;
    std::map<std::string, std::string> m_clientDisplayNames;  // client GUID text -> display name
    std::map<BinGuidStr_t, int> m_appIds;                     // image's application GUID -> app id
    databrowse::BrowseRequest* m_request;
    EvDebug m_logger;
    IdxSrvClient* m_idxSrvClient = nullptr;  // owned; made by the view-link fetch on first use

    // What an item's location takes from the row of its archive file and from the row of that
    // file's image, each kept for the last one read while the read snapshot it was read in is
    // held (its serial; 0 keeps nothing): the items of a page most often lie in one archive file,
    // and a search per row costs more than forming the rest of an item. Inside one snapshot a row
    // cannot change, and serials are unique across connections.
    struct AfileRow {
        uint64_t snapshot = 0;
        uint32_t afileId = 0;
        uint32_t orbinNumber = 0;
        uint32_t imageId = 0;
        uint64_t afileNumber = 0;
        uint32_t group = 0;
    };
    struct ImageRow {
        uint64_t snapshot = 0;
        uint32_t imageId = 0;
        uint32_t type = 0;
        uint64_t jobId = 0;
        uint32_t endTime = 0;
        std::string appGuid;
    };
    AfileRow m_lastAfile;
    ImageRow m_lastImage;

    // The subclient id of the image's application GUID: that of the last of the request's
    // subclients whose GUID it is, kept in m_appIds; 0 when none is.
    int SubclientIdOf(const std::string& appGuidText);

    // The size of a folder version by the folder-size tree: its node's total there, its own
    // application size when the tree does not hold it. REQUIRES: a folder-size tree is installed.
    uint64_t FolderSizeOf(const VersionTableCursor& cursor) const;

    // The version table's SaveContext and RestoreContext of the cursor, a non-zero result as error
    // 22 naming the result and the cursor's version.
    static KeskError SaveVersionContext(VersionTable* table, VersionTableCursor& cursor);
    static KeskError RestoreVersionContext(VersionTable* table, VersionTableCursor& cursor);
    // Finishes the sort key begun by PrepareKey and stores it with the row's id (1001 when either
    // step fails).
    static KeskError StoreSortKey(TVarlenSortCache* cache, uint64_t rowId);

private:
    // Parts of the item builder (operation 5), in the order it runs them.
    KeskError FindDataVersionOfStub(FSView* view, VersionTableCursor& cursor, bool& moved);
    KeskError FillLocation(FSView* view, const VersionTableCursor& cursor, databrowse::BrowseData& item,
                           uint32_t& orbinNumber, uint32_t& imageType);
    // The row of the archive file afileId in m_lastAfile, of the image imageId in m_lastImage:
    // read unless it is there already.
    KeskError ReadAfileRow(CommonView* common, uint32_t afileId);
    KeskError ReadImageRow(CommonView* common, uint32_t imageId);
    void FillApplicationId(const std::string& appGuidText, databrowse::BrowseData& item);
    void FillMetadata(FSView* view, const VersionTableCursor& cursor, databrowse::BrowseData& item);
    void FillSize(FSView* view, VersionTableCursor& cursor, databrowse::BrowseData& item);
    KeskError FillKind(FSView* view, const VersionTableCursor& cursor, databrowse::BrowseData& item,
                       databrowse::BrowseItemFlags& flags, std::string& name);
    KeskError CheckAclOnlyVersion(FSView* view, VersionTableCursor& cursor, databrowse::BrowseData& item);
    KeskError FillNames(databrowse::BrowseData& item, const std::string& name, const std::string& path, bool viewLink,
                        bool smartContent);
    void FillBlockDevice(const VersionTableCursor& cursor, databrowse::BrowseData& item,
                         databrowse::BrowseItemFlags& flags);
    KeskError FillClientDisplayPath(FSView* view, VersionTableCursor& cursor, const std::string& path,
                                    databrowse::BrowseData& item);
    // The access-control text of metadata converted for display when the request asks for it.
    void DeNormalizeAcl(FSView* view, KeskMessageBase& metadata);
    // The extent item's common part (name, path, archive-file location, restore order).
    KeskError FormExtentResponseItem(FSView* view, uint64_t extentNumber, uint32_t afileId, uint64_t offset,
                                     std::string& basePath, int64_t itemMask, databrowse::BrowseData& item);
};

}  // namespace I2
