// What the result processors ask of a row: its sort key, built into a sort cache with the row's
// id as the value, and the text of its group-by field and the numbers of its aggregate and
// top/bottom fields. The entry points that take a generic view dispatch on the view's type
// through the virtual table, so that a subclass serving other views overrides only those.
#include <cstring>
#include <memory>
#include <string_view>

#include "core/SortTieBreak.h"
#include "core/TreeMap.h"
#include "indexdb/CommonView.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexTables.h"
#include "indexdb/TVarlenSortCache.h"
#include "messages/IdxMetadataMessages.h"
#include "results/FSAppResponseFormatter.h"

namespace I2 {

namespace {

using databrowse::FilteredBrowseField;
using IdxMetadata::IdxMetaData;

using namespace VersionFlags;

// The folders-first part: folders before every other version; extent rows between the two.
constexpr uint16_t kFolderFirst = 0;
constexpr uint16_t kNotAFolder = 3;
constexpr uint16_t kExtentRow = 1;

// The length a text part is passed with: its byte length, taken modulo 65536.
uint16_t TextPartLength(std::string_view text) { return static_cast<uint16_t>(text.size()); }

// The text after the last "." of a name; the whole name when it has none.
std::string_view ExtensionForSorting(std::string_view name) {
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// The same for grouping, where a name without "." has no extension.
std::string ExtensionForGrouping(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// The name of the version under the cursor; false when its name id names none.
bool NameOf(FSView* view, const VersionTableCursor& cursor, std::string& name) {
    return view->GetName(cursor.GetNameId(), name).IsSuccess();
}

// The same as a view, of the name the view keeps or of spare: a sort key copies a name once, into
// the key, and only when it is not kept does the name go through spare.
bool NameOf(FSView* view, const VersionTableCursor& cursor, std::string& spare, std::string_view& name) {
    return view->GetName(cursor.GetNameId(), spare, name).IsSuccess();
}

KeskError NoNameError(const FXCodeLocation& where, const VersionTableCursor& cursor) {
    return FXErrorUtil::ErrorErrNo(where, 1001, "Failed to fetch record for  name Id [%u]", cursor.GetNameId());
}

KeskError UnexpectedViewType(const FXCodeLocation& where, const DbView* view) {
    return FXErrorUtil::ErrorErrNo(where, 1001, "Unexpected View Type [%d] passed", view ? view->GetType() : -1);
}

bool IsFolder(const VersionTableCursor& cursor) { return (cursor.GetFlags() & kFolder) != 0; }

// One of the two file-system attribute texts of a version's metadata record; empty when the
// record or any object on the way to the text is missing.
std::string AttributeTextOf(FSView* view, uint64_t versionId, FilteredBrowseField field) {
    IdxMetaData metadata;
    if (FSAppResponseFormatter::ReadVersionMetadata(view, versionId, metadata).IsError()) return std::string();
    if (!metadata.has(IdxMetaData::kFsMetadata)) return std::string();
    const auto fs = metadata.get(IdxMetaData::kFsMetadata);
    if (!fs.has(IdxMetadata::FsMetadata::kAttributes)) return std::string();
    const auto attributes = fs.get(IdxMetadata::FsMetadata::kAttributes);
    const auto text = field == databrowse::FBF_METADATA_TEXT_1 ? IdxMetadata::FsAttributes::kText1
                                                                : IdxMetadata::FsAttributes::kText2;
    return attributes.has(text) ? attributes.get(text) : std::string();
}

}  // namespace

KeskError FSAppResponseFormatter::StoreSortKey(TVarlenSortCache* cache, uint64_t rowId) {
    if (cache->FinishKey().IsError()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to finish key");
    if (cache->StoreCurrentKeywithVal(&rowId) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to store value with sort keys");
    }
    return KeskError();
}

uint64_t FSAppResponseFormatter::FolderSizeOf(const VersionTableCursor& cursor) const {
    const TreeNode* node = m_directoryMap->Get(cursor.GetNodeId());
    return node != nullptr ? node->cache.GetTotalSize() : cursor.GetAppSize();
}

KeskError FSAppResponseFormatter::FillSortKey(FSView* view, VersionTableCursor* cursor, TVarlenSortCache* cache,
                                              std::vector<FilteredBrowseField>& fields) {
    cache->PrepareKey();
    std::string text;
    std::string_view name;
    // A failing part ends the key here: it is neither finished nor stored.
    for (const FilteredBrowseField field : fields) {
        switch (field) {
        case databrowse::FBF_NAME:
            if (!NameOf(view, *cursor, text, name)) return NoNameError(IDX_HERE, *cursor);
            cache->AddFieldToKey_IgnoreCase(name, TextPartLength(name));
            break;
        case databrowse::FBF_MODIFICATION_TIME:
        case databrowse::FBF_LAST_MODIFIED:
            cache->AddFieldToKey(static_cast<uint64_t>(static_cast<uint32_t>(cursor->GetMtime())));
            break;
        case databrowse::FBF_SIZE:
            cache->AddFieldToKey(cursor->GetAppSize());
            break;
        case databrowse::FBF_PARENT_PATH: {
            const uint32_t parent = cursor->GetParentId();
            if (parent == 0) break;  // the top of the tree has no parent path
            if (!view->GetPathForDir(parent, text)) {
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find Path for directory node [%u]", parent);
            }
            cache->AddFieldToKey_IgnoreCase(text, TextPartLength(text));
            break;
        }
        case databrowse::FBF_EXTENSION: {
            if (!NameOf(view, *cursor, text, name) || name.empty()) return NoNameError(IDX_HERE, *cursor);
            const std::string_view extension = ExtensionForSorting(name);
            cache->AddFieldToKey_IgnoreCase(extension, TextPartLength(extension));
            break;
        }
        case databrowse::FBF_AFILE_NUMBER: {
            uint64_t number = 0;
            // An archive file the common view does not know has no number, as one numbered 0.
            if (view->GetCommonView()->GetAfileNumberForAfileId(cursor->GetAfileId(), number).IsError()) number = 0;
            if (number != 0) cache->AddFieldToKey(number);
            break;
        }
        case databrowse::FBF_AFILE_OFFSET:
            cache->AddFieldToKey(cursor->GetOffset());
            break;
        case databrowse::FBF_FOLDERS_FIRST:
            cache->AddFieldToKey(IsFolder(*cursor) ? kFolderFirst : kNotAFolder);
            break;
        default:
            break;  // a field a version row does not sort by adds nothing
        }
    }
    std::string path;
    KeskError err = view->GetPathAndBaseName(cursor->GetParentId(), cursor->GetNameId(), m_delimiter, path, text);
    if (err.IsError()) return err.Push(IDX_HERE);
    AddPathTieBreak(*cache, path);
    err = StoreSortKey(cache, cursor->GetVersionId());
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError FSAppResponseFormatter::FillSortKey(ExtentView*, ExtentTableCursor* cursor, TVarlenSortCache* cache,
                                              std::vector<FilteredBrowseField>& fields) {
    cache->PrepareKey();
    for (const FilteredBrowseField field : fields) {
        switch (field) {
        case databrowse::FBF_NAME:
            cache->AddFieldToKey(cursor->GetExtentId());
            break;
        case databrowse::FBF_AFILE_NUMBER:
            cache->AddFieldToKey(cursor->GetAfileId());
            break;
        case databrowse::FBF_AFILE_OFFSET:
            cache->AddFieldToKey(cursor->GetOffset());
            break;
        case databrowse::FBF_FOLDERS_FIRST:
            cache->AddFieldToKey(kExtentRow);
            break;
        default:
            break;
        }
    }
    KeskError err = StoreSortKey(cache, cursor->GetId());
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError FSAppResponseFormatter::FillSortKey(FSView* view, VERSIONTYPE id, TVarlenSortCache* cache,
                                              std::vector<FilteredBrowseField>& fields) {
    // A cursor of its own: the caller may be walking the table with the table's cursor.
    VersionTable* table = view->GetVersionTable();
    std::unique_ptr<VersionTableCursor> cursor = table->NewCursor();
    table->Search(*cursor, VersionTable::kById, {id}, kCompareExact);
    if (!cursor->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find version table record for version id %llu",
                                       static_cast<unsigned long long>(id));
    }
    KeskError err = FillSortKey(view, cursor.get(), cache, fields);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError FSAppResponseFormatter::FillSortKey(DbView* view, VERSIONTYPE id, TVarlenSortCache* cache,
                                              std::vector<FilteredBrowseField>& fields) {
    if (view == nullptr || view->GetType() != kDbViewFS) return UnexpectedViewType(IDX_HERE, view);
    return FillSortKey(static_cast<FSView*>(view), id, cache, fields);
}

KeskError FSAppResponseFormatter::FillSortKey(DbView* view, CTreeCursorBase* cursor, TVarlenSortCache* cache,
                                              std::vector<FilteredBrowseField>& fields) {
    if (view != nullptr && view->GetType() == kDbViewFS) {
        return FillSortKey(static_cast<FSView*>(view), static_cast<VersionTableCursor*>(cursor), cache, fields);
    }
    if (view != nullptr && view->GetType() == kDbViewExtent) {
        return FillSortKey(static_cast<ExtentView*>(view), static_cast<ExtentTableCursor*>(cursor), cache, fields);
    }
    return UnexpectedViewType(IDX_HERE, view);
}

KeskError FSAppResponseFormatter::GetValueForGroupByField(FSView* view, VersionTableCursor& cursor,
                                                          FilteredBrowseField field, std::string& value) {
    value.clear();
    switch (field) {
    case databrowse::FBF_EXTENSION: {
        std::string name;
        if (NameOf(view, cursor, name)) value = ExtensionForGrouping(name);
        break;
    }
    case databrowse::FBF_METADATA_TEXT_1:
    case databrowse::FBF_METADATA_TEXT_2:
        // Only a version flagged for it has the attributes in its metadata record: no other
        // version costs a metadata read.
        if ((cursor.GetFlags() & kFsAttributesInMetadata) != 0) {
            value = AttributeTextOf(view, cursor.GetVersionId(), field);
        }
        break;
    default:
        break;
    }
    return KeskError();
}

KeskError FSAppResponseFormatter::GetValueForGroupByField(DbView* view, CTreeCursorBase& cursor,
                                                          FilteredBrowseField field, std::string& value) {
    if (view == nullptr || view->GetType() != kDbViewFS) return UnexpectedViewType(IDX_HERE, view);
    return GetValueForGroupByField(static_cast<FSView*>(view), static_cast<VersionTableCursor&>(cursor), field, value);
}

KeskError FSAppResponseFormatter::GetValueForAggrField(FSView* view, VersionTableCursor& cursor,
                                                       FilteredBrowseField field, unsigned long& value) {
    switch (field) {
    case databrowse::FBF_MODIFICATION_TIME:
    case databrowse::FBF_LAST_MODIFIED:
        value = static_cast<uint32_t>(cursor.GetMtime());
        break;
    case databrowse::FBF_SIZE:
        if (!IsFolder(cursor)) value = cursor.GetAppSize();
        break;
    case databrowse::FBF_FOLDER_SIZE:
        if (!IsFolder(cursor)) break;
        if (m_directoryMap != nullptr) {
            value = FolderSizeOf(cursor);
            break;
        }
        // Without a folder-size tree the view brings the folder's own size up to date first.
        if (view != nullptr) (void)view->GetCurrentFolderSize(cursor, nullptr);
        value = cursor.GetAppSize();
        break;
    default:
        value = 1;  // a field without a value counts the version
        break;
    }
    return KeskError();
}

KeskError FSAppResponseFormatter::GetValueForAggrField(ExtentView*, ExtentTableCursor&, FilteredBrowseField field,
                                                       unsigned long& value) {
    value = field == databrowse::FBF_NAME ? 1 : 0;
    return KeskError();
}

KeskError FSAppResponseFormatter::GetValueForAggrField(DbView* view, CTreeCursorBase& cursor,
                                                       FilteredBrowseField field, unsigned long& value) {
    if (view != nullptr && view->GetType() == kDbViewFS) {
        return GetValueForAggrField(static_cast<FSView*>(view), static_cast<VersionTableCursor&>(cursor), field, value);
    }
    if (view != nullptr && view->GetType() == kDbViewExtent) {
        return GetValueForAggrField(static_cast<ExtentView*>(view), static_cast<ExtentTableCursor&>(cursor), field,
                                    value);
    }
    return UnexpectedViewType(IDX_HERE, view);
}

KeskError FSAppResponseFormatter::GetValueForTopBottomField(FSView*, VersionTableCursor& cursor,
                                                            FilteredBrowseField field, unsigned long& value) {
    if (field != databrowse::FBF_SIZE && field != databrowse::FBF_FOLDER_SIZE) return KeskError();
    value = IsFolder(cursor) && m_directoryMap != nullptr ? FolderSizeOf(cursor) : cursor.GetAppSize();
    return KeskError();
}

KeskError FSAppResponseFormatter::GetValueForTopBottomField(DbView* view, CTreeCursorBase& cursor,
                                                            FilteredBrowseField field, unsigned long& value) {
    if (view == nullptr || view->GetType() != kDbViewFS) return UnexpectedViewType(IDX_HERE, view);
    return GetValueForTopBottomField(static_cast<FSView*>(view), static_cast<VersionTableCursor&>(cursor), field,
                                     value);
}

}  // namespace I2
