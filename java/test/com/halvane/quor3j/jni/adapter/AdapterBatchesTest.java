package com.halvane.quor3j.jni.adapter;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.List;

/**
 * An adapter from Java: start-up and its lookups, 25 requests for a
 * connection that does not exist answered in batches of 10, 10 and 5,
 * refused requests and handles, one adapter at a time, a throwing
 * processRawMessages, and shutdown.
 */
public final class AdapterBatchesTest {
    private static final String NAK_TEXT = "Invalid connection specified on request";
    private static final String NO_ENTRY =
            "quor3jni|3|JQuor3Adapter_shutdownC(): No SerializerThread for specified Quor3Adapter";

    private AdapterBatchesTest() {
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("quor3j");
        JQuor3Adapter java = new JQuor3Adapter();
        JQuor3Adapter.setCurrentAdapter(java);
        int threadsBefore = Thread.activeCount();

        int h = java.initializeC("batches", 20000);
        check(h != 0, "initializeC gave 0");
        String logs = java.takeLogLines();
        check(logs.contains("batches|0|Quor3Adapter initialized\n"), "no start-up line in:\n" + logs);
        String lookups = java.takeLookups();
        for (String expected : new String[] {
                "intVal|batches|maxRequestsPerIteration|20", "stringVal|batches|connectionMode|normal",
                "boolVal|batches|optimizeSocketNotification|true", "intVal|batches|sendResponseBatchSize|10",
                "intVal|batches|receiveBatchSize|10", "intVal|batches|flushTimerInterval|50",
                "intVal|batches|jniBatchSize|10"}) {
            check(lookups.contains(expected + "\n"), "lookup " + expected + " missing in:\n" + lookups);
        }

        // Without traffic the serializer makes no Java call (it wakes every 300 ms).
        Thread.sleep(700);
        check(java.takeBatches().isEmpty(), "a delivery without traffic");

        // 25 requests at once for a connection that does not exist.
        int[] handles = new int[25];
        for (int i = 0; i < 25; ++i) {
            byte[] request = subscription(4242, 500 + i, "ITEM" + i);
            handles[i] = java.putC(h, request, request.length);
            check(handles[i] == i + 1, "request handle " + handles[i]);
        }
        java.awaitMessages(25, 10000);
        List<JQuor3Adapter.Batch> batches = java.takeBatches();
        check(batches.size() == 3, "batches: " + batches.size());
        int[] counts = {10, 10, 5};
        int n = 0;
        for (int b = 0; b < 3; ++b) {
            JQuor3Adapter.Batch batch = batches.get(b);
            check(batch.count == counts[b], "batch " + b + " count " + batch.count);
            check(batch.array.length == 20000, "array length " + batch.array.length);
            check(batch.array == batches.get(0).array, "the array was not reused");
            ByteBuffer in = ByteBuffer.wrap(batch.bytes);
            for (int m = 0; m < batch.count; ++m, ++n) {
                check(in.position() == m * 63, "NAK size");
                check(in.getInt() == 100, "type");
                check(in.getInt() == 4242, "connection handle");
                check(in.getInt() == handles[n], "request handle");
                check(in.getInt() == 500 + n, "closure handle");
                check(in.getInt() == 2, "request type");
                byte[] text = new byte[in.getInt()];
                in.get(text);
                check(new String(text, StandardCharsets.UTF_8).equals(NAK_TEXT), "text");
            }
        }

        // Refusals: 0, and later requests still work.
        byte[] good = subscription(1, 2, "X");
        check(java.putC(h, null, 0) == 0, "null array");
        check(java.putC(h, good, good.length + 1) == 0, "length beyond the array");
        check(java.putC(h, good, -1) == 0, "negative length");
        check(java.putC(h, good, 10) == 0, "cut request");
        check(java.putC(0, good, good.length) == 0, "handle 0");
        check(java.putC(h + 16, good, good.length) == 0, "stale handle");
        check(java.putC(0x1234567, good, good.length) == 0, "random handle");
        check(java.putC(h, good, good.length) == handles[24] + 1, "the next request after refusals");
        java.awaitMessages(1, 10000);
        check(java.takeBatches().size() == 1, "answer after refusals");

        // One adapter at a time.
        try {
            java.initializeC("second", 20000);
            throw new AssertionError("a second adapter was created");
        } catch (Exception e) {
            // Thrown by the native method, which declares nothing.
            check(e instanceof InstantiationException, e.toString());
            check("Quor3Adapter already active: shut it down first".equals(e.getMessage()), e.getMessage());
        }

        // A throwing processRawMessages: the log line says what was thrown,
        // the exception is cleared, later batches arrive.
        java.misbehave("processRawMessages", "throw");
        check(java.putC(h, good, good.length) != 0, "put");
        waitForLog(java, "batches|3|SerializerThread: processRawMessages() failed with "
                + "java.lang.IllegalStateException: processRawMessages told to throw; its exception was cleared\n");
        java.misbehave("processRawMessages", null);
        check(java.putC(h, good, good.length) != 0, "put");
        java.awaitMessages(1, 10000);
        check(java.takeBatches().size() == 1, "delivery after a throwing call");

        java.shutdownC(h);
        java.takeLogLines();
        java.shutdownC(h);
        check(java.takeLogLines().contains(NO_ENTRY + "\n"), "second shutdownC did not only log");
        long end = System.currentTimeMillis() + 20000;
        while (Thread.activeCount() != threadsBefore && System.currentTimeMillis() < end) {
            Thread.sleep(10);
        }
        check(Thread.activeCount() == threadsBefore, "threads: " + Thread.activeCount() + " vs " + threadsBefore);

        // The next adapter continues the request handles.
        int h2 = java.initializeC("again", -1);
        check(h2 != 0 && h2 != h, "second adapter handle");
        check(java.putC(h2, good, good.length) == handles[24] + 4, "handles continue across adapters");
        java.awaitMessages(1, 10000);
        check(java.takeBatches().size() == 1, "answer from the second adapter");

        // Ten answers handed over while Java still holds the serializer in
        // a call reach Java although shutdownC has begun.
        java.misbehave("processRawMessages", "block");
        check(java.putC(h2, good, good.length) != 0, "put");
        java.awaitMessages(1, 10000);
        for (int i = 0; i < 10; ++i) {
            check(java.putC(h2, good, good.length) != 0, "put");
        }
        Thread.sleep(200);  // the bus thread answers them as one batch of ten
        final int last = h2;
        Thread closer = new Thread(() -> java.shutdownC(last));
        closer.start();
        Thread.sleep(50);
        java.misbehave("processRawMessages", null);
        closer.join();
        int delivered = 0;
        for (JQuor3Adapter.Batch b : java.takeBatches()) {
            delivered += b.count;
        }
        check(delivered == 11, "delivered before shutdown ended: " + delivered);
        System.out.println("AdapterBatchesTest: passed");
    }

    static byte[] subscription(int connection, int closure, String subject) {
        byte[] text = subject.getBytes(StandardCharsets.UTF_8);
        ByteBuffer out = ByteBuffer.allocate(16 + 4 + text.length + 1 + 4);
        out.putInt(2).putInt(connection).putInt(0).putInt(closure);
        out.putInt(text.length).put(text).put((byte) 0).putInt(30);
        return out.array();
    }

    private static void waitForLog(JQuor3Adapter java, String text) throws InterruptedException {
        StringBuilder seen = new StringBuilder();
        long end = System.currentTimeMillis() + 10000;
        while (System.currentTimeMillis() < end) {
            seen.append(java.takeLogLines());
            if (seen.indexOf(text) >= 0) {
                return;
            }
            Thread.sleep(10);
        }
        throw new AssertionError("no log line " + text + " in:\n" + seen);
    }

    private static void check(boolean ok, String what) {
        if (!ok) {
            throw new AssertionError(what);
        }
    }
}
