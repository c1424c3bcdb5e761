/*
 * Makes the tree of empty files that benchmarks read, and names its entries so that callers can
 * work out a path from a number.
 */
#include "GeneratedTree.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace Bench {

namespace fs = std::filesystem;

std::string TreeEntryName(char kind, int number) {
    // Four digits are a minimum: 7 gives "f0007" and 12000 gives "f12000". The longest int still
    // fits.
    char name[16];
    std::snprintf(name, sizeof(name), "%c%04d", kind, number);
    return name;
}

bool EnsureEmptyFilesTree(const std::string& path, int folders, int filesPerFolder) {
    std::error_code ec;
    // An existing folder is taken as it is, its counts not compared, so other counts need another
    // path.
    if (fs::is_directory(path, ec)) return true;
    std::printf("making %d folders of %d empty files under %s ...\n", folders, filesPerFolder, path.c_str());
    std::fflush(stdout);
    const std::string making = path + ".making";
    // Clears what an interrupted making left behind.
    fs::remove_all(making, ec);
    for (int folder = 0; folder < folders; ++folder) {
        const fs::path dir = fs::path(making) / TreeEntryName('d', folder);
        fs::create_directories(dir, ec);
        if (ec) {
            std::fprintf(stderr, "could not make %s: %s\n", dir.c_str(), ec.message().c_str());
            return false;
        }
        for (int file = 0; file < filesPerFolder; ++file) std::ofstream(dir / TreeEntryName('f', file));
    }
    fs::rename(making, path, ec);
    if (ec) std::fprintf(stderr, "could not make %s: %s\n", path.c_str(), ec.message().c_str());
    return !ec;
}

}  // namespace Bench
