/*
 * Checks the dense LU factorisation and its row helpers, both directly and through MatrixDense.
 * Two tables of named cases drive parameterised tests: one holds matrices with their exact factors
 * and permutation, the other candidate lists for the pivot search. Random matrices, whose factors
 * are not known beforehand, are checked by multiplying the factors back together. Outputs are
 * mostly filled with recognisable values first, so an element left unwritten, or written when it
 * should not be, shows up in the comparison.
 */
#include "dense.h"
#include "operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using ormelin::factorizeDense;
using ormelin::findMaximumCoefficient;
using ormelin::MatrixDense;
using ormelin::subtractRow;
using ormelin::swapRows;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();
const double eps = std::numeric_limits<double>::epsilon();
const double untouched = -12345.0;  // sentinel for "never written"

// Equal bit for bit in value, NaN matching NaN.
::testing::AssertionResult sameValues(const std::vector<double>& expected, const std::vector<double>& actual) {
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << "size " << actual.size() << ", expected " << expected.size();
    for (size_t i = 0; i < expected.size(); ++i) {
        // NaN needs its own branch because it equals nothing, itself included. With == a 0.0 also
        // matches -0.0, so a test that minds the sign of zero asks signbit.
        const bool same = std::isnan(expected[i]) ? std::isnan(actual[i]) : expected[i] == actual[i];
        if (!same)
            return ::testing::AssertionFailure() << "element " << i << " is " << actual[i] << ", expected "
                                                 << expected[i];
    }
    return ::testing::AssertionSuccess();
}

// LU holds the multipliers below the diagonal and U on and above it, L's unit diagonal being
// implied. perm[i] is the row of A that ended up as row i.
struct Factorisation {
    std::vector<double> LU;
    std::vector<std::uint32_t> perm;
};

Factorisation factorise(const std::vector<double>& A, std::uint32_t n) {
    Factorisation f{std::vector<double>(A.size(), untouched), std::vector<std::uint32_t>(n, 99)};
    factorizeDense(A.data(), n, f.LU.data(), f.perm.data());
    return f;
}

// ---- exact factorisations ---------------------------------------------------

struct ExactCase {
    const char* name;
    std::uint32_t n;
    std::vector<double> A, LU;
    std::vector<std::uint32_t> perm;
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

// Defined above the table because objects at this scope are initialised in order. Its square,
// 2^-54, is half the spacing of doubles just below 1, so 1 - 2^-54 is a tie that rounds to the
// even neighbour, 1.
const double tiny27 = std::ldexp(1.0, -27);

// Trace of the first case: 8 leads, so rows 0 and 2 swap, and multipliers 0.5 and 0.25 leave (1,
// 2) and (4, 1) in the lower block. Then 4 beats 1, rows 1 and 2 swap with their multipliers, and
// 2 - 0.25 * 1 gives the last pivot 1.75. perm goes {0, 1, 2}, {2, 1, 0}, {2, 0, 1}.
const ExactCase exactCases[] = {
    {"WorkedExampleSwapsTwiceAndCarriesMultipliers", 3,
     {2, 5, 3, 4, 3, 6, 8, 4, 8},
     {8, 4, 8, 0.25, 4, 1, 0.5, 0.25, 1.75},
     {2, 0, 1}},
    {"EqualMagnitudesKeepTheDiagonal", 2, {3, 1, -3, 1}, {3, 1, -1, 2}, {0, 1}},
    {"LargerDiagonalStaysThePivot", 2, {-4, 1, 2, 1}, {-4, 1, -0.5, 1.5}, {0, 1}},
    {"LargerNegativeBelowIsPivotedUp", 2, {1, 2, -4, 1}, {-4, 1, -0.25, 2.25}, {1, 0}},
    {"SingularMatrixLeavesZeroLastPivotUnreported", 2, {1, 2, 2, 4}, {2, 4, 0.5, 0}, {1, 0}},
    // 2.5 / 3 differs from 2.5 · (1/3) in the last bit.
    {"MultiplierIsAQuotientNotAReciprocalProduct", 2, {3, 1, 2.5, 1}, {3, 1, 2.5 / 3.0, 1.0 - 2.5 / 3.0}, {0, 1}},
    // f·u = (0.5 + 2^-28)(2 - 2^-26) = 1 - 2^-54 rounds to 1; fused it would leave 2^-54.
    {"UpdateRoundsTheProductBeforeSubtracting", 2,
     {2, 2 - 2 * tiny27, 1 + tiny27, 1},
     {2, 2 - 2 * tiny27, 0.5 + tiny27 / 2, 0.0},
     {0, 1}},
    {"ZeroFirstColumnTurnsLowerRowsNaN", 3,
     {0, 1, 2, 0, 3, 4, 0, 5, 6},
     {0, 1, 2, NaN, NaN, NaN, NaN, NaN, NaN},
     {0, 1, 2}},
    // The zero pivot appears at k = 1: the multiplier stored in column 0 survives.
    {"LaterZeroPivotSpoilsOnlyTheBlockFromIt", 3,
     {1, 1, 1, 1, 1, 2, 1, 1, 3},
     {1, 1, 1, 1, 0, 1, 1, NaN, NaN},
     {0, 1, 2}},
    {"OrderOneZeroIsCopiedWithoutDivision", 1, {0.0}, {0.0}, {0}},
    {"OrderOneValueIsCopied", 1, {-7.25}, {-7.25}, {0}},
};

class ExactFactorisation : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ExactFactorisation, GivesTheExpectedFactorsAndPermutation) {
    const ExactCase& c = GetParam();
    const std::vector<double> A = c.A;
    const Factorisation f = factorise(A, c.n);
    EXPECT_TRUE(sameValues(c.LU, f.LU));
    EXPECT_EQ(c.perm, f.perm);
    EXPECT_TRUE(sameValues(c.A, A)) << "the input was written";

    // Factorising in place, LU being A's own array, gives the same result.
    std::vector<double> inPlace = c.A;
    std::vector<std::uint32_t> inPlacePerm(c.n, 99);
    factorizeDense(inPlace.data(), c.n, inPlace.data(), inPlacePerm.data());
    EXPECT_TRUE(sameValues(c.LU, inPlace));
    EXPECT_EQ(c.perm, inPlacePerm);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Dense, ExactFactorisation, ::testing::ValuesIn(exactCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DenseLU, OrderZeroWritesNothing) {
    double LU[2] = {untouched, untouched};
    std::uint32_t perm[2] = {7, 7};
    // The null input shows that order 0 returns before the matrix is read.
    factorizeDense(nullptr, 0, LU, perm);
    EXPECT_EQ(LU[0], untouched);
    EXPECT_EQ(perm[0], 7u);

    MatrixDense m(0);
    EXPECT_EQ(m.size, 0u);
    m.factorize(LU, perm);
    EXPECT_EQ(LU[0], untouched);
    EXPECT_EQ(LU[1], untouched);
    EXPECT_EQ(perm[0], 7u);
    EXPECT_EQ(perm[1], 7u);
}

TEST(DenseLU, MatrixFactorisesFromUnchangedEntriesEveryTime) {
    MatrixDense m(3);
    const std::vector<double> A = {2, 5, 3, 4, 3, 6, 8, 4, 8};
    std::copy(A.begin(), A.end(), m.data);

    std::vector<double> LU(9, untouched);
    std::vector<std::uint32_t> perm(3, 99);
    m.factorize(LU.data(), perm.data());
    EXPECT_TRUE(sameValues(A, std::vector<double>(m.data, m.data + 9)));

    // A second call must not build on the first one's output.
    std::vector<double> again(9, NaN);
    std::vector<std::uint32_t> againPerm = {1, 1, 1};
    m.factorize(again.data(), againPerm.data());
    EXPECT_TRUE(sameValues(LU, again));
    EXPECT_EQ(perm, againPerm);
    EXPECT_TRUE(sameValues({8, 4, 8, 0.25, 4, 1, 0.5, 0.25, 1.75}, again));
    EXPECT_TRUE(sameValues(A, std::vector<double>(m.data, m.data + 9)));
}

// P·A = L·U to rounding, with every multiplier at most 1 in magnitude.
TEST(DenseLU, RandomMatricesSatisfyPAEqualsLU) {
    struct Trial {
        std::uint32_t n;
        unsigned seed;
    };
    for (const Trial t : {Trial{2, 1}, Trial{3, 2}, Trial{8, 3}, Trial{31, 4}, Trial{64, 5}, Trial{200, 6}}) {
        SCOPED_TRACE("n = " + std::to_string(t.n));
        const std::uint32_t n = t.n;
        std::mt19937 random(t.seed);
        // The seeds fix the generator's sequence, but the standard leaves the distribution's
        // algorithm open, so the matrices can differ between standard libraries.
        std::uniform_real_distribution<double> value(-100.0, 100.0);
        std::vector<double> A(static_cast<size_t>(n) * n);
        for (double& a : A) a = value(random);
        const double maxA = std::abs(*std::max_element(A.begin(), A.end(), [](double x, double y) {
            return std::abs(x) < std::abs(y);
        }));

        const Factorisation f = factorise(A, n);
        std::vector<std::uint32_t> sorted = f.perm;
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::uint32_t> identity(n);
        std::iota(identity.begin(), identity.end(), 0u);
        // Fatal, because perm indexes A below and a bad value would read outside it.
        ASSERT_EQ(identity, sorted) << "perm is not a permutation";

        double worst = 0.0;
        bool multipliersBounded = true;
        for (std::uint32_t i = 0; i < n; ++i) {
            for (std::uint32_t j = 0; j < n; ++j) {
                // Row i of L has l(i,k) for k < i and 1 at k = i; U is zero below its diagonal.
                double lu = 0.0;
                // Terms past min(i, j) vanish: l(i,k) is 0 for k > i and u(k,j) is 0 for k > j.
                // For i = 2, j = 0 just l(2,0) * u(0,0) remains.
                for (std::uint32_t k = 0; k <= std::min(i, j); ++k) {
                    const double l = k == i ? 1.0 : f.LU[i * n + k];
                    lu += l * f.LU[k * n + j];
                }
                worst = std::max(worst, std::abs(lu - A[f.perm[i] * n + j]));
                // The bound follows from pivoting: the pivot is the largest candidate in
                // magnitude, so a quotient by it cannot exceed 1.
                if (j < i && std::abs(f.LU[i * n + j]) > 1.0) multipliersBounded = false;
            }
        }
        EXPECT_TRUE(multipliersBounded);
        // The allowance grows with n, as an entry takes up to n - 1 updates, and with the size of
        // the entries: for n = 200 and maxA near 100 it is about 1.8e-11.
        EXPECT_LE(worst, 4.0 * n * eps * maxA);
    }
}

// ---- the pivot search -------------------------------------------------------

struct PivotCase {
    const char* name;
    std::vector<double> values;
    std::uint32_t step, count, expected;
    std::uint32_t start = 0;  // element of values that p points at
};

void PrintTo(const PivotCase& c, std::ostream* os) { *os << c.name; }

// expected counts steps from start, not elements: in the last case 1 means element 4 + 1 * 3 = 7,
// the -4. A leading NaN wins because 5 > NaN is false, so the search keeps candidate 0.
const PivotCase pivotCases[] = {
    {"FirstOfEqualMagnitudes", {-3, 2, -3, 1}, 1, 4, 0},
    {"LargestMagnitudeLater", {1, -5, 3, 5}, 1, 4, 1},
    {"NaNIsNeverChosen", {1, NaN, 2}, 1, 3, 2},
    {"LeadingNaNWins", {NaN, 5}, 1, 2, 0},
    {"InfinityByMagnitude", {1, -Inf, Inf}, 1, 3, 1},
    {"OnlyTheCountIsSearched", {1, 2, 9}, 1, 2, 1},
    // Stride 3 over a row-major 3·3 array: column 0 only.
    {"StrideWalksAColumn", {1, 50, 50, -2, 50, 50, 3, 50, 50}, 3, 3, 2},
    {"StrideFromAnInnerEntry", {9, 9, 9, 9, 1, 9, 9, -4, 9}, 3, 2, 1, 4},
};

class PivotSearch : public ::testing::TestWithParam<PivotCase> {};

TEST_P(PivotSearch, ChoosesTheExpectedCandidate) {
    const PivotCase& c = GetParam();
    EXPECT_EQ(c.expected, findMaximumCoefficient(c.values.data() + c.start, c.step, c.count));
}

INSTANTIATE_TEST_SUITE_P(Dense, PivotSearch, ::testing::ValuesIn(pivotCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DenseLU, PivotSearchOverAtMostOneCandidateReadsNothing) {
    // A null pointer will do, since a count of 0 or 1 returns before p[0] is read.
    EXPECT_EQ(0u, findMaximumCoefficient(nullptr, 1, 0));
    EXPECT_EQ(0u, findMaximumCoefficient(nullptr, 5, 1));
}

// ---- row operations ---------------------------------------------------------

TEST(DenseLU, SubtractRowRoundsTheProductFirst) {
    double dst[1] = {1.0};
    const double src[1] = {1.0 - tiny27};
    // The exact product is 1 - 2^-54, which rounds to 1 and leaves +0.0; a fused multiply-add
    // would leave 2^-54.
    subtractRow(dst, src, 1.0 + tiny27, 1);
    EXPECT_EQ(dst[0], 0.0);
    EXPECT_FALSE(std::signbit(dst[0]));
}

TEST(DenseLU, RowOperationsTouchExactlyCountElements) {
    double dst[4] = {5, 6, 7, 8};
    const double src[4] = {1, 2, 3, 4};
    subtractRow(dst, src, 2.0, 3);
    EXPECT_TRUE(sameValues({3, 2, 1, 8}, {dst, dst + 4}));
    EXPECT_TRUE(sameValues({1, 2, 3, 4}, {src, src + 4}));

    double a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
    swapRows(a, b, 2);
    EXPECT_TRUE(sameValues({4, 5, 3}, {a, a + 3}));
    EXPECT_TRUE(sameValues({1, 2, 6}, {b, b + 3}));
}

TEST(DenseLU, RowOperationsWithCountZeroChangeNothing) {
    double a[2] = {1, 2}, b[2] = {3, 4};
    swapRows(a, b, 0);
    // A factor of 10 makes a stray update plain: the first element would become 1 - 30 = -29.
    subtractRow(a, b, 10.0, 0);
    EXPECT_TRUE(sameValues({1, 2}, {a, a + 2}));
    EXPECT_TRUE(sameValues({3, 4}, {b, b + 2}));
}

}  // namespace
