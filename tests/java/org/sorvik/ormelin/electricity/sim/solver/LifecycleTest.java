package org.sorvik.ormelin.electricity.sim.solver;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Consumer;
import java.util.stream.Stream;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

class LifecycleTest {
    private final List<NativeMNA> opened = new ArrayList<>();

    private NativeMNA open(int jacobianCapacity, int rhsCapacity) {
        NativeMNA mna = new NativeMNA(jacobianCapacity, rhsCapacity);
        opened.add(mna);
        return mna;
    }

    @AfterEach
    void closeAll() {
        for (NativeMNA mna : opened) mna.close();
    }

    /** What one tick handed to Java: its result and the work buffer of its first iteration. */
    private static final class Tick {
        ByteBuffer state;
        ByteBuffer work;
    }

    private static Tick tick(NativeMNA mna, int maxIter, int jacobianCount) {
        Tick t = new Tick();
        NativeMNA.AddResidual before = mna.addResidual;
        mna.addResidual = work -> {
            if (t.work == null) t.work = work;
            before.add(work);
        };
        try {
            t.state = mna.singleTick(mna.handle, maxIter, jacobianCount);
        } finally {
            mna.addResidual = before;
        }
        return t;
    }

    // J = I (n = 3), rhs = (1, 2, 3), state (1, 2, 3): the system holds exactly.
    private static void solvedIdentity(NativeMNA mna) {
        mna.setStateSize(mna.handle, 3);
        for (int i = 0; i < 3; i++) {
            mna.putJacobian(i, i, i, 1.0);
            mna.putRhs(i, i, i + 1.0);
        }
        mna.endRhs(3);
        mna.processJacobianBuffer(mna.handle, 3);
        NativeMNA.processRHSBuffer(mna.handle);
        SystemProbe.look(mna, 3, new double[] {1, 2, 3});
    }

    @Test
    void anUnsizedSolverIgnoresClearsAndTicksButKeepsItsTolerances() {
        NativeMNA mna = open(4, 4);
        assertNotEquals(0L, mna.handle);
        int[] calls = SystemProbe.countCallbacks(mna);
        mna.resultBuffer.put(0, (byte) 7);
        NativeMNA.zeroState(mna.handle);
        mna.zeroRHS(mna.handle);
        NativeMNA.zeroJacobian(mna.handle);
        mna.setStateSize(mna.handle, 0);
        assertNull(mna.singleTick(mna.handle, 20, 0));
        assertEquals(7, mna.result());
        assertEquals(0, calls[0]);

        // Tolerances set while unsized hold once sized: this one stops at
        // iteration 0 although J·x − b = −1, where the defaults would solve.
        NativeMNA.setPrecision(mna.handle, 2.0, -1, 2.0);
        mna.setStateSize(mna.handle, 1);
        mna.putJacobian(0, 0, 0, 1.0);
        mna.putRhs(0, 0, 1.0);
        mna.endRhs(1);
        ByteBuffer state = mna.singleTick(mna.handle, 11, 1);
        assertNotNull(state);
        assertEquals(1, mna.result());
        assertEquals(0.0, NativeMNA.element(state, 0));
    }

    @Test
    void resizingReplacesBothStateBuffersWithDirectOnesOfEightBytesAnUnknown() {
        NativeMNA mna = open(4, 4);
        mna.endRhs(0);
        mna.setStateSize(mna.handle, 3);
        // Nothing to solve: the tick stops at once and swaps no buffer.
        Tick three = tick(mna, 11, 0);
        assertNotNull(three.state);
        assertTrue(three.state.isDirect());
        assertEquals(24, three.state.capacity());
        assertEquals(24, three.work.capacity());
        assertNotSame(three.state, three.work);

        mna.setStateSize(mna.handle, 5);
        Tick five = tick(mna, 11, 0);
        assertEquals(40, five.state.capacity());
        assertEquals(40, five.work.capacity());
        for (ByteBuffer fresh : new ByteBuffer[] {five.state, five.work}) {
            assertNotSame(three.state, fresh);
            assertNotSame(three.work, fresh);
        }

        mna.setStateSize(mna.handle, 0);
        assertNull(mna.singleTick(mna.handle, 11, 0));
        mna.setStateSize(mna.handle, 2);
        assertEquals(16, tick(mna, 11, 0).state.capacity());
    }

    @Test
    void resizingToTheCurrentSizeKeepsBuffersStateRhsAndJacobian() {
        NativeMNA mna = open(4, 4);
        solvedIdentity(mna);
        Tick before = tick(mna, 11, 0);
        assertEquals(1, mna.result());

        mna.setStateSize(mna.handle, 3);

        Tick after = tick(mna, 11, 0);
        assertSame(before.state, after.state);
        assertSame(before.work, after.work);
        SystemProbe.Look look = SystemProbe.look(mna, 3, null);
        assertArrayEquals(new double[] {1, 2, 3}, look.state);
        assertArrayEquals(new double[] {1, 2, 3}, look.rhs);
        assertArrayEquals(new double[] {1, 2, 3}, look.product, "J is no longer the identity");
    }

    // The looks solve nothing, so the state is still the first storage vector,
    // which a resize keeps; after an odd number of solves it would hold the
    // last work vector instead.
    @Test
    void resizingAfterAnEvenNumberOfSolvesKeepsTheLeadingStateAndRhsAndDropsTheJacobian() {
        NativeMNA mna = open(4, 4);
        solvedIdentity(mna);

        mna.setStateSize(mna.handle, 5);
        SystemProbe.Look grown = SystemProbe.look(mna, 5, null);
        assertArrayEquals(new double[] {1, 2, 3, 0, 0}, grown.state);
        assertArrayEquals(new double[] {1, 2, 3, 0, 0}, grown.rhs);
        assertArrayEquals(new double[5][5], SystemProbe.jacobian(mna, 5));

        SystemProbe.look(mna, 5, new double[] {1, 2, 3, 4, 5});
        mna.setStateSize(mna.handle, 2);
        SystemProbe.Look shrunk = SystemProbe.look(mna, 2, null);
        assertArrayEquals(new double[] {1, 2}, shrunk.state);
        assertArrayEquals(new double[] {1, 2}, shrunk.rhs);
    }

    /*
     * J = 2·I, b = (1, 2): one solve gives x = (0.5, 1), and the next
     * iteration, whose b runAddResidual raises to (1.25, 2.25), stops on the
     * residual test. The state then lies in the second storage vector, and a
     * resize puts it back over the first, the last work vector: neither the
     * state nor the b of the solve, but the b of the iteration that stopped.
     */
    @Test
    void resizingAfterAnOddNumberOfSolvesGivesTheLeadingValuesOfTheLastWorkVector() {
        NativeMNA mna = open(4, 4);
        mna.setStateSize(mna.handle, 2);
        mna.putJacobian(0, 0, 0, 2.0);
        mna.putJacobian(1, 1, 1, 2.0);
        mna.putRhs(0, 0, 1.0);
        mna.putRhs(1, 1, 2.0);
        mna.endRhs(2);
        NativeMNA.setPrecision(mna.handle, 1.0, 1e-12, 1.0);
        int[] adds = {0};
        mna.addResidual = work -> {
            if (adds[0]++ == 1)
                for (int i = 0; i < 2; i++) NativeMNA.setElement(work, i, NativeMNA.element(work, i) + 0.25);
        };
        ByteBuffer state = mna.singleTick(mna.handle, 20, 2);
        assertEquals(1, mna.result());
        assertEquals(2, adds[0], "one solve");
        assertArrayEquals(new double[] {0.5, 1}, new double[] {NativeMNA.element(state, 0), NativeMNA.element(state, 1)});

        mna.setStateSize(mna.handle, 3);
        assertArrayEquals(new double[] {1.25, 2.25, 0}, SystemProbe.state(mna, 3));
    }

    private static double byteReversed(double value) {
        return Double.longBitsToDouble(Long.reverseBytes(Double.doubleToLongBits(value)));
    }

    /*
     * The vectors hold little-endian doubles, but every buffer over them is,
     * as Java made it, big-endian: read before its order is set, 2.0 is the
     * subnormal 3.16e-322. J = −1 and b = −2: from x = 0 iteration 0 measures
     * r = 2 (reported, with maxIter 11) and solves to x = 2, which iteration 1
     * measures and stops at.
     */
    @Test
    void theStateWorkAndResidualBuffersAreBigEndianUntilJavaSetsTheirOrder() {
        NativeMNA mna = open(1, 2);
        mna.setStateSize(mna.handle, 1);
        mna.putJacobian(0, 0, 0, -1.0);
        mna.putRhs(0, 0, -2.0);
        mna.endRhs(1);
        List<ByteBuffer> seen = new ArrayList<>();
        List<Double> read = new ArrayList<>();
        Consumer<ByteBuffer> look = buffer -> {
            seen.add(buffer);
            read.add(buffer.getDouble(0));
        };
        mna.iterHooks = state -> {
            look.accept(state);
            return 0;
        };
        mna.addResidual = look::accept;
        mna.convergenceReport = (norm, iteration, residual) -> look.accept(residual);

        ByteBuffer state = mna.singleTick(mna.handle, 11, 1);
        look.accept(state);

        for (ByteBuffer buffer : seen) assertEquals(ByteOrder.BIG_ENDIAN, buffer.order());
        // State 0, work −2, residual 2; work −2; the returned state 2.
        assertEquals(List.of(0.0, byteReversed(-2.0), 3.16e-322, byteReversed(-2.0), 3.16e-322), read);
        assertEquals(2.0, state.order(ByteOrder.LITTLE_ENDIAN).getDouble(0));
    }

    enum Clear {
        STATE(mna -> NativeMNA.zeroState(mna.handle)),
        RHS(mna -> mna.zeroRHS(mna.handle)),
        JACOBIAN(mna -> NativeMNA.zeroJacobian(mna.handle));

        final Consumer<NativeMNA> call;

        Clear(Consumer<NativeMNA> call) {
            this.call = call;
        }
    }

    @ParameterizedTest
    @EnumSource(Clear.class)
    void eachClearEmptiesOnlyItsOwnPart(Clear clear) {
        NativeMNA mna = open(4, 4);
        solvedIdentity(mna);

        clear.call.accept(mna);

        double[] state = SystemProbe.state(mna, 3);
        double[] rhs = SystemProbe.rhs(mna, 3);
        double[][] j = SystemProbe.jacobian(mna, 3);
        double[] zero = new double[3];
        assertArrayEquals(clear == Clear.STATE ? zero : new double[] {1, 2, 3}, state);
        assertArrayEquals(clear == Clear.RHS ? zero : new double[] {1, 2, 3}, rhs);
        assertArrayEquals(clear == Clear.JACOBIAN ? new double[3][3] : SystemProbe.matrix(3, 0, 0, 1, 1, 1, 1, 2, 2, 1), j);
    }

    /*
     * n = 1, J = 1, x = 0, and b grows by 0.5 each iteration, so that every
     * iteration measures a norm of 0.5 and, from the second on, a change of 0.
     * Each tolerance then decides on its own where the tick stops, and any
     * two swapped give a different outcome.
     */
    static Stream<Arguments> tolerances() {
        return Stream.of(
            // residual, stagnation, acceptance | result, runAddResidual calls, report iteration (−1: none)
            Arguments.of("residual test stops iteration 0", new double[] {0.6, -1, 1.0}, 1, 1, -1),
            Arguments.of("stagnation test stops iteration 1", new double[] {-1, 0.1, 1.0}, 1, 2, -1),
            Arguments.of("nothing stops: budget spent, report at maxIter − 11", new double[] {-1, -1, 1.0}, 0, 20, 9),
            Arguments.of("norm above acceptance fails with a report", new double[] {0.6, -1, 0.4}, 0, 1, 0),
            Arguments.of("defaults stagnate at iteration 1 and fail acceptance", null, 0, 2, 1));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("tolerances")
    void eachToleranceGovernsItsOwnTest(String name, double[] tolerances, int result, int calls, int reportIteration) {
        NativeMNA mna = open(1, 1);
        mna.setStateSize(mna.handle, 1);
        mna.putJacobian(0, 0, 0, 1.0);
        mna.endRhs(0);
        if (tolerances != null) NativeMNA.setPrecision(mna.handle, tolerances[0], tolerances[1], tolerances[2]);
        int[] added = new int[1];
        mna.addResidual = work -> NativeMNA.setElement(work, 0, NativeMNA.element(work, 0) + 0.5 * ++added[0]);
        List<double[]> reports = new ArrayList<>();
        mna.convergenceReport = (norm, iteration, residual) -> reports.add(new double[] {norm, iteration});

        mna.singleTick(mna.handle, 20, 1);

        assertEquals(result, mna.result());
        assertEquals(calls, added[0]);
        if (reportIteration < 0) {
            assertTrue(reports.isEmpty());
        } else {
            assertEquals(1, reports.size());
            assertArrayEquals(new double[] {0.5, reportIteration}, reports.get(0));
        }
    }

    // The callbacks belong to the singleTick call, not to the solver: a tick
    // through another object of the class calls back that object.
    @Test
    void theCallbacksRunOnTheReceiverOfSingleTickNotOnTheSolversMaker() {
        NativeMNA maker = open(1, 1);
        NativeMNA other = open(1, 1);
        maker.setStateSize(maker.handle, 1);
        maker.endRhs(0);
        int[] makerCalls = SystemProbe.countCallbacks(maker);
        int[] otherCalls = SystemProbe.countCallbacks(other);

        assertNotNull(other.singleTick(maker.handle, 11, 0));

        assertEquals(0, makerCalls[0]);
        assertEquals(2, otherCalls[0], "the hooks and the residual of iteration 0");
        assertEquals(1, maker.result());
    }

    @Test
    void deallocatingHandleZeroDoesNothing() {
        NativeMNA.deallocateNativeObject(0);
        NativeMNA mna = open(1, 1);
        mna.close();
        mna.close();  // the second close passes 0
        NativeMNA other = open(1, 1);
        other.setStateSize(other.handle, 2);
        assertEquals(16, other.singleTick(other.handle, 11, 0).capacity());
    }

    @Test
    void twoHandlesShareNothing() {
        NativeMNA a = open(4, 4);
        NativeMNA b = open(4, 4);
        solvedIdentity(b);
        ByteBuffer bState = b.singleTick(b.handle, 11, 0);
        assertEquals(1, b.result());
        b.resultBuffer.put(0, (byte) 0);

        // Everything a can go through, with tolerances that pass any tick.
        a.setStateSize(a.handle, 2);
        NativeMNA.setPrecision(a.handle, Double.POSITIVE_INFINITY, -1, Double.POSITIVE_INFINITY);
        a.putJacobian(0, 1, 1, 4.0);
        a.putRhs(0, 0, 9.0);
        a.endRhs(1);
        a.iterHooks = state -> {
            NativeMNA.setElement(state, 0, 42.0);
            return 0;
        };
        a.singleTick(a.handle, 11, 1);
        assertEquals(1, a.result());
        NativeMNA.zeroState(a.handle);
        a.zeroRHS(a.handle);
        NativeMNA.zeroJacobian(a.handle);
        a.setStateSize(a.handle, 5);
        a.singleTick(a.handle, 11, 1);
        assertEquals(1, a.result());

        assertEquals(0, b.result());
        assertArrayEquals(new double[] {1, 2, 3},
            new double[] {NativeMNA.element(bState, 0), NativeMNA.element(bState, 1), NativeMNA.element(bState, 2)});
        assertSame(bState, b.singleTick(b.handle, 11, 0));
        assertEquals(1, b.result());

        // b still has its default tolerances: a norm of 1 is solved, not
        // accepted, and a tick that needs a solve cannot succeed at maxIter 11.
        b.putRhs(0, 0, 1.0);
        b.endRhs(1);
        ByteBuffer solved = b.singleTick(b.handle, 11, 0);
        assertEquals(0, b.result());
        assertNotSame(bState, solved);
        assertArrayEquals(new double[] {2, 2, 3},
            new double[] {NativeMNA.element(solved, 0), NativeMNA.element(solved, 1), NativeMNA.element(solved, 2)});
    }

    // ---- rejected arguments --------------------------------------------------

    static Stream<Arguments> unusableBuffers() {
        ByteBuffer direct = ByteBuffer.allocateDirect(48);
        ByteBuffer heap = ByteBuffer.allocate(48);
        ByteBuffer oneByte = ByteBuffer.allocateDirect(1);
        return Stream.of(
            Arguments.of("heap rhsBuffer", "rhsBuffer", heap, direct, oneByte),
            Arguments.of("null rhsBuffer", "rhsBuffer", null, direct, oneByte),
            Arguments.of("heap jacobianBuffer", "jacobianBuffer", direct, heap, oneByte),
            Arguments.of("null jacobianBuffer", "jacobianBuffer", direct, null, oneByte),
            Arguments.of("heap resultBuffer", "resultBuffer", direct, direct, ByteBuffer.allocate(1)),
            Arguments.of("null resultBuffer", "resultBuffer", direct, direct, null),
            Arguments.of("direct resultBuffer of capacity 0", "resultBuffer", direct, direct, ByteBuffer.allocateDirect(0)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("unusableBuffers")
    void creationRefusesABufferWithoutAddressOrResultByte(String name, String named, ByteBuffer rhs, ByteBuffer jacobian,
                                                         ByteBuffer result) {
        NativeMNA mna = new NativeMNA();
        IllegalArgumentException e =
            assertThrows(IllegalArgumentException.class, () -> mna.handle = mna.allocateNativeObject(rhs, jacobian, 4, result));
        assertNotNull(e.getMessage());
        assertTrue(e.getMessage().contains(named), e.getMessage());
        assertEquals(0L, mna.handle);
    }

    @ParameterizedTest
    @ValueSource(ints = {-1, 268435456, Integer.MIN_VALUE, Integer.MAX_VALUE})
    void aStateSizeOutsideTheBufferRangeIsRefusedAndChangesNothing(int n) {
        NativeMNA mna = open(4, 4);
        solvedIdentity(mna);
        Tick before = tick(mna, 11, 0);

        IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> mna.setStateSize(mna.handle, n));
        assertTrue(e.getMessage().contains(Integer.toString(n)), e.getMessage());

        Tick after = tick(mna, 11, 0);
        assertSame(before.state, after.state);
        assertSame(before.work, after.work);
        assertEquals(24, after.state.capacity());
        assertEquals(1, mna.result());
        SystemProbe.Look look = SystemProbe.look(mna, 3, null);
        assertArrayEquals(new double[] {1, 2, 3}, look.state);
        assertArrayEquals(new double[] {1, 2, 3}, look.rhs);
        assertArrayEquals(new double[] {1, 2, 3}, look.product);
    }
}
