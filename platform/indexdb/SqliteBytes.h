// The bytes of an SQLite value or result column, seen in place: valid until the value or the
// statement's row changes. A null reads as empty. Thread rules: those of the statement or value.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string_view>

namespace I2 {

inline std::string_view BytesOf(sqlite3_value* value) {
    const auto* bytes = static_cast<const char*>(sqlite3_value_blob(value));
    return bytes == nullptr ? std::string_view()
                            : std::string_view(bytes, static_cast<size_t>(sqlite3_value_bytes(value)));
}

inline std::string_view ColumnBytes(sqlite3_stmt* stmt, int column) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
    return bytes == nullptr ? std::string_view()
                            : std::string_view(bytes, static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace I2
