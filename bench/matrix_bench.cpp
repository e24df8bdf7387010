// Assembly through the Solver's record path, and SuperLU factorisation and
// solve, on square resistor grids of about 1e3, 1e4 and 1e5 unknowns. After
// the runs, the best time of each case goes into two summary tables.
#include "embedded_jvm.h"
#include "network.h"
#include "solver.h"

#include <benchmark/benchmark.h>
#include <jni.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int gridSides[] = {32, 100, 316};

// A Solver over record buffers owned here, the Jacobian buffer holding a grid.
struct GridSolver {
    std::vector<ormelin::JacobianEntry> records;
    std::vector<unsigned char> jacobianBuffer;
    unsigned char rhsBuffer[12] = {};
    unsigned char resultBuffer[1] = {};
    std::unique_ptr<ormelin::Solver> solver;

    explicit GridSolver(int side) : records(bench::resistorGrid(side)) {
        jacobianBuffer.resize(sizeof(ormelin::JacobianEntry) * records.size());
        std::memcpy(jacobianBuffer.data(), records.data(), jacobianBuffer.size());
        const std::int32_t end = -1;
        std::memcpy(rhsBuffer, &end, sizeof end);
        solver = std::make_unique<ormelin::Solver>(rhsBuffer, jacobianBuffer.data(), 1, resultBuffer, testjvm::env(),
                                                   testjvm::newNativeMNA(), sizeof rhsBuffer,
                                                   static_cast<std::int64_t>(jacobianBuffer.size()));
        solver->resize(side * side);
    }
    int count() const { return static_cast<int>(records.size()); }
};

void countRecords(benchmark::State& state, int records) {
    state.counters["records"] = records;
    // Seconds per record; the console shows it with an SI prefix.
    state.counters["per_record"] = benchmark::Counter(
        records, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// zeroJacobian, then every record inserts its entry or adds into one that an
// earlier record of the same pass inserted.
void firstAssembly(benchmark::State& state, int side) {
    GridSolver grid(side);
    for (auto _ : state) {
        grid.solver->zeroJacobian();
        grid.solver->processJacobianBuffer(grid.count());
    }
    benchmark::DoNotOptimize(grid.solver->matrix.values.data());
    countRecords(state, grid.count());
}

// The same records onto the pattern they built: lookups only.
void reapplication(benchmark::State& state, int side) {
    GridSolver grid(side);
    grid.solver->processJacobianBuffer(grid.count());
    for (auto _ : state) grid.solver->processJacobianBuffer(grid.count());
    benchmark::DoNotOptimize(grid.solver->matrix.values.data());
    countRecords(state, grid.count());
}

struct GridMatrix {
    ormelin::SparseMatrix matrix;
    explicit GridMatrix(int side) {
        matrix.resize(side * side);
        for (const ormelin::JacobianEntry& e : bench::resistorGrid(side)) matrix.add(e.row, e.column, e.value);
        matrix.factorize();
    }
};

void fullFactorisation(benchmark::State& state, int side) {
    GridMatrix grid(side);
    for (auto _ : state) {
        grid.matrix.freeLU();
        grid.matrix.samePattern(false);
        grid.matrix.factorize();
    }
}

// New values on the same pattern, as a tick with re-stamped diodes makes
// them; the n adds cost little beside the factorisation.
void repeatFactorisation(benchmark::State& state, int side) {
    GridMatrix grid(side);
    grid.matrix.samePattern(true);
    double delta = 1e-3;
    for (auto _ : state) {
        for (int k = 0; k < grid.matrix.size; ++k) grid.matrix.add(k, k, delta);
        delta = -delta;
        grid.matrix.factorize();
    }
}

void solveWithFactors(benchmark::State& state, int side) {
    GridMatrix grid(side);
    const int n = side * side;
    std::vector<double> b(n), x(n);
    for (int k = 0; k < n; ++k) b[k] = (k % 7) - 3.0;
    DNformat store{n, x.data()};
    SuperMatrix B{SLU_DN, SLU_D, SLU_GE, n, 1, &store};
    for (auto _ : state) {
        std::copy(b.begin(), b.end(), x.begin());
        grid.matrix.solve(&B);
    }
    benchmark::DoNotOptimize(x.data());
}

// Keeps the best run of each case for the tables printed at the end.
class TableReporter : public benchmark::ConsoleReporter {
public:
    struct Best {
        double seconds = 0;  // per iteration
        double nsPerRecord = 0;
    };
    std::map<std::string, Best> best;

    TableReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            const auto counter = run.counters.find("per_record");
            Best& b = best[run.benchmark_name()];
            if (b.seconds == 0 || seconds < b.seconds) {
                b.seconds = seconds;
                b.nsPerRecord = counter == run.counters.end() ? 0 : 1e9 * counter->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    const Best* find(const std::string& name) const {
        const auto it = best.find(name);
        return it == best.end() ? nullptr : &it->second;
    }
};

std::string caseName(const char* what, int side) { return std::string(what) + "/n=" + std::to_string(side * side); }

void printTables(const TableReporter& reporter) {
    std::printf("\nAssembly through Solver::processJacobianBuffer (best run)\n");
    std::printf("%8s %9s %22s %22s\n", "n", "records", "first ns/record", "re-applied ns/record");
    for (int side : gridSides) {
        const auto* first = reporter.find(caseName("assembly_first", side));
        const auto* again = reporter.find(caseName("assembly_reapplied", side));
        if (!first || !again) continue;
        std::printf("%8d %9zu %22.2f %22.2f\n", side * side, bench::resistorGrid(side).size(), first->nsPerRecord,
                    again->nsPerRecord);
    }
    std::printf("\nFactorisation and solve (best run)\n");
    std::printf("%8s %14s %14s %14s %13s\n", "n", "full ms", "repeat ms", "solve ms", "repeat/full");
    for (int side : gridSides) {
        const auto* full = reporter.find(caseName("factorise_full", side));
        const auto* repeat = reporter.find(caseName("factorise_repeat", side));
        const auto* solve = reporter.find(caseName("solve", side));
        if (!full || !repeat || !solve) continue;
        std::printf("%8d %14.3f %14.3f %14.3f %13.3f\n", side * side, 1e3 * full->seconds, 1e3 * repeat->seconds,
                    1e3 * solve->seconds, repeat->seconds / full->seconds);
    }
}

int benchmarks(int argc, char** argv) {
    for (int side : gridSides) {
        benchmark::RegisterBenchmark(caseName("assembly_first", side).c_str(), firstAssembly, side);
        benchmark::RegisterBenchmark(caseName("assembly_reapplied", side).c_str(), reapplication, side);
    }
    for (int side : gridSides) {
        benchmark::RegisterBenchmark(caseName("factorise_full", side).c_str(), fullFactorisation, side)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(caseName("factorise_repeat", side).c_str(), repeatFactorisation, side)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(caseName("solve", side).c_str(), solveWithFactors, side)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printTables(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace

// On a thread of its own, as the library runs inside a JVM: glibc then serves
// the work arrays that every factorisation allocates and frees from a thread
// arena, where on the initial thread it would grow and trim the main heap,
// with page faults, each time.
int main(int argc, char** argv) {
    int status = 1;
    std::thread worker([&] { status = benchmarks(argc, argv); });
    worker.join();
    return status;
}
