#include "results/DbAppResponseFormatter.h"

namespace I2 {

DbAppResponseFormatter::DbAppResponseFormatter(char delimiter, VersionFilters_t& filters, bool itemType,
                                               databrowse::BrowseRequest* request, bool restoreItems)
    : FSAppRestoreResponseFormatter(delimiter, filters, itemType, request), m_restoreItems(restoreItems) {}

KeskError DbAppResponseFormatter::FormResponseItem(FSView* view, VersionTableCursor& cursor,
                                                   databrowse::BrowseData& item) {
    if (m_restoreItems) return FSAppRestoreResponseFormatter::FormResponseItem(view, cursor, item);
    return FSAppResponseFormatter::FormResponseItem(view, cursor, item);
}

}  // namespace I2
