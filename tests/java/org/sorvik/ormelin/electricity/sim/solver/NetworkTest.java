package org.sorvik.ormelin.electricity.sim.solver;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/**
 * Nonlinear networks solved the way a simulator drives the library: modified
 * nodal analysis stamped by Java, one Newton linearisation per tick, and the
 * ticks repeated until one converges. The answers are checked against
 * solutions computed here without the library.
 *
 * Each tick stamps the diodes' conductance g0 = di/dv at the state the tick
 * starts from, and the residual callback adds g0·v − i(v) at the current
 * iterate, so r = J·x − b is the true nonlinear residual and a tick that
 * converges has solved the network. The sources ramp up over the first ticks
 * so that each tick starts close enough to its solution for the fixed
 * Jacobian of the tick to converge.
 */
class NetworkTest {
    private static final double IS = 1e-14;
    private static final double VT = 0.025;

    static double diodeCurrent(double v) {
        return IS * Math.expm1(v / VT);
    }

    static double diodeConductance(double v) {
        return IS / VT * Math.exp(v / VT);
    }

    /** Resistors, diodes to ground, voltage sources to ground, currents into nodes. */
    static final class Netlist {
        final int nodes;
        final List<int[]> resistorNodes = new ArrayList<>();
        final List<Double> resistorConductances = new ArrayList<>();
        final List<Integer> diodes = new ArrayList<>();
        final List<Integer> voltageNodes = new ArrayList<>();
        final List<Double> volts = new ArrayList<>();
        final List<Integer> currentNodes = new ArrayList<>();
        final List<Double> amps = new ArrayList<>();

        Netlist(int nodes) {
            this.nodes = nodes;
        }

        void resistor(int a, int b, double conductance) {
            resistorNodes.add(new int[] {a, b});
            resistorConductances.add(conductance);
        }

        /** Each voltage source adds its branch current as an unknown after the nodes. */
        int unknowns() {
            return nodes + voltageNodes.size();
        }

        int sources() {
            return voltageNodes.size() + currentNodes.size();
        }
    }

    /**
     * Drives a solver over a netlist tick by tick. With restamp, every tick
     * clears J and rhs and writes all records again; otherwise the first tick
     * writes them and later ticks add only the changes (the diodes' new
     * conductances, the sources' ramp steps), so the pattern stays fixed.
     */
    static final class Simulation {
        final Netlist net;
        final boolean restamp;
        final NativeMNA mna;
        final int n;
        final int[] diodes;
        final double[] stamped;  // g0 of each diode as J holds it
        final double[] at;       // each diode's voltage at the current iterate

        Simulation(Netlist net, boolean restamp) {
            this.net = net;
            this.restamp = restamp;
            n = net.unknowns();
            diodes = net.diodes.stream().mapToInt(Integer::intValue).toArray();
            stamped = new double[diodes.length];
            at = new double[diodes.length];
            int jacobianRecords = 4 * net.resistorNodes.size() + 2 * net.voltageNodes.size() + diodes.length;
            mna = new NativeMNA(jacobianRecords, net.sources() + 1);
            mna.setStateSize(mna.handle, n);
            mna.iterHooks = state -> {
                for (int k = 0; k < diodes.length; ++k) at[k] = NativeMNA.element(state, diodes[k]);
                return 0;
            };
            mna.addResidual = work -> {
                for (int k = 0; k < diodes.length; ++k) {
                    int node = diodes[k];
                    double v = at[k];
                    NativeMNA.setElement(work, node,
                            NativeMNA.element(work, node) + stamped[k] * v - diodeCurrent(v));
                }
            };
        }

        private int writeNetwork(int record) {
            for (int e = 0; e < net.resistorNodes.size(); ++e) {
                int a = net.resistorNodes.get(e)[0];
                int b = net.resistorNodes.get(e)[1];
                double g = net.resistorConductances.get(e);
                mna.putJacobian(record++, a, a, g);
                mna.putJacobian(record++, b, b, g);
                mna.putJacobian(record++, a, b, -g);
                mna.putJacobian(record++, b, a, -g);
            }
            for (int s = 0; s < net.voltageNodes.size(); ++s) {
                int node = net.voltageNodes.get(s);
                mna.putJacobian(record++, node, net.nodes + s, 1.0);
                mna.putJacobian(record++, net.nodes + s, node, 1.0);
            }
            return record;
        }

        /** Sources at the given fraction of their value, added to what rhs holds. */
        private void writeSources(double fraction) {
            int record = 0;
            if (fraction != 0.0) {
                for (int s = 0; s < net.voltageNodes.size(); ++s)
                    mna.putRhs(record++, net.nodes + s, fraction * net.volts.get(s));
                for (int s = 0; s < net.currentNodes.size(); ++s)
                    mna.putRhs(record++, net.currentNodes.get(s), fraction * net.amps.get(s));
            }
            mna.endRhs(record);
        }

        /** Ticks until a tick at full source strength converges; the unknowns then. */
        double[] solve(int ramp, int maxIter, int tickLimit) {
            ByteBuffer state = null;
            double level = 0.0;
            for (int tick = 1; tick <= tickLimit; ++tick) {
                double next = Math.min(1.0, (double) tick / ramp);
                int records;
                if (restamp || tick == 1) {
                    if (restamp) {
                        NativeMNA.zeroJacobian(mna.handle);
                        mna.zeroRHS(mna.handle);
                    }
                    records = writeNetwork(0);
                    for (int k = 0; k < diodes.length; ++k) {
                        stamped[k] = diodeConductance(state == null ? 0.0 : NativeMNA.element(state, diodes[k]));
                        mna.putJacobian(records++, diodes[k], diodes[k], stamped[k]);
                    }
                    writeSources(restamp ? next : next - level);
                } else {
                    records = 0;
                    for (int k = 0; k < diodes.length; ++k) {
                        double g = diodeConductance(NativeMNA.element(state, diodes[k]));
                        mna.putJacobian(records++, diodes[k], diodes[k], g - stamped[k]);
                        stamped[k] = g;
                    }
                    writeSources(next - level);
                }
                level = next;
                state = mna.singleTick(mna.handle, maxIter, records);
                if (level == 1.0 && mna.result() == 1) {
                    double[] x = new double[n];
                    for (int i = 0; i < n; ++i) x[i] = NativeMNA.element(state, i);
                    return x;
                }
            }
            return null;
        }

        void close() {
            mna.close();
        }
    }

    private Simulation simulation;

    @AfterEach
    void close() {
        if (simulation != null) simulation.close();
    }

    private static void assertRelative(double expected, double actual, double tolerance, String what) {
        assertTrue(Math.abs(actual - expected) <= tolerance * Math.abs(expected),
                () -> what + ": expected " + expected + " but was " + actual);
    }

    // ---- a source, a resistor and a diode --------------------------------------

    @Test
    void aDiodeBehindAResistorSettlesAtTheRootOfItsScalarEquation() {
        double volts = 2.0;
        double conductance = 1e-3;
        Netlist net = new Netlist(2);
        net.resistor(0, 1, conductance);
        net.diodes.add(1);
        net.voltageNodes.add(0);
        net.volts.add(volts);
        simulation = new Simulation(net, true);
        // Currents near a milliampere: 1e-14 A over the three equations is far below 1e-9 relative.
        NativeMNA.setPrecision(simulation.mna.handle, 1e-14, 0.0, 1e-13);

        double[] x = simulation.solve(100, 40, 120);
        assertTrue(x != null, "no tick converged");

        // Bisection on G·(V − v) = i(v): the left side falls and the right side rises with v.
        double low = 0.0;
        double high = volts;
        for (int k = 0; k < 200; ++k) {
            double mid = 0.5 * (low + high);
            if (mid == low || mid == high) break;
            if (conductance * (volts - mid) > diodeCurrent(mid)) low = mid;
            else high = mid;
        }
        double reference = 0.5 * (low + high);
        assertRelative(volts, x[0], 1e-12, "source node");
        assertRelative(reference, x[1], 1e-9, "diode voltage");
        assertRelative(-conductance * (volts - reference), x[2], 1e-9, "source branch current");
    }

    // ---- a resistor grid with diode loads ----------------------------------------

    private static final int SIDE = 100;

    /** A square grid of equal resistors, a voltage source in one corner, a current into the opposite one. */
    private static Netlist grid(double conductance) {
        Netlist net = new Netlist(SIDE * SIDE);
        for (int r = 0; r < SIDE; ++r) {
            for (int c = 0; c < SIDE; ++c) {
                int node = r * SIDE + c;
                if (c + 1 < SIDE) net.resistor(node, node + 1, conductance);
                if (r + 1 < SIDE) net.resistor(node, node + SIDE, conductance);
                if ((3 * r + 5 * c) % 13 == 7) net.diodes.add(node);
            }
        }
        net.voltageNodes.add(0);
        net.volts.add(1.0);
        net.currentNodes.add(SIDE * SIDE - 1);
        net.amps.add(0.02);
        return net;
    }

    @Test
    void aDiodeLoadedResistorGridMatchesAnIndependentNewtonSolution() {
        double conductance = 0.1;
        Netlist net = grid(conductance);
        simulation = new Simulation(net, false);
        // The residual's rounding over 10^4 rows of currents near 0.1 A stays well below 1e-12 A,
        // and through some tens of ohms at most 1e-12 A moves a voltage by far less than 1e-9 relative.
        NativeMNA.setPrecision(simulation.mna.handle, 1e-12, 0.0, 1e-11);

        double[] x = simulation.solve(50, 40, 70);
        assertTrue(x != null, "no tick converged");

        double[] reference = ReferenceSolver.solve(net);
        double worst = 0.0;
        int worstNode = -1;
        for (int i = 0; i < net.nodes; ++i) {
            double error = Math.abs(x[i] - reference[i]) / Math.abs(reference[i]);
            if (!(error <= worst)) {  // a NaN becomes the worst
                worst = error;
                worstNode = i;
            }
        }
        int at = worstNode;
        double largest = worst;
        assertTrue(worst <= 1e-9, () -> "node " + at + ": " + x[at] + " against " + reference[at] + ", relative "
                + largest);
        // The source supplies what leaves its node through the grid.
        double leaving = 0.0;
        for (int e = 0; e < net.resistorNodes.size(); ++e) {
            int[] ab = net.resistorNodes.get(e);
            if (ab[0] == 0) leaving += net.resistorConductances.get(e) * (reference[0] - reference[ab[1]]);
        }
        assertRelative(-leaving, x[net.nodes], 1e-9, "source branch current");
        assertEquals(1.0, x[0], 1e-12);
    }

    /**
     * Newton's method on the node voltages alone, the voltage sources' nodes
     * held fixed, so that each linearised system is symmetric positive
     * definite and is solved by conjugate gradients with a symmetric
     * Gauss-Seidel preconditioner. The network's equations are the gradient of
     * a convex energy, which the line search keeps decreasing.
     */
    static final class ReferenceSolver {
        final Netlist net;
        final int nodes;
        final int[] start;       // adjacency in compressed rows
        final int[] neighbour;
        final double[] weight;
        final boolean[] fixed;
        final boolean[] diode;
        final double[] injected;

        private ReferenceSolver(Netlist net) {
            this.net = net;
            nodes = net.nodes;
            int[] degree = new int[nodes + 1];
            for (int[] ab : net.resistorNodes) {
                degree[ab[0] + 1]++;
                degree[ab[1] + 1]++;
            }
            for (int i = 0; i < nodes; ++i) degree[i + 1] += degree[i];
            start = degree;
            neighbour = new int[start[nodes]];
            weight = new double[start[nodes]];
            int[] fill = Arrays.copyOf(start, nodes);
            for (int e = 0; e < net.resistorNodes.size(); ++e) {
                int a = net.resistorNodes.get(e)[0];
                int b = net.resistorNodes.get(e)[1];
                double g = net.resistorConductances.get(e);
                neighbour[fill[a]] = b;
                weight[fill[a]++] = g;
                neighbour[fill[b]] = a;
                weight[fill[b]++] = g;
            }
            fixed = new boolean[nodes];
            for (int node : net.voltageNodes) fixed[node] = true;
            diode = new boolean[nodes];
            for (int node : net.diodes) diode[node] = true;
            injected = new double[nodes];
            for (int s = 0; s < net.currentNodes.size(); ++s) injected[net.currentNodes.get(s)] += net.amps.get(s);
        }

        static double[] solve(Netlist net) {
            return new ReferenceSolver(net).newton();
        }

        /** The current leaving each free node; 0 at fixed nodes. */
        private double[] residual(double[] v) {
            double[] f = new double[nodes];
            for (int i = 0; i < nodes; ++i) {
                if (fixed[i]) continue;
                double sum = -injected[i];
                for (int k = start[i]; k < start[i + 1]; ++k) sum += weight[k] * (v[i] - v[neighbour[k]]);
                if (diode[i]) sum += diodeCurrent(v[i]);
                f[i] = sum;
            }
            return f;
        }

        /** E(v + step) − E(v), summed term by term so that it stays accurate for tiny steps. */
        private double energyChange(double[] v, double[] step) {
            double change = 0.0;
            for (int i = 0; i < nodes; ++i) {
                for (int k = start[i]; k < start[i + 1]; ++k) {
                    int j = neighbour[k];
                    if (j < i) continue;
                    double d = v[i] - v[j];
                    double s = step[i] - step[j];
                    change += 0.5 * weight[k] * s * (2 * d + s);
                }
                if (diode[i]) change += IS * (VT * Math.exp(v[i] / VT) * Math.expm1(step[i] / VT) - step[i]);
                change -= injected[i] * step[i];
            }
            return change;
        }

        private double[] newton() {
            double[] v = new double[nodes];
            // Starting above the solution: from there Newton's steps on the exponentials stay moderate.
            double top = 0.0;
            for (double volts : net.volts) top = Math.max(top, volts);
            Arrays.fill(v, top);
            for (int s = 0; s < net.voltageNodes.size(); ++s) v[net.voltageNodes.get(s)] = net.volts.get(s);

            double[] diagonal = new double[nodes];
            double[] step = new double[nodes];
            double[] trial = new double[nodes];
            for (int iteration = 0; iteration < 200; ++iteration) {
                double[] f = residual(v);
                double size = maxAbs(f);
                for (int i = 0; i < nodes; ++i) {
                    if (fixed[i]) continue;
                    double d = 0.0;
                    for (int k = start[i]; k < start[i + 1]; ++k) d += weight[k];
                    diagonal[i] = d + (diode[i] ? diodeConductance(v[i]) : 0.0);
                }
                for (int i = 0; i < nodes; ++i) f[i] = -f[i];
                conjugateGradients(diagonal, f, step, Math.max(1e-12, Math.min(1e-3, size)));

                double slope = 0.0;
                for (int i = 0; i < nodes; ++i) slope -= f[i] * step[i];
                double alpha = 1.0;
                for (int halving = 0; halving < 60; ++halving) {
                    for (int i = 0; i < nodes; ++i) trial[i] = alpha * step[i];
                    if (energyChange(v, trial) <= 1e-4 * alpha * slope) break;
                    alpha *= 0.5;
                }
                for (int i = 0; i < nodes; ++i) v[i] += alpha * step[i];
                if (alpha == 1.0 && maxAbs(step) < 1e-13) return v;
            }
            throw new AssertionError("the reference Newton iteration did not converge");
        }

        /** H·x = b for H = the free nodes' conductance matrix with the given diagonal; x starts at 0. */
        private void conjugateGradients(double[] diagonal, double[] b, double[] x, double relative) {
            Arrays.fill(x, 0.0);
            double[] r = b.clone();
            double[] z = new double[nodes];
            double[] p = new double[nodes];
            double[] q = new double[nodes];
            double goal = relative * norm(b);
            precondition(diagonal, r, z);
            System.arraycopy(z, 0, p, 0, nodes);
            double rz = dot(r, z);
            for (int iteration = 0; iteration < 5000 && norm(r) > goal; ++iteration) {
                multiply(diagonal, p, q);
                double alpha = rz / dot(p, q);
                for (int i = 0; i < nodes; ++i) {
                    x[i] += alpha * p[i];
                    r[i] -= alpha * q[i];
                }
                precondition(diagonal, r, z);
                double next = dot(r, z);
                double beta = next / rz;
                rz = next;
                for (int i = 0; i < nodes; ++i) p[i] = z[i] + beta * p[i];
            }
        }

        private void multiply(double[] diagonal, double[] x, double[] y) {
            for (int i = 0; i < nodes; ++i) {
                if (fixed[i]) {
                    y[i] = 0.0;
                    continue;
                }
                double sum = diagonal[i] * x[i];
                for (int k = start[i]; k < start[i + 1]; ++k) {
                    int j = neighbour[k];
                    if (!fixed[j]) sum -= weight[k] * x[j];
                }
                y[i] = sum;
            }
        }

        /** Symmetric Gauss-Seidel: a forward sweep, the diagonal, a backward sweep. */
        private void precondition(double[] diagonal, double[] r, double[] z) {
            for (int i = 0; i < nodes; ++i) {
                if (fixed[i]) {
                    z[i] = 0.0;
                    continue;
                }
                double sum = r[i];
                for (int k = start[i]; k < start[i + 1]; ++k) {
                    int j = neighbour[k];
                    if (j < i && !fixed[j]) sum += weight[k] * z[j];
                }
                z[i] = sum / diagonal[i];
            }
            for (int i = 0; i < nodes; ++i) z[i] *= diagonal[i];
            for (int i = nodes - 1; i >= 0; --i) {
                if (fixed[i]) continue;
                double sum = z[i];
                for (int k = start[i]; k < start[i + 1]; ++k) {
                    int j = neighbour[k];
                    if (j > i && !fixed[j]) sum += weight[k] * z[j];
                }
                z[i] = sum / diagonal[i];
            }
        }

        private static double dot(double[] a, double[] b) {
            double sum = 0.0;
            for (int i = 0; i < a.length; ++i) sum += a[i] * b[i];
            return sum;
        }

        private static double norm(double[] a) {
            return Math.sqrt(dot(a, a));
        }

        private static double maxAbs(double[] a) {
            double m = 0.0;
            for (double value : a) m = Math.max(m, Math.abs(value));
            return m;
        }
    }
}
