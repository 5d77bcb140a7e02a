package com.halvane.quor3j.bench;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;

/**
 * The Java half of bench/quor3_live_jni, driven from the benchmark program
 * that started this JVM: an adapter in "normal" mode whose connection
 * subscribes to the items of quor3d, and, as the peer, a plain blocking NIO
 * SocketChannel that reads length-framed bus messages from a C feeder and
 * only frames them. Both say how many bytes their receiving thread has
 * allocated.
 */
public final class LiveBench {
    private static final com.sun.management.ThreadMXBean THREADS =
            (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();

    private static LiveBenchAdapter adapter;
    private static int handle;
    private static int connection;

    private static SocketChannel channel;
    private static final ByteBuffer IN = ByteBuffer.allocateDirect(1 << 16);

    private LiveBench() {
    }

    /** Starts an adapter named "bench" with the given serializer batch size. */
    public static void start(int jniBatchSize) {
        System.loadLibrary("quor3j");
        THREADS.setThreadAllocatedMemoryEnabled(true);
        adapter = new LiveBenchAdapter();
        LiveBenchAdapter.setCurrentAdapter(adapter);
        adapter.answer("bench", "jniBatchSize", Integer.toString(jniBatchSize));
        handle = adapter.initializeC("bench", 10000);
        if (handle == 0) {
            throw new IllegalStateException("initializeC gave 0");
        }
    }

    /** Opens a live connection with a subscribe channel to the daemon; its handle. */
    public static int connect(String daemon) throws IOException, InterruptedException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        DataOutputStream out = new DataOutputStream(bytes);
        header(out, 0, 0, 1);
        text(out, "");
        text(out, "");
        text(out, daemon);
        out.writeByte(0);
        for (int i = 0; i < 3; ++i) {
            text(out, "");
        }
        out.writeByte(0);
        for (int i = 0; i < 3; ++i) {
            text(out, "");
        }
        put(bytes.toByteArray());
        long end = System.nanoTime() + 10_000_000_000L;
        while (adapter.connectionHandle() == 0 && adapter.refusal() == null && System.nanoTime() < end) {
            Thread.sleep(1);
        }
        if (adapter.connectionHandle() == 0) {
            throw new IllegalStateException("no connection: " + adapter.refusal());
        }
        connection = adapter.connectionHandle();
        return connection;
    }

    /** Subscribes to every subject and waits until each image is in. */
    public static void subscribe(String[] subjects) throws IOException, InterruptedException {
        long before = adapter.itemResponses();
        for (int i = 0; i < subjects.length; ++i) {
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            DataOutputStream out = new DataOutputStream(bytes);
            header(out, 2, connection, 100 + i);
            text(out, subjects[i]);
            out.writeByte(0);
            out.writeInt(0);
            put(bytes.toByteArray());
        }
        long end = System.nanoTime() + 20_000_000_000L;
        while (adapter.itemResponses() - before < subjects.length && System.nanoTime() < end) {
            Thread.sleep(1);
        }
        if (adapter.itemResponses() - before < subjects.length) {
            throw new IllegalStateException("images: " + (adapter.itemResponses() - before) + " of "
                    + subjects.length + "; refusal " + adapter.refusal() + "; status " + adapter.status());
        }
    }

    /** Item responses that reached processRawMessages so far. */
    public static long received() {
        return adapter.itemResponses();
    }

    /** Calls of processRawMessages so far. */
    public static long batches() {
        return adapter.batches();
    }

    /** Bytes allocated so far by the thread that calls processRawMessages (-1 before its first call). */
    public static long receiverAllocatedBytes() {
        long id = adapter.receiverThreadId();
        return id < 0 ? -1 : THREADS.getThreadAllocatedBytes(id);
    }

    /** Parks the adapter's bus thread (see LiveBenchAdapter.log) until releaseBusThread. */
    public static void holdBusThread() throws IOException, InterruptedException {
        adapter.askHold();
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        header(new DataOutputStream(bytes), 1, 0x7FFFFFFF, 0);
        put(bytes.toByteArray());
        adapter.awaitHeld();
    }

    public static void releaseBusThread() {
        adapter.release();
    }

    public static void stop() {
        adapter.shutdownC(handle);
        adapter = null;
    }

    // ---- the NIO peer

    public static void nioConnect(int port) throws IOException {
        THREADS.setThreadAllocatedMemoryEnabled(true);
        channel = SocketChannel.open(new InetSocketAddress(InetAddress.getLoopbackAddress(), port));
        IN.clear();
    }

    /** Reads until that many whole frames (a 4-byte big-endian length counting itself first) have come. */
    public static void nioRead(long frames) throws IOException {
        long got = 0;
        while (got < frames) {
            if (channel.read(IN) < 0) {
                throw new IOException("the feeder closed the connection");
            }
            IN.flip();
            while (IN.remaining() >= 4) {
                int length = IN.getInt(IN.position());
                if (length < 4) {
                    throw new IOException("frame length " + length);
                }
                if (IN.remaining() < length) {
                    break;
                }
                IN.position(IN.position() + length);
                ++got;
            }
            IN.compact();
        }
    }

    public static void nioClose() throws IOException {
        channel.close();
        channel = null;
    }

    /** Bytes allocated so far by the calling thread. */
    public static long currentThreadAllocatedBytes() {
        return THREADS.getCurrentThreadAllocatedBytes();
    }

    // ---- requests

    private static void header(DataOutputStream out, int type, int conn, int closure) throws IOException {
        out.writeInt(type);
        out.writeInt(conn);
        out.writeInt(0);
        out.writeInt(closure);
    }

    private static void text(DataOutputStream out, String text) throws IOException {
        byte[] b = text.getBytes(StandardCharsets.UTF_8);
        out.writeInt(b.length);
        out.write(b);
    }

    private static void put(byte[] request) {
        if (adapter.putC(handle, request, request.length) == 0) {
            throw new IllegalStateException("putC refused a request");
        }
    }
}
