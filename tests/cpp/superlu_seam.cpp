// Interposes the SuperLU entry points that the library calls, and BTF's
// transversal search. The test binary exports these definitions, so the
// library binds to them before libsuperlu and libbtf; each counts the call and
// forwards to the real one through RTLD_NEXT.
#include "superlu_seam.h"

#include <suitesparse/btf.h>
#include <slu_ddefs.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace seam {

int forcedDgstrfInfo = 0;

Calls& calls() {
    static Calls c;
    return c;
}

void reset() { calls() = Calls{}; }

template <typename F>
F real(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        std::fprintf(stderr, "seam: %s not found\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

}  // namespace seam

#define SEAM_COUNT(field, name)      \
    ++seam::calls().field;           \
    seam::calls().order.push_back(name)

extern "C" {

void get_perm_c(int ispec, SuperMatrix* A, int* perm_c) {
    SEAM_COUNT(get_perm_c, "get_perm_c");
    static auto f = seam::real<void (*)(int, SuperMatrix*, int*)>("get_perm_c");
    f(ispec, A, perm_c);
}

void sp_preorder(superlu_options_t* options, SuperMatrix* A, int* perm_c, int* etree, SuperMatrix* AC) {
    SEAM_COUNT(sp_preorder, "sp_preorder");
    static auto f = seam::real<void (*)(superlu_options_t*, SuperMatrix*, int*, int*, SuperMatrix*)>("sp_preorder");
    f(options, A, perm_c, etree, AC);
}

void dgstrf(superlu_options_t* options, SuperMatrix* A, int relax, int panel_size, int* etree, void* work,
            int lwork, int* perm_c, int* perm_r, SuperMatrix* L, SuperMatrix* U, GlobalLU_t* glu,
            SuperLUStat_t* stat, int* info) {
    SEAM_COUNT(dgstrf, "dgstrf");
    static auto f = seam::real<void (*)(superlu_options_t*, SuperMatrix*, int, int, int*, void*, int, int*, int*,
                                        SuperMatrix*, SuperMatrix*, GlobalLU_t*, SuperLUStat_t*, int*)>("dgstrf");
    f(options, A, relax, panel_size, etree, work, lwork, perm_c, perm_r, L, U, glu, stat, info);
    if (seam::forcedDgstrfInfo) {
        // Release the factors behind the caller's back, as a failed expansion
        // of the factor storage does, and leave their stores dangling: the
        // caller must forget them, not destroy them again.
        static auto destroyL = seam::real<void (*)(SuperMatrix*)>("Destroy_SuperNode_Matrix");
        static auto destroyU = seam::real<void (*)(SuperMatrix*)>("Destroy_CompCol_Matrix");
        if (L->Store) destroyL(L);
        if (U->Store) destroyU(U);
        *info = seam::forcedDgstrfInfo;
    }
}

void dgstrs(trans_t trans, SuperMatrix* L, SuperMatrix* U, int* perm_c, int* perm_r, SuperMatrix* B,
            SuperLUStat_t* stat, int* info) {
    SEAM_COUNT(dgstrs, "dgstrs");
    static auto f = seam::real<void (*)(trans_t, SuperMatrix*, SuperMatrix*, int*, int*, SuperMatrix*,
                                        SuperLUStat_t*, int*)>("dgstrs");
    f(trans, L, U, perm_c, perm_r, B, stat, info);
}

void Destroy_CompCol_Permuted(SuperMatrix* A) {
    SEAM_COUNT(destroyPermuted, "Destroy_CompCol_Permuted");
    static auto f = seam::real<void (*)(SuperMatrix*)>("Destroy_CompCol_Permuted");
    f(A);
}

void Destroy_SuperNode_Matrix(SuperMatrix* A) {
    SEAM_COUNT(destroySuperNode, "Destroy_SuperNode_Matrix");
    static auto f = seam::real<void (*)(SuperMatrix*)>("Destroy_SuperNode_Matrix");
    f(A);
}

void Destroy_CompCol_Matrix(SuperMatrix* A) {
    SEAM_COUNT(destroyCompCol, "Destroy_CompCol_Matrix");
    static auto f = seam::real<void (*)(SuperMatrix*)>("Destroy_CompCol_Matrix");
    f(A);
}

void StatFree(SuperLUStat_t* stat) {
    SEAM_COUNT(statFree, "StatFree");
    static auto f = seam::real<void (*)(SuperLUStat_t*)>("StatFree");
    f(stat);
}

int btf_maxtrans(int nrow, int ncol, int* Ap, int* Ai, double maxwork, double* work, int* Match, int* Work) {
    SEAM_COUNT(btf_maxtrans, "btf_maxtrans");
    static auto f = seam::real<int (*)(int, int, int*, int*, double, double*, int*, int*)>("btf_maxtrans");
    return f(nrow, ncol, Ap, Ai, maxwork, work, Match, Work);
}

}  // extern "C"
