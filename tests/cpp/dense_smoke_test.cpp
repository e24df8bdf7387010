/*
 * A dense matrix of size zero must construct and report size 0.
 */
#include "dense.h"
#include <gtest/gtest.h>
TEST(DenseSmoke, Builds) { ormelin::MatrixDense m(0); EXPECT_EQ(m.size, 0u); }
