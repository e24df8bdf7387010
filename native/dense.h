// Dense row-major square matrix of doubles.
#pragma once

#include <cstdint>

namespace ormelin {

class MatrixDense {
public:
    explicit MatrixDense(std::uint32_t n);
    ~MatrixDense();
    MatrixDense(const MatrixDense&) = delete;
    MatrixDense& operator=(const MatrixDense&) = delete;

    // LU with partial row pivoting of the entries, into the caller's arrays
    // (factorizeDense's form); LU may be data itself, but must not partly
    // overlap it.
    void factorize(double* LU, std::uint32_t* perm) const;

    std::uint32_t size;
    double* data;
};

}  // namespace ormelin
