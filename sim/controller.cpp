/*
 * Models four feeders in fixed time steps and answers request frames from their state. Handle
 * first runs the model up to the request's time through AdvanceTo, then judges the frame and reads
 * or changes one feeder. Step is where levels, totals and rates evolve, while MeasureFeeder
 * derives the readings from that state without changing it. The noise comes from one seeded
 * generator drawn in a fixed order, so a change to the number or order of draws changes every
 * later reading.
 */
#include "sim/controller.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zorsim {

namespace {

// 0.1 s, taken from kStep so that the two cannot drift apart.
constexpr double kStepSeconds = std::chrono::duration<double>(Controller::kStep).count();
constexpr double kNoise = 0.01;  // relative standard deviation of the feed rate

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The value of a Float write: an optional minus sign, digits with at most one point,
// and nothing else in the nine characters.
bool ParseFloatText(const std::string& text, double* value) {
    // The scan runs before from_chars because from_chars also accepts words such as "inf" and
    // "nan". "-0012.500" passes and gives -12.5; a plus sign, a space, an exponent or a text
    // without digits is refused.
    size_t i = text[0] == '-' ? 1 : 0;
    int digits = 0;
    int points = 0;
    for (size_t k = i; k < text.size(); ++k) {
        if (IsDigit(text[k])) {
            ++digits;
        } else if (text[k] == '.') {
            ++points;
        } else {
            return false;
        }
    }
    if (digits == 0 || points > 1) {
        return false;
    }
    // from_chars ignores the locale, so the point is the decimal sign everywhere. It must also use
    // up the whole text.
    const char* end = text.data() + text.size();
    auto r = std::from_chars(text.data(), end, *value, std::chars_format::fixed);
    return r.ec == std::errc() && r.ptr == end;
}

// Handle passes exactly five characters, so v reaches 99999 at most and cannot overflow before the
// range test: "65535" is accepted, "65536" is not. *value stays untouched on failure.
bool ParseUnsigned16Text(const std::string& text, uint16_t* value) {
    unsigned v = 0;
    for (char c : text) {
        if (!IsDigit(c)) {
            return false;
        }
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xFFFF) {
        return false;
    }
    *value = static_cast<uint16_t>(v);
    return true;
}

// Turns two digits into a code, '5' and '1' into 51. Non-digits and gaps in the table, such as 08
// or 60, give -1, which no valid code can equal.
int CodeOf(char c1, char c2) {
    if (!IsDigit(c1) || !IsDigit(c2)) {
        return -1;
    }
    int code = (c1 - '0') * 10 + (c2 - '0');
    bool known =
        (code >= 1 && code <= 7) || (code >= 51 && code <= 59) || (code >= 81 && code <= 86);
    return known ? code : -1;
}

// The remainder maps a write code and its read-back code to the same field: 1 and 81 both give 1.
// Codes 6 and 86 give a null pointer because the learn file number is not a double, and since the
// callers use the result unchecked, they must handle those two codes first.
double* SettingOf(FeederSettings& s, int code) {
    switch (code % 80) {
        case 1:
            return &s.feedRateSetpoint;
        case 2:
            return &s.highRefillLevel;
        case 3:
            return &s.lowRefillLevel;
        case 4:
            return &s.overfillShutdown;
        case 5:
            return &s.underlevelShutdown;
        default:
            return nullptr;
    }
}

}  // namespace

SteadyModelClock::SteadyModelClock(double speed)
    : origin_(std::chrono::steady_clock::now()), speed_(speed) {}

// At speed 1 the time stays in whole nanoseconds. Other speeds go through double and drop the
// fraction: one real second at speed 60 becomes 60,000,000,000 ns, a minute of model time.
ModelTime SteadyModelClock::Now() const {
    auto elapsed = std::chrono::steady_clock::now() - origin_;
    if (speed_ == 1.0) {
        return std::chrono::duration_cast<ModelTime>(elapsed);
    }
    return ModelTime(
        static_cast<int64_t>(static_cast<double>(ModelTime(elapsed).count()) * speed_));
}

// The switch has no default, so a compiler can warn when a new kind lacks a name; "?" covers
// values outside the enum.
const char* RequestKindName(RequestKind kind) {
    switch (kind) {
        case RequestKind::kRead:
            return "read";
        case RequestKind::kWrite:
            return "write";
        case RequestKind::kCommand:
            return "command";
        case RequestKind::kBad:
            return "bad";
    }
    return "?";
}

// Feeder 3 gets a setpoint of 300 kg/h and learn file 3. The thresholds rise from 5 over 20 and 80
// to 95, so with these defaults the refill cycle stays between the two shutdown levels.
FeederSettings DefaultSettings(int feeder) {
    FeederSettings s;
    s.feedRateSetpoint = 100.0 * feeder;
    s.highRefillLevel = 80.0;
    s.lowRefillLevel = 20.0;
    s.overfillShutdown = 95.0;
    s.underlevelShutdown = 5.0;
    s.learnFileNumber = static_cast<uint16_t>(feeder);
    return s;
}

// Index i holds feeder i + 1. The levels start at 40, 50, 60 and 70 kg, before the minute that the
// first AdvanceTo runs.
Controller::Controller(uint64_t seed) : random_(seed) {
    for (int i = 0; i < kFeeders; ++i) {
        feeders_[i].settings = DefaultSettings(i + 1);
        feeders_[i].level = 40.0 + 10.0 * i;
    }
}

// Runs whole steps and keeps the remainder for later: 250 ms after the last step it runs two, and
// the other 50 ms count towards the next call. A time before modelTime_ changes nothing.
void Controller::AdvanceTo(ModelTime now) {
    if (!started_) {
        // The feeders have been running for a minute when the model starts, so that the
        // first answers already carry a feed rate and the minute's statistics.
        started_ = true;
        modelTime_ = now;
        // 600 steps of 0.1 s fill the window of each feeder, while modelTime_ stays at now.
        for (size_t i = 0; i < kWindow; ++i) {
            for (Feeder& f : feeders_) {
                Step(f);
            }
        }
        return;
    }
    while (modelTime_ + kStep <= now) {
        modelTime_ += kStep;
        // The feeders take turns within each step, so the draws come in the same order whether a
        // span is covered by one call or by many.
        for (Feeder& f : feeders_) {
            Step(f);
        }
    }
}

// Advances one feeder by one step: first the refill valve is decided from the old level, then
// material is fed, then the refill is added.
void Controller::Step(Feeder& f) {
    const FeederSettings& s = f.settings;
    // One draw per feeder and step whatever the state, so that the noise of one feeder
    // does not depend on what the others are doing.
    double noise = random_.Gaussian();
    bool overfill = f.level >= s.overfillShutdown;
    // Refilling starts at the low level and goes on until the high one, so between the two the
    // valve keeps its state instead of flickering. An overfill level prevents the start and ends a
    // refill under way.
    if (!f.refilling && f.level <= s.lowRefillLevel && !overfill) {
        f.refilling = true;
    }
    if (f.refilling && (f.level >= s.highRefillLevel || overfill)) {
        f.refilling = false;
    }
    bool running = s.feedRateSetpoint > 0 && f.level > s.underlevelShutdown;
    double rate = 0;
    if (running) {
        // A draw of 1 at a setpoint of 100 gives 101 kg/h.
        rate = std::max(0.0, s.feedRateSetpoint * (1.0 + kNoise * noise));
        // The screw cannot deliver more than the hopper holds.
        rate = std::min(rate, f.level * 3600.0 / kStepSeconds);
    }
    // Rates are per hour: 300 kg/h over 0.1 s is about 0.0083 kg.
    double fed = rate * kStepSeconds / 3600.0;
    f.level -= fed;
    if (f.refilling) {
        f.level = std::min(kHopperCapacity, f.level + kRefillRate * kStepSeconds);
    }
    // The rate limit above already keeps fed to about the level; this removes a tiny negative rest
    // that rounding could leave.
    f.level = std::max(0.0, f.level);
    f.total += fed;
    // Counts just the steps in which the feeder ran, so that pauses do not lower the average feed
    // rate.
    if (running) {
        f.runSeconds += kStepSeconds;
    }
    f.rate = rate;
    // The output moves against the deviation: at a setpoint of 300 and a rate of 303 it is (600 -
    // 303) / 1000, or 29.7 percent. A setpoint far above the drive's range stays at 100.
    f.output = running
                   ? std::clamp(100.0 * (2.0 * s.feedRateSetpoint - rate) / kDriveRange, 0.0, 100.0)
                   : 0.0;
    // A ring: once full, the newest sample replaces the oldest. Stopped steps store 0 and so pull
    // the minute's mean down.
    f.window[f.next] = rate;
    f.next = (f.next + 1) % kWindow;
    f.samples = std::min(f.samples + 1, kWindow);
}

FeederMeasurements Controller::MeasureFeeder(const Feeder& f) const {
    const FeederSettings& s = f.settings;
    FeederMeasurements m;
    m.feedRate = f.rate;
    m.hopperLevel = f.level;
    m.amountFed = f.total;
    m.controlOutput = f.output;
    // Running and refilling come from the last step, but the level bits compare with the current
    // settings, so a newly written threshold shows at once. Running, refilling and at the low
    // level together give 1 + 2 + 4 = 7.
    uint16_t status = 0;
    if (f.rate > 0) {
        status |= kStatusRunning;
    }
    if (f.refilling) {
        status |= kStatusRefilling;
    }
    if (f.level <= s.lowRefillLevel) {
        status |= kStatusAtLowRefill;
    }
    if (f.level >= s.highRefillLevel) {
        status |= kStatusAtHighRefill;
    }
    if (f.level >= s.overfillShutdown) {
        status |= kStatusOverfill;
    }
    if (f.level <= s.underlevelShutdown) {
        status |= kStatusUnderlevel;
    }
    m.outputStatus = status;
    // After a reset there is no running time yet, and the average reads 0 instead of dividing by
    // zero. 5 kg in 60 s gives 300 kg/h.
    m.averageFeedRate = f.runSeconds > 0 ? f.total * 3600.0 / f.runSeconds : 0.0;
    // The ring fills from index 0, so the first samples entries are the valid ones; their order
    // does not matter for the mean or the deviation. The squares are divided by the full count,
    // not by one less.
    if (f.samples > 0) {
        double sum = 0;
        for (size_t i = 0; i < f.samples; ++i) {
            sum += f.window[i];
        }
        double mean = sum / static_cast<double>(f.samples);
        double squares = 0;
        for (size_t i = 0; i < f.samples; ++i) {
            squares += (f.window[i] - mean) * (f.window[i] - mean);
        }
        m.meanFeedRate = mean;
        m.sigma = std::sqrt(squares / static_cast<double>(f.samples));
        m.twoStd = 2.0 * m.sigma;
    }
    return m;
}

// Expects a code from 51 to 59 or 81 to 86, as Handle ensures; the default case serves 59.
std::string Controller::ReadText(const Feeder& f, int code) const {
    if (code >= 81) {
        if (code == 86) {
            return Unsigned16Text(f.settings.learnFileNumber);
        }
        // SettingOf needs a settings object it may change, so this const method gives it a copy.
        FeederSettings copy = f.settings;
        return FloatText(*SettingOf(copy, code), 6);
    }
    FeederMeasurements m = MeasureFeeder(f);
    switch (code) {
        case 51:
            return FloatText(m.feedRate, 3);
        case 52:
            return FloatText(m.hopperLevel, 3);
        case 53:
            return FloatText(m.amountFed, 3);
        case 54:
            return FloatText(m.controlOutput, 2);
        case 55:
            return Unsigned16Text(m.outputStatus);
        case 56:
            return FloatText(m.averageFeedRate, 3);
        case 57:
            return FloatText(m.meanFeedRate, 3);
        case 58:
            return FloatText(m.twoStd, 4);
        default:
            return FloatText(m.sigma, 4);
    }
}

// Parses into a local first, so that a refused value leaves s as it was. The code must be 1 to 6.
bool Controller::ApplyWrite(FeederSettings& s, int code, const std::string& text,
                            std::string* problem) {
    if (code == 6) {
        uint16_t v = 0;
        if (!ParseUnsigned16Text(text, &v)) {
            *problem = "value is not an unsigned 16-bit number";
            return false;
        }
        s.learnFileNumber = v;
        return true;
    }
    double v = 0;
    if (!ParseFloatText(text, &v)) {
        *problem = "value is not a decimal number";
        return false;
    }
    *SettingOf(s, code) = v;
    return true;
}

Answer Controller::Handle(const Bytes& request, ModelTime now, bool apply) {
    // Done before the frame is judged, so that bad requests move the model on as well, and a
    // written setting affects just the steps after this moment.
    AdvanceTo(now);
    Answer a;
    // Keeps the tag already set in a, so that a refused request can still be shown with its
    // address.
    auto refuse = [&a](const char* why) {
        a.kind = RequestKind::kBad;
        a.problem = why;
        a.reply = BangReply();
        return a;
    };
    const size_t n = request.size();
    // With 5 bytes or more, the three characters after the first byte cannot include the last one.
    // They are taken before the checks and may be anything.
    if (n >= 5) {
        a.tag = request.substr(1, 3);
    }
    // The length test comes first because an empty request has no first or last byte to look at.
    bool framed = n >= 2 && static_cast<uint8_t>(request[0]) == kStx &&
                  static_cast<uint8_t>(request[n - 1]) == kEtx;
    if (!framed || (n != kReadFrameSize && n != kUnsigned16WriteSize && n != kFloatWriteSize)) {
        return refuse("frame is not 6, 11 or 15 bytes from STX to ETX");
    }
    // The sum covers what lies between STX and the checksum: for 02 31 35 31 97 03 that is n - 3 =
    // 3 bytes, 31 35 31, and the result must be 97. The cast keeps a byte above 7F from turning
    // negative where char is signed.
    if (Checksum(request.data() + 1, n - 3) != static_cast<uint8_t>(request[n - 2])) {
        return refuse("wrong checksum");
    }
    // Also keeps the index into feeders_ below within 0 to 3.
    if (request[1] < '1' || request[1] > '4') {
        return refuse("no such feeder");
    }
    int code = CodeOf(request[2], request[3]);
    if (code < 0) {
        return refuse("no such operation code");
    }
    Feeder& f = feeders_[request[1] - '1'];
    if (code == 7) {
        if (n != kReadFrameSize) {
            return refuse("the reset command carries no value");
        }
        // Both are cleared together because the average is their quotient. The minute's window is
        // left alone, so codes 57 to 59 do not restart.
        if (apply) {
            f.total = 0;
            f.runSeconds = 0;
        }
        a.kind = RequestKind::kCommand;
        a.applied = apply;
        a.reply = AckReply();
        return a;
    }
    if (code <= 6) {
        size_t expected = code == 6 ? kUnsigned16WriteSize : kFloatWriteSize;
        if (n != expected) {
            return refuse(code == 6 ? "code 06 needs a 5-digit value"
                                    : "codes 01 to 05 need a 9-character value");
        }
        // The value starts after STX and the address and ends before the checksum and ETX: 15 - 6
        // = 9 characters, or 11 - 6 = 5.
        a.valueText = request.substr(4, n - 6);
        std::string problem;
        // With apply false the value is parsed into this throwaway copy, so the request gets the
        // same verdict and reply while the feeder stays unchanged.
        FeederSettings scratch = f.settings;
        if (!ApplyWrite(apply ? f.settings : scratch, code, a.valueText, &problem)) {
            a.problem = problem;
            a.kind = RequestKind::kBad;
            a.reply = BangReply();
            return a;
        }
        a.kind = RequestKind::kWrite;
        a.applied = apply;
        a.reply = AckReply();
        return a;
    }
    // Only the read codes, 51 to 59 and 81 to 86, get this far.
    if (n != kReadFrameSize) {
        return refuse("a read carries no value");
    }
    a.kind = RequestKind::kRead;
    a.valueText = ReadText(f, code);
    a.reply = Frame(a.valueText);
    return a;
}

// A feeder number outside 1 to 4 reads as zeros and writes nothing.
FeederSettings Controller::Settings(int feeder) const {
    return feeder >= 1 && feeder <= kFeeders ? feeders_[feeder - 1].settings : FeederSettings{};
}

// Replaces the whole set at once; the next step is the first to use it.
void Controller::SetSettings(int feeder, const FeederSettings& settings) {
    if (feeder >= 1 && feeder <= kFeeders) {
        feeders_[feeder - 1].settings = settings;
    }
}

// Moves the model on even when the feeder number is out of range, just as Handle does for a bad
// request.
FeederMeasurements Controller::Measure(int feeder, ModelTime now) {
    AdvanceTo(now);
    return feeder >= 1 && feeder <= kFeeders ? MeasureFeeder(feeders_[feeder - 1])
                                             : FeederMeasurements{};
}

}  // namespace zorsim
