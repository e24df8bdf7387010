// Running out of memory while inserting an entry or resizing. Its own binary:
// replacing the global operator new would disturb every other test (and
// valgrind).
#include "rhs_column.h"
#include "sparse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace {
int allocationsUntilFailure = -1;  // -1: never fail
long allocationsMade = 0;
}  // namespace

// The library's allocations bind here because the binary exports it.
void* operator new(std::size_t n) {
    if (allocationsUntilFailure == 0) {
        allocationsUntilFailure = -1;
        throw std::bad_alloc();
    }
    if (allocationsUntilFailure > 0) --allocationsUntilFailure;
    ++allocationsMade;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Paired with the malloc above; GCC cannot see that pairing once it inlines
// these into callers of the default new expression.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using ormelin::SparseMatrix;

// (0,0)=1, (0,1)=2, (2,1)=3, (1,2)=4, its arrays filled in directly.
void loadExample(SparseMatrix& m) {
    m.resize(3);
    m.columnStarts.assign({0, 1, 3, 4});
    m.rowIndices = {0, 0, 2, 1};
    m.values = {1.0, 2.0, 3.0, 4.0};
}

// The view SuperLU gets must describe the arrays as they are now.
void expectViewOfTheArrays(SparseMatrix& m) {
    const auto* store = static_cast<const NCformat*>(m.superMatrix()->Store);
    EXPECT_EQ(store->nnz, static_cast<int>(m.values.size()));
    EXPECT_EQ(store->nzval, m.values.data());
    EXPECT_EQ(store->rowind, m.rowIndices.data());
    EXPECT_EQ(store->colptr, m.columnStarts.data());
}

// Insertion grows both arrays before changing either, so running out of
// memory at either growth leaves the entries as they were and the matrix
// usable. The first growth may already have moved one array, so a view that
// was current before must be refreshed before SuperLU sees it again.
TEST(SparseInsertion, FailedInsertionLeavesTheEntriesAndASoundView) {
    for (const int failingAllocation : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "allocation " << failingAllocation << " fails");
        SparseMatrix m;
        loadExample(m);
        m.rowIndices.shrink_to_fit();
        m.values.shrink_to_fit();
        ASSERT_EQ(m.values.size(), m.values.capacity());
        m.superMatrix();
        ASSERT_FALSE(m.patternChanged);

        allocationsUntilFailure = failingAllocation;
        EXPECT_THROW(m.add(1, 1, 5.0), std::bad_alloc);
        allocationsUntilFailure = -1;
        EXPECT_EQ(m.columnStarts, (std::vector<int>{0, 1, 3, 4}));
        EXPECT_EQ(m.rowIndices, (std::vector<int>{0, 0, 2, 1}));
        EXPECT_EQ(m.values, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
        expectViewOfTheArrays(m);

        m.add(1, 1, 5.0);
        EXPECT_EQ(m.columnStarts, (std::vector<int>{0, 1, 4, 5}));
        EXPECT_EQ(m.rowIndices, (std::vector<int>{0, 0, 1, 2, 1}));
        EXPECT_EQ(m.values, (std::vector<double>{1.0, 2.0, 5.0, 3.0, 4.0}));
        expectViewOfTheArrays(m);
    }
}

std::vector<double> solve(SparseMatrix& m, std::vector<double> b) {
    RhsColumn rhs(std::move(b));
    m.solve(&rhs.B);
    return rhs.x;
}

void loadFactorisedExample(SparseMatrix& m) {
    loadExample(m);
    m.factorize();
    ASSERT_TRUE(m.AC.Store && m.L.Store && m.U.Store);
}

// A resize that runs out of memory, at whichever of its allocations, leaves
// the size, the entries, the view and the factors as they were, and the
// matrix keeps solving; the next resize that can allocate succeeds.
TEST(SparseResize, FailedResizeLeavesTheMatrixItsViewAndItsFactors) {
    const int larger = 40;
    long allocations = 0;
    {
        SparseMatrix m;
        loadFactorisedExample(m);
        const long before = allocationsMade;
        m.resize(larger);
        allocations = allocationsMade - before;
    }
    ASSERT_GT(allocations, 0);

    for (long failing = 0; failing < allocations; ++failing) {
        SCOPED_TRACE(testing::Message() << "allocation " << failing << " of " << allocations << " fails");
        SparseMatrix m;
        loadFactorisedExample(m);
        void* const stores[] = {m.AC.Store, m.L.Store, m.U.Store};

        allocationsUntilFailure = static_cast<int>(failing);
        EXPECT_THROW(m.resize(larger), std::bad_alloc);
        allocationsUntilFailure = -1;

        EXPECT_EQ(m.size, 3);
        EXPECT_EQ(m.A.nrow, 3);
        EXPECT_EQ(m.A.ncol, 3);
        EXPECT_EQ(m.columnStarts, (std::vector<int>{0, 1, 3, 4}));
        EXPECT_EQ(m.rowIndices, (std::vector<int>{0, 0, 2, 1}));
        EXPECT_EQ(m.values, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
        EXPECT_EQ(m.AStore.colptr, m.columnStarts.data());
        EXPECT_EQ(m.AC.Store, stores[0]);
        EXPECT_EQ(m.L.Store, stores[1]);
        EXPECT_EQ(m.U.Store, stores[2]);
        // Solving with or resizing a torn matrix would write out of bounds.
        ASSERT_FALSE(HasFailure());
        const std::vector<double> x = solve(m, {5.0, 12.0, 6.0});  // m·(1, 2, 3)
        EXPECT_NEAR(x[0], 1.0, 1e-12);
        EXPECT_NEAR(x[1], 2.0, 1e-12);
        EXPECT_NEAR(x[2], 3.0, 1e-12);

        m.resize(larger);
        EXPECT_EQ(m.size, larger);
        EXPECT_EQ(m.columnStarts, std::vector<int>(larger + 1, 0));
        EXPECT_EQ(m.AStore.colptr, m.columnStarts.data());
        EXPECT_TRUE(!m.AC.Store && !m.L.Store && !m.U.Store);
        EXPECT_TRUE(m.values.empty());
        for (int i = 0; i < larger; ++i) m.add(i, i, 2.0);
        EXPECT_EQ(solve(m, std::vector<double>(larger, 1.0)), std::vector<double>(larger, 0.5));
    }
}

}  // namespace
