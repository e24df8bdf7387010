// A real JVM inside the test process, for the tests that need a JNIEnv.
#pragma once

#include <jni.h>

namespace testjvm {

// The environment of this thread in the process's one JVM (created on first
// use, with the test classes on its class path and -Xcheck:jni).
JNIEnv* env();

// A new org.sorvik.ormelin.electricity.sim.solver.NativeMNA made by its
// protected constructor: no native solver, default callbacks. A local ref.
jobject newNativeMNA();

}  // namespace testjvm
