// ReportRecord is the base of every row type of the comma-separated report files. A record
// renders itself as one line and parses one line back; any rendered line parses into an equal
// record. Fields are joined by the record's column separator with CSV quoting: a field that
// holds the separator, a double quote or a line break is written between double quotes with
// its quotes doubled, so it is read back whole (a quoted field may span several physical lines;
// the report file handler hands such a record over as one line).
//
// The static helpers do the field-level work for derived records: quoting, splitting, and the
// value forms (decimal numbers, "true"/"false").
//
// A record is a plain value used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/KeskError.h"

namespace I2 {

class ReportRecord {
public:
    ReportRecord() = default;
    ReportRecord(const ReportRecord&) = default;
    ReportRecord& operator=(const ReportRecord&) = default;
    virtual ~ReportRecord() = default;

    void SetColumnSeparator(char separator) { m_separator = separator; }
    char GetColumnSeparator() const { return m_separator; }

    // The record as one line, without a line terminator.
    virtual std::string Render() const = 0;
    // Reads one line into the record; an error when the line does not hold this record's columns.
    virtual KeskError Parse(const std::string& line) = 0;

    // The field as written in a line: quoted when it holds the separator, a quote, CR or LF.
    static std::string QuoteField(const std::string& field, char separator);
    // The fields quoted as needed and joined by the separator.
    static std::string JoinFields(const std::vector<std::string>& fields, char separator);
    // Splits a line into its fields, undoing the quoting. Error 22 for an unterminated quoted
    // field or text between a closing quote and the next separator.
    static KeskError SplitFields(const std::string& line, char separator, std::vector<std::string>& fields);

    // Value forms. The parsers accept exactly what the formatters write (and "0"/"1" for bool);
    // anything else, including out-of-range numbers, is error 22.
    static std::string FormatBool(bool value) { return value ? "true" : "false"; }
    static KeskError ParseUInt64(const std::string& text, uint64_t& value);
    static KeskError ParseInt64(const std::string& text, int64_t& value);
    static KeskError ParseBool(const std::string& text, bool& value);

protected:
    // Splits a line and checks it has exactly count fields (error 22 otherwise).
    KeskError SplitColumns(const std::string& line, size_t count, std::vector<std::string>& fields) const;

private:
    char m_separator = ',';
};

}  // namespace I2
