// Shared pieces of the browse-engine tests: an application on a fixture index (its common view
// handed over as if the database were open), and the request builder.
#pragma once

#include <string>
#include <vector>

#include "core/IdxUnixFSApp.h"
#include "indexdb/DbView.h"
#include "messages/MessageClasses.h"
#include "messages/MessageRegistry.h"
#include "requests/Requests.h"
#include "support/IndexFixture.h"

namespace I2::Testing {

constexpr const char* kBackupSet = IdxTest::kRequestBackupSet;
constexpr const char* kDbName = IdxTest::kRequestDbName;

// The Unix application with the fixture's common view as its open database's.
class FixtureApp : public IdxUnixFSApp {
public:
    explicit FixtureApp(IdxTest::IndexFixture& index) {
        m_dbViews[kCommonViewId] = std::shared_ptr<DbView>(&index.Common(), [](DbView*) {});
        m_dbParams = db_params_t(kBackupSet, kDbName);
        m_dbMode = DBMODE_WRITE;  // the fixture's views are open for write
    }
    ~FixtureApp() override {
        // The fixture owns its views.
        m_dbViews.clear();
        m_dbParams = db_params_t();
    }
};

// The request builders are shared with the other tests and the host.
using RequestBuilder = IdxTest::RequestBuilder;

}  // namespace I2::Testing
