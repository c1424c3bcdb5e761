// NamePattern matches item names against a find's name pattern: '*' any run of characters, '?' one
// character (a whole UTF-8 character, not one byte of it), everything else itself (so '[' and '\\' in names need no escape), with case counted or
// not (ASCII letters fold). Prepared once for the many names of a scan: folded once, and its
// literal head and tail (before the first wildcard, after the last '*') checked first, which turns
// most names away without the general match. That is iterative with one backtrack point, so no
// pattern is exponential.
//
// The same match serves inside SQLite as the SQL function idx_name_matches(name, pattern,
// caseSensitive), registered on every connection of the index store, so that a scan of the names
// hands back only the matching rows.
//
// Ownership: a value type. Thread rules: none shared; Matches is const.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct sqlite3;

namespace I2 {

class NamePattern {
public:
    NamePattern(std::string pattern, bool caseSensitive);
    bool Matches(std::string_view name) const;
    // The literal characters before the first wildcard, folded when case is not counted: every
    // matching name starts with them (under the case rule).
    std::string_view Head() const { return std::string_view(m_pattern).substr(0, m_head); }
    // Where name sorts against the names that start with the head, in the order of the case rule
    // (bytes compared unsigned, ASCII letters folded when case is not counted, as SQLite's BINARY
    // and NOCASE order text): < 0 before all of them, 0 one of them, > 0 after all of them.
    int CompareToHead(std::string_view name) const;

private:
    // p: a character of the (folded) pattern; n: of the name.
    bool Same(char p, char n) const;
    bool MatchesAll(std::string_view name) const;

    bool m_caseSensitive;
    std::string m_pattern;
    size_t m_head = 0;  // literal characters before the first wildcard
    size_t m_tail = 0;  // literal characters after the last '*' (0 when a '?' follows it)
};

// Registers idx_name_matches on db; SQLite's result code.
int RegisterNamePatternFunction(sqlite3* db);

}  // namespace I2
