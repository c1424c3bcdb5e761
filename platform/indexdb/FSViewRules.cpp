#include "indexdb/FSViewRules.h"

#include <sqlite3.h>

#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"

namespace I2 {

namespace {

// A rule: the rows of a child table whose column names no row of a parent table. exempt is an SQL
// condition on the child row (alias c) under which the column names nothing. A parent of the
// common view (the archive files, the images: a handful of rows against a view's millions) is
// looked up as one set made once a window, which costs half a lookup of its tree per child row.
struct RuleDef {
    const char* name;
    std::string child;
    const char* column;
    std::string parent;
    const char* exempt;
    bool ofCommonView = false;
};

bool InSet(const RuleDef& rule, FSViewRuleSet rules) {
    if (rules == FSViewRuleSet::kOwnTables) return !rule.ofCommonView;
    if (rules == FSViewRuleSet::kCommonView) return rule.ofCommonView;
    return true;
}

// The rules of the view; those on the common view's tables only when it is open beside the view.
std::vector<RuleDef> RulesOf(FSView& view) {
    const std::string versions = view.GetVersionTable()->GetTableName();
    const std::string nodes = view.GetNodeTable()->GetTableName();
    CommonView* common = view.GetCommonView();
    const bool withCommon = common != nullptr && common->IsOpen();
    std::vector<RuleDef> rules = {{"version.node", versions, "node", nodes, nullptr}};
    if (withCommon) {
        rules.push_back(
            {"version.afile", versions, "afile", common->GetArchiveFileTable()->GetTableName(), "c.afile = 0", true});
        rules.push_back({"version.image", versions, "birth", common->GetImageTable()->GetTableName(), nullptr, true});
    }
    rules.push_back({"node.parent", nodes, "parent", nodes, "c.parent = 0 OR c.parent = c.id"});
    rules.push_back({"location.version", view.GetLocationTable()->GetTableName(), "version", versions, nullptr});
    rules.push_back({"stub.version", view.GetStubTable()->GetTableName(), "version", versions, nullptr});
    return rules;
}

// Closes a statement of PrepareOwned on every exit.
class OwnedStatement {
public:
    OwnedStatement(IndexStore& store, const std::string& sql) : m_store(store), m_stmt(store.PrepareOwned(sql)) {}
    ~OwnedStatement() {
        if (m_stmt != nullptr) m_store.GiveBack(m_stmt);
    }
    OwnedStatement(const OwnedStatement&) = delete;
    OwnedStatement& operator=(const OwnedStatement&) = delete;
    sqlite3_stmt* get() const { return m_stmt; }

private:
    IndexStore& m_store;
    sqlite3_stmt* m_stmt;
};

// Walks one rule; keepGoing turns false when breach asked to stop.
KeskError WalkRule(IndexStore& store, const RuleDef& rule, const std::atomic<bool>* stop,
                   const std::function<bool(const FSViewRuleBreach&)>& breach, bool& keepGoing) {
    // The windows start at the lowest row id and pass over the ids no row holds: the ids of a
    // damaged table may be 0 or below, or far apart, and a walk by fixed steps from 0 would pass
    // over the first and step through the gaps of the second next to forever.
    int64_t lowest = 0;
    KeskError err = store.QueryInt("SELECT COALESCE(MIN(rowid), 1) FROM " + rule.child, {}, lowest);
    if (err.IsError()) return err.Push(IDX_HERE);
    int64_t highest = 0;
    err = store.QueryInt("SELECT COALESCE(MAX(rowid), 0) FROM " + rule.child, {}, highest);
    if (err.IsError()) return err.Push(IDX_HERE);
    const std::string nextSql = "SELECT MIN(rowid) FROM " + rule.child + " WHERE rowid > ?1";
    std::string sql = "SELECT c.rowid, c." + std::string(rule.column) + " FROM " + rule.child +
                      " c WHERE c.rowid >= ?1 AND c.rowid <= ?2";
    if (rule.exempt != nullptr) sql += " AND NOT (" + std::string(rule.exempt) + ")";
    const std::string column = "c." + std::string(rule.column);
    if (rule.ofCommonView) {
        // NOT IN passes a null over, where the lookup finds no row for it: a null names nothing too.
        sql += " AND (" + column + " IS NULL OR " + column + " NOT IN (SELECT rowid FROM " + rule.parent + "))";
    } else {
        sql += " AND NOT EXISTS (SELECT 1 FROM " + rule.parent + " p WHERE p.rowid = " + column + ")";
    }
    OwnedStatement stmt(store, sql);
    if (stmt.get() == nullptr) return store.SqlError(IDX_HERE, "prepare a rule's walk");

    for (int64_t from = lowest; from <= highest;) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            keepGoing = false;
            return KeskError();
        }
        // The distance is taken unsigned: from the lowest id to the highest it may pass 2^63.
        const bool last = static_cast<uint64_t>(highest) - static_cast<uint64_t>(from) <
                          static_cast<uint64_t>(kRuleWindowRows);
        const int64_t to = last ? highest : from + (kRuleWindowRows - 1);
        sqlite3_reset(stmt.get());
        sqlite3_bind_int64(stmt.get(), 1, from);
        sqlite3_bind_int64(stmt.get(), 2, to);
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            FSViewRuleBreach found;
            found.rule = rule.name;
            found.row = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 0));
            found.missing = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 1));
            if (!breach(found)) {
                keepGoing = false;
                return KeskError();
            }
        }
        if (rc != SQLITE_DONE) return store.SqlError(IDX_HERE, "walk a rule");
        if (last) break;
        // A row above the window is there: the highest one at least, under the same snapshot.
        err = store.QueryInt(nextSql, {to}, from);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

}  // namespace

const std::vector<std::string>& FSViewRuleNames() {
    static const std::vector<std::string> kNames = {"version.node",   "version.afile",    "version.image",
                                                    "node.parent",    "location.version", "stub.version"};
    return kNames;
}

namespace {

// The walk of the rules wanted, under one read snapshot.
KeskError WalkRules(FSView& view, const std::function<bool(const RuleDef&)>& wanted, const std::atomic<bool>* stop,
                    const std::function<bool(const FSViewRuleBreach&)>& breach) {
    IndexStore* store = view.GetStore();
    if (store == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View [%s] is not open", view.GetPath().c_str());
    // Rows a writer still holds back are part of what the view says.
    KeskError err = store->WriteHeldRows();
    if (err.IsError()) return err.Push(IDX_HERE);
    IndexReadSnapshot snapshot(view.GetStoreShared());
    bool keepGoing = true;
    for (const RuleDef& rule : RulesOf(view)) {
        if (!wanted(rule)) continue;
        err = WalkRule(*store, rule, stop, breach, keepGoing);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (!keepGoing) break;
    }
    return KeskError();
}

}  // namespace

KeskError WalkFSViewRuleBreaches(FSView& view, const std::atomic<bool>* stop,
                                 const std::function<bool(const FSViewRuleBreach&)>& breach) {
    KeskError err = WalkRules(view, [](const RuleDef&) { return true; }, stop, breach);
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

namespace {

// The first row that breaks a rule wanted, as CheckFSViewRules answers it.
KeskError CheckRules(FSView& view, const std::function<bool(const RuleDef&)>& wanted) {
    FSViewRuleBreach first;
    bool broken = false;
    KeskError err = WalkRules(view, wanted, nullptr, [&](const FSViewRuleBreach& breach) {
        first = breach;
        broken = true;
        return false;
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    if (!broken) return KeskError();
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001,
                                   "View [%s] component [%s] breaks rule [%s]: row [%llu] names [%llu], which is missing",
                                   view.getViewId().c_str(), view.getComponentId().c_str(), first.rule.c_str(),
                                   static_cast<unsigned long long>(first.row),
                                   static_cast<unsigned long long>(first.missing));
}

}  // namespace

KeskError CheckFSViewRules(FSView& view, FSViewRuleSet rules) {
    return CheckRules(view, [rules](const RuleDef& rule) { return InSet(rule, rules); });
}

KeskError CheckFSViewRule(FSView& view, const std::string& name) {
    return CheckRules(view, [&name](const RuleDef& rule) { return name == rule.name; });
}

}  // namespace I2
