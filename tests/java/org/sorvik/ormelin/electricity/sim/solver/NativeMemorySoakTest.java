package org.sorvik.ormelin.electricity.sim.solver;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Random;

import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * Many thousands of full handle lifecycles, two handles alive at a time, must
 * leave the process's resident memory where it stood after a warm-up.
 *
 * Each cycle makes a pair of solvers (the second while the first is alive),
 * sizes and assembles them through the record buffers, runs ticks that
 * converge, fail with a report, are ended by a throwing callback, reject a
 * record, or follow a resize, and destroys the pair in alternating order.
 * The systems are large enough that leaking one solver, its matrix or its
 * factors per cycle grows the process by hundreds of megabytes, far past the
 * limit; the limit itself leaves room for the virtual machine's own drift.
 *
 * Runs on its own (tag "soak") in a virtual machine with a small heap that is
 * touched in full at start-up, so that the Java heap adds nothing to the
 * figure once running; the same direct buffers serve every cycle.
 */
@Tag("soak")
class NativeMemorySoakTest {
    private static final int CYCLES = 10_000;
    private static final int WARM_UP = 2_000;
    private static final int SAMPLE_EVERY = 250;
    private static final double GROWTH_LIMIT_MB = 48;
    private static final int MAX_N = 200;
    private static final long SEED = 0x5eed_0f_1eafL;

    // Tridiagonal J: two records per diagonal entry, one per neighbour.
    private static final int JACOBIAN_RECORDS = 4 * MAX_N;
    private static final int RHS_RECORDS = MAX_N + 1;

    /** One handle's three buffers, reused by every handle made in its slot. */
    private static final class Slot {
        final ByteBuffer rhs = ByteBuffer.allocateDirect(NativeMNA.RHS_RECORD_BYTES * RHS_RECORDS);
        final ByteBuffer jacobian = ByteBuffer.allocateDirect(NativeMNA.JACOBIAN_RECORD_BYTES * JACOBIAN_RECORDS);
        final ByteBuffer result = ByteBuffer.allocateDirect(1);
    }

    private enum Mode { SOLVE, DRIFT, THROW }

    private final Slot[] slots = {new Slot(), new Slot()};
    private final Random random = new Random(SEED);
    private final RuntimeException boom = new RuntimeException("thrown by the soak's residual callback");
    // Buffers the library handed out during a watched cycle: none may outlive it.
    private final List<WeakReference<ByteBuffer>> handedOut = new ArrayList<>();

    /** A solver over a diagonally dominant tridiagonal system of its size. */
    private final class Network {
        final NativeMNA mna;
        final boolean watched;
        int n;
        Mode mode = Mode.SOLVE;
        int iteration;
        int reports;

        Network(Slot slot, int n, boolean watched) {
            this.watched = watched;
            mna = new NativeMNA(slot.rhs, slot.jacobian, RHS_RECORDS, slot.result);
            mna.addResidual = this::addResidual;
            mna.convergenceReport = (norm, at, residual) -> {
                reports++;
                watch(residual);
            };
            resize(n);
        }

        void resize(int size) {
            n = size;
            mna.setStateSize(mna.handle, n);
        }

        double diagonal(int i) {
            return 4 + 0.25 * (i % 5);
        }

        double b(int i) {
            return 1 + i % 7;
        }

        int writeRecords() {
            int r = 0;
            for (int i = 0; i < n; i++) {
                mna.putJacobian(r++, i, i, diagonal(i) / 2);
                mna.putJacobian(r++, i, i, diagonal(i) / 2);
                if (i > 0) mna.putJacobian(r++, i, i - 1, -1);
                if (i + 1 < n) mna.putJacobian(r++, i, i + 1, -1);
                mna.putRhs(i, i, b(i));
            }
            mna.endRhs(n);
            return r;
        }

        void assembleOutsideTick() {
            mna.processJacobianBuffer(mna.handle, writeRecords());
            NativeMNA.processRHSBuffer(mna.handle);
            mna.endRhs(0);
        }

        // From nothing, through a tick that applies the records itself; half
        // the time at a new size.
        void reassembleInTick() {
            if (random.nextBoolean()) {
                if (random.nextInt(8) == 0) mna.setStateSize(mna.handle, 0);
                resize(1 + random.nextInt(MAX_N));
            }
            NativeMNA.zeroJacobian(mna.handle);
            mna.zeroRHS(mna.handle);
            solves(writeRecords());
            mna.endRhs(0);
        }

        void addResidual(ByteBuffer work) {
            int at = iteration++;
            watch(work);
            if (mode == Mode.THROW && at == 1) throw boom;
            // A term that alternates and grows keeps every norm apart, so the
            // tick runs to its limit and reports.
            if (mode == Mode.DRIFT)
                NativeMNA.setElement(work, 0, NativeMNA.element(work, 0) + (at % 2 == 0 ? 1 : -1) * (at + 1.0));
        }

        ByteBuffer tick(Mode m, int maxIter, int jacobianCount) {
            mode = m;
            iteration = 0;
            reports = 0;
            ByteBuffer state = mna.singleTick(mna.handle, maxIter, jacobianCount);
            watch(state);
            return state;
        }

        void solves(int jacobianCount) {
            ByteBuffer state = tick(Mode.SOLVE, 20, jacobianCount);
            assertNotNull(state);
            assertEquals(1, mna.result(), "a tick on a nonsingular linear system succeeds");
            for (int i = 0; i < n; i++) {
                double left = i > 0 ? NativeMNA.element(state, i - 1) : 0;
                double right = i + 1 < n ? NativeMNA.element(state, i + 1) : 0;
                double r = diagonal(i) * NativeMNA.element(state, i) - left - right - b(i);
                if (!(Math.abs(r) < 1e-9)) fail("row " + i + " of the n = " + n + " system is off by " + r);
            }
        }

        void failsWithAReport() {
            tick(Mode.DRIFT, 25, 0);
            assertEquals(0, mna.result());
            assertEquals(1, reports, "the failing tick after a success reports once");
        }

        void isEndedByItsCallback() {
            RuntimeException thrown = assertThrows(RuntimeException.class, () -> tick(Mode.THROW, 20, 0));
            assertSame(boom, thrown);
            assertEquals(0, mna.result());
        }

        void rejectsARecordOutsideItsSize() {
            mna.putJacobian(0, n, 0, 1.0);
            assertThrows(IndexOutOfBoundsException.class, () -> mna.processJacobianBuffer(mna.handle, 1));
        }

        void close() {
            mna.close();
        }

        private void watch(ByteBuffer buffer) {
            if (watched && buffer != null) handedOut.add(new WeakReference<>(buffer));
        }
    }

    private void cycle(int index, boolean watched) {
        Network first = new Network(slots[0], 1 + random.nextInt(MAX_N), watched);
        first.assembleOutsideTick();
        first.solves(0);
        Network second = new Network(slots[1], 1 + random.nextInt(MAX_N), watched);
        second.assembleOutsideTick();
        Network[] both = {first, second};
        for (Network net : both) net.failsWithAReport();
        for (Network net : both) {
            if (random.nextInt(4) == 0) net.isEndedByItsCallback();
            if (random.nextInt(8) == 0) net.rejectsARecordOutsideItsSize();
        }
        for (Network net : both) net.reassembleInTick();
        second.solves(0);
        if (index % 2 == 0) {
            first.close();
            second.close();
        } else {
            second.close();
            first.close();
        }
    }

    private static double residentMegabytes() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status")))
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("\\D", "")) / 1024.0;
        throw new IllegalStateException("no VmRSS in /proc/self/status");
    }

    private double settledMegabytes() throws IOException {
        System.gc();
        return residentMegabytes();
    }

    private static String mb(double value) {
        return String.format(Locale.ROOT, "%.1f MB", value);
    }

    @Test
    void thousandsOfHandleLifecyclesLeaveResidentMemoryFlat() throws IOException {
        double before = settledMegabytes();
        double start = Double.NaN;
        double peak = 0;
        int cycles = 0;
        while (cycles < CYCLES) {
            boolean sampled = ++cycles % SAMPLE_EVERY == 0;
            cycle(cycles, sampled);
            if (!sampled) continue;

            double now = settledMegabytes();
            for (WeakReference<ByteBuffer> buffer : handedOut)
                if (buffer.get() != null) fail("a buffer of a destroyed handle is still referenced after cycle " + cycles);
            handedOut.clear();
            if (cycles < WARM_UP) continue;
            if (cycles == WARM_UP) start = now;
            peak = Math.max(peak, now);
            if (peak - start > GROWTH_LIMIT_MB) break;  // a real leak would go on to eat gigabytes
        }
        double end = settledMegabytes();
        System.out.println("native memory soak: " + cycles + " of " + CYCLES + " cycles of two handles; VmRSS "
                           + mb(before) + " before, start " + mb(start) + " (after " + WARM_UP
                           + " warm-up cycles), end " + mb(end) + ", peak " + mb(peak) + "; limit start + "
                           + mb(GROWTH_LIMIT_MB));
        if (Math.max(peak, end) - start > GROWTH_LIMIT_MB)
            fail("resident memory grew from " + mb(start) + " after the warm-up to " + mb(Math.max(peak, end))
                 + " by cycle " + cycles + ", more than " + mb(GROWTH_LIMIT_MB));
    }
}
