// DbView is the base of the views of an index database: the common view (in the database directory
// itself), file-system views and extent views (in <database directory>/<view id>/<component id>/).
// Every view's tables live in the database's one IndexStore file, grouped under the view's number
// in the store's catalog; the view's directory is kept on disk for what belongs to the view besides
// its tables. A view whose catalog version is older than kCurrentViewVersion answers 1008 on open
// until upgrade() has run.
//
// A component view that is handed its common view (SetCommonView) before create or open shares the
// common view's store, so one transaction covers both; otherwise it opens its own connection. A
// view opened to read (kDbViewReadMode) takes an idle connection of its file when one is kept, and
// its connection is kept idle for the next reader once every view lets go of it
// (IndexStore::OpenForReading).
//
// Ownership: the caller owns the view; the view shares its store. Thread rules: one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/KeskError.h"
#include "base/Mutex.h"

namespace I2 {

namespace Utils {
class BitMappedValue;
}

class AddedChildren;
class CTreeTableBase;
class IndexStore;
class IndexingJobInfo;
class RowGuidSet;
struct GuidColumn;

enum DbViewType : int { kDbViewFS = 0, kDbViewExtent = 1, kDbViewTable = 3, kDbViewCommon = 4 };

constexpr int kCurrentViewVersion = 1;
// The open mode of a view that only reads; any other mode may write.
constexpr int kDbViewReadMode = 0;
constexpr const char* kCommonViewId = "CommonViewIdDoNotUse";
constexpr const char* kExtentViewId = "EXTENTVIEW";

struct DbViewProps {
    DbViewProps() = default;
    DbViewProps(bool caseSensitive, char delim, bool flag)
        : isCaseSensitive(caseSensitive), delimiter(delim), dbPropsFlag(flag) {}
    bool isCaseSensitive = true;
    char delimiter = '/';
    bool dbPropsFlag = false;
};

// What later opens of one view share (kept by the database cache).
class DbViewCache {
public:
    DbViewCache();
    void DisableSizeCalc() { m_sizeCalcDisabled = true; }
    bool IsSizeCalcDisabled() const { return m_sizeCalcDisabled; }

    // The view's rows (versions, nodes) not yet merged into the GUID table of column, as searches
    // learnt them from the rows (see VersionGuids.h): one set for every open of the view, so the logs
    // of a job and the readers beside them learn each row once.
    std::shared_ptr<RowGuidSet> GuidSet(const GuidColumn& column) const;
    // What the opens of the view learnt of the nodes they added (see AddedChildren.h): one for every
    // open, so each log of a job knows the children the logs before it added.
    std::shared_ptr<AddedChildren> AddedNodeChildren() const;
    // Shares other's learnt rows (the cache a view was made with, kept for its later opens).
    void ShareLearntRows(const DbViewCache& other);
    // Drops what was learnt of the rows (the database may have been made anew); views open now
    // keep the set they have.
    void ForgetLearntRows();

private:
    std::atomic<bool> m_sizeCalcDisabled{false};
    mutable Mutex m_mutex;
    std::shared_ptr<RowGuidSet> m_versionGuids GUARDED_BY(m_mutex);
    std::shared_ptr<RowGuidSet> m_objectGuids GUARDED_BY(m_mutex);
    std::shared_ptr<AddedChildren> m_addedChildren GUARDED_BY(m_mutex);
};

class DbView {
public:
    virtual ~DbView();
    DbView(const DbView&) = delete;
    DbView& operator=(const DbView&) = delete;

    // Makes the view's directory, catalog entry and tables (an existing one is opened as it is) and
    // leaves the view open in mode.
    KeskError create(const std::string& dir, const DbViewProps& props, int mode = 1);
    // Opens an existing view: 2 when the catalog lacks it, 1008 when it is older than the current version.
    KeskError open(const std::string& dir, const DbViewProps& props, int mode, DbViewCache* cache);
    KeskError close(bool force = false);
    // Brings the view's tables to the current version, polling the process's shut-down flag (set by
    // another thread while the upgrade runs). shutdown may be null.
    KeskError upgrade(const std::string& dir, const std::atomic<bool>* shutdown);
    // The store's integrity check: 1001 with SQLite's findings when the file is damaged.
    KeskError check();
    // Compaction into destDir, the directory this view has in the compacted copy of its index
    // (laid out as the index is: the copy's file lies in the database directory that destDir
    // stands for as this view's directory stands for its own). The copy is made from this view's
    // file by the first view that finds none. The view's rows in the copy then lose what belongs
    // to the archive files of prunedAfiles (their ids; pruned and kept are the same selection as
    // bitmaps, for views that rather test ids); empty tells whether the view is left without a
    // version. isComponent is false for the common view. By default a view keeps its rows as they
    // are. REQUIRES: the view is open; its copy is written by one thread.
    virtual KeskError compaction(const std::string& destDir, const Utils::BitMappedValue& pruned,
                                 const Utils::BitMappedValue& kept, const std::set<uint32_t>& prunedAfiles,
                                 bool& empty, bool isComponent);

    // Split of a backup-set index into a subclient's index: this view's rows of the subclient's
    // archive files (afiles, their ids) in destDir, the directory this view has in the subclient's
    // work copy (laid out as the index is). The copy's file is made from this view's file by the
    // first view that finds none; the view's tables there then keep only the rows of those archive
    // files (and the index's own rows of the subclient's images), except the node and directory
    // tables, which stay whole. empty tells whether nothing of the view belongs to the subclient.
    // By default a view keeps its rows as they are. REQUIRES: the view is open; its copy is
    // written by one thread.
    virtual KeskError split(const std::string& destDir, const Utils::BitMappedValue& afiles, bool& empty);

    int GetType() const { return m_type; }
    int GetOpenMode() const { return m_openMode; }
    void SetJobInfo(IndexingJobInfo* jobInfo) { m_jobInfo = jobInfo; }
    IndexingJobInfo* GetJobInfo() const { return m_jobInfo; }
    const std::string& GetPath() const { return m_path; }
    const DbViewProps& GetProps() const { return m_props; }
    DbViewCache* GetViewCache() { return m_cache ? m_cache : &m_ownCache; }
    bool IsOpen() const { return m_store != nullptr; }
    // The connection of the database file: Begin/Commit here cover every view sharing it.
    IndexStore* GetStore() const { return m_store.get(); }
    const std::shared_ptr<IndexStore>& GetStoreShared() const { return m_store; }
    // The view's key in the catalog: "CommonViewIdDoNotUse" or "<view id>*<component id>".
    const std::string& GetViewKey() const { return m_viewKey; }

protected:
    explicit DbView(int type) : m_type(type) {}
    // The store's undo epoch (IndexStore::UndoEpoch) while a transaction is open, else UINT64_MAX:
    // what a view remembers of the rows it wrote holds only within one epoch, since a rollback may
    // free ids it handed out.
    uint64_t CurrentUndoEpoch() const;
    // Whether something noted at epoch may still be used.
    bool Remembers(uint64_t epoch) const { return epoch != UINT64_MAX && epoch == CurrentUndoEpoch(); }
    virtual std::vector<CTreeTableBase*> Tables() = 0;
    // The database directory and catalog key of a view directory.
    virtual void ResolveLocation(const std::string& dir, std::string& dbDir, std::string& key) const;
    // The store to share (the common view's), or null to open one.
    virtual std::shared_ptr<IndexStore> SharedStore(const std::string& dbDir) const;
    // other's store when other is open on the database directory dbDir, else null.
    static std::shared_ptr<IndexStore> StoreOfView(const DbView* other, const std::string& dbDir);
    // Called once the view is made or opened, with the cache it keeps what its opens share in.
    virtual void UseViewCache(DbViewCache&) {}

    // The compacted copy's database directory for destDir (see compaction), made from this view's
    // file when it is not there yet.
    KeskError CopyForCompaction(const std::string& destDir, std::string& copyDbDir) const;
    // The same for a split's work copy: a consistent copy of this view's file, with no connection
    // kept to its source.
    KeskError CopyForSplit(const std::string& destDir, std::string& copyDbDir) const;

private:
    // reading: the store, unless shared, is a reader's (IndexStore::OpenForReading).
    KeskError Attach(const std::string& dir, const DbViewProps& props, bool create, bool upgrading, bool reading);
    KeskError AttachTables(const std::shared_ptr<IndexStore>& store, const std::string& key, const std::string& dbDir,
                           const DbViewProps& props, bool create, bool upgrading);

    int m_type;
    int m_openMode = 0;
    std::string m_path;
    std::string m_viewKey;
    DbViewProps m_props;
    DbViewCache* m_cache = nullptr;
    DbViewCache m_ownCache;
    IndexingJobInfo* m_jobInfo = nullptr;
    std::shared_ptr<IndexStore> m_store;
};

// The view as T when it is not null and of the given type, else null.
template <class T>
T* SafeCastDbView(DbView* view, int type) {
    if (view == nullptr || view->GetType() != type) return nullptr;
    return static_cast<T*>(view);
}

}  // namespace I2
