// One dense right-hand-side column viewed as a SuperLU matrix, solved in place.
#pragma once

#include <slu_ddefs.h>

#include <utility>
#include <vector>

struct RhsColumn {
    std::vector<double> x;
    DNformat store;
    SuperMatrix B;
    explicit RhsColumn(std::vector<double> values) : x(std::move(values)) {
        store.lda = static_cast<int>(x.size());
        store.nzval = x.data();
        B.Stype = SLU_DN;
        B.Dtype = SLU_D;
        B.Mtype = SLU_GE;
        B.nrow = static_cast<int>(x.size());
        B.ncol = 1;
        B.Store = &store;
    }
    RhsColumn(const RhsColumn&) = delete;
    RhsColumn& operator=(const RhsColumn&) = delete;
};
