// CExtendedOptions: the extended options of a request, held as text "name=value;name=value"
// ("SubClientIndex", "ServeBrowseFromBackupset", "ClientOSType", "NoStubRestore", "LaptopSync",
// "DDB", "SkipAppendingVersion", ...). Names are case-sensitive; blanks around names and values
// are dropped; a later pair of a name replaces an earlier one. One thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/KeskError.h"

class CExtendedOptions {
public:
    CExtendedOptions() = default;
    // Parses text; pieces without "=" or with an empty name are skipped (see isValid).
    explicit CExtendedOptions(const std::string& text);

    // Replaces the options with those of text. 22 when some piece was malformed; the
    // well-formed pairs are kept all the same.
    KeskError parse(const std::string& text);
    // False when the last parse met a malformed piece.
    bool isValid() const { return m_valid; }

    // True and value set when the option is present.
    bool getOption(const std::string& name, std::string& value) const;
    // The option as an unsigned number (decimal, or hexadecimal after "0x"); 0 when absent or
    // not a number, so non-zero means "set".
    uint32_t getOptionAsUInt(const std::string& name) const;

    void setOption(const std::string& name, uint32_t value);
    // 22, nothing changed, when name is empty or holds '=' or ';', or value holds ';'.
    KeskError setOption(const std::string& name, const std::string& value);
    void removeOption(const std::string& name) { m_options.erase(name); }

    // "name=value;..." in name order; parses back to the same options.
    std::string toString() const;

private:
    std::map<std::string, std::string> m_options;
    bool m_valid = true;
};
