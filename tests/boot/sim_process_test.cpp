/* q73-sim as people and scripts run it: a virtual-time run to its end, the same seed giving
 * the same bytes, board control over its socket, and a power-on for every host connection. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boot_capture.h"
#include "version/build_info.h"

namespace {

// What a finished q73-sim left behind. `status` stays -1 until finish() fills it in. After that it
// is the exit code, or 128 plus the signal number when a signal ended the process.
struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

// The whole file as bytes. A file that cannot be opened gives an empty string, just like an empty
// file, so a check for "" does not prove that the file exists.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder of its own for one test, removed with everything in it when the object goes out of
// scope. That includes the early return of a failed ASSERT, so the simulator's logs have to be put
// into the failure message to be seen afterwards.
class Scratch {
public:
    Scratch() {
        char dir[] = "/tmp/q73-sim-test-XXXXXX";
        path_ = mkdtemp(dir);
    }
    ~Scratch() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    // Joins the path and creates nothing. Tests also use it for sockets and folders that the
    // simulator is expected to make.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/* Starts q73-sim with `args`, its output into files of `scratch`. */
pid_t start(const Scratch& scratch, const std::vector<std::string>& args, const std::string& tag) {
    // `tag` names the two output files, and they are truncated on opening. Two processes sharing a
    // Scratch therefore need different tags, or the later one wipes the output of the earlier.
    std::string out = scratch / (tag + ".out"), err = scratch / (tag + ".err");
    pid_t pid = fork();
    if(pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        // execv wants a null-terminated array of mutable pointers. They point into the strings of
        // `args`, which live until the exec replaces the process.
        std::vector<char*> argv = {const_cast<char*>(Q73_SIM_PATH)};
        for(const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(Q73_SIM_PATH, argv.data());
        // Reached when the exec failed. _exit skips the destructors and exit handlers of the
        // copied test program, so the child can neither remove the scratch folder nor print test
        // results. The parent sees status 127.
        _exit(127);
    }
    return pid;
}

// Waits without a time limit, so the process must end by itself or have been sent a signal first.
// The output files are read after the wait, when the process can write no more to them. `tag` must
// be the one given to start().
Finished finish(const Scratch& scratch, pid_t pid, const std::string& tag) {
    Finished f;
    int status = 0;
    waitpid(pid, &status, 0);
    // A process killed by SIGTERM (15) would give 143. The tests that send SIGTERM and expect 0
    // thus check that the simulator catches the signal and ends in an orderly way.
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    f.out = slurp(scratch / (tag + ".out"));
    f.err = slurp(scratch / (tag + ".err"));
    return f;
}

Finished run(const Scratch& scratch, const std::vector<std::string>& args) {
    // Counts on through the whole test program, so several runs in one Scratch get run0, run1 and
    // so on and keep their outputs apart.
    static int n = 0;
    std::string tag = "run" + std::to_string(n++);
    return finish(scratch, start(scratch, args, tag), tag);
}

// Returns a connected descriptor that the caller must close, or -1 when nobody listens at `path`.
// A path longer than sun_path would be cut short by snprintf.
int connect_unix(const std::string& path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Another program's socket listening at `path`; -1 when it cannot be made. */
int listen_unix(const std::string& path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // Nothing here calls accept(). The kernel still completes a connection into the backlog, so a
    // client can connect to this socket but gets no answer. bind() fails when the path already
    // exists, which is why a taken-over path is unlinked first.
    if(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Polls until the simulator listens on `path` (at most about 10 s). */
int wait_for_socket(const std::string& path) {
    for(int i = 0; i < 5000; i++) {
        int fd = connect_unix(path);
        // The connection that succeeded is handed to the caller, who goes on using it and closes
        // it. Use this on the control socket: a connection to the host-link socket counts as a
        // host and powers the device on again.
        if(fd >= 0) return fd;
        timespec pause = {0, 2000000};
        nanosleep(&pause, nullptr);
    }
    return -1;
}

/* One request on an open control connection; its answer line. */
std::string ask(int fd, const std::string& request) {
    std::string line = request + "\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error. Without it SIGPIPE would
    // end the whole test program instead of failing one check.
    if(send(fd, line.data(), line.size(), MSG_NOSIGNAL) != (ssize_t)line.size()) return "<closed>";
    std::string answer;
    // Read byte by byte so that nothing after the newline is taken from the next answer. The
    // newline is dropped, and a connection that ends early gives whatever had arrived.
    char c;
    while(read(fd, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
}

/* Asks `state` until the answer ends in `boot=N` (the simulator powers on asynchronously). */
bool wait_for_boot(int control, unsigned boot) {
    // The leading space and the match at the very end keep numbers apart: " boot=1" does not match
    // a state ending in " boot=11". The size check below comes first because the subtraction would
    // wrap around on a short answer such as "<closed>".
    std::string want = " boot=" + std::to_string(boot);
    for(int i = 0; i < 5000; i++) {
        std::string state = ask(control, "state");
        if(state.size() >= want.size() && state.compare(state.size() - want.size(), want.size(), want) == 0) {
            return true;
        }
        timespec pause = {0, 2000000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// Without --log the device's log goes to standard error, which is why the lines are taken from
// `err`.
TEST(SimProcess, VirtualRunBootsAndExitsCleanlyWithTheStartUpLog) {
    Scratch scratch;
    Finished f = run(scratch, {"--virtual", "--run-for", "10000", "--seed", "7"});
    ASSERT_EQ(f.status, 0) << f.err;
    std::vector<std::string> got = boot_capture::lines_with_tags(f.err, {"Dovrin", "SvcStartup"});
    // An ASSERT, because the checks below index the first three entries and call back(), which
    // need a non-empty list.
    ASSERT_GE(got.size(), 5u) << f.err;
    // rfind(text, 0) looks at position 0 alone, so a result of 0 means "starts with". The version
    // block counts as one entry although it spans several lines.
    EXPECT_EQ(got[0].rfind("[I][Dovrin] \r\n\tFirmware version:\tr", 0), 0u) << got[0];
    EXPECT_EQ(got[1], "[I][Dovrin] Boot mode 0");
    EXPECT_EQ(got[2].rfind("[I][SvcStartup] Starting ", 0), 0u) << got[2];
    EXPECT_EQ(got.back(), "[I][Dovrin] Startup complete");
}

// The two runs differ in nothing but the log file, so any difference between the files comes from
// the simulator itself.
TEST(SimProcess, SameSeedGivesTheSameLogAndLogOptionWritesIt) {
    Scratch scratch;
    std::string first_log = scratch / "first.log", second_log = scratch / "second.log";
    Finished first = run(scratch, {"--virtual", "--run-for", "3000", "--seed", "42", "--log", first_log});
    Finished second = run(scratch, {"--virtual", "--run-for", "3000", "--seed", "42", "--log", second_log});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    std::string log = slurp(first_log);
    EXPECT_NE(log.find("Startup complete"), std::string::npos) << log;
    EXPECT_EQ(first.err.find("Startup complete"), std::string::npos) << "the log belongs in the file";
    EXPECT_EQ(log, slurp(second_log));
}

/* Waits at most `seconds` for `pid`; its exit status, or -1 after killing it when it still
 * ran. */
int wait_or_kill(pid_t pid, int seconds) {
    // One hundred turns of 10 ms per second: 20 seconds are 2000 polls.
    for(int i = 0; i < seconds * 100; i++) {
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the process runs. Once it returns the pid the
        // process has been reaped, so finish() must not be called for it as well.
        if(waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        timespec pause = {0, 10000000};
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    // The killed process still has to be collected, or it would stay a zombie until the test
    // program ends.
    waitpid(pid, nullptr, 0);
    return -1;
}

/* A log whose reader goes away ends the run at once and quietly, as a closed pipe ends any
 * program; a log that cannot be written (a full disk) is reported once and the device runs
 * to the end without it. */
TEST(SimProcess, LogOutputThatFailsEndsTheRunOrIsDropped) {
    Scratch scratch;
    int log_pipe[2];
    ASSERT_EQ(pipe(log_pipe), 0);
    std::string err_path = scratch / "closed.err";
    pid_t pid = fork();
    if(pid == 0) {
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The simulator must not inherit the read end. If it held one, the pipe would still have a
        // reader after the test closes its own, and writing to it would not fail.
        close(log_pipe[0]);
        dup2(e, STDOUT_FILENO);
        // Gives the pipe a file name that --log can open: the entry of the simulator's own
        // inherited write end.
        std::string log = "/proc/self/fd/" + std::to_string(log_pipe[1]);
        execl(Q73_SIM_PATH, Q73_SIM_PATH, "--virtual", "--run-for", "600000", "--log", log.c_str(), nullptr);
        _exit(127);
    }
    // With the parent's write end closed, the reads below see end of file if the simulator dies
    // early, rather than waiting forever.
    close(log_pipe[1]);
    /* what `head -c 10` takes before it leaves */
    char head[10];
    size_t taken = 0;
    // A pipe may hand over fewer bytes than asked for. If 4 arrive first, the next read asks for
    // the remaining 6 at offset 4. End of file or an error ends the loop with `taken` short, which
    // the ASSERT reports.
    for(ssize_t n = 1; taken < sizeof(head) && n > 0; taken += n > 0 ? (size_t)n : 0) {
        n = read(log_pipe[0], head + taken, sizeof(head) - taken);
    }
    ASSERT_EQ(taken, sizeof(head));
    close(log_pipe[0]);
    // Death by SIGPIPE (13) would show as 141, so 0 means the simulator noticed the closed pipe
    // and exited by itself.
    EXPECT_EQ(wait_or_kill(pid, 20), 0) << "q73-sim went on after its log's reader had gone";
    EXPECT_EQ(slurp(err_path), "");

    std::string out = scratch / "full.out", err = scratch / "full.err";
    // Linux lets /dev/full be opened but fails writes to it with "No space left on device", which
    // stands in for a full disk.
    pid = start(scratch, {"--virtual", "--run-for", "30000", "--log", "/dev/full"}, "full");
    ASSERT_EQ(wait_or_kill(pid, 20), 0) << slurp(err);
    std::string said = slurp(err);
    const std::string report =
        "q73-sim: cannot write the log to /dev/full (No space left on device); the device runs on without its log";
    EXPECT_EQ(said.rfind(report, 0), 0u) << said;
    // Searching from position 1 skips the report already found at 0, so a hit here is a second
    // one.
    EXPECT_EQ(said.find(report, 1), std::string::npos) << "reported more than once: " << said;
}

// Three outcomes that scripts can tell apart by status: help on standard output with 0, a bad
// value with 64, and a simulator that cannot be reached with 2.
TEST(SimProcess, CommandLineMistakesAndHelp) {
    Scratch scratch;
    Finished help = run(scratch, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--host-link PATH"), std::string::npos) << help.out;
    Finished wrong = run(scratch, {"--run-for", "soon"});
    EXPECT_EQ(wrong.status, 64);
    EXPECT_NE(wrong.err.find("--run-for 'soon' is not a number"), std::string::npos) << wrong.err;
    Finished unreachable = run(scratch, {"board", "--control", scratch / "none.sock", "led"});
    EXPECT_EQ(unreachable.status, 2);
    EXPECT_NE(unreachable.err.find("start it with --control"), std::string::npos) << unreachable.err;
}

TEST(SimProcess, BoardControlAndAPowerOnForEveryHostConnection) {
    Scratch scratch;
    std::string host = scratch / "host.sock", control = scratch / "control.sock";
    pid_t sim = start(scratch,
                      {"--virtual", "--seed", "1", "--host-link", host, "--control", control, "--log",
                       scratch / "device.log", "--state", scratch / "state"},
                      "sim");
    // This connection stays open to the end while the client subcommand and a watcher make their
    // own, so the test also covers several control clients at once. The simulator has no --run-for
    // and runs until the SIGTERM below.
    int c = wait_for_socket(control);
    ASSERT_GE(c, 0) << slurp(scratch / "sim.err");

    /* the client subcommand, as a script uses it */
    Finished press = run(scratch, {"board", "--control", control, "press", "start"});
    EXPECT_EQ(press.status, 0) << press.err;
    EXPECT_EQ(press.out, "ok\n");
    Finished refused = run(scratch, {"board", "--control", control, "press", "menu"});
    EXPECT_EQ(refused.status, 64);
    EXPECT_NE(refused.err.find("unknown button 'menu'"), std::string::npos) << refused.err;
    Finished led = run(scratch, {"board", "--control", control, "led"});
    EXPECT_EQ(led.status, 0) << led.err;
    EXPECT_EQ(led.out.rfind("led ", 0), 0u) << led.out;

    // The button pressed by the separate client process is still held: a press lasts until its
    // release and belongs to the board, not to the connection that asked for it.
    EXPECT_EQ(ask(c, "state"), "state buttons=start switch=tavo boot=1");
    EXPECT_EQ(ask(c, "switch apps"), "ok");
    EXPECT_EQ(ask(c, "release start"), "ok");
    EXPECT_EQ(ask(c, "turn -4"), "ok");
    EXPECT_EQ(ask(c, "tap ok 20"), "ok");
    // `release` has let go of start, and the tap has not left ok held down. The switch position is
    // checked again after the resets below.
    EXPECT_EQ(ask(c, "state"), "state buttons=none switch=apps boot=1");
    EXPECT_EQ(ask(c, "fly"), "error: unknown request 'fly'; send 'help' for the list of requests");
    int watcher = connect_unix(control);
    EXPECT_EQ(ask(watcher, "watch").rfind("led ", 0), 0u) << "a watcher gets the LED's state at once";

    /* a host connects: the device powers on from reset; it goes away: that boot ends */
    int h = connect_unix(host);
    ASSERT_GE(h, 0);
    EXPECT_TRUE(wait_for_boot(c, 2));
    /* the new boot sees the host present and opens the handshake with its revision */
    pollfd readable = {h, POLLIN, 0};
    // The time limit keeps the read below from blocking forever if the device does not open the
    // handshake.
    ASSERT_EQ(poll(&readable, 1, 10000), 1) << slurp(scratch / "device.log");
    char first = 0;
    ASSERT_EQ(read(h, &first, 1), 1);
    EXPECT_EQ(first, VERSION_BUILD_GIT_HASH[0]);
    close(h);
    EXPECT_TRUE(wait_for_boot(c, 3));
    EXPECT_EQ(ask(c, "state"), "state buttons=none switch=apps boot=3") << "the board's state outlives a reset";

    kill(sim, SIGTERM);
    // The process must have ended before the lstat calls, since it removes its sockets on the way
    // out.
    Finished f = finish(scratch, sim, "sim");
    EXPECT_EQ(f.status, 0) << f.err;
    close(c);
    close(watcher);
    struct stat st;
    EXPECT_NE(lstat(host.c_str(), &st), 0) << "the host-link socket is removed at the end";
    EXPECT_NE(lstat(control.c_str(), &st), 0);
    std::string log = slurp(scratch / "device.log");
    size_t boots = 0;
    // Counts the log line of each boot by searching on from one past the last hit. Finding two or
    // more shows that a reset adds to the log file instead of starting it afresh.
    for(size_t at = log.find("[I][KeloHalOs]"); at != std::string::npos; at = log.find("[I][KeloHalOs]", at + 1)) {
        boots++;
    }
    EXPECT_GE(boots, 2u) << log;
}

TEST(SimProcess, EndingLeavesASocketThatTookOverThePathAlone) {
    Scratch scratch;
    std::string control = scratch / "control.sock";
    pid_t sim = start(scratch, {"--control", control, "--log", scratch / "sim.log"}, "sim");
    int c = wait_for_socket(control);
    ASSERT_GE(c, 0) << slurp(scratch / "sim.err");
    close(c);
    /* another program takes the path over while the simulator still runs */
    ASSERT_EQ(unlink(control.c_str()), 0);
    // unlink took away the name alone; the simulator's own socket goes on listening without one.
    // The same path can now be bound again, and a simulator that simply deleted its path at exit
    // would remove this new socket.
    int other = listen_unix(control);
    ASSERT_GE(other, 0);

    kill(sim, SIGTERM);
    EXPECT_EQ(finish(scratch, sim, "sim").status, 0);
    // Succeeds if the path still leads to a listening socket, and with the simulator gone that can
    // be none but `other`.
    c = connect_unix(control);
    EXPECT_GE(c, 0) << "the simulator removed the other program's socket";
    if(c >= 0) close(c);
    close(other);
}

TEST(SimProcess, ASecondSimulatorOnTheSamePathsIsRefusedWithoutDisturbingTheFirst) {
    Scratch scratch;
    std::string host = scratch / "host.sock", control = scratch / "control.sock";
    pid_t first = start(scratch, {"--host-link", host, "--control", control, "--log", scratch / "first.log"}, "first");
    int c = wait_for_socket(control);
    ASSERT_GE(c, 0) << slurp(scratch / "first.err");
    ASSERT_TRUE(wait_for_boot(c, 1));

    // One option at a time, so that each socket's check is seen to refuse by itself. There is no
    // --run-for, so a simulator that was not refused would run on and leave run() waiting.
    for(const std::vector<std::string>& args : {std::vector<std::string>{"--host-link", host},
                                                std::vector<std::string>{"--control", control}}) {
        Finished second = run(scratch, args);
        EXPECT_EQ(second.status, 1) << args[0];
        EXPECT_NE(second.err.find("already listens on"), std::string::npos) << second.err;
    }
    /* the first device was not powered on again by the second one's look at its sockets */
    EXPECT_EQ(ask(c, "state"), "state buttons=none switch=tavo boot=1");
    close(c);
    kill(first, SIGTERM);
    EXPECT_EQ(finish(scratch, first, "first").status, 0);
}

/* `q73-sim board` pointed at the wrong socket refuses it before connecting, so the device on
 * a host-link socket is not powered on again; a simulator that does not answer (stopped here)
 * is given up after the answer time-out. */
TEST(SimProcess, BoardClientRefusesAWrongSocketAndGivesUpOnASilentSimulator) {
    Scratch scratch;
    std::string host = scratch / "host.sock", control = scratch / "control.sock", other = scratch / "other.sock";
    pid_t sim = start(scratch, {"--host-link", host, "--control", control, "--log", scratch / "sim.log"}, "sim");
    int c = wait_for_socket(control);
    ASSERT_GE(c, 0) << slurp(scratch / "sim.err");
    ASSERT_TRUE(wait_for_boot(c, 1));

    // A host connection powers the device on, so a client that merely tried this socket would
    // already have done harm. The boot=1 check further down shows that it did not.
    Finished host_link = run(scratch, {"board", "--control", host, "press", "ok"});
    EXPECT_EQ(host_link.status, 2) << host_link.err;
    EXPECT_EQ(host_link.err, "q73-sim board: " + host +
                                 " is not the board-control socket of a running q73-sim (it is one of its other "
                                 "sockets); nothing was sent. Give the path the simulator was started with as "
                                 "--control\n");
    int listener = listen_unix(other);
    ASSERT_GE(listener, 0);
    // `listener` takes the connection into its backlog but is no simulator, so the client has to
    // tell it from a control socket without sending its request.
    Finished silent_program = run(scratch, {"board", "--control", other, "led"});
    EXPECT_EQ(silent_program.status, 2) << silent_program.err;
    EXPECT_NE(silent_program.err.find("is not the board-control socket of a running q73-sim; nothing was sent"),
              std::string::npos)
        << silent_program.err;
    close(listener);
    EXPECT_EQ(ask(c, "state"), "state buttons=none switch=tavo boot=1") << "the device was powered on again";

    // A stopped process keeps its listening socket, so the kernel still lets the client connect
    // but no answer comes. SIGCONT follows before any check, because a stopped simulator would not
    // act on the SIGTERM below and finish() would hang.
    kill(sim, SIGSTOP);
    Finished stopped = run(scratch, {"board", "--control", control, "led"});
    kill(sim, SIGCONT);
    EXPECT_EQ(stopped.status, 1) << stopped.err;
    EXPECT_EQ(stopped.err.rfind("q73-sim board: no answer from the simulator at " + control + " within 3000 ms", 0), 0u)
        << stopped.err;
    // After waking up, the simulator meets a client that has already given up, and must still
    // answer the next one.
    Finished answered = run(scratch, {"board", "--control", control, "state"});
    EXPECT_EQ(answered.status, 0) << answered.err;

    close(c);
    kill(sim, SIGTERM);
    EXPECT_EQ(finish(scratch, sim, "sim").status, 0);
}

/* A client that sends requests without reading the answers is told why before it is dropped,
 * once 64 KiB of answers wait; the simulator goes on serving the others. */
TEST(SimProcess, AControlClientThatDoesNotReadItsAnswersIsToldWhyItIsDropped) {
    Scratch scratch;
    std::string control = scratch / "control.sock";
    pid_t sim = start(scratch, {"--control", control, "--log", scratch / "sim.log"}, "sim");
    int c = wait_for_socket(control);
    ASSERT_GE(c, 0) << slurp(scratch / "sim.err");
    const std::string request = "state\n";
    /* Requests until the simulator stops taking them (it waits for this client to read). */
    for(int sent = 0, refused = 0; sent < 200000 && refused < 300;) {
        if(send(c, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)request.size()) {
            sent++;
            refused = 0;
        } else {
            refused++;
            timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
    std::string answers;
    char buffer[4096];
    // Collects what was held back, until the simulator closes the connection or 5 s pass without
    // data.
    for(;;) {
        pollfd readable = {c, POLLIN, 0};
        if(poll(&readable, 1, 5000) != 1) break;
        ssize_t n = read(c, buffer, sizeof(buffer));
        if(n <= 0) break;
        answers.append(buffer, (size_t)n);
    }
    close(c);
    const std::string told =
        "error: more than 65536 bytes of answers wait unread; read each answer before sending more requests "
        "(connection closed)\n";
    // Makes sure the subtraction below cannot wrap around.
    ASSERT_GE(answers.size(), told.size());
    // The explanation must be the very last thing sent, and whole: it may not be cut off by the
    // closing, nor lost behind the waiting answers.
    EXPECT_EQ(answers.substr(answers.size() - told.size()), told) << answers.substr(answers.size() - 200);
    EXPECT_EQ(answers.rfind("state buttons=none switch=tavo boot=1\n", 0), 0u);

    Finished still = run(scratch, {"board", "--control", control, "state"});
    EXPECT_EQ(still.status, 0) << still.err;
    kill(sim, SIGTERM);
    EXPECT_EQ(finish(scratch, sim, "sim").status, 0);
}

}  // namespace

namespace {

// Three power-ons with the same arguments over one state folder: a new one, one whose flash was
// changed in between, and one with a damaged file.
TEST(SimProcess, StateFolderKeepsTheFlashesAndRefusesAForeignFile) {
    Scratch scratch;
    std::string state = scratch / "state";
    std::vector<std::string> args = {"--virtual", "--run-for", "200", "--seed", "1", "--state", state};
    Finished first = run(scratch, args);
    ASSERT_EQ(first.status, 0) << first.err;
    /* a new folder is an erased device */
    std::string common = slurp(state + "/flash/nwp-common.bin");
    // Erased flash reads as 0xFF, so a new image is 0x5000 (20480) such bytes, and this short run
    // has written nothing to it. The other image is checked for its size alone: 0xA000 is the
    // 40960 that the refusal below names.
    EXPECT_EQ(common, std::string(0x5000, '\xFF'));
    EXPECT_EQ(slurp(state + "/flash/m4-nvm3.bin").size(), 0xA000u);

    /* what the flash holds is there at the next power-on */
    {
        // `in` together with `out` opens the file without emptying it, so the four bytes replace
        // those at offset 0x100 and the size stays right. The braces close the stream, which puts
        // the bytes in the file before the next run reads it.
        std::fstream file(state + "/flash/nwp-common.bin", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(0x100);
        file.write("kept", 4);
    }
    Finished second = run(scratch, args);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(slurp(state + "/flash/nwp-common.bin").substr(0x100, 4), "kept");

    /* a file that is no flash image of the device is refused, saying what to do */
    truncate((state + "/flash/m4-nvm3.bin").c_str(), 100);
    // The image is now 100 bytes instead of 40960. The run must stop with a message rather than
    // fill the file up or replace it, since it may be somebody's data.
    Finished refused = run(scratch, args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("m4-nvm3.bin is not a flash image of 40960 bytes; move it away"), std::string::npos)
        << refused.err;
}

}  // namespace
