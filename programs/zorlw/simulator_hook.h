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
};

// Starts the simulator on a new pseudo-terminal, ready to answer; nullptr and *error set
// where that is not possible.
std::unique_ptr<BuiltInSimulator> StartBuiltInSimulator(int baud, std::string* error);

// `zorlw sim ARGS...`: the simulator program's own command line.
int RunSimulatorCommand(const std::vector<std::string>& args);

}  // namespace zorlw

#endif
