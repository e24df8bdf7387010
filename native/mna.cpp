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

// If FindClass fails it returns null and leaves its own exception pending, so Java still sees a
// failure.
void throwJava(JNIEnv* env, const char* className, const char* message) {
    if (env->ExceptionCheck()) return;  // keep the exception that is already on its way
    if (jclass cls = env->FindClass(className)) env->ThrowNew(cls, message);
}

// Runs body and turns whatever it throws into a pending Java exception. The specific handlers must
// stay ahead of std::exception, which would otherwise catch bad_alloc and invalid_argument and
// report them as IllegalStateException.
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
    // Reached only after a handler ran. The value merely satisfies the signature, since the
    // pending exception is raised as soon as the native method returns.
    return failed;
}

// A void body has no result to pass on, so a dummy 0 lets it share the handlers above.
template <typename Body>
void guarded(JNIEnv* env, Body body) noexcept {
    guarded(env, 0, [&] {
        body();
        return 0;
    });
}

Solver& solver(jlong handle) {
    if (handle == 0) throw std::invalid_argument("handle 0 is no solver");
    return *reinterpret_cast<Solver*>(handle);
}

// The solver behind a handle, making its JNI calls through the environment of
// this call while it runs (the thread may differ from the previous call's),
// then through the one it had again: a call from a callback, made on another
// thread, must leave the running tick its own.
class Bound {
public:
    Bound(JNIEnv* env, jlong handle) : solver_(solver(handle)), saved_(solver_.env) { solver_.env = env; }
    ~Bound() { solver_.env = saved_; }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
    Solver* operator->() const { return &solver_; }

private:
    Solver& solver_;
    JNIEnv* saved_;
};

// A direct buffer's address and byte capacity; anything else is refused.
void* directBuffer(JNIEnv* env, jobject buffer, const char* name, jlong* bytes) {
    void* address = buffer ? env->GetDirectBufferAddress(buffer) : nullptr;
    // JNI returns null here for a heap buffer, so that case and a null reference end in the same
    // exception.
    if (!address) throw std::invalid_argument(std::string(name) + " is not a direct buffer");
    *bytes = env->GetDirectBufferCapacity(buffer);
    // JNI reports an unknown capacity as -1. It counts elements, so the number means bytes only
    // for a byte buffer.
    if (*bytes < 0) throw std::invalid_argument(std::string(name) + " has no known capacity");
    return address;
}

}  // namespace

// The virtual machine finds a native method by this composed name, so package, class and method
// must match the Java declaration exactly.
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
        Solver& s = solver(handle);
        s.requireIdle("deallocateNativeObject");
        s.env = env;  // for the destructor's JNI calls
        delete &s;
    });
}

ORMELIN_EXPORT(void, setStateSize)(JNIEnv* env, jobject, jlong handle, jint n) {
    guarded(env, [&] { Bound(env, handle)->resize(n); });
}

ORMELIN_EXPORT(void, zeroState)(JNIEnv* env, jobject, jlong handle) {
    guarded(env, [&] { Bound(env, handle)->zeroState(); });
}

ORMELIN_EXPORT(void, zeroRHS)(JNIEnv* env, jobject, jlong handle) {
    guarded(env, [&] { Bound(env, handle)->zeroRHS(); });
}

ORMELIN_EXPORT(void, zeroJacobian)(JNIEnv* env, jobject, jlong handle) {
    guarded(env, [&] { Bound(env, handle)->zeroJacobian(); });
}

ORMELIN_EXPORT(void, setPrecision)(JNIEnv* env, jobject, jlong handle, jdouble residualTolerance, jdouble stagnationTolerance,
     jdouble acceptanceTolerance) {
    guarded(env, [&] { Bound(env, handle)->setPrecision(residualTolerance, stagnationTolerance, acceptanceTolerance); });
}

ORMELIN_EXPORT(void, finishJacobianWrite)(JNIEnv* env, jobject, jlong handle, jint count) {
    guarded(env, [&] { Bound(env, handle)->finishJacobianWrite(count); });
}

ORMELIN_EXPORT(void, processJacobianBuffer)(JNIEnv* env, jobject, jlong handle, jint count) {
    guarded(env, [&] { Bound(env, handle)->processJacobianBuffer(count); });
}

ORMELIN_EXPORT(void, processRHSBuffer)(JNIEnv* env, jobject, jlong handle) {
    guarded(env, [&] { Bound(env, handle)->processRHSBuffer(); });
}

ORMELIN_EXPORT(jobject, singleTick)(JNIEnv* env, jobject receiver, jlong handle, jint maxIter, jint jacobianCount) {
    return guarded(env, jobject(nullptr), [&] { return Bound(env, handle)->singleTick(maxIter, receiver, jacobianCount); });
}

}  // extern "C"
