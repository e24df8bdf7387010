// Text rendering of SparseMatrix: the exact cell text, the copy on standard
// error, and that rendering leaves the matrix alone.
#include "sparse.h"
#include "superlu_seam.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using ormelin::SparseMatrix;

struct Entry {
    int row, column;
    double value;
};

// Copies the bit pattern unchanged, with no numeric conversion, which allows a NaN with a chosen
// payload.
double fromBits(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Returns the rendered text and hands back, through the pointer, what the same call wrote to
// standard error, so the two can be compared.
std::string renderCapturingStderr(const SparseMatrix& m, std::string* stderrText) {
    testing::internal::CaptureStderr();
    std::string text = m.printMatrix();
    *stderrText = testing::internal::GetCapturedStderr();
    return text;
}

struct PrintCase {
    const char* name;
    int size;  // 0: never resized
    std::vector<Entry> entries;
    std::string expected;
};

const std::vector<PrintCase>& printCases() {
    // Each cell is a signed number with three decimals, padded on the left to ten characters and
    // followed by a space, the last cell of a row included. An exponent of three digits makes it
    // eleven characters. The tie cases use 1.0625 and 1.1875, which binary represents exactly, so
    // they really are halfway.
    static const std::vector<PrintCase> cases = {
        {"a matrix never resized renders as nothing", 0, {}, ""},
        {"absent entries render as positive zero", 2, {},
         "+0.000e+00 +0.000e+00 \n+0.000e+00 +0.000e+00 \n"},
        {"lines are rows and cells are columns", 2, {{0, 0, 4.0}, {0, 1, -1.0}, {1, 1, 0.25}},
         "+4.000e+00 -1.000e+00 \n+0.000e+00 +2.500e-01 \n"},
        {"a three-digit exponent widens its cell", 2, {{0, 0, 1e-100}, {0, 1, 2.0}},
         "+1.000e-100 +2.000e+00 \n+0.000e+00 +0.000e+00 \n"},
        {"1.5", 1, {{0, 0, 1.5}}, "+1.500e+00 \n"},
        {"-0.25", 1, {{0, 0, -0.25}}, "-2.500e-01 \n"},
        {"rounding carries into the exponent", 1, {{0, 0, 9.9996}}, "+1.000e+01 \n"},
        {"a tie rounds down to the even digit", 1, {{0, 0, 1.0625}}, "+1.062e+00 \n"},
        {"a tie rounds up to the even digit", 1, {{0, 0, 1.1875}}, "+1.188e+00 \n"},
        {"1e100", 1, {{0, 0, 1e100}}, "+1.000e+100 \n"},
        {"stored negative zero keeps its sign", 1, {{0, 0, -0.0}}, "-0.000e+00 \n"},
        {"stored positive zero", 1, {{0, 0, 0.0}}, "+0.000e+00 \n"},
        {"+inf is blank-filled", 1, {{0, 0, kInf}}, "      +inf \n"},
        {"-inf", 1, {{0, 0, -kInf}}, "      -inf \n"},
        {"+nan", 1, {{0, 0, std::copysign(kNaN, 1.0)}}, "      +nan \n"},
        {"-nan", 1, {{0, 0, std::copysign(kNaN, -1.0)}}, "      -nan \n"},
        {"-nan with a payload", 1, {{0, 0, fromBits(0xfff8000000000123ull)}}, "      -nan \n"},
    };
    return cases;
}

TEST(SparsePrint, RendersEveryCellAndCopiesTheTextToStandardError) {
    for (const PrintCase& c : printCases()) {
        SCOPED_TRACE(c.name);
        SparseMatrix m;
        // Size 0 skips resize() altogether, so that case renders a matrix in its freshly
        // constructed state.
        if (c.size > 0) m.resize(c.size);
        for (const Entry& e : c.entries) m.set(e.row, e.column, e.value);
        // Guards the signed zero cases: if set() dropped zeros, they would render an absent entry,
        // which prints as positive zero, rather than a stored one.
        ASSERT_EQ(m.values.size(), c.entries.size()) << "every listed entry is stored";
        std::string onStderr;
        const std::string text = renderCapturingStderr(m, &onStderr);
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(onStderr, c.expected);
    }
}

TEST(SparsePrint, RenderingTwiceGivesTheSameTextAndChangesNothing) {
    SparseMatrix m;
    m.resize(3);
    m.add(0, 0, 2.0);
    m.add(1, 0, 5.0);
    m.add(1, 1, -3.0);
    m.add(2, 1, 1.0);
    m.add(2, 2, 4.0);
    m.factorize();
    m.samePattern(true);
    m.ref(0, 2);  // a pending insertion: patternChanged set, factors kept
    ASSERT_TRUE(m.AC.Store && m.L.Store && m.U.Store);
    const std::vector<int> columnStarts = m.columnStarts, rowIndices = m.rowIndices;
    const std::vector<double> values = m.values;
    void* const stores[] = {m.AC.Store, m.L.Store, m.U.Store};
    // Clears the calls made by factorize(), so the empty log at the end shows that rendering
    // released nothing.
    seam::reset();

    std::string onStderr1, onStderr2;
    const std::string first = renderCapturingStderr(m, &onStderr1);
    const std::string second = renderCapturingStderr(m, &onStderr2);

    // The position inserted by ref(0, 2) has no value added yet and prints as zero, like an absent
    // one.
    EXPECT_EQ(first,
              "+2.000e+00 +0.000e+00 +0.000e+00 \n"
              "+5.000e+00 -3.000e+00 +0.000e+00 \n"
              "+0.000e+00 +1.000e+00 +4.000e+00 \n");
    EXPECT_EQ(second, first);
    EXPECT_EQ(onStderr1, first);
    EXPECT_EQ(onStderr2, first);
    EXPECT_EQ(m.columnStarts, columnStarts);
    EXPECT_EQ(m.rowIndices, rowIndices);
    EXPECT_EQ(m.values, values);
    EXPECT_TRUE(m.patternChanged);
    EXPECT_FALSE(m.valuesChanged);
    EXPECT_EQ(m.options.Fact, SamePattern_SameRowPerm);
    EXPECT_EQ(m.AC.Store, stores[0]);
    EXPECT_EQ(m.L.Store, stores[1]);
    EXPECT_EQ(m.U.Store, stores[2]);
    EXPECT_TRUE(seam::calls().order.empty());
}

// A signal arriving while standard error is a full pipe cuts the write short;
// the rest of the text must still follow.
TEST(SparsePrint, WriteInterruptedBySignalIsCompleted) {
    SparseMatrix m;
    // A row is 100 cells of 11 characters plus a newline, 1101 bytes, and there are 100 rows. The
    // values 1 to 100 all fit the normal cell width.
    const int n = 100;  // 110100 bytes, far beyond the pipe
    m.resize(n);
    for (int i = 0; i < n; ++i) m.add(i, i, i + 1.0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    // The kernel may round the requested size up, so the real capacity is read back and used from
    // here on.
    const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
    // If the pipe could hold the whole text, the writer would never block and the signal would
    // interrupt nothing.
    ASSERT_LT(capacity, 11 * n * n);

    struct sigaction interrupt {}, previous{};
    // An empty handler is enough, but there must be one, since the default action of SIGUSR1 ends
    // the process. The flags stay zero, without SA_RESTART, so a blocked write returns to its
    // caller instead of being resumed by the system.
    interrupt.sa_handler = [](int) {};
    sigemptyset(&interrupt.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &previous), 0);

    const int savedStderr = dup(STDERR_FILENO);
    ASSERT_GE(savedStderr, 0);
    ASSERT_EQ(dup2(fds[1], STDERR_FILENO), STDERR_FILENO);

    // Taken here, on the thread that will print; inside the lambda it would name the reader
    // instead.
    const pthread_t writer = pthread_self();
    std::string received;
    std::thread reader([&] {
        // Once the pipe is full the writer is blocked inside its single write
        // with part of the text delivered: interrupt it there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Counts the bytes waiting in the pipe. The deadline ends the wait even if the pipe never
        // fills, and draining then starts anyway, so the writer is not left blocked.
        int queued = 0;
        while (ioctl(fds[0], FIONREAD, &queued) == 0 && queued < capacity &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        // Sent to the printing thread in particular, and before the first read, so that no room
        // has been made in the pipe yet.
        pthread_kill(writer, SIGUSR1);
        char buffer[8192];
        ssize_t got;
        while ((got = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(got));
    });

    const std::string text = m.printMatrix();

    // Standard error and fds[1] both refer to the write end. Both must be closed before the join,
    // because the reader's loop ends only when read() reports end of file; joining earlier would
    // wait forever.
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    // Restored only after the join, when the signal has certainly been sent; with the old action
    // back too early, it could end the process.
    sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_EQ(text.size(), static_cast<size_t>(n) * (11 * n + 1));
    EXPECT_EQ(received.size(), text.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two texts of about 110,000
    // characters.
    EXPECT_TRUE(received == text);
}

}  // namespace
