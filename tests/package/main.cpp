// Uses the installed library through its installed headers alone: the dense
// LU of a worked example and a 3×3 sparse solve. Exits non-zero on a mismatch.
#include "dense.h"
#include "operations.h"
#include "sparse.h"
// The Solver needs a running JVM; its header must still compile here, jni.h
// coming through the package's interface.
#include "solver.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

// Row pivots twice, and the multipliers below the diagonal are exact.
void denseWorkedExample() {
    const double A[9] = {2, 5, 3, 4, 3, 6, 8, 4, 8};
    const std::vector<double> expectedLU = {8, 4, 8, 0.25, 4, 1, 0.5, 0.25, 1.75};
    const std::vector<std::uint32_t> expectedPerm = {2, 0, 1};

    ormelin::MatrixDense m(3);
    for (int i = 0; i < 9; ++i) m.data[i] = A[i];
    std::vector<double> LU(9, -1.0);
    std::vector<std::uint32_t> perm(3, 99);
    m.factorize(LU.data(), perm.data());
    expect(LU == expectedLU, "MatrixDense::factorize factors of the worked example");
    expect(perm == expectedPerm, "MatrixDense::factorize permutation of the worked example");

    std::vector<double> inPlace(A, A + 9);
    std::vector<std::uint32_t> inPlacePerm(3, 99);
    ormelin::factorizeDense(inPlace.data(), 3, inPlace.data(), inPlacePerm.data());
    expect(inPlace == expectedLU, "factorizeDense in place, factors of the worked example");
    expect(inPlacePerm == expectedPerm, "factorizeDense in place, permutation of the worked example");
}

// I + 10·P, P the cyclic shift, with x = (1, 2, 3): b_i = x_i + 10·x_(i-1).
void sparseSolve() {
    ormelin::SparseMatrix m;
    m.resize(3);
    for (int i = 0; i < 3; ++i) {
        m.add(i, i, 1.0);
        m.add((i + 1) % 3, i, 10.0);
    }

    std::vector<double> x = {31.0, 12.0, 23.0};
    DNformat store;
    store.lda = 3;
    store.nzval = x.data();
    SuperMatrix B;
    B.Stype = SLU_DN;
    B.Dtype = SLU_D;
    B.Mtype = SLU_GE;
    B.nrow = 3;
    B.ncol = 1;
    B.Store = &store;
    m.solve(&B);

    for (int i = 0; i < 3; ++i) {
        if (!(std::fabs(x[i] - (i + 1)) <= 1e-12)) {
            std::fprintf(stderr, "x[%d] = %.17g, expected %d\n", i, x[i], i + 1);
            expect(false, "SparseMatrix::solve of the 3x3 system");
        }
    }
}

}  // namespace

int main() {
    denseWorkedExample();
    sparseSolve();
    if (failures == 0) std::printf("installed package: dense LU and sparse solve as expected\n");
    return failures == 0 ? 0 : 1;
}
