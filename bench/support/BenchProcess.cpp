/*
 * Runs a command as a child process and turns its wall time, peak memory and exit status into
 * figures for the benchmarks. When the launcher is found, it sits between the benchmark and the
 * command, and its report, sent back through a pipe, replaces what the parent measured itself.
 * RunTimes and RunPairs repeat such runs, gather them and reduce them to medians. FindProgram
 * supplies the full path that execv needs, since execv does no PATH search.
 */
#include "BenchProcess.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace Bench {

namespace {

// The small launcher built beside the benchmarks; empty when it is not there.
std::string SpawnerPath() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    for (const auto& candidate : {self.parent_path() / "benchspawn", self.parent_path() / "support/benchspawn"}) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

}  // namespace

ProcessRun RunProcess(const Command& command) {
    ProcessRun run;
    if (command.argv.empty()) return run;
    static const std::string spawner = SpawnerPath();
    // A static initialiser runs once per process, so the notice is printed at most once however
    // many runs follow.
    static const bool said = spawner.empty() &&
        std::printf("benchspawn not found beside the benchmark: peaks include the benchmark's own memory\n") > 0;
    (void)said;
    int report[2] = {-1, -1};
    if (!spawner.empty() && ::pipe(report) != 0) return run;
    // The child reopens stdout, which would first write out what the parent still buffers.
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return run;
    if (pid == 0) {
        // Set after the fork, so the benchmark's own environment stays as it was.
        for (const auto& [name, value] : command.env) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        if (!spawner.empty()) {
            // With the launcher first, argv[0] is what execv starts and the command's own path
            // becomes the launcher's argv[1].
            argv.push_back(const_cast<char*>(spawner.c_str()));
            ::close(report[0]);
            if (::dup2(report[1], 3) != 3) ::_exit(127);
        }
        for (const std::string& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr) {
            ::_exit(127);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return run;
    run.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
    if (!spawner.empty()) {
        ::close(report[1]);
        // The last byte stays zero, so sscanf always finds a terminated string.
        char line[96] = {};
        const ssize_t got = ::read(report[0], line, sizeof line - 1);
        ::close(report[0]);
        long long wallNs = 0;
        long peakKiB = 0;
        // The third field overwrites status: until here it held the launcher's exit, from here the
        // command's. Without a full report the run stays not ok.
        if (got <= 0 || std::sscanf(line, "%lld %ld %d", &wallNs, &peakKiB, &status) != 3) return run;
        run.wallMs = static_cast<double>(wallNs) / 1e6;
        run.peakMiB = static_cast<double>(peakKiB) / 1024.0;
    }
    // A command killed by a signal fails the first test, and one that could not be executed exits
    // 127 and fails the second.
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// An even count gives the upper of the two middle values: 1, 2, 3, 4 picks index 2, which is 3. No
// values give 0.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

namespace {

// A failed run still adds its figures, but one failure keeps ok false for the whole series.
struct Runs {
    std::vector<double> wall, peak;
    bool ok = true;
    void Add(const ProcessRun& run) {
        wall.push_back(run.wallMs);
        peak.push_back(run.peakMiB);
        ok = ok && run.ok;
    }
    Figures Medians() const { return {Median(wall), Median(peak), ok}; }
};

}  // namespace

Figures RunTimes(const Command& a, int runs) {
    RunProcess(a);
    Runs runsA;
    for (int i = 0; i < runs; ++i) runsA.Add(RunProcess(a));
    return runsA.Medians();
}

PairFigures RunPairs(const Command& a, const Command& b, int runs) {
    RunProcess(a);
    RunProcess(b);
    Runs runsA, runsB;
    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) {
        const ProcessRun ranA = RunProcess(a);
        const ProcessRun ranB = RunProcess(b);
        runsA.Add(ranA);
        runsB.Add(ranB);
        // A run that never started has a wall time of 0 and cannot divide, so there may be fewer
        // ratios than runs.
        if (ranB.wallMs > 0) ratios.push_back(ranA.wallMs / ranB.wallMs);
    }
    return {runsA.Medians(), runsB.Medians(), Median(ratios)};
}

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

}  // namespace Bench
