package org.sorvik.ormelin.electricity.sim.solver;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.Consumer;
import java.util.function.Supplier;
import java.util.stream.Stream;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * A caller that breaks the rules with a live handle: indices, counts and
 * buffers that do not fit, non-finite values and tolerances, callbacks that
 * throw or reach back into the solver whose tick is running. Each call must
 * end in its Java exception or its defined outcome, never in a crash, and
 * leave a handle that still solves a known system in a normal tick.
 */
class HostileCallerTest {
    private static final int N = 3;
    private static final int JACOBIAN_RECORDS = 8;
    private static final int RHS_RECORDS = 4;

    // The known system: a well-conditioned J with the solution (1, 1, 1).
    private static final double[][] KNOWN_J = {
        {0, 0, 4}, {0, 1, 1}, {1, 0, 1}, {1, 1, 3}, {1, 2, 1}, {2, 1, 1}, {2, 2, 2}};
    private static final double[] KNOWN_B = {5, 5, 3};
    private static final double KNOWN_B_NORM = 13;
    private static final double[] SOLUTION = {1, 1, 1};
    private static final double[] ZERO = {0, 0, 0};

    private final List<NativeMNA> opened = new ArrayList<>();

    @AfterEach
    void closeAll() {
        for (NativeMNA mna : opened) mna.close();
    }

    private NativeMNA open(ByteBuffer rhs, ByteBuffer jacobian, int rhsCapacity, ByteBuffer result) {
        NativeMNA mna = new NativeMNA(rhs, jacobian, rhsCapacity, result);
        opened.add(mna);
        mna.setStateSize(mna.handle, N);
        return mna;
    }

    /**
     * A direct buffer of the given capacity followed by zeros, which read as
     * valid records: only the capacity can stop a read past the end.
     */
    private static ByteBuffer padded(int bytes) {
        return ByteBuffer.allocateDirect(bytes + 4 * NativeMNA.JACOBIAN_RECORD_BYTES).slice(0, bytes);
    }

    /** A sized solver that already holds the known system, at x = 0, with an empty rhs list. */
    private NativeMNA holding(int rhsCapacity) {
        NativeMNA mna = open(padded(NativeMNA.RHS_RECORD_BYTES * RHS_RECORDS),
            padded(NativeMNA.JACOBIAN_RECORD_BYTES * JACOBIAN_RECORDS), rhsCapacity, ByteBuffer.allocateDirect(1));
        writeKnownRecords(mna);
        mna.processJacobianBuffer(mna.handle, KNOWN_J.length);
        NativeMNA.processRHSBuffer(mna.handle);
        mna.endRhs(0);
        return mna;
    }

    private NativeMNA holding() {
        return holding(RHS_RECORDS);
    }

    private static void writeKnownRecords(NativeMNA mna) {
        for (int k = 0; k < KNOWN_J.length; k++) mna.putJacobian(k, (int) KNOWN_J[k][0], (int) KNOWN_J[k][1], KNOWN_J[k][2]);
        for (int i = 0; i < N; i++) mna.putRhs(i, i, KNOWN_B[i]);
        mna.endRhs(N);
    }

    private static void quiet(NativeMNA mna) {
        mna.iterHooks = state -> 0;
        mna.addResidual = work -> {};
        mna.convergenceReport = (norm, iteration, residual) -> {};
    }

    private static void defaultPrecision(NativeMNA mna) {
        NativeMNA.setPrecision(mna.handle, 1e-7, 1e-12, 1e-6);
    }

    private static void assertState(double[] expected, ByteBuffer state) {
        assertNotNull(state);
        assertEquals(8 * expected.length, state.capacity(), "the solver's size changed");
        double[] actual = new double[expected.length];
        for (int i = 0; i < actual.length; i++) actual[i] = NativeMNA.element(state, i);
        assertArrayEquals(expected, actual, 1e-12, () -> "state " + Arrays.toString(actual));
    }

    private static void assertNoneFinite(ByteBuffer state) {
        for (int i = 0; i < N; i++) assertFalse(Double.isFinite(NativeMNA.element(state, i)), "state element " + i);
    }

    /** The solver holds exactly the known system: from x = 0 a normal tick applying no record solves it. */
    private static void assertStillHoldsAndSolves(NativeMNA mna) {
        quiet(mna);
        defaultPrecision(mna);
        NativeMNA.zeroState(mna.handle);
        mna.endRhs(0);
        ByteBuffer state = mna.singleTick(mna.handle, 20, 0);
        assertEquals(1, mna.result(), "the held system no longer converges");
        assertState(SOLUTION, state);
    }

    /** Cleared and fed the known system again by a tick, the solver solves it. */
    private static void assertSolvesAfresh(NativeMNA mna) {
        quiet(mna);
        defaultPrecision(mna);
        NativeMNA.zeroJacobian(mna.handle);
        mna.zeroRHS(mna.handle);
        NativeMNA.zeroState(mna.handle);
        writeKnownRecords(mna);
        ByteBuffer state = mna.singleTick(mna.handle, 20, KNOWN_J.length);
        assertEquals(1, mna.result(), "the known system fed afresh does not converge");
        assertState(SOLUTION, state);
        assertStillHoldsAndSolves(mna);
    }

    // ---- callbacks that watch, and act once ------------------------------------

    enum Callback { HOOKS, ADD_RESIDUAL, REPORT }

    /** What a tick called back: runAddResidual calls, and the reports as {iteration, norm}. */
    private static final class Calls {
        int adds;
        final List<double[]> reports = new ArrayList<>();
    }

    /**
     * Quiet callbacks that count, and run {@code action} once, in {@code where}
     * at iteration {@code at} (a nested tick counts into the same calls).
     */
    private static Calls watch(NativeMNA mna, Callback where, int at, Runnable action) {
        Calls calls = new Calls();
        boolean[] done = {false};
        Runnable once = () -> {
            if (done[0]) return;
            done[0] = true;
            action.run();
        };
        mna.iterHooks = state -> {
            if (where == Callback.HOOKS && calls.adds == at) once.run();
            return 0;
        };
        mna.addResidual = work -> {
            int iteration = calls.adds++;
            if (where == Callback.ADD_RESIDUAL && iteration == at) once.run();
        };
        mna.convergenceReport = (norm, iteration, residual) -> {
            calls.reports.add(new double[] {iteration, norm});
            if (where == Callback.REPORT && iteration == at) once.run();
        };
        return calls;
    }

    private static Calls watch(NativeMNA mna) {
        return watch(mna, Callback.HOOKS, -1, () -> {});
    }

    /** Reports as expected: {iteration, norm} each, a norm matched within 1e-9 (NaN matches NaN). */
    private static void assertReports(double[][] expected, Calls calls) {
        assertEquals(expected.length, calls.reports.size(), "reports");
        for (int j = 0; j < expected.length; j++) {
            double[] report = calls.reports.get(j);
            assertEquals(expected[j][0], report[0], "iteration of report " + j);
            if (Double.isNaN(expected[j][1])) assertTrue(Double.isNaN(report[1]), "norm " + report[1]);
            else assertEquals(expected[j][1], report[1], 1e-9, "norm of report " + j);
        }
    }

    @SuppressWarnings("unchecked")
    private static <T extends Throwable> RuntimeException sneaky(Throwable t) throws T {
        throw (T) t;
    }

    // ---- records and counts that do not fit ------------------------------------

    /** The ways records reach the solver; a tick applies the Jacobian count given and the rhs list. */
    enum Entry {
        FINISH_JACOBIAN, PROCESS_JACOBIAN, PROCESS_RHS, TICK;

        void apply(NativeMNA mna, int count) {
            switch (this) {
                case FINISH_JACOBIAN -> NativeMNA.finishJacobianWrite(mna.handle, count);
                case PROCESS_JACOBIAN -> mna.processJacobianBuffer(mna.handle, count);
                case PROCESS_RHS -> NativeMNA.processRHSBuffer(mna.handle);
                case TICK -> mna.singleTick(mna.handle, 20, count);
            }
        }
    }

    /** Records one list must refuse; valid records come first, so that a partial application would show. */
    record Refused(String name, boolean jacobian, int rhsCapacity, int count, Consumer<NativeMNA> write) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Arguments> refusedRecords() {
        List<Refused> cases = new ArrayList<>();
        for (int bad : new int[] {-1, N, Integer.MIN_VALUE, Integer.MAX_VALUE}) {
            cases.add(new Refused("row " + bad, true, RHS_RECORDS, 2, m -> {
                m.putJacobian(0, 0, 0, 1.0);
                m.putJacobian(1, bad, 0, 1.0);
            }));
            cases.add(new Refused("column " + bad, true, RHS_RECORDS, 2, m -> {
                m.putJacobian(0, 1, 1, 1.0);
                m.putJacobian(1, 2, bad, 1.0);
            }));
        }
        Consumer<NativeMNA> allValid = m -> {
            for (int k = 0; k < JACOBIAN_RECORDS; k++) m.putJacobian(k, k % N, k % N, 1.0);
        };
        cases.add(new Refused("count one beyond the buffer", true, RHS_RECORDS, JACOBIAN_RECORDS + 1, allValid));
        cases.add(new Refused("count at the int maximum", true, RHS_RECORDS, Integer.MAX_VALUE, allValid));
        for (int bad : new int[] {N, -2, Integer.MIN_VALUE, Integer.MAX_VALUE}) {
            cases.add(new Refused("rhs index " + bad, false, RHS_RECORDS, 0, m -> {
                m.putRhs(0, 0, 1.0);
                m.putRhs(1, bad, 1.0);
                m.endRhs(2);
            }));
        }
        Consumer<NativeMNA> fullList = m -> {
            for (int k = 0; k < RHS_RECORDS; k++) m.putRhs(k, k % N, 1.0);
        };
        cases.add(new Refused("no end mark, rhsCapacity one beyond the buffer", false, RHS_RECORDS + 1, 0, fullList));
        cases.add(new Refused("no end mark, rhsCapacity at the int maximum", false, Integer.MAX_VALUE, 0, fullList));
        return cases.stream().flatMap(c -> (c.jacobian
            ? Stream.of(Entry.FINISH_JACOBIAN, Entry.PROCESS_JACOBIAN, Entry.TICK)
            : Stream.of(Entry.PROCESS_RHS, Entry.TICK)).map(entry -> Arguments.of(c, entry)));
    }

    @ParameterizedTest(name = "{0} via {1}")
    @MethodSource("refusedRecords")
    void recordsThatDoNotFitAreRefusedAndTheHeldSystemStillSolves(Refused c, Entry entry) {
        NativeMNA mna = holding(c.rhsCapacity);
        c.write.accept(mna);
        Calls calls = watch(mna);
        mna.resultBuffer.put(0, (byte) 1);

        IndexOutOfBoundsException e = assertThrows(IndexOutOfBoundsException.class, () -> entry.apply(mna, c.count));

        assertEquals(IndexOutOfBoundsException.class, e.getClass());
        if (entry == Entry.TICK) {
            assertEquals(0, calls.adds);
            assertEquals(0, mna.result());
        }
        assertStillHoldsAndSolves(mna);
    }

    static Stream<Arguments> tickArguments() {
        int[] budgets = {Integer.MIN_VALUE, -1, 0, Integer.MAX_VALUE};
        int[] counts = {Integer.MIN_VALUE, 0, JACOBIAN_RECORDS + 1, Integer.MAX_VALUE};
        return Arrays.stream(budgets).boxed()
            .flatMap(maxIter -> Arrays.stream(counts).mapToObj(count -> Arguments.of(maxIter, count)));
    }

    /*
     * A count the buffer cannot hold is refused whatever the budget; a count
     * of 0 or less applies nothing; a budget of 0 or less iterates not at all,
     * and the largest budget ends as soon as the linear system is solved.
     */
    @ParameterizedTest(name = "maxIter {0}, jacobianCount {1}")
    @MethodSource("tickArguments")
    void extremeBudgetsAndCountsEndTheTickAsDefined(int maxIter, int count) {
        NativeMNA mna = holding();
        for (int k = 0; k < JACOBIAN_RECORDS; k++) mna.putJacobian(k, 0, 0, 1.0);  // would change J if applied
        Calls calls = watch(mna);
        mna.resultBuffer.put(0, (byte) 1);

        if (count > JACOBIAN_RECORDS) {
            assertThrows(IndexOutOfBoundsException.class, () -> mna.singleTick(mna.handle, maxIter, count));
            assertEquals(0, calls.adds);
            assertEquals(0, mna.result());
        } else {
            ByteBuffer state = mna.singleTick(mna.handle, maxIter, count);
            if (maxIter <= 0) {
                assertEquals(0, calls.adds);
                assertEquals(0, mna.result());
                assertState(ZERO, state);
            } else {
                assertEquals(2, calls.adds);
                assertEquals(1, mna.result());
                assertState(SOLUTION, state);
            }
        }
        assertStillHoldsAndSolves(mna);
    }

    /*
     * Record buffers of no bytes at all: a Jacobian count of 0 or less reads
     * nothing, any positive one runs past the buffer; a positive rhsCapacity
     * makes every rhs list, and so every tick, run past it.
     */
    @ParameterizedTest(name = "rhsCapacity {0}")
    @ValueSource(ints = {Integer.MIN_VALUE, -1, 0, 1, Integer.MAX_VALUE})
    void emptyRecordBuffersRefuseEveryRecordTheyCannotHold(int rhsCapacity) {
        NativeMNA mna = open(padded(0), padded(0), rhsCapacity, ByteBuffer.allocateDirect(1));
        NativeMNA.finishJacobianWrite(mna.handle, 0);
        mna.processJacobianBuffer(mna.handle, Integer.MIN_VALUE);
        assertThrows(IndexOutOfBoundsException.class, () -> NativeMNA.finishJacobianWrite(mna.handle, 1));
        assertThrows(IndexOutOfBoundsException.class, () -> mna.processJacobianBuffer(mna.handle, Integer.MAX_VALUE));
        assertThrows(IndexOutOfBoundsException.class, () -> mna.singleTick(mna.handle, 20, 1));
        Calls calls = watch(mna);

        if (rhsCapacity > 0) {
            assertThrows(IndexOutOfBoundsException.class, () -> NativeMNA.processRHSBuffer(mna.handle));
            assertThrows(IndexOutOfBoundsException.class, () -> mna.singleTick(mna.handle, 20, 0));
            assertEquals(0, calls.adds);
        } else {
            NativeMNA.processRHSBuffer(mna.handle);
            // J holds no entry and b is 0, so x = 0 satisfies the system at once.
            ByteBuffer state = mna.singleTick(mna.handle, 20, 0);
            assertEquals(1, mna.result());
            assertEquals(1, calls.adds);
            assertState(ZERO, state);
        }
    }

    static Stream<Arguments> oddOffsets() {
        // Byte offsets of the rhs, Jacobian and result buffers within their parents.
        return Stream.of(Arguments.of(1, 3, 5), Arguments.of(3, 1, 7));
    }

    /*
     * Slices that start at odd addresses. Beyond each slice the parent holds
     * zeros, which read as valid records: a refusal shows that the slice's own
     * capacity bounds the reading.
     */
    @ParameterizedTest(name = "offsets {0}, {1}, {2}")
    @MethodSource("oddOffsets")
    void buffersAtOddAddressesAreReadInPlaceAndBoundedByTheirOwnCapacity(int rhsOffset, int jacobianOffset,
                                                                         int resultOffset) {
        int rhsBytes = NativeMNA.RHS_RECORD_BYTES * RHS_RECORDS;
        int jacobianBytes = NativeMNA.JACOBIAN_RECORD_BYTES * KNOWN_J.length;
        ByteBuffer rhsParent = ByteBuffer.allocateDirect(rhsOffset + rhsBytes + 2 * NativeMNA.RHS_RECORD_BYTES);
        ByteBuffer jacobianParent =
            ByteBuffer.allocateDirect(jacobianOffset + jacobianBytes + 2 * NativeMNA.JACOBIAN_RECORD_BYTES);
        ByteBuffer resultParent = ByteBuffer.allocateDirect(resultOffset + 4);
        for (int i = 0; i < resultParent.capacity(); i++) resultParent.put(i, (byte) 0x5A);
        NativeMNA mna = open(rhsParent.slice(rhsOffset, rhsBytes), jacobianParent.slice(jacobianOffset, jacobianBytes),
            RHS_RECORDS + 1, resultParent.slice(resultOffset, 1));

        for (int k = 0; k < RHS_RECORDS; k++) mna.putRhs(k, k % N, 1.0);
        assertThrows(IndexOutOfBoundsException.class, () -> NativeMNA.processRHSBuffer(mna.handle));
        assertThrows(IndexOutOfBoundsException.class, () -> NativeMNA.finishJacobianWrite(mna.handle, KNOWN_J.length + 1));

        writeKnownRecords(mna);
        byte[] rhsBefore = contents(rhsParent);
        byte[] jacobianBefore = contents(jacobianParent);
        quiet(mna);
        ByteBuffer state = mna.singleTick(mna.handle, 20, KNOWN_J.length);

        assertEquals(1, mna.result());
        assertState(SOLUTION, state);
        for (int i = 0; i < resultParent.capacity(); i++)
            assertEquals(i == resultOffset ? 1 : 0x5A, resultParent.get(i), "result parent byte " + i);
        assertArrayEquals(rhsBefore, contents(rhsParent), "the rhs records were written to");
        assertArrayEquals(jacobianBefore, contents(jacobianParent), "the Jacobian records were written to");
        assertStillHoldsAndSolves(mna);
    }

    private static byte[] contents(ByteBuffer buffer) {
        byte[] bytes = new byte[buffer.capacity()];
        buffer.get(0, bytes);
        return bytes;
    }

    // ---- non-finite and signed-zero values ---------------------------------------

    /** What a record value does to the tick that applies it. */
    enum ValueEffect {
        NOTHING,          // the tick solves the known system
        SPENDS_BUDGET,    // NaN or infinity reaches every later norm, which passes no test
        FAILS             // the tick fails on some test, with a report
    }

    static Stream<Arguments> recordValues() {
        return Stream.of(
            Arguments.of("Jacobian", Double.NaN, ValueEffect.SPENDS_BUDGET),
            // The sparse product skips the columns where x is 0, so an infinite
            // entry met only by x = 0 leaves the norm finite.
            Arguments.of("Jacobian", Double.POSITIVE_INFINITY, ValueEffect.FAILS),
            Arguments.of("Jacobian", Double.NEGATIVE_INFINITY, ValueEffect.FAILS),
            Arguments.of("Jacobian", -0.0, ValueEffect.NOTHING),
            Arguments.of("rhs", Double.NaN, ValueEffect.SPENDS_BUDGET),
            Arguments.of("rhs", Double.POSITIVE_INFINITY, ValueEffect.SPENDS_BUDGET),
            Arguments.of("rhs", Double.NEGATIVE_INFINITY, ValueEffect.SPENDS_BUDGET),
            Arguments.of("rhs", -0.0, ValueEffect.NOTHING));
    }

    @ParameterizedTest(name = "{0} record of value {1}")
    @MethodSource("recordValues")
    void nonFiniteRecordValuesFailTheTickWithoutHarmingTheSolver(String list, double value, ValueEffect effect) {
        NativeMNA mna = holding();
        boolean jacobian = list.equals("Jacobian");
        if (jacobian) {
            mna.putJacobian(0, 0, 0, value);
        } else {
            mna.putRhs(0, 0, value);
            mna.endRhs(1);
        }
        Calls calls = watch(mna);

        ByteBuffer state = mna.singleTick(mna.handle, 20, jacobian ? 1 : 0);

        if (effect == ValueEffect.NOTHING) {
            assertEquals(1, mna.result());
            assertState(SOLUTION, state);
            assertReports(new double[][] {}, calls);
            assertStillHoldsAndSolves(mna);
            return;
        }
        assertEquals(0, mna.result());
        assertEquals(1, calls.reports.size(), "one report");
        double norm = calls.reports.get(0)[1];
        assertFalse(norm <= 1e-6, "a failing report with the norm " + norm);
        if (effect == ValueEffect.SPENDS_BUDGET) {
            assertEquals(20, calls.adds, "the whole budget");
            assertEquals(9.0, calls.reports.get(0)[0]);
            assertFalse(Double.isFinite(norm));
        }
        assertSolvesAfresh(mna);
    }

    /** Tolerances and the norms a tick measures; iteration k measures norms[k], the last repeating. */
    record Tolerances(String name, double residual, double stagnation, double acceptance, double[] norms, int result,
                      int adds, double[][] reports) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Tolerances> tolerances() {
        double nan = Double.NaN;
        double inf = Double.POSITIVE_INFINITY;
        return Stream.of(
            new Tolerances("a NaN residual tolerance stops nothing, the stagnation test still does",
                nan, 1e-12, 1e-6, new double[] {1, 0}, 1, 3, new double[][] {}),
            new Tolerances("a NaN stagnation tolerance lets a stagnating loop spend its budget",
                1e-7, nan, 1e-6, new double[] {0.5}, 0, 20, new double[][] {{9, 0.5}}),
            new Tolerances("a NaN acceptance tolerance rejects no norm of a loop that stopped on a test",
                1e-7, 1e-12, nan, new double[] {1, 0.5}, 1, 3, new double[][] {}),
            new Tolerances("NaN everywhere: no test stops and the budget is spent",
                nan, nan, nan, new double[] {1, 0}, 0, 20, new double[][] {{9, 0}}),
            new Tolerances("a NaN norm passes even infinite tolerances",
                inf, inf, inf, new double[] {nan}, 0, 20, new double[][] {{9, nan}}),
            new Tolerances("an infinite norm passes no test either, and turns NaN",
                inf, inf, inf, new double[] {inf}, 0, 20, new double[][] {{9, nan}}),
            new Tolerances("a negative infinite acceptance fails even a zero norm",
                1e-7, 1e-12, Double.NEGATIVE_INFINITY, new double[] {0}, 0, 1, new double[][] {{0, 0}}),
            new Tolerances("negative zero residual and stagnation tolerances stop nothing",
                -0.0, -0.0, 1e-6, new double[] {1, 0}, 0, 20, new double[][] {{9, 0}}),
            new Tolerances("a zero norm is within a negative zero acceptance",
                -0.0, 1e-12, -0.0, new double[] {1, 0}, 1, 3, new double[][] {}));
    }

    /*
     * One unknown with J = 1 and nothing on the right: runAddResidual writes
     * b = x − norm, so that r = J·x − b is the scripted norm and the solve
     * makes b the next state.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("tolerances")
    void nonFiniteAndSignedZeroTolerancesCompareAsWritten(Tolerances t) {
        NativeMNA mna = holding();
        mna.setStateSize(mna.handle, 1);
        mna.putJacobian(0, 0, 0, 1.0);
        NativeMNA.finishJacobianWrite(mna.handle, 1);
        NativeMNA.setPrecision(mna.handle, t.residual, t.stagnation, t.acceptance);
        Calls calls = watch(mna);
        double[] x = {0.0};
        mna.addResidual = work -> {
            double b = x[0] - t.norms[Math.min(calls.adds++, t.norms.length - 1)];
            NativeMNA.setElement(work, 0, b);
            x[0] = b;
        };

        mna.singleTick(mna.handle, 20, 0);

        assertEquals(t.result, mna.result());
        assertEquals(t.adds, calls.adds);
        assertReports(t.reports, calls);
        mna.setStateSize(mna.handle, N);
        assertSolvesAfresh(mna);
    }

    // ---- callbacks that throw --------------------------------------------------------

    static Stream<Arguments> thrownByCallbacks() {
        List<Supplier<Throwable>> throwables = List.of(
            () -> new StackOverflowError("thrown by a callback"),
            () -> new OutOfMemoryError("thrown by a callback"),
            () -> new IOException("a checked exception, thrown by a callback"));
        return Arrays.stream(Callback.values())
            .flatMap(where -> throwables.stream().map(make -> Arguments.of(where, make.get())));
    }

    /* maxIter 11 runs every callback in iteration 0: the hooks, the residual and the report. */
    @ParameterizedTest(name = "{1} from {0}")
    @MethodSource("thrownByCallbacks")
    void anyThrowableFromACallbackReachesTheCallerAndTheSolverStillSolves(Callback where, Throwable throwable) {
        NativeMNA mna = holding();
        Calls calls = watch(mna, where, 0, () -> {
            throw sneaky(throwable);
        });
        mna.resultBuffer.put(0, (byte) 1);

        Throwable thrown = assertThrows(throwable.getClass(), () -> mna.singleTick(mna.handle, 11, 0));

        assertSame(throwable, thrown);
        assertEquals(0, mna.result());
        assertEquals(where == Callback.HOOKS ? 0 : 1, calls.adds, "no callback after the one that threw");
        assertStillHoldsAndSolves(mna);
    }

    // ---- native calls from a callback during the tick -----------------------------

    /** A native call on the ticking handle that must be refused, and the exception it raises. */
    record Forbidden(String name, Class<? extends RuntimeException> refusal, Consumer<NativeMNA> call) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Arguments> forbiddenCalls() {
        List<Forbidden> calls = List.of(
            new Forbidden("setStateSize to a new size", IllegalStateException.class,
                m -> m.setStateSize(m.handle, N + 1)),
            new Forbidden("setStateSize to 0", IllegalStateException.class, m -> m.setStateSize(m.handle, 0)),
            new Forbidden("deallocateNativeObject", IllegalStateException.class,
                m -> NativeMNA.deallocateNativeObject(m.handle)),
            new Forbidden("a Jacobian record in row n", IndexOutOfBoundsException.class, m -> {
                m.putJacobian(0, N, 0, 1.0);
                m.processJacobianBuffer(m.handle, 1);
            }),
            new Forbidden("a Jacobian count at the int maximum", IndexOutOfBoundsException.class,
                m -> NativeMNA.finishJacobianWrite(m.handle, Integer.MAX_VALUE)),
            new Forbidden("an rhs index of -2", IndexOutOfBoundsException.class, m -> {
                m.putRhs(0, -2, 1.0);
                m.endRhs(1);
                NativeMNA.processRHSBuffer(m.handle);
            }));
        return calls.stream().flatMap(call -> Arrays.stream(Callback.values())
            .flatMap(where -> Stream.of(false, true).map(caught -> Arguments.of(call, where, caught))));
    }

    /*
     * The refused call changes nothing. Left to propagate, its exception ends
     * the tick and reaches the caller; caught in the callback, the tick goes
     * on as if the call had not been made. maxIter 11 brings the report at
     * iteration 0 and then fails; 20 lets the hooks and residual ticks succeed.
     */
    @ParameterizedTest(name = "{0} from {1}, caught: {2}")
    @MethodSource("forbiddenCalls")
    void aRefusedCallFromACallbackChangesNothing(Forbidden call, Callback where, boolean caught) {
        NativeMNA mna = holding();
        int maxIter = where == Callback.REPORT ? 11 : 20;
        RuntimeException[] raised = {null};
        Calls calls = watch(mna, where, 0, () -> {
            try {
                call.call.accept(mna);
            } catch (RuntimeException e) {
                raised[0] = e;
                if (!caught) throw e;
            }
        });
        mna.resultBuffer.put(0, (byte) 1);

        if (caught) {
            ByteBuffer state = mna.singleTick(mna.handle, maxIter, 0);
            assertEquals(where == Callback.REPORT ? 0 : 1, mna.result());
            assertState(SOLUTION, state);
        } else {
            RuntimeException thrown = assertThrows(RuntimeException.class, () -> mna.singleTick(mna.handle, maxIter, 0));
            assertSame(raised[0], thrown);
            assertEquals(0, mna.result());
            assertEquals(where == Callback.HOOKS ? 0 : 1, calls.adds, "no callback after the refusal");
        }
        assertNotNull(raised[0], "the call was not refused");
        assertEquals(call.refusal, raised[0].getClass());
        assertStillHoldsAndSolves(mna);
    }

    /** A native call a callback makes mid-tick with a defined effect, and the tick it leads to. */
    record MidTick(String name, Callback where, int at, int maxIter, Consumer<NativeMNA> call, boolean keepsSystem,
                   int result, double[] state, int adds, double[][] reports) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<MidTick> midTickCalls() {
        double nan = Double.NaN;
        Consumer<NativeMNA> zeroRhs = m -> m.zeroRHS(m.handle);
        Consumer<NativeMNA> zeroJacobian = m -> NativeMNA.zeroJacobian(m.handle);
        Consumer<NativeMNA> nestedTick = m -> m.singleTick(m.handle, 20, 0);
        return Stream.of(
            new MidTick("zeroRHS before the copy: b = 0, which x = 0 satisfies", Callback.HOOKS, 0, 20, zeroRhs,
                false, 1, ZERO, 1, new double[][] {}),
            // Iteration 1 sees b = 0 and J·x = the old b: its norm equals iteration 0's and stagnates.
            new MidTick("zeroRHS after the copy counts from the next iteration", Callback.ADD_RESIDUAL, 0, 20, zeroRhs,
                false, 0, SOLUTION, 2, new double[][] {{1, KNOWN_B_NORM}}),
            new MidTick("zeroState clears the iterate about to be measured", Callback.ADD_RESIDUAL, 1, 20,
                m -> NativeMNA.zeroState(m.handle), true, 0, ZERO, 2, new double[][] {{1, KNOWN_B_NORM}}),
            // No entry left: the solve yields NaN, and J·x = 0 keeps the norm at that of b, which stagnates.
            new MidTick("zeroJacobian leaves nothing to solve with", Callback.HOOKS, 0, 20, zeroJacobian,
                false, 0, null, 2, new double[][] {{1, KNOWN_B_NORM}}),
            new MidTick("zeroJacobian between the product and the solve", Callback.REPORT, 0, 11, zeroJacobian,
                false, 0, null, 2, new double[][] {{0, KNOWN_B_NORM}}),
            new MidTick("a Jacobian of another pattern after a solve is factorised afresh", Callback.ADD_RESIDUAL, 1, 20,
                m -> {
                    NativeMNA.zeroJacobian(m.handle);
                    for (int i = 0; i < N; i++) m.putJacobian(i, i, i, 2 << i);
                    m.processJacobianBuffer(m.handle, N);
                }, false, 1, new double[] {2.5, 1.25, 0.375}, 3, new double[][] {}),
            new MidTick("setStateSize to the current size is allowed and changes nothing", Callback.ADD_RESIDUAL, 0, 20,
                m -> m.setStateSize(m.handle, N), true, 1, SOLUTION, 2, new double[][] {}),
            new MidTick("tolerances set in runAddResidual decide this iteration's tests", Callback.ADD_RESIDUAL, 0, 20,
                m -> NativeMNA.setPrecision(m.handle, Double.POSITIVE_INFINITY, -1, Double.POSITIVE_INFINITY),
                true, 1, ZERO, 1, new double[][] {}),
            new MidTick("NaN tolerances set in runIterHooks stop nothing", Callback.HOOKS, 0, 20,
                m -> NativeMNA.setPrecision(m.handle, nan, nan, nan), true, 0, SOLUTION, 20, new double[][] {{9, 0}}),
            // The nested tick solves; the outer one then measures its solution and stops.
            new MidTick("a tick nested in runIterHooks", Callback.HOOKS, 0, 20, nestedTick,
                true, 1, SOLUTION, 3, new double[][] {}),
            new MidTick("a tick nested in runAddResidual", Callback.ADD_RESIDUAL, 0, 20, nestedTick,
                true, 1, SOLUTION, 3, new double[][] {}),
            new MidTick("a tick nested in the report", Callback.REPORT, 0, 11, nestedTick,
                true, 0, SOLUTION, 4, new double[][] {{0, KNOWN_B_NORM}}),
            // A nested tick refused for a record ends by its exception, one that solves by its
            // return: after either, the outer tick still runs and its storage is still guarded.
            new MidTick("a refused and a solving tick nested in runIterHooks leave the outer tick guarded",
                Callback.HOOKS, 0, 20, m -> {
                    m.putJacobian(0, N, 0, 1.0);
                    assertThrows(IndexOutOfBoundsException.class, () -> m.singleTick(m.handle, 20, 1));
                    m.singleTick(m.handle, 20, 0);
                    assertThrows(IllegalStateException.class, () -> m.setStateSize(m.handle, N + 1));
                    assertThrows(IllegalStateException.class, () -> NativeMNA.deallocateNativeObject(m.handle));
                }, true, 1, SOLUTION, 3, new double[][] {}));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("midTickCalls")
    void aCallbackThatClearsTunesOrTicksTheSolverGetsTheDefinedTick(MidTick c) {
        NativeMNA mna = holding();
        Calls calls = watch(mna, c.where, c.at, () -> c.call.accept(mna));

        ByteBuffer state = mna.singleTick(mna.handle, c.maxIter, 0);

        assertEquals(c.result, mna.result());
        if (c.state == null) assertNoneFinite(state);
        else assertState(c.state, state);
        assertEquals(c.adds, calls.adds);
        assertReports(c.reports, calls);
        if (c.keepsSystem) assertStillHoldsAndSolves(mna);
        else assertSolvesAfresh(mna);
    }

    // ---- a report after the loop that ticks again ----------------------------------

    /*
     * An infinite stagnation tolerance stops the loop at iteration 0, before
     * the index of the report inside it, with the norm of b above acceptance:
     * the report comes after the loop. The tick nested in that report stops
     * and fails alike, and must not report again within the outer call.
     */
    @Test
    void aTickNestedInTheReportAfterTheLoopDoesNotReportAgain() {
        NativeMNA mna = holding();
        NativeMNA.setPrecision(mna.handle, 1e-7, Double.POSITIVE_INFINITY, 1e-6);
        Calls calls = watch(mna, Callback.REPORT, 0, () -> mna.singleTick(mna.handle, 20, 0));
        mna.resultBuffer.put(0, (byte) 1);

        ByteBuffer state = mna.singleTick(mna.handle, 20, 0);

        assertEquals(0, mna.result());
        assertState(ZERO, state);
        assertEquals(2, calls.adds, "iteration 0 of the outer and of the nested tick");
        assertReports(new double[][] {{0, KNOWN_B_NORM}}, calls);
        assertStillHoldsAndSolves(mna);
    }

    // ---- handle 0 ------------------------------------------------------------------

    /** An export given handle 0, which allocateNativeObject returns when it refuses its arguments. */
    record OnHandleZero(String name, boolean refused, Consumer<NativeMNA> call) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<OnHandleZero> callsOnHandleZero() {
        int records = KNOWN_J.length;
        return Stream.of(
            new OnHandleZero("setStateSize", true, m -> m.setStateSize(0, N + 1)),
            new OnHandleZero("zeroState", true, m -> NativeMNA.zeroState(0)),
            new OnHandleZero("zeroRHS", true, m -> m.zeroRHS(0)),
            new OnHandleZero("zeroJacobian", true, m -> NativeMNA.zeroJacobian(0)),
            new OnHandleZero("finishJacobianWrite", true, m -> NativeMNA.finishJacobianWrite(0, records)),
            new OnHandleZero("processJacobianBuffer", true, m -> m.processJacobianBuffer(0, records)),
            new OnHandleZero("processRHSBuffer", true, m -> NativeMNA.processRHSBuffer(0)),
            new OnHandleZero("singleTick", true, m -> m.singleTick(0, 20, records)),
            new OnHandleZero("setPrecision", true, m -> NativeMNA.setPrecision(0, -1, -1, -1)),
            new OnHandleZero("deallocateNativeObject, which ignores it", false, m -> NativeMNA.deallocateNativeObject(0)));
    }

    /*
     * The receiver is a live solver at the solution of the known system with
     * the known records in its buffers: any of these calls that reached it
     * would change what it holds, write its result byte or run its callbacks.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("callsOnHandleZero")
    void handleZeroIsRefusedAndReachesNoSolver(OnHandleZero c) {
        NativeMNA mna = holding();
        assertState(SOLUTION, mna.singleTick(mna.handle, 20, 0));
        writeKnownRecords(mna);
        Calls calls = watch(mna);
        mna.resultBuffer.put(0, (byte) 0x5A);

        if (c.refused) {
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> c.call.accept(mna));
            assertTrue(e.getMessage().contains("handle 0"), e.getMessage());
        } else {
            c.call.accept(mna);
        }

        assertEquals(0x5A, mna.result(), "the result byte was written");
        assertEquals(0, calls.adds, "a callback ran");
        assertReports(new double[][] {}, calls);
        // Still at the solution: a tick that applies no record stops at once.
        mna.endRhs(0);
        assertState(SOLUTION, mna.singleTick(mna.handle, 20, 0));
        assertEquals(1, mna.result());
        assertEquals(1, calls.adds);
        assertStillHoldsAndSolves(mna);
    }
}
