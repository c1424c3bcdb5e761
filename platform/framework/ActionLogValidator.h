// ActionLogValidator checks a file before it is played as an action log: the file must open
// and begin with the object-file header of a version this system reads. What lies beyond the
// header (the header object, the batches, the end object) is the reader's to check, object by
// object, so that each fault gets its own error.
//
// Stateless; thread-safe.
#pragma once

#include <string>

#include "base/KeskError.h"

class KeskFile;

namespace I2 {

class ActionLogValidator {
public:
    // isLog: whether the file is an action log. The result is an error when the file cannot be
    // read (its system error) or is not an action log (22), so callers may rely on the result
    // alone.
    static KeskError IsActionLogFile(const std::string& path, bool& isLog);
    // The same for a file already open for reading; it is left positioned at its start.
    static KeskError IsActionLogFile(KeskFile& file, bool& isLog);
};

}  // namespace I2
