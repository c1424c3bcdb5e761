// A validator examines one view at a time against the index's own rules and keeps what it found:
// for each rule a row broke, the breaking rows (at most kMaxResultsPerRule kept per rule). It is
// given the view to examine next (SetView) and runs over it (Validate); results gather across the
// views it runs on. Cancel may be called from any thread: a running Validate sees it within
// kRuleWindowRows rows and ends with success; the validator stays canceled until ResetCancel.
//
// Ownership: the validator borrows its view. Thread rules: SetView, Validate and GetResults from
// one thread at a time (the registry's entry lock); Cancel and ClearResults from any.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "base/KeskError.h"
#include "base/Mutex.h"

namespace I2 {

class DbView;

class DbViewValidator {
public:
    // One row that breaks a rule: the view and component it lies in, its row id and the id it
    // names that is missing.
    struct RuleResult {
        std::string viewId;
        std::string componentId;
        uint64_t row = 0;
        uint64_t missing = 0;
    };
    using Results = std::map<std::string, std::list<RuleResult>>;
    static constexpr size_t kMaxResultsPerRule = 100;

    DbViewValidator() = default;
    virtual ~DbViewValidator() = default;
    DbViewValidator(const DbViewValidator&) = delete;
    DbViewValidator& operator=(const DbViewValidator&) = delete;

    void SetView(DbView* view) { m_view = view; }
    // Runs over the view given last. REQUIRES: a view was given and is open.
    virtual KeskError Validate() = 0;
    void Cancel() { m_canceled.store(true); }
    // Lets the next Validate run to its end again (the stop it was told was for a run that ended).
    void ResetCancel() { m_canceled.store(false); }
    bool IsCanceled() const { return m_canceled.load(); }
    Results GetResults() const {
        MutexLock lock(m_mutex);
        return m_results;
    }
    // Forgets what the runs before found, so that the next run's results are its own.
    void ClearResults() {
        MutexLock lock(m_mutex);
        m_results.clear();
    }

protected:
    DbView* View() const { return m_view; }
    const std::atomic<bool>* CancelFlag() const { return &m_canceled; }
    // Keeps result under rule unless kMaxResultsPerRule are kept already.
    void Keep(const std::string& rule, const RuleResult& result);

private:
    DbView* m_view = nullptr;
    std::atomic<bool> m_canceled{false};
    mutable Mutex m_mutex;
    Results m_results GUARDED_BY(m_mutex);
};

}  // namespace I2
