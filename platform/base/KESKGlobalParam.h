// KESKGlobalParam: the host's global parameters (not keys of the "~Indexing" settings), such as
// "SHOW_AGED_DATA". They are read from the "GlobalParams" section of the key file that
// ConfigLoader reads, or from a test override. Thread-safe.
#pragma once

#include <string>

class KESKGlobalParam {
public:
    // 0 and value set when the parameter is set; 2 and value unchanged when it is not
    // (or is not a whole number). The last argument is accepted for the callers' sake.
    static int get(const std::string& name, int& value, void* unused);

    static constexpr const char* kSection = "GlobalParams";

    static void SetOverride(const std::string& name, int value);
    static void ClearOverrides();
};
