/*
 * Opens a TAP device by name through /dev/net/tun and then configures it through an ordinary
 * socket. The name is checked before anything is opened, TUNSETIFF ties the descriptor to the
 * device, and only then can the MTU and the up flag be set. Failures up to that point return -1
 * with advice chosen by errno; later ones become a warning, and the descriptor is still returned.
 */
#include "tap_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace sim_netdev {

namespace {

// PROGRAM and NAME are placeholders that with_name() replaces, so both words must stay spelled as
// they are there.
const char kPermissionHint[] =
    "run as root, give the program the capability (sudo setcap cap_net_admin+ep PROGRAM), or create "
    "the device for your user first (sudo ip tuntap add dev NAME mode tap user $USER)";

/* The hint with the device's name and this program's path in it. */
std::string with_name(std::string text, const std::string& name) {
    // The error_code overload keeps read_symlink from throwing; when /proc is not readable the
    // word PROGRAM stays in the text.
    std::error_code ec;
    std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if(ec || program.empty()) program = "PROGRAM";
    auto replace = [&](const std::string& word, const std::string& value) {
        // The search goes on behind the inserted value, so a device name that itself contains NAME
        // does not loop forever.
        for(size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size())) {
            text.replace(at, word.size(), value);
        }
    };
    replace("PROGRAM", program);
    replace("NAME", name);
    return text;
}

/* Sets the device up and its MTU through an ordinary socket; "" when done. */
std::string configure(const std::string& name, const TapOptions& options) {
    // The socket carries no traffic: interface ioctls need just some socket to be issued on. IPv6
    // is the fallback for a kernel without IPv4.
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if(sock < 0) sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if(sock < 0) return std::string("no socket to configure it with: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    std::string problem;
    if(options.mtu) {
        request.ifr_mtu = (int)*options.mtu;
        if(ioctl(sock, SIOCSIFMTU, &request) != 0) {
            problem = "cannot set its MTU to " + std::to_string(*options.mtu) + " (" + std::strerror(errno) +
                      "); set it with: ip link set " + name + " mtu " + std::to_string(*options.mtu);
        }
    }
    // The flags are read first and changed only if the device is down, so one that is already up
    // needs no privileged call. The read also replaces the MTU, which shares a union with the
    // flags in ifreq.
    if(ioctl(sock, SIOCGIFFLAGS, &request) == 0 && !(request.ifr_flags & IFF_UP)) {
        request.ifr_flags = (short)(request.ifr_flags | IFF_UP);
        if(ioctl(sock, SIOCSIFFLAGS, &request) != 0 && problem.empty()) {
            problem = std::string("cannot bring it up (") + std::strerror(errno) + "); bring it up with: ip link set " +
                      name + " up";
        }
    }
    close(sock);
    return problem;
}

}  // namespace

int open_tap(const std::string& name, const TapOptions& options, std::string& error, std::string& warning) {
    warning.clear();
    if(name.empty() || name.size() >= IFNAMSIZ || name.find_first_of("/ \t\n:%") != std::string::npos) {
        error = "'" + name + "' is not an interface name: 1 to " + std::to_string(IFNAMSIZ - 1) +
                " characters without '/', ':', '%' or spaces";
        return -1;
    }
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if(fd < 0) {
        // errno is saved at once, because building the message or closing the descriptor may
        // change it.
        int e = errno;
        error = "cannot open /dev/net/tun to reach TAP device " + name + " (" + std::strerror(e) + "); ";
        if(e == ENOENT || e == ENODEV || e == ENXIO) {
            error += "this machine has no TUN/TAP support: load it (sudo modprobe tun) or run where it exists";
        } else {
            error += with_name(kPermissionHint, name);
        }
        return -1;
    }
    ifreq request{};
    // IFF_NO_PI leaves out the 4-byte packet information, so reads and writes begin directly with
    // the Ethernet header.
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if(ioctl(fd, TUNSETIFF, &request) != 0) {
        int e = errno;
        close(fd);
        error = "cannot create or open TAP device " + name + " (" + std::strerror(e) + "); ";
        if(e == EPERM || e == EACCES) {
            error += "it needs root or CAP_NET_ADMIN: " + with_name(kPermissionHint, name);
        } else if(e == EINVAL || e == EBUSY) {
            error += "the name is taken by another kind of interface, or by a device in use; choose another name";
        } else {
            error += "check that the name is free and that this machine supports TAP devices";
        }
        return -1;
    }
    std::string problem = configure(name, options);
    if(!problem.empty()) warning = "TAP device " + name + " is open, but " + problem;
    return fd;
}

}  // namespace sim_netdev
