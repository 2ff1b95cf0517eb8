// The machine's floor: a byte over a pseudo-terminal and back, and a timed wake-up, without
// the driver.
#include "bench/sections.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/report_text.h"

namespace zorbench {
namespace {

// Waits at most 1000 ms, so a lost byte ends the measurement instead of hanging it. POLLIN is
// tested as well, since poll also returns 1 for a hang-up or an error alone.
bool WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 1000) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

bool MeasureFloor(int rounds, Floor* floor, std::string* error) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    char name[64];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        *error = "no pseudo-terminal for the floor measurement";
        return false;
    }
    const int slave = open(name, O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(slave, &t);
    // Raw mode turns off line buffering and the terminal's own echo. Otherwise the single byte
    // would be held back until a newline.
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    std::thread echo([&] {
        char c;
        for (int i = 0; i < rounds; ++i) {
            if (!WaitReadable(master) || read(master, &c, 1) != 1 || write(master, &c, 1) != 1) {
                return;
            }
        }
    });
    double total = 0;
    int done = 0;
    // `done` counts complete round trips, so an early break leaves it below `rounds` and is
    // reported after the clean-up.
    for (; done < rounds; ++done) {
        char c = 'x';
        const Clock::time_point t0 = Clock::now();
        if (write(slave, &c, 1) != 1 || !WaitReadable(slave) || read(slave, &c, 1) != 1) {
            break;
        }
        total += Seconds(Clock::now() - t0);
    }
    // Joined before the descriptors are closed, as the echo thread still uses `master`. Its own
    // wait limit lets it end after a stall.
    echo.join();
    close(slave);
    close(master);
    if (done < rounds) {
        *error = "the pseudo-terminal round trip stalled";
        return false;
    }
    floor->roundTrip = total / rounds;

    double late = 0;
    std::thread timer([&] {
        // Timer slack belongs to a thread, so it is set to 1 ns on this one and ends with it. The
        // usual Linux default of 50 µs could otherwise swell the lateness.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock<std::mutex> lock(m);
        for (int i = 0; i < rounds; ++i) {
            const Clock::time_point due = Clock::now() + std::chrono::microseconds(87);
            // Nothing notifies the condition variable, but a wait may wake spuriously; the loop
            // makes sure that lateness is measured from a point past `due`.
            while (Clock::now() < due) {
                cv.wait_until(lock, due);
            }
            late += Seconds(Clock::now() - due);
        }
    });
    timer.join();
    floor->wakeLate = late / rounds;
    return true;
}

}  // namespace zorbench
