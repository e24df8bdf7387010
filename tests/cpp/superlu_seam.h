// Counts the library's calls into the real SuperLU and BTF (see
// superlu_seam.cpp).
#pragma once

#include <string>
#include <vector>

namespace seam {

struct Calls {
    int get_perm_c = 0;
    int sp_preorder = 0;
    int dgstrf = 0;
    int dgstrs = 0;
    int destroyPermuted = 0;   // Destroy_CompCol_Permuted (AC)
    int destroySuperNode = 0;  // Destroy_SuperNode_Matrix (L)
    int destroyCompCol = 0;    // Destroy_CompCol_Matrix (U)
    int statFree = 0;
    int btf_maxtrans = 0;      // the structural-rank search
    std::vector<std::string> order;  // every counted call by name, in call order
};

Calls& calls();
void reset();

// When set, dgstrf runs, releases the factors it made and reports this info,
// as SuperLU does after a failed factor allocation (0: SuperLU's own info).
extern int forcedDgstrfInfo;

}  // namespace seam
