// The JNI exports of org.sorvik.ormelin.electricity.sim.solver.NativeMNA.
// Each resolves the handle and forwards to one Solver member; C++ exceptions
// become Java exceptions here and never cross into the virtual machine.
#include "solver.h"

#include <jni.h>

#include <memory>
#include <new>
#include <stdexcept>

using ormelin::Solver;

namespace {

void throwJava(JNIEnv* env, const char* className, const char* message) {
    if (env->ExceptionCheck()) return;  // keep the exception that is already on its way
    if (jclass cls = env->FindClass(className)) env->ThrowNew(cls, message);
}

template <typename Result, typename Body>
Result guarded(JNIEnv* env, Result failed, Body body) noexcept {
    try {
        return body();
    } catch (const ormelin::JavaExceptionPending&) {
        throwJava(env, "java/lang/IllegalStateException", "a JNI call failed");  // unless one is pending
    } catch (const std::bad_alloc&) {
        throwJava(env, "java/lang/OutOfMemoryError", "out of native memory");
    } catch (const ormelin::RecordRejected& e) {
        throwJava(env, "java/lang/IndexOutOfBoundsException", e.what());
    } catch (const std::invalid_argument& e) {
        throwJava(env, "java/lang/IllegalArgumentException", e.what());
    } catch (const std::exception& e) {
        throwJava(env, "java/lang/IllegalStateException", e.what());
    } catch (...) {
        throwJava(env, "java/lang/IllegalStateException", "unknown native failure");
    }
    return failed;
}

template <typename Body>
void guarded(JNIEnv* env, Body body) noexcept {
    guarded(env, 0, [&] {
        body();
        return 0;
    });
}

// The solver behind a handle, set to make its JNI calls through the
// environment of this call: the thread may differ from the previous call's.
Solver& solver(JNIEnv* env, jlong handle) {
    if (handle == 0) throw std::invalid_argument("handle 0 is no solver");
    Solver& s = *reinterpret_cast<Solver*>(handle);
    s.env = env;
    return s;
}

// A direct buffer's address and byte capacity; anything else is refused.
void* directBuffer(JNIEnv* env, jobject buffer, const char* name, jlong* bytes) {
    void* address = buffer ? env->GetDirectBufferAddress(buffer) : nullptr;
    if (!address) throw std::invalid_argument(std::string(name) + " is not a direct buffer");
    *bytes = env->GetDirectBufferCapacity(buffer);
    if (*bytes < 0) throw std::invalid_argument(std::string(name) + " has no known capacity");
    return address;
}

}  // namespace

#define ORMELIN_EXPORT(type, name) JNIEXPORT type JNICALL Java_org_sorvik_ormelin_electricity_sim_solver_NativeMNA_##name

extern "C" {

ORMELIN_EXPORT(jlong, allocateNativeObject)(JNIEnv* env, jobject receiver, jobject rhsBuffer, jobject jacobianBuffer, jint rhsCapacity,
      jobject resultBuffer) {
    return guarded(env, jlong(0), [&] {
        jlong rhsBytes, jacobianBytes, resultBytes;
        void* rhs = directBuffer(env, rhsBuffer, "rhsBuffer", &rhsBytes);
        void* jacobian = directBuffer(env, jacobianBuffer, "jacobianBuffer", &jacobianBytes);
        void* result = directBuffer(env, resultBuffer, "resultBuffer", &resultBytes);
        if (resultBytes < 1) throw std::invalid_argument("resultBuffer has no room for the result byte");
        auto s = std::make_unique<Solver>(rhs, jacobian, rhsCapacity, result, env, receiver, rhsBytes, jacobianBytes);
        s->keepBuffers(rhsBuffer, jacobianBuffer, resultBuffer);
        return reinterpret_cast<jlong>(s.release());
    });
}

ORMELIN_EXPORT(void, deallocateNativeObject)(JNIEnv* env, jobject, jlong handle) {
    guarded(env, [&] {
        if (handle == 0) return;
        Solver& s = solver(env, handle);
        s.requireIdle("deallocateNativeObject");
        delete &s;
    });
}

ORMELIN_EXPORT(void, setStateSize)(JNIEnv* env, jobject, jlong handle, jint n) {
    guarded(env, [&] { solver(env, handle).resize(n); });
}

ORMELIN_EXPORT(void, zeroState)(JNIEnv* env, jobject, jlong handle) {
    guarded(env, [&] { solver(env, handle).zeroState(); });
}

ORMELIN_EXPORT(void, zeroRHS)(JNIEnv* env, jobject, jlong handle) {
    guarded(env, [&] { solver(env, handle).zeroRHS(); });
}

ORMELIN_EXPORT(void, zeroJacobian)(JNIEnv* env, jobject, jlong handle) {
    guarded(env, [&] { solver(env, handle).zeroJacobian(); });
}

ORMELIN_EXPORT(void, setPrecision)(JNIEnv* env, jobject, jlong handle, jdouble residualTolerance, jdouble stagnationTolerance,
     jdouble acceptanceTolerance) {
    guarded(env, [&] { solver(env, handle).setPrecision(residualTolerance, stagnationTolerance, acceptanceTolerance); });
}

ORMELIN_EXPORT(void, finishJacobianWrite)(JNIEnv* env, jobject, jlong handle, jint count) {
    guarded(env, [&] { solver(env, handle).finishJacobianWrite(count); });
}

ORMELIN_EXPORT(void, processJacobianBuffer)(JNIEnv* env, jobject, jlong handle, jint count) {
    guarded(env, [&] { solver(env, handle).processJacobianBuffer(count); });
}

ORMELIN_EXPORT(void, processRHSBuffer)(JNIEnv* env, jobject, jlong handle) {
    guarded(env, [&] { solver(env, handle).processRHSBuffer(); });
}

ORMELIN_EXPORT(jobject, singleTick)(JNIEnv* env, jobject receiver, jlong handle, jint maxIter, jint jacobianCount) {
    return guarded(env, jobject(nullptr), [&] { return solver(env, handle).singleTick(maxIter, receiver, jacobianCount); });
}

}  // extern "C"
