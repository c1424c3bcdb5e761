// Shared pieces of the browse-engine tests: an application on a fixture index (its common view
// handed over as if the database were open), and a request builder for the fields the version
// filters read.
#pragma once

#include <string>
#include <vector>

#include "core/IdxUnixFSApp.h"
#include "indexdb/DbView.h"
#include "messages/MessageClasses.h"
#include "messages/MessageRegistry.h"
#include "support/IndexFixture.h"

namespace I2::Testing {

constexpr const char* kBackupSet = "bs1";
constexpr const char* kDbName = "db1";

// The Unix application with the fixture's common view as its open database's.
class FixtureApp : public IdxUnixFSApp {
public:
    explicit FixtureApp(IndexFixture& index) {
        m_dbViews[kCommonViewId] = std::shared_ptr<DbView>(&index.Common(), [](DbView*) {});
        m_dbParams = db_params_t(kBackupSet, kDbName);
    }
    ~FixtureApp() override {
        // The fixture owns its views.
        m_dbViews.clear();
        m_dbParams = db_params_t();
    }
};

class RequestBuilder {
public:
    RequestBuilder() {
        KeskMessageBase& db = DbInfo();
        db.setstring(2, 2, kBackupSet, 0x6411dd7e, 0xb0b209);
        db.getObjectAccessor(true, true, 3, 6, 100, 87, 0x6411dd7e, 0x2c764c)
            .setstring(1, 1, kDbName, 0x646c08e9, 0x74597c);
    }
    RequestBuilder& Option(uint32_t index, int64_t value) {
        KeskMessageBase& options = m_request.getObjectAccessor(true, true, 7, 7, 100, 4, 0x644c8485, 0x86869e);
        const KeskFieldInfo* field = options.getClassInfo()->FieldByIndex(index);
        options.setint64(field->number, index, value, 0x64841894, field->hash);
        return *this;
    }
    RequestBuilder& Times(int64_t from, int64_t to) {
        KeskMessageBase& range = m_request.getObjectAccessor(true, true, 6, 6, 100, 64, 0x644c8485, 0x6fae70);
        range.setint64(1, 1, to, 0x64509ae6, 0x361fe8);
        range.setint64(2, 2, from, 0x64509ae6, 0xcff997);
        return *this;
    }
    RequestBuilder& OpType(int64_t type) {
        m_request.setint64(1, 1, type, 0x644c8485, 0xbc38bb);
        return *this;
    }
    RequestBuilder& Subclient(const std::string& guidText, int64_t cycleTime, int64_t subclientId) {
        KeskMessageBase& item = DbInfo().getlistobject(5, 11, true, 0x6411dd7e, 0xf1ce3a).add();
        item.setstring(1, 1, guidText, 0x64e90d39, 0xa78c4a);
        item.setint64(4, 7, cycleTime, 0x64e90d39, 0x8ee300);
        item.setint64(5, 5, subclientId, 0x64e90d39, 0x8b7f1c);
        return *this;
    }
    RequestBuilder& Job(int64_t jobId, int64_t orbinId) {
        KeskMessageBase& job = Advanced()
                                   .getObjectAccessor(true, true, 3, 6, 100, 61, 0x6479e812, 0xa755d5)
                                   .getObjectAccessor(true, true, 3, 3, 100, 901, 0x6460234e, 0x18236e);
        job.setint64(1, 1, jobId, 0x64ff1b4e, 0x9a9b8);
        job.setint64(3, 3, orbinId, 0x64ff1b4e, 0xabf829);
        return *this;
    }
    RequestBuilder& RestoreMarker(int64_t value) {
        Target().getObjectAccessor(true, true, 3, 3, 100, 84, 0x641baabe, 0xcfee87)
            .setint64(4, 4, value, 0x64d585fd, 0x111e80);
        return *this;
    }
    RequestBuilder& Query(int64_t kind, const std::string& name, std::vector<int64_t> criterionIds) {
        KeskMessageBase& query = m_request.getlistobject(12, 12, true, 0x644c8485, 0xbd766).add();
        query.setint64(1, 1, kind, 0x64ac28a8, 0x368f3a);
        query.setstring(2, 2, name, 0x64ac28a8, 0x15d77a);
        for (int64_t id : criterionIds) {
            query.getlistobject(8, 11, true, 0x64ac28a8, 0xb4ad36)
                .add()
                .getObjectAccessor(true, true, 1, 1, 100, 113, 0x6434437f, 0x59df5f)
                .setint64(1, 1, id, 0x641b5731, 0xcea0fa);
        }
        return *this;
    }
    RequestBuilder& Path(const std::string& path) {
        m_request.getlistobject(4, 4, true, 0x644c8485, 0x5820ee).add().setstring(1, 1, path, 0x640305ef, 0x346425);
        return *this;
    }
    RequestBuilder& Database(const std::string& backupSet, const std::string& name) {
        DbInfo().setstring(2, 2, backupSet, 0x6411dd7e, 0xb0b209);
        DbInfo().getObjectAccessor(true, true, 3, 6, 100, 87, 0x6411dd7e, 0x2c764c)
            .setstring(1, 1, name, 0x646c08e9, 0x74597c);
        return *this;
    }
    RequestBuilder& UserAccess(const std::string& sids) {
        Target().setstring(12, 24, sids, 0x641baabe, 0xc6f834);
        return *this;
    }
    RequestBuilder& StrictAcl(int64_t value) {
        Advanced().setint64(24, 24, value, 0x6479e812, 0xdad533);
        return *this;
    }
    databrowse::BrowseRequest& Get() { return m_request; }

private:
    KeskMessageBase& Advanced() {
        return m_request.getObjectAccessor(true, true, 11, 11, 100, 63, 0x644c8485, 0x19066b);
    }
    KeskMessageBase& Target() {
        return m_request.getObjectAccessor(true, true, 18, 21, 100, 91, 0x644c8485, 0xa3b61e)
            .getObjectAccessor(true, true, 2, 2, 100, 89, 0x64366dfe, 0x50569e);
    }
    KeskMessageBase& DbInfo() { return Target().getObjectAccessor(true, true, 2, 2, 100, 88, 0x641baabe, 0x13a4f7); }

    databrowse::BrowseRequest m_request;
};

}  // namespace I2::Testing
