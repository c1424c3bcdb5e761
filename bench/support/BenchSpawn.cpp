// Starts one command for a benchmark and reports its wall time, peak memory and exit status on fd 3
// as "<wall ns> <peak KiB> <wait status>". A command forked straight from a benchmark would start with
// the benchmark's resident pages counted as its own peak, which exec keeps; forked from this small
// process, the peak is the command's own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        ::close(3);
        ::execv(argv[1], argv + 1);
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return 1;
    const long long wallNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    ::dprintf(3, "%lld %ld %d\n", wallNs, usage.ru_maxrss, status);
    return 0;
}
