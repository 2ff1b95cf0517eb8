// A small seeded generator of our own, so that a seed gives the same sequence in the
// POSIX and the Win32 build (the standard distributions are not portable).
#ifndef ZORSIM_RANDOM_H
#define ZORSIM_RANDOM_H

#include <cmath>
#include <cstdint>

namespace zorsim {

class Random {
  public:
    explicit Random(uint64_t seed) {
        for (uint64_t& word : state_) {
            seed += 0x9E3779B97F4A7C15ULL;  // splitmix64 spreads any seed over the state
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            word = z ^ (z >> 31);
        }
    }

    // xoshiro256**
    uint64_t Next() {
        const uint64_t result = Rotl(state_[1] * 5, 7) * 9;
        const uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = Rotl(state_[3], 45);
        return result;
    }

    // Uniform in [0, 1).
    double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

    // Uniform in [lo, hi], both included.
    uint32_t Between(uint32_t lo, uint32_t hi) {
        return lo + static_cast<uint32_t>(Next() % (static_cast<uint64_t>(hi) - lo + 1));
    }

    // Standard normal, Box-Muller.
    double Gaussian() {
        double u1 = Uniform();
        double u2 = Uniform();
        if (u1 < 1e-300) {
            u1 = 1e-300;
        }
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

  private:
    static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t state_[4];
};

}  // namespace zorsim

#endif
