// Reads a host-library log back as the exchanges on the line: the driver's trace level
// shows each attempt's frame as it went out and the reply as it came in (escaped by the
// host library), or why no reply came, and the pause after a failed attempt. Lines that
// are not the driver's are skipped and counted, never fatal.
#ifndef ZOR_LINETAP_TRACE_LOG_H
#define ZOR_LINETAP_TRACE_LOG_H

#include <cstdint>
#include <optional>
#include <string>

#include "linetap/records.h"

namespace linetap {

// "2026-12-18T17:40:01.123Z 8 text" -> time, level and the text, unescaped. nullopt for
// a line of any other form.
struct LogLine {
    Micros time = 0;
    int level = 0;
    std::string text;
};
std::optional<LogLine> ParseLogLine(const std::string& line);

class TraceDecoder {
  public:
    explicit TraceDecoder(Sink& sink) : sink_(sink) {}
    // One line of the log, without its line end.
    void Feed(const std::string& line);
    // The end of the log: an attempt still open is reported as it stands.
    void Finish();

    uint64_t Lines() const { return lines_; }
    uint64_t Skipped() const { return skipped_; }

  private:
    void EmitOpen();

    Sink& sink_;
    Exchange open_;
    bool haveOpen_ = false;
    uint64_t next_ = 1;
    uint64_t lines_ = 0;
    uint64_t skipped_ = 0;
};

}  // namespace linetap

#endif
