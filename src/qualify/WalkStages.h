// The stages any walk may stack, whatever rows it walks (see WalkStage.h): the quit check, a look
// at each row that reaches a point of the stack, a further test of the road's own, and a look at
// each row's fate. Each borrows what it is given; all must outlive the walk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "base/KeskError.h"
#include "qualify/WalkStage.h"

namespace I2 {

class VersionRules;

// When the job is to quit, as one rule: the job's quit flag (and stop, when given) is looked at
// before every every-th row met (0: never, 1: before each) and, when asked, after each matching or
// each visited row. A walk that meets it ends with the job's quit error, or with the road's own
// number and text where the road answers a quit so.
class QuitRule {
public:
    enum class AlsoAfter { kNothing, kEachMatchingRow, kEachVisitedRow };
    // The rows met between two looks of a long walk: a walk that admits nothing still stops soon
    // when asked, and the flag is not read at every row.
    static constexpr uint64_t kRowsBetweenLooks = 1000;

    QuitRule(VersionRules& rules, uint64_t every, AlsoAfter alsoAfter = AlsoAfter::kNothing,
             const std::atomic<bool>* stop = nullptr)
        : m_rules(rules), m_every(every), m_alsoAfter(alsoAfter), m_stop(stop) {}
    // A quit answers errorNumber and text instead of the job's quit error.
    void QuitsWith(int errorNumber, const char* text) {
        m_errorNumber = errorNumber;
        m_text = text;
    }

    // Counts the row met; true when the flag is to be looked at before it and is set.
    bool DueBefore();
    bool DueAfter(const WalkFate& fate) const;
    bool LooksAfter() const { return m_alsoAfter != AlsoAfter::kNothing; }
    KeskError Error() const;

private:
    bool ShouldQuit() const;

    VersionRules& m_rules;
    const uint64_t m_every;
    const AlsoAfter m_alsoAfter;
    const std::atomic<bool>* m_stop;
    int m_errorNumber = 0;  // 0: the job's quit error
    const char* m_text = "";
    uint64_t m_met = 0;
};

template <class View, class Row>
class QuitCheck final : public WalkStage<View, Row> {
public:
    explicit QuitCheck(QuitRule rule) : m_rule(rule) {}
    QuitRule& Rule() { return m_rule; }

    WalkVerdict Test(View*, Row&, WalkFate& fate) override {
        if (!m_rule.DueBefore()) return WalkVerdict::kPass;
        fate.quit = m_rule.Error();
        return WalkVerdict::kQuit;
    }
    bool LooksAfter() const override { return m_rule.LooksAfter(); }
    KeskError After(Row&, const WalkFate& fate) override {
        return m_rule.DueAfter(fate) ? m_rule.Error() : KeskError();
    }

private:
    QuitRule m_rule;
};

// Runs look on each row that reaches it, and hands the row on: the road's progress, or a setting
// its later rules read.
template <class View, class Row>
class EachRow final : public WalkStage<View, Row> {
public:
    explicit EachRow(std::function<void(Row&)> look) : m_look(std::move(look)) {}
    WalkVerdict Test(View*, Row& row, WalkFate&) override {
        m_look(row);
        return WalkVerdict::kPass;
    }

private:
    std::function<void(Row&)> m_look;
};

// A further test of the road's own; a row it refuses is passed over.
template <class View, class Row>
class AlsoAdmits final : public WalkStage<View, Row> {
public:
    explicit AlsoAdmits(std::function<bool(Row&)> admits) : m_admits(std::move(admits)) {}
    WalkVerdict Test(View*, Row& row, WalkFate&) override {
        return m_admits(row) ? WalkVerdict::kPass : WalkVerdict::kPassedOver;
    }

private:
    std::function<bool(Row&)> m_admits;
};

// Told each row's fate, after its visit: the road's count of what the walk met, its progress. told
// answers nothing, or a KeskError whose failure ends the walk.
template <class View, class Row>
class EachFate final : public WalkStage<View, Row> {
public:
    template <class Told>
    explicit EachFate(Told told) {
        if constexpr (std::is_void_v<std::invoke_result_t<Told&, Row&, const WalkFate&>>) {
            m_told = [told = std::move(told)](Row& row, const WalkFate& fate) mutable {
                told(row, fate);
                return KeskError();
            };
        } else {
            m_told = std::move(told);
        }
    }
    WalkVerdict Test(View*, Row&, WalkFate&) override { return WalkVerdict::kPass; }
    bool LooksAfter() const override { return true; }
    KeskError After(Row& row, const WalkFate& fate) override { return m_told(row, fate); }

private:
    std::function<KeskError(Row&, const WalkFate&)> m_told;
};

}  // namespace I2
