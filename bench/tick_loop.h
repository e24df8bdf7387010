// The Newton loop of a tick with the callbacks replaced by a C++ function:
// step for step the sequence a JVM-driven tick runs, so that the difference
// between the two is the cost of JNI, the callbacks and the record buffers.
#pragma once

#include "sparse.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" double dasum_(const int* n, const double* x, const int* incx);

namespace bench {

constexpr int maxIterations = 50;

// The residual 1-norm sums n components, so the tolerances scale with n.
// TickBench.java sets the same ones.
struct Tolerances {
    double residual, stagnation, acceptance;
};
inline Tolerances tolerances(int n) { return {1e-10 * n, 1e-15 * n, 1e-9 * n}; }

struct TickOutcome {
    int iterations;  // residual evaluations, the last one included
    bool success;
};

class TickLoop {
public:
    explicit TickLoop(int n)
        : size(n), rhs(n), stateStorage(n), workStorage(n), residual(n), tol(tolerances(n)) {
        matrix.resize(n);
        state = stateStorage.data();
        work = workStorage.data();
        workMatrix.Stype = SLU_DN;
        workMatrix.Dtype = SLU_D;
        workMatrix.Mtype = SLU_GE;
        workMatrix.nrow = n;
        workMatrix.ncol = 1;
        workMatrix.Store = &workStore;
        workStore.lda = n;
        workStore.nzval = work;
    }

    // addResidual(x, b) adds the nonlinear terms at x to b, which holds a
    // copy of rhs.
    template <typename AddResidual>
    TickOutcome tick(int maxIter, AddResidual addResidual) {
        const size_t n = static_cast<size_t>(size);
        const std::int64_t hookLimit = static_cast<std::int64_t>(maxIter) - 10;
        int one = 1;
        char noTranspose[] = "N";
        int i = 0;
        int evaluations = 0;
        double norm = 0.0;
        double previousNorm = 0.0;
        if (maxIter > 0) {
            for (;;) {
                std::copy_n(rhs.data(), n, work);
                addResidual(static_cast<const double*>(state), work);
                ++evaluations;
                std::copy_n(work, n, residual.data());
                sp_dgemv(noTranspose, 1.0, matrix.superMatrix(), state, 1, -1.0, residual.data(), 1);
                norm = dasum_(&size, residual.data(), &one);
                if (tol.residual > norm) break;
                if (tol.stagnation > std::fabs(norm - previousNorm)) break;
                matrix.solve(&workMatrix);
                std::swap(state, work);
                workStore.nzval = work;
                matrix.samePattern(true);
                if (++i == maxIter) break;
                previousNorm = norm;
            }
        }
        const bool success = !(norm > tol.acceptance) && i < hookLimit;
        return {evaluations, success};
    }

    ormelin::SparseMatrix matrix;
    int size;
    std::vector<double> rhs;
    double* state;

private:
    std::vector<double> stateStorage;
    std::vector<double> workStorage;
    std::vector<double> residual;
    double* work;
    SuperMatrix workMatrix;
    DNformat workStore;
    Tolerances tol;
};

// FNV-1a over the bytes of the state: equal only for bit-identical states.
inline std::uint64_t stateHash(const double* x, int n) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(x);
    for (size_t k = 0; k < 8 * static_cast<size_t>(n); ++k) h = (h ^ bytes[k]) * 0x100000001b3ull;
    return h;
}

}  // namespace bench
