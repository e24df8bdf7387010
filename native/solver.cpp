/*
 * Runs a simulation tick as an iteration on a sparse linear system whose nonlinear terms come from
 * Java callbacks. Matrix and right-hand-side records arrive in shared byte buffers, are
 * range-checked as a batch and then accumulated. Each pass forms a residual, tests it against the
 * tolerances and solves for a whole new state in the work vector, which then trades places with
 * the state vector. Java sees both vectors through direct buffers, so pointers and references have
 * to change together. A size must be set before a tick can do anything.
 */
#include "solver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

// The reference BLAS 1-norm, every argument by address. OpenBLAS's own header
// cannot be included beside SuperLU's, which declares the level-2 and level-3
// routines with other signatures.
extern "C" double dasum_(const int* n, const double* x, const int* incx);

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the shared buffers are little-endian");

namespace ormelin {

namespace {

// The record is copied out because a raw byte address need not be aligned for the struct. Widening
// i before the multiplication keeps large offsets from overflowing int; record 3 starts at byte
// 48.
JacobianEntry readJacobianEntry(const unsigned char* records, int i) {
    JacobianEntry e;
    std::memcpy(&e, records + 16 * static_cast<size_t>(i), sizeof e);
    return e;
}

std::int32_t readRhsIndex(const unsigned char* records, int i) {
    std::int32_t index;
    std::memcpy(&index, records + 12 * static_cast<size_t>(i), sizeof index);
    return index;
}

// The value follows the 4-byte index, so in record 0 it sits at byte 4, where a direct double read
// could be misaligned.
double readRhsValue(const unsigned char* records, int i) {
    double value;
    std::memcpy(&value, records + 12 * static_cast<size_t>(i) + 4, sizeof value);
    return value;
}

}  // namespace

Solver::Solver(void* rhsEntries_, void* jacobianEntries_, int rhsCapacity_, void* resultFlag_, JNIEnv* env_,
               jobject receiver, std::int64_t rhsBufferBytes_, std::int64_t jacobianBufferBytes_)
    : env(env_),
      runIterHooksMethod(nullptr),
      runAddResidualMethod(nullptr),
      reportConvergenceProblemsMethod(nullptr),
      size(0),
      stateBuffer(nullptr),
      workBuffer(nullptr),
      stateBufferRef(nullptr),
      workBufferRef(nullptr),
      acceptanceTolerance(1e-6),
      residualTolerance(1e-7),
      stagnationTolerance(1e-12),
      rhsCapacity(rhsCapacity_),
      rhsEntries(static_cast<const unsigned char*>(rhsEntries_)),
      jacobianEntries(static_cast<const unsigned char*>(jacobianEntries_)),
      resultFlag(static_cast<unsigned char*>(resultFlag_)),
      // A new solver reports its first failing tick.
      reportArmed(true),
      rhsBufferBytes(rhsBufferBytes_),
      jacobianBufferBytes(jacobianBufferBytes_),
      ticking(false),
      rhsBufferRef(nullptr),
      jacobianBufferRef(nullptr),
      resultBufferRef(nullptr) {
    // Describes the work vector to SuperLU as a dense one-column matrix; resize fills in the row
    // count, leading dimension and data pointer. Store points into this object, so the descriptor
    // is valid only while the object stays at its address.
    workMatrix.Stype = SLU_DN;
    workMatrix.Dtype = SLU_D;
    workMatrix.Mtype = SLU_GE;
    workMatrix.ncol = 1;
    workMatrix.Store = &workStore;

    jclass cls = env->GetObjectClass(receiver);
    if (!cls) throw JavaExceptionPending();
    struct Callback {
        jmethodID& id;
        const char* name;
        const char* signature;
    };
    for (const Callback& cb : {Callback{runIterHooksMethod, "runIterHooks", "(Ljava/nio/ByteBuffer;)I"},
                               Callback{runAddResidualMethod, "runAddResidual", "(Ljava/nio/ByteBuffer;)V"},
                               Callback{reportConvergenceProblemsMethod, "reportConvergenceProblems",
                                        "(DILjava/nio/ByteBuffer;)V"}}) {
        cb.id = env->GetMethodID(cls, cb.name, cb.signature);
        if (!cb.id) throw JavaExceptionPending();  // NoSuchMethodError pending
    }
}

// Deleting global references is a JNI call, so env must belong to the thread that runs the
// destructor.
Solver::~Solver() {
    releaseBuffers();
    for (jobject ref : {rhsBufferRef, jacobianBufferRef, resultBufferRef})
        if (ref) env->DeleteGlobalRef(ref);
}

// The solver reads these buffers through raw addresses, and the global references keep Java from
// collecting them meanwhile. If one cannot be made, those already stored are left for the
// destructor.
void Solver::keepBuffers(jobject rhsBuffer, jobject jacobianBuffer, jobject resultBuffer) {
    for (auto [ref, buffer] : {std::pair{&rhsBufferRef, rhsBuffer}, std::pair{&jacobianBufferRef, jacobianBuffer},
                               std::pair{&resultBufferRef, resultBuffer}}) {
        *ref = env->NewGlobalRef(buffer);
        if (!*ref) throw JavaExceptionPending();
    }
}

// Clearing the fields makes a second call harmless, which resize relies on when it fails after its
// own release.
void Solver::releaseBuffers() {
    if (stateBufferRef) env->DeleteGlobalRef(stateBufferRef);
    if (workBufferRef) env->DeleteGlobalRef(workBufferRef);
    stateBufferRef = nullptr;
    workBufferRef = nullptr;
}

void Solver::requireIdle(const char* operation) const {
    if (ticking) throw std::logic_error(fmt::format("{} called during this solver's tick", operation));
}

void Solver::resize(int n) {
    if (n < 0 || n > maxSize)
        throw std::invalid_argument(fmt::format("state size {} outside [0, {}]", n, maxSize));
    // Asking for the current size is allowed even during a tick, and leaves state, matrix and
    // right-hand side untouched.
    if (n == size) return;
    // A running tick holds pointers into the vectors that are about to be reallocated.
    requireIdle("setStateSize");
    try {
        matrix.resize(n);
        storage0.resize(n);
        storage1.resize(n);
        residual.resize(n);
        rhs.resize(n);
        stateBuffer = storage0.data();
        workBuffer = storage1.data();
        workMatrix.nrow = n;
        workStore.lda = n;
        workStore.nzval = workBuffer;
        size = n;
        // The old references wrap the previous storage and must not outlive the change of size.
        releaseBuffers();
        const jlong bytes = 8 * static_cast<jlong>(n);
        jobject state = env->NewDirectByteBuffer(stateBuffer, bytes);
        if (!state) throw JavaExceptionPending();
        jobject work = env->NewDirectByteBuffer(workBuffer, bytes);
        if (!work) throw JavaExceptionPending();
        // NewDirectByteBuffer returns local references, which die when the native call returns to
        // Java; later ticks need global ones.
        stateBufferRef = env->NewGlobalRef(state);
        if (!stateBufferRef) throw JavaExceptionPending();
        workBufferRef = env->NewGlobalRef(work);
        if (!workBufferRef) throw JavaExceptionPending();
    } catch (...) {
        // Half a resize must not leave buffers over moved storage: fall back
        // to size 0, from which the next resize starts afresh.
        releaseBuffers();
        size = 0;
        stateBuffer = nullptr;
        workBuffer = nullptr;
        for (auto* v : {&storage0, &storage1, &residual, &rhs}) v->clear();
        matrix.resize(0);
        throw;
    }
}

void Solver::zeroState() {
    if (stateBuffer) std::fill_n(stateBuffer, size, 0.0);
}

void Solver::zeroRHS() {
    if (size != 0) std::fill(rhs.begin(), rhs.end(), 0.0);
}

void Solver::zeroJacobian() {
    if (size != 0) matrix.zero();
}

// Turns the solution just written to the work vector into the state without copying. The pointers,
// their Java references and SuperLU's data pointer move together, or Java and the solver would use
// different vectors.
void Solver::swapBuffers() {
    std::swap(stateBuffer, workBuffer);
    std::swap(stateBufferRef, workBufferRef);
    workStore.nzval = workBuffer;
}

// The loop compares strictly, so a residual or stagnation tolerance of 0 never ends the iteration
// early.
void Solver::setPrecision(double residualTolerance_, double stagnationTolerance_, double acceptanceTolerance_) {
    residualTolerance = residualTolerance_;
    stagnationTolerance = stagnationTolerance_;
    acceptanceTolerance = acceptanceTolerance_;
}

// ---- records ---------------------------------------------------------------

void Solver::checkJacobianRecords(int count) const {
    if (count <= 0) return;
    // Only whole records count: a 40-byte buffer holds 2, so a count of 3 is refused, naming
    // record 2.
    const std::int64_t held = jacobianBufferBytes / 16;
    if (count > held)
        throw RecordRejected(fmt::format("Jacobian record {} lies beyond the buffer, which holds {} records (count {})",
                                         held, held, count));
    for (int i = 0; i < count; ++i) {
        const JacobianEntry e = readJacobianEntry(jacobianEntries, i);
        if (e.row < 0 || e.row >= size)
            throw RecordRejected(fmt::format("Jacobian record {}: row {} outside [0, {})", i, e.row, size));
        if (e.column < 0 || e.column >= size)
            throw RecordRejected(fmt::format("Jacobian record {}: column {} outside [0, {})", i, e.column, size));
    }
}

// Returns how many records precede the end mark, or rhsCapacity if there is none. With 36 bytes,
// capacity 5 and no mark, records 0 to 2 are read and record 3 is refused before it is touched.
int Solver::checkRhsRecords() const {
    const std::int64_t held = rhsBufferBytes / 12;
    int i = 0;
    for (; i < rhsCapacity; ++i) {
        if (i >= held)
            throw RecordRejected(fmt::format(
                "right-hand-side record {} lies beyond the buffer's {} records (rhsCapacity {}, no end mark)", i,
                held, rhsCapacity));
        const std::int32_t index = readRhsIndex(rhsEntries, i);
        // Tested before the range check, which would reject the mark as a negative index.
        if (index == -1) break;
        if (index < 0 || index >= size)
            throw RecordRejected(
                fmt::format("right-hand-side record {}: index {} outside [0, {})", i, index, size));
    }
    return i;
}

void Solver::addJacobianRecords(int count) {
    for (int i = 0; i < count; ++i) {
        const JacobianEntry e = readJacobianEntry(jacobianEntries, i);
        matrix.add(e.row, e.column, e.value);
    }
}

// Indexes rhs unchecked, so checkRhsRecords must have passed first. Records with the same index
// add up.
void Solver::addRhsRecords(int count) {
    for (int i = 0; i < count; ++i) rhs[readRhsIndex(rhsEntries, i)] += readRhsValue(rhsEntries, i);
}

void Solver::finishJacobianWrite(int count) {
    if (size == 0) return;
    checkJacobianRecords(count);
    addJacobianRecords(count);
}

void Solver::processJacobianBuffer(int count) { finishJacobianWrite(count); }

void Solver::processRHSBuffer() { addRhsRecords(checkRhsRecords()); }

// ---- the tick --------------------------------------------------------------

void Solver::convergenceProblems(jobject receiver, double norm, int iteration) {
    // The buffer is a view of the live residual, not a copy, so later iterations change what it
    // shows.
    jobject residualBuffer = env->NewDirectByteBuffer(residual.data(), 8 * static_cast<jlong>(size));
    if (!residualBuffer) throw JavaExceptionPending();
    // An exception thrown by the report stays pending; both callers check for it straight
    // afterwards.
    env->CallVoidMethod(receiver, reportConvergenceProblemsMethod, norm, iteration, residualBuffer);
}

// A callback left a Java exception pending: no further call into Java, and
// the exception propagates out of singleTick as the tick's failure.
jobject Solver::abandonTick() {
    reportArmed = false;
    *resultFlag = 0;
    return stateBufferRef;
}

jobject Solver::singleTick(int maxIter, jobject receiver, int jacobianCount) {
    if (size == 0) return nullptr;
    // Restoring the former value, not false, keeps resize blocked for the outer tick once a nested
    // one ends.
    const bool outerTick = ticking;  // a callback may tick this solver again
    ticking = true;
    try {
        jobject state = iterate(maxIter, receiver, jacobianCount);
        ticking = outerTick;
        return state;
    } catch (...) {
        ticking = outerTick;
        *resultFlag = 0;  // a tick that throws has failed
        throw;
    }
}

jobject Solver::iterate(int maxIter, jobject receiver, int jacobianCount) {
    // Both batches are checked before either is added, so a rejected record leaves the matrix and
    // right-hand side as they were.
    checkJacobianRecords(jacobianCount);
    const int rhsCount = checkRhsRecords();
    addJacobianRecords(jacobianCount);
    addRhsRecords(rhsCount);

    // Wide enough that no int maxIter overflows them.
    const std::int64_t hookLimit = static_cast<std::int64_t>(maxIter) - 10;
    // With maxIter 50, hooks run for i from 0 to 39, an armed report fires from i = 39, and
    // success needs i below 40. With maxIter 10 or less, no hook runs and the tick cannot succeed.
    const std::int64_t reportLimit = static_cast<std::int64_t>(maxIter) - 11;
    int one = 1;
    char noTranspose[] = "N";
    int i = 0;
    double norm = 0.0;
    double previousNorm = 0.0;
    const size_t n = static_cast<size_t>(size);

    if (maxIter > 0) {
        for (;;) {
            if (i < hookLimit) {
                env->CallIntMethod(receiver, runIterHooksMethod, stateBufferRef);
                if (env->ExceptionCheck()) return abandonTick();
            }
            std::copy_n(rhs.data(), n, workBuffer);
            env->CallVoidMethod(receiver, runAddResidualMethod, workBufferRef);
            if (env->ExceptionCheck()) return abandonTick();
            // The product below overwrites its target, while the solve still needs the right-hand
            // side intact in workBuffer.
            std::copy_n(workBuffer, n, residual.data());
            // Computes matrix times state minus right-hand side: 5 against 3 leaves 2.
            sp_dgemv(noTranspose, 1.0, matrix.superMatrix(), stateBuffer, 1, -1.0, residual.data(), 1);
            norm = dasum_(&size, residual.data(), &one);

            // A NaN norm fails both this test and the next, so if it stays NaN the loop runs to
            // maxIter and the tick counts as failed.
            if (residualTolerance > norm) break;
            // Stopping here is not yet success: a norm stuck at 5e-7 misses the default residual
            // tolerance but meets the acceptance tolerance of 1e-6. On the first pass previousNorm
            // is 0, so the norm itself is tested.
            if (stagnationTolerance > std::fabs(norm - previousNorm)) break;
            if (reportArmed && i >= reportLimit) {
                reportArmed = false;
                convergenceProblems(receiver, norm, i);
                if (env->ExceptionCheck()) return abandonTick();
            }
            matrix.solve(&workMatrix);
            swapBuffers();
            matrix.samePattern(true);
            // Leaving here skips evaluating the newest state, so norm still belongs to the iterate
            // before the last solve.
            if (++i == maxIter) break;
            previousNorm = norm;
        }
    }

    bool success;
    if (norm > acceptanceTolerance) {
        if (reportArmed) {
            reportArmed = false;  // before Java runs: a tick from the report must not report again
            convergenceProblems(receiver, norm, i);
            if (env->ExceptionCheck()) return abandonTick();
        }
        success = false;
    } else {
        // A small enough norm still fails the tick if it took hookLimit or more solves.
        success = i < hookLimit;
    }
    // A run of failing ticks is thus reported once, and the next success arms the report again.
    reportArmed = success;
    *resultFlag = success ? 1 : 0;
    return stateBufferRef;
}

}  // namespace ormelin
