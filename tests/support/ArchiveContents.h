// Reads a 7-zip archive (or any archive libarchive reads) back for a test: every entry's path and
// content, as the archive holds them, independently of the writer under test.
#pragma once

#include <map>
#include <string>

namespace IdxTest {

struct ArchiveEntry {
    std::string content;
    bool folder = false;
    std::string linkTarget;  // a symbolic link's target; empty for others
};

// False (with why) when the file is no archive that reads to its end.
bool ReadArchive(const std::string& path, std::map<std::string, ArchiveEntry>& entries, std::string& why);

// The contents of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);

}  // namespace IdxTest
