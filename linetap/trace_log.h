// Reads a host-library log back as the driver's calls and their attempts. The driver
// logs each ZorMain call at the trace level (zor::MessageId::kEntered) and, within a read
// or write, why an attempt failed; a failed attempt is followed by the pause. It logs no
// frame: an attempt that was answered and accepted leaves no line of its own, and the tag
// appears only where a message names it. What each message means is
// outcomes/message_meaning.h's. Lines that are not the driver's are skipped and counted,
// never fatal.
#ifndef ZOR_LINETAP_TRACE_LOG_H
#define ZOR_LINETAP_TRACE_LOG_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "linetap/records.h"

namespace linetap {

// A line of the host library's log (holnet/log_line.h) -> time, level and the text,
// unescaped. nullopt for a line of any other form.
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
    // The end of the log: a call still open is reported as it stands.
    void Finish();

    uint64_t Lines() const { return lines_; }
    uint64_t Skipped() const { return skipped_; }
    // Lines of the host library's form, the driver's or not.
    uint64_t HostLines() const { return hostLines_; }
    // Whether any of the driver's lines was logged at the trace level.
    bool SawTrace() const { return sawTrace_; }
    // The ZorMain calls the log shows, of every function.
    uint64_t Calls() const { return call_; }

  private:
    bool OnDriverText(const std::string& text, Micros time, bool traced);
    // `logged`: the function number of the entry line (the slot less one); kNoEntry for
    // a call whose entry line is missing, kUnknownFunction for a number no slot has.
    static constexpr int64_t kNoEntry = -1;
    static constexpr int64_t kUnknownFunction = -2;
    void BeginCall(int64_t logged, Micros time);
    // `logEnded`: the log stops here, so an attempt still running has no known end.
    void EndCall(bool logEnded);
    // The attempt now running, begun at time if none is.
    Exchange& Current(Micros time);
    void FailAttempt(Micros time);

    Sink& sink_;
    uint64_t lines_ = 0;
    uint64_t skipped_ = 0;
    uint64_t hostLines_ = 0;
    bool sawTrace_ = false;
    uint64_t call_ = 0;
    uint64_t next_ = 1;
    // The call being read: a read or write, whose attempts wait for the call's end (its
    // last message may name the tag of them all).
    bool inTransaction_ = false;
    std::string function_;
    bool entryMissing_ = false;
    std::vector<Exchange> attempts_;
    bool attemptOpen_ = false;   // the last of attempts_ has no outcome yet
    bool callDone_ = false;      // the driver gave its verdict: no further attempt
    bool replyStopped_ = false;  // the open attempt's reply stopped short
    RequestKind kind_ = RequestKind::kUnknown;
    std::string tag_;          // as the call's messages name it
    bool callTraced_ = false;  // a line of the call is at the trace level
};

}  // namespace linetap

#endif
