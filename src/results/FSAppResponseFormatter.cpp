// The formatter's construction and its dispatching item entry points.
#include "results/FSAppResponseFormatter.h"

#include "idxclient/IdxSrvClient.h"
#include "indexdb/ExtentView.h"
#include "indexdb/FSView.h"

namespace I2 {

// The filters arrive by reference but are kept as a pointer, so they must outlive the formatter,
// as must the request. The folder-size tree and the index-server client start out null.
FSAppResponseFormatter::FSAppResponseFormatter(char delimiter, VersionFilters_t& filters,
                                               databrowse::BrowseRequest* request)
    : m_versionFilters(&filters), m_delimiter(delimiter), m_request(request) {}

// The client is null when no view link was ever fetched, and deleting null does nothing. Copying
// is disabled, so no second formatter can delete the same client.
FSAppResponseFormatter::~FSAppResponseFormatter() { delete m_idxSrvClient; }

// The static_casts rest on GetType() alone, so a view's type must match its real class. A null
// view is refused like an unknown type and appears as -1 in the message.
KeskError FSAppResponseFormatter::FormResponseItem(DbView* view, VERSIONTYPE id, databrowse::BrowseData& item) {
    if (view != nullptr && view->GetType() == kDbViewFS) return FormResponseItem(static_cast<FSView*>(view), id, item);
    if (view != nullptr && view->GetType() == kDbViewExtent) {
        return FormResponseItem(static_cast<ExtentView*>(view), id, item);
    }
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unexpected View type [%d] passed", view ? view->GetType() : -1);
}

// Finds the row and hands it to the cursor overload, which does the building. The cursor is the
// version table's own, so the search moves it.
KeskError FSAppResponseFormatter::FormResponseItem(FSView* view, VERSIONTYPE id, databrowse::BrowseData& item) {
    VersionTableCursor* cursor = view->GetVersionTable()->SearchByVersionId(id, kCompareExact);
    if (!cursor->IsOK()) {
        // The cast matches %llu, because uint64_t is unsigned long on some platforms.
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find version table record for version id %llu",
                                       static_cast<unsigned long long>(id));
    }
    return FormResponseItem(view, *cursor, item);
}

// The id is looked up among the extent table's row ids, not among version ids, despite the wording
// of the message.
KeskError FSAppResponseFormatter::FormResponseItem(ExtentView* view, VERSIONTYPE id, databrowse::BrowseData& item) {
    ExtentTableCursor* cursor = view->GetExtentTable()->SearchById(id, kCompareExact);
    if (!cursor->IsOK()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to find Extent table record for version id %llu",
                                       static_cast<unsigned long long>(id));
    }
    return FormResponseItem(view, *cursor, item);
}

// The cursor must belong to the same kind of view: a VersionTableCursor with a file-system view,
// an ExtentTableCursor with an extent view. The casts do not check this, and a mismatched pair is
// undefined behaviour.
KeskError FSAppResponseFormatter::FormResponseItem(DbView* view, CTreeCursorBase& cursor,
                                                   databrowse::BrowseData& item) {
    if (view != nullptr && view->GetType() == kDbViewFS) {
        return FormResponseItem(static_cast<FSView*>(view), static_cast<VersionTableCursor&>(cursor), item);
    }
    if (view != nullptr && view->GetType() == kDbViewExtent) {
        return FormResponseItem(static_cast<ExtentView*>(view), static_cast<ExtentTableCursor&>(cursor), item);
    }
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unexpected View type [%d] passed", view ? view->GetType() : -1);
}

}  // namespace I2
