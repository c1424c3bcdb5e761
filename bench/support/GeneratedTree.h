// The generated trees the benchmarks back up: folders of empty files, made once beside the benchmark.
#pragma once

#include <string>

namespace Bench {

// The name of a generated folder ("d") or file ("f") by its number: "d0500", "f0007".
std::string TreeEntryName(char kind, int number);

// Makes path as folders d0000.. of files f0000.., all empty, unless it is there: written under
// another name and renamed when whole, so that an interrupted making is never taken for the tree.
// False (printed) when it could not be made.
bool EnsureEmptyFilesTree(const std::string& path, int folders, int filesPerFolder);

}  // namespace Bench
