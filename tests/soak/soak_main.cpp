// zorsoak: the fault soak at a size of choice; prints the results by fault kind as a
// markdown table. Exit codes: 0 every check held, 1 a check failed (a wrong value, a false
// acceptance or a call over the bound), 2 the soak could not run.
#include <sys/utsname.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "holnet/holnet_config.h"
#include "tests/soak/soak.h"

// Loads the driver and its tags once, runs the chosen phases one after another, each through
// RunPhase, and judges the collected totals at the end. The report goes to stdout while progress
// and errors go to stderr, so the markdown can be redirected to a file on its own.
int main(int argc, char** argv) {
    zorsoak::Options o;
    // 440 is five rounds of the 88 tags, as each transaction takes the next tag in turn. A size
    // that is no multiple of 88 polls some tags once more than others.
    o.transactions = 440;
    double probability = 0.2;
    // Must lie beyond T for a delayed reply to miss its attempt: with the default T of 10 units,
    // 100 ms, a reply delayed by 400 ms does.
    double lateMs = 400;
    double vanishMs = 200;
    std::vector<std::string> only;
    std::string driverPath;
    CLI::App app{"zorsoak: the driver polls all 88 tags while the simulator injects faults"};
    app.add_option("--size", o.transactions, "transactions per phase")->check(CLI::PositiveNumber);
    app.add_option("--seed", o.seed, "seed of the simulator's faults and of the values written");
    app.add_option("--timeout", o.timeoutUnits, "Init's read timeout T in 10 ms units")
        ->check(CLI::Range(1, 1000));
    app.add_option("--baud", o.baud, "the simulator's line speed (0: unpaced)");
    app.add_option("--probability", probability, "chance of a fault per reply in each phase")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--late-delay", lateMs, "delay of a late reply, ms");
    app.add_option("--vanish-for", vanishMs, "how long a vanished device stays away, ms");
    app.add_option("--phase", only, "run only these phases (by name: none, silence, ...)");
    app.add_option("--driver", driverPath, "the driver to load (default: beside this program)");
    // The macro itself returns from main on --help or a bad option, so nothing below runs then.
    CLI11_PARSE(app, argc, argv);
    // The cast drops fractions: 400.9 becomes 400 ms, though the heading prints the value as it
    // was given, rounded.
    o.lateDelay = std::chrono::milliseconds(static_cast<int64_t>(lateMs));
    o.vanishFor = std::chrono::milliseconds(static_cast<int64_t>(vanishMs));

    HolSetLogLevel(ZOR_LOG_EVENT);
    HolSetLogFile("/dev/null");
    zordriverhost::Driver driver;
    std::string error;
    std::vector<zordriverhost::Tag> tags;
    // The tags are parsed through the loaded driver, so a failed Load must skip the parsing; error
    // then holds the message of the step that failed.
    if (!driver.Load(driverPath, &error) || !zorsoak::ParseAllTags(driver, &tags, &error)) {
        std::fprintf(stderr, "zorsoak: %s\n", error.c_str());
        return 2;
    }

    const auto start = std::chrono::steady_clock::now();
    std::vector<zorsoak::PhaseResult> results;
    uint64_t seed = o.seed;
    for (const zorsoak::Phase& phase : zorsoak::StandardPhases(probability)) {
        // Counted up before the filter, so a phase keeps its seed whichever phases are selected:
        // with --seed 1 the first phase gets 2 and the second 3, also when the second runs alone.
        ++seed;
        if (!only.empty() && std::find(only.begin(), only.end(), phase.name) == only.end()) {
            continue;
        }
        std::fprintf(stderr, "zorsoak: %s\n", phase.name.c_str());
        zorsoak::PhaseResult r;
        // A phase that cannot run ends the whole soak, and the results of the phases before it are
        // not printed.
        if (!zorsoak::RunPhase(driver, tags, o, phase, seed, &r, &error)) {
            std::fprintf(stderr, "zorsoak: %s: %s\n", phase.name.c_str(), error.c_str());
            return 2;
        }
        results.push_back(std::move(r));
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Zeroed first, so that the names print as empty text if uname fails.
    utsname u{};
    uname(&u);
    std::printf(
        "Fault soak: %d transactions per phase, seed %llu, T = %d ms, simulator at %d "
        "baud, fault probability %.2f per reply (each kind alone, then all together at "
        "%.3f each), late delay %.0f ms, vanish for %.0f ms; %s %s; took %.0f s.\n\n",
        o.transactions, static_cast<unsigned long long>(o.seed), o.timeoutUnits * 10, o.baud,
        probability, probability / 11, lateMs, vanishMs, u.sysname, u.release, took);
    std::printf("%s", zorsoak::Table(results, o).c_str());
    std::printf("\nCorrupted replies (fault corrupt-byte) by the byte changed:\n\n%s",
                zorsoak::CorruptionTable(results).c_str());

    bool ok = true;
    std::string details;
    for (const zorsoak::PhaseResult& r : results) {
        const zorsoak::Totals& t = r.totals;
        // Stricter than soak_test.cpp, which lets through the stale and early-ended values it can
        // explain: here one wrong value of whatever cause fails the run. Writes that were applied
        // but reported as failed do not count against it.
        ok = ok && t.wrongValues == 0 && t.falseAcceptances == 0 &&
             t.maxCall <= zorsoak::CallBound(o) && t.otherResults == 0;
        if (t.wrongValues + t.falseAcceptances + t.appliedButFailed == 0) {
            continue;
        }
        // The counts in brackets are parts of the number before them, not additions to it.
        details += "\n- " + r.name + ": " + std::to_string(t.wrongValues) + " wrong values (" +
                   std::to_string(t.staleValues) + " the value of a reply to an earlier " +
                   "request, " + std::to_string(t.nothingStored) + " nothing stored, " +
                   std::to_string(t.endedEarly) + " a frame ended early by a corrupted byte), " +
                   std::to_string(t.falseAcceptances) + " false acceptances (" +
                   std::to_string(t.appliedLater) + " applied only after the call returned), " +
                   std::to_string(t.appliedButFailed) + " writes applied but reported 1 or 2\n";
        for (const std::string& incident : r.incidents) {
            details += "  - " + incident + "\n";
        }
    }
    if (!details.empty()) {
        std::printf("\nDetails:\n%s", details.c_str());
    }
    std::printf("\n%s\n", ok ? "Every check held." : "A check FAILED: see the table.");
    return ok ? 0 : 1;
}
