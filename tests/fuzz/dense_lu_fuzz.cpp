// Dense LU against a reference elimination written from the algorithm, not
// from the library's code: the same operations in the same order must give
// the same bits. Independently of that, every finite factorisation must meet
// the classic backward-error bound |P·A − L·U| <= γn·|L|·|U|, the
// permutation must be one, and the class, in-place and out-of-place forms
// must agree.
#include "dense.h"
#include "fuzz_input.h"
#include "operations.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using ormelin::fuzz::ByteReader;

[[noreturn]] void fail(const char* what, std::uint32_t n) {
    std::fprintf(stderr, "dense LU, order %u: %s\n", n, what);
    std::abort();
}

// Small integers make exact arithmetic, ties between pivot candidates and
// exact cancellation to zero common; the rest reach the special values.
double decodeValue(ByteReader& in) {
    static const double palette[] = {0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 3.0, 4.0, -4.0, 0.5, 8.0, 1e-300, -1e300,
                                     std::numeric_limits<double>::denorm_min(),
                                     std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN()};
    const std::uint8_t tag = in.take<std::uint8_t>();
    if (tag < 192) return static_cast<double>(static_cast<int>(tag % 17) - 8);
    if (tag < 240) return palette[tag % 16];
    return in.take<double>();
}

void referenceElimination(std::vector<double> a, std::uint32_t n, std::vector<double>& lu,
                          std::vector<std::uint32_t>& perm) {
    auto at = [&](std::uint32_t i, std::uint32_t j) -> double& { return a[std::size_t(i) * n + j]; };
    perm.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) perm[i] = i;
    for (std::uint32_t k = 0; k + 1 < n; ++k) {
        std::uint32_t p = k;
        for (std::uint32_t i = k + 1; i < n; ++i)
            if (std::fabs(at(i, k)) > std::fabs(at(p, k))) p = i;
        if (p != k) {
            for (std::uint32_t j = 0; j < n; ++j) std::swap(at(k, j), at(p, j));
            std::swap(perm[k], perm[p]);
        }
        for (std::uint32_t i = k + 1; i < n; ++i) {
            const double f = at(i, k) / at(k, k);
            for (std::uint32_t j = k + 1; j < n; ++j) {
                const double product = f * at(k, j);
                at(i, j) = at(i, j) - product;
            }
            at(i, k) = f;
        }
    }
    lu = a;
}

bool sameValue(double x, double y) {
    return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
}

void checkPermutation(const std::vector<std::uint32_t>& perm, std::uint32_t n) {
    std::vector<bool> seen(n);
    for (std::uint32_t k = 0; k < n; ++k) {
        if (perm[k] >= n || seen[perm[k]]) fail("perm is not a permutation", n);
        seen[perm[k]] = true;
    }
}

void checkBackwardError(const std::vector<double>& a, const std::vector<double>& lu,
                        const std::vector<std::uint32_t>& perm, std::uint32_t n) {
    for (double v : lu)
        if (!std::isfinite(v)) return;
    for (double v : a)
        if (!std::isfinite(v)) return;
    const long double u = std::numeric_limits<double>::epsilon() / 2;
    const long double gamma = n * u / (1 - n * u);
    const long double tiny = std::numeric_limits<double>::denorm_min() / 2.0L;
    for (std::uint32_t i = 0; i < n; ++i) {
        for (std::uint32_t j = 0; j < n; ++j) {
            long double product = 0, magnitude = 0, column = 0;
            for (std::uint32_t m = 0; m <= std::min(i, j); ++m) {
                const long double l = m == i ? 1.0L : lu[std::size_t(i) * n + m];
                const long double r = lu[std::size_t(m) * n + j];
                product += l * r;
                magnitude += std::fabs(l) * std::fabs(r);
                column += std::fabs(r);
            }
            const long double error = std::fabs(a[std::size_t(perm[i]) * n + j] - product);
            // Gradual underflow: a multiplier or a product that lands below the
            // normal range errs by up to half the smallest subnormal, and a
            // multiplier's error is scaled by its row of U.
            const long double bound = gamma * magnitude + tiny * (column + n);
            if (error > bound) {
                std::fprintf(stderr, "row %u, column %u: error %Lg, bound %Lg\n", i, j, error, bound);
                fail("P·A and L·U differ beyond the backward-error bound", n);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    const std::uint32_t n = in.below(13);
    const std::size_t count = std::size_t(n) * n;

    ormelin::MatrixDense matrix(n);
    for (std::size_t i = 0; i < count; ++i) matrix.data[i] = decodeValue(in);
    const std::vector<double> a(matrix.data, matrix.data + count);

    // Sentinels: order 0 must write nothing.
    std::vector<double> lu(count + 1, 7.0);
    std::vector<std::uint32_t> perm(n + 1, 0xDEADu);
    matrix.factorize(lu.data(), perm.data());
    if (lu.back() != 7.0 || perm.back() != 0xDEADu) fail("wrote past LU or perm", n);
    if (count != 0 && std::memcmp(matrix.data, a.data(), count * sizeof(double)) != 0)
        fail("factorize changed the matrix", n);
    lu.pop_back();
    perm.pop_back();
    if (n == 0) return 0;

    std::vector<double> expected;
    std::vector<std::uint32_t> expectedPerm;
    referenceElimination(a, n, expected, expectedPerm);
    if (perm != expectedPerm) fail("perm differs from the reference elimination", n);
    for (std::size_t i = 0; i < count; ++i)
        if (!sameValue(lu[i], expected[i])) fail("LU differs from the reference elimination", n);

    std::vector<double> inPlace = a;
    std::vector<std::uint32_t> inPlacePerm(n);
    ormelin::factorizeDense(inPlace.data(), n, inPlace.data(), inPlacePerm.data());
    if (inPlacePerm != perm) fail("in place: perm differs", n);
    for (std::size_t i = 0; i < count; ++i)
        if (!sameValue(inPlace[i], lu[i])) fail("in place: LU differs", n);

    checkPermutation(perm, n);
    checkBackwardError(a, lu, perm, n);
    return 0;
}
