package org.sorvik.ormelin.electricity.sim.solver;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.function.Supplier;

import org.junit.jupiter.api.Test;

/**
 * What ordinary Java code hands the library and then lets go of: the thread
 * that made a solver, which may end before anyone uses it, and the buffers
 * the solver was made over, which the caller need not keep.
 */
class HandOffTest {
    private static final int JACOBIAN_RECORDS = 4;
    private static final int RHS_RECORDS = 3;

    // J = [[4, 1], [1, 3]] and b = (5, 4): the solution is (1, 1).
    private static final double[][] J2 = {{0, 0, 4}, {0, 1, 1}, {1, 0, 1}, {1, 1, 3}};
    private static final double[] B2 = {5, 4};

    /** Writes J2 as Jacobian records and B2 as rhs records with their end mark, little-endian from byte 0. */
    private static void writeSystem(ByteBuffer jacobian, ByteBuffer rhs) {
        jacobian.order(ByteOrder.LITTLE_ENDIAN);
        rhs.order(ByteOrder.LITTLE_ENDIAN);
        for (int k = 0; k < J2.length; k++) {
            int at = NativeMNA.JACOBIAN_RECORD_BYTES * k;
            jacobian.putInt(at, (int) J2[k][0]).putInt(at + 4, (int) J2[k][1]).putDouble(at + 8, J2[k][2]);
        }
        for (int i = 0; i < B2.length; i++) {
            int at = NativeMNA.RHS_RECORD_BYTES * i;
            rhs.putInt(at, i).putDouble(at + 4, B2[i]);
        }
        rhs.putInt(NativeMNA.RHS_RECORD_BYTES * B2.length, -1);
    }

    private static double[] contents(ByteBuffer state) {
        double[] values = new double[state.capacity() / 8];
        for (int i = 0; i < values.length; i++) values[i] = NativeMNA.element(state, i);
        return values;
    }

    // ---- a solver handed from thread to thread ---------------------------------

    /** Runs each step of a script somewhere and returns what it saw. */
    @FunctionalInterface
    private interface Runner {
        String run(Supplier<String> step) throws InterruptedException;
    }

    /** Each step on a thread of its own, which has ended when the step's outcome is back. */
    private static String onNewThread(Supplier<String> step) throws InterruptedException {
        String[] outcome = {null};
        Throwable[] failure = {null};
        Thread thread = new Thread(() -> {
            try {
                outcome[0] = step.get();
            } catch (Throwable t) {
                failure[0] = t;
            }
        });
        thread.start();
        thread.join();
        if (failure[0] != null) throw new AssertionError("the step's thread failed", failure[0]);
        return outcome[0];
    }

    /**
     * Threads that start once the creating thread has ended and stay until
     * the script is over: they take what that thread left, so that its
     * environment now belongs to a live thread, or to none. Without them the
     * next thread would get the same memory and the same environment.
     */
    private static List<Thread> squat(CountDownLatch over) {
        System.gc();
        List<Thread> squatters = new ArrayList<>();
        for (int t = 0; t < 4; t++) {
            Thread squatter = new Thread(() -> {
                try {
                    over.await();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            });
            squatter.start();
            squatters.add(squatter);
        }
        return squatters;
    }

    private final RuntimeException boom = new RuntimeException("thrown by the report");

    /**
     * Watches the next tick: the callbacks it makes, in order, each marked
     * if it ran on another thread than the one that called singleTick.
     */
    private List<String> watch(NativeMNA mna, boolean throwFromReport) {
        Thread caller = Thread.currentThread();
        List<String> seen = new ArrayList<>();
        Runnable where = () -> {
            if (Thread.currentThread() != caller) seen.add("on another thread");
        };
        mna.iterHooks = state -> {
            where.run();
            seen.add("hooks");
            return 0;
        };
        mna.addResidual = work -> {
            where.run();
            seen.add("add");
        };
        mna.convergenceReport = (norm, iteration, residual) -> {
            where.run();
            seen.add("report " + norm + " at " + iteration + " r " + Arrays.toString(contents(residual)));
            if (throwFromReport) throw boom;
        };
        return seen;
    }

    private String tick(NativeMNA mna, int maxIter, int jacobianCount, boolean throwFromReport) {
        List<String> seen = watch(mna, throwFromReport);
        mna.resultBuffer.put(0, (byte) 7);
        String outcome;
        try {
            ByteBuffer state = mna.singleTick(mna.handle, maxIter, jacobianCount);
            outcome = "state " + Arrays.toString(contents(state));
        } catch (RuntimeException e) {
            outcome = e == boom ? "threw the report's exception" : "threw " + e;
        }
        return outcome + ", result " + mna.result() + ", callbacks " + seen;
    }

    /**
     * Sizes, solves, fails in a report that throws, resizes, solves again and
     * destroys; every step through the runner, the solver made by the first.
     */
    private List<String> script(Runner runner) throws InterruptedException {
        List<String> outcomes = new ArrayList<>();
        NativeMNA[] made = {null};
        runner.run(() -> {
            made[0] = new NativeMNA(JACOBIAN_RECORDS, RHS_RECORDS);
            return null;
        });
        CountDownLatch over = new CountDownLatch(1);
        List<Thread> squatters = squat(over);
        try {
            NativeMNA mna = made[0];
            outcomes.add(runner.run(() -> {
                mna.setStateSize(mna.handle, 2);
                return "sized";
            }));
            outcomes.add(runner.run(() -> {
                writeSystem(mna.jacobianBuffer, mna.rhsBuffer);
                return tick(mna, 20, J2.length, false);
            }));
            // b grows to (6, 4): from (1, 1) the norm is 1, reported at once by a budget of 11.
            outcomes.add(runner.run(() -> {
                mna.putRhs(0, 0, 1.0);
                mna.endRhs(1);
                return tick(mna, 11, 0, true);
            }));
            // After one solve the resize puts the state over the last work
            // vector: x = (6, 4, 0), the b the report's iteration measured; it
            // keeps b = (6, 4, 0) and drops J.
            outcomes.add(runner.run(() -> {
                mna.setStateSize(mna.handle, 3);
                return "resized";
            }));
            outcomes.add(runner.run(() -> {
                mna.putJacobian(0, 0, 0, 6.0);
                mna.putJacobian(1, 1, 1, 4.0);
                mna.putJacobian(2, 2, 2, 2.0);
                mna.putRhs(0, 2, 2.0);
                mna.endRhs(1);
                return tick(mna, 20, 3, false);
            }));
            outcomes.add(runner.run(() -> {
                mna.close();
                return "destroyed";
            }));
        } finally {
            over.countDown();
            for (Thread squatter : squatters) squatter.join();
        }
        return outcomes;
    }

    @Test
    void aSolverMadeOnAThreadThatEndedServesEachCallOnAnotherThreadAsOnOne() throws InterruptedException {
        List<String> oneThread = script(Supplier::get);
        assertEquals(List.of(
            "sized",
            "state [1.0, 1.0], result 1, callbacks [hooks, add, hooks, add]",
            "threw the report's exception, result 0, callbacks [hooks, add, report 1.0 at 0 r [-1.0, 0.0]]",
            "resized",
            "state [1.0, 1.0, 1.0], result 1, callbacks [hooks, add, hooks, add]",
            "destroyed"), oneThread);

        assertEquals(oneThread, script(HandOffTest::onNewThread));
    }

    /**
     * A callback that has another thread call a native of the ticking solver,
     * and waits for it: that call's environment serves that call alone, and
     * the tick goes on through its own.
     */
    @Test
    void aCallMadeFromAnotherThreadInsideACallbackLeavesTheTickItsOwnEnvironment() throws InterruptedException {
        NativeMNA mna = new NativeMNA(JACOBIAN_RECORDS, RHS_RECORDS);
        try {
            mna.setStateSize(mna.handle, 2);
            writeSystem(mna.jacobianBuffer, mna.rhsBuffer);
            int[] hooks = {0};
            mna.iterHooks = state -> {
                if (hooks[0]++ == 0) {
                    try {
                        onNewThread(() -> {
                            NativeMNA.setPrecision(mna.handle, 1e-7, 1e-12, 1e-6);
                            return null;
                        });
                    } catch (InterruptedException e) {
                        throw new IllegalStateException(e);
                    }
                }
                return 0;
            };
            ByteBuffer state = mna.singleTick(mna.handle, 20, J2.length);
            assertEquals("[1.0, 1.0]", Arrays.toString(contents(state)));
            assertEquals(1, mna.result());
            assertEquals(2, hooks[0]);
        } finally {
            mna.close();
        }
    }

    // ---- buffers the caller does not keep --------------------------------------

    /** Weak references to what one allocation was given, and to a twin of each that it was not. */
    private static final class Given {
        final List<WeakReference<ByteBuffer>> buffers = new ArrayList<>();  // rhs, Jacobian, result
        final List<WeakReference<ByteBuffer>> twins = new ArrayList<>();
    }

    private static final int[] BUFFER_BYTES = {
        NativeMNA.RHS_RECORD_BYTES * RHS_RECORDS, NativeMNA.JACOBIAN_RECORD_BYTES * JACOBIAN_RECORDS, 1};

    /** A solver over three temporaries, the records already in them, as one line of Java would make it. */
    private static long allocateOverTemporaries(NativeMNA mna, Given given) {
        ByteBuffer[] buffers = new ByteBuffer[3];
        for (int k = 0; k < 3; k++) {
            buffers[k] = ByteBuffer.allocateDirect(BUFFER_BYTES[k]);
            given.buffers.add(new WeakReference<>(buffers[k]));
            given.twins.add(new WeakReference<>(ByteBuffer.allocateDirect(BUFFER_BYTES[k])));
        }
        writeSystem(buffers[1], buffers[0]);
        return mna.allocateNativeObject(buffers[0], buffers[1], RHS_RECORDS, buffers[2]);
    }

    private static boolean anyAlive(List<WeakReference<ByteBuffer>> refs) {
        return refs.stream().anyMatch(r -> r.get() != null);
    }

    /**
     * Collects until none of {@code refs} is reachable (or a bounded number of
     * rounds), under pressure from direct buffers of the same sizes. They are
     * filled with bytes that read as an index far out of range, so that record
     * memory freed and handed to one of them cannot pass for valid records,
     * and returned to stay allocated.
     */
    private static List<ByteBuffer> collectUntilCleared(List<WeakReference<ByteBuffer>> refs) throws InterruptedException {
        List<ByteBuffer> pressure = new ArrayList<>();
        for (int round = 0; round < 100 && anyAlive(refs); round++) {
            System.gc();
            Thread.sleep(5);  // the reference handler frees the memory of collected direct buffers
            for (int k = 0; k < 16; k++)
                for (int bytes : BUFFER_BYTES) {
                    ByteBuffer filler = ByteBuffer.allocateDirect(bytes);
                    for (int i = 0; i < bytes; i++) filler.put(i, (byte) 0x7F);
                    pressure.add(filler);
                }
        }
        return pressure;
    }

    /** The result byte through the solver's own buffer, if it still exists. */
    private static int result(Given given) {
        ByteBuffer result = given.buffers.get(2).get();
        assertNotNull(result, "the result buffer was collected while the solver used it");
        return result.get(0);
    }

    @Test
    void buffersTheCallerDropsLiveAsLongAsTheSolverAndNoLonger() throws InterruptedException {
        NativeMNA mna = new NativeMNA();
        Given given = new Given();
        mna.handle = allocateOverTemporaries(mna, given);
        mna.setStateSize(mna.handle, 2);

        List<ByteBuffer> pressure = collectUntilCleared(given.twins);
        assertFalse(anyAlive(given.twins), "the collector never ran");

        ByteBuffer state = mna.singleTick(mna.handle, 20, J2.length);
        assertEquals("[1.0, 1.0]", Arrays.toString(contents(state)));
        assertEquals(1, result(given));
        // Records are read again at every tick: b doubles.
        state = mna.singleTick(mna.handle, 20, 0);
        assertEquals("[2.0, 2.0]", Arrays.toString(contents(state)));
        assertEquals(1, result(given));
        for (int k = 0; k < 3; k++) assertNotNull(given.buffers.get(k).get(), "buffer " + k + " was collected");

        mna.close();
        pressure.clear();
        collectUntilCleared(given.buffers);
        for (int k = 0; k < 3; k++) assertNull(given.buffers.get(k).get(), "buffer " + k + " outlived its solver");
    }
}
