// Two pseudo-terminals joined like a null-modem cable, for tests and benchmarks: what is
// written to one slave is read from the other. A relay thread copies between the masters
// and holds both slaves open, so that a program closing its end does not hang the line
// up. POSIX only: elsewhere Ready() is false.
#ifndef ZORSIM_PTY_PAIR_H
#define ZORSIM_PTY_PAIR_H

#include <atomic>
#include <string>
#include <thread>

namespace zorsim {

#if !defined(_WIN32)
// A new pseudo-terminal: returns its master descriptor and puts the slave's path
// ("/dev/pts/7") into *slavePath; -1, with *why, when there is none.
int OpenPseudoTerminal(std::string* slavePath, std::string* why);
#endif

class PtyPair {
  public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ready() const { return ready_; }
    const std::string& Why() const { return why_; }
    // The port name of end 0 or 1 ("pts/7"), short enough for the driver's name field.
    const std::string& Name(int end) const { return name_[end]; }
    // Its device path ("/dev/pts/7").
    std::string Path(int end) const { return "/dev/" + name_[end]; }

  private:
    void Relay();

    int master_[2] = {-1, -1};
    int slave_[2] = {-1, -1};
    std::string name_[2];
    std::atomic<bool> stop_{false};
    std::thread relay_;
    bool ready_ = false;
    std::string why_;
};

}  // namespace zorsim

#endif
