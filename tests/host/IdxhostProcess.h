// One run of the idxhost program as a separate process, for tests that read what a person sees
// (its output and exit status) or kill it mid-run: it starts at construction, with stdout and
// stderr in files of its own, and is waited for by Wait (or killed and reaped by the destructor).
// One thread uses an object.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace IdxTest {

struct IdxhostEnd {
    bool killed = false;  // ended by SIGKILL
    int status = -1;      // the exit status, when it exited
    std::string out;
    std::string err;
};

class IdxhostProcess {
public:
    // Runs IDXHOST_PATH with args; its output goes to outputStem + ".out" and ".err".
    IdxhostProcess(const std::vector<std::string>& args, const std::string& outputStem)
        : m_outPath(outputStem + ".out"), m_errPath(outputStem + ".err") {
        std::vector<std::string> line{IDXHOST_PATH};
        line.insert(line.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : line) argv.push_back(arg.data());
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int outFd = ::open(m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int errFd = ::open(m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) ::_exit(127);
            ::unsetenv("IDXHOST_KILL_AT");
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~IdxhostProcess() {
        if (m_pid <= 0 || m_reaped) return;
        Kill();
        (void)Wait();
    }
    IdxhostProcess(const IdxhostProcess&) = delete;
    IdxhostProcess& operator=(const IdxhostProcess&) = delete;

    void Kill() {
        if (m_pid > 0 && !m_reaped) ::kill(m_pid, SIGKILL);
    }
    IdxhostEnd Wait() {
        IdxhostEnd end;
        int status = 0;
        if (m_pid > 0 && !m_reaped && ::waitpid(m_pid, &status, 0) == m_pid) {
            m_reaped = true;
            end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
        }
        end.out = ReadText(m_outPath);
        end.err = ReadText(m_errPath);
        return end;
    }

private:
    static std::string ReadText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string m_outPath;
    std::string m_errPath;
    pid_t m_pid = -1;
    bool m_reaped = false;
};

}  // namespace IdxTest
