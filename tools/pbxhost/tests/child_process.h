// child_process.h: a program the tests run as a child process, its
// standard output and error read apart.
//
// What it guarantees: nothing waits past the guard (20 s), which only stops
// a program that hangs (a FIFO opened for reading waits for a writer
// forever); no wait is ever a wait for something to happen. A child still
// running when its Child goes away is killed and reaped.
#ifndef PBXHOST_TESTS_CHILD_PROCESS_H
#define PBXHOST_TESTS_CHILD_PROCESS_H

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pbxhost::test {

constexpr auto kChildGuard = std::chrono::seconds(20);

// A running program with extra environment entries ("NAME=VALUE"),
// started in `dir` when one is given.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& dir = "") {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
            if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
            for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        fds_[0] = out[0];
        fds_[1] = err[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::string Out, Err;

    // Reads what comes until `until` holds (given the output so far), or
    // both pipes close, or the guard runs out.
    bool ReadUntil(const std::function<bool(const std::string&)>& until) {
        const auto guard = std::chrono::steady_clock::now() + kChildGuard;
        std::string* texts[2] = {&Out, &Err};
        while (std::chrono::steady_clock::now() < guard) {
            if (until && until(Out)) return true;
            pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
            if (p[0].fd < 0 && p[1].fd < 0) return !until;
            if (poll(p, 2, 100) < 0) return false;
            for (int i = 0; i < 2; ++i) {
                if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
                char buffer[4096];
                const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    texts[i]->append(buffer, static_cast<size_t>(n));
                } else {
                    close(fds_[i]);
                    fds_[i] = -1;
                }
            }
        }
        return false;
    }
    // The exit status (128 and the signal for a signalled one); -1 when the
    // guard ran out.
    int Wait() {
        const auto guard = std::chrono::steady_clock::now() + kChildGuard;
        while (std::chrono::steady_clock::now() < guard) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    void Signal(int signal) { kill(pid_, signal); }

private:
    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
};

struct Result {
    int Status = -1;  // the exit status; -1 when the guard ran out
    std::string Out, Err;
};

// Runs a program to its end.
inline Result RunProgram(const std::vector<std::string>& args, const std::string& dir,
                         const std::vector<std::string>& env = {}) {
    Child child(args, env, dir);
    child.ReadUntil(nullptr);
    Result r;
    r.Status = child.Wait();
    r.Out = child.Out;
    r.Err = child.Err;
    return r;
}

}  // namespace pbxhost::test

#endif
