// Dense LU factorisation with partial row pivoting, on row-major arrays.
#pragma once

#include <cstdint>

namespace ormelin {

std::uint32_t findMaximumCoefficient(const double* p, std::uint32_t step, std::uint32_t count);
void swapRows(double* a, double* b, std::uint32_t count);
void subtractRow(double* dst, const double* src, double factor, std::uint32_t count);
// LU of the row-major n×n matrix A with partial row pivoting, in compact
// form: L's multipliers below the diagonal of LU (its unit diagonal implied),
// U on and above it, and row i of P·A = L·U is row perm[i] of A. A zero pivot
// is not detected: the rows below an exactly zero pivot become NaN from its
// column on (a zero only in the last diagonal entry is left as it is). LU may
// be A itself (factorising in place) but must not partly overlap it.
void factorizeDense(const double* A, std::uint32_t n, double* LU, std::uint32_t* perm);

}  // namespace ormelin
