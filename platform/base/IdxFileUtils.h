// File operations of the index that forgive what is already done: removing what is absent
// succeeds. Failures carry the system's error number. Stateless, thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "base/KeskError.h"

namespace I2::Utils {

// Removes the directory path (recursive: with its contents; onlyContents: empties it and keeps
// it). Success when path does not exist.
KeskError safeRmDir(const std::string& path, bool recursive, bool onlyContents);
// Removes one file. Success when it does not exist.
KeskError safeRemove(const std::string& path);
// Renames from to to, replacing a file at to. 2 when from does not exist.
KeskError safeRename(const std::string& from, const std::string& to);
// The total size in bytes of the regular files below path (links not followed).
KeskError GetDirectorySize(const std::string& path, uint64_t& size);

}  // namespace I2::Utils
