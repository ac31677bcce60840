/* Claims on socket paths among the simulators of this machine: names in the abstract socket
 * namespace, derived from a path's folder (resolved) and file name, that the system frees when
 * the holder ends. They say what is at a path without connecting to it: a connection to a
 * host-link socket would power that device on again. */
#pragma once

#include <string>

namespace q73_sim {

enum class ClaimKind {
    Path,    /* the path is one of a running simulator's sockets (host link or control) */
    Control, /* the path is a running simulator's board-control socket */
};

/* Claims `path` as `kind`; the claim's descriptor, held for as long as the claim lasts, or -1
 * with errno EADDRINUSE when another process holds it. */
int claim_path(const std::string& path, ClaimKind kind);

/* True when a running simulator holds the claim (nothing is left behind). */
bool is_claimed(const std::string& path, ClaimKind kind);

}  // namespace q73_sim
