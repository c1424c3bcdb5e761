// Whole-process runs for the benchmarks: what a person waits for when they start a command, its start-up
// included, with the peak memory the kernel accounted to it. A and B run in turn (A B A B ...) so that a
// ratio taken pair by pair stays meaningful while the machine's speed drifts.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Bench {

struct Command {
    using Env = std::vector<std::pair<std::string, std::string>>;
    std::vector<std::string> argv;                          // argv[0] is the program's path; no shell
    Env env;  // added to (or replacing in) the benchmark's own
};

struct ProcessRun {
    bool ok = false;  // started and exited 0
    double wallMs = 0;
    double peakMiB = 0;  // the child's largest resident set
};

// Runs the command with its output thrown away and waits for it.
ProcessRun RunProcess(const Command& command);

struct Figures {
    double wallMs = 0;  // median
    double peakMiB = 0;  // median
    bool ok = true;      // every run exited 0
};

struct PairFigures {
    Figures a;
    Figures b;
    double ratio = 0;  // median of the pairs' A/B wall ratios
};

// One unmeasured warm-up of each, then runs of A alone.
Figures RunTimes(const Command& a, int runs);
// One unmeasured warm-up of each, then runs pairs A B A B ...
PairFigures RunPairs(const Command& a, const Command& b, int runs);

double Median(std::vector<double> values);

// The program's full path when it is on PATH, empty when not.
std::string FindProgram(const std::string& name);

}  // namespace Bench
