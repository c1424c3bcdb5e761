// CommonView: the count of the database's current items.
#include <sqlite3.h>

#include "indexdb/CommonView.h"
#include "indexdb/IndexStore.h"

namespace I2 {

namespace {

constexpr int64_t kFailedAfileIdxFlag = 0x2;

}  // namespace

KeskError CommonView::CountCurrentItems(uint32_t ending, uint64_t& count) {
    count = 0;
    IndexStore* store = GetStore();
    if (!IsOpen() || store == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Common view has no store");
    std::vector<int64_t> views;
    KeskError err = store->ViewNumbersOfType(kDbViewFS, views);
    if (err.IsError()) return err.Push(IDX_HERE);
    for (int64_t view : views) {
        std::string& text = m_countTexts[view];
        if (text.empty()) {
            const std::string versions = VersionTable().TableNameInView(view);
            const std::string images = m_images.GetTableName();
            const std::string afiles = m_afiles.GetTableName();
            text = "SELECT COUNT(DISTINCT v.node) FROM " + versions + " v WHERE v.parent != 0"
                   " AND (v.birth = ?1 OR v.birth IN (SELECT id FROM " + images + " WHERE end_time != 0))"
                   " AND v.afile NOT IN (SELECT id FROM " + afiles + " WHERE (idx_flags & ?2) != 0)"
                   " AND (v.death = 0 OR NOT (v.death = ?1 OR v.death IN (SELECT id FROM " + images +
                   " WHERE end_time != 0)))";
        }
        int64_t items = 0;
        err = store->QueryInt(text, {ending, kFailedAfileIdxFlag}, items);
        if (err.IsError()) return err.Push(IDX_HERE);
        count += static_cast<uint64_t>(items);
    }
    return KeskError();
}

}  // namespace I2
