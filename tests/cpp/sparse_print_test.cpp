// Text rendering of SparseMatrix: the exact cell text, the copy on standard
// error, and that rendering leaves the matrix alone.
#include "sparse.h"
#include "superlu_seam.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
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

// Standard error redirected into a one-page pipe, and SIGUSR1 caught by a
// handler installed without SA_RESTART, so that a signal ends a blocked write
// early: short when part of the text went through, -1 with EINTR when none did.
class SparsePrintToPipe : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
        capacity = fcntl(fds[1], F_GETPIPE_SZ);
        ASSERT_GT(capacity, 0);

        struct sigaction interrupt {};
        interrupt.sa_handler = [](int) {};
        sigemptyset(&interrupt.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &previous), 0);
        handlerInstalled = true;

        savedStderr = dup(STDERR_FILENO);
        ASSERT_GE(savedStderr, 0);
        ASSERT_EQ(dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
    }

    void TearDown() override {
        restoreStderr();
        if (handlerInstalled) sigaction(SIGUSR1, &previous, nullptr);
        for (int& fd : fds)
            if (fd >= 0) close(fd);
    }

    // Fills the pipe to capacity, so that the next write blocks before its
    // first byte.
    std::string prefill() {
        const int flags = fcntl(fds[1], F_GETFL);
        fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
        std::string filler;
        const std::string chunk(256, '#');
        ssize_t put;
        while ((put = write(fds[1], chunk.data(), chunk.size())) > 0) filler.append(chunk, 0, static_cast<size_t>(put));
        fcntl(fds[1], F_SETFL, flags);
        return filler;
    }

    // Renders m while another thread runs interrupt(writer thread, its id)
    // and then reads the pipe to its end; returns what arrived there.
    std::string printWhile(const SparseMatrix& m, const std::function<void(pthread_t, pid_t)>& interrupt,
                           std::string* text) {
        const pthread_t writer = pthread_self();
        const pid_t writerId = gettid();
        std::string received;
        std::thread reader([&] {
            interrupt(writer, writerId);
            char buffer[8192];
            ssize_t got;
            while ((got = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(got));
        });
        *text = m.printMatrix();
        restoreStderr();
        close(fds[1]);
        fds[1] = -1;
        reader.join();
        return received;
    }

    int readEnd() const { return fds[0]; }

    int capacity = 0;

private:
    void restoreStderr() {
        if (savedStderr < 0) return;
        dup2(savedStderr, STDERR_FILENO);
        close(savedStderr);
        savedStderr = -1;
    }

    int fds[2] = {-1, -1};
    int savedStderr = -1;
    struct sigaction previous {};
    bool handlerInstalled = false;
};

void addDiagonal(SparseMatrix& m, int n) {
    m.resize(n);
    for (int i = 0; i < n; ++i) m.add(i, i, i + 1.0);
}

// A signal arriving while the pipe is full cuts the write short; the rest of
// the text must still follow.
TEST_F(SparsePrintToPipe, WriteInterruptedBySignalIsCompleted) {
    SparseMatrix m;
    const int n = 100;  // 110100 bytes, far beyond the pipe
    addDiagonal(m, n);
    ASSERT_LT(capacity, 11 * n * n);

    std::string text;
    const std::string received = printWhile(
        m,
        [&](pthread_t writer, pid_t) {
            // Once the pipe is full the writer is blocked inside its single
            // write with part of the text delivered: interrupt it there.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int queued = 0;
            while (ioctl(readEnd(), FIONREAD, &queued) == 0 && queued < capacity &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            pthread_kill(writer, SIGUSR1);
        },
        &text);

    ASSERT_EQ(text.size(), static_cast<size_t>(n) * (11 * n + 1));
    EXPECT_EQ(received.size(), text.size());
    EXPECT_TRUE(received == text);
}

// Whether the thread is blocked in write(2) on standard error right now;
// also true when the kernel does not tell, so that waiting for it ends.
bool blockedWritingStderr(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    if (!in) return true;
    std::string number, fd;  // "running" while in user space
    in >> number >> fd;
    return number == std::to_string(SYS_write) && fd == "0x2";
}

// A signal that arrives before the write has delivered anything makes it
// fail with EINTR; the write must be made again, however often that happens.
TEST_F(SparsePrintToPipe, WriteInterruptedBeforeItsFirstByteIsRetried) {
    SparseMatrix m;
    addDiagonal(m, 3);
    const std::string filler = prefill();
    ASSERT_EQ(filler.size(), static_cast<size_t>(capacity));

    std::string text;
    const std::string received = printWhile(
        m,
        [](pthread_t writer, pid_t writerId) {
            // Wait until the writer is blocked with nothing written (when the
            // kernel does not say, the stream of signals below still covers
            // the write), then signal it again and again before reading.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!blockedWritingStderr(writerId) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (int i = 0; i < 20; ++i) {
                pthread_kill(writer, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        },
        &text);

    EXPECT_EQ(text, "+1.000e+00 +0.000e+00 +0.000e+00 \n"
                    "+0.000e+00 +2.000e+00 +0.000e+00 \n"
                    "+0.000e+00 +0.000e+00 +3.000e+00 \n");
    EXPECT_EQ(received.size(), filler.size() + text.size());
    EXPECT_TRUE(received == filler + text);
}

}  // namespace
