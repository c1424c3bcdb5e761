/*
 * Forms browse items, index-log items, sort keys and aggregate values from table rows, and hands
 * other views to the inherited operations. For items and keys, a generic call tests the view's
 * type, passes through a virtual table hook and lands in an overload typed for one of two row
 * tables. An id is first turned into a row on a separate cursor; from there both formatters share
 * one item builder and one key builder. They differ in the table they read and in whether they
 * pass the version-object map, which is only read here and so must hold its records before the
 * rows are formed.
 */
#include "results/DbAppResponseFormatter.h"

#include <memory>

#include "indexdb/CommonView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/TableView.h"
#include "indexdb/TVarlenSortCache.h"

namespace I2 {

namespace {

using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseItemFlags;
using databrowse::FilteredBrowseField;
using IdxMetadata::IdxMetaData;

// Callers use a null result as the sign that the view is not a table view and then take the
// inherited path.
TableView* AsTableView(DbView* view) { return SafeCastDbView<TableView>(view, kDbViewTable); }

// The row of id in a table, on a cursor of its own (the caller may be walking the table's cursor).
template <class Table>
std::unique_ptr<typename Table::CursorType> RowById(Table* table, uint64_t id) {
    std::unique_ptr<typename Table::CursorType> row = table->NewCursor();
    // The outcome of the search stays in the cursor, so a caller must test IsOK before it reads a
    // column.
    table->Search(*row, Table::kByVersion, {id}, kCompareExact);
    return row;
}

// Each text needs exactly one %llu, because RowNotFound passes the id as an unsigned long long and
// nothing else.
constexpr const char* kItemLookupText = "Failed to find version table record for version id %llu";
constexpr const char* kTreeSortLookupText = "Failed to find DBTree table record for version id %llu";
constexpr const char* kVersionItemLookupText = "Failed to find DBversion table record for version id %llu";
constexpr const char* kVersionSortLookupText = "Failed to find DBVersion table record for version id %llu";

}  // namespace

// The item-type flag and the request go on to the base; the restore flag is kept here because the
// file-system overload below chooses its builder by it.
DbAppResponseFormatter::DbAppResponseFormatter(char delimiter, VersionFilters_t& filters, bool itemType,
                                               databrowse::BrowseRequest* request, bool restoreItems)
    : FSAppRestoreResponseFormatter(delimiter, filters, itemType, request), m_restoreItems(restoreItems) {}

// ---------------------------------------------------------------- shared by both formatters

KeskError DbAppResponseFormatter::RowNotFound(const FXCodeLocation& where, const char* format, VERSIONTYPE id) {
    // The location comes from the caller, so the error points to the failed lookup and not to this
    // helper.
    return FXErrorUtil::ErrorErrNo(where, 1001, format, static_cast<unsigned long long>(id));
}

KeskError DbAppResponseFormatter::GroupByNotSupported(const FXCodeLocation& where) {
    return FXErrorUtil::ErrorErrNo(where, 1001, "Group By not supported for table view");
}

// The log format must take the name id, the name and the parent id in that order, as %u, %s and
// %u; the log call below passes them unchecked.
KeskError DbAppResponseFormatter::RowPath(TableView* view, const DBRowCursor& row, const char* logFormat,
                                          std::string& path, std::string& name) {
    if (view->GetCommonView()->GetSIValueForId(row.GetNameId(), name).IsError()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find name");
    }
    std::string folder;
    // A missing folder is no error. The text is emptied, and under a nonzero parent the last
    // branch below then gives the delimiter followed by the name.
    if (!view->GetDirectoryPath(row.GetParentId(), folder)) folder.clear();
    if (m_logger.getDebugLevel() > 6) {
        m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__), logFormat, row.GetNameId(), name.c_str(),
                       row.GetParentId());
    }
    // Parent 0 is tested first, so such a row never gets a leading delimiter. With '\' as
    // delimiter, name "a" gives "a" under parent 0, "\a" under folder "\" and "\x\a" under folder
    // "\x"; the middle case avoids "\\a".
    if (row.GetParentId() == 0) {
        path = name;
    } else if (folder.size() == 1 && folder[0] == m_delimiter) {
        path = folder + name;
    } else {
        path = folder + m_delimiter + name;
    }
    return KeskError();
}

// False covers three cases alike: the flag is clear, the table has no value, or the value does not
// unserialize. Callers then leave the metadata out and still succeed. Testing the flag first
// spares rows without a record the lookup.
bool DbAppResponseFormatter::ReadRowMetadata(TableView* view, const DBRowCursor& row, IdxMetaData& record) {
    if ((row.GetIdxFlags() & VersionFlags::kIdxMetadata) == 0) return false;
    std::string value;
    if (!view->GetMetaDataVal(row.GetVersionId(), value)) return false;
    return record.UnserializeBinary(value.data(), value.size()) == 0;
}

// Fields are written into the item as they are found, so a caller must look at the error before
// using the item. The row is only read and its cursor is not moved.
KeskError DbAppResponseFormatter::FormRowItem(TableView* view, const DBRowCursor& row, const ObjectRecords* objects,
                                              BrowseData& item) {
    std::string path;
    std::string name;
    KeskError err = RowPath(view, row, "Name ID [%u] name [%s] parentId[%u].", path, name);
    if (err.IsError()) return err.Push(IDX_HERE);
    item.set(BrowseData::kPath, path);

    CommonView* common = view->GetCommonView();
    // The row names only its archive file. The image is reached through that file's image id, and
    // the job id through the image, so both lookups must succeed before the job can be set.
    ArchiveFileTableCursor* afile = common->GetArchiveFileTable()->SearchByAfileId(row.GetAfileId(), kCompareExact);
    if (!afile->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Can't find afile info for afileId [%d]",
                                       static_cast<int>(row.GetAfileId()));
    }
    const uint32_t imageId = afile->GetImageId();
    KeskRef<BrowseDataAdvanced> advanced = item.edit(BrowseData::kAdvanced);
    advanced.set(BrowseDataAdvanced::kAfileNumber, static_cast<int64_t>(afile->GetAfileNumber()));
    advanced.set(BrowseDataAdvanced::kAfileGroup, afile->GetGroup());
    advanced.set(BrowseDataAdvanced::kOffset, static_cast<int64_t>(row.GetOffset()));
    advanced.edit(BrowseDataAdvanced::kAdvancedSettings)
        .edit(databrowse::BrowseAdvancedSettings::kInstallationSettings)
        .set(databrowse::InstallationSettings::kOrbinNumber, afile->GetOrbinNumber());

    ImageTableCursor* image = common->GetImageTable()->SearchByImageId(imageId, kCompareExact);
    if (!image->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unable to image info for imageId [%d]",
                                       static_cast<int>(imageId));
    }
    advanced.set(BrowseDataAdvanced::kJobId, static_cast<int64_t>(image->GetJobId()));
    // The pointer being set, not the map having entries, selects the extended fields: an empty map
    // still gives the image time, the GUID and the two additional flags.
    if (objects != nullptr) {
        advanced.set(BrowseDataAdvanced::kBackupTime, image->GetEndTime());
        advanced.set(BrowseDataAdvanced::kField1, image->GetEndTime());
    }

    IdxMetaData record;
    // The stored record is set as a whole, so this has to come before the object counts are edited
    // into the same metadata field below; in the other order it would replace them.
    if (ReadRowMetadata(view, row, record)) advanced.set(BrowseDataAdvanced::kMetadata, record);

    if (objects != nullptr) {
        std::string guid;
        // Returning here leaves the item without its flags, name and display name, which are set
        // only further down.
        if (!view->GetObjectGuid(row.GetNodeId(), guid)) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find dbnode table record for NodeId %u",
                                           row.GetNodeId());
        }
        advanced.set(BrowseDataAdvanced::kObjectGuid, GuidText(guid));
        auto found = objects->find(row.GetVersionId());
        // A version without an entry in the map is a normal case: the item just carries no object
        // counts.
        if (found != objects->end()) {
            advanced.edit(BrowseDataAdvanced::kMetadata)
                .edit(IdxMetaData::kSynthFull)
                .edit(IdxMetadata::SynthFullMetadata::kDetails)
                .set(IdxMetadata::SynthFullDetails::kObjectCounts, found->second);
        }
    }

    // Two flag words feed the item: the fake mark comes from the index flags, the others from the
    // row's own flags. A row with kDirectory and kFlag1 gives kDir and kFlag8 when objects is set,
    // but kDir alone when it is null.
    BrowseItemFlags flags;
    if ((row.GetIdxFlags() & VersionFlags::kIdxFake) != 0) flags.set(BrowseItemFlags::kFake, 1);
    if ((row.GetFlags() & TableRowFlags::kDirectory) != 0) flags.set(BrowseItemFlags::kDir, 1);
    if (objects != nullptr) {
        if ((row.GetFlags() & TableRowFlags::kFlag1) != 0) flags.set(BrowseItemFlags::kFlag8, 1);
        if ((row.GetFlags() & TableRowFlags::kFlag2) != 0) flags.set(BrowseItemFlags::kFlag3, 1);
    }
    item.set(BrowseData::kFlags, flags);
    item.set(BrowseData::kName, name);
    item.set(BrowseData::kDisplayName, name);
    return KeskError();
}

// Parts are appended in the order of the requested fields, so an earlier field outweighs a later
// one. For folders-first and then name, the key is a 16-bit 0 followed by the name with its case
// ignored.
KeskError DbAppResponseFormatter::FillRowSortKey(TableView* view, const DBRowCursor& row, TVarlenSortCache* cache,
                                                 const std::vector<FilteredBrowseField>& fields) {
    cache->PrepareKey();
    std::string name;
    for (const FilteredBrowseField field : fields) {
        if (field == databrowse::FBF_NAME) {
            // A failing part ends the key here: it is neither finished nor stored.
            if (view->GetCommonView()->GetSIValueForId(row.GetNameId(), name).IsError()) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to fetch record for  name Id [%u]",
                                               row.GetNameId());
            }
            cache->AddFieldToKey_IgnoreCase(name, static_cast<uint16_t>(name.size()));
        } else if (field == databrowse::FBF_FOLDERS_FIRST) {
            // Each row gets the same 0, directories included, so this part leaves the order to the
            // other fields.
            cache->AddFieldToKey(uint16_t{0});
        }
        // A field a table row does not sort by adds nothing.
    }
    // The key is stored even when no field added a part, so a row is not lost from the sort
    // because of its fields. The version id stored with it leads back to the row.
    KeskError err = StoreSortKey(cache, row.GetVersionId());
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// ---------------------------------------------------------------- DbAppResponseFormatter

KeskError DbAppResponseFormatter::FormResponseItem(FSView* view, VersionTableCursor& cursor, BrowseData& item) {
    if (m_restoreItems) return FSAppRestoreResponseFormatter::FormResponseItem(view, cursor, item);
    // The call names the base's base on purpose, stepping over the restore builder of the direct
    // parent; calling the parent here would give ordinary browses restore items.
    return FSAppResponseFormatter::FormResponseItem(view, cursor, item);
}

KeskError DbAppResponseFormatter::FormResponseItem(DbView* view, VERSIONTYPE id, BrowseData& item) {
    // The call goes through the virtual hook because the typed FormResponseItem overloads are not
    // virtual: called from here, they would read the DB tree table for the extended formatter too.
    if (TableView* table = AsTableView(view)) return FormTableItem(table, id, item);
    return FSAppRestoreResponseFormatter::FormResponseItem(view, id, item);
}

KeskError DbAppResponseFormatter::FormResponseItem(DbView* view, CTreeCursorBase& cursor, BrowseData& item) {
    // The cursor stays untyped up to the hook, since only the formatter's class decides which
    // table's cursor it is.
    if (TableView* table = AsTableView(view)) return FormTableItem(table, cursor, item);
    return FSAppRestoreResponseFormatter::FormResponseItem(view, cursor, item);
}

KeskError DbAppResponseFormatter::FillSortKey(DbView* view, VERSIONTYPE id, TVarlenSortCache* cache,
                                              std::vector<FilteredBrowseField>& fields) {
    // Sort keys take the same route as items, so that a row is sorted and formed from the same
    // table.
    if (TableView* table = AsTableView(view)) return FillTableSortKey(table, id, cache, fields);
    return FSAppRestoreResponseFormatter::FillSortKey(view, id, cache, fields);
}

KeskError DbAppResponseFormatter::FillSortKey(DbView* view, CTreeCursorBase* cursor, TVarlenSortCache* cache,
                                              std::vector<FilteredBrowseField>& fields) {
    if (TableView* table = AsTableView(view)) return FillTableSortKey(table, cursor, cache, fields);
    return FSAppRestoreResponseFormatter::FillSortKey(view, cursor, cache, fields);
}

KeskError DbAppResponseFormatter::FormTableItem(TableView* view, VERSIONTYPE id, BrowseData& item) {
    // The static type TableView* picks the typed overload. With a DbView* the call would go back
    // to the generic entry point, and from there to this hook without end.
    return FormResponseItem(view, id, item);
}

KeskError DbAppResponseFormatter::FormTableItem(TableView* view, CTreeCursorBase& cursor, BrowseData& item) {
    // The cast is unchecked: the cursor passed in with a table view must be one over the DB tree
    // table.
    return FormResponseItem(view, static_cast<DBTreeTableCursor&>(cursor), item);
}

KeskError DbAppResponseFormatter::FillTableSortKey(TableView* view, VERSIONTYPE id, TVarlenSortCache* cache,
                                                   std::vector<FilteredBrowseField>& fields) {
    return FillSortKey(view, id, cache, fields);
}

KeskError DbAppResponseFormatter::FillTableSortKey(TableView* view, CTreeCursorBase* cursor, TVarlenSortCache* cache,
                                                   std::vector<FilteredBrowseField>& fields) {
    return FillSortKey(view, static_cast<DBTreeTableCursor*>(cursor), cache, fields);
}

KeskError DbAppResponseFormatter::GetValueForGroupByField(DbView* view, CTreeCursorBase& cursor,
                                                          FilteredBrowseField field, std::string& value) {
    // No virtual hook is needed for grouping and aggregates: the answer is the same for both row
    // tables, so the cursor is neither cast nor read.
    if (AsTableView(view) != nullptr) return GroupByNotSupported(IDX_HERE);
    return FSAppRestoreResponseFormatter::GetValueForGroupByField(view, cursor, field, value);
}

KeskError DbAppResponseFormatter::GetValueForAggrField(DbView* view, CTreeCursorBase& cursor,
                                                       FilteredBrowseField field, unsigned long& value) {
    // The field is not looked at, so even one that a table row does not have gives 1 and no error.
    if (AsTableView(view) != nullptr) {
        value = 1;
        return KeskError();
    }
    return FSAppRestoreResponseFormatter::GetValueForAggrField(view, cursor, field, value);
}

KeskError DbAppResponseFormatter::FormResponseItem(TableView* view, DBTreeTableCursor& cursor, BrowseData& item) {
    // The null pointer asks for the plain item, without image time, GUID, object counts or the two
    // additional flags.
    KeskError err = FormRowItem(view, cursor, nullptr, item);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError DbAppResponseFormatter::FormResponseItem(TableView* view, VERSIONTYPE id, BrowseData& item) {
    // The row's cursor lives until this method returns, which is long enough because the item is
    // filled before that. The cursor overload does the rest, so both ways give the same item.
    auto row = RowById(view->GetDBTreeTable(), id);
    if (!row->IsOK()) return RowNotFound(IDX_HERE, kItemLookupText, id);
    return FormResponseItem(view, *row, item);
}

KeskError DbAppResponseFormatter::FillSortKey(TableView* view, DBTreeTableCursor* cursor, TVarlenSortCache* cache,
                                              std::vector<FilteredBrowseField>& fields) {
    // The cursor is dereferenced at once, so it must not be null and must stand on a row.
    return FillRowSortKey(view, *cursor, cache, fields);
}

KeskError DbAppResponseFormatter::FillSortKey(TableView* view, VERSIONTYPE id, TVarlenSortCache* cache,
                                              std::vector<FilteredBrowseField>& fields) {
    auto row = RowById(view->GetDBTreeTable(), id);
    if (!row->IsOK()) return RowNotFound(IDX_HERE, kTreeSortLookupText, id);
    // The pointer is only lent for the call; the cursor is still freed here on return.
    return FillSortKey(view, row.get(), cache, fields);
}

KeskError DbAppResponseFormatter::GetValueForGroupByField(TableView*, DBTreeTableCursor&, FilteredBrowseField,
                                                          std::string&) {
    return GroupByNotSupported(IDX_HERE);
}

KeskError DbAppResponseFormatter::GetValueForAggrField(TableView*, DBTreeTableCursor&, FilteredBrowseField,
                                                       unsigned long& value) {
    value = 1;
    return KeskError();
}

// Unlike the browse item, this one needs no archive file or image, so a name that cannot be found
// is its only failure.
KeskError DbAppResponseFormatter::FormTblItem(TableView* view, DBTreeTableCursor& cursor, Indexing::IdxItem& item) {
    std::string path;
    std::string name;
    KeskError err = RowPath(view, cursor, "Name ID [%u] name [%s] parentId [%u].", path, name);
    if (err.IsError()) return err.Push(IDX_HERE);
    auto table = item.edit(Indexing::IdxItem::kTableItem);
    table.set(Indexing::IdxTableItem::kPath, path);
    // The row's flag word is copied whole, not translated into browse item flags.
    table.set(Indexing::IdxTableItem::kFlags, static_cast<int64_t>(cursor.GetFlags()));
    IdxMetaData record;
    // The record goes on the index item itself, beside the table item and not inside it.
    if (ReadRowMetadata(view, cursor, record)) item.set(Indexing::IdxItem::kMetadata, record);
    return KeskError();
}

// ---------------------------------------------------------------- ExtendedDbAppResponseFormatter

KeskError ExtendedDbAppResponseFormatter::FormTableItem(TableView* view, VERSIONTYPE id, BrowseData& item) {
    // The text equals the base's hook, but the name resolves to this class's overload, which reads
    // the DB version table. Without this override, ids would be looked up in the DB tree table.
    return FormResponseItem(view, id, item);
}

KeskError ExtendedDbAppResponseFormatter::FormTableItem(TableView* view, CTreeCursorBase& cursor, BrowseData& item) {
    // Here the cursor must be one over the DB version table; as in the base, the cast does not
    // check it.
    return FormResponseItem(view, static_cast<DBVersionTableCursor&>(cursor), item);
}

KeskError ExtendedDbAppResponseFormatter::FillTableSortKey(TableView* view, VERSIONTYPE id, TVarlenSortCache* cache,
                                                           std::vector<FilteredBrowseField>& fields) {
    return FillSortKey(view, id, cache, fields);
}

KeskError ExtendedDbAppResponseFormatter::FillTableSortKey(TableView* view, CTreeCursorBase* cursor,
                                                           TVarlenSortCache* cache,
                                                           std::vector<FilteredBrowseField>& fields) {
    // The key builder sees just the common row part of the cursor, so the keys have the same
    // layout as those of tree rows.
    return FillSortKey(view, static_cast<DBVersionTableCursor*>(cursor), cache, fields);
}

KeskError ExtendedDbAppResponseFormatter::FormResponseItem(TableView* view, DBVersionTableCursor& cursor,
                                                           BrowseData& item) {
    // The address of a member is never null, so the extended fields are asked for even while the
    // map is empty.
    KeskError err = FormRowItem(view, cursor, &m_versionIdMap, item);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError ExtendedDbAppResponseFormatter::FormResponseItem(TableView* view, VERSIONTYPE id, BrowseData& item) {
    // The id is searched in the DB version table only; a miss is an error, with no second try in
    // the DB tree table.
    auto row = RowById(view->GetDBVersionTable(), id);
    if (!row->IsOK()) return RowNotFound(IDX_HERE, kVersionItemLookupText, id);
    return FormResponseItem(view, *row, item);
}

KeskError ExtendedDbAppResponseFormatter::FillSortKey(TableView* view, DBVersionTableCursor* cursor,
                                                      TVarlenSortCache* cache, std::vector<FilteredBrowseField>& fields) {
    return FillRowSortKey(view, *cursor, cache, fields);
}

KeskError ExtendedDbAppResponseFormatter::FillSortKey(TableView* view, VERSIONTYPE id, TVarlenSortCache* cache,
                                                      std::vector<FilteredBrowseField>& fields) {
    // A missing row returns before the key is begun, so the cache is left as it was.
    auto row = RowById(view->GetDBVersionTable(), id);
    if (!row->IsOK()) return RowNotFound(IDX_HERE, kVersionSortLookupText, id);
    return FillSortKey(view, row.get(), cache, fields);
}

KeskError ExtendedDbAppResponseFormatter::GetValueForGroupByField(TableView*, DBVersionTableCursor&,
                                                                  FilteredBrowseField, std::string&) {
    // This overload is chosen by the cursor's static type and is not virtual; calls through a
    // DbView* are refused earlier, in the generic method.
    return GroupByNotSupported(IDX_HERE);
}

KeskError ExtendedDbAppResponseFormatter::GetValueForAggrField(TableView*, DBVersionTableCursor&, FilteredBrowseField,
                                                               unsigned long& value) {
    value = 1;
    return KeskError();
}

}  // namespace I2
