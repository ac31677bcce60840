/* Capture files in the classic pcap format (microsecond time stamps, Ethernet link type), as
 * tshark, tcpdump and Wireshark read them. One record per frame, each written with one
 * write() on a file opened for appending, so the processes of successive boots (q73-sim) and
 * the threads of one program add whole records. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace sim_netdev {

class PcapFile {
public:
    /* Creates (or empties) `path` and writes the file header. False with `error` set to what
     * went wrong and what to do. */
    bool create(const std::string& path, std::string& error);
    /* Uses a file made by create() in this process or a parent (its descriptor). */
    void adopt(int fd) { fd_ = fd; }
    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }

    /* One frame, time-stamped now (the wall clock). False when the file cannot take it. */
    bool write(const uint8_t* frame, size_t size);
    /* With a time stamp of its own, in microseconds since 1970. */
    bool write_at(uint64_t micros, const uint8_t* frame, size_t size);

    void close();

private:
    int fd_ = -1;
    std::mutex lock_;
};

/* The file header's and a record header's sizes. */
constexpr size_t kPcapFileHeaderSize = 24;
constexpr size_t kPcapRecordHeaderSize = 16;
constexpr uint32_t kPcapSnapLength = 65535;

}  // namespace sim_netdev
