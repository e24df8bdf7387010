/*
 * Creates one solver over caller-owned buffers in the embedded JVM, resizes it to 3, expects a
 * state buffer capacity of 24, and deletes it before its receiver.
 */
#include "embedded_jvm.h"
#include "solver.h"

#include <gtest/gtest.h>

#include <vector>

TEST(SolverSmoke, CreatesSizesAndDestroys) {
    JNIEnv* env = testjvm::env();
    jobject receiver = testjvm::newNativeMNA();
    std::vector<unsigned char> rhs(48), jac(64), result(1);
    auto* s = new ormelin::Solver(rhs.data(), jac.data(), 4, result.data(), env, receiver, 48, 64);
    s->resize(3);
    EXPECT_EQ(env->GetDirectBufferCapacity(s->stateBufferRef), 24);
    delete s;
    env->DeleteLocalRef(receiver);
    EXPECT_EQ(testjvm::takeException(), "");
}
