/*
 * Runs a firmware entry in a forked child and turns the raw log it leaves into comparable lines.
 * boot() collects the child's standard error in an unlinked temporary file and reads it back once
 * the child has ended; lines() cuts that text at each log header, and lines_with_tags() filters
 * the result by tag.
 */
#include "boot_capture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

namespace boot_capture {

Boot boot(SimEntry entry, uint32_t run_ms, void (*before)()) {
    char path[] = "/tmp/q73-boot-XXXXXX";
    int fd = mkstemp(path);
    if(fd < 0) {
        perror("mkstemp");
        std::abort();
    }
    unlink(path);

    // Empties the stdio buffers before the fork, or the child would inherit pending output and
    // could write it a second time.
    fflush(nullptr);
    pid_t child = fork();
    if(child == 0) {
        dup2(fd, STDERR_FILENO);
        if(before) before();
        SimCpuConfig config = {SimTimeVirtual, 0, false};
        sim_cpu_configure(&config);
        sim_cpu_boot(entry, nullptr);
        sim_cpu_run_for_ms(run_ms);
        sim_cpu_shutdown();
        _exit(0);
    }
    Boot result;
    int status = 0;
    waitpid(child, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    // The child's descriptor shares this file offset, which stands at the end of the log after the
    // run, so reading needs a rewind.
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while((n = read(fd, buffer, sizeof(buffer))) > 0) result.log.append(buffer, (size_t)n);
    close(fd);
    return result;
}

std::vector<std::string> lines(const std::string& log) {
    /* "<tick> <colour>[L][Tag] \x1b[0m<message>\r\n"; a message may hold "\r\n" itself (the
     * version block), so a line runs up to the next header or the end. */
    static const std::regex header("(^|\r\n)[0-9]+ \x1b\\[[0-9;]*m(\\[[A-Z ]\\]\\[[^\\]]*\\]) \x1b\\[0m");
    std::vector<std::string> result;
    std::vector<std::pair<size_t, size_t>> starts; /* header start, message start */
    std::vector<std::string> prefixes;
    for(auto it = std::sregex_iterator(log.begin(), log.end(), header); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        // Leaves the "\r\n" matched before the header to the previous message, where the trim
        // below removes it.
        size_t start = (size_t)m.position(0) + (size_t)m.length(1);
        starts.emplace_back(start, (size_t)(m.position(0) + m.length(0)));
        prefixes.push_back(m.str(2));
    }
    for(size_t i = 0; i < starts.size(); i++) {
        size_t end = i + 1 < starts.size() ? starts[i + 1].first : log.size();
        std::string message = log.substr(starts[i].second, end - starts[i].second);
        if(message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0) {
            message.resize(message.size() - 2);
        }
        result.push_back(prefixes[i] + " " + message);
    }
    return result;
}

std::vector<std::string> lines_with_tags(const std::string& log, const std::vector<std::string>& tags) {
    std::vector<std::string> result;
    for(const std::string& line : lines(log)) {
        for(const std::string& tag : tags) {
            // Position 3 follows the level, as in "[I][Dovrin]"; comparing both brackets keeps a
            // tag from matching a longer one.
            if(line.compare(3, tag.size() + 2, "[" + tag + "]") == 0) {
                result.push_back(line);
                break;
            }
        }
    }
    return result;
}

}  // namespace boot_capture
