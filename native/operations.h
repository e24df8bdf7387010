// Dense LU factorisation with partial row pivoting, on row-major arrays.
#pragma once

#include <cstdint>

namespace ormelin {

std::uint32_t findMaximumCoefficient(const double* p, std::uint32_t step, std::uint32_t count);
void swapRows(double* a, double* b, std::uint32_t count);
void subtractRow(double* dst, const double* src, double factor, std::uint32_t count);
void factorizeDense(const double* A, std::uint32_t n, double* LU, std::uint32_t* perm);

}  // namespace ormelin
