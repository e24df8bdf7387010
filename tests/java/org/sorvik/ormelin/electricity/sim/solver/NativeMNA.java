package org.sorvik.ormelin.electricity.sim.solver;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/**
 * The Java side of libormelinNative as the tests and the example drive it:
 * the eleven natives, the three callbacks the library calls, and helpers that
 * write the shared record buffers.
 *
 * The natives that ignore their receiver are declared partly static and
 * partly as instance methods; the library must serve both.
 */
public class NativeMNA {
    static {
        System.loadLibrary("ormelinNative");
    }

    public static final int JACOBIAN_RECORD_BYTES = 16;
    public static final int RHS_RECORD_BYTES = 12;

    @FunctionalInterface
    public interface IterHooks {
        int run(ByteBuffer state);
    }

    @FunctionalInterface
    public interface AddResidual {
        void add(ByteBuffer work);
    }

    @FunctionalInterface
    public interface ConvergenceReport {
        void report(double norm, int iteration, ByteBuffer residual);
    }

    public IterHooks iterHooks = state -> 0;
    public AddResidual addResidual = work -> {};
    public ConvergenceReport convergenceReport = (norm, iteration, residual) -> {};

    public final ByteBuffer rhsBuffer;
    public final ByteBuffer jacobianBuffer;
    public final ByteBuffer resultBuffer;
    public final int rhsCapacity;
    public long handle;

    /** Buffers for the given record capacities, and a new solver over them. */
    public NativeMNA(int jacobianCapacity, int rhsCapacity) {
        this.rhsCapacity = rhsCapacity;
        rhsBuffer = ByteBuffer.allocateDirect(RHS_RECORD_BYTES * Math.max(rhsCapacity, 0)).order(ByteOrder.LITTLE_ENDIAN);
        jacobianBuffer = ByteBuffer.allocateDirect(JACOBIAN_RECORD_BYTES * jacobianCapacity).order(ByteOrder.LITTLE_ENDIAN);
        resultBuffer = ByteBuffer.allocateDirect(1);
        handle = allocateNativeObject(rhsBuffer, jacobianBuffer, rhsCapacity, resultBuffer);
    }

    /**
     * A solver over buffers the caller made, for record limits that differ
     * from what the buffers hold (an rhsCapacity beyond the rhs buffer).
     */
    public NativeMNA(ByteBuffer rhsBuffer, ByteBuffer jacobianBuffer, int rhsCapacity, ByteBuffer resultBuffer) {
        this.rhsCapacity = rhsCapacity;
        this.rhsBuffer = rhsBuffer.order(ByteOrder.LITTLE_ENDIAN);
        this.jacobianBuffer = jacobianBuffer.order(ByteOrder.LITTLE_ENDIAN);
        this.resultBuffer = resultBuffer;
        handle = allocateNativeObject(rhsBuffer, jacobianBuffer, rhsCapacity, resultBuffer);
    }

    /** No solver yet: for tests that call allocateNativeObject themselves. */
    protected NativeMNA() {
        rhsCapacity = 0;
        rhsBuffer = jacobianBuffer = resultBuffer = null;
    }

    public void close() {
        deallocateNativeObject(handle);
        handle = 0;
    }

    // ---- records ----------------------------------------------------------

    public void putJacobian(int record, int row, int column, double value) {
        int at = JACOBIAN_RECORD_BYTES * record;
        jacobianBuffer.putInt(at, row).putInt(at + 4, column).putDouble(at + 8, value);
    }

    public void putRhs(int record, int index, double value) {
        int at = RHS_RECORD_BYTES * record;
        rhsBuffer.putInt(at, index).putDouble(at + 4, value);
    }

    public void endRhs(int record) {
        rhsBuffer.putInt(RHS_RECORD_BYTES * record, -1);
    }

    public int result() {
        return resultBuffer.get(0);
    }

    /** Element i of a state, work or residual buffer (native byte order). */
    public static double element(ByteBuffer vector, int i) {
        return vector.order(ByteOrder.nativeOrder()).getDouble(8 * i);
    }

    public static void setElement(ByteBuffer vector, int i, double value) {
        vector.order(ByteOrder.nativeOrder()).putDouble(8 * i, value);
    }

    // ---- natives ----------------------------------------------------------

    public native long allocateNativeObject(ByteBuffer rhsBuffer, ByteBuffer jacobianBuffer, int rhsCapacity,
                                            ByteBuffer resultBuffer);

    public static native void deallocateNativeObject(long handle);

    public native void setStateSize(long handle, int n);

    public static native void zeroState(long handle);

    public native void zeroRHS(long handle);

    public static native void zeroJacobian(long handle);

    public static native void finishJacobianWrite(long handle, int count);

    public native void processJacobianBuffer(long handle, int count);

    public static native void processRHSBuffer(long handle);

    public native ByteBuffer singleTick(long handle, int maxIter, int jacobianCount);

    public static native void setPrecision(long handle, double residualTolerance, double stagnationTolerance,
                                           double acceptanceTolerance);

    // ---- callbacks, called by the library during singleTick ---------------

    int runIterHooks(ByteBuffer state) {
        return iterHooks.run(state);
    }

    void runAddResidual(ByteBuffer work) {
        addResidual.add(work);
    }

    void reportConvergenceProblems(double norm, int iteration, ByteBuffer residual) {
        convergenceReport.report(norm, iteration, residual);
    }
}
