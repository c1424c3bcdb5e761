// The browse-engine tests' application on a fixture index: its common view handed over as if the
// database were open.
#pragma once

#include <string>
#include <vector>

#include "core/IdxUnixFSApp.h"
#include "indexdb/DbView.h"
#include "messages/MessageClasses.h"
#include "messages/MessageRegistry.h"
#include "requests/Requests.h"
#include "support/IndexFixture.h"

namespace IdxTest {

// The Unix application with the fixture's common view as its open database's.
class FixtureApp : public I2::IdxUnixFSApp {
public:
    explicit FixtureApp(IndexFixture& index) {
        m_dbViews[I2::kCommonViewId] = std::shared_ptr<I2::DbView>(&index.Common(), [](I2::DbView*) {});
        m_dbParams = I2::db_params_t(kRequestBackupSet, kRequestDbName);
        m_dbMode = I2::DBMODE_WRITE;  // the fixture's views are open for write
    }
    ~FixtureApp() override {
        // The fixture owns its views.
        m_dbViews.clear();
        m_dbParams = I2::db_params_t();
    }
};

}  // namespace IdxTest
