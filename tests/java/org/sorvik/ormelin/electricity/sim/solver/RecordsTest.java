package org.sorvik.ormelin.electricity.sim.solver;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.sorvik.ormelin.electricity.sim.solver.SystemProbe.jacobian;
import static org.sorvik.ormelin.electricity.sim.solver.SystemProbe.matrix;
import static org.sorvik.ormelin.electricity.sim.solver.SystemProbe.rhs;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.Consumer;
import java.util.regex.Pattern;
import java.util.stream.Stream;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

class RecordsTest {
    private static final int N = 4;

    private final List<NativeMNA> opened = new ArrayList<>();

    private NativeMNA sized(int n, int jacobianCapacity, int rhsCapacity) {
        NativeMNA mna = new NativeMNA(jacobianCapacity, rhsCapacity);
        opened.add(mna);
        mna.setStateSize(mna.handle, n);
        return mna;
    }

    /** A solver whose rhsCapacity need not match the records its rhs buffer holds. */
    private NativeMNA over(int rhsBufferRecords, int rhsCapacity, int jacobianCapacity) {
        NativeMNA mna = new NativeMNA(ByteBuffer.allocateDirect(12 * rhsBufferRecords),
            ByteBuffer.allocateDirect(16 * jacobianCapacity), rhsCapacity, ByteBuffer.allocateDirect(1));
        opened.add(mna);
        mna.setStateSize(mna.handle, N);
        return mna;
    }

    @AfterEach
    void closeAll() {
        for (NativeMNA mna : opened) mna.close();
    }

    private static byte[] bytes(int... values) {
        byte[] b = new byte[values.length];
        for (int i = 0; i < values.length; i++) b[i] = (byte) values[i];
        return b;
    }

    /** The ways records reach the solver. */
    enum Entry {
        PROCESS_JACOBIAN {
            void apply(NativeMNA mna, int count, int maxIter) {
                mna.processJacobianBuffer(mna.handle, count);
            }
        },
        FINISH_JACOBIAN {
            void apply(NativeMNA mna, int count, int maxIter) {
                NativeMNA.finishJacobianWrite(mna.handle, count);
            }
        },
        PROCESS_RHS {
            void apply(NativeMNA mna, int count, int maxIter) {
                NativeMNA.processRHSBuffer(mna.handle);
            }
        },
        TICK {
            void apply(NativeMNA mna, int count, int maxIter) {
                mna.singleTick(mna.handle, maxIter, count);
            }
        };

        abstract void apply(NativeMNA mna, int count, int maxIter);
    }

    // ---- formats -------------------------------------------------------------

    @Test
    void aJacobianRecordIsRowColumnValueInSixteenLittleEndianBytes() {
        NativeMNA mna = sized(6, 2, 1);
        mna.jacobianBuffer.put(0, bytes(0x02, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F));
        mna.jacobianBuffer.put(16, bytes(0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40));

        mna.processJacobianBuffer(mna.handle, 2);

        assertArrayEquals(matrix(6, 2, 5, 1.5, 0, 1, 2.0), jacobian(mna, 6));
    }

    private static final byte[] INDEX_3_MINUS_QUARTER = bytes(0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xD0, 0xBF);
    private static final byte[] INDEX_1_ONE = bytes(0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F);
    private static final byte[] INDEX_0_TWO = bytes(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40);
    private static final byte[] END_MARK = bytes(0xFF, 0xFF, 0xFF, 0xFF);

    private static byte[] concat(int length, byte[]... parts) {
        // The tail is a garbage index far outside [0, n): reading it would be refused.
        byte[] all = new byte[length];
        Arrays.fill(all, (byte) 0x5A);
        int at = 0;
        for (byte[] part : parts) {
            System.arraycopy(part, 0, all, at, part.length);
            at += part.length;
        }
        return all;
    }

    static Stream<Arguments> rhsBytes() {
        return Stream.of(
            Arguments.of("one record, end mark at record 1, garbage tail", concat(48, INDEX_3_MINUS_QUARTER, END_MARK),
                new double[] {0, 0, 0, -0.25}),
            // With 16-byte records the second index would be read from the first value's high bytes.
            Arguments.of("records 12 bytes apart, values unaligned", concat(48, INDEX_1_ONE, INDEX_0_TWO, INDEX_3_MINUS_QUARTER, END_MARK),
                new double[] {2.0, 1.0, 0, -0.25}),
            Arguments.of("a full list needs no end mark",
                concat(48, INDEX_1_ONE, INDEX_0_TWO, INDEX_3_MINUS_QUARTER, INDEX_1_ONE), new double[] {2.0, 2.0, 0, -0.25}),
            Arguments.of("end mark in record 0", concat(48, END_MARK, INDEX_1_ONE), new double[] {0, 0, 0, 0}));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("rhsBytes")
    void rhsRecordsArePackedTwelveLittleEndianBytesUpToTheEndMark(String name, byte[] buffer, double[] expected) {
        NativeMNA mna = sized(N, 1, 4);
        mna.rhsBuffer.put(0, buffer);

        NativeMNA.processRHSBuffer(mna.handle);

        assertArrayEquals(expected, rhs(mna, N));
    }

    /*
     * How far the rhs list is read, when rhsCapacity and the buffer disagree.
     * Records are {index, value}; index −1 is the end mark, 99 would be refused.
     */
    static Stream<Arguments> rhsListLengths() {
        return Stream.of(
            Arguments.of("no end mark: exactly rhsCapacity records", 4, 2,
                new double[][] {{0, 1.0}, {1, 2.0}, {99, 3.0}, {-7, 4.0}}, new double[] {1.0, 2.0, 0, 0}),
            Arguments.of("end mark inside a buffer shorter than rhsCapacity", 2, 1000,
                new double[][] {{2, 1.5}, {-1, 99.0}}, new double[] {0, 0, 1.5, 0}),
            Arguments.of("end mark inside a buffer, rhsCapacity at its maximum", 2, Integer.MAX_VALUE,
                new double[][] {{3, 0.5}, {-1, 99.0}}, new double[] {0, 0, 0, 0.5}),
            Arguments.of("rhsCapacity of 0 reads nothing", 2, 0,
                new double[][] {{99, 1.0}, {0, 1.0}}, new double[] {0, 0, 0, 0}),
            Arguments.of("negative rhsCapacity reads nothing", 2, -3,
                new double[][] {{99, 1.0}, {0, 1.0}}, new double[] {0, 0, 0, 0}),
            Arguments.of("rhsCapacity at its minimum reads nothing", 2, Integer.MIN_VALUE,
                new double[][] {{99, 1.0}, {0, 1.0}}, new double[] {0, 0, 0, 0}));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("rhsListLengths")
    void theRhsListEndsAtTheEndMarkOrAfterRhsCapacityRecords(String name, int bufferRecords, int rhsCapacity,
                                                             double[][] records, double[] expected) {
        NativeMNA mna = over(bufferRecords, rhsCapacity, 1);
        for (int k = 0; k < records.length; k++) mna.putRhs(k, (int) records[k][0], records[k][1]);

        NativeMNA.processRHSBuffer(mna.handle);
        mna.singleTick(mna.handle, 0, 0);

        double[] twice = expected.clone();
        for (int i = 0; i < twice.length; i++) twice[i] *= 2;
        assertArrayEquals(twice, rhs(mna, N));
    }

    // ---- what applying adds ----------------------------------------------------

    enum Target {
        RHS {
            void write(NativeMNA mna, int record, double value) {
                mna.putRhs(record, 1, value);
            }

            void apply(NativeMNA mna, int count) {
                mna.endRhs(count);
                NativeMNA.processRHSBuffer(mna.handle);
            }

            double read(NativeMNA mna) {
                return rhs(mna, N)[1];
            }

            void clear(NativeMNA mna) {
                mna.zeroRHS(mna.handle);
            }
        },
        JACOBIAN {
            void write(NativeMNA mna, int record, double value) {
                mna.putJacobian(record, 1, 2, value);
            }

            void apply(NativeMNA mna, int count) {
                mna.processJacobianBuffer(mna.handle, count);
            }

            double read(NativeMNA mna) {
                return jacobian(mna, N)[1][2];
            }

            void clear(NativeMNA mna) {
                NativeMNA.zeroJacobian(mna.handle);
            }
        };

        abstract void write(NativeMNA mna, int record, double value);

        abstract void apply(NativeMNA mna, int count);

        abstract double read(NativeMNA mna);

        abstract void clear(NativeMNA mna);

        double sum(NativeMNA mna, double... values) {
            clear(mna);
            for (int k = 0; k < values.length; k++) write(mna, k, values[k]);
            apply(mna, values.length);
            return read(mna);
        }
    }

    @ParameterizedTest
    @EnumSource(Target.class)
    void recordsForOneElementAddUpInBufferOrderEachRounded(Target target) {
        NativeMNA mna = sized(N, 4, 4);

        double forward = target.sum(mna, 0.1, 0.2, 0.3);
        double backward = target.sum(mna, 0.3, 0.2, 0.1);

        assertEquals((0.1 + 0.2) + 0.3, forward);
        assertEquals((0.3 + 0.2) + 0.1, backward);
        assertEquals(Math.nextUp(backward), forward);
        assertEquals(Math.ulp(backward), forward - backward);
    }

    @Test
    void recordsLeftInTheBuffersAreAddedAgainByEveryCallThatReadsThem() {
        NativeMNA mna = sized(N, 3, 4);
        mna.putJacobian(0, 1, 1, 0.75);
        mna.putJacobian(1, 0, 3, 2.0);
        mna.putJacobian(2, 1, 1, 0.75);
        mna.putRhs(0, 0, 1.25);
        mna.putRhs(1, 2, -0.5);
        mna.putRhs(2, 0, 1.25);
        mna.endRhs(3);

        NativeMNA.processRHSBuffer(mna.handle);
        NativeMNA.processRHSBuffer(mna.handle);
        mna.processJacobianBuffer(mna.handle, 3);
        NativeMNA.finishJacobianWrite(mna.handle, 3);
        mna.singleTick(mna.handle, 0, 3);  // applies both lists once more, iterates not at all

        assertArrayEquals(new double[] {7.5, 0, -1.5, 0}, rhs(mna, N));
        assertArrayEquals(matrix(N, 1, 1, 4.5, 0, 3, 6.0), jacobian(mna, N));
    }

    static Stream<Arguments> jacobianCounts() {
        return Stream.of(Entry.PROCESS_JACOBIAN, Entry.FINISH_JACOBIAN, Entry.TICK)
            .flatMap(entry -> Stream.of(0, -1, Integer.MIN_VALUE, 1, 2).map(count -> Arguments.of(entry, count)));
    }

    @ParameterizedTest(name = "{0} with count {1}")
    @MethodSource("jacobianCounts")
    void exactlyTheFirstCountJacobianRecordsAreRead(Entry entry, int count) {
        NativeMNA mna = sized(N, 3, 1);
        mna.putJacobian(0, 0, 0, 1.0);
        mna.putJacobian(1, 1, 2, 2.0);
        mna.putJacobian(2, 99, -5, 3.0);  // refused if read
        mna.endRhs(0);

        entry.apply(mna, count, 0);

        double[][] expected = count <= 0 ? matrix(N) : count == 1 ? matrix(N, 0, 0, 1.0) : matrix(N, 0, 0, 1.0, 1, 2, 2.0);
        assertArrayEquals(expected, jacobian(mna, N));
    }

    @ParameterizedTest(name = "resized to 0 before: {0}")
    @ValueSource(booleans = {false, true})
    void anUnsizedSolverAppliesNoJacobianRecordAndTakesOnlyAnEmptyRhsList(boolean wasSized) {
        NativeMNA mna = new NativeMNA(1, 2);
        opened.add(mna);
        if (wasSized) {
            mna.setStateSize(mna.handle, 3);
            mna.setStateSize(mna.handle, 0);
        }
        // No index is valid at size 0, yet nothing is read, so nothing is refused.
        mna.putJacobian(0, 0, 0, 1.0);
        mna.processJacobianBuffer(mna.handle, 1);
        NativeMNA.finishJacobianWrite(mna.handle, 1);
        mna.endRhs(0);
        NativeMNA.processRHSBuffer(mna.handle);

        mna.putRhs(0, 0, 1.0);
        mna.endRhs(1);
        int[] calls = SystemProbe.countCallbacks(mna);
        mna.resultBuffer.put(0, (byte) 5);
        assertNull(mna.singleTick(mna.handle, 11, 1));
        assertEquals(5, mna.result());
        assertEquals(0, calls[0]);

        IndexOutOfBoundsException e =
            assertThrows(IndexOutOfBoundsException.class, () -> NativeMNA.processRHSBuffer(mna.handle));
        assertNames(e, 0, 0);
    }

    // ---- rejections --------------------------------------------------------------

    /** Records that one list must refuse, with the record and value the refusal names. */
    static final class Rejected {
        final String name;
        final boolean jacobian;
        final int jacobianCapacity = 4;
        final int rhsBufferRecords;
        final int rhsCapacity;
        final int count;
        final Consumer<NativeMNA> write;
        final int record;
        final long value;

        private Rejected(String name, boolean jacobian, int rhsBufferRecords, int rhsCapacity, int count,
                         Consumer<NativeMNA> write, int record, long value) {
            this.name = name;
            this.jacobian = jacobian;
            this.rhsBufferRecords = rhsBufferRecords;
            this.rhsCapacity = rhsCapacity;
            this.count = count;
            this.write = write;
            this.record = record;
            this.value = value;
        }

        static Rejected jacobian(String name, int count, int record, long value, Consumer<NativeMNA> write) {
            return new Rejected(name, true, 4, 4, count, write, record, value);
        }

        static Rejected rhs(String name, int bufferRecords, int rhsCapacity, int record, long value,
                            Consumer<NativeMNA> write) {
            return new Rejected(name, false, bufferRecords, rhsCapacity, 1, write, record, value);
        }

        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Arguments> rejections() {
        Stream<Rejected> jacobianCases = Stream.of(
            Rejected.jacobian("row below 0", 1, 0, -1, m -> m.putJacobian(0, -1, 0, 1.0)),
            Rejected.jacobian("row equal to n", 1, 0, N, m -> m.putJacobian(0, N, 0, 1.0)),
            Rejected.jacobian("row at the int minimum", 1, 0, Integer.MIN_VALUE, m -> m.putJacobian(0, Integer.MIN_VALUE, 1, 1.0)),
            Rejected.jacobian("column below 0", 1, 0, -2, m -> m.putJacobian(0, 0, -2, 1.0)),
            Rejected.jacobian("column at the int maximum", 1, 0, Integer.MAX_VALUE, m -> m.putJacobian(0, 1, Integer.MAX_VALUE, 1.0)),
            Rejected.jacobian("valid records before the bad one", 3, 2, 7, m -> {
                m.putJacobian(0, 0, 0, 1.0);
                m.putJacobian(1, 1, 1, 2.0);
                m.putJacobian(2, 2, 7, 3.0);
            }),
            Rejected.jacobian("count beyond the records the buffer holds", 5, 4, 5, m -> {
                for (int k = 0; k < 4; k++) m.putJacobian(k, k, k, 1.0);
            }));
        Stream<Rejected> rhsCases = Stream.of(
            Rejected.rhs("index −2 is no end mark", 4, 4, 0, -2, m -> {
                m.putRhs(0, -2, 1.0);
                m.endRhs(1);
            }),
            Rejected.rhs("index equal to n", 4, 4, 0, N, m -> {
                m.putRhs(0, N, 1.0);
                m.endRhs(1);
            }),
            Rejected.rhs("index at the int maximum", 4, 4, 0, Integer.MAX_VALUE, m -> {
                m.putRhs(0, Integer.MAX_VALUE, 1.0);
                m.endRhs(1);
            }),
            Rejected.rhs("valid records before the bad one", 4, 4, 2, 9, m -> {
                m.putRhs(0, 0, 1.0);
                m.putRhs(1, 1, 2.0);
                m.putRhs(2, 9, 3.0);
                m.endRhs(3);
            }),
            // rhsCapacity promises five records, the buffer holds two and no end mark.
            Rejected.rhs("a list that runs off the end of its buffer", 2, 5, 2, 5, m -> {
                m.putRhs(0, 0, 1.0);
                m.putRhs(1, 1, 2.0);
            }));
        return Stream.concat(
            jacobianCases.flatMap(c -> Stream.of(Entry.PROCESS_JACOBIAN, Entry.FINISH_JACOBIAN, Entry.TICK)
                .map(entry -> Arguments.of(c, entry))),
            rhsCases.flatMap(c -> Stream.of(Entry.PROCESS_RHS, Entry.TICK).map(entry -> Arguments.of(c, entry))));
    }

    @ParameterizedTest(name = "{0} via {1}")
    @MethodSource("rejections")
    void aRefusedListAppliesNothingOfEitherList(Rejected c, Entry entry) {
        NativeMNA mna = new NativeMNA(ByteBuffer.allocateDirect(12 * c.rhsBufferRecords),
            ByteBuffer.allocateDirect(16 * c.jacobianCapacity), c.rhsCapacity, ByteBuffer.allocateDirect(1));
        opened.add(mna);
        mna.setStateSize(mna.handle, N);
        // Something already held, which a refusal must neither change nor clear.
        mna.putJacobian(0, 3, 3, 1.0);
        mna.processJacobianBuffer(mna.handle, 1);
        mna.putRhs(0, 3, 1.0);
        mna.endRhs(1);
        NativeMNA.processRHSBuffer(mna.handle);
        // The other list holds a valid record, which a refused tick must not apply either.
        if (c.jacobian) {
            mna.putRhs(0, 0, 5.0);
            mna.endRhs(1);
        } else {
            mna.putJacobian(0, 0, 0, 5.0);
        }
        c.write.accept(mna);
        int[] calls = SystemProbe.countCallbacks(mna);
        mna.resultBuffer.put(0, (byte) 1);

        IndexOutOfBoundsException e =
            assertThrows(IndexOutOfBoundsException.class, () -> entry.apply(mna, c.count, 11));

        assertEquals(IndexOutOfBoundsException.class, e.getClass());
        assertNames(e, c.record, c.value);
        if (entry == Entry.TICK) {
            assertEquals(0, calls[0]);
            assertEquals(0, mna.result());
        }
        assertArrayEquals(new double[] {0, 0, 0, 1.0}, rhs(mna, N));
        assertArrayEquals(matrix(N, 3, 3, 1.0), jacobian(mna, N));
    }

    private static void assertNames(Throwable e, int record, long value) {
        String message = e.getMessage();
        assertNotNull(message);
        assertTrue(Pattern.compile("\\brecord " + record + "\\b").matcher(message).find(), message);
        assertTrue(Pattern.compile("(?<![\\w-])" + Pattern.quote(Long.toString(value)) + "(?!\\w)").matcher(message).find(),
            message);
    }
}
