// SparseMatrix against a dense model, one program of operations per input.
// After every operation the storage must equal the model's bit for bit (the
// model performs the same additions in the same order), the compressed-column
// invariants and the flag, mode and factor rules must hold, and every solve
// must be right: all NaN for a pattern without a full transversal, and a small
// backward error whenever the numbers that the factors belong to are finite
// and well conditioned. The model knows which numbers those are: a write
// through ref changes the matrix without marking it, so a solve that follows
// must still use the old factors.
#include "fuzz_input.h"
#include "sparse.h"

#include <slu_ddefs.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace {

using ormelin::SparseMatrix;
using ormelin::fuzz::ByteReader;

// Mostly small sizes, where every value is checked cheaply; now and then a
// larger one, for more supernodes and more varied orderings.
constexpr int kSmallSizes = 13, kLargeSizes = 20;

int decodeSize(ByteReader& in) {
    const std::uint8_t tag = in.take<std::uint8_t>();
    return tag < 224 ? tag % kSmallSizes : kSmallSizes + tag % kLargeSizes;
}
constexpr int kMaxOperations = 48;

struct Context {
    int step = -1;
    const char* operation = "construction";
    int size = 0;
} context;

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* format, ...) {
    std::fprintf(stderr, "sparse matrix, step %d (%s), n %d: ", context.step, context.operation, context.size);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::abort();
}

// The checks are hot, and their branches tell the fuzzer nothing about the
// library, so they are kept out of its coverage and comparison tracing.
#ifdef __clang__
#define UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define UNTRACED
#endif

// SuperLU is not instrumented, so the fuzzer cannot tell its paths apart by
// coverage; these counters show it the outcomes of each factorisation and
// solve instead. In builds without libFuzzer they are plain bytes.
enum Outcome { kPath, kRepivot, kSupernodes, kFill, kRankDeficit, kSolveKind, kOutcomes };
#ifdef __clang__
__attribute__((section("__libfuzzer_extra_counters")))
#endif
std::uint8_t outcomes[kOutcomes * 16];

void note(Outcome what, int bucket) {
    std::uint8_t& counter = outcomes[what * 16 + std::clamp(bucket, 0, 15)];
    counter = static_cast<std::uint8_t>(counter + 1);
}

// Bitwise, except that NaNs are equal whatever their payloads: an addition of
// two NaNs may keep either payload depending on how the compiler ordered its
// operands.
bool sameValue(double x, double y) {
    return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
}

// Small integers give exact sums, ties between pivot candidates and exact
// cancellation; the palette reaches signed zeros, the ends of the range and
// the non-finite values; the rest is any double at all.
double decodeValue(ByteReader& in) {
    static const double palette[] = {0.0,
                                     -0.0,
                                     0.5,
                                     -0.25,
                                     0.1,
                                     1e-300,
                                     -1e300,
                                     std::numeric_limits<double>::denorm_min(),
                                     std::numeric_limits<double>::min(),
                                     std::numeric_limits<double>::max(),
                                     1e-9,
                                     -1e9,
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN(),
                                     3.0};
    const std::uint8_t tag = in.take<std::uint8_t>();
    if (tag < 160) return static_cast<double>(static_cast<int>(tag % 17) - 8);
    if (tag < 240) return palette[tag % 16];
    return in.take<double>();
}

// ---- the dense model -------------------------------------------------------

enum class Path { None, StructurallySingular, Full, Repeat };

struct Model {
    int n = 0;
    bool sized = false;  // resized to a new size at least once
    std::vector<char> present;  // column-major, n * n
    std::vector<double> value;
    std::size_t entries = 0;
    bool patternChanged = true;
    bool valuesChanged = true;
    fact_t fact = DOFACT;
    bool factors = false;
    std::vector<int> permC, permR, etree;
    std::vector<double> factored;  // the numbers the present factors belong to
    double growth = 0.0;           // their reciprocal pivot growth

    std::size_t at(int row, int column) const { return static_cast<std::size_t>(column) * n + row; }

    void drop() {
        fact = DOFACT;
        factors = false;
    }

    void clear() {
        patternChanged = true;
        drop();
        std::fill(present.begin(), present.end(), 0);
        entries = 0;
        std::fill(value.begin(), value.end(), 0.0);
        std::iota(permC.begin(), permC.end(), 0);
        std::iota(permR.begin(), permR.end(), 0);
    }

    void resize(int size) {
        if (size == n) return;
        n = size;
        sized = true;
        present.assign(static_cast<std::size_t>(n) * n, 0);
        value.assign(static_cast<std::size_t>(n) * n, 0.0);
        permC.resize(n);
        permR.resize(n);
        etree.resize(n);
        clear();
    }

    double& ref(int row, int column) {
        const std::size_t k = at(row, column);
        if (!present[k]) {
            present[k] = 1;
            ++entries;
            value[k] = 0.0;
            patternChanged = true;
        }
        return value[k];
    }

    // Storage position of a present entry: entries before its column, then
    // the smaller rows of its own column.
    UNTRACED std::size_t position(int row, int column) const {
        std::size_t p = 0;
        for (std::size_t k = 0; k < at(row, column); ++k) p += present[k] != 0;
        return p;
    }

    // Size of a maximum matching between columns and rows of the pattern.
    UNTRACED int structuralRank() const {
        std::vector<int> rowMatch(n, -1);
        int rank = 0;
        for (int c = 0; c < n; ++c) {
            std::vector<char> seen(n, 0);
            if (augment(c, rowMatch, seen)) ++rank;
        }
        return rank;
    }

    UNTRACED bool augment(int column, std::vector<int>& rowMatch, std::vector<char>& seen) const {
        for (int r = 0; r < n; ++r) {
            if (!present[at(r, column)] || seen[r]) continue;
            seen[r] = 1;
            if (rowMatch[r] < 0 || augment(rowMatch[r], rowMatch, seen)) {
                rowMatch[r] = column;
                return true;
            }
        }
        return false;
    }

    // What a factorisation does to the model; the caller checks the rest.
    Path factorize() {
        const bool repeat = !patternChanged && fact == SamePattern_SameRowPerm && factors;
        if (patternChanged) {
            drop();
            patternChanged = false;
        }
        valuesChanged = false;
        if (!repeat) {
            drop();
            if (structuralRank() < n) return Path::StructurallySingular;
            factors = true;
        }
        factored = value;
        return repeat ? Path::Repeat : Path::Full;
    }
};

// ---- reference analysis in long double -------------------------------------

// The condition and the exact solutions of the matrix that the factors belong
// to, when that matrix is worth judging a solve against: finite, of a scale
// at which double arithmetic neither overflows nor loses digits to underflow,
// and well conditioned in the 1-norm.
struct Reference {
    bool judged = false;
    std::vector<long double> inverse;  // column-major
    long double norm = 0;              // infinity norm

    Reference() = default;
    UNTRACED Reference(const std::vector<double>& a, int n) {
        // [A | I], row by row, for Gauss-Jordan elimination with partial pivoting.
        const int w = 2 * n;
        std::vector<long double> m(static_cast<std::size_t>(n) * w, 0.0L);
        auto cell = [&](int i, int j) -> long double& { return m[static_cast<std::size_t>(i) * w + j]; };
        std::vector<long double> rowSums(n, 0.0L);
        long double largest = 0, norm1 = 0;
        for (int j = 0; j < n; ++j) {
            long double columnSum = 0;
            for (int i = 0; i < n; ++i) {
                const double v = a[static_cast<std::size_t>(j) * n + i];
                if (!std::isfinite(v)) return;
                cell(i, j) = v;
                largest = std::max<long double>(largest, std::fabs(v));
                columnSum += std::fabs(v);
                rowSums[i] += std::fabs(v);
            }
            norm1 = std::max(norm1, columnSum);
        }
        if (largest < 1e-200L || largest > 1e250L) return;
        norm = *std::max_element(rowSums.begin(), rowSums.end());
        for (int i = 0; i < n; ++i) cell(i, n + i) = 1.0L;

        for (int k = 0; k < n; ++k) {
            int p = k;
            for (int i = k + 1; i < n; ++i)
                if (std::fabs(cell(i, k)) > std::fabs(cell(p, k))) p = i;
            if (cell(p, k) == 0.0L) return;
            if (p != k)
                for (int j = 0; j < w; ++j) std::swap(cell(k, j), cell(p, j));
            const long double pivot = cell(k, k);
            for (int j = 0; j < w; ++j) cell(k, j) /= pivot;
            for (int i = 0; i < n; ++i) {
                if (i == k || cell(i, k) == 0.0L) continue;
                const long double f = cell(i, k);
                for (int j = 0; j < w; ++j) cell(i, j) -= f * cell(k, j);
            }
        }
        inverse.assign(static_cast<std::size_t>(n) * n, 0.0L);
        long double inverseNorm1 = 0;
        for (int j = 0; j < n; ++j) {
            long double column = 0;
            for (int i = 0; i < n; ++i) {
                inverse[static_cast<std::size_t>(j) * n + i] = cell(i, n + j);
                column += std::fabs(cell(i, n + j));
            }
            inverseNorm1 = std::max(inverseNorm1, column);
        }
        judged = 1.0L / (norm1 * inverseNorm1) > 1e-8L;
    }
};

// ---- the program -----------------------------------------------------------

class Program {
public:
    Program() { checkAll(); }

    void run(ByteReader& in);

private:
    SparseMatrix m;
    Model model;
    Reference reference;  // of the numbers the factors belong to, made on demand
    bool referenceCurrent = false;

    const Reference& factoredReference() {
        if (!referenceCurrent) reference = Reference(model.factored, model.n);
        referenceCurrent = true;
        return reference;
    }

    void resize(int n);
    void add(int row, int column, double v);
    void set(int row, int column, double v);
    void ref(ByteReader& in);
    void sortRows(std::uint8_t how);
    void factorize();
    void solve(ByteReader& in);
    void afterFactorisation(Path path);
    UNTRACED void judgeSolutions(const Reference& reference, const std::vector<double>& rhs,
                                 const std::vector<double>& solutions, int columns, int lda) const;

    UNTRACED void checkAll(bool entriesWritten = true) const;
    UNTRACED void checkStorage(bool entriesWritten) const;
    UNTRACED void checkModeAndFactors() const;
    UNTRACED void checkView() const;
    UNTRACED void checkPermutations() const;
};

void Program::resize(int n) {
    model.resize(n);
    m.resize(n);
    context.size = n;
}

void Program::add(int row, int column, double v) {
    double& cell = model.ref(row, column);
    cell = v + cell;
    model.valuesChanged = true;
    m.add(row, column, v);
}

void Program::set(int row, int column, double v) {
    model.ref(row, column) = v;
    model.valuesChanged = true;
    m.set(row, column, v);
}

void Program::ref(ByteReader& in) {
    const int row = in.take<std::uint8_t>() % model.n, column = in.take<std::uint8_t>() % model.n;
    const bool write = in.take<std::uint8_t>() & 1;
    const double v = write ? decodeValue(in) : 0.0;
    double& expected = model.ref(row, column);
    double& actual = m.ref(row, column);
    if (!sameValue(actual, expected)) fail("ref(%d, %d) reads %a, model %a", row, column, actual, expected);
    const std::size_t p = model.position(row, column);
    if (p >= m.values.size() || &actual != &m.values[p])
        fail("ref(%d, %d) does not refer to the entry at storage position %zu", row, column, p);
    if (write) {
        expected = v;
        actual = v;
    }
}

// Scrambles every column the same way first, when asked, so that the sort has
// work to do; its rows are distinct, so there is one right result.
void Program::sortRows(std::uint8_t how) {
    if (how & 1) {
        for (int c = 0; c < model.n; ++c) {
            const int begin = m.columnStarts[c], end = m.columnStarts[c + 1], length = end - begin;
            if (length < 2) continue;
            const int shift = (how >> 2) % length;
            auto rows = m.rowIndices.begin() + begin;
            auto values = m.values.begin() + begin;
            std::rotate(rows, rows + shift, rows + length);
            std::rotate(values, values + shift, values + length);
            if (how & 2) {
                std::reverse(rows, rows + length);
                std::reverse(values, values + length);
            }
        }
    }
    m.sortRows();
}

void Program::factorize() {
    const Path path = model.factorize();
    m.factorize();
    afterFactorisation(path);
}

UNTRACED bool isPermutation(const std::vector<int>& p, int n) {
    if (static_cast<int>(p.size()) != n) return false;
    std::vector<char> seen(n, 0);
    for (int v : p) {
        if (v < 0 || v >= n || seen[v]) return false;
        seen[v] = 1;
    }
    return true;
}

// The smallest magnitude on U's diagonal, which the supernodes of L hold.
UNTRACED double smallestPivot(const SuperMatrix& L) {
    const auto* store = static_cast<const SCformat*>(L.Store);
    const auto* values = static_cast<const double*>(store->nzval);
    double smallest = std::numeric_limits<double>::infinity();
    for (int s = 0; s <= store->nsuper; ++s) {
        const int first = store->sup_to_col[s];
        for (int j = first; j < store->sup_to_col[s + 1]; ++j) {
            const double pivot = std::fabs(values[store->nzval_colptr[j] + (j - first)]);
            smallest = std::isnan(pivot) ? 0.0 : std::min(smallest, pivot);
        }
    }
    return smallest;
}

void Program::afterFactorisation(Path path) {
    const int n = model.n;
    note(kPath, static_cast<int>(path));
    if (path == Path::StructurallySingular) {
        // sp_preorder and dgstrf would have left AC, L and U behind.
        note(kRankDeficit, n - model.structuralRank());
        if (m.AC.Store || m.L.Store || m.U.Store)
            fail("pattern of structural rank %d reached SuperLU", model.structuralRank());
        return;
    }
    if (!m.L.Store || !m.U.Store || !m.AC.Store) fail("structurally nonsingular pattern left no factors");
    if (!isPermutation(m.perm_r, n)) fail("perm_r is not a permutation");
    if (path == Path::Full) {
        if (!isPermutation(m.perm_c, n)) fail("perm_c is not a permutation");
        // sp_preorder postorders the tree: every parent comes after its children.
        for (int j = 0; j < n; ++j)
            if (m.etree[j] <= j || m.etree[j] > n) fail("etree[%d] = %d is no postordered parent", j, m.etree[j]);
        model.permC = m.perm_c;
        model.etree = m.etree;
    } else {
        // The repeat path kept perm_c and etree, which checkAll compares with
        // the model's.
        note(kRepivot, m.perm_r != model.permR);
    }
    model.permR = m.perm_r;
    model.growth = dPivotGrowth(n, &m.A, m.perm_c.data(), &m.L, &m.U);
    const auto* l = static_cast<const SCformat*>(m.L.Store);
    const auto* u = static_cast<const NCformat*>(m.U.Store);
    note(kSupernodes, l->nsuper + 1);
    note(kFill, (l->nnz + u->nnz) / (2 * n));

    referenceCurrent = false;
    if (smallestPivot(m.L) == 0.0 && factoredReference().judged) fail("zero pivot in a well-conditioned matrix");
}

void Program::solve(ByteReader& in) {
    const int n = model.n;
    const std::uint8_t shape = in.take<std::uint8_t>();
    const int columns = 1 + (shape & 1);
    static const int kPadding[] = {0, 1, 3};
    const int lda = n + kPadding[(shape >> 1) % 3];
    const double sentinel = -12345.6875;
    std::vector<double> data(static_cast<std::size_t>(lda) * columns, sentinel);
    for (int j = 0; j < columns; ++j)
        for (int i = 0; i < n; ++i) data[static_cast<std::size_t>(j) * lda + i] = decodeValue(in);
    const std::vector<double> rhs = data;

    DNformat store;
    store.lda = lda;
    store.nzval = data.data();
    SuperMatrix B;
    B.Stype = SLU_DN;
    B.Dtype = SLU_D;
    B.Mtype = SLU_GE;
    B.nrow = n;
    B.ncol = columns;
    B.Store = &store;

    const Path path = model.valuesChanged || !model.factors ? model.factorize() : Path::None;
    m.solve(&B);
    if (path != Path::None) afterFactorisation(path);

    for (int j = 0; j < columns; ++j)
        for (int i = n; i < lda; ++i)
            if (!sameValue(data[static_cast<std::size_t>(j) * lda + i], sentinel))
                fail("solve wrote into the padding of column %d", j);

    if (!model.factors) {
        note(kSolveKind, 0);
        for (int j = 0; j < columns; ++j)
            for (int i = 0; i < n; ++i)
                if (!std::isnan(data[static_cast<std::size_t>(j) * lda + i]))
                    fail("no factors, yet x[%d] of column %d is %a, not NaN", i, j,
                         data[static_cast<std::size_t>(j) * lda + i]);
        return;
    }

    const Reference& reference = factoredReference();
    note(kSolveKind, 1 + reference.judged);
    if (reference.judged) judgeSolutions(reference, rhs, data, columns, lda);
}

UNTRACED void Program::judgeSolutions(const Reference& reference, const std::vector<double>& rhs,
                                      const std::vector<double>& solutions, int columns, int lda) const {
    const int n = model.n;
    const long double eps = std::numeric_limits<double>::epsilon();
    // Partial pivoting bounds |L| by 1, so the backward error of the computed
    // solution grows with n and with the pivot growth max|U| / max|A| alone.
    const long double bound = (1e3L * n + 30.0L * n * n * n) * eps / model.growth;
    for (int j = 0; j < columns; ++j) {
        const double* b = rhs.data() + static_cast<std::size_t>(j) * lda;
        const double* x = solutions.data() + static_cast<std::size_t>(j) * lda;
        long double bNorm = 0, exactNorm = 0, xNorm = 0, residual = 0;
        bool finite = true;
        for (int i = 0; i < n; ++i) {
            finite = finite && std::isfinite(b[i]);
            bNorm = std::max<long double>(bNorm, std::fabs(b[i]));
        }
        if (!finite || bNorm > 1e250L) continue;
        for (int i = 0; i < n; ++i) {
            long double exact = 0;
            for (int k = 0; k < n; ++k) exact += reference.inverse[static_cast<std::size_t>(k) * n + i] * b[k];
            exactNorm = std::max(exactNorm, std::fabs(exact));
        }
        if (bNorm != 0 && (exactNorm < 1e-200L || exactNorm > 1e250L)) continue;

        for (int i = 0; i < n; ++i) {
            if (!std::isfinite(x[i]))
                fail("well-conditioned matrix, yet x[%d] of column %d is %a", i, j, x[i]);
            xNorm = std::max<long double>(xNorm, std::fabs(x[i]));
        }
        for (int i = 0; i < n; ++i) {
            long double r = b[i];
            for (int k = 0; k < n; ++k) r -= static_cast<long double>(model.factored[model.at(i, k)]) * x[k];
            residual = std::max(residual, std::fabs(r));
        }
        const long double scale = reference.norm * xNorm + bNorm;
        if (residual > bound * scale)
            fail("column %d: backward error %Lg exceeds %Lg (pivot growth %g)", j, residual / scale, bound,
                 1.0 / model.growth);
    }
}

// ---- checks after every step -----------------------------------------------

void Program::checkAll(bool entriesWritten) const {
    if (m.size != model.n) fail("size %d", m.size);
    if (m.patternChanged != model.patternChanged) fail("patternChanged is %d", m.patternChanged);
    if (m.valuesChanged != model.valuesChanged) fail("valuesChanged is %d", m.valuesChanged);
    checkStorage(entriesWritten);
    checkModeAndFactors();
    checkView();
    checkPermutations();
}

void Program::checkStorage(bool entriesWritten) const {
    const int n = model.n;
    const std::vector<int>& starts = m.columnStarts;
    if (starts.size() != (model.sized ? static_cast<std::size_t>(n) + 1 : 0))
        fail("columnStarts has %zu elements", starts.size());
    if (m.rowIndices.size() != m.values.size())
        fail("%zu row indices for %zu values", m.rowIndices.size(), m.values.size());
    if (!model.sized) {
        if (!m.values.empty()) fail("entries in an unsized matrix");
        return;
    }
    if (starts[0] != 0) fail("columnStarts[0] is %d", starts[0]);
    for (int c = 0; c < n; ++c)
        if (starts[c + 1] < starts[c]) fail("columnStarts decreases at %d", c + 1);
    if (static_cast<std::size_t>(starts[n]) != m.values.size())
        fail("columnStarts ends at %d for %zu entries", starts[n], m.values.size());
    if (m.values.size() != model.entries)
        fail("%zu entries stored, model has %zu", m.values.size(), model.entries);

    for (int c = 0; c < n; ++c) {
        for (int p = starts[c]; p < starts[c + 1]; ++p) {
            const int r = m.rowIndices[p];
            if (r < 0 || r >= n) fail("row index %d in column %d", r, c);
            if (p > starts[c] && r <= m.rowIndices[p - 1]) fail("rows of column %d not strictly ascending", c);
            if (!model.present[model.at(r, c)]) fail("(%d, %d) is stored, model has no such entry", r, c);
            if (!sameValue(m.values[p], model.value[model.at(r, c)]))
                fail("(%d, %d) holds %a, model %a", r, c, m.values[p], model.value[model.at(r, c)]);
        }
    }
    // get reads nothing but the storage just compared, so every position is
    // looked up only after operations that write entries.
    if (!entriesWritten) return;
    const double zero = 0.0;
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < n; ++r) {
            const double got = m.get(r, c);
            const double want = model.present[model.at(r, c)] ? model.value[model.at(r, c)] : zero;
            if (!sameValue(got, want)) fail("get(%d, %d) is %a, model %a", r, c, got, want);
        }
}

void Program::checkModeAndFactors() const {
    if (m.options.Fact != model.fact) fail("Fact is %d, model %d", m.options.Fact, model.fact);
    // Nothing but Fact may ever change in the options.
    superlu_options_t defaults;
    std::memset(&defaults, 0, sizeof defaults);
    set_default_options(&defaults);
    const auto* a = reinterpret_cast<const unsigned char*>(&m.options);
    const auto* b = reinterpret_cast<const unsigned char*>(&defaults);
    const std::size_t factAt = offsetof(superlu_options_t, Fact), factEnd = factAt + sizeof(fact_t);
    if (std::memcmp(a, b, factAt) != 0 || std::memcmp(a + factEnd, b + factEnd, sizeof defaults - factEnd) != 0)
        fail("options other than Fact changed");

    const bool ac = m.AC.Store, l = m.L.Store, u = m.U.Store;
    if (ac != model.factors || l != model.factors || u != model.factors)
        fail("factors AC %d, L %d, U %d, model %d", ac, l, u, model.factors);
    if (model.factors && (m.L.nrow != model.n || m.U.ncol != model.n))
        fail("factors are %d by %d", m.L.nrow, m.U.ncol);
}

// While the pattern stands the view must describe the matrix's own arrays,
// and the column-permuted view must share them.
void Program::checkView() const {
    if (m.A.Store != &m.AStore || m.A.Stype != SLU_NC || m.A.Dtype != SLU_D || m.A.Mtype != SLU_GE)
        fail("A is not an NC view of AStore");
    if (!model.sized) return;
    if (m.A.nrow != model.n || m.A.ncol != model.n) fail("A is %d by %d", m.A.nrow, m.A.ncol);
    if (m.AStore.colptr != m.columnStarts.data()) fail("colptr does not point at columnStarts");
    if (model.patternChanged) return;
    if (static_cast<std::size_t>(m.AStore.nnz) != m.values.size() || m.AStore.nzval != m.values.data() ||
        m.AStore.rowind != m.rowIndices.data())
        fail("stale view: nnz %d for %zu entries", m.AStore.nnz, m.values.size());
    if (m.AC.Store) {
        const auto* permuted = static_cast<const NCPformat*>(m.AC.Store);
        if (permuted->nzval != m.values.data() || permuted->rowind != m.rowIndices.data())
            fail("AC does not share the matrix's arrays");
    }
}

void Program::checkPermutations() const {
    if (m.perm_c != model.permC) fail("perm_c differs from the model");
    if (m.perm_r != model.permR) fail("perm_r differs from the model");
    if (m.etree != model.etree) fail("etree differs from the model");
}

// ---- decoding --------------------------------------------------------------

enum Operation : std::uint8_t {
    kResize,
    kZero,
    kAdd,
    kSet,
    kRef,
    kAddDiagonal,
    kAddColumn,
    kScatter,
    kSortRows,
    kFactorize,
    kSolve,
    kSameTrue,
    kSameFalse,
    kFreeLU,
    kFormLogicalA,
    kFreeMatrices,
    kSuperMatrix,
};

// Weighted towards assembly and solves; one byte picks the operation.
constexpr Operation kSchedule[32] = {
    kResize,  kZero,     kAdd,       kAdd,       kAdd,       kAdd,    kAdd,          kAdd,
    kAdd,     kSet,      kSet,       kSet,       kRef,       kRef,    kAddDiagonal,  kAddColumn,
    kScatter, kSortRows, kFactorize, kFactorize, kSolve,     kSolve,  kSolve,        kSolve,
    kSolve,   kSameTrue, kSameTrue,  kSameTrue,  kSameFalse, kFreeLU, kFormLogicalA, kSuperMatrix,
};

const char* name(Operation op) {
    static const char* const names[] = {
        "resize",       "zero",         "add",     "set",      "ref",
        "add diagonal", "add column",   "scatter", "sortRows", "factorize",
        "solve",        "samePattern(true)",       "samePattern(false)",
        "freeLU",       "formLogicalA", "freeMatrices",        "superMatrix",
    };
    static_assert(sizeof names / sizeof names[0] == kSuperMatrix + 1, "a name for every operation");
    return names[op];
}

void Program::run(ByteReader& in) {
    context.operation = "first resize";
    resize(decodeSize(in));
    checkAll();
    for (int step = 0; step < kMaxOperations && !in.empty(); ++step) {
        const std::uint8_t tag = in.take<std::uint8_t>();
        // The top bit turns the rarely scheduled freeMatrices into a peer of
        // freeLU.
        Operation op = kSchedule[tag % 32];
        if (op == kFreeLU && (tag & 0x80)) op = kFreeMatrices;
        context.step = step;
        context.operation = name(op);
        const int n = model.n;
        // Entry access, the view and the factorisation need a sized matrix.
        const bool needsSize = op != kResize && op != kZero && op != kSameTrue && op != kSameFalse &&
                               op != kFreeLU && op != kFreeMatrices;
        if (needsSize && n == 0) continue;
        switch (op) {
            case kResize: resize(decodeSize(in)); break;
            case kZero:
                model.clear();
                m.zero();
                break;
            case kAdd:
            case kSet: {
                const int row = in.take<std::uint8_t>() % n, column = in.take<std::uint8_t>() % n;
                const double v = decodeValue(in);
                op == kAdd ? add(row, column, v) : set(row, column, v);
                break;
            }
            case kRef: ref(in); break;
            case kAddDiagonal: {
                const double v = decodeValue(in);
                for (int i = 0; i < n; ++i) add(i, i, v);
                break;
            }
            case kAddColumn: {
                // A whole column of the pattern at once, so that larger
                // matrices fill up within the operation budget.
                const int column = in.take<std::uint8_t>() % n;
                const std::uint32_t rows = in.take<std::uint32_t>();
                const double v = decodeValue(in);
                for (int i = 0; i < n; ++i)
                    if (rows >> (i % 32) & 1) add(i, column, v);
                break;
            }
            case kScatter: {
                // Many entries from one small seed: random sparse patterns
                // with small integer values, mostly for the larger sizes.
                std::uint32_t state = in.take<std::uint32_t>();
                const int count = 1 + in.take<std::uint8_t>() % (3 * n);
                for (int t = 0; t < count; ++t) {
                    state = state * 1664525u + 1013904223u;
                    add(static_cast<int>((state >> 8) % n), static_cast<int>((state >> 16) % n),
                        static_cast<double>(static_cast<int>(state >> 27) - 16));
                }
                break;
            }
            case kSortRows: sortRows(in.take<std::uint8_t>()); break;
            case kFactorize: factorize(); break;
            case kSolve: solve(in); break;
            case kSameTrue:
            case kSameFalse:
                model.fact = op == kSameTrue ? SamePattern_SameRowPerm : DOFACT;
                m.samePattern(op == kSameTrue);
                break;
            case kFreeLU:
                model.drop();
                m.freeLU();
                break;
            case kFreeMatrices:
                model.patternChanged = true;
                model.drop();
                m.freeMatrices();
                break;
            case kFormLogicalA:
                model.drop();
                model.patternChanged = false;
                m.formLogicalA();
                break;
            case kSuperMatrix:
                if (model.patternChanged) {
                    model.drop();
                    model.patternChanged = false;
                }
                if (m.superMatrix() != &m.A) fail("superMatrix does not return A");
                break;
        }
        checkAll(op == kResize || op == kZero || op == kAdd || op == kSet || op == kRef || op == kAddDiagonal ||
                 op == kAddColumn || op == kScatter || op == kSortRows);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    context = Context{};
    ByteReader in(data, size);
    Program program;
    program.run(in);
    return 0;
}
