#include "programs/zorlw/simulator_hook.h"

#include "sim/cli.h"
#include "sim/simulator.h"

namespace zorlw {
namespace {

class Hooked : public BuiltInSimulator {
  public:
    explicit Hooked(const zorsim::Options& options) : sim_(options) {}

    bool Start(std::string* error) { return sim_.Start(error); }
    std::string PortName() const override { return sim_.PortName(); }
    std::string Where() const override {
        const std::string link = sim_.LinkPath();
        return link.empty() ? sim_.DevicePath()
                            : sim_.DevicePath() + " (link " + sim_.PortName() + ")";
    }

  private:
    zorsim::Simulator sim_;
};

}  // namespace

bool HasPseudoTerminals() {
#if defined(_WIN32)
    return false;
#else
    return true;
#endif
}

std::unique_ptr<BuiltInSimulator> StartBuiltInSimulator(int baud, const std::string& device,
                                                        std::string* error) {
    zorsim::Options options;
    options.baud = baud;
    options.device = device;
    // A poll runs for hours: the exchange log is only for tests, keep it short.
    options.logCapacity = 64;
    auto sim = std::make_unique<Hooked>(options);
    if (sim->Start(error)) {
        return sim;
    }
    if (!device.empty() || !HasPseudoTerminals()) {
        return nullptr;
    }
    // The link goes in the working directory, which may not be writable: the
    // terminal's own name serves as well for one run.
    options.link = false;
    std::string second;
    sim = std::make_unique<Hooked>(options);
    if (sim->Start(&second)) {
        return sim;
    }
    *error += "; without a link: " + second;
    return nullptr;
}

int RunSimulatorCommand(const std::vector<std::string>& args) {
    return zorsim::RunCli(args, "zorlw sim");
}

}  // namespace zorlw
