// Standard output for a program that must never wait on it (zorlw tap): text is queued
// and a thread of its own writes it. A reader that is slow or gone costs lines, counted,
// never memory or time: the queue is bounded, a write that fails (the reader closed the
// pipe) ends the output for good, and a writer stuck in a write is left behind when the
// program ends.
#ifndef ZORLW_OUTPUT_PUMP_H
#define ZORLW_OUTPUT_PUMP_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

namespace zorlw {

class OutputPump {
  public:
    // Writes to the descriptor `fd` (1: standard output); at most maxQueued bytes wait.
    OutputPump(int fd, size_t maxQueued);
    ~OutputPump();
    OutputPump(const OutputPump&) = delete;
    OutputPump& operator=(const OutputPump&) = delete;

    // Queues text; false when it was dropped (the queue is full, or the output gone).
    bool Put(std::string_view text);
    // The output has gone: a write failed (for a pipe, its reader closed it).
    bool Gone() const;
    // Texts dropped so far.
    uint64_t Dropped() const;
    // Waits until what is queued is written, the output is gone, or `limit` passes;
    // true when everything was written.
    bool Drain(std::chrono::milliseconds limit);

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::thread writer_;
};

}  // namespace zorlw

#endif
