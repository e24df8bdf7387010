// Running out of memory while inserting an entry. Its own binary: replacing
// the global operator new would disturb every other test (and valgrind).
#include "sparse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

namespace {
int allocationsUntilFailure = -1;  // -1: never fail
}

// The library's allocations bind here because the binary exports it.
void* operator new(std::size_t n) {
    if (allocationsUntilFailure == 0) {
        allocationsUntilFailure = -1;
        throw std::bad_alloc();
    }
    if (allocationsUntilFailure > 0) --allocationsUntilFailure;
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

// Insertion grows both arrays before changing either, so running out of
// memory at either growth leaves the entries as they were and the matrix
// usable.
TEST(SparseInsertion, FailedInsertionLeavesTheEntriesUnchanged) {
    for (const int failingAllocation : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "allocation " << failingAllocation << " fails");
        SparseMatrix m;
        loadExample(m);
        m.rowIndices.shrink_to_fit();
        m.values.shrink_to_fit();
        ASSERT_EQ(m.values.size(), m.values.capacity());

        allocationsUntilFailure = failingAllocation;
        EXPECT_THROW(m.add(1, 1, 5.0), std::bad_alloc);
        allocationsUntilFailure = -1;
        EXPECT_EQ(m.columnStarts, (std::vector<int>{0, 1, 3, 4}));
        EXPECT_EQ(m.rowIndices, (std::vector<int>{0, 0, 2, 1}));
        EXPECT_EQ(m.values, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));

        m.add(1, 1, 5.0);
        EXPECT_EQ(m.columnStarts, (std::vector<int>{0, 1, 4, 5}));
        EXPECT_EQ(m.rowIndices, (std::vector<int>{0, 0, 1, 2, 1}));
        EXPECT_EQ(m.values, (std::vector<double>{1.0, 2.0, 5.0, 3.0, 4.0}));
    }
}

}  // namespace
