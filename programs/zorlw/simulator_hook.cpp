#include "programs/zorlw/simulator_hook.h"

#include <cstdio>

namespace zorlw {

std::unique_ptr<BuiltInSimulator> StartBuiltInSimulator(int, std::string* error) {
    *error = "this build has no simulator";
    return nullptr;
}

int RunSimulatorCommand(const std::vector<std::string>&) {
    std::fprintf(stderr, "zorlw: this build has no simulator\n");
    return 70;
}

}  // namespace zorlw
