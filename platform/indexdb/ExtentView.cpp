#include "indexdb/ExtentView.h"

#include "indexdb/CommonView.h"
#include "indexdb/IndexStore.h"

namespace I2 {

std::shared_ptr<IndexStore> ExtentView::SharedStore(const std::string& dbDir) const {
    return StoreOfView(m_common, dbDir);
}

}  // namespace I2
