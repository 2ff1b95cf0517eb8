// The feeder simulator as zorlw uses it: `zorlw sim`, and `zorlw poll` without --port.
#ifndef ZORLW_SIMULATOR_HOOK_H
#define ZORLW_SIMULATOR_HOOK_H

#include <memory>
#include <string>
#include <vector>

namespace zorlw {

class BuiltInSimulator {
  public:
    virtual ~BuiltInSimulator() = default;
    // The name to give the driver as its port.
    virtual std::string PortName() const = 0;
    // Where it answers, for the user: "/dev/pts/5 (link ./zs1k2a0)", "COM2".
    virtual std::string Where() const = 0;
};

// Starts the simulated controller, ready to answer: on a new pseudo-terminal when
// `device` is empty (POSIX only), else on that serial device. nullptr and *error set
// when it cannot start.
std::unique_ptr<BuiltInSimulator> StartBuiltInSimulator(int baud, const std::string& device,
                                                        std::string* error);

// Whether this build can make a pseudo-terminal for the simulator.
bool HasPseudoTerminals();

// `zorlw sim ARGS...`: the simulator program's own command line.
int RunSimulatorCommand(const std::vector<std::string>& args);

}  // namespace zorlw

#endif
