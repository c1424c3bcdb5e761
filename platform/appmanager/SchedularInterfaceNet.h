// SchedularInterfaceNet: the scheduler's view of a running job as the index server asks it, here
// the options a job's task was started with. The options live in one process-wide registry that
// the host (from the job it starts) or a test fills, keyed by job id and option. Thread-safe.
#pragma once

#include <cstdint>

// The task options the index server reads.
enum keskTaskOptions : int {
    KESK_TASK_OPTION_FOLLOW_SYMLINKS_3 = 3,
    KESK_TASK_OPTION_FOLLOW_SYMLINKS_4 = 4,
};

class SchedularInterfaceNet {
public:
    // 0 and the option's value; an option the job's task was not given reads false (still 0).
    // context is unused.
    static int GetTaskOptionBoolean(uint64_t jobId, keskTaskOptions option, bool& value, void* context);

    // Sets (or replaces) an option of a job; clears every job's options.
    static void SetTaskOptionBoolean(uint64_t jobId, keskTaskOptions option, bool value);
    static void ClearTaskOptions();
};
