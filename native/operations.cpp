// Built with -ffp-contract=off: subtractRow rounds the product before the
// difference, and a fused multiply-add would round once.
#include "operations.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace ormelin {

// Strictly greater wins: the first of equal magnitudes is kept, and a NaN
// candidate never is.
std::uint32_t findMaximumCoefficient(const double* p, std::uint32_t step, std::uint32_t count) {
    if (count <= 1) return 0;
    std::uint32_t choice = 0;
    double maximum = std::fabs(p[0]);
    for (std::uint32_t k = 1; k < count; ++k) {
        const double v = std::fabs(p[static_cast<std::size_t>(k) * step]);
        if (v > maximum) {
            choice = k;
            maximum = v;
        }
    }
    return choice;
}

void swapRows(double* a, double* b, std::uint32_t count) { std::swap_ranges(a, a + count, b); }

void subtractRow(double* dst, const double* src, double factor, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) dst[i] = dst[i] - factor * src[i];
}

void factorizeDense(const double* A, std::uint32_t n, double* LU, std::uint32_t* perm) {
    if (n == 0) return;
    for (std::uint32_t i = 0; i < n; ++i) perm[i] = i;
    const std::size_t order = n;
    if (LU != A) std::memcpy(LU, A, order * order * sizeof(double));  // in place works too
    if (n == 1) return;

    auto row = [&](std::uint32_t i) { return LU + i * order; };
    for (std::uint32_t k = 0; k + 1 < n; ++k) {
        const std::uint32_t p = k + findMaximumCoefficient(row(k) + k, n, n - k);
        if (p != k) {
            // Whole rows, so the multipliers already stored move with them.
            swapRows(row(k), row(p), n);
            std::swap(perm[k], perm[p]);
        }
        const double pivot = row(k)[k];
        for (std::uint32_t i = k + 1; i < n; ++i) {
            const double f = row(i)[k] / pivot;
            subtractRow(row(i) + k, row(k) + k, f, n - k);
            row(i)[k] = f;
        }
    }
}

}  // namespace ormelin
