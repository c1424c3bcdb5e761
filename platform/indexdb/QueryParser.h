// The query language of view searches, and its parser. A query is terms joined by " AND ",
// " OR " and " AND_NOTIN " (AND and AND_NOTIN bind tighter than OR; both left to right), grouped
// with parentheses with any spacing. A term is field:value, the value one of
//   "quoted text"      one value
//   {a,b,c}            a list; empty elements are dropped, so {7,9,} is {7,9} and {} matches nothing
//   bare               true, *, a decimal number, a path (up to a blank or a closing parenthesis)
// Inside values a backslash before one of ( ) { } , " \ stands for that character, which is what
// I2::Utils::EscapePath writes; any other backslash is kept as it is, so unescaped '\' paths read
// back whole.
//
// QueryParser(text).QParse(0) gives an expression the caller owns, or throws QParseException;
// QueryParser::Parse gives an error value (22, with the reason) instead and never throws.
// Ownership: expressions own their children. Thread rules: none shared.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/KeskError.h"

namespace I2 {

class QParseException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class QExpression {
public:
    virtual ~QExpression() = default;
    // The query text of the expression (values escaped again), for logs and tests.
    virtual std::string ToString() const = 0;
};

struct QListValue {
    QListValue() = default;
    QListValue(bool list, std::vector<std::string> values) : isList(list), items(std::move(values)) {}
    bool isList = false;
    bool isQuoted = false;
    std::vector<std::string> items;  // unescaped
};

class QTermExpression : public QExpression {
public:
    QTermExpression(int flags, std::string field, QListValue value)
        : m_flags(flags), m_field(std::move(field)), m_value(std::move(value)) {}
    const std::string& GetField() const { return m_field; }
    const QListValue& GetValue() const { return m_value; }
    int GetFlags() const { return m_flags; }
    std::string ToString() const override;

private:
    int m_flags;
    std::string m_field;
    QListValue m_value;
};

enum class QOperator { kAnd, kOr, kAndNotIn };

// Operands joined by operators of one binding level, applied left to right: the first operand,
// then (operator, operand) links. A chain of any length is one node, so what the parser builds is
// never deeper than twice its parentheses, and printing, evaluating and freeing it stay shallow.
class QChainExpression : public QExpression {
public:
    struct Link {
        QOperator op;
        std::unique_ptr<QExpression> operand;
    };
    explicit QChainExpression(std::unique_ptr<QExpression> first) : m_first(std::move(first)) {}
    void Append(QOperator op, std::unique_ptr<QExpression> operand) { m_links.push_back({op, std::move(operand)}); }
    const QExpression* GetFirst() const { return m_first.get(); }
    const std::vector<Link>& GetLinks() const { return m_links; }
    // OR chains bind loosest; AND and AND_NOTIN chains are one level tighter.
    bool IsOrChain() const { return !m_links.empty() && m_links.front().op == QOperator::kOr; }
    // Parentheses only where the text needs them, so the printed query is nested no deeper than
    // the text it was parsed from.
    std::string ToString() const override;

private:
    std::unique_ptr<QExpression> m_first;
    std::vector<Link> m_links;
};

class QueryParser {
public:
    explicit QueryParser(std::string text) : m_text(std::move(text)) {}
    // The parsed expression (caller owns it). Throws QParseException on malformed text.
    QExpression* QParse(int flags);
    // The same without exceptions: 22 with the reason for malformed text.
    static KeskError Parse(const std::string& text, std::unique_ptr<QExpression>& expression);

    static constexpr int kMaxDepth = 128;  // nested parentheses
    static constexpr size_t kMaxTerms = 10000;

private:
    std::unique_ptr<QExpression> ParseOr(int depth);
    std::unique_ptr<QExpression> ParseAnd(int depth);
    std::unique_ptr<QExpression> ParsePrimary(int depth);
    std::unique_ptr<QExpression> ParseTerm();
    // Parses operands of one binding level joined by the operators `accepts` takes.
    template <typename Operand, typename Accepts>
    std::unique_ptr<QExpression> ParseChain(Operand operand, Accepts accepts);
    std::string ReadValueText(char end, bool stopAtComma, bool& stoppedAtComma);
    void SkipBlanks();
    bool AtOperator(QOperator& op, size_t& length);
    [[noreturn]] void Fail(const std::string& why) const;

    std::string m_text;
    size_t m_at = 0;
    int m_flags = 0;
    size_t m_terms = 0;
};

}  // namespace I2
