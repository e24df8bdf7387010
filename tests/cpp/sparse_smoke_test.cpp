/*
 * Solves a small sparse system in place through SuperLU and checks the counted calls.
 */
#include "sparse.h"
#include "superlu_seam.h"

#include <gtest/gtest.h>

TEST(SparseSmoke, SolvesTwoByTwo) {
    seam::reset();
    {
        ormelin::SparseMatrix m;
        m.resize(2);
        m.add(0, 0, 2.0);
        m.add(1, 1, 4.0);
        m.add(0, 1, 1.0);
        double b[2] = {3.0, 4.0};
        SuperMatrix B;
        DNformat store{2, b};
        B.Stype = SLU_DN; B.Dtype = SLU_D; B.Mtype = SLU_GE; B.nrow = 2; B.ncol = 1; B.Store = &store;
        m.solve(&B);
        // Row 1 gives 4y = 4, then row 0 gives 2x + 1 = 3.
        EXPECT_DOUBLE_EQ(b[0], 1.0);
        EXPECT_DOUBLE_EQ(b[1], 1.0);
        EXPECT_EQ(seam::calls().dgstrf, 1);
    }
    // Read after m's scope ends, so calls from its destructor count too.
    EXPECT_EQ(seam::calls().statFree, 1);
}
