package org.sorvik.ormelin.electricity.sim.solver;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * Separate handles on separate threads, as a simulator that ticks its
 * sub-networks on a thread pool uses them: each thread must get, tick for
 * tick and bit for bit, what its network gives when solved alone.
 *
 * The networks are diode grids of 40 × 40 nodes, whose supernodes are large
 * enough that SuperLU's triangular solve calls level-3 BLAS, and a serial
 * OpenBLAS shares the work buffers of those between callers. Every tick
 * stamps the diodes' new conductances onto the same pattern and moves the
 * sources, so each tick is a repeat factorisation and several solves.
 */
class ConcurrentHandlesTest {
    private static final int THREADS = 4;
    private static final int TICKS = 100;
    private static final int SIDE = 40;
    private static final int MAX_ITERATIONS = 50;

    private static final double SATURATION_CURRENT = 1e-12;
    private static final double THERMAL_VOLTAGE = 0.025852;
    private static final double LIMIT_VOLTAGE = 0.9;
    private static final double FLOOR_VOLTAGE = 0.6;
    private static final double START_VOLTAGE = 0.65;

    // Linear beyond the limit, so that no iterate overflows.
    static double diodeCurrent(double v) {
        if (v <= LIMIT_VOLTAGE) return SATURATION_CURRENT * (StrictMath.exp(v / THERMAL_VOLTAGE) - 1.0);
        return SATURATION_CURRENT * (StrictMath.exp(LIMIT_VOLTAGE / THERMAL_VOLTAGE)
                * (1.0 + (v - LIMIT_VOLTAGE) / THERMAL_VOLTAGE) - 1.0);
    }

    static double diodeConductance(double v) {
        double at = Math.min(Math.max(v, FLOOR_VOLTAGE), LIMIT_VOLTAGE);
        return SATURATION_CURRENT / THERMAL_VOLTAGE * StrictMath.exp(at / THERMAL_VOLTAGE);
    }

    /** Every tick of one network: the raw bits of each state, the result flags, the iterations. */
    record Run(long[][] states, int[] results, int[] iterations) {
        Run() {
            this(new long[TICKS][], new int[TICKS], new int[TICKS]);
        }
    }

    /**
     * A grid of 1600 nodes with Norton sources at every 64th node and a load
     * (a resistor to an internal node, a diode from there to ground) at every
     * fourth: 2000 unknowns. The variant scales the sources, so that no two
     * threads solve the same equations.
     */
    static final class DiodeGrid {
        final int nodes = SIDE * SIDE;
        final int[] diodes = new int[nodes / 4];
        final int n = nodes + diodes.length;
        final List<double[]> linear = new ArrayList<>();  // row, column, value
        final List<Integer> sourceNodes = new ArrayList<>();
        final List<Double> sourceCurrents = new ArrayList<>();

        DiodeGrid(int variant) {
            for (int r = 0; r < SIDE; ++r)
                for (int c = 0; c < SIDE; ++c) {
                    int k = r * SIDE + c;
                    if (c + 1 < SIDE) conductance(k, k + 1, 20.0);
                    if (r + 1 < SIDE) conductance(k, k + SIDE, 20.0);
                }
            for (int k = 32; k < nodes; k += 64) {
                linear.add(new double[] {k, k, 10.0});
                sourceNodes.add(k);
                sourceCurrents.add(10.0 * 10.0 * (1.0 + 0.03 * variant));
            }
            for (int d = 0; d < diodes.length; ++d) {
                diodes[d] = nodes + d;
                conductance(4 * d, diodes[d], 1.0 / 100.0);
            }
        }

        private void conductance(int i, int j, double g) {
            linear.add(new double[] {i, i, g});
            linear.add(new double[] {j, j, g});
            linear.add(new double[] {i, j, -g});
            linear.add(new double[] {j, i, -g});
        }

        /** The sources' level at a tick: a triangle of ±10 % over 50 ticks. */
        static double level(int tick) {
            double phase = (tick % 50) / 50.0;
            return 1.0 + 0.1 * (phase < 0.5 ? 4.0 * phase - 1.0 : 3.0 - 4.0 * phase);
        }

        /** Ticks the network on a new handle on the calling thread; before each tick, waits at the barrier. */
        Run tick(CyclicBarrier barrier) throws Exception {
            Run run = new Run();
            double[] stamped = new double[diodes.length];
            ByteBuffer[] buffers = new ByteBuffer[2];  // the state of the first iteration, then the other
            int[] evaluations = {0};
            NativeMNA mna = new NativeMNA(diodes.length + linear.size(), sourceNodes.size() + 1);
            try {
                // The diode records come first, so that later ticks apply only them.
                for (int e = 0; e < linear.size(); ++e) {
                    double[] entry = linear.get(e);
                    mna.putJacobian(diodes.length + e, (int) entry[0], (int) entry[1], entry[2]);
                }
                mna.setStateSize(mna.handle, n);
                NativeMNA.setPrecision(mna.handle, 1e-10 * n, 1e-15 * n, 1e-9 * n);
                mna.iterHooks = state -> {
                    if (buffers[0] == null) {
                        buffers[0] = state.order(ByteOrder.nativeOrder());
                        for (int node : diodes) NativeMNA.setElement(state, node, START_VOLTAGE);
                    }
                    return 0;
                };
                // The state is whichever of the two vectors the work vector is not.
                mna.addResidual = work -> {
                    if (buffers[1] == null && work != buffers[0]) buffers[1] = work;
                    ByteBuffer x = work == buffers[0] ? buffers[1] : buffers[0];
                    for (int d = 0; d < diodes.length; ++d) {
                        double v = NativeMNA.element(x, diodes[d]);
                        NativeMNA.setElement(work, diodes[d],
                                NativeMNA.element(work, diodes[d]) + stamped[d] * v - diodeCurrent(v));
                    }
                    evaluations[0]++;
                };

                ByteBuffer state = null;
                for (int tick = 0; tick < TICKS; ++tick) {
                    for (int d = 0; d < diodes.length; ++d) {
                        double g = diodeConductance(state == null ? START_VOLTAGE : NativeMNA.element(state, diodes[d]));
                        mna.putJacobian(d, diodes[d], diodes[d], g - stamped[d]);
                        stamped[d] = g;
                    }
                    mna.zeroRHS(mna.handle);
                    for (int s = 0; s < sourceNodes.size(); ++s)
                        mna.putRhs(s, sourceNodes.get(s), sourceCurrents.get(s) * level(tick));
                    mna.endRhs(sourceNodes.size());

                    if (barrier != null) barrier.await(60, TimeUnit.SECONDS);
                    evaluations[0] = 0;
                    state = mna.singleTick(mna.handle, MAX_ITERATIONS, tick == 0 ? diodes.length + linear.size()
                                                                                 : diodes.length);
                    run.results[tick] = mna.result();
                    run.iterations[tick] = evaluations[0];
                    run.states[tick] = new long[n];
                    state.order(ByteOrder.nativeOrder()).asLongBuffer().get(0, run.states[tick]);
                }
            } finally {
                mna.close();
            }
            return run;
        }
    }

    @Test
    @Timeout(120)
    void handlesTickingAtOnceOnSeparateThreadsGetTheStatesTheyGetAlone() throws Exception {
        DiodeGrid[] grids = new DiodeGrid[THREADS];
        Run[] alone = new Run[THREADS];
        for (int t = 0; t < THREADS; ++t) {
            grids[t] = new DiodeGrid(t);
            alone[t] = grids[t].tick(null);
            for (int tick = 0; tick < TICKS; ++tick)
                assertEquals(1, alone[t].results[tick], "network " + t + " alone, tick " + tick + " converges");
        }

        CyclicBarrier barrier = new CyclicBarrier(THREADS);
        ExecutorService pool = Executors.newFixedThreadPool(THREADS);
        Run[] together = new Run[THREADS];
        try {
            List<Future<Run>> runs = new ArrayList<>();
            for (DiodeGrid grid : grids)
                runs.add(pool.submit(() -> {
                    try {
                        return grid.tick(barrier);
                    } catch (Throwable e) {
                        barrier.reset();  // the others stop waiting for this thread
                        throw e;
                    }
                }));
            for (int t = 0; t < THREADS; ++t) together[t] = runs.get(t).get();
        } finally {
            pool.shutdownNow();
            assertTrue(pool.awaitTermination(60, TimeUnit.SECONDS));
        }

        List<String> differences = new ArrayList<>();
        for (int t = 0; t < THREADS; ++t) {
            int ticks = 0;
            String first = null;
            double largest = 0.0;  // of the finite differences
            for (int tick = 0; tick < TICKS; ++tick) {
                long[] expected = alone[t].states[tick], actual = together[t].states[tick];
                String at = null;
                for (int i = 0; i < expected.length; ++i) {
                    if (expected[i] == actual[i]) continue;
                    double x = Double.longBitsToDouble(expected[i]), y = Double.longBitsToDouble(actual[i]);
                    if (at == null) at = String.format("x[%d] = %s alone, %s together", i, x, y);
                    if (Double.isFinite(y - x)) largest = Math.max(largest, Math.abs(y - x));
                }
                if (at == null && alone[t].results[tick] == together[t].results[tick]
                        && alone[t].iterations[tick] == together[t].iterations[tick])
                    continue;
                if (ticks++ == 0)
                    first = String.format("tick %d (result %d after %d iterations alone, %d after %d together; %s)",
                            tick, alone[t].results[tick], alone[t].iterations[tick], together[t].results[tick],
                            together[t].iterations[tick], at == null ? "same state" : at);
            }
            if (ticks > 0)
                differences.add(String.format("thread %d: %d of %d ticks differ, the first %s; largest finite "
                        + "difference %g", t, ticks, TICKS, first, largest));
        }
        assertTrue(differences.isEmpty(), () -> String.join("\n", differences));
    }
}
