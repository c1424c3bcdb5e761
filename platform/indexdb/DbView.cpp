#include "indexdb/DbView.h"

#include <filesystem>
#include <optional>

#include "indexdb/AddedChildren.h"
#include "indexdb/CTreeTable.h"
#include "indexdb/DamagedIndex.h"
#include "indexdb/FSView.h"
#include "indexdb/FSViewRules.h"
#include "indexdb/IndexStore.h"
#include "indexdb/VersionGuids.h"

namespace I2 {

uint64_t DbView::CurrentUndoEpoch() const {
    const IndexStore* store = GetStore();
    return store != nullptr && store->InTransaction() ? store->UndoEpoch() : UINT64_MAX;
}

namespace fs = std::filesystem;

DbViewCache::DbViewCache()
    : m_versionGuids(std::make_shared<RowGuidSet>(kVersionGuidColumn)),
      m_objectGuids(std::make_shared<RowGuidSet>(kObjectGuidColumn)),
      m_addedChildren(std::make_shared<AddedChildren>()) {}

std::shared_ptr<AddedChildren> DbViewCache::AddedNodeChildren() const {
    MutexLock lock(m_mutex);
    return m_addedChildren;
}

std::shared_ptr<RowGuidSet> DbViewCache::GuidSet(const GuidColumn& column) const {
    MutexLock lock(m_mutex);
    return &column == &kObjectGuidColumn ? m_objectGuids : m_versionGuids;
}

void DbViewCache::ShareLearntRows(const DbViewCache& other) {
    if (&other == this) return;
    std::shared_ptr<RowGuidSet> versions = other.GuidSet(kVersionGuidColumn);
    std::shared_ptr<RowGuidSet> nodes = other.GuidSet(kObjectGuidColumn);
    std::shared_ptr<AddedChildren> children = other.AddedNodeChildren();
    MutexLock lock(m_mutex);
    m_versionGuids = std::move(versions);
    m_objectGuids = std::move(nodes);
    m_addedChildren = std::move(children);
}

void DbViewCache::ForgetLearntRows() {
    std::shared_ptr<RowGuidSet> versions = std::make_shared<RowGuidSet>(kVersionGuidColumn);
    std::shared_ptr<RowGuidSet> nodes = std::make_shared<RowGuidSet>(kObjectGuidColumn);
    std::shared_ptr<AddedChildren> children = std::make_shared<AddedChildren>();
    MutexLock lock(m_mutex);
    m_versionGuids = std::move(versions);
    m_objectGuids = std::move(nodes);
    m_addedChildren = std::move(children);
}

// Freeing without close is allowed: the tables and the view let go of the store; its last owner
// closes the connection, rolling back a transaction left open.
DbView::~DbView() = default;

void DbView::ResolveLocation(const std::string& dir, std::string& dbDir, std::string& key) const {
    fs::path path = IndexStore::NormalDir(dir);
    std::string component = path.filename().string();
    std::string view = path.parent_path().filename().string();
    dbDir = path.parent_path().parent_path().string();
    key = view + "*" + component;
}

std::shared_ptr<IndexStore> DbView::SharedStore(const std::string&) const { return nullptr; }

std::shared_ptr<IndexStore> DbView::StoreOfView(const DbView* other, const std::string& dbDir) {
    if (other == nullptr || !other->IsOpen()) return nullptr;
    if (IndexStore::NormalDir(other->GetStore()->GetDbDir()) != IndexStore::NormalDir(dbDir)) {
        return nullptr;
    }
    return other->GetStoreShared();
}

KeskError DbView::Attach(const std::string& dir, const DbViewProps& props, bool create, bool upgrading,
                         bool reading) {
    std::string dbDir;
    std::string key;
    ResolveLocation(dir, dbDir, key);
    std::shared_ptr<IndexStore> store = SharedStore(dbDir);
    if (!store) {
        // A new file is born with this view's catalog entry and tables; made again on the file
        // below, they are found there, and the unit that makes them writes nothing.
        const IndexStore::Birth birth = [&](const std::shared_ptr<IndexStore>& born) {
            KeskError err = AttachTables(born, key, dbDir, props, true, false);
            for (CTreeTableBase* table : Tables()) table->Detach();
            return err;
        };
        KeskError err = reading ? IndexStore::OpenForReading(dbDir, store)
                                : IndexStore::Open(dbDir, create, store, create ? birth : IndexStore::Birth());
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    std::error_code ec;
    if (create) {
        fs::create_directories(dir, ec);
        if (ec) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to create view directory [%s]: %s", dir.c_str(),
                                           ec.message().c_str());
        }
    }
    // The catalog entry and the tables are made together or not at all: a crash between them would
    // leave a catalogued view without tables. The unit nests inside a caller's unit; on its own it
    // takes the write lock before its first read, so another writer is waited for (busy timeout)
    // instead of failing the upgrade of a read snapshot that writer has made stale.
    std::optional<IndexTransaction> unit;
    KeskError err;
    if (create || upgrading) {
        unit.emplace(store);
        err = unit->Begin();
    }
    if (err.IsSuccess()) err = AttachTables(store, key, dbDir, props, create, upgrading);
    if (err.IsSuccess() && unit) err = unit->Commit();
    if (err.IsError()) {
        unit.reset();  // rolled back before the tables let go of the store
        for (CTreeTableBase* table : Tables()) table->Detach();
        return err.Push(IDX_HERE);
    }
    m_store = std::move(store);
    m_path = dir;
    m_viewKey = key;
    m_props = props;
    return KeskError();
}

KeskError DbView::AttachTables(const std::shared_ptr<IndexStore>& store, const std::string& key,
                               const std::string& dbDir, const DbViewProps& props, bool create, bool upgrading) {
    IndexStore::ViewEntry entry;
    bool found = false;
    KeskError err = store->FindView(key, entry, found);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!found && !create) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 2, "View [%s] does not exist in [%s]", key.c_str(), dbDir.c_str());
    }
    if (!found) {
        err = store->AddView(key, m_type, kCurrentViewVersion, entry);
        if (err.IsError()) return err.Push(IDX_HERE);
    } else if (entry.type != m_type) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is of type %d, not %d", key.c_str(), entry.type,
                                       m_type);
    } else if (entry.version < kCurrentViewVersion && !upgrading) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1008, "View [%s] is of version %d, older than %d: upgrade it first",
                                       key.c_str(), entry.version, kCurrentViewVersion);
    }
    // Creating missing tables and indexes (IF NOT EXISTS) is also how an upgrade brings older views
    // up to date.
    const bool makeTables = create || upgrading;
    for (CTreeTableBase* table : Tables()) {
        err = table->Attach(store, entry.number, props.isCaseSensitive, makeTables, props.delimiter);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (makeTables) continue;
        // The tables of a view are made with its catalog entry, in one unit: one missing is damage,
        // and each read of it would answer no rows as if the view held none.
        bool has = false;
        err = store->HasTable(table->GetTableName(), has);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (!has) return DamagedIndexError(IDX_HERE, dbDir, "table [" + table->GetTableName() + "] is missing");
    }
    if (upgrading) {
        err = store->SetViewVersion(key, kCurrentViewVersion);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

KeskError DbView::create(const std::string& dir, const DbViewProps& props, int mode) {
    KeskError err = Attach(dir, props, true, false, false);
    if (err.IsError()) {
        (void)close(false);
        return err.Push(IDX_HERE);
    }
    m_openMode = mode;
    UseViewCache(*GetViewCache());
    return KeskError();
}

KeskError DbView::open(const std::string& dir, const DbViewProps& props, int mode, DbViewCache* cache) {
    KeskError err = Attach(dir, props, false, false, mode == kDbViewReadMode);
    if (err.IsError()) {
        (void)close(false);
        return err.Push(IDX_HERE);
    }
    m_openMode = mode;
    m_cache = cache;
    UseViewCache(*GetViewCache());
    return KeskError();
}

KeskError DbView::upgrade(const std::string& dir, const std::atomic<bool>* shutdown) {
    if (shutdown != nullptr && shutdown->load()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Shutdown in progress");
    }
    KeskError err = Attach(dir, m_props, false, true, false);
    (void)close(false);  // upgrade leaves the view closed; the caller opens it again
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError DbView::close(bool) {
    for (CTreeTableBase* table : Tables()) table->Detach();
    m_store.reset();
    return KeskError();
}

KeskError DbView::check() {
    if (!m_store) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", m_path.c_str());
    std::string result;
    KeskError err = m_store->IntegrityCheck(result);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (result != "ok") return DamagedIndexError(IDX_HERE, m_path, result);
    // A file-system view's rows also keep the rules among its own tables.
    if (FSView* fsView = SafeCastDbView<FSView>(this, kDbViewFS)) {
        err = CheckFSViewRules(*fsView, FSViewRuleSet::kOwnTables);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

}  // namespace I2

namespace I2 {

KeskError DbView::CopyForCompaction(const std::string& destDir, std::string& copyDbDir) const {
    if (!m_store) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", m_path.c_str());
    std::string key;
    ResolveLocation(destDir, copyDbDir, key);
    std::error_code ec;
    if (fs::exists(fs::path(copyDbDir) / IndexStore::kFileName, ec)) return KeskError();
    KeskError err = IndexStore::CopyInto(m_store->GetDbDir(), copyDbDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError DbView::compaction(const std::string& destDir, const Utils::BitMappedValue&, const Utils::BitMappedValue&,
                             const std::set<uint32_t>&, bool& empty, bool) {
    empty = false;
    std::string copyDbDir;
    KeskError err = CopyForCompaction(destDir, copyDbDir);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
