#include "indexdb/NamePattern.h"

#include <sqlite3.h>

#include <algorithm>
#include <new>
#include <utility>

namespace I2 {

namespace {

// ASCII letters only, whatever the process's locale: SQLite's NOCASE folds so, and a name index
// in that order must agree with the match.
char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The bytes of the UTF-8 character that starts at at: its lead byte and the continuation bytes
// (10xxxxxx) after it. A stray continuation byte, or any byte of a name that is not UTF-8, counts
// as one character, so every name still matches somehow and the walk always moves on.
size_t CharacterLength(std::string_view name, size_t at) {
    size_t end = at + 1;
    if (static_cast<unsigned char>(name[at]) < 0xC0) return 1;
    while (end < name.size() && end - at < 4 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) ++end;
    return end - at;
}

std::string_view TextOf(sqlite3_value* value) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return text == nullptr ? std::string_view() : std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(value)));
}

void DeletePattern(void* pattern) { delete static_cast<NamePattern*>(pattern); }

// idx_name_matches(name, pattern, caseSensitive): 1 or 0. The pattern is prepared once per
// statement run: SQLite keeps it beside the (constant) argument.
void NameMatchesFunction(sqlite3_context* context, int, sqlite3_value** argv) {
    auto* pattern = static_cast<NamePattern*>(sqlite3_get_auxdata(context, 1));
    if (pattern == nullptr) {
        NamePattern* made = nullptr;
        try {  // no exception may cross into SQLite
            made = new NamePattern(std::string(TextOf(argv[1])), sqlite3_value_int(argv[2]) != 0);
        } catch (const std::bad_alloc&) {
            return sqlite3_result_error_nomem(context);
        }
        sqlite3_set_auxdata(context, 1, made, DeletePattern);
        // Kept, or already deleted when SQLite could not keep it.
        pattern = static_cast<NamePattern*>(sqlite3_get_auxdata(context, 1));
        if (pattern == nullptr) return sqlite3_result_error_nomem(context);
    }
    sqlite3_result_int(context, pattern->Matches(TextOf(argv[0])) ? 1 : 0);
}

}  // namespace

NamePattern::NamePattern(std::string pattern, bool caseSensitive)
    : m_caseSensitive(caseSensitive), m_pattern(std::move(pattern)) {
    if (!caseSensitive) {
        for (char& c : m_pattern) c = Fold(c);
    }
    m_head = m_pattern.find_first_of("*?");
    if (m_head == std::string::npos) m_head = m_pattern.size();
    const size_t lastStar = m_pattern.rfind('*');
    if (lastStar != std::string::npos && m_pattern.find('?', lastStar) == std::string::npos) {
        m_tail = m_pattern.size() - lastStar - 1;
    }
}

bool NamePattern::Same(char p, char n) const { return m_caseSensitive ? p == n : p == Fold(n); }

bool NamePattern::Matches(std::string_view name) const {
    if (name.size() < m_head + m_tail) return false;
    for (size_t i = 0; i < m_head; ++i) {
        if (!Same(m_pattern[i], name[i])) return false;
    }
    const size_t patternTail = m_pattern.size() - m_tail;
    const size_t nameTail = name.size() - m_tail;
    for (size_t i = 0; i < m_tail; ++i) {
        if (!Same(m_pattern[patternTail + i], name[nameTail + i])) return false;
    }
    return MatchesAll(name);
}

int NamePattern::CompareToHead(std::string_view name) const {
    const size_t common = std::min(name.size(), m_head);
    for (size_t i = 0; i < common; ++i) {
        const auto n = static_cast<unsigned char>(m_caseSensitive ? name[i] : Fold(name[i]));
        const auto p = static_cast<unsigned char>(m_pattern[i]);
        if (n != p) return n < p ? -1 : 1;
    }
    return name.size() < m_head ? -1 : 0;
}

bool NamePattern::MatchesAll(std::string_view name) const {
    const std::string& pattern = m_pattern;
    size_t p = 0, n = 0, star = std::string::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            n += CharacterLength(name, n);
        } else if (p < pattern.size() && pattern[p] != '*' && Same(pattern[p], name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string::npos) {
            // The '*' takes one more character, so a '?' after it starts on a character too.
            p = star + 1;
            resume += CharacterLength(name, resume);
            n = resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

int RegisterNamePatternFunction(sqlite3* db) {
    return sqlite3_create_function_v2(db, "idx_name_matches", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, NameMatchesFunction, nullptr, nullptr, nullptr);
}

}  // namespace I2
