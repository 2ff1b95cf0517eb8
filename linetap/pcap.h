// Captures in the classic libpcap file format, which Wireshark, tshark and libpcap read:
// a 24-byte file header (microsecond stamps, link type 147, LINKTYPE_USER0), then one
// record per frame or stray run of bytes, each with a one-byte direction pseudo-header
// (0 host to controller, 1 controller to host) before the bytes as they were on the
// line. contrib/wireshark/README.md documents the layout; zorlw.lua dissects it.
#ifndef ZOR_LINETAP_PCAP_H
#define ZOR_LINETAP_PCAP_H

#include <cstdint>
#include <string>

#include "files/output_file.h"
#include "linetap/records.h"

namespace linetap {

inline constexpr uint32_t kPcapMagicMicros = 0xa1b2c3d4;
inline constexpr uint32_t kLinkTypeUser0 = 147;
inline constexpr uint32_t kPcapSnapLength = 65535;

// The file header and one record as bytes, little-endian (the magic tells readers).
std::string PcapFileHeader();
std::string PcapRecord(const Chunk& chunk);

// Writes a capture as it grows: the file is opened without following a link and only
// when it is a regular file, and each packet goes out whole or not at all, so that a
// capture cut short by a full disk ends on a whole packet.
class PcapWriter {
  public:
    PcapWriter() = default;
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // Creates (or empties) the file and writes the header; false with *error.
    bool Open(const std::string& path, std::string* error);
    // Appends a packet; false once a write has failed, with *error (naming the cause) on
    // the call that failed only.
    bool Write(const Chunk& chunk, std::string* error);
    bool Close(std::string* error);
    bool IsOpen() const { return file_.is_open(); }
    bool Failed() const { return file_.failed(); }

  private:
    zorfiles::GrowingFile file_;
};

}  // namespace linetap

#endif
