// `hostlink serve`: holds the device's one link and lets other hostlink runs attach to it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "command.h"
#include "hostlink/holder.h"

namespace hostlink::tool {
namespace {

int run_serve(Invocation& inv);

const Subcommand kServe{
    "serve", "", "hold the device's link for other hostlink runs to share",
    "Connects to the device, synchronises and keeps that one link until Ctrl+C, as the\n"
    "host microcontroller does for the device's whole life. Meanwhile every hostlink run\n"
    "given the same --socket PATH attaches through this one (it listens on PATH.hold, mode\n"
    "0600) instead of connecting to the device, which would power it on afresh: a shell,\n"
    "exec, lights and input can run side by side, and what one sets outlives it.\n\n"
    "Each channel serves one run at a time. A run whose channel is busy waits up to --wait\n"
    "MS for its turn and is then refused, naming the run that has it; the command line is\n"
    "served in turn (a terminal left open by a run that ended is closed for the next one),\n"
    "and status-light commands are taken from every run. Runs are logged on standard error.\n\n"
    "Exit status: 0 after Ctrl+C or SIGTERM, 1 when the link to the device failed (the\n"
    "device was reset, for example by a host that connected to PATH directly).\n\n"
    "Example:\n"
    "  hostlink --socket build/sim-state/host-link.sock serve &\n"
    "  hostlink --socket build/sim-state/host-link.sock exec uptime\n",
    run_serve};
const Registration kRegistration(kServe);

// Tells a live holder from a socket file that a finished one left behind, by connecting: the file
// can outlast its process, but then the connection is refused. A path too long for a socket
// address gives false, and listen_private later reports that case with a message.
bool is_listening(const std::string& path) {
    sockaddr_un address{};
    // With `>=` there is room for the terminating NUL, which the copy of size() + 1 bytes
    // includes.
    if(path.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if(fd >= 0) close(fd);
    return live;
}

// The holder's socket at `path`, for this user only: whoever reaches it drives the device.
// A socket left by an earlier holder is replaced; anything else at the path is left alone.
int listen_private(const std::string& path, std::string& error) {
    sockaddr_un address{};
    if(path.size() >= sizeof(address.sun_path)) {
        error = "the holder's socket path " + path + " is longer than " + std::to_string(sizeof(address.sun_path) - 1) +
                " characters; choose a shorter --socket path";
        return -1;
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link at the path counts as "not a socket" and is
    // refused, whatever it points to. An old socket has to be unlinked because bind fails when the
    // path exists.
    if(lstat(path.c_str(), &st) == 0) {
        if(!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket; remove it or choose another --socket path";
            return -1;
        }
        unlink(path.c_str());
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) {
        error = std::string("cannot create a socket: ") + strerror(errno);
        return -1;
    }
    // The mask applies while bind creates the file, so group and others have no access even before
    // the chmod. It belongs to the whole process, hence the immediate restore.
    mode_t old_mask = umask(077);
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    umask(old_mask);
    // Read and write for the user: connecting needs write; the umask left execute on.
    if(bound == 0) bound = chmod(path.c_str(), 0600);
    // listen is tried only when bind and chmod both worked. The message is built before close,
    // which could change errno.
    if(bound != 0 || listen(fd, 16) != 0) {
        error = "cannot listen on " + path + ": " + strerror(errno) + "; check that its folder is writable";
        close(fd);
        return -1;
    }
    return fd;
}

int run_serve(Invocation& inv) {
    if(!inv.args.empty()) return usage_error(inv, kServe, "unexpected argument '" + inv.args[0] + "'");
    const std::string& socket = inv.global.socket;
    const std::string hold = hold::holder_path(socket);
    // Has to come before listen_private, which unlinks any socket at the path, a live one
    // included. It also comes before connect_unix, because a second direct connection would reset
    // the device under the running holder.
    if(is_listening(hold)) {
        inv.err << "hostlink serve: another hostlink serve already holds the link on " << socket << " (it answers on "
                << hold << "); hostlink --socket " << socket << " COMMAND attaches through it\n";
        return kExitFailed;
    }

    // Straight to the device: this run is the one that holds it.
    std::string error;
    std::unique_ptr<Transport> transport = connect_unix(socket, error);
    if(!transport) {
        inv.err << "hostlink serve: no presence: " << error << "; is the device running (q73-sim --host-link "
                << socket << ")?\n";
        return kExitFailed;
    }
    LinkConfig config;
    config.engine.revision = inv.global.revision;
    config.engine.sync_budget_ms = inv.global.sync_timeout_ms;
    Link link(std::move(transport), config);
    link.enable_tap();
    inv.err << "Synchronising with the device (revision " << inv.global.revision << ")...\n";
    inv.err.flush();
    link.start();
    // Waits in slices of 100 ms, so that Ctrl+C also works during synchronisation. The loop ends
    // with the link up, failed, or still syncing because of inv.stop.
    LinkStatus status = link.status();
    while(status.state == LinkState::Syncing && !inv.stop) status = link.wait_while(LinkState::Syncing, 100);
    // A status that is neither ok nor failed can only be the interrupted wait, which has no
    // message of its own.
    if(!status.ok()) {
        inv.err << "hostlink serve: " << (status.failed() ? status.message : "interrupted while synchronising") << "\n";
        return kExitFailed;
    }

    // Opened only once the link is synchronised, so a run that manages to attach never meets a
    // link that is still starting.
    int listen_fd = listen_private(hold, error);
    if(listen_fd < 0) {
        inv.err << "hostlink serve: " << error << "\n";
        return kExitFailed;
    }
    // Inode and device number identify the file this run created; the path alone does not, as
    // another process can put a new socket there.
    struct stat own;
    bool have_own = lstat(hold.c_str(), &own) == 0;
    inv.err << "Holding the device's link on " << socket << " (revision " << link.revision() << ").\n"
            << "hostlink --socket " << socket << " COMMAND now attaches through " << hold << "; Ctrl+C ends.\n";
    inv.err.flush();

    LinkStatus ended;
    {
        // The inner scope destroys the holder, which was given the link and the listening socket,
        // before either of them is closed below.
        hold::Holder holder(link, listen_fd, inv.err);
        ended = holder.run(inv.stop);
    }
    close(listen_fd);
    // Only the socket this run made: another holder may have taken the path since.
    struct stat now;
    // If another serve replaced the file meanwhile, the numbers differ and its socket stays.
    // Without the comparison this run would remove the path that new runs use to reach the other
    // holder.
    if(have_own && lstat(hold.c_str(), &now) == 0 && now.st_ino == own.st_ino && now.st_dev == own.st_dev) {
        unlink(hold.c_str());
    }
    link.close();
    // A stop by signal leaves `ended` without a failure and gives exit status 0; a lost link gives
    // 1.
    if(ended.failed()) {
        inv.err << "hostlink serve: the held link ended: " << ended.message << "\n"
                << "(a host that connects to " << socket << " itself resets the device; hostlink runs with "
                << "--socket " << socket << " attach through " << hold << " instead. Start hostlink serve again "
                << "to hold the new boot's link.)\n";
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace
}  // namespace hostlink::tool
