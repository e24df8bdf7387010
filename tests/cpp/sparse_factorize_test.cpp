// Factorisation paths, view upkeep and solving of SparseMatrix, observed
// through the call-counting seam over the real SuperLU.
#include "sparse.h"
#include "superlu_seam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using ormelin::SparseMatrix;

namespace {

// One matrix element in coordinate form. The lists built from it may come in any order, and a
// stored 0.0 still counts as an element of the pattern.
struct Entry {
    int row;
    int column;
    double value;
};

void addAll(SparseMatrix& m, const std::vector<Entry>& entries) {
    for (const Entry& e : entries) m.add(e.row, e.column, e.value);
}

// The size is set before the first entry goes in, since the entries are addressed by row and
// column of an n by n matrix.
void assemble(SparseMatrix& m, int n, const std::vector<Entry>& entries) {
    m.resize(n);
    addAll(m, entries);
}

// A dense right-hand side of ncol columns with leading dimension lda. Rows n
// to lda - 1 of each column hold a sentinel that no solve may touch.
class DenseRhs {
public:
    static constexpr double kPadding = -12345.0;

    // An lda of 0 stands for n, that is, no padding. With n = 5, ncol = 2 and lda = 8 the buffer
    // has 16 slots, and each of them holds the sentinel until setColumn() writes rows 0 to n - 1.
    explicit DenseRhs(int n, int ncol = 1, int lda = 0)
        : n_(n), ncol_(ncol), lda_(lda ? lda : n), data_(static_cast<size_t>(lda_) * ncol, kPadding) {
        store_.lda = lda_;
        // B_ reaches the numbers through store_, which keeps a raw pointer into data_. The vector
        // must therefore never be resized after this point.
        store_.nzval = data_.data();
        B_.Stype = SLU_DN;
        B_.Dtype = SLU_D;
        B_.Mtype = SLU_GE;
        B_.nrow = n;
        B_.ncol = ncol;
        B_.Store = &store_;
    }
    // A memberwise copy would leave the new B_.Store pointing at the store_ of the source object,
    // so copying is ruled out.
    DenseRhs(const DenseRhs&) = delete;
    DenseRhs& operator=(const DenseRhs&) = delete;

    SuperMatrix* get() { return &B_; }

    // Column j starts at j * lda_, so with lda = 8 column 1 starts at slot 8. The vector must have
    // n_ elements: a longer one would overwrite the sentinel, a shorter one would leave it in the
    // system.
    void setColumn(int j, const std::vector<double>& v) {
        std::copy(v.begin(), v.end(), data_.begin() + static_cast<long>(j) * lda_);
    }
    std::vector<double> column(int j) const {
        auto first = data_.begin() + static_cast<long>(j) * lda_;
        return std::vector<double>(first, first + n_);
    }
    // Exact comparison is right here because an untouched slot still has the very bits it was
    // filled with. Without padding the inner loop never runs and the answer is true.
    bool paddingIntact() const {
        for (int j = 0; j < ncol_; ++j)
            for (int i = n_; i < lda_; ++i)
                if (data_[static_cast<size_t>(j) * lda_ + i] != kPadding) return false;
        return true;
    }
    // One ordinary number in any column is enough for false. Padding does not take part, because
    // column() stops after n_ rows.
    bool allNaN() const {
        for (int j = 0; j < ncol_; ++j)
            for (double x : column(j))
                if (!std::isnan(x)) return false;
        return true;
    }

private:
    // The order of these members matters: data_ is sized from lda_ in the initialiser list, and
    // members are initialised in the order of declaration.
    int n_, ncol_, lda_;
    std::vector<double> data_;
    DNformat store_;
    SuperMatrix B_;
};

// ---- dense reference -------------------------------------------------------

std::vector<double> denseOf(const SparseMatrix& m) {
    // The result is row-major, with element (i, j) at i * n + j, which is the layout
    // referenceSolve() expects.
    const int n = m.size;
    std::vector<double> a(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) a[static_cast<size_t>(i) * n + j] = m.get(i, j);
    return a;
}

// Gaussian elimination with partial pivoting on a row-major copy.
std::vector<double> referenceSolve(std::vector<double> a, std::vector<double> b) {
    const int n = static_cast<int>(b.size());
    auto at = [&](int i, int j) -> double& { return a[static_cast<size_t>(i) * n + j]; };
    // Forward elimination, applied to b along with the matrix. For kBase the first column is 1, 4,
    // 0, so p becomes 1, rows 0 and 1 trade places and the new row 1 is reduced with f = 1 / 4 =
    // 0.25. The matrix must be nonsingular, since the pivot is used as a divisor without a test.
    for (int k = 0; k < n; ++k) {
        int p = k;
        for (int i = k + 1; i < n; ++i)
            if (std::fabs(at(i, k)) > std::fabs(at(p, k))) p = i;
        if (p != k) {
            for (int j = 0; j < n; ++j) std::swap(at(k, j), at(p, j));
            std::swap(b[k], b[p]);
        }
        for (int i = k + 1; i < n; ++i) {
            // The factor is copied out before the row update, because the update starts at j = k
            // and overwrites at(i, k), from which it was computed.
            const double f = at(i, k) / at(k, k);
            if (f == 0.0) continue;
            for (int j = k; j < n; ++j) at(i, j) -= f * at(k, j);
            b[i] -= f * b[k];
        }
    }
    // Back substitution from the last row up. When row k is handled, b[k + 1] to b[n - 1] already
    // hold solution components, so b turns into x in place.
    for (int k = n - 1; k >= 0; --k) {
        double s = b[k];
        for (int j = k + 1; j < n; ++j) s -= at(k, j) * b[j];
        b[k] = s / at(k, k);
    }
    return b;
}

// An empty vector gives 0. A NaN element is passed over, because std::max keeps r when the
// comparison with NaN is false, so callers need another check to notice NaN.
double infNorm(const std::vector<double>& v) {
    double r = 0.0;
    for (double x : v) r = std::max(r, std::fabs(x));
    return r;
}

// x must solve m·x = b: a backward error at rounding level, and agreement
// with the dense reference (the matrices used here are well conditioned).
void expectSolves(const SparseMatrix& m, const std::vector<double>& b, const std::vector<double>& x) {
    const int n = m.size;
    const std::vector<double> a = denseOf(m);
    // Starts as b and has A·x subtracted row by row. The same loop collects the largest absolute
    // row sum, the infinity norm of A, which is 8 for kBase from 4 + 3 + 1 in row 1.
    std::vector<double> residual(b);
    double normA = 0.0;
    for (int i = 0; i < n; ++i) {
        double rowSum = 0.0;
        for (int j = 0; j < n; ++j) {
            residual[i] -= a[static_cast<size_t>(i) * n + j] * x[j];
            rowSum += std::fabs(a[static_cast<size_t>(i) * n + j]);
        }
        normA = std::max(normA, rowSum);
    }
    // Dividing by the norms of A and x makes the bound independent of the scale of the system. It
    // needs a nonzero x, so b must not be all zero.
    EXPECT_LT(infNorm(residual) / (normA * infNorm(x)), 1e-12);

    const std::vector<double> expected = referenceSolve(a, b);
    // The tolerance grows with solutions larger than 1 and never drops below 1e-10. The comparison
    // per component also fails for a NaN in x, which infNorm() would not show.
    const double tolerance = 1e-10 * std::max(1.0, infNorm(expected));
    for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], expected[i], tolerance) << "component " << i;
}

// Expected numbers of calls into the four SuperLU routines of a solve. The constants below fill it
// by position, so the order of the fields must stay as it is.
struct Counts {
    int getPermC, spPreorder, dgstrf, dgstrs;
};
constexpr Counts kFull{1, 1, 1, 1};
// The column ordering and the preordering are kept from the earlier factorisation, and only the
// numerical factorisation and the triangular solve run.
constexpr Counts kRepeat{0, 0, 1, 1};
constexpr Counts kNoFactorisation{0, 0, 0, 1};

// The seam counts from its last reset, so a test must call seam::reset() directly before the step
// it wants to observe.
void expectCounts(const Counts& expected) {
    const seam::Calls& c = seam::calls();
    EXPECT_EQ(c.get_perm_c, expected.getPermC);
    EXPECT_EQ(c.sp_preorder, expected.spPreorder);
    EXPECT_EQ(c.dgstrf, expected.dgstrf);
    EXPECT_EQ(c.dgstrs, expected.dgstrs);
}

// Takes one number for AC, L and U alike. Where they differ, as after a failed dgstrf, the
// counters have to be checked one by one.
void expectDestroys(int each) {
    const seam::Calls& c = seam::calls();
    EXPECT_EQ(c.destroyPermuted, each);
    EXPECT_EQ(c.destroySuperNode, each);
    EXPECT_EQ(c.destroyCompCol, each);
}

// This and factorsAbsent() are not opposites: when just some of the three stores are set, both
// return false. Tests therefore ask for the state they expect instead of negating the other.
bool factorsPresent(const SparseMatrix& m) { return m.AC.Store && m.L.Store && m.U.Store; }
bool factorsAbsent(const SparseMatrix& m) { return !m.AC.Store && !m.L.Store && !m.U.Store; }

// The solver overwrites the right-hand side with the solution, so b is copied into a DenseRhs and
// the answer is read back from it.
std::vector<double> solveOnce(SparseMatrix& m, const std::vector<double>& b) {
    DenseRhs rhs(m.size);
    rhs.setColumn(0, b);
    m.solve(rhs.get());
    return rhs.column(0);
}

// Needs a row exchange in its first column; (2, 0) and (0, 2) are absent.
const std::vector<Entry> kBase = {
    {0, 0, 1.0}, {1, 0, 4.0}, {0, 1, 2.0}, {1, 1, 3.0}, {2, 1, 1.0}, {1, 2, 1.0}, {2, 2, 5.0},
};
// With kBase the solution is (0, 0.5, 0.5); row 1, for instance, gives 4 * 0 + 3 * 0.5 + 1 * 0.5 =
// 2.
const std::vector<double> kBaseRhs = {1.0, 2.0, 3.0};

// ---- which path a solve takes ----------------------------------------------

struct PathCase {
    const char* name;
    bool solvedFirst;                         // start from a factorised matrix
    std::function<void(SparseMatrix&)> step;  // what happens before the observed solve
    Counts counts;
    int destroysEach;  // of AC, L and U during the observed solve
    // Expected options.Fact once the observed solve is done. A full factorisation ends in DOFACT,
    // whereas a solve that refills or reuses the factors leaves the declared mode in place.
    fact_t factAfter;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class FactorisationPath : public testing::TestWithParam<PathCase> {};

TEST_P(FactorisationPath, SolveFactorisesOnlyAsFarAsTheChangesRequire) {
    const PathCase& c = GetParam();
    SparseMatrix m;
    assemble(m, 3, kBase);
    if (c.solvedFirst) solveOnce(m, kBaseRhs);
    // Taken before the step runs, because the step may release or replace what is compared
    // afterwards.
    const std::vector<int> permC = m.perm_c, etree = m.etree;
    const void* acStore = m.AC.Store;

    c.step(m);
    // The reset comes after the step, so that factors destroyed by the step itself are not
    // counted. That is why the cases calling freeLU() expect 0 destroys in the solve.
    seam::reset();
    const std::vector<double> x = solveOnce(m, kBaseRhs);

    expectCounts(c.counts);
    expectDestroys(c.destroysEach);
    EXPECT_EQ(m.options.Fact, c.factAfter);
    EXPECT_FALSE(m.valuesChanged);
    EXPECT_TRUE(factorsPresent(m));
    // The snapshots mean something only if there was an earlier solve and the observed one did not
    // compute a new ordering.
    if (c.solvedFirst && c.counts.getPermC == 0) {
        // Factors reused or refilled: the ordering, the tree and AC stay.
        EXPECT_EQ(m.perm_c, permC);
        EXPECT_EQ(m.etree, etree);
        EXPECT_EQ(m.AC.Store, acStore);
    }
    expectSolves(m, kBaseRhs, x);
}

const PathCase kPathCases[] = {
    {"NoWriteSinceLastSolve", true, [](SparseMatrix&) {}, kNoFactorisation, 0, DOFACT},
    {"ValueChangeOnDeclaredPattern", true,
     [](SparseMatrix& m) {
         // Entry (0, 0) is already in kBase, so the write changes a number and not the pattern,
         // and the declaration holds.
         m.samePattern(true);
         m.add(0, 0, 1.5);
     },
     kRepeat, 0, SamePattern_SameRowPerm},
    {"InsertionOnDeclaredPattern", true,
     [](SparseMatrix& m) {
         // Position (2, 0) is absent from kBase, so this write breaks the declared pattern. The
         // solve has to drop the old factors, hence one destroy of each, and start over.
         m.samePattern(true);
         m.add(2, 0, 0.5);
     },
     kFull, 1, DOFACT},
    {"ValueChangeAfterRetractedPattern", true,
     [](SparseMatrix& m) {
         // Once the declaration is withdrawn, even a write to an existing entry leads to a full
         // factorisation.
         m.samePattern(true);
         m.samePattern(false);
         m.add(1, 1, -0.5);
     },
     kFull, 1, DOFACT},
    {"DeclaredPatternOnNewMatrix", false, [](SparseMatrix& m) { m.samePattern(true); }, kFull, 0, DOFACT},
    {"DeclaredPatternAfterZero", true,
     [](SparseMatrix& m) {
         m.zero();
         m.samePattern(true);
         addAll(m, kBase);
     },
     kFull, 0, DOFACT},
    {"DeclaredPatternAfterFreeLU", true,
     [](SparseMatrix& m) {
         // With the factors gone there is nothing to refill, so declaring the pattern cannot save
         // the ordering step.
         m.freeLU();
         m.samePattern(true);
         m.add(0, 0, 1.5);
     },
     kFull, 0, DOFACT},
    // The inserted entry holds 0.0, so the factors still fit the numbers.
    {"InsertionThroughRefAlone", true,
     [](SparseMatrix& m) {
         m.samePattern(true);
         m.ref(2, 0);
     },
     kNoFactorisation, 0, SamePattern_SameRowPerm},
    {"FormLogicalAWithValuesUnchanged", true, [](SparseMatrix& m) { m.formLogicalA(); }, kFull, 0, DOFACT},
    {"FreeLUWithValuesUnchanged", true, [](SparseMatrix& m) { m.freeLU(); }, kFull, 0, DOFACT},
    {"FreeMatricesWithValuesUnchanged", true, [](SparseMatrix& m) { m.freeMatrices(); }, kFull, 0, DOFACT},
};

// The names become part of the test names, so GoogleTest needs them to be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, FactorisationPath, testing::ValuesIn(kPathCases),
                         [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// The insertion stays pending through a solve that still uses the old factors. The next value
// write then has to lead to a full factorisation, although that write by itself inserts nothing.
TEST(FactorisationPathAfterRef, InsertionThroughRefTakesEffectAtTheNextFullFactorisation) {
    SparseMatrix m;
    assemble(m, 3, kBase);
    solveOnce(m, kBaseRhs);
    m.samePattern(true);
    m.ref(2, 0);
    solveOnce(m, kBaseRhs);  // still the old factors

    m.add(2, 0, 0.5);  // now an existing entry, but the pattern is new to the factors
    seam::reset();
    const std::vector<double> x = solveOnce(m, kBaseRhs);
    expectCounts(kFull);
    // kBase has 7 entries, so the view must show 8: the position created by ref() is not added a
    // second time by add().
    EXPECT_EQ(m.AStore.nnz, static_cast<int>(kBase.size()) + 1);
    expectSolves(m, kBaseRhs, x);
}

// ---- the view --------------------------------------------------------------

TEST(FactorisationView, UnchangedPatternLeavesViewFactorsAndModeAlone) {
    SparseMatrix m;
    assemble(m, 3, kBase);
    solveOnce(m, kBaseRhs);
    m.samePattern(true);
    // A copy of the struct, not a pointer to it, since comparing m.AStore with itself would prove
    // nothing.
    const NCformat store = m.AStore;
    const void* stores[] = {m.AC.Store, m.L.Store, m.U.Store};

    seam::reset();
    EXPECT_EQ(m.superMatrix(), &m.A);
    expectDestroys(0);
    EXPECT_EQ(m.options.Fact, SamePattern_SameRowPerm);
    EXPECT_EQ(m.AStore.nnz, store.nnz);
    EXPECT_EQ(m.AStore.nzval, store.nzval);
    EXPECT_EQ(m.AStore.rowind, store.rowind);
    EXPECT_EQ(m.AStore.colptr, store.colptr);
    EXPECT_EQ(m.AC.Store, stores[0]);
    EXPECT_EQ(m.L.Store, stores[1]);
    EXPECT_EQ(m.U.Store, stores[2]);
}

TEST(FactorisationView, InsertionMakesViewDropFactorsInOrderAndFollowMovedArrays) {
    // A 6 by 6 tridiagonal matrix fills the first 16 slots exactly, so the
    // insertion below reallocates both arrays and the old view pointers dangle.
    std::vector<Entry> tridiagonal;
    // 6 diagonal entries plus 5 below and 5 above make the 16.
    for (int i = 0; i < 6; ++i) {
        tridiagonal.push_back({i, i, 4.0});
        if (i > 0) tridiagonal.push_back({i, i - 1, -1.0});
        if (i < 5) tridiagonal.push_back({i, i + 1, -1.0});
    }
    // Both ways of inserting must drop the factors, but only add() marks the values as changed,
    // which the check of valuesChanged below tells apart.
    for (const bool writeValue : {true, false}) {
        SCOPED_TRACE(writeValue ? "insertion by add" : "insertion by ref");
        SparseMatrix m;
        assemble(m, 6, tridiagonal);
        solveOnce(m, std::vector<double>(6, 1.0));
        m.samePattern(true);
        // Kept only to compare addresses; it must not be read through once the arrays have moved.
        const double* oldValues = m.values.data();

        if (writeValue)
            m.add(5, 0, 0.25);
        else
            m.ref(5, 0);
        ASSERT_NE(m.values.data(), oldValues) << "the fixture must move the arrays";
        seam::reset();
        EXPECT_EQ(m.superMatrix(), &m.A);

        EXPECT_EQ(seam::calls().order,
                  (std::vector<std::string>{"Destroy_CompCol_Permuted", "Destroy_SuperNode_Matrix",
                                            "Destroy_CompCol_Matrix"}));
        EXPECT_TRUE(factorsAbsent(m));
        EXPECT_EQ(m.options.Fact, DOFACT);
        EXPECT_FALSE(m.patternChanged);
        EXPECT_EQ(m.valuesChanged, writeValue);
        EXPECT_EQ(m.AStore.nnz, 17);
        EXPECT_EQ(m.AStore.nzval, m.values.data());
        EXPECT_EQ(m.AStore.rowind, m.rowIndices.data());

        // The first call has dealt with the pattern change, so a second one must find nothing to
        // destroy and leave the view as it is.
        seam::reset();
        m.superMatrix();
        EXPECT_TRUE(seam::calls().order.empty());
        EXPECT_EQ(m.AStore.nnz, 17);
        EXPECT_EQ(m.AStore.nzval, m.values.data());
    }
}

TEST(FactorisationView, SecondFreeLUDestroysNothingAndBothResetTheMode) {
    SparseMatrix m;
    assemble(m, 3, kBase);
    solveOnce(m, kBaseRhs);
    m.samePattern(true);
    seam::reset();
    m.freeLU();
    expectDestroys(1);
    EXPECT_EQ(m.options.Fact, DOFACT);
    EXPECT_TRUE(factorsAbsent(m));
    EXPECT_FALSE(m.patternChanged);
    EXPECT_FALSE(m.valuesChanged);

    // The pattern is declared again with no factors present, so that the second freeLU() too must
    // end in DOFACT, this time without a destroy.
    m.samePattern(true);
    seam::reset();
    m.freeLU();
    expectDestroys(0);
    EXPECT_EQ(m.options.Fact, DOFACT);
}

// ---- accuracy --------------------------------------------------------------

struct RandomCase {
    const char* name;
    int n;
    // Must be at least 1, because offScale divides by it. Rows are drawn with repetition, so a
    // column may end up with fewer distinct entries.
    int offDiagonalPerColumn;
    unsigned seed;
};
void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class FactorisationAccuracy : public testing::TestWithParam<RandomCase> {};

// Each column holds a diagonal entry, an entry in row p[j] (p a permutation
// without fixed points) and a few small random ones. Whichever of the first
// two is large dominates its column, so the matrix is well conditioned; when
// it is p[j], every column must pivot away from its diagonal. Alternating the
// two makes each repeat factorisation throw out the previous pivots.
TEST_P(FactorisationAccuracy, RepeatFactorisationsRepivotAndMatchDenseReference) {
    const RandomCase& c = GetParam();
    const int n = c.n;
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> anyRow(0, n - 1);

    std::vector<int> p(n);
    std::iota(p.begin(), p.end(), 0);
    std::shuffle(p.begin(), p.end(), rng);
    // Swapping with the next element removes a fixed point without creating one. The identity on 3
    // elements becomes (1, 0, 2) at j = 0 and (2, 0, 1) at j = 2. This needs n of at least 2.
    for (int j = 0; j < n; ++j)
        if (p[j] == j) std::swap(p[j], p[(j + 1) % n]);

    std::vector<std::pair<int, int>> pattern;
    for (int j = 0; j < n; ++j) {
        pattern.emplace_back(j, j);
        pattern.emplace_back(p[j], j);
        for (int k = 0; k < c.offDiagonalPerColumn; ++k) pattern.emplace_back(anyRow(rng), j);
    }
    // The random entries of a column add up to at most 0.9 in magnitude, while the large one is at
    // least 1.5 and the small one at most 0.001. With 20 entries per column each is at most 0.045.
    const double offScale = 0.9 / c.offDiagonalPerColumn;
    auto valueAt = [&](int row, int column, bool strongOffDiagonal) {
        // A random position may coincide with the diagonal or with p[column]. The tests below then
        // give it the large or small value, so the bound on the column still holds.
        const double large = 2.0 + 0.5 * unit(rng), small = 1e-3 * unit(rng);
        if (row == column) return strongOffDiagonal ? small : large;
        if (row == p[column]) return strongOffDiagonal ? large : small;
        return offScale * unit(rng);
    };

    SparseMatrix m;
    m.resize(n);
    std::vector<int> permC, etree, previousPermR;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Even rounds put the large entry in row p[j], odd rounds on the diagonal, so each round
        // wants other pivots than the one before.
        const bool strongOffDiagonal = round % 2 == 0;
        for (const auto& [row, column] : pattern) m.set(row, column, valueAt(row, column, strongOffDiagonal));
        std::vector<double> b(n);
        for (double& x : b) x = unit(rng);

        seam::reset();
        const std::vector<double> x = solveOnce(m, b);
        // Only the first round runs before the pattern is declared. The declaration at the end of
        // the loop body puts rounds 1 to 3 on the repeat path.
        if (round == 0) {
            expectCounts(kFull);
            permC = m.perm_c;
            etree = m.etree;
        } else {
            expectCounts(kRepeat);
            EXPECT_EQ(m.perm_c, permC);
            EXPECT_EQ(m.etree, etree);
            EXPECT_NE(m.perm_r, previousPermR) << "the previous pivots should have been replaced";
        }
        previousPermR = m.perm_r;
        expectSolves(m, b, x);
        m.samePattern(true);
    }
}

const RandomCase kRandomCases[] = {
    {"Small", 8, 2, 11u},
    {"Medium", 60, 4, 12u},
    {"Large", 300, 5, 13u},
    {"DenseColumns", 30, 20, 14u},
};

INSTANTIATE_TEST_SUITE_P(Matrices, FactorisationAccuracy, testing::ValuesIn(kRandomCases),
                         [](const testing::TestParamInfo<RandomCase>& info) { return std::string(info.param.name); });

TEST(FactorisationAccuracyColumns, EveryColumnOfAPaddedRightHandSideIsSolved) {
    const int n = 5, lda = 8;
    std::vector<Entry> entries;
    // Each diagonal entry is tiny beside the one two rows further on, wrapping round. Column 4
    // holds 0.05 in row 4, 7.0 in row 1 and 0.5 in row 3, so the pivots must leave the diagonal.
    for (int i = 0; i < n; ++i) {
        entries.push_back({i, i, 0.01 * (i + 1)});
        entries.push_back({(i + 2) % n, i, 3.0 + i});
        entries.push_back({(i + 4) % n, i, 0.5});
    }
    SparseMatrix m;
    assemble(m, n, entries);
    const std::vector<double> b0 = {1.0, -2.0, 3.0, 0.5, 4.0}, b1 = {0.0, 1.0, 0.0, -1.0, 2.0};
    DenseRhs rhs(n, 2, lda);
    rhs.setColumn(0, b0);
    rhs.setColumn(1, b1);

    seam::reset();
    m.solve(rhs.get());
    // Both columns are served by one factorisation and a single dgstrs call.
    expectCounts(kFull);
    EXPECT_TRUE(rhs.paddingIntact());
    {
        SCOPED_TRACE("column 0");
        expectSolves(m, b0, rhs.column(0));
    }
    {
        SCOPED_TRACE("column 1");
        expectSolves(m, b1, rhs.column(1));
    }
}

// ---- singular matrices -----------------------------------------------------

TEST(FactorisationZeroPivot, ZeroPivotCompletesAndLeavesNonFiniteSolution) {
    SparseMatrix m;
    // The zero at (1, 1) is stored, so the pattern has a full transversal and the matrix reaches
    // SuperLU, unlike the structurally singular ones further down.
    assemble(m, 2, {{0, 0, 1.0}, {1, 1, 0.0}});
    seam::reset();
    const std::vector<double> x = solveOnce(m, {1.0, 1.0});
    expectCounts(kFull);
    EXPECT_TRUE(factorsPresent(m));
    EXPECT_FALSE(m.valuesChanged);
    EXPECT_TRUE(std::any_of(x.begin(), x.end(), [](double v) { return !std::isfinite(v); }));

    // The same factors serve until a value changes.
    seam::reset();
    solveOnce(m, {1.0, 1.0});
    expectCounts(kNoFactorisation);

    // A nonzero pivot makes the system diag(1, 2), with solution (1, 0.5); nothing of the earlier
    // non-finite result may remain.
    m.set(1, 1, 2.0);
    const std::vector<double> fixed = solveOnce(m, {1.0, 1.0});
    EXPECT_DOUBLE_EQ(fixed[0], 1.0);
    EXPECT_DOUBLE_EQ(fixed[1], 0.5);
}

struct SingularCase {
    const char* name;
    std::vector<Entry> entries;     // 3 by 3, no full transversal
    int transversalSearches;        // btf_maxtrans calls over both solves
    std::vector<Entry> completion;  // makes it nonsingular
};
void PrintTo(const SingularCase& c, std::ostream* os) { *os << c.name; }

class FactorisationSingular : public testing::TestWithParam<SingularCase> {};

// The pattern's structural rank is learnt once and kept until the pattern
// changes; fewer entries than columns rule it out without a search.
TEST_P(FactorisationSingular, PatternWithoutTransversalNeverReachesSuperLU) {
    const SingularCase& c = GetParam();
    const int n = 3;
    SparseMatrix m;
    assemble(m, n, c.entries);

    seam::reset();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt == 0 ? "first solve" : "solve again without changes");
        // Two columns with two padding rows each show that the NaN fill covers every column yet
        // stops at row n.
        DenseRhs rhs(n, 2, n + 2);
        rhs.setColumn(0, {1.0, 2.0, 3.0});
        rhs.setColumn(1, {4.0, 5.0, 6.0});
        m.solve(rhs.get());
        expectCounts({0, 0, 0, 0});
        EXPECT_TRUE(rhs.allNaN());
        EXPECT_TRUE(rhs.paddingIntact());
        EXPECT_FALSE(m.valuesChanged);
        EXPECT_TRUE(factorsAbsent(m));
    }
    // The seam is not reset between the two attempts, so this is their total: a value of 1 means
    // that the second solve relied on the rank found by the first.
    EXPECT_EQ(seam::calls().btf_maxtrans, c.transversalSearches);

    // Each case holds (0, 0) and (2, 2) and lacks (1, 1), which is what its completion adds, so
    // the diagonal becomes a full transversal.
    addAll(m, c.completion);
    const std::vector<double> b = {1.0, 2.0, 3.0};
    seam::reset();
    const std::vector<double> x = solveOnce(m, b);
    expectCounts(kFull);
    EXPECT_EQ(seam::calls().btf_maxtrans, 1) << "the completed pattern is searched afresh";
    expectSolves(m, b, x);
}

const SingularCase kSingularCases[] = {
    {"EmptyColumn", {{0, 0, 1.0}, {1, 0, 2.0}, {1, 2, 1.0}, {2, 2, 3.0}}, 1, {{1, 1, 4.0}}},
    {"EmptyRow", {{0, 0, 1.0}, {0, 1, 2.0}, {2, 1, 1.0}, {0, 2, 1.0}, {2, 2, 3.0}}, 1, {{1, 1, 4.0}}},
    {"TwoColumnsSharingOneRow", {{0, 0, 1.0}, {0, 1, 2.0}, {1, 2, 3.0}, {2, 2, 4.0}}, 1, {{1, 1, 5.0}}},
    {"FewerEntriesThanColumns", {{0, 0, 1.0}, {2, 2, 2.0}}, 0, {{1, 1, 3.0}}},
    // As many entries as columns is not too few: only the search finds that
    // column 1 is empty.
    {"AsManyEntriesAsColumnsWithAnEmptyColumn", {{0, 0, 1.0}, {1, 0, 2.0}, {2, 2, 3.0}}, 1, {{1, 1, 4.0}}},
};

INSTANTIATE_TEST_SUITE_P(Patterns, FactorisationSingular, testing::ValuesIn(kSingularCases),
                         [](const testing::TestParamInfo<SingularCase>& info) { return std::string(info.param.name); });

// ---- memory failure inside dgstrf ------------------------------------------

// Resets the forced failure even when an assertion ends the test early.
class ForcedDgstrfInfo {
public:
    explicit ForcedDgstrfInfo(int info) { seam::forcedDgstrfInfo = info; }
    ~ForcedDgstrfInfo() { seam::forcedDgstrfInfo = 0; }
    ForcedDgstrfInfo(const ForcedDgstrfInfo&) = delete;
    ForcedDgstrfInfo& operator=(const ForcedDgstrfInfo&) = delete;
};

// The parameter is true when the failure strikes a repeat factorisation and false when it strikes
// the first one.
class FactorisationMemoryFailure : public testing::TestWithParam<bool> {};

// The seam has already released L and U when dgstrf reports the failure, so
// any later destroy of the abandoned factors would be counted (and freed twice).
TEST_P(FactorisationMemoryFailure, FailedFactorisationIsForgottenAndTheNextSolveStartsAfresh) {
    const bool repeatPath = GetParam();
    seam::reset();
    {
        // The matrix lives in this inner block so that its destructor has run before the final
        // destroy counts are checked.
        SparseMatrix m;
        assemble(m, 3, kBase);
        if (repeatPath) {
            solveOnce(m, kBaseRhs);
            m.samePattern(true);
            m.add(0, 0, 1.5);
        }
        seam::reset();
        DenseRhs rhs(3);
        rhs.setColumn(0, kBaseRhs);
        {
            // SuperLU reports a zero pivot as an info from 1 to n and a failed allocation as one
            // above n, so 3 + 1 = 4 is the smallest value that means memory failure here.
            ForcedDgstrfInfo failure(m.size + 1);
            m.solve(rhs.get());
        }
        expectCounts({repeatPath ? 0 : 1, repeatPath ? 0 : 1, 1, 0});
        EXPECT_TRUE(rhs.allNaN());
        EXPECT_TRUE(factorsAbsent(m));
        EXPECT_EQ(m.options.Fact, DOFACT);
        EXPECT_FALSE(m.valuesChanged);
        // AC is still the matrix's own to destroy, once; L and U must not be destroyed again.
        EXPECT_EQ(seam::calls().destroyPermuted, 1);
        EXPECT_EQ(seam::calls().destroySuperNode, 0);
        EXPECT_EQ(seam::calls().destroyCompCol, 0);

        // Differences against a copy are used instead of a reset, so that the destroy counts keep
        // running up to the end of the test.
        const seam::Calls before = seam::calls();
        const std::vector<double> x = solveOnce(m, kBaseRhs);
        EXPECT_EQ(seam::calls().get_perm_c - before.get_perm_c, 1);
        EXPECT_EQ(seam::calls().dgstrf - before.dgstrf, 1);
        EXPECT_EQ(seam::calls().dgstrs - before.dgstrs, 1);
        EXPECT_TRUE(factorsPresent(m));
        expectSolves(m, kBaseRhs, x);
    }
    // Only the recovered factors, once each, at destruction.
    EXPECT_EQ(seam::calls().destroyPermuted, 2);
    EXPECT_EQ(seam::calls().destroySuperNode, 1);
    EXPECT_EQ(seam::calls().destroyCompCol, 1);
}

INSTANTIATE_TEST_SUITE_P(Paths, FactorisationMemoryFailure, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "RepeatPath" : "FullPath");
                         });

}  // namespace
