// Square sparse matrix of doubles in compressed-column form, assembled entry
// by entry, factorised and solved through SuperLU.
#pragma once

#include <slu_ddefs.h>

#include <string>
#include <vector>

namespace ormelin {

// Holds its entries in its own arrays and hands SuperLU a view of them (A),
// so it must never be copied or moved: A.Store points into the object.
class SparseMatrix {
public:
    SparseMatrix();
    ~SparseMatrix();
    SparseMatrix(const SparseMatrix&) = delete;
    SparseMatrix& operator=(const SparseMatrix&) = delete;

    // Lifecycle: zero, and a resize to another size, remove every entry and
    // drop the factors.
    void resize(int n);
    void zero();

    // Entry access. Indices lie in [0, size); nothing checks them.
    double get(int row, int column) const;
    double& ref(int row, int column);
    void set(int row, int column, double value);
    void add(int row, int column, double value);
    void sortRows();

    // The SuperLU side.
    SuperMatrix* superMatrix();
    void formLogicalA();
    void freeMatrices();
    void freeLU();
    void factorize();
    void solve(SuperMatrix* B);
    void samePattern(bool same);

    // One line per row, every cell "{:+010.3e} "; also written to stderr.
    std::string printMatrix() const;

    superlu_options_t options;
    SuperLUStat_t stat;
    int size;
    std::vector<int> columnStarts;
    std::vector<int> rowIndices;
    std::vector<double> values;
    bool patternChanged;
    bool valuesChanged;
    SuperMatrix A;
    NCformat AStore;
    SuperMatrix AC;
    SuperMatrix L;
    SuperMatrix U;
    GlobalLU_t glu;
    std::vector<int> perm_c;
    std::vector<int> perm_r;
    std::vector<int> etree;

private:
    void dropFactors();
    void refreshView();  // also drops the factors, which belong to the old view
    bool structurallyNonsingular();
    void abandonFactors();

    std::vector<int> transversal;  // btf_maxtrans scratch, sized with the matrix

    // What a full factorisation learnt of the current pattern's structural
    // rank, -1 until one asks: the rank itself, or, for a pattern with fewer
    // entries than columns, the entry count, a bound below the size that
    // already rules the pattern out. SuperLU must not see a pattern without a
    // full transversal.
    int rankBound;
};

}  // namespace ormelin
