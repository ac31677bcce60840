/*
 * Builds the pcap file header and the frame records as little-endian bytes in a vector, then
 * appends them to one descriptor. create() stores the descriptor after the header is on disk, so
 * write() and write_at() return false until it has succeeded or adopt() has supplied one. A record
 * is composed outside the lock and written under it, which keeps records from different threads
 * whole.
 */
#include "pcap_file.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sim_netdev {

namespace {

void put32(std::vector<uint8_t>& out, uint32_t value) {
    for(int i = 0; i < 4; i++) out.push_back((uint8_t)(value >> (8 * i)));
}

void put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back((uint8_t)value);
    out.push_back((uint8_t)(value >> 8));
}

// Loops because write() may take part of the buffer; a call interrupted by a signal is repeated
// from the same offset. A return of 0 counts as failure, so the loop cannot spin without progress.
bool write_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while(done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

}  // namespace

bool PcapFile::create(const std::string& path, std::string& error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if(fd < 0) {
        error = "cannot create the capture file " + path + " (" + std::strerror(errno) + "); choose a writable path";
        return false;
    }
    std::vector<uint8_t> header;
    put32(header, 0xA1B2C3D4u); /* microsecond time stamps, written little-endian */
    put16(header, 2);
    put16(header, 4);
    put32(header, 0);           /* time zone: UTC */
    put32(header, 0);           /* accuracy */
    put32(header, kPcapSnapLength);
    put32(header, 1);           /* Ethernet */
    if(!write_all(fd, header)) {
        error = "cannot write the capture file " + path + " (" + std::strerror(errno) + "); make room or choose another";
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool PcapFile::write(const uint8_t* frame, size_t size) {
    timeval now;
    gettimeofday(&now, nullptr);
    return write_at((uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_usec, frame, size);
}

bool PcapFile::write_at(uint64_t micros, const uint8_t* frame, size_t size) {
    if(fd_ < 0) return false;
    // A longer frame is cut but both lengths are recorded: 70000 bytes give kept = 65535 and an
    // original length of 70000.
    size_t kept = size < kPcapSnapLength ? size : kPcapSnapLength;
    std::vector<uint8_t> record;
    record.reserve(kPcapRecordHeaderSize + kept);
    put32(record, (uint32_t)(micros / 1000000u));
    put32(record, (uint32_t)(micros % 1000000u));
    put32(record, (uint32_t)kept);
    put32(record, (uint32_t)size);
    record.insert(record.end(), frame, frame + kept);
    std::lock_guard<std::mutex> guard(lock_);
    return write_all(fd_, record);
}

void PcapFile::close() {
    if(fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace sim_netdev
