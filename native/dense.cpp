#include "dense.h"

#include "operations.h"

#include <cstddef>

namespace ormelin {

// The element count is formed in size_t, so orders above 65535 do not wrap.
MatrixDense::MatrixDense(std::uint32_t n) : size(n), data(new double[static_cast<std::size_t>(n) * n]) {}

MatrixDense::~MatrixDense() { delete[] data; }

void MatrixDense::factorize(double* LU, std::uint32_t* perm) const { factorizeDense(data, size, LU, perm); }

}  // namespace ormelin
