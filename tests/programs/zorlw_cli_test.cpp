// zorlw's exit codes, held to the README's table, and its line options, the one mapping
// of every command that opens a line.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "entry/slots.h"
#include "programs/zorlw/exit_codes.h"
#include "programs/zorlw/line_options.h"

namespace {

using zorlw::LineOptions;

// The rows of the README's table of zorlw's exit codes.
std::vector<std::string> ReadmeExitRows() {
    std::ifstream readme(ZOR_README);
    std::vector<std::string> rows;
    std::string line;
    bool inTable = false;
    while (std::getline(readme, line)) {
        if (line.rfind("Exit codes of `zorlw`", 0) == 0) {
            inTable = true;
            continue;
        }
        if (inTable && line.empty() && !rows.empty()) {
            break;
        }
        // The heading and the line under it are no codes.
        if (inTable && line.compare(0, 2, "| ") == 0 && line.compare(0, 6, "| code") != 0) {
            rows.push_back(line);
        }
    }
    return rows;
}

TEST(ExitCodesTest, TheReadmeTableIsTheTable) {
    std::vector<std::string> expected;
    for (const zorlw::ExitCode& code : zorlw::ExitCodes()) {
        expected.push_back("| " + std::to_string(code.code) + " | `" + code.name + "` | " +
                           zorlw::ExitMeaning(code) + " |");
    }
    std::string table;
    for (const std::string& row : expected) {
        table += row + "\n";
    }
    EXPECT_EQ(ReadmeExitRows(), expected) << "the README's table should read:\n" << table;
}

struct LineCase {
    const char* what;
    LineOptions options;
    LineParams defaults;
    LineParams want;  // baud, data bits, stop-bits code, parity code
};

TEST(LineOptionsTest, TheOptionsGoOverTheDefaults) {
    const LineCase cases[] = {
        {"nothing given", {}, zor::kDefaultLine, {2400, 8, 0, 0}},
        {"every option", {9600, 7, "mark", "2"}, zor::kDefaultLine, {9600, 7, 2, 3}},
        {"parity alone", {0, 0, "space", ""}, {4800, 7, 2, 1}, {4800, 7, 2, 4}},
        // "1" and "none" are codes 0, not "leave the default".
        {"one stop bit, no parity", {0, 0, "none", "1"}, {4800, 7, 2, 1}, {4800, 7, 0, 0}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.what);
        LineParams line{};
        std::string error;
        ASSERT_TRUE(zorlw::LineFromOptions(c.options, c.defaults, &line, &error)) << error;
        EXPECT_EQ(line.baudRate, c.want.baudRate);
        EXPECT_EQ(line.dataBits, c.want.dataBits);
        EXPECT_EQ(line.stopBits, c.want.stopBits);
        EXPECT_EQ(line.parity, c.want.parity);
        // The names the poll's report shows are the options' own.
        EXPECT_EQ(zorlw::LineFromOptions(
                      {0, 0, zorlw::ParityName(line.parity), zorlw::StopBitsName(line.stopBits)},
                      {}, &line, &error),
                  true);
        EXPECT_EQ(line.stopBits, c.want.stopBits);
        EXPECT_EQ(line.parity, c.want.parity);
    }
    // Only the low byte is the port's code; a code without a name shows as "?".
    EXPECT_STREQ(zorlw::ParityName(0x0101), "odd");
    EXPECT_STREQ(zorlw::ParityName(5), "?");
    EXPECT_STREQ(zorlw::StopBitsName(3), "?");
}

TEST(LineOptionsTest, OneAndAHalfStopBitsOnlyWhereThePortCanSendThem) {
    LineParams line{};
    std::string error;
    const bool taken = zorlw::LineFromOptions({0, 0, "", "1.5"}, zor::kDefaultLine, &line, &error);
#if defined(_WIN32)
    EXPECT_TRUE(taken);
    EXPECT_EQ(line.stopBits, 1);
#else
    EXPECT_FALSE(taken);
    EXPECT_EQ(error.rfind("--stop-bits 1.5: POSIX serial ports cannot send 1.5 stop bits", 0), 0u)
        << error;
#endif
}

// The driver's baud field is 16 bits; a POSIX port takes termios's standard rates only,
// and the nearest named are ones the field can hold.
TEST(LineOptionsTest, ABaudRateIsOneThePortCanBeSetTo) {
    const struct {
        int baud;
        const char* error;  // the start of the refusal; null: taken
    } cases[] = {
        {57600, nullptr},
        {65536,
         "--baud 65536: the driver's baud rate field is 16 bits wide (at most 65535), so "
         "the highest rate it can open is 57600"},
#if defined(_WIN32)
        {10000, nullptr},  // Windows' serial drivers set rates of their own
#else
        {10000,
         "--baud 10000: not a rate this system's serial ports can be set to (termios sets "
         "standard rates only); the nearest are 9600 and 19200"},
        {65535,
         "--baud 65535: not a rate this system's serial ports can be set to (termios sets "
         "standard rates only); the nearest are 57600"},
        {1,
         "--baud 1: not a rate this system's serial ports can be set to (termios sets "
         "standard rates only); the nearest are 50"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        LineParams line{};
        std::string error;
        const bool taken =
            zorlw::LineFromOptions({c.baud, 0, "", ""}, zor::kDefaultLine, &line, &error);
        EXPECT_EQ(taken, c.error == nullptr) << error;
        if (c.error == nullptr) {
            EXPECT_EQ(line.baudRate, c.baud);
        } else {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        }
    }
}

TEST(LineOptionsTest, TheCommandLineTakesTheNamesAndRefusesOthers) {
    CLI::App app;
    LineOptions o;
    zorlw::AddLineOptions(&app, &o);
    app.parse(std::vector<std::string>{"odd", "--parity", "9600", "--baud"});
    EXPECT_EQ(o.baud, 9600);
    EXPECT_EQ(o.parity, "odd");
    EXPECT_NE(app.help().find("(default 2400)"), std::string::npos);
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"weird", "--parity"},
                                                std::vector<std::string>{"3", "--stop-bits"},
                                                std::vector<std::string>{"9", "--data-bits"}}) {
        SCOPED_TRACE(bad[1] + " " + bad[0]);
        CLI::App other;
        LineOptions ignored;
        zorlw::AddLineOptions(&other, &ignored);
        EXPECT_THROW(other.parse(std::vector<std::string>(bad)), CLI::ValidationError);
    }
}

}  // namespace
