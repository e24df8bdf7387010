// A real JVM inside the test process, for the tests that need a JNIEnv.
#pragma once

#include <jni.h>

namespace testjvm {

// The environment of this thread in the process's one JVM (created on first
// use, with the given classes on its class path and, for the tests,
// -Xcheck:jni). Built with ORMELIN_JVM_CLASSES, ORMELIN_LIBRARY_DIR and
// ORMELIN_JVM_CHECK_JNI defined.
JNIEnv* env();

// A new org.sorvik.ormelin.electricity.sim.solver.NativeMNA made by its
// protected constructor: no native solver, default callbacks. A local ref.
jobject newNativeMNA();

}  // namespace testjvm
