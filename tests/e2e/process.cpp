/*
 * Runs child programs for the tests and gathers what they print. A Process forks, sends its output
 * to two files and becomes a process group of its own. Waiting, the running check and stopping all
 * go through wait(), which polls by way of eventually() and collects the exit status once. After
 * that pid_ is -1 and the saved status answers later calls.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

namespace {
constexpr int kPollMs = 5;
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The command goes through a shell, so quoting is up to the caller. When popen fails, status is
// -1, whose low bits do not read as a normal exit, so the result is -1, as it is for a shell ended
// by a signal.
std::pair<std::string, int> shell_output(const std::string& command) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buffer[512];
    while(pipe && fgets(buffer, sizeof(buffer), pipe)) out += buffer;
    int status = pipe ? pclose(pipe) : -1;
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

bool path_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The condition is tested before the clock, so a timeout of 0 still tests it once; running()
// depends on that.
bool eventually(const std::function<bool()>& condition, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for(;;) {
        if(condition()) return true;
        if(std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

Process::Process(std::vector<std::string> argv, const std::string& output_prefix, std::vector<std::string> env)
    : argv_(std::move(argv)), out_path_(output_prefix + ".out"), err_path_(output_prefix + ".err") {
    std::vector<std::string> environment;
    for(char** e = environ; *e; e++) environment.emplace_back(*e);
    for(const std::string& entry : env) environment.push_back(entry);
    // These arrays point into argv_ and environment, so neither may change before execve. They are
    // built before the fork, which leaves the child only simple system calls to make.
    std::vector<char*> args, envp;
    for(std::string& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    for(std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if(pid_ == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if(in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Its own process group: stop() reaches it and anything it started, nothing else.
        setpgid(0, 0);
        execve(args[0], args.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // Set on both sides of the fork, so the group exists whichever process runs first and an early
    // stop() finds it.
    if(pid_ > 0) setpgid(pid_, pid_);
}

Process::~Process() {
    stop();
}

std::string Process::out() const {
    return read_file(out_path_);
}

std::string Process::err() const {
    return read_file(err_path_);
}

bool Process::running() {
    return wait(0) == -1;
}

int Process::wait(int timeout_ms) {
    if(pid_ <= 0) return status_;
    bool ended = eventually(
        [this] {
            int status;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if(r != pid_) return false;
            // A child ended by SIGTERM (15) gives 143, by SIGKILL (9) 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        timeout_ms);
    if(!ended) return -1;
    // The kernel may reuse a collected pid, so it is forgotten here and stop() cannot signal a
    // stranger.
    pid_ = -1;
    return status_;
}

int Process::stop() {
    if(pid_ <= 0) return status_;
    pid_t group = pid_;
    kill(-group, SIGTERM);
    if(wait(2000) == -1) {
        kill(-group, SIGKILL);
        wait(2000);
    }
    return status_;
}

std::string Process::describe() const {
    std::string text = "command:";
    for(const std::string& a : argv_) text += " " + a;
    text += "\nexit status: " + (pid_ > 0 ? std::string("still running") : std::to_string(status_));
    text += "\n--- standard output ---\n" + out() + "\n--- standard error ---\n" + err();
    return text;
}

TempDir::TempDir() {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/q73-e2e.XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "";
}

TempDir::~TempDir() {
    if(path_.empty()) return;
    // With an error code the removal reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace e2e
