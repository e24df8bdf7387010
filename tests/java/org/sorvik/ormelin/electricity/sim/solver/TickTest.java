package org.sorvik.ormelin.electricity.sim.solver;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Consumer;
import java.util.function.Predicate;
import java.util.stream.Collectors;
import java.util.stream.Stream;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The Newton tick as Java sees it: which callbacks run, with which buffer
 * object and contents, when the loop stops, the result byte and the reports.
 *
 * Most cases run on one unknown with J = 1, where the residual callback
 * scripts the norm of every iteration: it writes b = x − norm, so r = J·x − b
 * is exactly the scripted value and the solve makes b the next state. Every
 * scripted value is a power of two, so all of this is exact.
 */
class TickTest {
    private static final int JACOBIAN_CAPACITY = 8;
    private static final int RHS_CAPACITY = 4;
    private static final double[] DEFAULTS = {1e-7, 1e-12, 1e-6};

    enum Kind { HOOKS, ADD_RESIDUAL, REPORT }

    /** One callback: the buffer object, its contents on entry and on return. */
    record Call(Kind kind, ByteBuffer buffer, double[] seen, double[] left, int iteration, double norm) {
        @Override
        public String toString() {
            return kind + "@" + iteration;
        }
    }

    private NativeMNA mna;
    private final List<Call> calls = new ArrayList<>();
    private int iteration;  // runAddResidual calls so far in this tick

    // What each callback does after it was recorded.
    private Consumer<ByteBuffer> onHooks = state -> {};
    private Consumer<ByteBuffer> onAdd = work -> {};
    private Consumer<ByteBuffer> onReport = residual -> {};
    private int hookResult = 0;  // what runIterHooks returns
    private Predicate<Call> throwAfter = call -> false;
    private final RuntimeException boom = new RuntimeException("thrown by a callback");

    @AfterEach
    void close() {
        if (mna != null) mna.close();
    }

    private void open(int n) {
        mna = new NativeMNA(JACOBIAN_CAPACITY, RHS_CAPACITY);
        mna.endRhs(0);
        if (n > 0) mna.setStateSize(mna.handle, n);
        mna.iterHooks = state -> {
            record(Kind.HOOKS, state, iteration, Double.NaN, onHooks);
            return hookResult;
        };
        mna.addResidual = work -> {
            int at = iteration++;
            record(Kind.ADD_RESIDUAL, work, at, Double.NaN, onAdd);
        };
        mna.convergenceReport = (norm, at, residual) -> record(Kind.REPORT, residual, at, norm, onReport);
    }

    private void record(Kind kind, ByteBuffer buffer, int at, double norm, Consumer<ByteBuffer> behaviour) {
        double[] left = new double[buffer.capacity() / 8];
        Call call = new Call(kind, buffer, contents(buffer), left, at, norm);
        calls.add(call);
        if (throwAfter.test(call)) throw boom;
        behaviour.accept(buffer);
        System.arraycopy(contents(buffer), 0, left, 0, left.length);
    }

    private static double[] contents(ByteBuffer vector) {
        double[] values = new double[vector.capacity() / 8];
        for (int i = 0; i < values.length; ++i) values[i] = NativeMNA.element(vector, i);
        return values;
    }

    private ByteBuffer tick(int maxIter, int jacobianCount) {
        calls.clear();
        iteration = 0;
        return mna.singleTick(mna.handle, maxIter, jacobianCount);
    }

    private List<Call> of(Kind kind) {
        return calls.stream().filter(c -> c.kind == kind).collect(Collectors.toList());
    }

    private void precision(double[] t) {
        NativeMNA.setPrecision(mna.handle, t[0], t[1], t[2]);
    }

    /** One unknown with J = 1 and nothing on the right-hand side. */
    private void openScripted() {
        open(1);
        mna.putJacobian(0, 0, 0, 1.0);
        NativeMNA.finishJacobianWrite(mna.handle, 1);
    }

    /** A tick from x = 0 whose iteration k measures norms[k] (the last repeats). */
    private ByteBuffer scripted(int maxIter, double... norms) {
        NativeMNA.zeroState(mna.handle);
        double[] x = {0.0};
        int[] k = {0};
        onAdd = work -> {
            double b = x[0] - norms[Math.min(k[0]++, norms.length - 1)];
            NativeMNA.setElement(work, 0, b);
            x[0] = b;  // with J = 1 the solve, when one follows, makes b the state
        };
        return tick(maxIter, 0);
    }

    private static double[] halvings(int count) {
        double[] norms = new double[count];
        for (int j = 0; j < count; ++j) norms[j] = Math.scalb(1.0, -j);
        return norms;
    }

    private static double[] pow2(int... exponents) {
        double[] values = new double[exponents.length];
        for (int j = 0; j < exponents.length; ++j) values[j] = Math.scalb(1.0, exponents[j]);
        return values;
    }

    private void assertReports(double[][] expected) {
        List<Call> reports = of(Kind.REPORT);
        assertEquals(expected.length, reports.size(), () -> "reports " + calls);
        for (int j = 0; j < expected.length; ++j) {
            Call report = reports.get(j);
            assertEquals((int) expected[j][0], report.iteration, "iteration of the report");
            assertEquals(expected[j][1], report.norm, "norm of the report");
            // The residual buffer holds r of the iterate measured, and r is the scripted norm.
            assertArrayEquals(new double[] {expected[j][1]}, report.seen, "residual of the report");
        }
    }

    // ---- size 0 and empty budgets ------------------------------------------

    @ParameterizedTest(name = "sized before: {0}")
    @ValueSource(booleans = {false, true})
    void aTickWithoutUnknownsReturnsNullAndDoesNothing(boolean sizedBefore) {
        open(0);
        if (sizedBefore) {
            mna.setStateSize(mna.handle, 1);
            tick(0, 0);  // fails, so reporting is disarmed
            mna.setStateSize(mna.handle, 0);
        }
        // Records whose indices no size 0 admits: applying them would be refused.
        mna.putJacobian(0, 0, 0, 1.0);
        mna.putRhs(0, 0, 5.0);
        mna.endRhs(1);
        mna.resultBuffer.put(0, (byte) 7);

        assertNull(tick(20, 1));
        assertEquals(7, mna.result());
        assertTrue(calls.isEmpty(), () -> "callbacks " + calls);

        // Reporting keeps the state it had: armed for a new solver, disarmed after the failing tick.
        mna.endRhs(0);
        mna.setStateSize(mna.handle, 1);
        mna.putJacobian(0, 0, 0, 1.0);
        NativeMNA.finishJacobianWrite(mna.handle, 1);
        scripted(5, 1.0);
        assertEquals(sizedBefore ? 0 : 1, of(Kind.REPORT).size());
    }

    static Stream<Arguments> budgetsThatRunNoIteration() {
        return Stream.of(
                Arguments.of(0, 1e-6, true, false),
                Arguments.of(-1, 1e-6, true, false),
                Arguments.of(Integer.MIN_VALUE, 1e-6, true, false),
                Arguments.of(Integer.MIN_VALUE + 9, 1e-6, true, false),
                Arguments.of(0, -1.0, true, true),
                Arguments.of(Integer.MIN_VALUE, -0.5, true, true),
                Arguments.of(0, -1.0, false, false));
    }

    @ParameterizedTest(name = "maxIter {0}, acceptance {1}, armed {2}")
    @MethodSource("budgetsThatRunNoIteration")
    void aTickWithoutBudgetAppliesRecordsAndFails(int maxIter, double acceptance, boolean armed, boolean reports) {
        open(1);
        if (!armed) tick(0, 0);  // a tick without budget fails and disarms reporting
        mna.putJacobian(0, 0, 0, 2.0);
        mna.putRhs(0, 0, 4.0);
        mna.endRhs(1);
        NativeMNA.setPrecision(mna.handle, 1e-7, 1e-12, acceptance);
        mna.resultBuffer.put(0, (byte) 1);

        ByteBuffer state = tick(maxIter, 1);
        assertNotNull(state);
        assertEquals(0, mna.result());
        assertEquals(0.0, NativeMNA.element(state, 0), "no iteration, so the state stays");
        assertTrue(of(Kind.HOOKS).isEmpty());
        assertTrue(of(Kind.ADD_RESIDUAL).isEmpty());
        List<Call> made = of(Kind.REPORT);
        assertEquals(reports ? 1 : 0, made.size());
        if (reports) {
            assertEquals(0, made.get(0).iteration);
            assertEquals(0.0, made.get(0).norm);
            assertEquals(8, made.get(0).buffer.capacity());
        }

        // The records were applied: J = 2 and rhs = 4 now give x = 2.
        mna.endRhs(0);
        precision(DEFAULTS);
        ByteBuffer solved = tick(20, 0);
        assertEquals(1, mna.result());
        assertEquals(2.0, NativeMNA.element(solved, 0));
    }

    // ---- the budget: hook limit and success limit ---------------------------

    static Stream<Arguments> budgets() {
        double[] oneSolve = {1.0, 0.0};
        double[] solved = {0.0};
        return Stream.of(
                Arguments.of(1, oneSolve, 0, 1, 0, new int[] {0}),
                Arguments.of(5, oneSolve, 0, 2, 0, new int[] {0}),
                Arguments.of(10, oneSolve, 0, 2, 0, new int[] {0}),
                Arguments.of(11, oneSolve, 1, 2, 0, new int[] {0}),
                Arguments.of(12, oneSolve, 2, 2, 1, new int[] {}),
                Arguments.of(Integer.MAX_VALUE, oneSolve, 2, 2, 1, new int[] {}),
                Arguments.of(5, solved, 0, 1, 0, new int[] {}),
                Arguments.of(10, solved, 0, 1, 0, new int[] {}),
                Arguments.of(11, solved, 1, 1, 1, new int[] {}),
                Arguments.of(Integer.MAX_VALUE, solved, 1, 1, 1, new int[] {}));
    }

    @ParameterizedTest(name = "maxIter {0}, norms {1}")
    @MethodSource("budgets")
    void hooksRunAndSuccessIsPossibleOnlyBelowTheLastTenIterations(int maxIter, double[] norms, int hooks,
                                                                   int adds, int result, int[] reportedAt) {
        openScripted();
        scripted(maxIter, norms);
        List<Call> hookCalls = of(Kind.HOOKS);
        assertEquals(hooks, hookCalls.size(), () -> "calls " + calls);
        for (int j = 0; j < hooks; ++j) assertEquals(j, hookCalls.get(j).iteration);
        assertEquals(adds, of(Kind.ADD_RESIDUAL).size());
        assertEquals(result, mna.result());
        assertArrayEquals(reportedAt, of(Kind.REPORT).stream().mapToInt(Call::iteration).toArray());
    }

    @ParameterizedTest(name = "runIterHooks returns {0}")
    @ValueSource(ints = {1, -1, Integer.MIN_VALUE, Integer.MAX_VALUE})
    void whatRunIterHooksReturnsChangesNothing(int returned) {
        openScripted();
        hookResult = returned;
        ByteBuffer state = scripted(20, 1.0, 0.0);
        assertEquals(List.of("HOOKS@0", "ADD_RESIDUAL@0", "HOOKS@1", "ADD_RESIDUAL@1"),
                calls.stream().map(Call::toString).collect(Collectors.toList()));
        assertEquals(1, mna.result());
        assertEquals(-1.0, NativeMNA.element(state, 0));
    }

    // ---- the stopping tests and the result ---------------------------------

    static Stream<Arguments> stops() {
        double[] unit = {1.0, 0.5, 0.25, 0.0};
        return Stream.of(
                Arguments.of("a norm equal to residualTolerance does not stop",
                        20, pow2(-10, -40, -8), new double[] {0x1p-10, 0.0}, 2, 1, new double[][] {}),
                Arguments.of("a norm below residualTolerance stops at once",
                        20, pow2(-10, -40, -8), pow2(-11), 1, 1, new double[][] {}),
                Arguments.of("a final norm equal to acceptanceTolerance succeeds",
                        20, pow2(-4, -40, -6), pow2(-6), 1, 1, new double[][] {}),
                Arguments.of("a stop between acceptance and a larger residual tolerance fails and reports",
                        20, pow2(-4, -40, -6), pow2(-5), 1, 0, new double[][] {{0, 0x1p-5}}),
                Arguments.of("stagnation above residualTolerance fails and reports after the loop",
                        20, DEFAULTS, new double[] {1.0, 0.5, 0.5}, 3, 0, new double[][] {{2, 0.5}}),
                Arguments.of("a norm below a larger stagnationTolerance stops at index 0",
                        20, pow2(-30, -10, -8), pow2(-11), 1, 1, new double[][] {}),
                Arguments.of("a norm equal to stagnationTolerance at index 0 does not stop",
                        20, pow2(-30, -10, -8), new double[] {0x1p-10, 0.0}, 2, 1, new double[][] {}),
                Arguments.of("leaving at maxIter - 11 succeeds",
                        14, DEFAULTS, unit, 4, 1, new double[][] {}),
                Arguments.of("leaving at maxIter - 10 fails after the report at maxIter - 11",
                        13, DEFAULTS, unit, 4, 0, new double[][] {{2, 0.25}}),
                Arguments.of("a spent budget fails with the report at maxIter - 11 only",
                        12, DEFAULTS, halvings(12), 12, 0, new double[][] {{1, 0.5}}),
                // Hundreds of iterations in one native call: a local reference left behind
                // in each would exceed its capacity for them, which the JNI checks report.
                Arguments.of("zero residual and stagnation tolerances stop nothing in hundreds of iterations",
                        500, new double[] {0.0, 0.0, 1e-6}, new double[] {1.0}, 500, 0, new double[][] {{489, 1.0}}));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("stops")
    void theLoopStopsAndSucceedsByItsTolerances(String name, int maxIter, double[] tolerances, double[] norms,
                                                int adds, int result, double[][] reports) {
        openScripted();
        precision(tolerances);
        scripted(maxIter, norms);
        assertEquals(adds, of(Kind.ADD_RESIDUAL).size(), () -> "calls " + calls);
        assertEquals(result, mna.result());
        assertReports(reports);
    }

    @Test
    void aFailingTickReportsOnceAndNoMoreUntilATickSucceeds() {
        openScripted();
        Runnable failInLoop = () -> scripted(12, halvings(12));
        Runnable failAfterLoop = () -> scripted(20, 1.0, 0.5, 0.5);
        Runnable succeed = () -> scripted(20, 1.0, 0.0);
        List<Runnable> ticks = List.of(failInLoop, succeed, failInLoop, failAfterLoop, succeed, failAfterLoop,
                failInLoop);
        int[] reports = new int[ticks.size()];
        int[] results = new int[ticks.size()];
        for (int t = 0; t < ticks.size(); ++t) {
            ticks.get(t).run();
            reports[t] = of(Kind.REPORT).size();
            results[t] = mna.result();
        }
        // A new solver reports its first failing tick.
        assertArrayEquals(new int[] {1, 0, 1, 0, 0, 1, 0}, reports);
        assertArrayEquals(new int[] {0, 1, 0, 0, 1, 0, 0}, results);
    }

    // ---- the state and work buffer objects ---------------------------------

    @ParameterizedTest(name = "{0} solves")
    @ValueSource(ints = {0, 1, 2, 3})
    void theBuffersChangeRolesAtEverySolve(int solves) {
        openScripted();
        ByteBuffer before = scripted(30, 0.0);
        double[] norms = new double[solves + 1];
        for (int j = 0; j < solves; ++j) norms[j] = Math.scalb(1.0, -j);

        ByteBuffer after = scripted(30, norms);
        assertEquals(1, mna.result());
        if (solves % 2 == 0) assertSame(before, after);
        else assertNotSame(before, after);

        List<Call> hooks = of(Kind.HOOKS);
        List<Call> adds = of(Kind.ADD_RESIDUAL);
        assertEquals(solves + 1, hooks.size());
        assertEquals(solves + 1, adds.size());
        assertSame(before, hooks.get(0).buffer, "the first iteration sees the state the last tick returned");
        for (int j = 0; j <= solves; ++j) {
            assertNotSame(hooks.get(j).buffer, adds.get(j).buffer, "state and work are two buffers");
            if (j < solves) {
                assertSame(adds.get(j).buffer, hooks.get(j + 1).buffer,
                        "the work buffer of one iteration is the state of the next");
                assertArrayEquals(adds.get(j).left, hooks.get(j + 1).seen, "the solution of J·x' = b");
            }
        }
        assertSame(hooks.get(solves).buffer, after, "the tick returns the iterate it measured last");
        assertArrayEquals(hooks.get(solves).seen, contents(after));
    }

    // ---- singular Jacobians --------------------------------------------------

    static Stream<Arguments> singularSystems() {
        return Stream.of(
                Arguments.of("an explicit zero pivot", 1, new double[][] {{0, 0, 0.0}}),
                Arguments.of("an unknown no record touches", 2, new double[][] {{0, 0, 1.0}}),
                Arguments.of("two equal rows", 2,
                        new double[][] {{0, 0, 1.0}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 1.0}}));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("singularSystems")
    void aSingularJacobianSpendsTheBudgetWithOneReportOfANaNNorm(String name, int n, double[][] entries) {
        open(n);
        for (int j = 0; j < entries.length; ++j)
            mna.putJacobian(j, (int) entries[j][0], (int) entries[j][1], entries[j][2]);
        for (int i = 0; i < n; ++i) mna.putRhs(i, i, 1.0);
        mna.endRhs(n);

        ByteBuffer state = tick(15, entries.length);
        assertEquals(0, mna.result());
        assertEquals(15, of(Kind.ADD_RESIDUAL).size(), "the whole budget");
        assertEquals(5, of(Kind.HOOKS).size());
        List<Call> reports = of(Kind.REPORT);
        assertEquals(1, reports.size(), "one report, in the loop, none after it");
        assertEquals(4, reports.get(0).iteration);
        assertTrue(Double.isNaN(reports.get(0).norm));
        assertEquals(8 * n, reports.get(0).buffer.capacity());
        assertFalse(Double.isFinite(NativeMNA.element(state, 0)));

        // Disarmed now: the next singular tick fails without a report.
        mna.endRhs(0);
        tick(15, 0);
        assertEquals(0, mna.result());
        assertEquals(15, of(Kind.ADD_RESIDUAL).size());
        assertTrue(of(Kind.REPORT).isEmpty());
    }

    // ---- records applied by callbacks during a tick -------------------------

    static Stream<Arguments> recordsFromCallbacks() {
        // x0 = 1 (set by the hook), J = 1 and rhs = 6 at the start; the callback adds 2 to J or 3 to rhs.
        return Stream.of(
                Arguments.of(Kind.HOOKS, true, -3.0, 2.0, 2),
                Arguments.of(Kind.ADD_RESIDUAL, true, -3.0, 2.0, 2),
                Arguments.of(Kind.REPORT, true, -5.0, 2.0, 2),
                Arguments.of(Kind.HOOKS, false, -8.0, 9.0, 2),
                Arguments.of(Kind.ADD_RESIDUAL, false, -5.0, 9.0, 3),
                Arguments.of(Kind.REPORT, false, -5.0, 9.0, 3));
    }

    @ParameterizedTest(name = "in {0}, Jacobian record: {1}")
    @MethodSource("recordsFromCallbacks")
    void recordsAppliedByACallbackTakeEffectFromTheNextStepThatReadsThem(Kind where, boolean jacobian,
                                                                           double firstResidual, double solution,
                                                                           int adds) {
        open(1);
        mna.putJacobian(0, 0, 0, 1.0);
        mna.putRhs(0, 0, 6.0);
        mna.endRhs(1);
        boolean[] applied = {false};
        Consumer<ByteBuffer> apply = buffer -> {
            if (applied[0]) return;
            applied[0] = true;
            if (jacobian) {
                mna.putJacobian(0, 0, 0, 2.0);
                mna.processJacobianBuffer(mna.handle, 1);
            } else {
                mna.putRhs(0, 0, 3.0);
                NativeMNA.processRHSBuffer(mna.handle);
            }
        };
        onHooks = state -> {
            NativeMNA.setElement(state, 0, 1.0);
            if (where == Kind.HOOKS) apply.accept(state);
        };
        if (where == Kind.ADD_RESIDUAL) onAdd = apply;
        if (where == Kind.REPORT) onReport = apply;

        // maxIter 11: the hook runs in iteration 0 only, and the report comes at index 0.
        ByteBuffer state = tick(11, 1);
        List<Call> reports = of(Kind.REPORT);
        assertEquals(1, reports.size());
        assertArrayEquals(new double[] {firstResidual}, reports.get(0).seen, "r = J·x − b of iteration 0");
        assertEquals(solution, NativeMNA.element(state, 0));
        assertEquals(adds, of(Kind.ADD_RESIDUAL).size());
        assertEquals(0, mna.result());
    }

    // ---- failures ------------------------------------------------------------

    static Stream<Arguments> throwingCallbacks() {
        double[] oneSolve = {1.0, 0.0};
        double[] stagnating = {1.0, 0.5, 0.5};
        return Stream.of(
                Arguments.of(Kind.HOOKS, 0, 20, oneSolve, List.of("HOOKS@0")),
                Arguments.of(Kind.HOOKS, 1, 20, oneSolve, List.of("HOOKS@0", "ADD_RESIDUAL@0", "HOOKS@1")),
                Arguments.of(Kind.ADD_RESIDUAL, 0, 20, oneSolve, List.of("HOOKS@0", "ADD_RESIDUAL@0")),
                Arguments.of(Kind.REPORT, 0, 11, oneSolve, List.of("HOOKS@0", "ADD_RESIDUAL@0", "REPORT@0")),
                Arguments.of(Kind.REPORT, 2, 20, stagnating, List.of("HOOKS@0", "ADD_RESIDUAL@0", "HOOKS@1",
                        "ADD_RESIDUAL@1", "HOOKS@2", "ADD_RESIDUAL@2", "REPORT@2")));
    }

    @ParameterizedTest(name = "{0} throws in iteration {1}")
    @MethodSource("throwingCallbacks")
    void anExceptionFromACallbackEndsTheTickAndReachesTheCaller(Kind kind, int at, int maxIter, double[] norms,
                                                                List<String> expectedCalls) {
        openScripted();
        scripted(20, 1.0, 0.0);
        assertEquals(1, mna.result());

        throwAfter = call -> call.kind == kind && call.iteration == at;
        RuntimeException thrown = assertThrows(RuntimeException.class, () -> scripted(maxIter, norms));
        assertSame(boom, thrown);
        assertEquals(expectedCalls, calls.stream().map(Call::toString).collect(Collectors.toList()),
                "no callback after the one that threw");
        assertEquals(0, mna.result());

        // The next ticks run normally; the failed one left reporting disarmed.
        throwAfter = call -> false;
        scripted(12, halvings(12));
        assertEquals(12, of(Kind.ADD_RESIDUAL).size());
        assertTrue(of(Kind.REPORT).isEmpty());
        assertEquals(0, mna.result());
        scripted(20, 1.0, 0.0);
        assertEquals(1, mna.result());
    }

    static Stream<Arguments> rejectedRecords() {
        // Each list starts with valid records, so a partial application would show.
        return Stream.of(
                Arguments.of("a Jacobian row beyond n", new int[][] {{0, 0}, {1, 0}}, new int[] {0}, 2, false),
                Arguments.of("a negative Jacobian column", new int[][] {{0, 0}, {0, -1}}, new int[] {0}, 2, true),
                Arguments.of("a right-hand-side index beyond n", new int[][] {{0, 0}}, new int[] {0, 1}, 1, true),
                Arguments.of("a negative index that is no end mark", new int[][] {{0, 0}}, new int[] {0, -2}, 1,
                        false),
                Arguments.of("more Jacobian records than the buffer holds", new int[][] {{0, 0}}, new int[] {0},
                        JACOBIAN_CAPACITY + 1, true));
    }

    @ParameterizedTest(name = "{0}, armed {4}")
    @MethodSource("rejectedRecords")
    void aTickWithARejectedRecordAppliesNothingAndCallsNothing(String name, int[][] jacobian, int[] rhs,
                                                               int jacobianCount, boolean armed) {
        open(1);
        if (!armed) tick(0, 0);
        mna.putJacobian(0, 0, 0, 1.0);
        NativeMNA.finishJacobianWrite(mna.handle, 1);
        mna.putRhs(0, 0, 2.0);
        mna.endRhs(1);
        NativeMNA.processRHSBuffer(mna.handle);

        for (int j = 0; j < jacobian.length; ++j) mna.putJacobian(j, jacobian[j][0], jacobian[j][1], 1.0);
        for (int j = 0; j < rhs.length; ++j) mna.putRhs(j, rhs[j], 4.0);
        mna.endRhs(rhs.length);
        mna.resultBuffer.put(0, (byte) 1);
        assertThrows(IndexOutOfBoundsException.class, () -> tick(20, jacobianCount));
        assertTrue(calls.isEmpty(), () -> "callbacks " + calls);
        assertEquals(0, mna.result());

        // J = 1 and rhs = 2 still, and reporting as it was: maxIter 11 reports iteration 0 when armed.
        mna.endRhs(0);
        ByteBuffer state = tick(11, 0);
        assertEquals(2.0, NativeMNA.element(state, 0));
        assertEquals(armed ? 1 : 0, of(Kind.REPORT).size());
    }
}
