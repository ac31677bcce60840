/*
 * Uses the name of a bound abstract socket as a lock. claim_path hashes the resolved folder and
 * file name into a short name, with a prefix for each kind, and binds it; the bind fails while
 * another socket has that name. is_claimed probes by taking the claim and closing it at once, so
 * it holds the name for a moment itself.
 */
#include "claim.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

namespace q73_sim {

int claim_path(const std::string& path, ClaimKind kind) {
    std::filesystem::path p(path);
    std::error_code ec;
    // A bare file name counts as being in ".", so "x.sock" and "./x.sock" give one key. A folder
    // that cannot be resolved is used as written.
    std::filesystem::path folder = std::filesystem::canonical(p.has_parent_path() ? p.parent_path() : ".", ec);
    std::string key = (ec ? p.parent_path() : folder).string() + "/" + p.filename().string();
    char name[48];
    int length = std::snprintf(name, sizeof(name), "%s/%016zx", kind == ClaimKind::Path ? "q73-sim" : "q73-sim-control",
                               std::hash<std::string>{}(key));

    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name, (size_t)length); /* sun_path[0] == 0: abstract */
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return -1;
    // Every byte within the length belongs to an abstract name, so the unused rest of sun_path
    // must not be counted.
    socklen_t size = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + (size_t)length);
    if(bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        int why = errno;
        close(fd);
        // close() may overwrite errno, which is_claimed reads to tell a held name from other
        // failures.
        errno = why;
        return -1;
    }
    return fd;
}

bool is_claimed(const std::string& path, ClaimKind kind) {
    int fd = claim_path(path, kind);
    if(fd >= 0) {
        close(fd);
        return false;
    }
    return errno == EADDRINUSE;
}

}  // namespace q73_sim
