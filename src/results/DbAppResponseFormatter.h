// The formatters of the database applications. DbAppResponseFormatter forms the items, index-log
// items, sort keys and aggregate values of table views (view type 3), whose rows it reads through
// the DB tree table, and sends every other view to the operations it inherits; for file-system
// views it answers version rows with the restore builder when the request restores, with the
// base's builder otherwise. ExtendedDbAppResponseFormatter serves the table-object views of the
// extended database application, whose rows are the DB version table's: its items add the
// object's GUID, the image's time, two more item flags and the per-object records that the
// application keeps in its version-object map while it answers.
//
// A row's path: its name alone under parent node 0; else its folder (the DB directory table's text
// of the parent node, empty when missing) and the name, joined by the delimiter unless the folder
// is the delimiter itself.
//
// The database applications build these themselves (item-type flag false, restore-items flag from
// the request's restore marker); GetResponseFormatter builds a DbAppResponseFormatter for every
// database application type.
//
// Ownership and threads: as the base formatter (one request, one thread; the caller owns it).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "messages/IdxMetadataMessages.h"
#include "results/FSAppRestoreResponseFormatter.h"

namespace I2 {

class DBRowCursor;
class DBTreeTableCursor;
class DBVersionTableCursor;
class TableView;

class DbAppResponseFormatter : public FSAppRestoreResponseFormatter {
public:
    DbAppResponseFormatter(char delimiter, VersionFilters_t& filters, bool itemType,
                           databrowse::BrowseRequest* request, bool restoreItems);
    ~DbAppResponseFormatter() override = default;

    // Table views: the formatter's row (by id, or under the cursor); other views: the base's.
    KeskError FormResponseItem(DbView* view, VERSIONTYPE id, databrowse::BrowseData& item) override;
    KeskError FormResponseItem(DbView* view, CTreeCursorBase& cursor, databrowse::BrowseData& item) override;
    // A restore forms the restore item; any other request the base's browse item.
    KeskError FormResponseItem(FSView* view, VersionTableCursor& cursor, databrowse::BrowseData& item) override;
    KeskError FillSortKey(DbView* view, VERSIONTYPE id, TVarlenSortCache* cache,
                          std::vector<databrowse::FilteredBrowseField>& fields) override;
    KeskError FillSortKey(DbView* view, CTreeCursorBase* cursor, TVarlenSortCache* cache,
                          std::vector<databrowse::FilteredBrowseField>& fields) override;
    // Table views: 1001 "Group By not supported for table view".
    KeskError GetValueForGroupByField(DbView* view, CTreeCursorBase& cursor, databrowse::FilteredBrowseField field,
                                      std::string& value) override;
    // Table views: 1 for every field, so that each row counts once.
    KeskError GetValueForAggrField(DbView* view, CTreeCursorBase& cursor, databrowse::FilteredBrowseField field,
                                   unsigned long& value) override;
    using FSAppRestoreResponseFormatter::FillSortKey;
    using FSAppRestoreResponseFormatter::FormResponseItem;
    using FSAppRestoreResponseFormatter::GetValueForAggrField;
    using FSAppRestoreResponseFormatter::GetValueForGroupByField;

    // The browse item of a DB tree row: path, archive-file location, job, stored metadata record
    // (index flag kIdxMetadata), item flags (24 fake, 2 directory) and name. 1001 for a name,
    // archive file or image the common view lacks; the item keeps what was filled by then.
    KeskError FormResponseItem(TableView* view, DBTreeTableCursor& cursor, databrowse::BrowseData& item);
    KeskError FormResponseItem(TableView* view, VERSIONTYPE id, databrowse::BrowseData& item);
    // The sort key of a row: its name (field 0, folded), a 16-bit 0 (field 38); other fields add
    // nothing. The value stored is the row's version id.
    KeskError FillSortKey(TableView* view, DBTreeTableCursor* cursor, TVarlenSortCache* cache,
                          std::vector<databrowse::FilteredBrowseField>& fields);
    KeskError FillSortKey(TableView* view, VERSIONTYPE id, TVarlenSortCache* cache,
                          std::vector<databrowse::FilteredBrowseField>& fields);
    KeskError GetValueForGroupByField(TableView* view, DBTreeTableCursor& cursor, databrowse::FilteredBrowseField field,
                                      std::string& value);
    KeskError GetValueForAggrField(TableView* view, DBTreeTableCursor& cursor, databrowse::FilteredBrowseField field,
                                   unsigned long& value);
    // The index-log item of a DB tree row: the table item's path and flags, and the stored
    // metadata record.
    KeskError FormTblItem(TableView* view, DBTreeTableCursor& cursor, Indexing::IdxItem& item);

    bool GetRestoreItems() const { return m_restoreItems; }

protected:
    // The rows of a table view this formatter reads (the DB tree table's; the extended formatter's
    // are the DB version table's), reached from the generic entry points.
    virtual KeskError FormTableItem(TableView* view, VERSIONTYPE id, databrowse::BrowseData& item);
    virtual KeskError FormTableItem(TableView* view, CTreeCursorBase& cursor, databrowse::BrowseData& item);
    virtual KeskError FillTableSortKey(TableView* view, VERSIONTYPE id, TVarlenSortCache* cache,
                                       std::vector<databrowse::FilteredBrowseField>& fields);
    virtual KeskError FillTableSortKey(TableView* view, CTreeCursorBase* cursor, TVarlenSortCache* cache,
                                       std::vector<databrowse::FilteredBrowseField>& fields);

    // The row's path and name; 1001 "Failed to find name" when the names table lacks its name.
    KeskError RowPath(TableView* view, const DBRowCursor& row, const char* logFormat, std::string& path,
                      std::string& name);
    using ObjectRecords = std::unordered_map<uint64_t, IdxMetadata::SfObjectMetadata>;
    // The item builder of both formatters; with objects (the extended formatter's map) it adds the
    // image time, the object GUID, the row's object record and flags 8 and 3.
    KeskError FormRowItem(TableView* view, const DBRowCursor& row, const ObjectRecords* objects,
                          databrowse::BrowseData& item);
    KeskError FillRowSortKey(TableView* view, const DBRowCursor& row, TVarlenSortCache* cache,
                             const std::vector<databrowse::FilteredBrowseField>& fields);
    // The stored metadata record of the row's version into record, when its index flag says it has
    // one and the table holds it; false otherwise.
    static bool ReadRowMetadata(TableView* view, const DBRowCursor& row, IdxMetadata::IdxMetaData& record);
    static KeskError GroupByNotSupported(const FXCodeLocation& where);
    static KeskError RowNotFound(const FXCodeLocation& where, const char* format, VERSIONTYPE id);

private:
    bool m_restoreItems;
};

class ExtendedDbAppResponseFormatter : public DbAppResponseFormatter {
public:
    using DbAppResponseFormatter::DbAppResponseFormatter;
    ~ExtendedDbAppResponseFormatter() override = default;

    using DbAppResponseFormatter::FillSortKey;
    using DbAppResponseFormatter::FormResponseItem;
    using DbAppResponseFormatter::GetValueForAggrField;
    using DbAppResponseFormatter::GetValueForGroupByField;

    // The database item of a DB version row, with the image's end time (archive details 1 and 2),
    // the node's object GUID (1001 "Failed to find dbnode table record for NodeId %u" when the
    // node table lacks it, after the other fields are set), the version's object record from the
    // version-object map, and item flags 8 and 3 for row flag bits 1 and 2.
    KeskError FormResponseItem(TableView* view, DBVersionTableCursor& cursor, databrowse::BrowseData& item);
    KeskError FormResponseItem(TableView* view, VERSIONTYPE id, databrowse::BrowseData& item);
    KeskError FillSortKey(TableView* view, DBVersionTableCursor* cursor, TVarlenSortCache* cache,
                          std::vector<databrowse::FilteredBrowseField>& fields);
    KeskError FillSortKey(TableView* view, VERSIONTYPE id, TVarlenSortCache* cache,
                          std::vector<databrowse::FilteredBrowseField>& fields);
    KeskError GetValueForGroupByField(TableView* view, DBVersionTableCursor& cursor,
                                      databrowse::FilteredBrowseField field, std::string& value);
    KeskError GetValueForAggrField(TableView* view, DBVersionTableCursor& cursor, databrowse::FilteredBrowseField field,
                                   unsigned long& value);

    // Version id -> the object record the application keeps for it.
    ObjectRecords& GetVersionIdMap() { return m_versionIdMap; }

protected:
    KeskError FormTableItem(TableView* view, VERSIONTYPE id, databrowse::BrowseData& item) override;
    KeskError FormTableItem(TableView* view, CTreeCursorBase& cursor, databrowse::BrowseData& item) override;
    KeskError FillTableSortKey(TableView* view, VERSIONTYPE id, TVarlenSortCache* cache,
                               std::vector<databrowse::FilteredBrowseField>& fields) override;
    KeskError FillTableSortKey(TableView* view, CTreeCursorBase* cursor, TVarlenSortCache* cache,
                               std::vector<databrowse::FilteredBrowseField>& fields) override;

private:
    ObjectRecords m_versionIdMap;
};

}  // namespace I2
