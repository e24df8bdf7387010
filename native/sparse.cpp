#include "sparse.h"

#include <btf.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <numeric>

namespace ormelin {

namespace {

// Debian's serial OpenBLAS shares the work buffers of its level-2 and level-3
// routines between callers, so solvers on different threads take turns inside
// the two SuperLU routines that call them.
std::mutex blasMutex;

}  // namespace

SparseMatrix::SparseMatrix() {
    std::memset(&options, 0, sizeof options);
    std::memset(&glu, 0, sizeof glu);
    set_default_options(&options);
    A.Stype = SLU_NC;
    A.Dtype = SLU_D;
    A.Mtype = SLU_GE;
    A.Store = &AStore;
    AC.Store = nullptr;
    L.Store = nullptr;
    U.Store = nullptr;
    patternChanged = true;
    valuesChanged = true;
    size = 0;
    rankBound = -1;
    StatInit(&stat);
}

SparseMatrix::~SparseMatrix() {
    dropFactors();
    StatFree(&stat);
}

void SparseMatrix::dropFactors() {
    options.Fact = DOFACT;
    if (AC.Store) {
        Destroy_CompCol_Permuted(&AC);
        AC.Store = nullptr;
    }
    if (L.Store) {
        Destroy_SuperNode_Matrix(&L);
        L.Store = nullptr;
    }
    if (U.Store) {
        Destroy_CompCol_Matrix(&U);
        U.Store = nullptr;
    }
}

void SparseMatrix::resize(int n) {
    if (n == size) return;
    // Every allocation comes first, columnStarts (which the view points at)
    // last: running out of memory leaves the matrix, its view and its
    // factors as they were.
    const size_t count = static_cast<size_t>(n);
    perm_c.reserve(count);
    perm_r.reserve(count);
    etree.reserve(count);
    transversal.reserve(6 * count);
    columnStarts.reserve(count + 1);
    AStore.colptr = columnStarts.data();
    size = n;
    perm_c.resize(count);
    perm_r.resize(count);
    etree.resize(count);
    transversal.resize(6 * count);
    columnStarts.resize(count + 1);
    A.nrow = n;
    A.ncol = n;
    zero();
}

void SparseMatrix::zero() {
    patternChanged = true;
    dropFactors();
    rowIndices.clear();
    values.clear();
    std::fill(columnStarts.begin(), columnStarts.end(), 0);
    for (int i = 0; i < size; ++i) {
        perm_c[i] = i;
        perm_r[i] = i;
    }
}

// ---- entries ---------------------------------------------------------------

double SparseMatrix::get(int row, int column) const {
    for (int k = columnStarts[column], end = columnStarts[column + 1]; k < end; ++k) {
        if (rowIndices[k] == row) return values[k];
        if (row < rowIndices[k]) break;
    }
    return 0.0;
}

double& SparseMatrix::ref(int row, int column) {
    int k = columnStarts[column];
    for (const int end = columnStarts[column + 1]; k < end; ++k) {
        if (rowIndices[k] == row) return values[k];
        if (row < rowIndices[k]) break;
    }
    // Absent: insert at its sorted place. Growing may move both arrays, so
    // the view is stale until the next refresh.
    patternChanged = true;
    // Grow both arrays before touching either, so that running out of memory
    // leaves the entries as they were.
    if (values.size() == values.capacity() || rowIndices.size() == rowIndices.capacity()) {
        const size_t grown = std::max<size_t>(16, 2 * values.size());
        rowIndices.reserve(grown);
        values.reserve(grown);
    }
    rowIndices.insert(rowIndices.begin() + k, row);
    values.insert(values.begin() + k, 0.0);
    for (int c = column + 1; c <= size; ++c) ++columnStarts[c];
    return values[k];
}

void SparseMatrix::set(int row, int column, double value) {
    ref(row, column) = value;
    valuesChanged = true;
}

void SparseMatrix::add(int row, int column, double value) {
    double& entry = ref(row, column);
    entry = value + entry;
    valuesChanged = true;
}

void SparseMatrix::sortRows() {
    for (int c = 0; c < size; ++c) {
        const int end = columnStarts[c + 1];
        for (int k = columnStarts[c]; k + 1 < end; ++k) {
            int m = k;
            for (int j = k + 1; j < end; ++j)
                if (rowIndices[j] < rowIndices[m]) m = j;
            if (m != k) {
                std::swap(rowIndices[k], rowIndices[m]);
                std::swap(values[k], values[m]);
            }
        }
    }
}

// ---- SuperLU view, factorisation and solve ---------------------------------

void SparseMatrix::refreshView() {
    dropFactors();
    patternChanged = false;
    AStore.nnz = static_cast<int>(values.size());
    AStore.nzval = values.data();
    AStore.rowind = rowIndices.data();
    rankBound = -1;
}

SuperMatrix* SparseMatrix::superMatrix() {
    if (patternChanged) refreshView();
    return &A;
}

void SparseMatrix::formLogicalA() {
    freeMatrices();
    refreshView();
}

void SparseMatrix::freeMatrices() {
    patternChanged = true;
    dropFactors();
}

void SparseMatrix::freeLU() { dropFactors(); }

void SparseMatrix::samePattern(bool same) {
    options.Fact = same ? SamePattern_SameRowPerm : DOFACT;
}

// SuperLU 5.3 writes outside its arrays when a pattern has no full
// transversal (an empty row or column, or columns sharing too few rows), so
// such a pattern never reaches dgstrf. The rank is kept until the pattern
// changes.
bool SparseMatrix::structurallyNonsingular() {
    if (rankBound < 0) {
        if (static_cast<long long>(values.size()) < size) {
            rankBound = static_cast<int>(values.size());  // too few entries to match every column
        } else {
            double work = 0.0;
            rankBound = btf_maxtrans(size, size, columnStarts.data(), rowIndices.data(), 0.0, &work,
                                     transversal.data(), transversal.data() + size);
        }
    }
    return rankBound == size;
}

// After dgstrf ran out of memory the factors are unfinished; on the repeat
// path L and U may still point at storage that SuperLU already released while
// enlarging it, so they are forgotten rather than destroyed.
void SparseMatrix::abandonFactors() {
    L.Store = nullptr;
    U.Store = nullptr;
    dropFactors();
}

void SparseMatrix::factorize() {
    const bool repeat = !patternChanged && options.Fact == SamePattern_SameRowPerm && L.Store && U.Store;
    if (patternChanged) refreshView();
    if (!repeat) {
        dropFactors();
        if (!structurallyNonsingular()) {
            valuesChanged = false;
            return;
        }
        get_perm_c(options.ColPerm, &A, perm_c.data());
        sp_preorder(&options, &A, perm_c.data(), etree.data(), &AC);
    }
    const int panelSize = sp_ienv(1);
    const int relax = sp_ienv(2);
    int info = 0;
    std::lock_guard<std::mutex> blas(blasMutex);
    dgstrf(&options, &AC, relax, panelSize, etree.data(), nullptr, 0, perm_c.data(), perm_r.data(), &L,
           &U, &glu, &stat, &info);
    if (info > size) abandonFactors();  // SuperLU ran out of memory
    valuesChanged = false;
}

void SparseMatrix::solve(SuperMatrix* B) {
    if (valuesChanged || !L.Store || !U.Store) factorize();
    if (!L.Store || !U.Store) {
        // No factors to solve with (structurally singular, or out of memory):
        // a NaN solution makes every convergence test fail.
        auto* store = static_cast<DNformat*>(B->Store);
        auto* x = static_cast<double*>(store->nzval);
        for (int j = 0; j < B->ncol; ++j)
            std::fill_n(x + static_cast<size_t>(j) * store->lda, B->nrow,
                        std::numeric_limits<double>::quiet_NaN());
        return;
    }
    int info = 0;
    std::lock_guard<std::mutex> blas(blasMutex);
    dgstrs(NOTRANS, &L, &U, perm_c.data(), perm_r.data(), B, &stat, &info);
}

// ---- text rendering --------------------------------------------------------

std::string SparseMatrix::printMatrix() const {
    std::string text;
    for (int i = 0; i < size; ++i) {
        for (int j = 0; j < size; ++j) fmt::format_to(std::back_inserter(text), "{:+010.3e} ", get(i, j));
        text += '\n';
    }
    // One write for the whole text, also when it is empty; a short write
    // (a full pipe) continues where it stopped, and so does a write that a
    // signal interrupted before its first byte.
    const char* p = text.data();
    size_t left = text.size();
    ssize_t written;
    do {
        written = ::write(STDERR_FILENO, p, left);
        if (written > 0) {
            p += written;
            left -= static_cast<size_t>(written);
        }
    } while ((written > 0 && left > 0) || (written < 0 && errno == EINTR));
    return text;
}

}  // namespace ormelin
