/*
 * Turns query text into a tree of expressions by recursive descent, and prints such a tree back as
 * text. ParseOr takes its operands from ParseAnd, which takes them from ParsePrimary; that reads a
 * term, or starts over at ParseOr inside parentheses. They share one cursor, m_at, which only
 * moves forward during a parse. Malformed text leaves by exception through Fail, and Parse turns
 * that into an error value.
 */
#include "indexdb/QueryParser.h"

#include <cctype>
#include <cstring>

namespace I2 {

namespace {

constexpr const char* kEscapable = "(){},\"\\";

// strchr also finds the closing zero of its string, so a zero byte has to be ruled out first.
bool IsEscapable(char c) { return c != '\0' && std::strchr(kEscapable, c) != nullptr; }

bool IsFieldChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// D:\a,b comes out as D:\\a\,b, and ReadValueText, which tests the same characters, gives the
// first form back.
std::string Escape(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (IsEscapable(c)) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string QTermExpression::ToString() const {
    std::string text = m_field;
    text += ':';
    if (m_value.isList) {
        text += '{';
        for (size_t i = 0; i < m_value.items.size(); ++i) {
            if (i) text += ',';
            text += Escape(m_value.items[i]);
        }
        text += '}';
        return text;
    }
    const std::string value = m_value.items.empty() ? std::string() : Escape(m_value.items[0]);
    if (m_value.isQuoted) text += '"';
    text += value;
    if (m_value.isQuoted) text += '"';
    return text;
}

std::string QChainExpression::ToString() const {
    auto print = [this](const QExpression& operand, bool first, std::string& text) {
        const auto* chain = dynamic_cast<const QChainExpression*>(&operand);
        // A chain inside a chain of its own level reads back the same only in first place, where
        // left-to-right order already groups it; an OR chain inside an AND chain always needs them.
        const bool sameLevel = chain != nullptr && chain->IsOrChain() == IsOrChain();
        // An AND chain in an OR chain needs none, as AND binds tighter. (a:1 AND b:2) AND c:3
        // loses its parentheses, while a:1 AND (b:2 AND_NOTIN c:3) keeps them, since without them
        // the text would group from the left.
        const bool parenthesize = chain != nullptr && ((sameLevel && !first) || (chain->IsOrChain() && !IsOrChain()));
        if (parenthesize) text += '(';
        text += operand.ToString();
        if (parenthesize) text += ')';
    };
    std::string text;
    print(*m_first, true, text);
    for (const Link& link : m_links) {
        text += link.op == QOperator::kAnd ? " AND " : link.op == QOperator::kOr ? " OR " : " AND_NOTIN ";
        print(*link.operand, false, text);
    }
    return text;
}

void QueryParser::Fail(const std::string& why) const {
    throw QParseException(why + " at offset " + std::to_string(m_at));
}

void QueryParser::SkipBlanks() {
    while (m_at < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_at]))) ++m_at;
}

// Only looks: the cursor stays put, so an operator that one level refuses is still there for the
// level above.
bool QueryParser::AtOperator(QOperator& op, size_t& length) {
    static const struct {
        const char* word;
        QOperator op;
    } kOperators[] = {{"AND_NOTIN", QOperator::kAndNotIn}, {"AND", QOperator::kAnd}, {"OR", QOperator::kOr}};
    for (const auto& candidate : kOperators) {
        size_t n = std::strlen(candidate.word);
        if (m_text.compare(m_at, n, candidate.word) != 0) continue;
        // This also keeps AND from matching the start of AND_NOTIN, as '_' is a field character.
        // AND followed by '(' does match, so no blank is needed there.
        if (m_at + n < m_text.size() && IsFieldChar(m_text[m_at + n])) continue;  // a longer word
        op = candidate.op;
        length = n;
        return true;
    }
    return false;
}

QExpression* QueryParser::QParse(int flags) {
    m_flags = flags;
    m_at = 0;
    m_terms = 0;
    SkipBlanks();
    if (m_at == m_text.size()) Fail("Empty query");
    std::unique_ptr<QExpression> root = ParseOr(0);
    SkipBlanks();
    // Reached by text such as a:1 b:2, where no operator follows the first term, or by a ')' that
    // closes nothing.
    if (m_at != m_text.size()) Fail("Unexpected text '" + m_text.substr(m_at, 20) + "'");
    return root.release();
}

KeskError QueryParser::Parse(const std::string& text, std::unique_ptr<QExpression>& expression) {
    try {
        QueryParser parser(text);
        // expression is set only once the parse has succeeded; on an error it keeps what it held.
        expression.reset(parser.QParse(0));
        return KeskError();
    } catch (const QParseException& e) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Malformed query [%s]: %s", text.c_str(), e.what());
    } catch (const std::exception& e) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Query [%s] could not be parsed: %s", text.c_str(), e.what());
    }
}

// In a:1 AND b:2 OR c:3 the AND level takes the first two terms and stops at OR; the OR level then
// links that chain and c:3. A lone operand is returned as it is, so a chain built here has at
// least one link, which IsOrChain reads.
template <typename Operand, typename Accepts>
std::unique_ptr<QExpression> QueryParser::ParseChain(Operand operand, Accepts accepts) {
    std::unique_ptr<QExpression> first = operand();
    std::unique_ptr<QChainExpression> chain;
    for (;;) {
        SkipBlanks();
        QOperator op;
        size_t length = 0;
        if (!AtOperator(op, length) || !accepts(op)) break;
        m_at += length;
        if (!chain) chain = std::make_unique<QChainExpression>(std::move(first));
        chain->Append(op, operand());
    }
    if (!chain) return first;
    return chain;
}

std::unique_ptr<QExpression> QueryParser::ParseOr(int depth) {
    return ParseChain([this, depth] { return ParseAnd(depth); }, [](QOperator op) { return op == QOperator::kOr; });
}

std::unique_ptr<QExpression> QueryParser::ParseAnd(int depth) {
    return ParseChain([this, depth] { return ParsePrimary(depth); }, [](QOperator op) { return op != QOperator::kOr; });
}

std::unique_ptr<QExpression> QueryParser::ParsePrimary(int depth) {
    SkipBlanks();
    if (m_at >= m_text.size()) Fail("Missing term");
    if (m_text[m_at] != '(') return ParseTerm();
    // Only parentheses recurse, chains being loops, so this bounds the stack: depth is 0 at the
    // outermost '(', the 128th nested one still passes and the 129th fails.
    if (depth >= kMaxDepth) Fail("Parentheses nested too deep");
    ++m_at;
    std::unique_ptr<QExpression> inner = ParseOr(depth + 1);
    SkipBlanks();
    if (m_at >= m_text.size() || m_text[m_at] != ')') Fail("Missing ')'");
    ++m_at;
    return inner;
}

// Reads value characters up to `end` (unescaped) or, with stopAtComma, an unescaped ','. For bare
// values (end == 0) a blank or ')' ends the value. Escapes are resolved.
std::string QueryParser::ReadValueText(char end, bool stopAtComma, bool& stoppedAtComma) {
    // The cursor is left on the character that ended the value, and the caller steps over it.
    std::string value;
    stoppedAtComma = false;
    while (m_at < m_text.size()) {
        char c = m_text[m_at];
        // Tested before the endings, so that an escaped quote, comma or brace does not end the
        // value. In C:\dir the d is not escapable, and the backslash is added below like other
        // characters.
        if (c == '\\' && m_at + 1 < m_text.size() && IsEscapable(m_text[m_at + 1])) {
            value += m_text[m_at + 1];
            m_at += 2;
            continue;
        }
        if (end != 0 && c == end) return value;
        if (end == 0 && (std::isspace(static_cast<unsigned char>(c)) || c == ')')) return value;
        if (stopAtComma && c == ',') {
            stoppedAtComma = true;
            return value;
        }
        if (end == '}' && (c == '{' || c == '"')) Fail(std::string("Unescaped '") + c + "' in a list");
        value += c;
        ++m_at;
    }
    // Only a bare value may run to the end of the text.
    if (end != 0) Fail(std::string("Missing closing '") + end + "'");
    return value;
}

std::unique_ptr<QExpression> QueryParser::ParseTerm() {
    // Each term costs memory and evaluation time: a query has a bounded number of them.
    if (++m_terms > kMaxTerms) Fail("More than " + std::to_string(kMaxTerms) + " terms");
    size_t start = m_at;
    while (m_at < m_text.size() && IsFieldChar(m_text[m_at])) ++m_at;
    if (m_at == start) Fail("Expected a field name");
    std::string field = m_text.substr(start, m_at - start);
    if (m_at >= m_text.size() || m_text[m_at] != ':') Fail("Expected ':' after field '" + field + "'");
    ++m_at;
    if (m_at >= m_text.size()) Fail("Missing value of field '" + field + "'");

    QListValue value;
    bool comma = false;
    char c = m_text[m_at];
    if (c == '"') {
        ++m_at;
        value.isQuoted = true;
        value.items.push_back(ReadValueText('"', false, comma));
        ++m_at;  // the closing quote
    } else if (c == '{') {
        ++m_at;
        value.isList = true;
        // For {7,9,} the rounds read 7, 9 and an empty item that ends at '}' and is dropped.
        // Blanks are not trimmed: {a, b} holds b with a blank before it.
        do {
            std::string item = ReadValueText('}', true, comma);
            if (comma) ++m_at;
            if (!item.empty()) value.items.push_back(std::move(item));
        } while (comma);
        ++m_at;  // the closing brace
    } else {
        std::string bare = ReadValueText(0, false, comma);
        if (bare.empty()) Fail("Missing value of field '" + field + "'");
        value.items.push_back(std::move(bare));
    }
    return std::make_unique<QTermExpression>(m_flags, std::move(field), std::move(value));
}

}  // namespace I2
