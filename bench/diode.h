// The diode load and the source profile of the tick benchmark. TickBench.java
// carries the same code operation for operation: with no library exp and no
// fused multiply-add, both sides compute bit-identical values, so the two
// drivers can be checked for the very same iterates.
#pragma once

#include <cstdint>
#include <cstring>

namespace bench::diode {

constexpr double saturationCurrent = 1e-12;  // A
constexpr double thermalVoltage = 0.025852;  // V
constexpr double limitVoltage = 0.9;         // V; above, the exponential goes on as its tangent
constexpr double floorVoltage = 0.6;         // V; the Jacobian never stamps a flatter diode
constexpr double startVoltage = 0.65;        // V; the first iterate of every diode, near where it conducts

// e^x by Cody-Waite reduction and a Taylor polynomial, to 1 ulp or so. The
// floor and the power of two are exact bit work, so that nothing calls libm.
inline double exp(double x) {
    if (x < -700.0) return 0.0;
    const double y = x * 1.4426950408889634 + 0.5;
    double k = static_cast<double>(static_cast<long long>(y));
    if (k > y) k -= 1.0;
    const double r = (x - k * 6.93147180369123816490e-01) - k * 1.90821492927058770002e-10;
    double p = 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    const std::uint64_t bits = static_cast<std::uint64_t>(static_cast<long long>(k) + 1023) << 52;
    double twoToK;
    std::memcpy(&twoToK, &bits, sizeof twoToK);
    return p * twoToK;
}

inline double current(double v) {
    if (v <= limitVoltage) return saturationCurrent * (exp(v / thermalVoltage) - 1.0);
    return saturationCurrent * (exp(limitVoltage / thermalVoltage) * (1.0 + (v - limitVoltage) / thermalVoltage) - 1.0);
}

// The slope the Jacobian is stamped with at v.
inline double conductance(double v) {
    double at = v < floorVoltage ? floorVoltage : v;
    at = at > limitVoltage ? limitVoltage : at;
    return saturationCurrent / thermalVoltage * exp(at / thermalVoltage);
}

// The sources follow a triangle of ±10 % around nominal, 200 ticks a period.
inline double sourceScale(int tick) {
    const double phase = static_cast<double>(tick % 200) / 200.0;
    const double triangle = phase < 0.5 ? 4.0 * phase - 1.0 : 3.0 - 4.0 * phase;
    return 1.0 + 0.1 * triangle;
}

}  // namespace bench::diode
