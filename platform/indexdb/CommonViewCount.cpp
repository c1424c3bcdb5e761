// CommonView: the count of the database's current items, kept up to date at each job's commit.
//
// An item is current when a version of its node, not the root's, was born in an ended image (or
// the one ending), lies in an archive file that has not failed, and was not ended by an ended image
// (or the one ending). Each file-system view keeps its count with what it was counted from (the
// failed archive files, the highest version and image, the images still open with how many
// versions each had ended). At the next job's commit, when nothing but that job changed what the
// count reads, only the nodes of the job's versions and of the versions it ended are counted again,
// as they were and as they are; otherwise the view is counted whole.
#include <sqlite3.h>

#include <algorithm>

#include "indexdb/CommonView.h"
#include "indexdb/IndexStore.h"

namespace I2 {

namespace {

constexpr const char* kCountKey = "current items ";

// Whether id is in ids (ascending).
bool Holds(const std::vector<uint64_t>& ids, uint64_t id) { return std::binary_search(ids.begin(), ids.end(), id); }

// The current items of one view counted whole: its versions read once, in id order, with each
// node marked the first time one of its versions counts. SQL's COUNT(DISTINCT node) kept every node
// in a temporary B-tree, which cost more than reading the versions.
KeskError CountViewWhole(IndexStore& store, const std::string& versions, uint32_t ending,
                         const std::vector<uint64_t>& images, const std::vector<uint64_t>& open,
                         const std::vector<uint64_t>& failed, uint64_t& count) {
    count = 0;
    // An image counts once it has ended or is ending: it exists and is not open.
    auto counts = [&](uint64_t image) { return image == ending || (Holds(images, image) && !Holds(open, image)); };
    sqlite3_stmt* stmt = nullptr;
    KeskError err = store.Prepare("SELECT node, birth, afile, death FROM " + versions + " WHERE parent != 0", stmt);
    if (err.IsError()) return err.Push(IDX_HERE);
    std::vector<bool> seen;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto node = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
        const auto birth = static_cast<uint64_t>(sqlite3_column_int64(stmt, 1));
        const auto afile = static_cast<uint64_t>(sqlite3_column_int64(stmt, 2));
        const auto death = static_cast<uint64_t>(sqlite3_column_int64(stmt, 3));
        if (!counts(birth) || Holds(failed, afile) || (death != 0 && counts(death))) continue;
        if (node >= seen.size()) seen.resize(std::max<size_t>(node + 1, seen.size() * 2));
        if (seen[node]) continue;
        seen[node] = true;
        ++count;
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "count the current items");
    return KeskError();
}

}  // namespace

// What the count reads of the common view: the same for every file-system view.
struct CommonView::CountState {
    uint32_t ending = 0;
    uint64_t maxImage = 0;
    std::vector<uint64_t> images;  // every image id, ascending
    std::vector<uint64_t> open;    // images not ended, other than ending, ascending
    std::vector<uint64_t> failed;  // failed archive files, ascending
};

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
    if (!texts.change.empty()) return texts;
    const std::string versions = VersionTable().TableNameInView(view);
    const std::string images = m_images.GetTableName();
    const std::string afiles = m_afiles.GetTableName();
    const std::string ended = "(SELECT id FROM " + images + " WHERE end_time != 0 AND id != ?1)";
    const std::string failed = "(SELECT id FROM " + afiles + " WHERE (idx_flags & ?2) != 0)";
    // Current now: ?1 is the image ending.
    const std::string now = " x.parent != 0 AND (x.birth = ?1 OR x.birth IN " + ended + ") AND x.afile NOT IN " +
                            failed + " AND (x.death = 0 OR NOT (x.death = ?1 OR x.death IN " + ended + "))";
    // The change over the nodes of the versions born since ?3 (all the ending job's) and of those
    // it ended: current now, less current before it (its versions absent, its ends not yet made).
    texts.change = "SELECT COALESCE(SUM((SELECT EXISTS (SELECT 1 FROM " + versions + " x WHERE x.node = t.node AND" +
                   now + ")) - (SELECT EXISTS (SELECT 1 FROM " + versions +
                   " x WHERE x.node = t.node AND x.id <= ?3 AND x.parent != 0 AND x.birth IN " + ended +
                   " AND x.afile NOT IN " + failed + " AND (x.death = 0 OR x.death = ?1 OR x.death NOT IN " + ended +
                   ")))), 0) FROM (SELECT node FROM " + versions + " WHERE id > ?3 UNION SELECT node FROM " + versions +
                   " WHERE death = ?1 AND death != 0) t";
    texts.foreign = "SELECT COUNT(*) FROM " + versions + " WHERE id > ?1 AND birth != ?2";
    texts.endedBy = "SELECT COUNT(*) FROM " + versions + " WHERE death = ?1 AND death != 0";
    texts.maxVersion = "SELECT COALESCE(MAX(id), 0) FROM " + versions;
    return texts;
}

KeskError CommonView::UpdateViewItemCount(IndexStore& store, int64_t view, const CountState& state, uint64_t& count) {
    const CountTexts& texts = CountTextsOf(view);
    const std::string key = kCountKey + VersionTable().TableNameInView(view);
    std::string body;
    bool found = false;
    KeskError err = store.GetKeptState(key, body, found);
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
    if (holds) {
        err = store.QueryInt(texts.foreign, {static_cast<int64_t>(basis.maxVersion), state.ending}, value);
        if (err.IsError()) return err.Push(IDX_HERE);
        holds = value == 0;
    }
    if (holds) {
        err = store.QueryInt(texts.change, {state.ending, kAfileIdxFlagFailed, static_cast<int64_t>(basis.maxVersion)},
                             value);
        if (err.IsError()) return err.Push(IDX_HERE);
        count = basis.value + static_cast<uint64_t>(value);
    } else {
        err = CountViewWhole(store, VersionTable().TableNameInView(view), state.ending, state.images, state.open,
                             state.failed, count);
        if (err.IsError()) return err.Push(IDX_HERE);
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
        err = UpdateViewItemCount(*store, view, state, count);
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
        err = CountViewWhole(*store, VersionTable().TableNameInView(view), ending, state.images, state.open,
                             state.failed, items);
        if (err.IsError()) return err.Push(IDX_HERE);
        count += items;
    }
    return KeskError();
}

}  // namespace I2
