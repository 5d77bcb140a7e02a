package com.orlekhalvane.trox.tests;

import static com.orlekhalvane.trox.tests.TestKit.check;
import static com.orlekhalvane.trox.tests.TestKit.eq;

import com.orlekhalvane.trox.transport.TroxAcceptOptions;
import com.orlekhalvane.trox.transport.TroxBindOptions;
import com.orlekhalvane.trox.transport.TroxBuffer;
import com.orlekhalvane.trox.transport.TroxChannel;
import com.orlekhalvane.trox.transport.TroxConnectOptions;
import com.orlekhalvane.trox.transport.TroxError;
import com.orlekhalvane.trox.transport.TroxReadArgs;
import com.orlekhalvane.trox.transport.TroxServer;
import com.orlekhalvane.trox.transport.TroxTransport;
import com.orlekhalvane.trox.transport.TroxWriteArgs;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;

/**
 * The ordinary client from Java: a reader thread and a writer thread on one blocking channel whose
 * peer echoes every message. The reader starts only once the writer waits for room and the peer,
 * its echoes unread, waits to send them: neither can go on until the reader reads. In every locking
 * mode, plain or compressed (the bytes do not compress), every echo comes back once and in order.
 */
public final class TroxReaderWriterTest {
    private TroxReaderWriterTest() {}

    static final int ECHOES = 3000;

    static byte[] message(int i) {
        Random bits = new Random(i);
        byte[] m = new byte[i % 7 == 0 ? 2000 : 30 + i % 200];
        bits.nextBytes(m);
        return m;
    }

    /** Writes one whole message and flushes; false when the channel failed. */
    static boolean writeOne(TroxChannel c, byte[] m) {
        TroxError e = new TroxError();
        TroxBuffer b = c.getBuffer(m.length, false, e);
        if (b == null) {
            return false;
        }
        System.arraycopy(m, 0, b.data().array(), 0, m.length);
        b.length(m.length);
        int rc = c.write(b, 0, 0, new TroxWriteArgs(), e);
        for (int k = 0; rc > 0 && k < 1000; ++k) {
            rc = c.flush(e);
        }
        return rc == 0;
    }

    /** The next message of a blocking channel, or null when it failed. */
    static byte[] readOne(TroxChannel c) {
        TroxReadArgs args = new TroxReadArgs();
        for (;;) {
            TroxError e = new TroxError();
            args.readRet = Integer.MIN_VALUE;
            TroxBuffer b = c.read(args, e);
            if (b != null) {
                return TestKit.bytes(b);
            }
            if (args.readRet == -1 || args.readRet == Integer.MIN_VALUE || args.readRet == -3) {
                return null;
            }
        }
    }

    static void echoes(boolean compressed) throws Exception {
        TroxError error = new TroxError();
        TroxServer server = null;
        for (int attempt = 0; attempt < 5 && server == null; ++attempt) {
            TroxBindOptions o = TestKit.bindOptions(TestKit.freePort());
            o.serverBlocking = true;
            o.channelsBlocking = true;
            o.compressionType = compressed ? 1 : 0;
            server = TroxTransport.troxBind(o, error);
        }
        check(server != null, "troxBind: " + error);
        final TroxServer srv = server;
        AtomicReference<TroxChannel> acceptedRef = new AtomicReference<>();
        Thread acceptor = new Thread(() -> acceptedRef.set(srv.accept(new TroxAcceptOptions(), new TroxError())));
        acceptor.start();
        TroxConnectOptions co = TestKit.connectOptions(server.portNumber(), true);
        co.compressionType = compressed ? 1 : 0;
        co.guaranteedOutputBuffers = 32;
        TroxChannel client = TroxTransport.troxConnect(co, error);
        acceptor.join(TestKit.LIMIT_MILLIS);
        TroxChannel accepted = acceptedRef.get();
        check(client != null && accepted != null, "a blocking pair: " + error);
        // Small send buffers on both ends: writes wait for room soon.
        for (TroxChannel c : new TroxChannel[] {client, accepted}) {
            eq(0, c.ioctl(5, 4096, error), "send buffer size " + error);
        }
        AtomicLong moves = new AtomicLong();
        Thread peer = new Thread(() -> {
            for (int n = 0; n < ECHOES; ++n) {
                byte[] m = readOne(accepted);
                if (m == null || !writeOne(accepted, m)) {
                    return;
                }
                moves.incrementAndGet();
            }
        });
        AtomicLong written = new AtomicLong();
        Thread writer = new Thread(() -> {
            for (int i = 0; i < ECHOES; ++i) {
                if (!writeOne(client, message(i))) {
                    return;
                }
                written.incrementAndGet();
                moves.incrementAndGet();
            }
        });
        peer.setDaemon(true);
        writer.setDaemon(true);
        peer.start();
        writer.start();
        // Far more is written than the sockets hold: both come to wait, and stay waiting.
        long deadline = System.currentTimeMillis() + TestKit.LIMIT_MILLIS;
        long last = -1;
        while (System.currentTimeMillis() < deadline) {
            long now = moves.get();
            if (now == last) {
                break;
            }
            last = now;
            Thread.sleep(200);
        }
        List<byte[]> got = new ArrayList<>();
        Thread reader = new Thread(() -> {
            while (got.size() < ECHOES) {
                byte[] m = readOne(client);
                if (m == null) {
                    return;
                }
                got.add(m);
            }
        });
        reader.setDaemon(true);
        reader.start();
        reader.join(3 * TestKit.LIMIT_MILLIS);
        boolean stalled = reader.isAlive();
        // Lets every thread go, stalled or not.
        client.close(new TroxError());
        accepted.close(new TroxError());
        reader.join(TestKit.LIMIT_MILLIS);
        writer.join(TestKit.LIMIT_MILLIS);
        peer.join(TestKit.LIMIT_MILLIS);
        server.close(new TroxError());
        check(!stalled, "stalled after " + got.size() + " echoes, " + written.get() + " written");
        eq(ECHOES, written.get(), "messages written");
        eq(ECHOES, got.size(), "echoes read");
        for (int i = 0; i < ECHOES; ++i) {
            check(Arrays.equals(message(i), got.get(i)), "echo " + i + " is message " + i);
        }
    }

    public static void main(String[] argv) {
        for (int mode : new int[] {0, 1, 2}) {
            TestKit.init(mode);
            for (boolean compressed : new boolean[] {false, true}) {
                TestKit.run("mode " + mode + (compressed ? " compressed" : " plain")
                        + ": every echo comes back while the writer waits for room", () -> echoes(compressed));
            }
            TestKit.uninit();
        }
        TestKit.finish();
    }
}
