// FXFile: making and removing the folders and files of a packing step. Failures carry the
// system's error number (17 for a folder that exists already). Stateless, thread-safe.
#pragma once

#include <string>

#include "base/KeskError.h"

class FXFile {
public:
    // Options of RemoveFolder: remove the folder itself with its content (files, folders, links;
    // a link is removed, never followed).
    static constexpr unsigned kRemoveFolderAndContent = 0x71;

    // Makes one folder (not its parents). security is accepted for the callers' sake and unused.
    static KeskError CreateFolder(const std::string& path, const void* security);
    static KeskError RemoveFile(const std::string& path);
    // Removes path with everything below it; success when it does not exist.
    static KeskError RemoveFolder(const std::string& path, unsigned options);
};
