/*
 * Passes text to a writer thread through a bounded string, so that a caller waits for a short lock
 * and not for the descriptor. Put appends under the mutex; Pump swaps the whole queue out and
 * writes it with the lock released. Both sides share the State, which can therefore outlive the
 * object when the destructor leaves the writer behind.
 */
#include "programs/zorlw/output_pump.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace zorlw {

struct OutputPump::State {
    int fd = 1;
    size_t maxQueued = 0;
    std::mutex m;
    std::condition_variable work;     // text, or stop
    std::condition_variable written;  // the queue emptied, or the output went
    std::string queued;
    bool writing = false;
    bool stop = false;
    bool gone = false;
    uint64_t dropped = 0;
};

namespace {

// A write may take only part of the text: if 4 of 10 bytes go out, the next call starts at offset
// 4 with 6 left.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
#ifdef _WIN32
        const int n = _write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
#else
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
#endif
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

void Pump(std::shared_ptr<OutputPump::State> s) {
    std::unique_lock lock(s->m);
    for (;;) {
        s->work.wait(lock, [&] { return s->stop || !s->queued.empty(); });
        // A stop with text still queued does not end the loop; that text is written first.
        if (s->queued.empty()) {
            return;  // stopped with nothing left
        }
        std::string text;
        text.swap(s->queued);
        // Set before the lock is released, so that Drain does not take the emptied queue for
        // finished output.
        s->writing = true;
        lock.unlock();
        const bool ok = WriteAll(s->fd, text);
        lock.lock();
        s->writing = false;
        if (!ok) {
            s->gone = true;
            s->queued.clear();
        }
        s->written.notify_all();
        if (s->gone) {
            return;
        }
    }
}

}  // namespace

OutputPump::OutputPump(int fd, size_t maxQueued) : state_(std::make_shared<State>()) {
    state_->fd = fd;
    state_->maxQueued = maxQueued;
    writer_ = std::thread(Pump, state_);
}

// Does not wait for a write under way, so call Drain first when the last text matters.
OutputPump::~OutputPump() {
    bool stuck = false;
    {
        std::lock_guard guard(state_->m);
        state_->stop = true;
        state_->work.notify_all();
        stuck = state_->writing;
    }
    // A writer in a write that does not return (nobody reads the pipe) stays behind;
    // it holds the state it shares and nothing else.
    if (stuck) {
        writer_.detach();
    } else {
        writer_.join();
    }
}

bool OutputPump::Put(std::string_view text) {
    std::lock_guard guard(state_->m);
    // Text is taken whole or not at all: with 90 bytes queued and a limit of 100, a text of 20 is
    // dropped. Bytes already swapped out for writing no longer count.
    if (state_->gone || state_->queued.size() + text.size() > state_->maxQueued) {
        ++state_->dropped;
        return false;
    }
    state_->queued.append(text);
    state_->work.notify_one();
    return true;
}

bool OutputPump::Gone() const {
    std::lock_guard guard(state_->m);
    return state_->gone;
}

uint64_t OutputPump::Dropped() const {
    std::lock_guard guard(state_->m);
    return state_->dropped;
}

bool OutputPump::Drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->m);
    state_->written.wait_for(
        lock, limit, [&] { return state_->gone || (state_->queued.empty() && !state_->writing); });
    return !state_->gone && state_->queued.empty() && !state_->writing;
}

}  // namespace zorlw
