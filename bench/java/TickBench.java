import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.DoubleBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;

import org.sorvik.ormelin.electricity.sim.solver.NativeMNA;

/**
 * Ticks per second of a diode network driven the way the simulator drives the
 * library: each tick re-stamps every diode's conductance through Jacobian
 * records (same positions, new values, so the factorisation is a repeat one),
 * writes the source currents as right-hand-side records, and runAddResidual
 * adds the diode currents.
 *
 *   java TickBench <network file> <warm-up ticks> <timed ticks> <block>
 *   java TickBench --threads <count> <network file> <warm-up ticks> <timed ticks>
 *
 * The network file is written by tick_bench, which runs the same ticks from
 * C++; the diode model here repeats diode.h operation for operation, so both
 * drivers reach bit-identical states and print the same state hash. Besides
 * the mean rate, both report the rate of the fastest block of timed ticks.
 */
public final class TickBench {
    static final int MAX_ITERATIONS = 50;

    static final double SATURATION_CURRENT = 1e-12;
    static final double THERMAL_VOLTAGE = 0.025852;
    static final double LIMIT_VOLTAGE = 0.9;
    static final double FLOOR_VOLTAGE = 0.6;
    static final double START_VOLTAGE = 0.65;

    static double exp(double x) {
        if (x < -700.0) return 0.0;
        double y = x * 1.4426950408889634 + 0.5;
        double k = (double) (long) y;
        if (k > y) k -= 1.0;
        double r = (x - k * 6.93147180369123816490e-01) - k * 1.90821492927058770002e-10;
        double p = 1.0 / 6227020800.0;
        p = p * r + 1.0 / 479001600.0;
        p = p * r + 1.0 / 39916800.0;
        p = p * r + 1.0 / 3628800.0;
        p = p * r + 1.0 / 362880.0;
        p = p * r + 1.0 / 40320.0;
        p = p * r + 1.0 / 5040.0;
        p = p * r + 1.0 / 720.0;
        p = p * r + 1.0 / 120.0;
        p = p * r + 1.0 / 24.0;
        p = p * r + 1.0 / 6.0;
        p = p * r + 0.5;
        p = p * r + 1.0;
        p = p * r + 1.0;
        return p * Double.longBitsToDouble(((long) k + 1023) << 52);
    }

    static double current(double v) {
        if (v <= LIMIT_VOLTAGE) return SATURATION_CURRENT * (exp(v / THERMAL_VOLTAGE) - 1.0);
        return SATURATION_CURRENT
            * (exp(LIMIT_VOLTAGE / THERMAL_VOLTAGE) * (1.0 + (v - LIMIT_VOLTAGE) / THERMAL_VOLTAGE) - 1.0);
    }

    static double conductance(double v) {
        double at = v < FLOOR_VOLTAGE ? FLOOR_VOLTAGE : v;
        at = at > LIMIT_VOLTAGE ? LIMIT_VOLTAGE : at;
        return SATURATION_CURRENT / THERMAL_VOLTAGE * exp(at / THERMAL_VOLTAGE);
    }

    static double sourceScale(int tick) {
        double phase = (double) (tick % 200) / 200.0;
        double triangle = phase < 0.5 ? 4.0 * phase - 1.0 : 3.0 - 4.0 * phase;
        return 1.0 + 0.1 * triangle;
    }

    /** The callbacks, and the two vectors the library exchanges at every solve. */
    static final class Loads {
        final int[] nodes;
        final double[] stamped;
        ByteBuffer first, second;
        DoubleBuffer firstView, secondView;
        long evaluations;

        Loads(int[] nodes) {
            this.nodes = nodes;
            stamped = new double[nodes.length];
        }

        DoubleBuffer view(ByteBuffer buffer) {
            return buffer == first ? firstView : secondView;
        }

        // The first call sees the state the library zeroed: the diodes start
        // near where they conduct, as the first tick's Jacobian assumed.
        int iterHooks(ByteBuffer state) {
            if (first == null) {
                first = state;
                firstView = state.order(ByteOrder.nativeOrder()).asDoubleBuffer();
                for (int node : nodes) firstView.put(node, START_VOLTAGE);
            }
            return 0;
        }

        // The state is whichever of the two vectors is not the work vector.
        void addResidual(ByteBuffer work) {
            if (second == null && work != first) {
                second = work;
                secondView = work.order(ByteOrder.nativeOrder()).asDoubleBuffer();
            }
            DoubleBuffer b = view(work);
            DoubleBuffer x = work == first ? secondView : firstView;
            for (int d = 0; d < nodes.length; d++) {
                int node = nodes[d];
                double v = x.get(node);
                b.put(node, b.get(node) + stamped[d] * v - current(v));
            }
            evaluations++;
        }
    }

    /** The equations and the sources of a network file, shared read-only by the drivers. */
    static final class Network {
        final ByteBuffer file;
        final int n, linear, sources, diodes, linearAt;
        final int[] sourceNodes, diodeNodes;
        final double[] sourceCurrents;

        Network(Path path) throws Exception {
            file = ByteBuffer.wrap(Files.readAllBytes(path)).order(ByteOrder.LITTLE_ENDIAN);
            n = file.getInt(0);
            linear = file.getInt(4);
            sources = file.getInt(8);
            diodes = file.getInt(12);
            linearAt = 16;
            int sourcesAt = linearAt + NativeMNA.JACOBIAN_RECORD_BYTES * linear;
            int diodesAt = sourcesAt + NativeMNA.RHS_RECORD_BYTES * sources;
            sourceNodes = new int[sources];
            sourceCurrents = new double[sources];
            for (int s = 0; s < sources; s++) {
                sourceNodes[s] = file.getInt(sourcesAt + NativeMNA.RHS_RECORD_BYTES * s);
                sourceCurrents[s] = file.getDouble(sourcesAt + NativeMNA.RHS_RECORD_BYTES * s + 4);
            }
            diodeNodes = new int[diodes];
            for (int d = 0; d < diodes; d++) diodeNodes[d] = file.getInt(diodesAt + 4 * d);
        }
    }

    /** One handle ticking a network; its calls all come from the thread that made it. */
    static final class Driver {
        final Network net;
        final NativeMNA mna;
        final Loads loads;
        ByteBuffer state;
        int failed;

        Driver(Network net) {
            this.net = net;
            // The diode records come first, so that the later ticks apply just them.
            mna = new NativeMNA(net.diodes + net.linear, net.sources + 1);
            mna.jacobianBuffer.put(NativeMNA.JACOBIAN_RECORD_BYTES * net.diodes, net.file,
                                   net.linearAt, NativeMNA.JACOBIAN_RECORD_BYTES * net.linear);
            mna.setStateSize(mna.handle, net.n);
            NativeMNA.setPrecision(mna.handle, 1e-10 * net.n, 1e-15 * net.n, 1e-9 * net.n);
            loads = new Loads(net.diodeNodes);
            mna.iterHooks = loads::iterHooks;
            mna.addResidual = loads::addResidual;
        }

        void tick(int tick) {
            DoubleBuffer x = state == null ? null : loads.view(state);
            for (int d = 0; d < net.diodes; d++) {
                int node = net.diodeNodes[d];
                double g = conductance(x == null ? START_VOLTAGE : x.get(node));
                mna.putJacobian(d, node, node, g - loads.stamped[d]);
                loads.stamped[d] = g;
            }
            mna.zeroRHS(mna.handle);
            double scale = sourceScale(tick);
            for (int s = 0; s < net.sources; s++) mna.putRhs(s, net.sourceNodes[s], net.sourceCurrents[s] * scale);
            mna.endRhs(net.sources);

            state = mna.singleTick(mna.handle, MAX_ITERATIONS, tick == 0 ? net.diodes + net.linear : net.diodes);
            if (mna.result() != 1) failed++;
        }

        /** Timing starts here: the counts cover the ticks after it. */
        void startCounting() {
            loads.evaluations = 0;
            failed = 0;
        }

        long stateHash() {
            long hash = 0xcbf29ce484222325L;
            for (int k = 0; k < 8 * net.n; k++) hash = (hash ^ (state.get(k) & 0xff)) * 0x100000001b3L;
            return hash;
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length == 5 && args[0].equals("--threads")) {
            threads(Integer.parseInt(args[1]), new Network(Path.of(args[2])), Integer.parseInt(args[3]),
                    Integer.parseInt(args[4]));
            return;
        }
        if (args.length != 4) {
            System.err.println("usage: TickBench <network file> <warm-up ticks> <timed ticks> <block>\n"
                               + "       TickBench --threads <count> <network file> <warm-up ticks> <timed ticks>");
            System.exit(2);
        }
        Network net = new Network(Path.of(args[0]));
        int warmup = Integer.parseInt(args[1]);
        int timed = Integer.parseInt(args[2]);
        int block = Integer.parseInt(args[3]);
        if (warmup < 0 || block <= 0 || timed <= 0 || timed % block != 0)
            throw new IllegalArgumentException("the timed ticks must be a positive multiple of the block");

        Driver driver = new Driver(net);
        long start = 0, blockStart = 0, fastestBlock = Long.MAX_VALUE;
        for (int tick = 0; tick <= warmup + timed; tick++) {
            if (tick >= warmup && (tick - warmup) % block == 0) {
                long now = System.nanoTime();
                if (tick == warmup) {
                    driver.startCounting();
                    start = now;
                } else {
                    fastestBlock = Math.min(fastestBlock, now - blockStart);
                }
                blockStart = now;
            }
            if (tick == warmup + timed) break;
            driver.tick(tick);
        }
        double seconds = (blockStart - start) * 1e-9;

        System.out.printf("jvm n=%d ticks=%d iterations=%d failed=%d seconds=%.6f mean_ticks_per_s=%.3f ticks_per_s=%.3f "
                          + "state=%016x%n", net.n, timed, driver.loads.evaluations, driver.failed, seconds,
                          timed / seconds, block / (fastestBlock * 1e-9), driver.stateHash());
        driver.mna.close();
    }

    /** What one thread of the threads mode reports. */
    record Result(long end, long evaluations, int failed, long stateHash) {}

    /**
     * The same ticks on several threads at once, each with a handle of its
     * own on the network: after every thread has warmed up, the rate summed
     * over the threads from a common start until the last thread is done.
     * Every thread must reach the same state by the same iterations; the
     * counts printed are one thread's.
     */
    static void threads(int count, Network net, int warmup, int timed) throws Exception {
        if (count <= 0 || warmup < 0 || timed <= 0) throw new IllegalArgumentException("no ticks to time");
        long[] start = new long[1];
        CyclicBarrier warm = new CyclicBarrier(count, () -> start[0] = System.nanoTime());
        ExecutorService pool = Executors.newFixedThreadPool(count);
        List<Future<Result>> runs = new ArrayList<>();
        for (int t = 0; t < count; t++)
            runs.add(pool.submit(() -> {
                Driver driver = new Driver(net);
                try {
                    for (int tick = 0; tick < warmup; tick++) driver.tick(tick);
                    warm.await();
                    driver.startCounting();
                    for (int tick = warmup; tick < warmup + timed; tick++) driver.tick(tick);
                    long end = System.nanoTime();
                    return new Result(end, driver.loads.evaluations, driver.failed, driver.stateHash());
                } catch (Throwable e) {
                    warm.reset();  // the other threads stop waiting for this one
                    throw e;
                } finally {
                    driver.mna.close();
                }
            }));
        List<Result> results = new ArrayList<>();
        try {
            for (Future<Result> run : runs) results.add(run.get());
        } finally {
            pool.shutdown();
        }

        Result first = results.get(0);
        long end = 0;
        String state = String.format("%016x", first.stateHash());
        for (Result r : results) {
            end = Math.max(end, r.end());
            if (r.evaluations() != first.evaluations() || r.failed() != first.failed()
                || r.stateHash() != first.stateHash())
                state = "threads-differ";
        }
        double seconds = (end - start[0]) * 1e-9;
        System.out.printf("jvm threads=%d n=%d ticks=%d iterations=%d failed=%d seconds=%.6f ticks_per_s=%.3f "
                          + "state=%s%n", count, net.n, timed, first.evaluations(), first.failed(), seconds,
                          count * timed / seconds, state);
    }
}
