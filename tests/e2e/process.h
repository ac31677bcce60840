// Child processes for end-to-end tests: the simulator, the host tool, tmux. Each child's
// standard output and error go to files that the test polls; a child still running when its
// Process goes away is ended (SIGTERM, then SIGKILL), so a failing test leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

class Process {
public:
    // Starts `argv` (argv[0] a path) with `env` added to the environment; stdin is /dev/null.
    Process(std::vector<std::string> argv, const std::string& output_prefix,
            std::vector<std::string> env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    std::string out() const;
    std::string err() const;
    bool running();
    // Waits at most `timeout_ms` for the process to end; its exit status (128 + signal for a
    // signal), or -1 when it was still running.
    int wait(int timeout_ms);
    // SIGTERM, then SIGKILL if it lingers; returns the exit status.
    int stop();
    std::string describe() const;  // command line, exit status and output, for failures

private:
    std::vector<std::string> argv_;
    std::string out_path_, err_path_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Polls `condition` every few milliseconds for at most `timeout_ms`; true once it holds.
bool eventually(const std::function<bool()>& condition, int timeout_ms);

std::string read_file(const std::string& path);

// Output (standard error included) and exit status of a shell command line.
std::pair<std::string, int> shell_output(const std::string& command);
bool path_exists(const std::string& path);

// A fresh directory under /tmp, removed with its content when this goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace e2e
