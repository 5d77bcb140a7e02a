package com.halvane.quor3j.jni.adapter;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Stream;

import com.halvane.quor3j.jni.adapter.LiveTestKit.Response;

/**
 * An adapter in playback mode answering from a recording directory that this
 * test writes with its own writer: the answers to connect, records replayed
 * on their delays and looping, an update interval pacing the records, and a
 * batch longer than the serializer's array.
 */
public final class PlaybackFromJavaTest {
    private static final int CLOSURE = 31;

    private PlaybackFromJavaTest() {
    }

    public static void main(String[] args) throws Exception {
        Path dir = Files.createTempDirectory("q3playback");
        try {
            run(dir);
        } finally {
            try (Stream<Path> files = Files.walk(dir)) {
                files.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
        System.out.println("PlaybackFromJavaTest: passed");
    }

    private static void run(Path dir) throws Exception {
        // Layouts of the files as they lie on disk.
        byte[] one = itemResponse(1, "S.N.X", new byte[] {1, 0, 0});
        check(one.length == 59, "item response length " + one.length);
        check(Arrays.equals(Arrays.copyOf(record(100, one), 8), new byte[] {0, 0, 0, 0x64, 0, 0, 0, 0x3B}),
                "record head");
        writeFile(dir.resolve("X"), concat(record(100, one),
                record(200, itemResponse(2, "S.N.X", new byte[] {2, 0, 0})),
                record(300, itemResponse(3, "S.N.X", new byte[] {3, 0, 0}))));
        writeFile(dir.resolve("Y"), concat(record(250, itemResponse(1, "S.N.Y", new byte[] {1})),
                record(600, itemResponse(2, "S.N.Y", new byte[] {2})),
                record(600, itemResponse(3, "S.N.Y", new byte[] {3}))));
        byte[] big = itemResponse(1, "S.N.B", new byte[60000 - 56]);
        check(big.length == 60000, "big record length " + big.length);
        writeFile(dir.resolve("B"), record(10, big));
        // Records of other items due after the last of X (1100 ms) and of Y (700 ms): the order of
        // each beside them tells a schedule running late, however busy the host.
        writeFile(dir.resolve("RX"), record(1600, itemResponse(9, "S.N.RX", new byte[] {9})));
        writeFile(dir.resolve("RY"), record(1100, itemResponse(9, "S.N.RY", new byte[] {9})));
        writeFile(dir.resolve("sourcetable"), "A\n7\nT\nI\nUp".getBytes(StandardCharsets.US_ASCII));

        System.loadLibrary("quor3j");
        JQuor3Adapter java = new JQuor3Adapter();
        JQuor3Adapter.setCurrentAdapter(java);
        java.answer("pb", "connectionMode", "playback");
        java.answer("pb", "dataDirectory", dir.toString());
        int adapter = java.initializeC("pb", 20000);
        check(adapter != 0, "initializeC gave 0");
        Collector in = new Collector(java);

        // 1. Connect: acknowledgement, status, source table, in that order.
        byte[] connect = connectionRequest(CLOSURE);
        int conn = java.putC(adapter, connect, connect.length);
        check(conn != 0, "connect refused");
        List<Response> got = in.await(r -> true, 3, 20000);
        check(got.size() == 3, "connect answers: " + got.size());
        Response ack = got.get(0);
        check(ack.type == 101 && ack.size == 16, "first answer " + ack.type);
        check(ack.conn == conn && ack.req == conn && ack.closure == CLOSURE, "ack handles " + ack);
        Response status = got.get(1);
        check(status.type == 103 && status.i1 == 0, "second answer " + status.type + " status " + status.i1);
        check("Quor3PlaybackConnection connected.".equals(status.t1), "status text " + status.t1);
        check(status.conn == conn && status.closure == CLOSURE, "status handles " + status);
        Response table = got.get(2);
        check(table.type == 102 && table.conn == conn && table.closure == CLOSURE, "third answer " + table);
        check(table.i1 == 7, "publisher id " + table.i1);
        String packed = new String(table.block1, StandardCharsets.ISO_8859_1);
        check(packed.indexOf("TYPE") >= 0 && packed.indexOf("TYPE") < packed.indexOf("STATE") && packed.indexOf("STATE") < packed.indexOf("INFRASTRUCTURE")
                && packed.contains("Up"), "packed table");

        // 2. Records replay on their delays, looping over all but the first.
        long start = System.nanoTime();
        byte[] subX = subscription(conn, 41, "S.N.X");
        int x = java.putC(adapter, subX, subX.length);
        byte[] subRX = subscription(conn, 44, "S.N.RX");
        int rx = java.putC(adapter, subRX, subRX.length);
        List<Response> xs = in.await(r -> r.type == 104 && r.req == x, 5, 20000);
        check(xs.size() == 5, "records of X: " + xs.size());
        List<Response> laterX = in.await(r -> r.type == 104 && r.req == rx, 1, 20000);
        check(laterX.size() == 1, "the record due at 1600 ms");
        long[] due = {100, 300, 600, 800, 1100};
        int[] order = {1, 2, 3, 2, 3};
        for (int i = 0; i < 5; ++i) {
            Response r = xs.get(i);
            check(r.i1 == order[i] && r.block1[0] == order[i], "record " + i + " is " + r.i1);
            check(r.conn == conn && r.closure == 41, "record handles " + r);
            check("S.N.X".equals(r.t1) && "S.N.X".equals(r.t2) && "OK".equals(r.t3), "record texts");
            long ms = (r.atNanos - start) / 1000000;
            check(ms >= due[i] - 15, "record " + i + " after " + ms + " ms");
            check(r.atNanos <= laterX.get(0).atNanos, "record " + i + " came after one due at 1600 ms");
        }
        close(java, adapter, conn, x);
        close(java, adapter, conn, rx);

        // 3. An update interval paces every record after the first.
        java.answer("pb", "updateInterval", "150");
        start = System.nanoTime();
        byte[] subY = subscription(conn, 42, "S.N.Y");
        int y = java.putC(adapter, subY, subY.length);
        byte[] subRY = subscription(conn, 45, "S.N.RY");
        int ry = java.putC(adapter, subRY, subRY.length);
        List<Response> ys = in.await(r -> r.type == 104 && r.req == y, 4, 20000);
        check(ys.size() == 4, "records of Y: " + ys.size());
        List<Response> laterY = in.await(r -> r.type == 104 && r.req == ry, 1, 20000);
        check(laterY.size() == 1, "the record due at 1100 ms");
        long[] paced = {250, 400, 550, 700};
        int[] orderY = {1, 2, 3, 2};
        for (int i = 0; i < 4; ++i) {
            Response r = ys.get(i);
            check(r.i1 == orderY[i] && r.closure == 42, "paced record " + i + " is " + r.i1);
            long ms = (r.atNanos - start) / 1000000;
            check(ms >= paced[i] - 15, "paced record " + i + " after " + ms + " ms");
            check(r.atNanos <= laterY.get(0).atNanos, "paced record " + i + " came after one due at 1100 ms");
        }
        close(java, adapter, conn, y);
        close(java, adapter, conn, ry);
        java.answer("pb", "updateInterval", "0");
        Thread.sleep(100);
        java.takeBatches();

        // 4. A batch longer than the serializer's array gets an array of its length.
        byte[] subB = subscription(conn, 43, "S.N.B");
        int b = java.putC(adapter, subB, subB.length);
        java.awaitMessages(1, 20000);
        List<JQuor3Adapter.Batch> batches = java.takeBatches();
        check(batches.size() == 1 && batches.get(0).count == 1, "big batch");
        JQuor3Adapter.Batch batch = batches.get(0);
        check(batch.array.length == 60000, "array length " + batch.array.length);
        List<Response> bs = LiveTestKit.parse(batch);
        check(bs.size() == 1 && bs.get(0).size == 60000 && bs.get(0).req == b, "big record");

        java.shutdownC(adapter);
    }

    /** Closes a playing item and lets its last record pass. */
    private static void close(JQuor3Adapter java, int adapter, int conn, int item) throws InterruptedException {
        ByteBuffer out = ByteBuffer.allocate(20);
        out.putInt(3).putInt(conn).putInt(0).putInt(0).putInt(item);
        check(java.putC(adapter, out.array(), 20) != 0, "close refused");
    }

    // ---- requests

    private static byte[] connectionRequest(int closure) throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        DataOutputStream out = new DataOutputStream(bytes);
        out.writeInt(0);
        out.writeInt(0);
        out.writeInt(0);
        out.writeInt(closure);
        for (int group = 0; group < 3; ++group) {
            if (group > 0) {
                out.writeByte(0);
            }
            for (int t = 0; t < 3; ++t) {
                out.writeInt(0);
            }
        }
        return bytes.toByteArray();
    }

    private static byte[] subscription(int connection, int closure, String subject) throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        DataOutputStream out = new DataOutputStream(bytes);
        out.writeInt(2);
        out.writeInt(connection);
        out.writeInt(0);
        out.writeInt(closure);
        writeText(out, subject);
        out.writeByte(0);
        out.writeInt(30);
        return bytes.toByteArray();
    }

    // ---- the recording's writer

    /** A recorded item response with handles that playback replaces. */
    private static byte[] itemResponse(int msgType, String subject, byte[] data) throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        DataOutputStream out = new DataOutputStream(bytes);
        out.writeInt(104);
        out.writeInt(77);
        out.writeInt(78);
        out.writeInt(79);
        out.writeInt(msgType);
        out.writeInt(0);
        writeText(out, subject);
        writeText(out, subject);
        writeText(out, "OK");
        out.writeInt(data.length);
        out.write(data);
        out.writeInt(0);
        return bytes.toByteArray();
    }

    private static byte[] record(int delayMs, byte[] message) throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        DataOutputStream out = new DataOutputStream(bytes);
        out.writeInt(delayMs);
        out.writeInt(message.length);
        out.write(message);
        return bytes.toByteArray();
    }

    private static void writeText(DataOutputStream out, String text) throws IOException {
        byte[] b = text.getBytes(StandardCharsets.UTF_8);
        out.writeInt(b.length);
        out.write(b);
    }

    private static byte[] concat(byte[]... parts) {
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        for (byte[] p : parts) {
            all.write(p, 0, p.length);
        }
        return all.toByteArray();
    }

    private static void writeFile(Path path, byte[] bytes) throws IOException {
        try (FileOutputStream out = new FileOutputStream(path.toFile())) {
            out.write(bytes);
        }
    }

    // ---- reading the batches (the live-test kit's reader)

    /** The responses delivered so far, read as they arrive. */
    private static final class Collector {
        private final JQuor3Adapter java;
        private final List<Response> seen = new ArrayList<>();

        Collector(JQuor3Adapter java) {
            this.java = java;
        }

        /** Waits up to ms milliseconds for n responses that match; returns those that came. */
        List<Response> await(java.util.function.Predicate<Response> match, int n, long ms)
                throws InterruptedException {
            long end = System.currentTimeMillis() + ms;
            for (;;) {
                for (JQuor3Adapter.Batch b : java.takeBatches()) {
                    seen.addAll(LiveTestKit.parse(b));
                }
                List<Response> found = new ArrayList<>();
                for (Response r : seen) {
                    if (match.test(r)) {
                        found.add(r);
                    }
                }
                long left = end - System.currentTimeMillis();
                if (found.size() >= n || left <= 0) {
                    seen.removeAll(found);
                    return found.size() > n ? found.subList(0, n) : found;
                }
                java.awaitMessages(1, Math.min(left, 20));
            }
        }
    }

    private static void check(boolean ok, String what) {
        if (!ok) {
            throw new AssertionError(what);
        }
    }
}
