/*
 * Checks how a Solver reads the raw records that Java leaves in its two buffers: 12-byte
 * right-hand-side records, ended by an index of -1 or by the capacity, and 16-byte Jacobian
 * records, taken by count. Each test writes bytes, builds a solver of a chosen size over exactly
 * those bytes, applies them and looks at rhs and the sparse matrix. Valid records add to what is
 * there, in buffer order. For the bad input tried here, the whole call is rejected before anything
 * is applied, which the tests show by comparing Applied snapshots taken before and after.
 */
#include "embedded_jvm.h"
#include "solver.h"
#include "solver_test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ormelin::Solver;
using solvertest::endRhs;
using solvertest::putJacobian;
using solvertest::putRhs;
using Bytes = std::vector<unsigned char>;

const unsigned char garbage = 0xAB;  // as an index, 0xABABABAB: negative but not the end mark

// Everything a record may change.
struct Applied {
    // Full copies and not references, so a snapshot stays as it was while the solver changes.
    std::vector<int> columnStarts, rowIndices;
    std::vector<double> values, rhs;
    bool patternChanged, valuesChanged;

    explicit Applied(const Solver& s)
        : columnStarts(s.matrix.columnStarts),
          rowIndices(s.matrix.rowIndices),
          values(s.matrix.values),
          rhs(s.rhs),
          patternChanged(s.matrix.patternChanged),
          valuesChanged(s.matrix.valuesChanged) {}

    bool operator==(const Applied& o) const {
        // The flags are compared too: a rejected call that left the values alone but raised a flag
        // would still cause needless refactorisation.
        return columnStarts == o.columnStarts && rowIndices == o.rowIndices && values == o.values && rhs == o.rhs &&
               patternChanged == o.patternChanged && valuesChanged == o.valuesChanged;
    }
};

// Lets a failed comparison print something readable. It gives the number of matrix entries but not
// their values.
std::ostream& operator<<(std::ostream& os, const Applied& a) {
    os << "{entries " << a.values.size() << ", rhs";
    for (double v : a.rhs) os << ' ' << v;
    return os << ", flags " << a.patternChanged << a.valuesChanged << '}';
}

// The message of the RecordRejected that f throws, "" (and a failure) otherwise.
template <typename F>
std::string rejection(F f) {
    // The narrower handler has to come first, since std::out_of_range is itself a std::exception.
    // The exact type is checked inside it, which also shows that callers can catch a rejection as
    // out_of_range.
    try {
        f();
    } catch (const std::out_of_range& e) {
        EXPECT_NE(nullptr, dynamic_cast<const ormelin::RecordRejected*>(&e)) << "not a RecordRejected";
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return "";
    }
    ADD_FAILURE() << "nothing was rejected";
    return "";
}

class SolverRecords : public solvertest::JniTest {
protected:
    void releaseSolvers() override { solvers.clear(); }

    // A solver of size n over buffers that hold exactly the given byte counts.
    Solver& make(int n, unsigned char* rhs, int rhsCapacity, std::int64_t rhsBytes, unsigned char* jacobian,
                 std::int64_t jacobianBytes) {
        // Held by pointer, so the reference returned here stays valid when a later call makes the
        // vector grow.
        solvers.push_back(std::make_unique<Solver>(rhs, jacobian, rhsCapacity, flag, env, testjvm::newNativeMNA(),
                                                   rhsBytes, jacobianBytes));
        Solver& s = *solvers.back();
        s.resize(n);
        return s;
    }

    // Takes the byte counts from the vectors, so an access past a record's end is also one past
    // the end of the allocation.
    Solver& make(int n, Bytes& rhs, int rhsCapacity, Bytes& jacobian) {
        return make(n, rhs.data(), rhsCapacity, rhs.size(), jacobian.data(), jacobian.size());
    }

    unsigned char flag[1] = {0};
    std::vector<std::unique_ptr<Solver>> solvers;
};

TEST_F(SolverRecords, JacobianRecordBytesAreRowColumnValueLittleEndian) {
    // Written out by hand and not with putJacobian, so that the layout is checked independently of
    // the helper: two 4-byte indices and then an 8-byte value.
    Bytes jacobian = {0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F};
    Bytes rhs(12, garbage);
    Solver& s = make(6, rhs, 0, jacobian);
    s.finishJacobianWrite(1);
    EXPECT_EQ((std::vector<int>{2}), s.matrix.rowIndices);
    EXPECT_EQ((std::vector<double>{1.5}), s.matrix.values);
    // Column c holds the entries from start c up to start c + 1. Only the seventh start is 1, so
    // the single entry lies in column 5.
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 0, 0, 1}), s.matrix.columnStarts) << "not in column 5";
}

TEST_F(SolverRecords, RhsRecordBytesAreIndexValueAndTheEndMarkStopsTheList) {
    // Filled with garbage so that reading too far is noticed: as an index the filler is out of
    // range and would be rejected.
    Bytes rhs(48, garbage);
    const unsigned char record[] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0xBF,
                                    0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(rhs.data(), record, sizeof record);
    Bytes jacobian(16);
    Solver& s = make(4, rhs, 4, jacobian);
    s.processRHSBuffer();  // the garbage records after the mark would be rejected if read
    EXPECT_EQ((std::vector<double>{0, 0, 0, -0.25}), s.rhs);
}

TEST_F(SolverRecords, RecordsLieTwelveAndSixteenBytesApart) {
    Bytes rhs(36, garbage), jacobian(32, garbage);
    const std::int32_t zero = 0, one = 1, end = -1;
    const double two = 2.0, three = 3.0;
    putRhs(rhs.data(), 0, 0, 1.0);
    // The second records are placed by explicit byte offsets, 12 and 16, so a stride padded to the
    // alignment of a double would miss them.
    std::memcpy(&rhs[12], &one, 4);
    std::memcpy(&rhs[16], &two, 8);  // the second value, unaligned
    std::memcpy(&rhs[24], &end, 4);
    putJacobian(jacobian.data(), 0, 0, 0, 5.0);
    std::memcpy(&jacobian[16], &one, 4);
    std::memcpy(&jacobian[20], &zero, 4);
    std::memcpy(&jacobian[24], &three, 8);

    Solver& s = make(2, rhs, 3, jacobian);
    s.processRHSBuffer();
    s.processJacobianBuffer(2);
    EXPECT_EQ((std::vector<double>{1.0, 2.0}), s.rhs);
    EXPECT_EQ(5.0, s.matrix.get(0, 0));
    EXPECT_EQ(3.0, s.matrix.get(1, 0));
    EXPECT_EQ(2u, s.matrix.values.size());
}

TEST_F(SolverRecords, BuffersAtAnyAlignmentAreRead) {
    for (int offset = 1; offset <= 7; ++offset) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        // Eight spare bytes leave room for the largest shift: 7 + 36 = 43 of 44 bytes. The solver
        // is told the exact record bytes, not the size of the store.
        Bytes rhsStore(8 + 36), jacobianStore(8 + 32);
        unsigned char* rhs = rhsStore.data() + offset;
        unsigned char* jacobian = jacobianStore.data() + offset;
        putRhs(rhs, 0, 1, 0.75);
        putRhs(rhs, 1, 2, -1.25);
        endRhs(rhs, 2);
        putJacobian(jacobian, 0, 2, 1, 6.5);
        putJacobian(jacobian, 1, 0, 2, -0.125);

        Solver& s = make(3, rhs, 3, 36, jacobian, 32);
        s.processRHSBuffer();
        s.finishJacobianWrite(2);
        EXPECT_EQ((std::vector<double>{0, 0.75, -1.25}), s.rhs);
        EXPECT_EQ(6.5, s.matrix.get(2, 1));
        EXPECT_EQ(-0.125, s.matrix.get(0, 2));
    }
}

TEST_F(SolverRecords, RepeatedRecordsAccumulateAndEveryApplicationAddsAgain) {
    Bytes rhs(48), jacobian(32);
    putRhs(rhs.data(), 0, 2, 1.5);
    putRhs(rhs.data(), 1, 2, 0.25);
    putRhs(rhs.data(), 2, 0, 1.0);
    endRhs(rhs.data(), 3);
    putJacobian(jacobian.data(), 0, 1, 0, 1.0);
    putJacobian(jacobian.data(), 1, 1, 0, 2.5);

    Solver& s = make(3, rhs, 4, jacobian);
    s.processRHSBuffer();
    EXPECT_EQ((std::vector<double>{1.0, 0, 1.75}), s.rhs);
    // Nothing consumes or clears the list, so applying it twice doubles the result: 1.5 + 0.25 =
    // 1.75 at index 2, then 3.5.
    s.processRHSBuffer();
    EXPECT_EQ((std::vector<double>{2.0, 0, 3.5}), s.rhs);

    s.finishJacobianWrite(2);
    EXPECT_EQ((std::vector<double>{3.5}), s.matrix.values);
    // Both entry points add the records to what is stored: 1.0 + 2.5 = 3.5 from the first, then
    // 7.0 after the second.
    s.processJacobianBuffer(2);
    EXPECT_EQ((std::vector<double>{7.0}), s.matrix.values);
}

TEST_F(SolverRecords, ZeroValuedRecordStillInsertsItsEntry) {
    Bytes rhs(12), jacobian(32);
    putJacobian(jacobian.data(), 0, 1, 1, 0.0);
    putJacobian(jacobian.data(), 1, 1, 1, 0.0);
    Solver& s = make(2, rhs, 0, jacobian);
    // A fresh or resized matrix may have its flags up, so they are lowered to let the record show
    // which ones it raises.
    s.matrix.patternChanged = false;
    s.matrix.valuesChanged = false;

    // A zero still claims its place in the pattern. If it were skipped, a later nonzero value
    // there would change the pattern and cost a new factorisation.
    s.finishJacobianWrite(1);
    EXPECT_EQ((std::vector<int>{1}), s.matrix.rowIndices);
    EXPECT_EQ((std::vector<double>{0.0}), s.matrix.values);
    EXPECT_TRUE(s.matrix.patternChanged);
    EXPECT_TRUE(s.matrix.valuesChanged);

    // An existing entry changes the values only.
    s.matrix.patternChanged = false;
    s.matrix.valuesChanged = false;
    s.processJacobianBuffer(1);
    EXPECT_FALSE(s.matrix.patternChanged);
    EXPECT_TRUE(s.matrix.valuesChanged);
}

TEST_F(SolverRecords, RecordsAddInBufferOrderEachRoundedOnItsOwn) {
    // Floating-point addition depends on the order: 0.1 + 0.2 + 0.3 gives 0.6000000000000001,
    // while 0.3 + 0.2 + 0.1 gives 0.6.
    const double upward[] = {0.1, 0.2, 0.3}, downward[] = {0.3, 0.2, 0.1};
    double rhsSum[2], jacobianSum[2];
    for (int order = 0; order < 2; ++order) {
        const double* v = order == 0 ? upward : downward;
        Bytes rhs(36), jacobian(48);
        for (int k = 0; k < 3; ++k) {
            putRhs(rhs.data(), k, 0, v[k]);
            putJacobian(jacobian.data(), k, 0, 0, v[k]);
        }
        Solver& s = make(1, rhs, 3, jacobian);
        s.processRHSBuffer();
        s.finishJacobianWrite(3);
        rhsSum[order] = s.rhs[0];
        jacobianSum[order] = s.matrix.get(0, 0);
    }
    // The two sums must be neighbouring doubles. Sorting the records or combining duplicates
    // beforehand would make them equal and change results in the last digit.
    EXPECT_EQ(std::nextafter(rhsSum[1], 1.0), rhsSum[0]);
    EXPECT_EQ(std::nextafter(jacobianSum[1], 1.0), jacobianSum[0]);
}

TEST_F(SolverRecords, NonPositiveCountsReadNothing) {
    Bytes rhs(24, garbage), jacobian(32, garbage);
    Solver& s = make(3, rhs, 2, jacobian);
    s.rhs = {1, 2, 3};
    s.matrix.add(0, 0, 1.0);
    s.matrix.patternChanged = false;
    s.matrix.valuesChanged = false;
    const Applied before(s);
    // Zero and negative counts mean an empty list, not an error. Both buffers hold garbage, so
    // reading even one record would raise a rejection.
    for (const int count : {0, -1, INT_MIN}) {
        SCOPED_TRACE(count);
        s.finishJacobianWrite(count);
        s.processJacobianBuffer(count);
        EXPECT_EQ(before, Applied(s));
    }
    for (const int capacity : {0, -1, INT_MIN}) {
        SCOPED_TRACE("rhsCapacity " + std::to_string(capacity));
        // The capacity is fixed at construction, so each value needs a solver of its own.
        Solver& t = make(3, rhs, capacity, jacobian);
        t.rhs = {1, 2, 3};
        t.processRHSBuffer();
        EXPECT_EQ((std::vector<double>{1, 2, 3}), t.rhs);
    }
}

TEST_F(SolverRecords, UnsizedSolverAppliesNoJacobianRecords) {
    Bytes rhs(12), jacobian(16);
    putJacobian(jacobian.data(), 0, 0, 0, 1.0);
    Solver& s = make(0, rhs, 1, jacobian);
    s.matrix.patternChanged = false;
    s.matrix.valuesChanged = false;
    const Applied before(s);
    for (const int count : {1, 1000}) {  // 1000 lies far beyond the buffer: not even checked
        s.finishJacobianWrite(count);
        s.processJacobianBuffer(count);
    }
    EXPECT_EQ(before, Applied(s));
    EXPECT_TRUE(s.matrix.values.empty());
}

TEST_F(SolverRecords, UnsizedSolverTakesOnlyAnEmptyRhsList) {
    Bytes rhs(24), jacobian(16);
    endRhs(rhs.data(), 0);
    // With the mark in first place there is no index to check, so size 0 is no obstacle.
    make(0, rhs, 2, jacobian).processRHSBuffer();

    putRhs(rhs.data(), 0, 0, 1.0);
    endRhs(rhs.data(), 1);
    Solver& s = make(0, rhs, 2, jacobian);
    // Valid indices run from 0 to size - 1, so at size 0 even index 0 is out of range. A
    // right-hand-side record is rejected here, whereas Jacobian records are ignored.
    const std::string what = rejection([&] { s.processRHSBuffer(); });
    EXPECT_NE(std::string::npos, what.find("record 0")) << what;
    EXPECT_NE(std::string::npos, what.find("index 0")) << what;
}

TEST_F(SolverRecords, RhsListEndsAtTheMarkOrAtTheCapacity) {
    // An index past the end mark is never read.
    Bytes marked(36);
    putRhs(marked.data(), 0, 1, 2.0);
    endRhs(marked.data(), 1);
    putRhs(marked.data(), 2, 99, 5.0);
    // The same bytes serve as the Jacobian buffer because this test never applies any Jacobian
    // records.
    Solver& s = make(2, marked, 3, marked);
    s.processRHSBuffer();
    EXPECT_EQ((std::vector<double>{0, 2.0}), s.rhs);

    // A capacity beyond the buffer is fine while the mark lies inside it.
    Bytes small(24);
    putRhs(small.data(), 0, 0, 4.0);
    endRhs(small.data(), 1);
    // A hundred records would need 1200 bytes and the buffer has 24. The bound therefore has to be
    // checked as the list is walked, not from the capacity in advance.
    Solver& t = make(2, small, 100, small);
    t.processRHSBuffer();
    EXPECT_EQ((std::vector<double>{4.0, 0}), t.rhs);

    // Without a mark exactly rhsCapacity records count; what follows is not read.
    Bytes full(48, garbage);
    putRhs(full.data(), 0, 0, 1.0);
    putRhs(full.data(), 1, 1, 2.0);
    putRhs(full.data(), 2, 0, 4.0);
    Solver& u = make(2, full, 3, full);
    u.processRHSBuffer();
    // Records 0 and 2 both go to index 0, 1.0 + 4.0 = 5.0. Record 3 is garbage and would be
    // rejected if it were read.
    EXPECT_EQ((std::vector<double>{5.0, 2.0}), u.rhs);
}

// ---- rejections -------------------------------------------------------------

// Records 0 and 1 are valid; record 2 is the case's. A Jacobian call applies
// `count` records, an rhs list has an end mark at record 3 unless the case
// leaves it out.
struct Rejection {
    // Also becomes the test's name, so it may hold only characters that googletest accepts there.
    const char* name;
    bool jacobian;
    std::int32_t first, second;  // row and column, or index and unused
    int count;                   // Jacobian records applied
    int bufferBytes;             // of the buffer under test
    int rhsCapacity;
    bool endMark;
    // Pieces the message must contain: the record's number, counted from 0, and the offending
    // value.
    std::vector<std::string> mentions;
};

void PrintTo(const Rejection& r, std::ostream* os) { *os << r.name; }

// The byte counts decide which record fails. A 63-byte Jacobian buffer holds three whole records,
// so a count of 4 fails at record 3; 36 and 47 bytes each hold three right-hand-side records, so a
// list without a mark fails at record 3 too.
const Rejection rejections[] = {
    {"JacobianRowBelowZero", true, -1, 0, 3, 64, 4, true, {"record 2", "row -1"}},
    {"JacobianRowAtSize", true, 4, 0, 3, 64, 4, true, {"record 2", "row 4"}},
    {"JacobianColumnBelowZero", true, 1, -1, 3, 64, 4, true, {"record 2", "column -1"}},
    {"JacobianColumnAtSize", true, 1, 4, 3, 64, 4, true, {"record 2", "column 4"}},
    {"JacobianRowFarOut", true, INT_MIN, 0, 3, 64, 4, true, {"record 2", "row -2147483648"}},
    {"JacobianCountBeyondTheBuffer", true, 1, 1, 5, 64, 4, true, {"record 4", "count 5"}},
    {"JacobianCountBeyondARaggedBuffer", true, 1, 1, 4, 63, 4, true, {"record 3", "count 4"}},
    {"RhsIndexBelowZeroOtherThanTheMark", false, -2, 0, 0, 48, 4, true, {"record 2", "index -2"}},
    {"RhsIndexAtSize", false, 4, 0, 0, 48, 4, true, {"record 2", "index 4"}},
    {"RhsListRunsPastTheBuffer", false, 2, 0, 0, 36, 5, false, {"record 3", "rhsCapacity 5"}},
    {"RhsListRunsPastARaggedBuffer", false, 2, 0, 0, 47, 6, false, {"record 3", "rhsCapacity 6"}},
};

class RejectedRecords : public SolverRecords, public ::testing::WithParamInterface<Rejection> {};

TEST_P(RejectedRecords, NameTheRecordAndValueAndApplyNothing) {
    const Rejection& c = GetParam();
    // Only the buffer under test gets the case's size. The other has room for four records.
    Bytes rhs(c.jacobian ? 48 : c.bufferBytes), jacobian(c.jacobian ? c.bufferBytes : 64);
    putJacobian(jacobian.data(), 0, 0, 0, 1.0);
    putJacobian(jacobian.data(), 1, 3, 2, 2.0);
    // In a right-hand-side case the third Jacobian record is a valid one, and the other way round
    // below, so just one list can be the cause.
    putJacobian(jacobian.data(), 2, c.jacobian ? c.first : 1, c.jacobian ? c.second : 1, 3.0);
    putRhs(rhs.data(), 0, 1, 0.5);
    putRhs(rhs.data(), 1, 3, 0.25);
    putRhs(rhs.data(), 2, c.jacobian ? 0 : c.first, 0.125);
    // The mark would start at byte 36, just past the end of the 36-byte buffer.
    if (c.endMark) endRhs(rhs.data(), 3);

    Solver& s = make(4, rhs, c.rhsCapacity, jacobian);
    // Gives both structures contents of their own. Records 0 and 1 are valid and nonzero, so
    // applying them before the bad one is found would change the snapshot.
    s.matrix.add(1, 1, 5.0);
    s.rhs = {1, 2, 3, 4};
    s.matrix.patternChanged = false;
    s.matrix.valuesChanged = false;
    const Applied before(s);

    using Apply = void (Solver::*)(int);
    const std::vector<Apply> applies = {&Solver::finishJacobianWrite, &Solver::processJacobianBuffer};
    // A Jacobian case runs through both entry points on the same solver, which works because the
    // first call must leave no trace. A right-hand-side case has one entry point and runs once.
    for (size_t k = 0; k < (c.jacobian ? applies.size() : 1); ++k) {
        const std::string what = rejection([&] {
            if (c.jacobian)
                (s.*applies[k])(c.count);
            else
                s.processRHSBuffer();
        });
        for (const std::string& m : c.mentions) EXPECT_NE(std::string::npos, what.find(m)) << what;
        EXPECT_EQ(before, Applied(s));
    }
}

INSTANTIATE_TEST_SUITE_P(Solver, RejectedRecords, ::testing::ValuesIn(rejections),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SolverRecords, RaggedBuffersHoldTheirWholeRecords) {
    // 47 = 3 * 12 + 11 and 63 = 3 * 16 + 15, each one byte short of a fourth record. The leftover
    // bytes must neither count as a record nor cause a rejection.
    Bytes rhs(47), jacobian(63);  // room for three of each and some bytes over
    for (int k = 0; k < 3; ++k) {
        putRhs(rhs.data(), k, k, 1.0);
        putJacobian(jacobian.data(), k, k, k, 1.0);
    }
    Solver& s = make(3, rhs, 3, jacobian);
    s.processRHSBuffer();
    s.finishJacobianWrite(3);
    EXPECT_EQ((std::vector<double>{1, 1, 1}), s.rhs);
    EXPECT_EQ(3u, s.matrix.values.size());
}

}  // namespace
