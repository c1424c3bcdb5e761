// The one loop of every walk over rows (see WalkStage.h): a row offered meets the stages in the
// order stacked; an admitted row is handed to the road's visitor; each stage that asks is then told
// the row's fate. The walk ends at the visitor's first failure, at a stage's quit, or at a failure a
// stage returns once told. At debug level 7 it writes a line for each row met and each row refused
// with the refusing stage's reason.
//
// A walk borrows its logger and stages; all must outlive it. It belongs to one operation on one
// thread and is never shared; nothing here locks.
#pragma once

#include <initializer_list>
#include <vector>

#include "base/EvDebug.h"
#include "base/KeskError.h"
#include "indexdb/CTreeTable.h"
#include "qualify/WalkStage.h"

namespace I2 {

template <class View, class Row>
class StagedWalk {
public:
    using Stage = WalkStage<View, Row>;

    // A null stage is left out: a road stacks a rule only where it applies. rowName, rowTitle: the
    // row's word in the debug lines ("version", "Version").
    StagedWalk(EvDebug& logger, std::initializer_list<Stage*> stages, const char* rowName, const char* rowTitle)
        : m_logger(logger), m_stages(stages), m_rowName(rowName), m_rowTitle(rowTitle),
          m_logEachRow(logger.IsWritten(kRowLineLevel)) {
        std::erase(m_stages, nullptr);
        for (Stage* stage : m_stages) {
            if (stage->LooksAfter()) m_lookingAfter.push_back(stage);
        }
    }
    StagedWalk(const StagedWalk&) = delete;
    StagedWalk& operator=(const StagedWalk&) = delete;

    // Offers one row; visit, a callable taking Row& and answering KeskError, is handed it when
    // admitted. The error ends the walk: the visitor's, or a stage's quit.
    template <class Visit>
    KeskError Offer(View* view, Row& row, Visit&& visit) {
        WalkFate fate;
        Decide(view, row, fate);
        if (fate.verdict == WalkVerdict::kQuit) return fate.quit;
        if (fate.Admitted()) {
            KeskError err = visit(row);
            if (err.IsError()) return err;
        }
        for (Stage* stage : m_lookingAfter) {
            KeskError err = stage->After(row, fate);
            if (err.IsError()) return err;
        }
        return KeskError();
    }

protected:
    // Offers row and each row after it in its order; 1001 naming table when the rows cannot be read
    // to their end. REQUIRES: Row is a cursor of the index's tables, complete where this is used.
    template <class Visit>
    KeskError OfferToTheEnd(View* view, Row& row, Visit&& visit, const char* table) {
        return OfferUntil(view, row, visit, [] { return false; }, table);
    }
    // As OfferToTheEnd, but ends before a row once enough() answers true (a page is full).
    template <class Visit, class Enough>
    KeskError OfferUntil(View* view, Row& row, Visit&& visit, Enough&& enough, const char* table) {
        for (; row.IsOK(); ++row) {
            if (enough()) return KeskError();
            KeskError err = Offer(view, row, visit);
            if (err.IsError()) return err;
        }
        if (row.GetErrorCode() != kCursorScanComplete) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to scan %s, ctree error [%d]", table,
                                           row.GetCTreeErrorCode());
        }
        return KeskError();
    }

private:
    static constexpr int kRowLineLevel = 7;

    void Decide(View* view, Row& row, WalkFate& fate) {
        const char* caller = m_logEachRow ? m_logger.CallerName(__PRETTY_FUNCTION__) : "";
        if (m_logEachRow) m_logger.DebugLvl(kRowLineLevel, caller, "Checking for %s [%llu] ", m_rowName, IdOf(row));
        for (Stage* stage : m_stages) {
            const WalkVerdict verdict = stage->Test(view, row, fate);
            if (verdict == WalkVerdict::kPass) continue;
            fate.verdict = verdict;
            fate.refusedBy = stage;
            const char* why = stage->WhyRefused();
            if (m_logEachRow && why != nullptr && verdict != WalkVerdict::kQuit) {
                m_logger.DebugLvl(kRowLineLevel, caller, "Skipping  %s [%llu] %s", m_rowTitle, IdOf(row), why);
            }
            return;
        }
    }
    static unsigned long long IdOf(Row& row) { return static_cast<unsigned long long>(RowIdOf(row)); }

    EvDebug& m_logger;
    std::vector<Stage*> m_stages;
    std::vector<Stage*> m_lookingAfter;
    const char* const m_rowName;
    const char* const m_rowTitle;
    const bool m_logEachRow;  // asked once: a line per row is rarely written
};

}  // namespace I2
