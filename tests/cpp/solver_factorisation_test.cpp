// The tick tells its matrix after every solve that the pattern is unchanged,
// so that new values on that pattern are refactorised over the kept column
// ordering and row pivots: the reuse that a tick relies on for its speed.
#include "embedded_jvm.h"
#include "solver.h"
#include "solver_test_support.h"
#include "superlu_seam.h"

#include <gtest/gtest.h>

namespace {

using ormelin::Solver;
using solvertest::putJacobian;
using solvertest::putRhs;

class SolverFactorisation : public solvertest::JniTest {};

double element(jobject buffer, JNIEnv* env, int i) {
    return static_cast<const double*>(env->GetDirectBufferAddress(buffer))[i];
}

TEST_F(SolverFactorisation, NewValuesOnTheSolvedPatternAreRefactorisedOverItsOrderingAndPivots) {
    unsigned char jacobian[16 * 4];
    unsigned char rhs[12 * 3];
    unsigned char flag[1] = {0};
    // J = [[4, 1], [1, 3]], b = (5, 4): x = (1, 1).
    putJacobian(jacobian, 0, 0, 0, 4.0);
    putJacobian(jacobian, 1, 0, 1, 1.0);
    putJacobian(jacobian, 2, 1, 0, 1.0);
    putJacobian(jacobian, 3, 1, 1, 3.0);
    putRhs(rhs, 0, 0, 5.0);
    putRhs(rhs, 1, 1, 4.0);
    putRhs(rhs, 2, -1, 0.0);
    jobject receiver = testjvm::newNativeMNA();
    Solver s(rhs, jacobian, 3, flag, env, receiver, sizeof rhs, sizeof jacobian);
    s.resize(2);

    seam::reset();
    jobject state = s.singleTick(20, receiver, 4);
    ASSERT_EQ(flag[0], 1);
    EXPECT_EQ(element(state, env, 0), 1.0);
    EXPECT_EQ(element(state, env, 1), 1.0);
    EXPECT_EQ(seam::calls().get_perm_c, 1);
    EXPECT_EQ(seam::calls().dgstrf, 1);

    // The next tick adds 1 on the diagonal, where entries already are, and
    // keeps b: J = [[5, 1], [1, 4]], x = (16/19, 15/19).
    putJacobian(jacobian, 0, 0, 0, 1.0);
    putJacobian(jacobian, 1, 1, 1, 1.0);
    putRhs(rhs, 0, -1, 0.0);
    seam::reset();
    state = s.singleTick(20, receiver, 2);
    ASSERT_EQ(flag[0], 1);
    EXPECT_NEAR(element(state, env, 0), 16.0 / 19.0, 1e-15);
    EXPECT_NEAR(element(state, env, 1), 15.0 / 19.0, 1e-15);
    EXPECT_EQ(seam::calls().dgstrf, 1);
    EXPECT_EQ(seam::calls().get_perm_c, 0) << "the column ordering was computed again";
    EXPECT_EQ(seam::calls().sp_preorder, 0) << "the elimination tree was computed again";
    EXPECT_EQ(seam::calls().destroySuperNode, 0) << "the factors were dropped";
}

}  // namespace
