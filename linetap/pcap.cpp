#include "linetap/pcap.h"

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
    // A stray run keeps only its start: the original length is the run's.
    const size_t stored =
        chunk.bytes.size() + 1 < kPcapSnapLength ? chunk.bytes.size() + 1 : kPcapSnapLength;
    const uint64_t original = chunk.Length() + 1 < 0xFFFFFFFFu ? chunk.Length() + 1 : 0xFFFFFFFFu;
    const Micros t = chunk.time < 0 ? 0 : chunk.time;
    std::string r;
    Put32(&r, static_cast<uint32_t>(t / 1000000));
    Put32(&r, static_cast<uint32_t>(t % 1000000));
    Put32(&r, static_cast<uint32_t>(stored));
    Put32(&r, static_cast<uint32_t>(original));
    r.push_back(static_cast<char>(chunk.direction));
    r.append(chunk.bytes, 0, stored - 1);
    return r;
}

bool PcapWriter::Open(const std::string& path, std::string* error) {
    if (!file_.Open(path, error)) {
        *error += " (the capture)";
        return false;
    }
    if (!file_.Append(PcapFileHeader(), error)) {
        *error += " (the capture)";
        return false;
    }
    return true;
}

bool PcapWriter::Write(const Chunk& chunk, std::string* error) {
    return file_.Append(PcapRecord(chunk), error);
}

bool PcapWriter::Close(std::string* error) {
    return file_.Close(error);
}

}  // namespace linetap
