// CommonView: the count of the database's current items, kept up to date at each job's commit.
//
// An item is current when the newest version of its node (by id) that counts, not the root's: born
// in an ended image (or the one ending) and lying in an archive file that has not failed, was not
// ended by an ended image (or the one ending). A change leaves a node's older version unended and a
// delete ends only the newest, so an older version alone does not keep a deleted item current.
//
// Each file-system view keeps its count with what it was counted from (the failed archive files,
// the highest version and image, the images still open with how many versions each had ended). At
// the next job's commit, when nothing but that job changed what the count reads, only the nodes of
// the job's versions and of the versions it ended are counted again, as they were and as they are;
// otherwise the view is counted whole.
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "indexdb/CommonView.h"
#include "indexdb/CurrentItemTally.h"
#include "indexdb/IndexStore.h"

namespace I2 {

namespace {

// Under the key "current items " an index written before kept a count that took a node by any
// unended version, a deleted file among them: that count is not read, and the view is counted whole
// once.
constexpr const char* kCountKey = "current items by the newest version ";

// The current items of one view counted whole: its versions read once, newest id first, each taken
// by a tally. SQL's COUNT(DISTINCT node) kept every node in a temporary B-tree, which cost more than
// reading the versions.
KeskError CountViewWhole(IndexStore& store, const std::string& versions, const CurrentItemTally::Rules& rules,
                         uint64_t& count) {
    count = 0;
    sqlite3_stmt* stmt = nullptr;
    KeskError err =
        store.Prepare("SELECT node, parent, birth, afile, death, idx_flags FROM " + versions + " ORDER BY id DESC", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    CurrentItemTally tally(rules);
    int rc = SQLITE_ROW;
    auto column = [stmt](int i) { return static_cast<uint64_t>(sqlite3_column_int64(stmt, i)); };
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        tally.Take(column(0), column(1), column(2), column(3), column(4), static_cast<uint16_t>(column(5)));
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "count the current items");
    count = tally.Count();
    return KeskError();
}

// Calls take(node) for each row stmt (bound already) gives, its first column a node id.
template <class Take>
KeskError ReadNodes(IndexStore& store, sqlite3_stmt* stmt, Take take) {
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) take(static_cast<uint64_t>(sqlite3_column_int64(stmt, 0)));
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "read the nodes a job changed");
    return KeskError();
}

}  // namespace

// What the count reads of the common view: the same for every file-system view.
struct CommonView::CountState : CurrentItemTally::Rules {
    uint64_t maxImage = 0;
};

namespace {

// The change the ending job made to a view's count: over the nodes of the versions born since
// maxVersion (all the ending job's) and of the versions it ended, each node current now less current
// before (its versions absent, its ends not yet made). Each node's versions are read once, all the
// nodes' in one walk of the node order, and both questions asked of them here: one SQL statement
// asking each question of every node apart cost twice as much, and a job of 1% changes a node in
// every folder. versions is the view's version table.
KeskError CountChange(IndexStore& store, VersionTable& versions, const CurrentItemTally::Rules& state,
                      uint64_t maxVersion, int64_t& change) {
    change = 0;
    const std::string& table = versions.GetTableName();
    std::vector<int64_t> nodes;
    auto take = [&](uint64_t node) { nodes.push_back(static_cast<int64_t>(node)); };
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.Prepare("SELECT node FROM " + table + " WHERE id > ?1", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(maxVersion));
    err = ReadNodes(store, stmt, take);
    if (err.IsError()) return err.Push(IDX_HERE);
    err = store.Prepare("SELECT node FROM " + table + " WHERE death = ?1 AND death != 0", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    sqlite3_bind_int64(stmt, 1, state.ending);
    err = ReadNodes(store, stmt, take);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    if (nodes.empty()) return KeskError();

    CurrentItemChange counted(state, maxVersion);
    auto cursor = versions.NewCursor();
    cursor->ReadOnlyColumns({VersionTableCursor::kNode, VersionTableCursor::kParent, VersionTableCursor::kBirthImage,
                             VersionTableCursor::kAfile, VersionTableCursor::kDeathImage, VersionTableCursor::kIdxFlags});
    // A node without a version left adds nothing either way: only the nodes met are begun.
    bool begun = false;
    uint64_t node = 0;
    const bool visited = versions.VisitKeyRows(*cursor, VersionTable::kByNodeOrderBy, nodes, false,
                                               [&](CTreeCursorBase& row) {
        auto& version = static_cast<VersionTableCursor&>(row);
        if (!begun || version.GetNodeId() != node) {
            if (begun) counted.EndNode();
            counted.BeginNode();
            begun = true;
            node = version.GetNodeId();
        }
        counted.Take(version.GetVersionId(), version.GetParentId(), version.GetBirthImage(), version.GetAfileId(),
                     version.GetDeathImage(), version.GetIdxFlags());
        return true;
    });
    if (!visited) return TableFailure(IDX_HERE, versions, "read the versions of the nodes a job changed");
    if (begun) counted.EndNode();
    change = counted.Change();
    return KeskError();
}

}  // namespace

KeskError CommonView::ReadCountState(uint32_t ending, CountState& state) {
    state = CountState();
    state.ending = ending;
    auto image = m_images.NewCursor();
    m_images.ScanOrder(*image, ImageTable::kById, 0);
    for (; image->IsOK(); ++*image) {
        const uint32_t id = image->GetImageId();
        state.images.push_back(id);
        state.maxImage = std::max<uint64_t>(state.maxImage, id);
        if (image->GetEndTime() == 0 && id != ending) state.open.push_back(id);
    }
    if (image->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_images, "read the images");
    auto afile = m_afiles.NewCursor();
    m_afiles.ScanOrder(*afile, ArchiveFileTable::kById, 0);
    for (; afile->IsOK(); ++*afile) {
        if ((afile->GetIdxFlags() & kAfileIdxFlagFailed) != 0) state.failed.push_back(afile->GetAfileId());
    }
    if (afile->GetErrorCode() == kCursorFailed) return TableFailure(IDX_HERE, m_afiles, "read the archive files");
    return KeskError();
}

const CommonView::CountTexts& CommonView::CountTextsOf(int64_t view) {
    CountTexts& texts = m_countTexts[view];
    if (!texts.foreign.empty()) return texts;
    const std::string versions = VersionTable().TableNameInView(view);
    texts.foreign = "SELECT COUNT(*) FROM " + versions + " WHERE id > ?1 AND birth != ?2";
    texts.endedBy = "SELECT COUNT(*) FROM " + versions + " WHERE death = ?1 AND death != 0";
    texts.maxVersion = "SELECT COALESCE(MAX(id), 0) FROM " + versions;
    return texts;
}

KeskError CommonView::BeginCurrentItemTally(uint32_t ending, std::unique_ptr<CurrentItemTally>& tally) {
    tally.reset();
    IndexStore* store = GetStore();
    // Outside a unit nothing keeps the versions as the walk read them until the count.
    if (!IsOpen() || store == nullptr || !store->InTransaction()) return KeskError();
    CountState state;
    KeskError err = ReadCountState(ending, state);
    if (err.IsError()) return err.Push(IDX_HERE);
    tally = std::make_unique<CurrentItemTally>(std::move(static_cast<CurrentItemTally::Rules&>(state)));
    return KeskError();
}

template <class Counted>
void CommonView::KeepWalk(const VersionTable& versions, std::unique_ptr<Counted> counted,
                          std::map<std::string, KeptWalk<Counted>>& kept) {
    IndexStore* store = GetStore();
    if (!counted || store == nullptr || !store->InTransaction() || versions.GetStore() != store) return;
    const std::string& table = versions.GetTableName();
    kept[table] = KeptWalk<Counted>{store->UndoEpoch(), store->RowWritesOf(table), std::move(counted)};
}

KeskError CommonView::ForgetCurrentItemCount(const VersionTable& versions) {
    if (!IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "The common view is not open");
    KeskError err = GetStore()->ForgetKeptState(kCountKey + versions.GetTableName());
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

void CommonView::KeepCurrentItemTally(const VersionTable& versions, std::unique_ptr<CurrentItemTally> tally) {
    KeepWalk(versions, std::move(tally), m_tallies);
}

KeskError CommonView::BeginCurrentItemChange(const VersionTable& versions, uint32_t ending,
                                             std::unique_ptr<CurrentItemChange>& change) {
    change.reset();
    IndexStore* store = GetStore();
    // Outside a unit nothing keeps the versions as the walk read them until the count.
    if (!IsOpen() || store == nullptr || !store->InTransaction() || versions.GetStore() != store) return KeskError();
    std::string body;
    bool found = false;
    KeskError err = store->GetKeptState(kCountKey + versions.GetTableName(), body, found);
    if (err.IsError()) return err.Push(IDX_HERE);
    KeptBasis basis;
    if (!found || !DecodeKeptBasis(body, basis)) return KeskError();  // the view is counted whole
    CountState state;
    err = ReadCountState(ending, state);
    if (err.IsError()) return err.Push(IDX_HERE);
    change = std::make_unique<CurrentItemChange>(std::move(static_cast<CurrentItemTally::Rules&>(state)),
                                                 basis.maxVersion);
    return KeskError();
}

void CommonView::KeepCurrentItemChange(const VersionTable& versions, std::unique_ptr<CurrentItemChange> change) {
    KeepWalk(versions, std::move(change), m_changes);
}

template <class Counted>
const Counted* CommonView::StillDescribing(IndexStore& store, const std::string& versions,
                                           const std::map<std::string, KeptWalk<Counted>>& kept,
                                           const CurrentItemTally::Rules& state) {
    auto found = kept.find(versions);
    if (found == kept.end() || found->second.undoEpoch != store.UndoEpoch() ||
        found->second.rowWrites != store.RowWritesOf(versions) || !(found->second.counted->GetRules() == state)) {
        return nullptr;
    }
    return found->second.counted.get();
}

KeskError CommonView::UpdateViewItemCount(IndexStore& store, int64_t view, const CountState& state,
                                          KeptTallies& tallies, KeptChanges& changes, uint64_t& count) {
    const CountTexts& texts = CountTextsOf(view);
    const std::string versions = VersionTable().TableNameInView(view);
    const std::string key = kCountKey + versions;
    // Rows held back are read with the others, and count among the table's writes once written.
    KeskError err = store.WriteHeldRowsOf(versions);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::string body;
    bool found = false;
    err = store.GetKeptState(key, body, found);
    if (err.IsError()) return err.Push(IDX_HERE);
    KeptBasis basis;  // the count, and the failed archive files it left out
    bool holds = found && DecodeKeptBasis(body, basis) && state.ending > basis.maxImage && basis.ids == state.failed;
    // No other job began since, and the open images are those that were open.
    if (holds) holds = std::none_of(state.images.begin(), state.images.end(), [&](uint64_t id) {
        return id > basis.maxImage && id != state.ending;
    });
    if (holds) {
        std::vector<uint64_t> wasOpen;
        for (const auto& entry : basis.openImages) wasOpen.push_back(entry.first);
        holds = wasOpen == state.open;
    }
    int64_t value = 0;
    for (size_t i = 0; holds && i < basis.openImages.size(); ++i) {
        err = store.QueryInt(texts.endedBy, {static_cast<int64_t>(basis.openImages[i].first)}, value);
        if (err.IsError()) return err.Push(IDX_HERE);
        holds = static_cast<uint64_t>(value) == basis.openImages[i].second;
    }
    // A walk of the nodes the ending job touched that is still true of the table read the versions
    // above the count's: where it found them all the job's, they need not be counted again here
    // (a read of every version the job added).
    const CurrentItemChange* walked = holds ? StillDescribing(store, versions, changes, state) : nullptr;
    if (walked != nullptr && walked->MaxVersion() != basis.maxVersion) walked = nullptr;
    if (holds && (walked == nullptr || !walked->OnlyEndingAbove())) {
        err = store.QueryInt(texts.foreign, {static_cast<int64_t>(basis.maxVersion), state.ending}, value);
        if (err.IsError()) return err.Push(IDX_HERE);
        holds = value == 0;
    }
    if (holds) {
        int64_t change = 0;
        if (walked != nullptr) {
            change = walked->Change();
        } else {
            // The view's version table, attached here to read the nodes' versions through its node order.
            VersionTable table;
            err = table.Attach(GetStoreShared(), view, true, false);
            if (err.IsSuccess()) err = CountChange(store, table, state, basis.maxVersion, change);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
        count = basis.value + static_cast<uint64_t>(change);
    } else {
        if (const CurrentItemTally* tally = StillDescribing(store, versions, tallies, state)) {
            count = tally->Count();
        } else {
            err = CountViewWhole(store, versions, state, count);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }

    KeptBasis kept;
    kept.value = count;
    err = store.QueryInt(texts.maxVersion, {}, value);
    if (err.IsError()) return err.Push(IDX_HERE);
    kept.maxVersion = static_cast<uint64_t>(value);
    kept.maxImage = state.maxImage;
    kept.ids = state.failed;
    for (uint64_t image : state.open) {
        err = store.QueryInt(texts.endedBy, {static_cast<int64_t>(image)}, value);
        if (err.IsError()) return err.Push(IDX_HERE);
        kept.openImages.emplace_back(image, static_cast<uint64_t>(value));
    }
    err = store.SetKeptState(key, EncodeKeptBasis(kept));
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

KeskError CommonView::UpdateCurrentItemCount(uint32_t ending) {
    // Taken whatever happens: a tally or a change is of one commit's walk.
    KeptTallies tallies;
    tallies.swap(m_tallies);
    KeptChanges changes;
    changes.swap(m_changes);
    IndexStore* store = GetStore();
    if (!IsOpen() || store == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Common view has no store");
    std::vector<int64_t> views;
    KeskError err = store->ViewNumbersOfType(kDbViewFS, views);
    if (err.IsError()) return err.Push(IDX_HERE);
    CountState state;
    err = ReadCountState(ending, state);
    if (err.IsError()) return err.Push(IDX_HERE);
    for (int64_t view : views) {
        uint64_t count = 0;
        err = UpdateViewItemCount(*store, view, state, tallies, changes, count);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

KeskError CommonView::CountCurrentItems(uint32_t ending, uint64_t& count) {
    count = 0;
    IndexStore* store = GetStore();
    if (!IsOpen() || store == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Common view has no store");
    std::vector<int64_t> views;
    KeskError err = store->ViewNumbersOfType(kDbViewFS, views);
    if (err.IsError()) return err.Push(IDX_HERE);
    CountState state;  // read when a view is to be counted whole
    bool stateRead = false;
    for (int64_t view : views) {
        std::string body;
        bool found = false;
        err = store->GetKeptState(kCountKey + VersionTable().TableNameInView(view), body, found);
        if (err.IsError()) return err.Push(IDX_HERE);
        KeptBasis basis;
        if (found && DecodeKeptBasis(body, basis)) {
            count += basis.value;
            continue;
        }
        // A view no commit has counted yet.
        if (!stateRead) {
            err = ReadCountState(ending, state);
            if (err.IsError()) return err.Push(IDX_HERE);
            stateRead = true;
        }
        uint64_t items = 0;
        err = CountViewWhole(*store, VersionTable().TableNameInView(view), state, items);
        if (err.IsError()) return err.Push(IDX_HERE);
        count += items;
    }
    return KeskError();
}

}  // namespace I2
