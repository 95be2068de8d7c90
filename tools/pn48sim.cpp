// pn48sim: boots a simulated machine and runs a scenario.
#include <CLI/CLI.hpp>
#include <cstdio>

int main(int argc, char** argv) {
    CLI::App app{"pn48sim: runs the driver set on a simulated Windows machine"};
    unsigned long long seed = 1;
    app.add_option("--seed", seed, "seed of the deterministic scheduler");
    CLI11_PARSE(app, argc, argv);
    std::printf("pn48sim: no machine exists yet\n");
    return 0;
}
