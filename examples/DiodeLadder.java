import java.nio.ByteBuffer;
import java.nio.ByteOrder;

import org.sorvik.ormelin.electricity.sim.solver.NativeMNA;

/**
 * A small network solved tick by tick: a 50 Hz sine source drives a ladder of
 * resistors with a diode to ground at every rung.
 *
 * Unknowns: the rung voltages v0..v3 and the source current (index 4). The
 * resistors and the source are stamped once. Every iteration, runIterHooks
 * linearises the diodes at the current state and feeds the change of their
 * conductances as Jacobian records (the pattern stays, so SuperLU refactorises
 * over the same ordering), and runAddResidual adds each diode's companion
 * current g·v − i(v): the tick's iterations are Newton steps on the nonlinear
 * network.
 */
public final class DiodeLadder {
    static final int RUNGS = 4;
    static final int SOURCE = RUNGS;          // index of the source current
    static final int UNKNOWNS = RUNGS + 1;
    static final double R = 1e3;              // ohm, each ladder resistor
    static final double IS = 1e-14;           // A, diode saturation current
    static final double VT = 0.025852;        // V, thermal voltage
    static final double AMPLITUDE = 5.0;      // V
    static final double DT = 1e-3;            // s per tick

    static final double VLIMIT = 0.9;         // V, above it the exponential goes on as its tangent

    static double diodeCurrent(double v) {
        if (v <= VLIMIT) return IS * Math.expm1(v / VT);
        return IS * (Math.exp(VLIMIT / VT) * (1 + (v - VLIMIT) / VT) - 1);
    }

    static double diodeConductance(double v) {
        return IS / VT * Math.exp(Math.min(v, VLIMIT) / VT);
    }

    public static void main(String[] args) {
        int ticks = args.length > 0 ? Integer.parseInt(args[0]) : 20;
        NativeMNA mna = new NativeMNA(64, 4);
        boolean converged;
        try {
            converged = run(mna, ticks);
        } finally {
            mna.close();
        }
        if (!converged) System.exit(1);
    }

    /** Runs the ticks; true when every tick converged. */
    static boolean run(NativeMNA mna, int ticks) {
        mna.setStateSize(mna.handle, UNKNOWNS);
        NativeMNA.setPrecision(mna.handle, 1e-12, 1e-15, 1e-10);

        double[] g = new double[RUNGS];       // diode conductances now in the Jacobian
        int records = 0;
        mna.putJacobian(records++, 0, SOURCE, 1.0);
        mna.putJacobian(records++, SOURCE, 0, 1.0);
        for (int k = 0; k + 1 < RUNGS; k++) {
            int a = k, b = k + 1;
            mna.putJacobian(records++, a, a, 1 / R);
            mna.putJacobian(records++, b, b, 1 / R);
            mna.putJacobian(records++, a, b, -1 / R);
            mna.putJacobian(records++, b, a, -1 / R);
        }

        // The iterate the residual callback linearises around: the state shown
        // to runIterHooks, or, in the iterations without hooks, the buffer the
        // previous solve wrote (the last work buffer).
        ByteBuffer[] iterate = new ByteBuffer[1];
        ByteBuffer[] lastWork = new ByteBuffer[1];
        boolean[] hooked = new boolean[1];
        int[] iterations = new int[1];
        // The library's buffers hold little-endian doubles, and a ByteBuffer is
        // big-endian until told otherwise: set the order on every buffer read.
        mna.iterHooks = state -> {
            state.order(ByteOrder.LITTLE_ENDIAN);
            iterate[0] = state;
            hooked[0] = true;
            for (int k = 0; k < RUNGS; k++) {
                double next = diodeConductance(state.getDouble(8 * k));
                mna.putJacobian(k, k, k, next - g[k]);
                g[k] = next;
            }
            mna.processJacobianBuffer(mna.handle, RUNGS);
            return 0;
        };
        mna.addResidual = work -> {
            work.order(ByteOrder.LITTLE_ENDIAN);
            if (!hooked[0] && lastWork[0] != null) iterate[0] = lastWork[0];
            hooked[0] = false;
            lastWork[0] = work;
            iterations[0]++;
            for (int k = 0; k < RUNGS; k++) {
                double v = iterate[0].getDouble(8 * k);
                work.putDouble(8 * k, work.getDouble(8 * k) + g[k] * v - diodeCurrent(v));
            }
        };
        mna.convergenceReport = (norm, iteration, residual) ->
            System.out.printf("  convergence problem: residual 1-norm %.3e at iteration %d%n", norm, iteration);

        ByteBuffer state;
        boolean converged = true;
        System.out.println("tick  time[ms]  source[V]  result  iterations  |F(x)|_1     v0[V]     v1[V]     v2[V]     v3[V]");
        for (int tick = 0; tick < ticks; tick++) {
            double t = tick * DT;
            double source = AMPLITUDE * Math.sin(2 * Math.PI * 50 * t);

            // The linear stamps go in with the first tick; the hooks overwrite
            // the buffer with diode records afterwards.
            int count = tick == 0 ? records : 0;
            mna.zeroRHS(mna.handle);
            mna.putRhs(0, SOURCE, source);
            mna.endRhs(1);

            iterations[0] = 0;
            lastWork[0] = null;
            state = mna.singleTick(mna.handle, 50, count).order(ByteOrder.LITTLE_ENDIAN);
            converged &= mna.result() == 1;
            System.out.printf("%4d  %8.1f  %+9.4f  %6d  %10d  %9.2e  %+8.5f  %+8.5f  %+8.5f  %+8.5f%n", tick, t * 1e3,
                source, mna.result(), iterations[0], residualNorm(state, source), state.getDouble(0),
                state.getDouble(8), state.getDouble(16), state.getDouble(24));
        }
        return converged;
    }

    /** The 1-norm of the network's own equations at x, independent of the library. */
    static double residualNorm(ByteBuffer x, double source) {
        double[] v = new double[UNKNOWNS];
        for (int k = 0; k < UNKNOWNS; k++) v[k] = x.getDouble(8 * k);
        double norm = Math.abs(v[0] - source);
        for (int k = 0; k < RUNGS; k++) {
            double current = diodeCurrent(v[k]) + (k == 0 ? v[SOURCE] : 0.0);
            if (k > 0) current += (v[k] - v[k - 1]) / R;
            if (k + 1 < RUNGS) current += (v[k] - v[k + 1]) / R;
            norm += Math.abs(current);
        }
        return norm;
    }
}
