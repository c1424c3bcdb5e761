/*
 * Turns lists of fields into separator-joined lines and back, and reads numbers and booleans out
 * of single fields. A derived row renders through JoinFields and parses through SplitColumns,
 * which runs SplitFields with the record's own separator and checks the column count before the
 * row converts a field. The static helpers share no state. The value parsers write their output
 * only on success, so a caller's variable keeps its old value after an error.
 */
#include "reports/ReportRecord.h"

#include <cerrno>
#include <cstdlib>

namespace I2 {

std::string ReportRecord::QuoteField(const std::string& field, char separator) {
    // The separator takes part in this test, so a;b stays plain in a comma-separated line but is
    // quoted when the separator is a semicolon.
    if (field.find_first_of(std::string{separator, '"', '\r', '\n'}) == std::string::npos) return field;
    std::string out;
    out.reserve(field.size() + 2);
    out += '"';
    for (char c : field) {
        // A quote inside the field is written twice, so say "hi" becomes "say ""hi""" and
        // SplitFields can tell it from the closing quote.
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string ReportRecord::JoinFields(const std::vector<std::string>& fields, char separator) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += separator;
        line += QuoteField(fields[i], separator);
    }
    return line;
}

// Walks the line once with i at the start of the next field. With a comma, a,"b,c", gives three
// fields: a, then b,c, then an empty one. An empty line gives one empty field. After an error,
// fields holds only those split before the bad one.
KeskError ReportRecord::SplitFields(const std::string& line, char separator, std::vector<std::string>& fields) {
    fields.clear();
    std::string field;
    size_t i = 0;
    while (true) {
        field.clear();
        if (i < line.size() && line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] != '"') {
                    field += line[i++];
                } else if (i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    i += 2;
                } else {
                    ++i;
                    closed = true;
                    break;
                }
            }
            if (!closed) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unterminated quoted field in report line [%s]", line.c_str());
            if (i < line.size() && line[i] != separator)
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Text after a quoted field in report line [%s]", line.c_str());
        } else {
            size_t end = line.find(separator, i);
            if (end == std::string::npos) end = line.size();
            field.assign(line, i, end - i);
            if (field.find('"') != std::string::npos)
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Stray quote in report line [%s]", line.c_str());
            // Both branches leave i on the separator or at the end of the line, which the shared
            // steps below rely on.
            i = end;
        }
        fields.push_back(field);
        if (i >= line.size()) break;
        ++i;  // the separator; a separator at the very end leaves one more, empty field
        if (i == line.size()) {
            fields.emplace_back();
            break;
        }
    }
    return {};
}

KeskError ReportRecord::SplitColumns(const std::string& line, size_t count, std::vector<std::string>& fields) const {
    KeskError err = SplitFields(line, m_separator, fields);
    if (err.IsError()) return err.Push(IDX_HERE);
    if (fields.size() != count)
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Report line has [%zu] columns, expected [%zu]: [%s]", fields.size(),
                                       count, line.c_str());
    return {};
}

KeskError ReportRecord::ParseUInt64(const std::string& text, uint64_t& value) {
    // The digit check comes first because strtoull itself would skip leading blanks, take a sign
    // and stop quietly at trailing text.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Not an unsigned number [%s]", text.c_str());
    // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Number out of range [%s]", text.c_str());
    value = parsed;
    return {};
}

KeskError ReportRecord::ParseInt64(const std::string& text, int64_t& value) {
    // A leading minus is skipped by the digit check; a lone minus then has size 1 equal to digits
    // and is refused like empty text.
    size_t digits = (!text.empty() && text[0] == '-') ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Not a number [%s]", text.c_str());
    errno = 0;
    long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Number out of range [%s]", text.c_str());
    value = parsed;
    return {};
}

KeskError ReportRecord::ParseBool(const std::string& text, bool& value) {
    if (text == "true" || text == "1") {
        value = true;
    } else if (text == "false" || text == "0") {
        value = false;
    } else {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Not a boolean [%s]", text.c_str());
    }
    return {};
}

}  // namespace I2
