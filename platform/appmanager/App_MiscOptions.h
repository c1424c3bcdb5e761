// App_MiscOptions: the job manager's further options of a job (an option type with a value for a
// client of the job), as the management server keeps them. Here a process-wide recorder: every
// option set is kept, in order, for the host and the tests to read; a refusal can be asked for, to
// stand for a job manager that refuses. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class App_MiscOptions {
public:
    // One option as it was set.
    struct Option {
        int64_t jobId = 0;
        int optionType = 0;
        int subType = 0;
        int64_t clientId = 0;
        std::string value;
        uint32_t orbinId = 0;
    };

    // Records the option; 0, or the refusal asked for with SetRefusal (nothing recorded then).
    // context is unused.
    static int setMiscOption(int64_t jobId, int optionType, int subType, int64_t clientId, const std::string& value,
                             uint32_t orbinId, void* context);

    // The options set since the last clear, in order. Clear forgets them and the refusal.
    static std::vector<Option> Recorded();
    static void Clear();
    // From now on setMiscOption answers result (0: records again).
    static void SetRefusal(int result);
};
