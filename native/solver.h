// The per-network Newton solver behind one JNI handle.
#pragma once

#include "sparse.h"

#include <jni.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace ormelin {

// Record layouts of the buffers that Java shares with a Solver. Java writes
// them little-endian at any alignment, so they are only ever copied out of
// the buffer byte by byte, never dereferenced in place.
struct JacobianEntry {
    std::int32_t row;
    std::int32_t column;
    double value;
};
static_assert(sizeof(JacobianEntry) == 16, "JacobianEntry is 16 bytes");

#pragma pack(push, 1)
struct RhsEntry {
    std::int32_t index;
    double value;
};
#pragma pack(pop)
static_assert(sizeof(RhsEntry) == 12, "RhsEntry is 12 packed bytes");

// Thrown where a JNI call failed: the boundary returns to Java at once and
// lets the call's pending exception propagate (or raises one if it left none).
struct JavaExceptionPending : std::exception {
    const char* what() const noexcept override { return "Java exception pending"; }
};

// Records that the buffers cannot hold or whose indices lie outside [0, n).
// Nothing of the call has been applied.
struct RecordRejected : std::out_of_range {
    using std::out_of_range::out_of_range;
};

class Solver {
public:
    // The buffer byte counts bound every record read, so that a count from
    // Java can never read beyond its buffer.
    Solver(void* rhsEntries, void* jacobianEntries, int rhsCapacity, void* resultFlag, JNIEnv* env,
           jobject receiver, std::int64_t rhsBufferBytes, std::int64_t jacobianBufferBytes);
    ~Solver();
    Solver(const Solver&) = delete;
    Solver& operator=(const Solver&) = delete;

    static constexpr int maxSize = 268435455;  // 8·n bytes must fit a direct buffer

    void resize(int n);
    void zeroState();
    void zeroRHS();
    void zeroJacobian();
    void swapBuffers();
    void setPrecision(double residualTolerance, double stagnationTolerance, double acceptanceTolerance);

    void finishJacobianWrite(int count);
    void processJacobianBuffer(int count);
    void processRHSBuffer();

    jobject singleTick(int maxIter, jobject receiver, int jacobianCount);
    void convergenceProblems(jobject receiver, double norm, int iteration);

    // A callback may not resize or destroy the solver whose tick called it:
    // the tick holds its storage.
    void requireIdle(const char* operation) const;

    // Global references that keep the three Java buffers, and so the memory
    // behind the record and result addresses, alive as long as the solver.
    void keepBuffers(jobject rhsBuffer, jobject jacobianBuffer, jobject resultBuffer);

    // The environment of the native call that is running: set by every
    // export before it forwards, since a JNIEnv is valid only on its thread.
    JNIEnv* env;
    jmethodID runIterHooksMethod;
    jmethodID runAddResidualMethod;
    jmethodID reportConvergenceProblemsMethod;
    SparseMatrix matrix;
    int size;
    std::vector<double> storage0;
    std::vector<double> storage1;
    std::vector<double> rhs;
    std::vector<double> residual;
    double* stateBuffer;
    double* workBuffer;
    jobject stateBufferRef;
    jobject workBufferRef;
    SuperMatrix workMatrix;
    DNformat workStore;
    double acceptanceTolerance;
    double residualTolerance;
    double stagnationTolerance;
    int rhsCapacity;
    const unsigned char* rhsEntries;
    const unsigned char* jacobianEntries;
    unsigned char* resultFlag;
    bool reportArmed;
    std::int64_t rhsBufferBytes;
    std::int64_t jacobianBufferBytes;
    bool ticking;
    jobject rhsBufferRef;
    jobject jacobianBufferRef;
    jobject resultBufferRef;

private:
    // The two application rules, each checked in full before anything is
    // applied; the tick checks both buffers before applying either.
    void checkJacobianRecords(int count) const;
    int checkRhsRecords() const;  // the number of records before the end mark
    void addJacobianRecords(int count);
    void addRhsRecords(int count);

    void releaseBuffers();
    jobject iterate(int maxIter, jobject receiver, int jacobianCount);
    jobject abandonTick();
};

}  // namespace ormelin
