/*
 * Exercises a Solver's construction, resizing, buffer swapping, clearing, refusals and memory
 * failures, first on the C++ object and then through the JNI exports. The fixtures build on one
 * another: SolverObject owns a Solver over its own byte vectors and reads its members directly,
 * AllocateExport adds creation through the export, and SolverExports keeps a second solver, sized
 * and loaded, behind a handle. Two scope-bound helpers force failures, one by capping the address
 * space and one by replacing JNI functions. Their scopes are kept short so that the calls that
 * follow run under normal conditions again.
 */
#include "embedded_jvm.h"
#include "solver.h"
#include "solver_test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
// The tests call the exports as ordinary C functions, so they pick env, receiver and handle
// themselves. A failed allocation shows as handle 0 with a Java exception pending, not as a C++
// exception.
JNIEXPORT jlong JNICALL Java_org_sorvik_ormelin_electricity_sim_solver_NativeMNA_allocateNativeObject(
    JNIEnv* env, jobject receiver, jobject rhsBuffer, jobject jacobianBuffer, jint rhsCapacity, jobject resultBuffer);
// Handle 0 is accepted and does nothing, so a teardown may pass on the result of an allocation
// that failed.
JNIEXPORT void JNICALL Java_org_sorvik_ormelin_electricity_sim_solver_NativeMNA_deallocateNativeObject(JNIEnv* env,
                                                                                                       jobject cls,
                                                                                                       jlong handle);
JNIEXPORT void JNICALL Java_org_sorvik_ormelin_electricity_sim_solver_NativeMNA_setStateSize(JNIEnv* env,
                                                                                              jobject receiver,
                                                                                              jlong handle, jint n);
// Three doubles in a row are easily swapped without a compile error. The order is residual,
// stagnation, acceptance, the same as in Solver::setPrecision.
JNIEXPORT void JNICALL Java_org_sorvik_ormelin_electricity_sim_solver_NativeMNA_setPrecision(
    JNIEnv* env, jobject cls, jlong handle, jdouble residualTolerance, jdouble stagnationTolerance,
    jdouble acceptanceTolerance);
// Returns the buffer over the solved state, or null with a Java exception pending when the tick
// fails.
JNIEXPORT jobject JNICALL Java_org_sorvik_ormelin_electricity_sim_solver_NativeMNA_singleTick(
    JNIEnv* env, jobject receiver, jlong handle, jint maxIter, jint jacobianCount);
}

namespace {

using ormelin::Solver;
using solvertest::takeJavaException;

// An object with none of the methods the solver looks up on its receiver, and not a buffer either,
// so it serves as a bad receiver and as a bad buffer argument.
jobject newPlainObject(JNIEnv* env) {
    jclass cls = env->FindClass("java/lang/Object");
    return env->NewObject(cls, env->GetMethodID(cls, "<init>", "()V"));
}

// A ByteBuffer backed by a Java array. It has the right Java type but no direct address, which is
// what sets it apart from the buffers made by NewDirectByteBuffer.
jobject newHeapByteBuffer(JNIEnv* env, jint capacity) {
    jclass cls = env->FindClass("java/nio/ByteBuffer");
    jobject buffer =
        env->CallStaticObjectMethod(cls, env->GetStaticMethodID(cls, "allocate", "(I)Ljava/nio/ByteBuffer;"), capacity);
    EXPECT_FALSE(env->ExceptionCheck());
    return buffer;
}

// Caps the process's address space at what it maps now plus `headroom`, so
// that a large allocation fails without touching memory; lifted on scope exit.
class AddressSpaceCap {
public:
    // Takes the limit from the current mapping because RLIMIT_AS counts the whole address space,
    // not just what is allocated from here on. With VmSize at 1,000,000 kB and 64 MiB of headroom
    // the cap is 1,024,000,000 + 67,108,864 = 1,091,108,864 bytes.
    explicit AddressSpaceCap(rlim_t headroom) {
        getrlimit(RLIMIT_AS, &saved_);
        std::ifstream status("/proc/self/status");
        rlim_t kB = 0;
        // Reads the file word by word and takes the number after the key. If the key never turns
        // up, kB stays 0 and the cap is reported as inactive.
        for (std::string key; status >> key;)
            if (key == "VmSize:" && status >> kB) break;
        // Only the soft limit is lowered. The hard limit keeps its old value, so the destructor
        // can raise the soft one again without privileges.
        rlimit capped = saved_;
        capped.rlim_cur = kB * 1024 + headroom;
        // With kB at 0 the cap would be the bare headroom, less than the process already maps, so
        // setrlimit is not called at all. Tests assert active() before they rely on a failure.
        active_ = kB > 0 && setrlimit(RLIMIT_AS, &capped) == 0;
    }
    ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &saved_); }
    bool active() const { return active_; }

private:
    rlimit saved_{};
    bool active_ = false;
};

std::vector<double> copyOf(const double* p, int n) { return std::vector<double>(p, p + n); }

// Fixture with one unsized Solver, built without the export, whose members the tests read and
// write directly.
class SolverObject : public solvertest::JniTest {
protected:
    void SetUp() override {
        // The base's set-up comes first because the Solver's constructor already uses env and a
        // Java receiver.
        JniTest::SetUp();
        s = std::make_unique<Solver>(rhsBytes.data(), jacobianBytes.data(), 4, result.data(), env,
                                     testjvm::newNativeMNA(), rhsBytes.size(), jacobianBytes.size());
    }

    void releaseSolvers() override { s.reset(); }

    // A direct buffer over exactly the n doubles at p, held by a global reference.
    void expectBufferOver(jobject ref, const double* p, int n) {
        // Ends this helper only, not the calling test, but keeps a null reference away from the
        // JNI queries below.
        ASSERT_NE(nullptr, ref);
        EXPECT_EQ(JNIGlobalRefType, env->GetObjectRefType(ref));
        EXPECT_EQ(p, env->GetDirectBufferAddress(ref));
        // The buffer's capacity is in bytes, 8 for each double: 24 for n = 3.
        EXPECT_EQ(8 * n, env->GetDirectBufferCapacity(ref));
    }

    // Every vector and the two pointers consistent with size n and the state over `state`.
    void expectSized(int n, const std::vector<double>& state, const std::vector<double>& work) {
        // The caller names the vector that should hold the state, since a swap moves that role
        // between storage0 and storage1 while the vectors stay where they are.
        EXPECT_EQ(n, s->size);
        EXPECT_EQ(n, s->matrix.size);
        for (const std::vector<double>* v : {&s->storage0, &s->storage1, &s->rhs, &s->residual})
            EXPECT_EQ(static_cast<size_t>(n), v->size());
        EXPECT_EQ(state.data(), s->stateBuffer);
        EXPECT_EQ(work.data(), s->workBuffer);
        expectBufferOver(s->stateBufferRef, s->stateBuffer, n);
        expectBufferOver(s->workBufferRef, s->workBuffer, n);
        // The SuperLU view must follow the work vector. Were nzval or the dimensions left behind
        // by a resize or a swap, the library would work on the wrong or freed memory.
        EXPECT_EQ(s->workBuffer, s->workStore.nzval);
        EXPECT_EQ(n, s->workStore.lda);
        EXPECT_EQ(n, s->workMatrix.nrow);
    }

    // Distinct values in every vector, so that moves and losses show.
    void fillVectors() {
        // The offsets 1, 11, 21 and 31 tell which vector a value came from, and the rest tells its
        // index: 22 is rhs[1]. The values stay distinct for sizes up to 10.
        for (int i = 0; i < s->size; ++i) {
            s->storage0[i] = 1 + i;
            s->storage1[i] = 11 + i;
            s->rhs[i] = 21 + i;
            s->residual[i] = 31 + i;
        }
    }

    // Room for four records of 12 bytes, matching the rhsCapacity of 4 given to the constructor.
    // The Jacobian bytes below hold four records of 16.
    std::vector<unsigned char> rhsBytes = std::vector<unsigned char>(48);
    std::vector<unsigned char> jacobianBytes = std::vector<unsigned char>(64);
    std::vector<unsigned char> result = std::vector<unsigned char>(1);
    // Declared last and so destroyed first, before the byte vectors whose memory the solver points
    // into.
    std::unique_ptr<Solver> s;
};

// Pins the state before the first resize: no vectors, no Java buffers, but the SuperLU header
// already filled in except for what depends on the size.
TEST_F(SolverObject, NewSolverIsUnsizedWithDefaultsAndReportingArmed) {
    EXPECT_EQ(env, s->env);
    EXPECT_NE(nullptr, s->runIterHooksMethod);
    EXPECT_NE(nullptr, s->runAddResidualMethod);
    EXPECT_NE(nullptr, s->reportConvergenceProblemsMethod);
    EXPECT_EQ(0, s->size);
    EXPECT_EQ(0, s->matrix.size);
    EXPECT_TRUE(s->storage0.empty() && s->storage1.empty() && s->rhs.empty() && s->residual.empty());
    EXPECT_EQ(nullptr, s->stateBuffer);
    EXPECT_EQ(nullptr, s->workBuffer);
    EXPECT_EQ(nullptr, s->stateBufferRef);
    EXPECT_EQ(nullptr, s->workBufferRef);
    EXPECT_EQ(SLU_DN, s->workMatrix.Stype);
    EXPECT_EQ(SLU_D, s->workMatrix.Dtype);
    EXPECT_EQ(SLU_GE, s->workMatrix.Mtype);
    EXPECT_EQ(1, s->workMatrix.ncol);
    // The header points at a member of the same Solver, so a plain memberwise copy or move to
    // another address would still refer to the old object's store.
    EXPECT_EQ(&s->workStore, s->workMatrix.Store);
    EXPECT_EQ(1e-6, s->acceptanceTolerance);
    EXPECT_EQ(1e-7, s->residualTolerance);
    EXPECT_EQ(1e-12, s->stagnationTolerance);
    EXPECT_EQ(4, s->rhsCapacity);
    EXPECT_EQ(rhsBytes.data(), s->rhsEntries);
    EXPECT_EQ(jacobianBytes.data(), s->jacobianEntries);
    EXPECT_EQ(result.data(), s->resultFlag);
    EXPECT_EQ(48, s->rhsBufferBytes);
    EXPECT_EQ(64, s->jacobianBufferBytes);
    EXPECT_TRUE(s->reportArmed);
}

TEST_F(SolverObject, UnsizedSolverIgnoresResizeToZeroAndClearing) {
    // Lowered first because clearing the matrix raises patternChanged. A flag that is still down
    // afterwards shows that zeroJacobian left the unsized matrix alone.
    s->matrix.patternChanged = false;
    s->matrix.valuesChanged = false;
    s->resize(0);
    s->zeroState();
    s->zeroRHS();
    s->zeroJacobian();
    EXPECT_EQ(0, s->size);
    EXPECT_EQ(nullptr, s->stateBufferRef);
    EXPECT_EQ(nullptr, s->workBufferRef);
    EXPECT_EQ(nullptr, s->stateBuffer);
    EXPECT_TRUE(s->storage0.empty() && s->rhs.empty());
    EXPECT_FALSE(s->matrix.patternChanged) << "zeroJacobian reached the matrix";
    EXPECT_FALSE(s->matrix.valuesChanged);
}

TEST_F(SolverObject, FirstResizeGivesZeroVectorsWithTheStateOverStorage0) {
    s->resize(3);
    expectSized(3, s->storage0, s->storage1);
    const std::vector<double> zeros(3, 0.0);
    EXPECT_EQ(zeros, s->storage0);
    EXPECT_EQ(zeros, s->storage1);
    EXPECT_EQ(zeros, s->rhs);
    EXPECT_EQ(zeros, s->residual);
    // State and work need a Java object each, since swapBuffers exchanges the references and a
    // tick hands one of them to Java.
    EXPECT_FALSE(env->IsSameObject(s->stateBufferRef, s->workBufferRef));
}

TEST_F(SolverObject, GrowingAfterASwapPutsTheStateBackInStorage0OverNewBuffers) {
    s->resize(3);
    fillVectors();
    // An entry that would still be in range at size 5, so its absence after the resize shows that
    // the entries are dropped on purpose and not for being out of range.
    s->matrix.add(1, 2, 4.0);
    s->swapBuffers();
    ASSERT_EQ(s->storage1.data(), s->stateBuffer);
    // Local references keep the old Java buffers alive and comparable after the resize has
    // replaced the solver's global ones. They are used for identity only, since the memory under
    // them may be gone.
    jobject oldState = env->NewLocalRef(s->stateBufferRef);
    jobject oldWork = env->NewLocalRef(s->workBufferRef);

    s->resize(5);
    expectSized(5, s->storage0, s->storage1);
    // The state now holds what the work vector held before the resize.
    EXPECT_EQ((std::vector<double>{1, 2, 3, 0, 0}), copyOf(s->stateBuffer, 5));
    // The swap had made storage0 (1, 2, 3) the work vector and storage1 (11, 12, 13) the state.
    // The resize keeps each vector's contents but resets the roles, so a caller that needs the
    // current state must not count on it surviving a size change.
    EXPECT_EQ((std::vector<double>{11, 12, 13, 0, 0}), copyOf(s->workBuffer, 5));
    EXPECT_EQ((std::vector<double>{21, 22, 23, 0, 0}), s->rhs);
    EXPECT_EQ((std::vector<double>{31, 32, 33, 0, 0}), s->residual);
    for (jobject old : {oldState, oldWork}) {
        EXPECT_FALSE(env->IsSameObject(old, s->stateBufferRef));
        EXPECT_FALSE(env->IsSameObject(old, s->workBufferRef));
    }
    EXPECT_TRUE(s->matrix.values.empty()) << "the Jacobian kept its entries";
}

TEST_F(SolverObject, ShrinkingKeepsTheLeadingValues) {
    // The second pass grows from 2 back to 5 and refills before it shrinks to 0. Size 0 reached
    // this way still has buffers, of capacity 0, unlike a solver that was never sized.
    for (const int n : {2, 0}) {
        SCOPED_TRACE("5 -> " + std::to_string(n));
        s->resize(5);
        fillVectors();
        s->resize(n);
        expectSized(n, s->storage0, s->storage1);
        // Cuts its own copy to the first n values, so the argument needs at least n elements. For
        // n = 0 it gives an empty vector.
        const auto first = [n](std::vector<double> v) { return std::vector<double>(v.begin(), v.begin() + n); };
        EXPECT_EQ(first({1, 2}), s->storage0);
        EXPECT_EQ(first({11, 12}), s->storage1);
        EXPECT_EQ(first({21, 22}), s->rhs);
        EXPECT_EQ(first({31, 32}), s->residual);
    }
}

TEST_F(SolverObject, ResizeToTheCurrentSizeChangesNothing) {
    s->resize(3);
    fillVectors();
    s->matrix.add(0, 2, 1.5);
    s->swapBuffers();
    // The handles themselves are compared below, not just the objects behind them, so even making
    // a new reference to the same buffer would show.
    const jobject state = s->stateBufferRef, work = s->workBufferRef;

    s->resize(3);
    EXPECT_EQ(state, s->stateBufferRef);
    EXPECT_EQ(work, s->workBufferRef);
    EXPECT_EQ(s->storage1.data(), s->stateBuffer) << "the swap was undone";
    EXPECT_EQ(s->storage0.data(), s->workStore.nzval);
    EXPECT_EQ((std::vector<double>{1, 2, 3}), s->storage0);
    EXPECT_EQ((std::vector<double>{21, 22, 23}), s->rhs);
    EXPECT_EQ(1.5, s->matrix.get(0, 2));
    EXPECT_EQ(1u, s->matrix.values.size());
}

// A swap moves pointers and references but no values, so its cost does not grow with the size.
TEST_F(SolverObject, SwapExchangesRolesAndASecondSwapRestoresThem) {
    s->resize(3);
    double* const state = s->stateBuffer;
    double* const work = s->workBuffer;
    const jobject stateRef = s->stateBufferRef, workRef = s->workBufferRef;

    s->swapBuffers();
    EXPECT_EQ(work, s->stateBuffer);
    EXPECT_EQ(state, s->workBuffer);
    EXPECT_EQ(workRef, s->stateBufferRef);
    EXPECT_EQ(stateRef, s->workBufferRef);
    // The old state is now the work vector, and the SuperLU view has to move to it in the same
    // step.
    EXPECT_EQ(state, s->workStore.nzval);
    // Each Java object stays over its own memory and changes role with it.
    EXPECT_EQ(s->stateBuffer, env->GetDirectBufferAddress(s->stateBufferRef));
    EXPECT_EQ(s->workBuffer, env->GetDirectBufferAddress(s->workBufferRef));

    s->swapBuffers();
    EXPECT_EQ(state, s->stateBuffer);
    EXPECT_EQ(work, s->workBuffer);
    EXPECT_EQ(stateRef, s->stateBufferRef);
    EXPECT_EQ(workRef, s->workBufferRef);
    EXPECT_EQ(work, s->workStore.nzval);
}

TEST_F(SolverObject, ZeroStateClearsOnlyTheCurrentState) {
    s->resize(3);
    fillVectors();
    // After the swap the state lies in storage1, so a zeroState that always cleared storage0 would
    // fail here.
    s->swapBuffers();
    s->zeroState();
    EXPECT_EQ((std::vector<double>{0, 0, 0}), s->storage1);
    EXPECT_EQ((std::vector<double>{1, 2, 3}), s->storage0);
    EXPECT_EQ((std::vector<double>{21, 22, 23}), s->rhs);

    s->zeroRHS();
    EXPECT_EQ((std::vector<double>{0, 0, 0}), s->rhs);
    EXPECT_EQ((std::vector<double>{1, 2, 3}), s->storage0);
    EXPECT_EQ((std::vector<double>{31, 32, 33}), s->residual);
}

// Clearing removes the pattern as well as the values, and the explicit 0.0 at (2, 1) counts as an
// entry that has to go too.
TEST_F(SolverObject, ZeroJacobianRemovesEveryEntryRatherThanZeroingThem) {
    s->resize(3);
    s->matrix.add(0, 0, 1.0);
    s->matrix.add(2, 1, 0.0);
    s->matrix.add(1, 2, -3.0);
    // The adds may have raised the flag already. Lowering it makes the check at the end speak for
    // zeroJacobian alone.
    s->matrix.patternChanged = false;
    s->zeroJacobian();
    EXPECT_EQ(3, s->matrix.size);
    EXPECT_TRUE(s->matrix.values.empty());
    EXPECT_TRUE(s->matrix.rowIndices.empty());
    // One start for each column and one closing total, so four zeros for size 3.
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), s->matrix.columnStarts);
    EXPECT_TRUE(s->matrix.patternChanged) << "the next factorisation must start afresh";
}

// Three different values show any mix-up in the order. They are stored as given, with no range
// check: a negative tolerance is accepted, and a later test uses one to force a report.
TEST_F(SolverObject, SetPrecisionTakesResidualThenStagnationThenAcceptance) {
    s->setPrecision(0.5, -2.0, 3e9);
    EXPECT_EQ(0.5, s->residualTolerance);
    EXPECT_EQ(-2.0, s->stagnationTolerance);
    EXPECT_EQ(3e9, s->acceptanceTolerance);
}

TEST_F(SolverObject, SizeOutsideTheBufferRangeIsRefusedAndChangesNothing) {
    s->resize(3);
    fillVectors();
    s->matrix.add(2, 0, 7.0);
    s->swapBuffers();
    const jobject state = s->stateBufferRef, work = s->workBufferRef;
    // The two values just outside the range and the two extremes of int. The check has to come
    // before the first change, as the old size, references, swap and entries are all expected to
    // survive.
    for (const int n : {-1, INT_MIN, Solver::maxSize + 1, INT_MAX}) {
        SCOPED_TRACE(n);
        EXPECT_THROW(s->resize(n), std::invalid_argument);
        EXPECT_EQ(3, s->size);
        EXPECT_EQ(state, s->stateBufferRef);
        EXPECT_EQ(work, s->workBufferRef);
        EXPECT_EQ(s->storage1.data(), s->stateBuffer);
        EXPECT_EQ((std::vector<double>{1, 2, 3}), s->storage0);
        EXPECT_EQ((std::vector<double>{21, 22, 23}), s->rhs);
        EXPECT_EQ(7.0, s->matrix.get(2, 0));
        EXPECT_EQ(3, s->matrix.size);
    }
    // A direct buffer's capacity has to fit a Java int. 268435456 doubles take 2147483648 bytes,
    // one more than the largest int, while one double fewer takes 2147483640 and fits.
    EXPECT_EQ(268435456, Solver::maxSize + 1);
}

// The sanitizers' allocators abort instead of failing an allocation.
#if defined(__SANITIZE_ADDRESS__)
#define ORMELIN_ALLOCATION_FAILS_SOFTLY 0
#else
// Tested with a plain if inside the tests, so their bodies are compiled in both kinds of build and
// merely skipped in one.
#define ORMELIN_ALLOCATION_FAILS_SOFTLY 1
#endif

// A resize that runs out of memory does not restore the old size, unlike one refused for its
// argument. It ends in the unsized state, which is consistent and can be resized again.
TEST_F(SolverObject, FailedResizeDropsToSizeZeroWithoutBuffersAndCanResizeAgain) {
    if (!ORMELIN_ALLOCATION_FAILS_SOFTLY) GTEST_SKIP() << "allocation failure aborts under the sanitizers";
    s->resize(3);
    fillVectors();
    s->matrix.add(0, 1, 2.0);
    s->swapBuffers();

    // The Jacobian's index arrays (16 bytes an element) fit, the four vectors (32) do not.
    const int n = 2'500'000;
    {
        // The headroom is 67,108,864 bytes. The index arrays take 40,000,000 and the vectors
        // 20,000,000 each, so the resize gets part of its memory before it fails, and the cleanup
        // has real work to do.
        AddressSpaceCap cap(64u << 20);
        ASSERT_TRUE(cap.active());
        EXPECT_THROW(s->resize(n), std::bad_alloc);
    }
    EXPECT_EQ(0, s->size);
    EXPECT_EQ(0, s->matrix.size);
    EXPECT_TRUE(s->matrix.values.empty());
    EXPECT_EQ(nullptr, s->stateBuffer);
    EXPECT_EQ(nullptr, s->workBuffer);
    // The references must go together with the pointers, or Java buffers would remain over memory
    // that has been released.
    EXPECT_EQ(nullptr, s->stateBufferRef);
    EXPECT_EQ(nullptr, s->workBufferRef);
    EXPECT_TRUE(s->storage0.empty() && s->storage1.empty() && s->rhs.empty() && s->residual.empty());

    s->resize(2);
    expectSized(2, s->storage0, s->storage1);
    // The values 1, 2, 3 from before the failure do not come back.
    EXPECT_EQ((std::vector<double>{0, 0}), s->storage0);
    EXPECT_EQ((std::vector<double>{0, 0}), s->rhs);
}

// Records are checked as a whole but applied one by one: memory that runs
// out at an insertion ends the call there and keeps what came before.
TEST_F(SolverObject, MemoryRunningOutPartWayThroughTheJacobianRecordsKeepsTheEarlierOnes) {
    if (!ORMELIN_ALLOCATION_FAILS_SOFTLY) GTEST_SKIP() << "allocation failure aborts under the sanitizers";
    // One free slot in entry arrays of 2^22 elements: the insertion after it
    // must grow them by 96 MB.
    const int n = 2100;
    // 4,194,304 slots with 4,194,303 of them taken. A growth by doubling needs 8,388,608 elements
    // of 4 + 8 bytes, which is 96 MiB and more than the 64 MiB of headroom.
    const size_t capacity = size_t{1} << 22, held = capacity - 1;
    s->resize(n);
    ormelin::SparseMatrix& m = s->matrix;
    m.rowIndices.reserve(capacity);
    m.values.reserve(capacity);
    // reserve may give more than it was asked for. With spare slots the second insertion would
    // succeed and the test would prove nothing.
    ASSERT_EQ(capacity, m.rowIndices.capacity());
    ASSERT_EQ(capacity, m.values.capacity());
    // Writes the arrays directly instead of making four million insertions, so it has to keep the
    // matrix's layout itself: rows ascending within each column, and starts that match.
    for (size_t k = 0; k < held; ++k) {  // full columns from column 0, the last columns empty
        m.rowIndices.push_back(static_cast<int>(k % n));
        m.values.push_back(1.0);
    }
    // Each column takes 2100 entries until the supply ends. Columns 0 to 1996 are full, column
    // 1997 gets the remaining 603, and the starts after it all stay at 4,194,303.
    for (int c = 0; c <= n; ++c) m.columnStarts[c] = static_cast<int>(std::min(held, static_cast<size_t>(c) * n));
    m.patternChanged = true;

    // Both records go to the empty last column. The first takes the one free slot, and the second
    // is a new position and needs the arrays to grow.
    const ormelin::JacobianEntry records[] = {{n - 1, n - 1, 2.0}, {n - 2, n - 1, 3.0}};
    std::memcpy(jacobianBytes.data(), records, sizeof records);
    {
        // Set only now, after the large arrays exist, so that the cap leaves room for nothing but
        // the headroom.
        AddressSpaceCap cap(64u << 20);
        ASSERT_TRUE(cap.active());
        EXPECT_THROW(s->finishJacobianWrite(2), std::bad_alloc);
    }
    EXPECT_EQ(capacity, m.values.size());
    EXPECT_EQ(2.0, m.get(n - 1, n - 1)) << "the record before the failure was undone";
    // An absent entry reads as 0, so together with the unchanged entry count this shows that the
    // failed insertion left nothing behind.
    EXPECT_EQ(0.0, m.get(n - 2, n - 1));
    EXPECT_EQ(1.0, m.get(n - 1, 0));
    // The total in the last start includes the record that went in, so the column structure still
    // matches the arrays.
    EXPECT_EQ(static_cast<int>(capacity), m.columnStarts[n]);
}

TEST_F(SolverObject, ReceiverWithoutTheCallbacksIsRefused) {
    jobject plain = newPlainObject(env);
    // The method lookup raises the Java error, and the constructor turns it into a C++ exception
    // while the Java one stays pending for the caller to collect.
    EXPECT_THROW(Solver(rhsBytes.data(), jacobianBytes.data(), 4, result.data(), env, plain, 48, 64),
                 ormelin::JavaExceptionPending);
    EXPECT_EQ("java.lang.NoSuchMethodError", takeJavaException(env).className);
}

// ---- through the export -----------------------------------------------------

class AllocateExport : public SolverObject {
protected:
    // Passes its arguments straight on, so a test can put a bad object in any position.
    jlong allocate(jobject receiver, jobject rhs, jobject jacobian, jint capacity, jobject resultBuffer) {
        return Java_org_sorvik_ormelin_electricity_sim_solver_NativeMNA_allocateNativeObject(env, receiver, rhs,
                                                                                             jacobian, capacity,
                                                                                             resultBuffer);
    }
    // The Java buffer lies over the vector's own memory without copying it, so the vector must
    // outlive it and must not reallocate.
    jobject direct(std::vector<unsigned char>& bytes) { return env->NewDirectByteBuffer(bytes.data(), bytes.size()); }
};

TEST_F(AllocateExport, RecordsTheBufferAddressesAndByteCapacities) {
    std::vector<unsigned char> rhs(40), jacobian(100), flag(3);
    // The sizes need not agree at this point: seven records of 12 bytes would take 84 bytes, but a
    // 40-byte buffer is accepted and both numbers are recorded as they are.
    const jlong handle = allocate(testjvm::newNativeMNA(), direct(rhs), direct(jacobian), 7, direct(flag));
    ASSERT_NE(0, handle);
    ASSERT_FALSE(env->ExceptionCheck());
    // The handle is the Solver's address, so it is valid only until it is deallocated.
    const Solver* made = reinterpret_cast<const Solver*>(handle);
    EXPECT_EQ(rhs.data(), made->rhsEntries);
    EXPECT_EQ(jacobian.data(), made->jacobianEntries);
    EXPECT_EQ(flag.data(), made->resultFlag);
    EXPECT_EQ(7, made->rhsCapacity);
    EXPECT_EQ(40, made->rhsBufferBytes);
    EXPECT_EQ(100, made->jacobianBufferBytes);
    EXPECT_EQ(env, made->env);
    Java_org_sorvik_ormelin_electricity_sim_solver_NativeMNA_deallocateNativeObject(env, nullptr, handle);
    Java_org_sorvik_ormelin_electricity_sim_solver_NativeMNA_deallocateNativeObject(env, nullptr, 0);
}

TEST_F(AllocateExport, ReceiverWithoutTheCallbacksYieldsNoHandle) {
    std::vector<unsigned char> rhs(12), jacobian(16), flag(1);
    EXPECT_EQ(0, allocate(newPlainObject(env), direct(rhs), direct(jacobian), 1, direct(flag)));
    EXPECT_EQ("java.lang.NoSuchMethodError", takeJavaException(env).className);
}

TEST_F(AllocateExport, UnusableBufferYieldsNoHandleAndNamesTheBuffer) {
    // The order matters: the values index the buffers array in the loop below.
    enum Which { Rhs, Jacobian, Result };
    enum Kind { PlainObject, HeapBuffer, Null, EmptyDirect };
    struct Case {
        Which which;
        Kind kind;
        // The parameter name that the exception's message must contain, so that the Java side
        // learns which argument was bad.
        const char* named;
    };
    const Case cases[] = {
        {Rhs, PlainObject, "rhsBuffer"},          {Jacobian, HeapBuffer, "jacobianBuffer"},
        {Result, HeapBuffer, "resultBuffer"},     {Rhs, Null, "rhsBuffer"},
        {Jacobian, PlainObject, "jacobianBuffer"}, {Result, EmptyDirect, "resultBuffer"},
    };
    std::vector<unsigned char> rhs(12), jacobian(16), flag(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.named) + " of kind " + std::to_string(c.kind));
        // The empty direct buffer has a valid address but capacity 0, so a check of the address
        // alone would let it through.
        jobject bad = c.kind == PlainObject ? newPlainObject(env)
                      : c.kind == HeapBuffer ? newHeapByteBuffer(env, 16)
                      : c.kind == Null       ? nullptr
                                             : env->NewDirectByteBuffer(flag.data(), 0);
        // Three good buffers are made anew for each case and exactly one is replaced, so the
        // message can only be about that one.
        jobject buffers[] = {direct(rhs), direct(jacobian), direct(flag)};
        buffers[c.which] = bad;
        EXPECT_EQ(0, allocate(testjvm::newNativeMNA(), buffers[Rhs], buffers[Jacobian], 1, buffers[Result]));
        const solvertest::JavaException e = takeJavaException(env);
        EXPECT_EQ("java.lang.IllegalArgumentException", e.className);
        EXPECT_NE(std::string::npos, e.message.find(c.named)) << e.message;
    }
}

// A solver made through the export over buffers of this test, sized 1 and
// holding J = 1 and b = 1, with an empty right-hand-side list: a tick from
// x = 0 measures the norm 1, then solves to x = 1.
class SolverExports : public AllocateExport {
protected:
    void SetUp() override {
        AllocateExport::SetUp();
        receiver = testjvm::newNativeMNA();
        handle = allocate(receiver, direct(rhs), direct(jacobian), 2, direct(flag));
        ASSERT_NE(0, handle);
        Solver& made = *reinterpret_cast<Solver*>(handle);
        // The size has to come first: an unsized solver ignores Jacobian records and rejects a
        // right-hand-side record.
        made.resize(1);
        solvertest::putJacobian(jacobian.data(), 0, 0, 0, 1.0);
        solvertest::putRhs(rhs.data(), 0, 0, 1.0);
        solvertest::endRhs(rhs.data(), 1);
        made.finishJacobianWrite(1);
        made.processRHSBuffer();
        // The list stays in the buffer and would be added to b again by each tick. With the end
        // mark at record 0 b remains 1.
        solvertest::endRhs(rhs.data(), 0);
    }

    void releaseSolvers() override {
        // Releases the exported solver and then the fixture's own. If the allocation failed,
        // handle is still 0 and the call does nothing.
        Java_org_sorvik_ormelin_electricity_sim_solver_NativeMNA_deallocateNativeObject(env, nullptr, handle);
        AllocateExport::releaseSolvers();
    }

    jobject tick(jint maxIter) {
        // The count of 0 Jacobian records keeps J at 1 from tick to tick.
        return Java_org_sorvik_ormelin_electricity_sim_solver_NativeMNA_singleTick(env, receiver, handle, maxIter, 0);
    }

    void setPrecision(double residual, double stagnation, double acceptance) {
        Java_org_sorvik_ormelin_electricity_sim_solver_NativeMNA_setPrecision(env, nullptr, handle, residual,
                                                                              stagnation, acceptance);
    }

    std::vector<unsigned char> rhs = std::vector<unsigned char>(24);
    std::vector<unsigned char> jacobian = std::vector<unsigned char>(16);
    std::vector<unsigned char> flag = std::vector<unsigned char>(1);
    jobject receiver = nullptr;
    jlong handle = 0;
};

// std::bad_alloc is a std::exception too, which the boundary otherwise raises
// as IllegalStateException.
TEST_F(SolverExports, NativeMemoryExhaustionReachesJavaAsOutOfMemoryError) {
    if (!ORMELIN_ALLOCATION_FAILS_SOFTLY) GTEST_SKIP() << "allocation failure aborts under the sanitizers";
    {
        AddressSpaceCap cap(64u << 20);
        ASSERT_TRUE(cap.active());
        // The same size as in the failed resize above, this time through the export, where the C++
        // exception must not cross into Java.
        Java_org_sorvik_ormelin_electricity_sim_solver_NativeMNA_setStateSize(env, nullptr, handle, 2'500'000);
    }
    // Read after the cap is lifted, since the JVM may itself need memory to hand over the class
    // name and message.
    const solvertest::JavaException e = takeJavaException(env);
    EXPECT_EQ("java.lang.OutOfMemoryError", e.className);
    EXPECT_EQ("out of native memory", e.message);
}

// While in scope, this thread's JNIEnv runs on a copy of its function table
// in which NewDirectByteBuffer fails without raising anything, and calls of
// one void method are counted. The JVM finds the calling thread from the
// JNIEnv's address, so the seam must be this thread's own JNIEnv: a copy of
// the struct would be taken for another thread's.
class DirectBuffersRefused {
public:
    DirectBuffersRefused(JNIEnv* env, jmethodID counted)
        : env_(env), real_(env->functions), table_(*env->functions), counted_(counted) {
        // Set before the table is installed, because the replacement functions reach this object
        // only through the static pointer.
        active = this;
        // A JNI table holds plain C function pointers, so the lambda cannot capture anything.
        table_.NewDirectByteBuffer = [](JNIEnv*, void*, jlong) -> jobject {
            ++active->refused;
            return nullptr;
        };
        // The variadic CallVoidMethod of the C++ JNIEnv goes through this V entry, so replacing
        // this one is enough to count those calls. Each is still passed on to the JVM.
        table_.CallVoidMethodV = [](JNIEnv* e, jobject target, jmethodID method, va_list args) {
            if (method == active->counted_) ++active->calls;
            active->real_->CallVoidMethodV(e, target, method, args);
        };
        env_->functions = &table_;
    }
    DirectBuffersRefused(const DirectBuffersRefused&) = delete;
    DirectBuffersRefused& operator=(const DirectBuffersRefused&) = delete;
    ~DirectBuffersRefused() {
        // Puts the JVM's table back before table_ is destroyed, or the JNIEnv would be left
        // pointing at dead memory.
        env_->functions = real_;
        active = nullptr;
    }

    int refused = 0;  // NewDirectByteBuffer calls
    int calls = 0;    // calls of the counted method

private:
    // One pointer for all instances, so only one may be in scope at a time.
    static inline DirectBuffersRefused* active = nullptr;
    JNIEnv* env_;
    const JNINativeInterface_* real_;
    JNINativeInterface_ table_;
    jmethodID counted_;
};

// The JVM may fail to make the residual buffer for a report and raise
// nothing: the tick fails with an exception of its own instead of going on
// as if it had reported, and the solver still ticks.
TEST_F(SolverExports, AResidualBufferTheJvmCannotMakeFailsTheTickWithoutTheReport) {
    struct Case {
        const char* report;
        jint maxIter;
        double acceptance;
    };
    // maxIter 11 reports at iteration 0; no iteration at all leaves the norm 0, above -1.
    for (const Case& c : {Case{"inside the loop", 11, 1e-6}, Case{"after the loop", 0, -1.0}}) {
        SCOPED_TRACE(c.report);
        setPrecision(1e-7, 1e-12, c.acceptance);
        // Preset to success, so that the 0 expected later proves that the failed tick wrote the
        // flag.
        flag[0] = 1;
        jobject state;
        int refused, reports;
        {
            DirectBuffersRefused seam(env, reinterpret_cast<Solver*>(handle)->reportConvergenceProblemsMethod);
            state = tick(c.maxIter);
            // The counts are copied out because the seam is gone by the time they are checked. The
            // checks themselves need the real JNI functions.
            refused = seam.refused;
            reports = seam.calls;
        }
        EXPECT_EQ(nullptr, state);
        const solvertest::JavaException e = takeJavaException(env);
        EXPECT_EQ("java.lang.IllegalStateException", e.className);
        EXPECT_EQ("a JNI call failed", e.message);
        EXPECT_EQ(0, flag[0]);
        EXPECT_EQ(1, refused) << "the residual buffer was not asked for";
        EXPECT_EQ(0, reports) << "the report was called";

        // A normal tick: from x = 0 or from x = 1, it ends at x = 1 and succeeds (and rearms the report).
        setPrecision(1e-7, 1e-12, 1e-6);
        // Also prepares the next case: without a successful tick to rearm it, the report would not
        // be attempted a second time.
        jobject solved = tick(20);
        ASSERT_FALSE(env->ExceptionCheck());
        ASSERT_NE(nullptr, solved);
        EXPECT_EQ(1, flag[0]);
        EXPECT_EQ(1.0, *static_cast<const double*>(env->GetDirectBufferAddress(solved)));
    }
}

}  // namespace
