#include "linetap/pcap.h"

#include <cerrno>
#include <cstring>

namespace linetap {
namespace {

void Put16(std::string* out, uint16_t v) {
    out->push_back(static_cast<char>(v & 0xFF));
    out->push_back(static_cast<char>(v >> 8));
}

void Put32(std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

}  // namespace

std::string PcapFileHeader() {
    std::string h;
    Put32(&h, kPcapMagicMicros);
    Put16(&h, 2);  // version 2.4
    Put16(&h, 4);
    Put32(&h, 0);  // this zone: UTC
    Put32(&h, 0);  // accuracy of the stamps
    Put32(&h, kPcapSnapLength);
    Put32(&h, kLinkTypeUser0);
    return h;
}

std::string PcapRecord(const Chunk& chunk) {
    // A run longer than a record can hold is cut to the snap length, as a capture does.
    const size_t stored =
        chunk.bytes.size() + 1 < kPcapSnapLength ? chunk.bytes.size() + 1 : kPcapSnapLength;
    const Micros t = chunk.time < 0 ? 0 : chunk.time;
    std::string r;
    Put32(&r, static_cast<uint32_t>(t / 1000000));
    Put32(&r, static_cast<uint32_t>(t % 1000000));
    Put32(&r, static_cast<uint32_t>(stored));
    Put32(&r, static_cast<uint32_t>(chunk.bytes.size() + 1));
    r.push_back(static_cast<char>(chunk.direction));
    r.append(chunk.bytes, 0, stored - 1);
    return r;
}

PcapWriter::~PcapWriter() {
    Close();
}

bool PcapWriter::Open(const std::string& path, std::string* error) {
    Close();
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        *error = "cannot create the capture " + path + ": " + std::strerror(errno);
        return false;
    }
    failed_ = false;
    const std::string h = PcapFileHeader();
    if (std::fwrite(h.data(), 1, h.size(), file_) != h.size() || std::fflush(file_) != 0) {
        *error = "cannot write the capture " + path + ": " + std::strerror(errno);
        Close();
        return false;
    }
    return true;
}

bool PcapWriter::Write(const Chunk& chunk) {
    if (file_ == nullptr || failed_) {
        return false;
    }
    const std::string r = PcapRecord(chunk);
    failed_ = std::fwrite(r.data(), 1, r.size(), file_) != r.size();
    return !failed_;
}

bool PcapWriter::Flush() {
    if (file_ == nullptr) {
        return false;
    }
    failed_ = failed_ || std::fflush(file_) != 0;
    return !failed_;
}

bool PcapWriter::Close() {
    if (file_ == nullptr) {
        return true;
    }
    const bool flushed = Flush();
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return flushed && closed;
}

}  // namespace linetap
