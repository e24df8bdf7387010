// Construction, resize, zero and destruction of SparseMatrix, and the order in
// which the factors are released.
#include "sparse.h"
#include "rhs_column.h"
#include "superlu_seam.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

using ormelin::SparseMatrix;
using Strings = std::vector<std::string>;

// Names as the seam logs them when a factorised matrix lets go of its factors: AC first, then L,
// then U. The tests compare the whole call log with this list, so an extra, missing or reordered
// call fails them.
const Strings kDropOrder = {"Destroy_CompCol_Permuted", "Destroy_SuperNode_Matrix", "Destroy_CompCol_Matrix"};

// Serves as the identity permutation; n = 0 gives an empty vector, which the resize to 0 relies
// on.
std::vector<int> iota(int n) {
    std::vector<int> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// I + 10·P with P the cyclic shift: nonsingular, and every column's largest
// entry lies below the diagonal, so the row pivots are not the identity.
void assembleCyclic(SparseMatrix& m, int n) {
    // Sizing must come first, since the entries are added into an already sized matrix. For n = 3
    // the rows become (1, 0, 10), (10, 1, 0) and (0, 10, 1).
    m.resize(n);
    for (int i = 0; i < n; ++i) {
        m.add(i, i, 1.0);
        m.add((i + 1) % n, i, 10.0);
    }
}

bool hasFactors(const SparseMatrix& m) { return m.AC.Store && m.L.Store && m.U.Store; }
// Not the negation of hasFactors: with only some of the three stores set both return false, so a
// partial release is caught by either check.
bool hasNoFactors(const SparseMatrix& m) { return !m.AC.Store && !m.L.Store && !m.U.Store; }

class SparseLifecycle : public ::testing::Test {
protected:
    // The call log is one static object shared by the whole test binary, so calls left by an
    // earlier test would otherwise be counted here.
    void SetUp() override { seam::reset(); }
};

TEST_F(SparseLifecycle, NewMatrixIsUnsizedWithDefaultOptionsAndNoFactors) {
    // Held by pointer so that the destructor can be run inside the test and its calls inspected
    // afterwards.
    auto m = std::make_unique<SparseMatrix>();
    EXPECT_EQ(m->size, 0);
    EXPECT_TRUE(m->columnStarts.empty());
    EXPECT_TRUE(m->rowIndices.empty());
    EXPECT_TRUE(m->values.empty());
    EXPECT_TRUE(m->perm_c.empty());
    EXPECT_TRUE(m->perm_r.empty());
    EXPECT_TRUE(m->etree.empty());
    EXPECT_TRUE(m->patternChanged);
    EXPECT_TRUE(m->valuesChanged);
    EXPECT_TRUE(hasNoFactors(*m));

    EXPECT_EQ(m->A.Stype, SLU_NC);
    EXPECT_EQ(m->A.Dtype, SLU_D);
    EXPECT_EQ(m->A.Mtype, SLU_GE);
    // Store is the address of a member of the same object, so a bytewise copy of a matrix would
    // still refer to the original's AStore.
    EXPECT_EQ(m->A.Store, &m->AStore);

    const superlu_options_t& o = m->options;
    EXPECT_EQ(o.Fact, DOFACT);
    EXPECT_EQ(o.Equil, YES);
    EXPECT_EQ(o.ColPerm, COLAMD);
    EXPECT_EQ(o.Trans, NOTRANS);
    EXPECT_EQ(o.IterRefine, NOREFINE);
    EXPECT_EQ(o.DiagPivotThresh, 1.0);
    EXPECT_EQ(o.SymmetricMode, NO);
    EXPECT_EQ(o.PivotGrowth, NO);
    EXPECT_EQ(o.ConditionNumber, NO);
    EXPECT_EQ(o.PrintStat, YES);
    // Fields the defaults do not set stay zero.
    EXPECT_EQ(o.RowPerm, NOROWPERM);
    EXPECT_EQ(o.ILU_DropRule, 0);
    EXPECT_EQ(o.ILU_DropTol, 0.0);
    EXPECT_EQ(o.ILU_FillFactor, 0.0);
    EXPECT_EQ(o.ReplaceTinyPivot, NO);
    EXPECT_EQ(o.SymPattern, NO);

    m.reset();
    EXPECT_EQ(seam::calls().order, Strings{"StatFree"});
}

TEST_F(SparseLifecycle, ResizeToZeroAndZeroOnANewMatrixTouchNoArray) {
    SparseMatrix m;
    m.resize(0);
    EXPECT_EQ(m.size, 0);
    EXPECT_TRUE(m.columnStarts.empty());
    EXPECT_TRUE(m.perm_c.empty());

    m.samePattern(true);
    // The flag starts out true, so it is cleared by hand; otherwise the check after zero() would
    // pass even if zero() did nothing.
    m.patternChanged = false;
    m.zero();
    EXPECT_EQ(m.options.Fact, DOFACT);
    EXPECT_TRUE(m.patternChanged);
    // Capacity is checked rather than emptiness, because a vector that was filled and then cleared
    // is empty too but keeps its allocation.
    EXPECT_EQ(m.columnStarts.capacity(), 0u);
    EXPECT_EQ(m.rowIndices.capacity(), 0u);
    EXPECT_EQ(m.perm_c.capacity(), 0u);
    EXPECT_TRUE(seam::calls().order.empty());
}

TEST_F(SparseLifecycle, FirstResizeGivesAnEmptyMatrixOfThatSize) {
    SparseMatrix m;
    m.resize(3);
    EXPECT_EQ(m.size, 3);
    // Column j occupies the entries from columnStarts[j] up to columnStarts[j + 1], so n columns
    // need n + 1 offsets, and equal neighbours mean an empty column.
    EXPECT_EQ(m.columnStarts, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(m.perm_c, iota(3));
    EXPECT_EQ(m.perm_r, iota(3));
    EXPECT_EQ(m.etree, (std::vector<int>{0, 0, 0}));
    EXPECT_TRUE(m.rowIndices.empty());
    EXPECT_TRUE(m.values.empty());
    EXPECT_EQ(m.A.nrow, 3);
    EXPECT_EQ(m.A.ncol, 3);
    // The SuperLU header holds a raw pointer into the vector, so it has to follow whenever
    // resizing moves the vector's storage.
    EXPECT_EQ(m.AStore.colptr, m.columnStarts.data());
    EXPECT_TRUE(m.patternChanged);
    EXPECT_TRUE(m.valuesChanged);
    EXPECT_TRUE(hasNoFactors(m));
}

TEST_F(SparseLifecycle, AnAssembledMatrixSolvesItsSystem) {
    SparseMatrix m;
    assembleCyclic(m, 3);
    // x = (1, 2, 3): b_i = x_i + 10 x_{i-1}.
    RhsColumn b({31.0, 12.0, 23.0});
    // The index wraps, so b_0 = 1 + 10·3 = 31, b_1 = 2 + 10·1 = 12 and b_2 = 3 + 10·2 = 23. The
    // solution replaces the right-hand side in place, and no factorize() call is needed
    // beforehand.
    m.solve(&b.B);
    EXPECT_NEAR(b.x[0], 1.0, 1e-12);
    EXPECT_NEAR(b.x[1], 2.0, 1e-12);
    EXPECT_NEAR(b.x[2], 3.0, 1e-12);
    EXPECT_EQ(seam::calls().dgstrf, 1);
    EXPECT_EQ(seam::calls().dgstrs, 1);
    EXPECT_TRUE(hasFactors(m));
}

// Resizing to another size starts over: no entries, no factors, identity
// permutations; etree keeps what fits and valuesChanged is not touched.
TEST_F(SparseLifecycle, ResizeToAnotherSizeRemovesEntriesAndFactors) {
    struct Case {
        int from, to;
    };
    for (const Case c : {Case{3, 5}, Case{5, 2}, Case{3, 0}}) {
        // Both values are tried because a single one could not tell an untouched flag from one
        // that resize() sets to that value.
        for (const bool valuesChanged : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << ", valuesChanged " << valuesChanged);
            SparseMatrix m;
            assembleCyclic(m, c.from);
            m.factorize();
            // Moves Fact away from DOFACT, so that finding DOFACT after the resize proves it was
            // put back.
            m.samePattern(true);
            ASSERT_TRUE(hasFactors(m));
            // Without a real row exchange here, the later identity check on perm_r would prove
            // nothing.
            ASSERT_NE(m.perm_r, iota(c.from));
            std::vector<int> etree = iota(c.from);
            // Recognisable markers in place of the computed tree. From {100, 101, 102}, growing 3
            // to 5 must give {100, 101, 102, 0, 0}; shrinking 5 to 2 must leave {100, 101}.
            for (int& e : etree) e += 100;
            m.etree = etree;
            m.valuesChanged = valuesChanged;

            seam::reset();
            m.resize(c.to);

            EXPECT_EQ(seam::calls().order, kDropOrder);
            EXPECT_TRUE(hasNoFactors(m));
            EXPECT_EQ(m.options.Fact, DOFACT);
            EXPECT_EQ(m.size, c.to);
            // Going from 3 to 0 leaves the single offset {0}, unlike a new matrix resized to 0,
            // whose columnStarts stays empty.
            EXPECT_EQ(m.columnStarts, std::vector<int>(static_cast<size_t>(c.to) + 1, 0));
            EXPECT_TRUE(m.rowIndices.empty());
            EXPECT_TRUE(m.values.empty());
            EXPECT_EQ(m.perm_c, iota(c.to));
            EXPECT_EQ(m.perm_r, iota(c.to));
            etree.resize(static_cast<size_t>(c.to), 0);
            EXPECT_EQ(m.etree, etree);
            EXPECT_EQ(m.A.nrow, c.to);
            EXPECT_EQ(m.A.ncol, c.to);
            EXPECT_EQ(m.AStore.colptr, m.columnStarts.data());
            EXPECT_TRUE(m.patternChanged);
            EXPECT_EQ(m.valuesChanged, valuesChanged);
        }
    }
}

TEST_F(SparseLifecycle, ResizeToTheSameSizeKeepsEverything) {
    for (const bool insertedSinceFactorising : {false, true}) {
        SCOPED_TRACE(testing::Message() << "inserted since factorising " << insertedSinceFactorising);
        SparseMatrix m;
        assembleCyclic(m, 3);
        m.factorize();
        m.samePattern(true);
        // Column 0 holds rows 0 and 1 only, so asking for a reference to (2, 0) inserts an entry.
        // The factors stay in place, and valuesChanged is still expected to be false below.
        if (insertedSinceFactorising) m.ref(2, 0);
        const std::vector<int> columnStarts = m.columnStarts, rowIndices = m.rowIndices;
        const std::vector<double> values = m.values;
        const std::vector<int> perm_c = m.perm_c, perm_r = m.perm_r, etree = m.etree;
        // Comparing the addresses later shows that the factors were kept, not destroyed and
        // rebuilt.
        void* const stores[] = {m.AC.Store, m.L.Store, m.U.Store};
        const bool patternChanged = m.patternChanged;

        seam::reset();
        m.resize(3);

        EXPECT_TRUE(seam::calls().order.empty());
        EXPECT_EQ(m.columnStarts, columnStarts);
        EXPECT_EQ(m.rowIndices, rowIndices);
        EXPECT_EQ(m.values, values);
        EXPECT_EQ(m.perm_c, perm_c);
        EXPECT_EQ(m.perm_r, perm_r);
        EXPECT_EQ(m.etree, etree);
        EXPECT_EQ(m.AC.Store, stores[0]);
        EXPECT_EQ(m.L.Store, stores[1]);
        EXPECT_EQ(m.U.Store, stores[2]);
        EXPECT_EQ(m.options.Fact, SamePattern_SameRowPerm);
        EXPECT_EQ(m.patternChanged, patternChanged);
        EXPECT_FALSE(m.valuesChanged);
    }
}

TEST_F(SparseLifecycle, ZeroRemovesThePatternAndDropsTheFactors) {
    SparseMatrix m;
    assembleCyclic(m, 3);
    m.factorize();
    m.samePattern(true);
    // Starting from false shows that zero() raises patternChanged but leaves valuesChanged as it
    // was.
    ASSERT_FALSE(m.valuesChanged);
    ASSERT_NE(m.perm_r, iota(3));
    const std::vector<int> etree = m.etree;
    const size_t capacity = m.values.capacity();

    seam::reset();
    m.zero();

    EXPECT_EQ(seam::calls().order, kDropOrder);
    EXPECT_TRUE(hasNoFactors(m));
    EXPECT_EQ(m.options.Fact, DOFACT);
    EXPECT_TRUE(m.patternChanged);
    EXPECT_FALSE(m.valuesChanged);
    EXPECT_EQ(m.size, 3);
    EXPECT_EQ(m.columnStarts, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_TRUE(m.rowIndices.empty());
    EXPECT_TRUE(m.values.empty());
    // The entries are cleared without giving up their allocation, so a later assembly can fill the
    // same memory.
    EXPECT_EQ(m.values.capacity(), capacity);
    EXPECT_EQ(m.perm_c, iota(3));
    EXPECT_EQ(m.perm_r, iota(3));
    // Unlike the two permutations, which return to the identity, etree keeps its old contents.
    EXPECT_EQ(m.etree, etree);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(m.get(r, c), 0.0) << r << "," << c;

    // The old pattern is gone: writing a zero into a formerly stored position
    // inserts it again.
    m.add(0, 0, 0.0);
    // One entry in column 0 moves every later offset up by one, while columns 1 and 2 stay empty.
    EXPECT_EQ(m.columnStarts, (std::vector<int>{0, 1, 1, 1}));
    EXPECT_EQ(m.rowIndices, (std::vector<int>{0}));

    seam::reset();
    m.zero();
    m.zero();
    EXPECT_TRUE(seam::calls().order.empty()) << "no factors were left to destroy";
}

TEST_F(SparseLifecycle, ReassemblingAfterZeroReusesTheEntryStorage) {
    SparseMatrix m;
    assembleCyclic(m, 4);
    // Raw addresses reveal a reallocation that comparing contents would miss. Both assemblies
    // store 8 entries, two in each of 4 columns, so the kept capacity is enough.
    const int* rows = m.rowIndices.data();
    const double* values = m.values.data();
    m.zero();
    for (int i = 0; i < 4; ++i) {
        // The off-diagonal entry goes in before the diagonal one, the reverse of the first
        // assembly, so reuse does not hinge on the insertion order.
        m.add((i + 1) % 4, i, 2.0);
        m.add(i, i, 3.0);
    }
    EXPECT_EQ(m.rowIndices.data(), rows);
    EXPECT_EQ(m.values.data(), values);
}

TEST_F(SparseLifecycle, DestroyingAFactorisedMatrixDropsTheFactorsBeforeTheStatistics) {
    auto m = std::make_unique<SparseMatrix>();
    assembleCyclic(*m, 3);
    m->factorize();
    ASSERT_TRUE(hasFactors(*m));
    // Discards the factorisation calls so that the log covers the destructor alone.
    seam::reset();
    m.reset();
    Strings expected = kDropOrder;
    expected.push_back("StatFree");
    EXPECT_EQ(seam::calls().order, expected);
}

// Only Fact is ever written after construction, whatever path the matrix
// takes through factorising, reuse, zeroing and resizing.
TEST_F(SparseLifecycle, OnlyFactOfTheOptionsEverChanges) {
    SparseMatrix m;
    superlu_options_t initial;
    // Copied as raw bytes, since plain assignment need not preserve padding and the final memcmp
    // compares padding too.
    std::memcpy(&initial, &m.options, sizeof initial);

    assembleCyclic(m, 4);
    RhsColumn b1({1.0, 2.0, 3.0, 4.0});
    m.solve(&b1.B);
    m.samePattern(true);
    // (0, 0) is already stored, so only its value changes, from 1 to 2, and the pattern stays the
    // same.
    m.add(0, 0, 1.0);
    RhsColumn b2({1.0, 2.0, 3.0, 4.0});
    m.solve(&b2.B);  // refactorised over the kept pattern
    ASSERT_EQ(seam::calls().dgstrf, 2);
    // Two factorisations but one column ordering: the second solve reused the ordering found by
    // the first.
    ASSERT_EQ(seam::calls().get_perm_c, 1);
    m.zero();
    m.resize(6);

    superlu_options_t now;
    std::memcpy(&now, &m.options, sizeof now);
    // Evens out the one field that may differ, so any other changed byte makes the comparison
    // fail.
    now.Fact = initial.Fact;
    EXPECT_EQ(std::memcmp(&now, &initial, sizeof now), 0);
}

}  // namespace
