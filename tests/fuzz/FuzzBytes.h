// What the fuzz targets share: the check that ends a run on a broken promise, the
// little-endian 32-bit fields of the file formats they forge, and a directory of their own for the
// readers that take a file.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace FuzzBytes {

inline void Check(bool condition) {
    if (!condition) std::abort();
}

inline uint32_t GetU32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

inline void PutU32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// A fresh directory for this process's files, in memory where there is one: a reader that syncs
// what it writes costs the run little there.
inline const std::string& WorkDir() {
    static const std::string dir = [] {
        char inMemory[] = "/dev/shm/idx-fuzz-XXXXXX";
        char onDisk[] = "/tmp/idx-fuzz-XXXXXX";
        const char* made = ::mkdtemp(inMemory);
        if (made == nullptr) made = ::mkdtemp(onDisk);
        Check(made != nullptr);
        return std::string(made);
    }();
    return dir;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    Check(static_cast<bool>(out));
}

}  // namespace FuzzBytes
