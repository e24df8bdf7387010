package org.sorvik.ormelin.electricity.sim.solver;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

/**
 * Reads back what a sized solver holds (its state, accumulated right-hand side
 * and Jacobian) through ticks that apply no record and solve nothing.
 *
 * A look is one tick with every stopping test disabled: the iteration hook
 * sees the state and may replace it by x, the residual callback sees the copy
 * of rhs and clears it so that b = 0, and the report then shows J·x. The
 * report throws to end the tick before its solve. Ticks that stop at their
 * first iteration arm reporting before the look and again after it.
 *
 * A look overwrites record 0 of the rhs buffer with the end mark, leaves the
 * state at x (when given), the default tolerances, reporting armed and the
 * result byte at 1.
 */
final class SystemProbe {
    private SystemProbe() {}

    private static final double RESIDUAL_DEFAULT = 1e-7;
    private static final double STAGNATION_DEFAULT = 1e-12;
    private static final double ACCEPTANCE_DEFAULT = 1e-6;

    /** Ends the look's tick from inside the report, before it can solve. */
    private static final class Seen extends RuntimeException {
        private static final long serialVersionUID = 1L;

        Seen() {
            super("look finished", null, false, false);
        }
    }

    static final class Look {
        final double[] state;
        final double[] rhs;
        final double[] product;

        Look(int n) {
            state = new double[n];
            rhs = new double[n];
            product = new double[n];
        }
    }

    /** Counts every callback the library makes on this solver. */
    static int[] countCallbacks(NativeMNA mna) {
        int[] calls = new int[1];
        mna.iterHooks = state -> ++calls[0];
        mna.addResidual = work -> calls[0]++;
        mna.convergenceReport = (norm, iteration, residual) -> calls[0]++;
        return calls;
    }

    /** The state as it stood, rhs, and J·x (J·state when x is null). */
    static Look look(NativeMNA mna, int n, double[] x) {
        assertTrue(n > 0, "only a sized solver can be looked at");
        NativeMNA.IterHooks hooks = mna.iterHooks;
        NativeMNA.AddResidual addResidual = mna.addResidual;
        NativeMNA.ConvergenceReport report = mna.convergenceReport;
        Look look = new Look(n);
        try {
            if (mna.rhsCapacity > 0) mna.endRhs(0);
            quiet(mna);
            arm(mna);
            NativeMNA.setPrecision(mna.handle, -1, -1, -1);
            boolean[] reported = new boolean[1];
            mna.iterHooks = state -> {
                for (int i = 0; i < n; i++) {
                    look.state[i] = NativeMNA.element(state, i);
                    if (x != null) NativeMNA.setElement(state, i, x[i]);
                }
                return 0;
            };
            mna.addResidual = work -> {
                for (int i = 0; i < n; i++) {
                    look.rhs[i] = NativeMNA.element(work, i);
                    NativeMNA.setElement(work, i, 0.0);
                }
            };
            mna.convergenceReport = (norm, iteration, residual) -> {
                assertEquals(0, iteration);
                assertEquals(8 * n, residual.capacity());
                // b = 0 is scaled by −1, so rows without an entry show −0.0.
                for (int i = 0; i < n; i++) look.product[i] = NativeMNA.element(residual, i) + 0.0;
                reported[0] = true;
                throw new Seen();
            };
            try {
                mna.singleTick(mna.handle, 11, 0);
                fail("the look's report did not come");
            } catch (Seen expected) {
                assertTrue(reported[0]);
            }
            quiet(mna);
            arm(mna);
        } finally {
            mna.iterHooks = hooks;
            mna.addResidual = addResidual;
            mna.convergenceReport = report;
            NativeMNA.setPrecision(mna.handle, RESIDUAL_DEFAULT, STAGNATION_DEFAULT, ACCEPTANCE_DEFAULT);
        }
        return look;
    }

    static double[] state(NativeMNA mna, int n) {
        return look(mna, n, null).state;
    }

    static double[] rhs(NativeMNA mna, int n) {
        return look(mna, n, null).rhs;
    }

    /** J, column by column, as J·e_j; leaves the state at e_(n−1). */
    static double[][] jacobian(NativeMNA mna, int n) {
        double[][] j = new double[n][n];
        for (int column = 0; column < n; column++) {
            double[] unit = new double[n];
            unit[column] = 1.0;
            double[] product = look(mna, n, unit).product;
            for (int row = 0; row < n; row++) j[row][column] = product[row];
        }
        return j;
    }

    /** An n by n matrix of zeros with the given (row, column, value) triples set. */
    static double[][] matrix(int n, double... triples) {
        double[][] m = new double[n][n];
        for (int k = 0; k < triples.length; k += 3) m[(int) triples[k]][(int) triples[k + 1]] = triples[k + 2];
        return m;
    }

    private static void quiet(NativeMNA mna) {
        mna.iterHooks = state -> 0;
        mna.addResidual = work -> {};
        mna.convergenceReport = (norm, iteration, residual) -> {};
    }

    // Stops at iteration 0 whatever the norm, which counts as success and arms reporting.
    private static void arm(NativeMNA mna) {
        NativeMNA.setPrecision(mna.handle, Double.POSITIVE_INFINITY, -1, Double.POSITIVE_INFINITY);
        mna.singleTick(mna.handle, 11, 0);
        assertEquals(1, mna.result(), "the arming tick failed");
    }
}
