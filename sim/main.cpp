// zorsim: the simulated feeder controller as a program. See `zorsim --help`.
#include "sim/cli.h"

int main(int argc, char** argv) {
    return zorsim::RunCli(argc, argv);
}
