/*
 * Converts a job-statistics row to text and back, adding exact double and range-checked 32-bit
 * conversions to the base record's helpers. Render writes all sixteen columns; Parse also takes
 * shorter lines, pads them, and replaces the record only when every conversion has succeeded. Both
 * rely on the same column positions, so a new column has to be added to both, and to the
 * comparison at the end.
 */
#include "reports/JobStatsRecord.h"

#include <charconv>
#include <limits>
#include <vector>

namespace I2 {

namespace {

std::string FormatDouble(double value) {
    // Without a precision argument, to_chars gives the shortest text that reads back to the same
    // double, whatever the locale. That needs at most 24 characters, so the buffer suffices. No
    // terminator is written, hence the string is built up to result.ptr.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

KeskError ParseDouble(const std::string& text, double& value) {
    double parsed = 0;
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, parsed);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // pointer must be compared too: "1.5x" yields 1.5 but is rejected here. The output is written
    // only after this test.
    if (text.empty() || result.ec != std::errc() || result.ptr != end)
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Not a decimal number [%s]", text.c_str());
    value = parsed;
    return {};
}

KeskError ParseInt32(const std::string& text, int32_t& value) {
    int64_t wide = 0;
    KeskError err = ReportRecord::ParseInt64(text, wide);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Checked on the 64-bit value, before narrowing: 2147483648 parses but is refused, since it is
    // one above the largest int32_t.
    if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max())
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Number out of range [%s]", text.c_str());
    value = static_cast<int32_t>(wide);
    return {};
}

}  // namespace

std::string JobStatsRecord::Render() const {
    return JoinFields({std::to_string(m_totalFilesInIndex), std::to_string(m_jobId), std::to_string(m_totalCommands),
                       std::to_string(m_addedFiles), std::to_string(m_deletedFolders), std::to_string(m_deletedFiles),
                       FormatDouble(m_secondsToPlayback), std::to_string(m_startTime), std::to_string(m_endTime),
                       std::to_string(m_modifiedFiles), std::to_string(m_jobType), m_hostName,
                       std::to_string(m_timestamp), std::to_string(m_status), std::to_string(m_rootSize),
                       std::to_string(m_mimeTypeChange)},
                      GetColumnSeparator());
}

KeskError JobStatsRecord::Parse(const std::string& line) {
    std::vector<std::string> fields;
    KeskError err = SplitFields(line, GetColumnSeparator(), fields);
    if (err.IsError()) return err.Push(IDX_HERE);
    // At least twelve columns guarantees that the host name at index 11 is really in the line. A
    // twelve-column line then gets "0" for indexes 12 to 15.
    if (fields.size() < kMinColumnCount || fields.size() > kColumnCount)
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Job statistics line has [%zu] columns, expected [%zu]: [%s]",
                                       fields.size(), kColumnCount, line.c_str());
    // Columns an older line lacks stay at their defaults.
    fields.resize(kColumnCount, "0");

    // Parsed into a fresh record, so a line that fails leaves this one as it was, and one record
    // object can receive line after line without values of an earlier line showing through.
    JobStatsRecord parsed;
    // The assignment at the end replaces the whole record, so the separator is carried over first;
    // otherwise the record would fall back to that of a fresh one.
    parsed.SetColumnSeparator(GetColumnSeparator());
    parsed.m_hostName = fields[11];
    // All fifteen conversions run, in column order, even after one fails; the loop below returns
    // the first failure. Index 11 is absent because the host name is text and needs no conversion.
    const KeskError results[] = {
        ParseUInt64(fields[0], parsed.m_totalFilesInIndex), ParseUInt64(fields[1], parsed.m_jobId),
        ParseUInt64(fields[2], parsed.m_totalCommands),     ParseUInt64(fields[3], parsed.m_addedFiles),
        ParseUInt64(fields[4], parsed.m_deletedFolders),    ParseUInt64(fields[5], parsed.m_deletedFiles),
        ParseDouble(fields[6], parsed.m_secondsToPlayback), ParseInt64(fields[7], parsed.m_startTime),
        ParseInt64(fields[8], parsed.m_endTime),            ParseUInt64(fields[9], parsed.m_modifiedFiles),
        ParseInt32(fields[10], parsed.m_jobType),           ParseInt64(fields[12], parsed.m_timestamp),
        ParseInt32(fields[13], parsed.m_status),            ParseUInt64(fields[14], parsed.m_rootSize),
        ParseUInt64(fields[15], parsed.m_mimeTypeChange),
    };
    for (const KeskError& result : results) {
        if (result.IsError()) {
            KeskError failure = result;
            return failure.Push(IDX_HERE);
        }
    }
    *this = parsed;
    return {};
}

bool JobStatsRecord::operator==(const JobStatsRecord& other) const {
    // The seconds are compared exactly, which suits a rendered and reparsed record because the
    // text form loses no digits.
    return m_totalFilesInIndex == other.m_totalFilesInIndex && m_jobId == other.m_jobId &&
           m_totalCommands == other.m_totalCommands && m_addedFiles == other.m_addedFiles &&
           m_deletedFolders == other.m_deletedFolders && m_deletedFiles == other.m_deletedFiles &&
           m_secondsToPlayback == other.m_secondsToPlayback && m_startTime == other.m_startTime &&
           m_endTime == other.m_endTime && m_modifiedFiles == other.m_modifiedFiles && m_jobType == other.m_jobType &&
           m_hostName == other.m_hostName && m_timestamp == other.m_timestamp && m_status == other.m_status &&
           m_rootSize == other.m_rootSize && m_mimeTypeChange == other.m_mimeTypeChange;
}

}  // namespace I2
