// Ticks per second of a diode network with the Newton loop driven from C++:
// the same SuperLU sequence as a JVM-driven tick, without JNI or callbacks.
//
//   tick_bench write <grid|cable> <n> <file>      writes a network for both drivers
//   tick_bench run <file> <warm-up ticks> <timed ticks> <block>
//
// `run` prints one line in the format TickBench.java prints, so that run.sh
// can put the two side by side and check that they computed the same states.
// Besides the mean rate it reports the rate of the fastest block of timed
// ticks: on a noisy machine some block is nearly always undisturbed.
#include "diode.h"
#include "network.h"
#include "tick_loop.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

int run(const std::string& path, int warmup, int timed, int block) {
    const bench::Network net = bench::readNetwork(path);
    bench::TickLoop loop(net.unknowns);
    std::vector<double> stamped(net.diodes.size(), 0.0);

    // Started from zero, the first ticks' fixed Jacobian is far from the
    // diodes' slope, and the iteration wanders for many ticks.
    for (int node : net.diodes) loop.state[node] = bench::diode::startVoltage;

    using Clock = std::chrono::steady_clock;
    long iterations = 0;
    int failed = 0;
    Clock::time_point start, blockStart;
    double fastestBlock = 1e300;
    for (int tick = 0; tick <= warmup + timed; ++tick) {
        if (tick >= warmup && (tick - warmup) % block == 0) {
            const Clock::time_point now = Clock::now();
            if (tick == warmup) {
                iterations = 0;
                failed = 0;
                start = now;
            } else {
                fastestBlock = std::min(fastestBlock, std::chrono::duration<double>(now - blockStart).count());
            }
            blockStart = now;
        }
        if (tick == warmup + timed) break;
        // The records a simulator writes each tick: every diode re-linearised
        // at the state the tick starts from, the linear stamps once.
        for (size_t d = 0; d < net.diodes.size(); ++d) {
            const int node = net.diodes[d];
            const double g = bench::diode::conductance(loop.state[node]);
            loop.matrix.add(node, node, g - stamped[d]);
            stamped[d] = g;
        }
        if (tick == 0)
            for (const ormelin::JacobianEntry& e : net.linear) loop.matrix.add(e.row, e.column, e.value);
        std::fill(loop.rhs.begin(), loop.rhs.end(), 0.0);
        const double scale = bench::diode::sourceScale(tick);
        for (const ormelin::RhsEntry& s : net.sources) loop.rhs[s.index] += s.value * scale;

        const bench::TickOutcome outcome = loop.tick(bench::maxIterations, [&](const double* x, double* work) {
            for (size_t d = 0; d < net.diodes.size(); ++d) {
                const int node = net.diodes[d];
                const double v = x[node];
                work[node] = work[node] + stamped[d] * v - bench::diode::current(v);
            }
        });
        iterations += outcome.iterations;
        failed += outcome.success ? 0 : 1;
    }
    const double seconds = std::chrono::duration<double>(blockStart - start).count();
    std::printf("cpp n=%d ticks=%d iterations=%ld failed=%d seconds=%.6f mean_ticks_per_s=%.3f ticks_per_s=%.3f "
                "state=%016llx\n",
                net.unknowns, timed, iterations, failed, seconds, timed / seconds, block / fastestBlock,
                static_cast<unsigned long long>(bench::stateHash(loop.state, net.unknowns)));
    return 0;
}

// The loop runs where it runs under a JVM: not on the process's initial
// thread. There, glibc serves the work arrays that every factorisation
// allocates and frees from a thread arena; on the initial thread it grows and
// trims the main heap each time, and page faults cost a third of a tick.
template <typename Body>
int onWorkerThread(Body body) {
    int status = 1;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            status = body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "write" && argc == 5) {
            const bench::Network net = bench::makeNetwork(argv[2], std::atoi(argv[3]));
            bench::writeNetwork(net, argv[4]);
            std::printf("%s n=%d records=%zu sources=%zu diodes=%zu\n", argv[2], net.unknowns, net.linear.size(),
                        net.sources.size(), net.diodes.size());
            return 0;
        }
        if (mode == "run" && argc == 6) {
            const int warmup = std::atoi(argv[3]), timed = std::atoi(argv[4]), block = std::atoi(argv[5]);
            if (warmup < 0 || block <= 0 || timed <= 0 || timed % block != 0)
                throw std::invalid_argument("the timed ticks must be a positive multiple of the block");
            return onWorkerThread([&] { return run(argv[2], warmup, timed, block); });
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tick_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: tick_bench write <grid|cable> <n> <file> | run <file> <warm-up> <ticks> <block>\n");
    return 2;
}
