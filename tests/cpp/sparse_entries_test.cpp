// Reading, inserting and accumulating single entries of SparseMatrix, and
// putting the rows of each column back in order.
#include "sparse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using ormelin::SparseMatrix;

// Compressed column form: column c owns the slots from columnStarts[c] up to, but not including,
// columnStarts[c + 1]. In kExample column 1 owns slots 1 and 2, which hold rows 0 and 2 with the
// values 2 and 3.
struct Arrays {
    std::vector<int> columnStarts;
    std::vector<int> rowIndices;
    std::vector<double> values;
};

// (0,0)=1, (0,1)=2, (2,1)=3, (1,2)=4.
const Arrays kExample = {{0, 1, 3, 4}, {0, 0, 2, 1}, {1.0, 2.0, 3.0, 4.0}};
// Three empty columns still need four starts, which is how load tells this from a matrix of size
// 0.
const Arrays kEmpty3 = {{0, 0, 0, 0}, {}, {}};

// Fills the arrays directly, keeping columnStarts' storage (the view points
// into it).
void load(SparseMatrix& m, const Arrays& a) {
    // There is one more start than there are columns. The resize has to come first, because
    // std::copy writes into existing elements and does not lengthen columnStarts.
    m.resize(static_cast<int>(a.columnStarts.size()) - 1);
    std::copy(a.columnStarts.begin(), a.columnStarts.end(), m.columnStarts.begin());
    // These direct assignments may move the storage and raise no flag, so tests that check the
    // flags set them after load.
    m.rowIndices = a.rowIndices;
    m.values = a.values;
}

// Compares lengths and exact values. Since -0.0 == 0.0, the sign of a zero goes unnoticed here and
// has a test of its own.
void expectArrays(const SparseMatrix& m, const Arrays& a) {
    EXPECT_EQ(m.columnStarts, a.columnStarts);
    EXPECT_EQ(m.rowIndices, a.rowIndices);
    EXPECT_EQ(m.values, a.values);
}

enum class Op { Get, Ref, Set, Add };

// Fields that an operation does not use are filled with 0 in the table below.
struct Step {
    Op op;
    int row, column;
    double value;     // written by Set and Add
    double answer;    // returned by Get, read through Ref's reference
};

// start refers to a constant defined earlier in this file and expected may copy one, so those
// constants must stay above the table to be initialised first.
struct EntryCase {
    const char* name;
    const Arrays& start;
    std::vector<Step> steps;
    Arrays expected;
    // Whether the steps raise the flag from false. A flag that starts true is expected to stay
    // true in either case.
    bool setsPatternChanged;
    bool setsValuesChanged;
};

// The insertion at (1, 1) into kExample recurs below. Column 1 holds rows 0 and 2 in slots 1 and
// 2, so the new entry takes slot 2 and row 2 moves to slot 3. The starts behind column 1 rise by
// one, turning {0, 1, 3, 4} into {0, 1, 4, 5}.
const EntryCase kEntryCases[] = {
    {"get of an absent position answers zero and changes nothing", kExample,
     {{Op::Get, 1, 1, 0, 0.0}}, kExample, false, false},
    {"get of a stored position answers its value", kExample,
     {{Op::Get, 2, 1, 0, 3.0}}, kExample, false, false},
    {"add inserts between two rows of a column", kExample,
     {{Op::Add, 1, 1, 5.0, 0}},
     {{0, 1, 4, 5}, {0, 0, 1, 2, 1}, {1.0, 2.0, 5.0, 3.0, 4.0}}, true, true},
    {"add inserts behind the only entry of the first column", kExample,
     {{Op::Add, 2, 0, 8.0, 0}},
     {{0, 2, 4, 5}, {0, 2, 0, 2, 1}, {1.0, 8.0, 2.0, 3.0, 4.0}}, true, true},
    {"add in front of the last column's entry raises only the last start", kExample,
     {{Op::Add, 0, 2, 6.0, 0}},
     {{0, 1, 3, 5}, {0, 0, 2, 0, 1}, {1.0, 2.0, 3.0, 6.0, 4.0}}, true, true},
    {"add into a stored position changes only its value", kExample,
     {{Op::Add, 2, 1, 0.5, 0}},
     {{0, 1, 3, 4}, {0, 0, 2, 1}, {1.0, 2.0, 3.5, 4.0}}, false, true},
    {"add into an empty matrix", kEmpty3,
     {{Op::Add, 2, 1, 7.0, 0}},
     {{0, 0, 1, 1}, {2}, {7.0}}, true, true},
    {"adding zero to an absent position stores an explicit zero", kExample,
     {{Op::Add, 1, 1, 0.0, 0}},
     {{0, 1, 4, 5}, {0, 0, 1, 2, 1}, {1.0, 2.0, 0.0, 3.0, 4.0}}, true, true},
    {"adding zero to a stored position still marks the values", kExample,
     {{Op::Add, 0, 0, 0.0, 0}}, kExample, false, true},
    {"two adds to one absent position leave one entry with their sum", kExample,
     {{Op::Add, 1, 1, 5.0, 0}, {Op::Add, 1, 1, 2.5, 0}, {Op::Get, 1, 1, 0, 7.5}},
     {{0, 1, 4, 5}, {0, 0, 1, 2, 1}, {1.0, 2.0, 7.5, 3.0, 4.0}}, true, true},
    {"ref of an absent position inserts a zero without marking the values", kExample,
     {{Op::Ref, 1, 1, 0, 0.0}},
     {{0, 1, 4, 5}, {0, 0, 1, 2, 1}, {1.0, 2.0, 0.0, 3.0, 4.0}}, true, false},
    {"ref of a stored position changes nothing", kExample,
     {{Op::Ref, 2, 1, 0, 3.0}}, kExample, false, false},
    {"set of an absent position inserts and stores", kExample,
     {{Op::Set, 1, 1, -5.0, 0}},
     {{0, 1, 4, 5}, {0, 0, 1, 2, 1}, {1.0, 2.0, -5.0, 3.0, 4.0}}, true, true},
    {"set replaces a stored value", kExample,
     {{Op::Set, 0, 1, 9.0, 0}},
     {{0, 1, 3, 4}, {0, 0, 2, 1}, {1.0, 9.0, 3.0, 4.0}}, false, true},
    {"setting the value already stored still marks the values", kExample,
     {{Op::Set, 2, 1, 3.0, 0}}, kExample, false, true},
};

TEST(SparseEntries, WorkedInsertionsAndLookups) {
    for (const EntryCase& c : kEntryCases) {
        // Starting from either flag value shows what the steps set and that
        // they never clear a flag.
        for (const bool startFlags : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << ", flags start " << startFlags);
            SparseMatrix m;
            load(m, c.start);
            // Set after load, so that whatever loading does to the flags cannot reach the checks
            // below.
            m.patternChanged = startFlags;
            m.valuesChanged = startFlags;
            for (const Step& s : c.steps) {
                switch (s.op) {
                case Op::Get: EXPECT_EQ(m.get(s.row, s.column), s.answer); break;
                // On an absent position this comparison also inserts an entry; the array check
                // after the loop sees it.
                case Op::Ref: EXPECT_EQ(m.ref(s.row, s.column), s.answer); break;
                case Op::Set: m.set(s.row, s.column, s.value); break;
                case Op::Add: m.add(s.row, s.column, s.value); break;
                }
            }
            expectArrays(m, c.expected);
            EXPECT_EQ(m.patternChanged, startFlags || c.setsPatternChanged);
            EXPECT_EQ(m.valuesChanged, startFlags || c.setsValuesChanged);
        }
    }
}

TEST(SparseEntries, RefGivesTheStoredValueToWriteThrough) {
    SparseMatrix m;
    load(m, kExample);
    m.valuesChanged = false;
    // The new entry lands in slot 2, between rows 0 and 2 of column 1. It is written before the
    // next call because a later insertion could move the values and leave the reference dangling.
    double& inserted = m.ref(1, 1);
    EXPECT_EQ(&inserted, &m.values[2]);
    inserted = 6.5;
    double& stored = m.ref(2, 1);
    EXPECT_EQ(&stored, &m.values[3]);
    stored = -1.0;
    EXPECT_EQ(m.get(1, 1), 6.5);
    EXPECT_EQ(m.get(2, 1), -1.0);
    // Assigning through the reference bypasses the flag, so code that relies on valuesChanged has
    // to raise it itself after such a write.
    EXPECT_FALSE(m.valuesChanged);
}

TEST(SparseEntries, StoredNegativeZeroIsReturnedAsIs) {
    SparseMatrix m;
    load(m, kEmpty3);
    // The position is absent, so this covers insertion followed by the store. Adding -0.0 to a
    // fresh 0.0 would give +0.0 and lose the sign.
    m.set(0, 0, -0.0);
    EXPECT_TRUE(std::signbit(m.get(0, 0)));
    EXPECT_FALSE(std::signbit(m.get(1, 0))) << "an absent entry reads as positive zero";
}

TEST(SparseEntries, SortRowsOrdersEachColumnBySelection) {
    // Five columns: unsorted, empty, unsorted with a repeated row, sorted,
    // non-decreasing with a repeated row.
    const Arrays unsorted = {{0, 3, 3, 6, 8, 11},
                             {2, 0, 1, /**/ 2, 2, 1, /**/ 0, 3, /**/ 1, 1, 4},
                             {10, 20, 30, /**/ 10, 20, 30, /**/ 1, 2, /**/ 5, 6, 7}};
    // Selection by exchange is not stable: the two row-2 entries of the
    // third column swap.
    const Arrays sorted = {{0, 3, 3, 6, 8, 11},
                           {0, 1, 2, /**/ 1, 2, 2, /**/ 0, 3, /**/ 1, 1, 4},
                           {20, 30, 10, /**/ 30, 20, 10, /**/ 1, 2, /**/ 5, 6, 7}};
    for (const bool startFlags : {false, true}) {
        SCOPED_TRACE(testing::Message() << "flags start " << startFlags);
        SparseMatrix m;
        load(m, unsorted);
        // The lookup relies on the order: it stops at the first larger row.
        EXPECT_EQ(m.get(0, 0), 0.0);
        m.patternChanged = startFlags;
        m.valuesChanged = startFlags;
        // Column 0 starts as rows 2, 0, 1 with values 10, 20, 30. Exchanging the smallest row to
        // the front gives 0, 2, 1 with 20, 10, 30, and the next exchange gives 0, 1, 2 with 20,
        // 30, 10. Values must travel with their rows.
        m.sortRows();
        expectArrays(m, sorted);
        EXPECT_EQ(m.patternChanged, startFlags);
        EXPECT_EQ(m.valuesChanged, startFlags);
        // A lookup answers with the first of two equal rows.
        EXPECT_EQ(m.get(2, 2), 20.0);
        EXPECT_EQ(m.get(1, 4), 5.0);
    }
}

// ---- differential check against a dense reference ---------------------------

struct DenseReference {
    int n;
    // Declared before stored, whose initialiser reads value.size(); members are initialised in the
    // order of declaration.
    std::vector<double> value;
    // Kept apart from value because an explicit zero is an entry too: 0.0 alone cannot tell stored
    // from absent.
    std::vector<char> stored;
    explicit DenseReference(int size)
        : n(size), value(static_cast<size_t>(size) * size, 0.0), stored(value.size(), 0) {}
    // Column by column, like the sparse arrays: with n = 4, row 1 of column 2 is at 2 * 4 + 1 = 9.
    size_t at(int r, int c) const { return static_cast<size_t>(c) * n + r; }
};

// A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
// as well. The sizes and starts are checked first because the iterators built from them below
// would otherwise be out of range.
void expectMatches(const SparseMatrix& m, const DenseReference& d) {
    const int n = d.n;
    ASSERT_EQ(m.size, n);
    ASSERT_EQ(m.columnStarts.size(), static_cast<size_t>(n) + 1);
    ASSERT_EQ(m.columnStarts[0], 0);
    ASSERT_EQ(static_cast<size_t>(m.columnStarts[n]), m.rowIndices.size());
    ASSERT_EQ(m.rowIndices.size(), m.values.size());
    for (int c = 0; c < n; ++c) {
        ASSERT_LE(m.columnStarts[c], m.columnStarts[c + 1]) << "column " << c;
        // Collected in ascending order without repeats, so the comparison also requires sorted,
        // unique rows in the sparse column.
        std::vector<int> rows;
        for (int r = 0; r < n; ++r)
            if (d.stored[d.at(r, c)]) rows.push_back(r);
        const std::vector<int> actual(m.rowIndices.begin() + m.columnStarts[c],
                                      m.rowIndices.begin() + m.columnStarts[c + 1]);
        ASSERT_EQ(actual, rows) << "pattern of column " << c;
        for (int r = 0; r < n; ++r) ASSERT_EQ(m.get(r, c), d.value[d.at(r, c)]) << r << "," << c;
    }
}

TEST(SparseEntries, RandomEditsMatchADenseReference) {
    for (const unsigned seed : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u}) {
        std::mt19937 rng(seed);
        const int n = std::uniform_int_distribution<int>(1, 50)(rng);
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", n " << n);
        SparseMatrix m;
        m.resize(n);
        DenseReference d(n);
        // Holds each position inserted since the last zero() once, since it grows only when the
        // position was not stored before.
        std::vector<std::pair<int, int>> touched;
        std::uniform_int_distribution<int> index(0, n - 1), percent(0, 99);
        std::uniform_real_distribution<double> magnitude(-10.0, 10.0);

        for (int step = 0; step < 800; ++step) {
            int r = index(rng), c = index(rng);
            // About 40 in 100 steps return to a stored position. With n = 50 there are 2500
            // positions, and uniform picks alone would seldom hit an existing entry.
            if (!touched.empty() && percent(rng) < 40) {
                const auto& p = touched[std::uniform_int_distribution<size_t>(0, touched.size() - 1)(rng)];
                r = p.first;
                c = p.second;
            }
            // One value in ten is exactly zero, so that explicit zeros keep being inserted and
            // must survive as entries.
            const double v = percent(rng) < 10 ? 0.0 : magnitude(rng);
            // Read before the edit, because the flag check needs to know whether this step was the
            // one that inserted.
            const bool wasStored = d.stored[d.at(r, c)];
            // Splits 0 to 99 into bands: below 45 add, 45 to 74 set, 75 to 94 ref, 95 to 98
            // sortRows, and 99 zero.
            const int kind = percent(rng);
            m.patternChanged = false;
            m.valuesChanged = false;
            bool writesValue = true, mayInsert = true;
            if (kind < 45) {
                m.add(r, c, v);
                // The reference performs the same additions in the same order, so exact equality
                // holds without a tolerance.
                d.value[d.at(r, c)] += v;
            } else if (kind < 75) {
                m.set(r, c, v);
                d.value[d.at(r, c)] = v;
            } else if (kind < 95) {
                double& e = m.ref(r, c);
                ASSERT_EQ(e, d.value[d.at(r, c)]);
                // Kinds 75 to 84 write through the reference; 85 to 94 leave a new entry at zero
                // or an old one as it was.
                if (kind < 85) {
                    e = v;
                    d.value[d.at(r, c)] = v;
                }
                writesValue = false;
            } else if (kind < 99) {
                m.sortRows();  // already ordered: must change nothing
                writesValue = mayInsert = false;
            } else {
                m.zero();
                d = DenseReference(n);
                touched.clear();
                ASSERT_TRUE(m.patternChanged);
                ASSERT_FALSE(m.valuesChanged);
                ASSERT_NO_FATAL_FAILURE(expectMatches(m, d));
                // Skips the checks below, whose rule for patternChanged covers single-entry edits
                // and not a cleared matrix.
                continue;
            }
            if (mayInsert) {
                // Applies even when v is 0.0 or ref wrote nothing: the access itself creates the
                // entry.
                d.stored[d.at(r, c)] = 1;
                if (!wasStored) touched.emplace_back(r, c);
            }
            ASSERT_EQ(m.patternChanged, mayInsert && !wasStored) << "step " << step;
            ASSERT_EQ(m.valuesChanged, writesValue) << "step " << step;
            ASSERT_NO_FATAL_FAILURE(expectMatches(m, d)) << "step " << step;
        }
    }
}

}  // namespace
