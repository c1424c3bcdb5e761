// The browse-engine tests' application on a fixture index: its common view (and any view the test
// serves) handed over as if the database were open.
#pragma once

#include <string>
#include <vector>

#include "base/IdxUtils.h"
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
    // Answers view and component with a view the fixture owns, as if the index held it.
    void ServeView(const std::string& view, const std::string& component, I2::DbView& served) {
        m_dbViews[I2::Utils::MangleViewComponentId(view, component)] = std::shared_ptr<I2::DbView>(&served, [](I2::DbView*) {});
    }
    ~FixtureApp() override {
        // The fixture owns its views.
        m_dbViews.clear();
        m_dbParams = I2::db_params_t();
    }
};

}  // namespace IdxTest
