package com.orlekhalvane.trox.tests;

import static com.orlekhalvane.trox.tests.TestKit.check;
import static com.orlekhalvane.trox.tests.TestKit.eq;
import static com.orlekhalvane.trox.tests.TestKit.filled;
import static com.orlekhalvane.trox.tests.TestKit.pattern;

import com.orlekhalvane.trox.transport.TroxAcceptOptions;
import com.orlekhalvane.trox.transport.TroxBuffer;
import com.orlekhalvane.trox.transport.TroxChannel;
import com.orlekhalvane.trox.transport.TroxError;
import com.orlekhalvane.trox.transport.TroxReadArgs;
import com.orlekhalvane.trox.transport.TroxServer;
import com.orlekhalvane.trox.transport.TroxWriteArgs;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicReference;
import java.util.concurrent.locks.LockSupport;

/**
 * Channels, servers and buffers closed, released or written by one thread while other threads use
 * them, at varying moments and in both locking modes: every thread ends with an error or a refusal
 * after the close, a blocked read or accept returns, nothing crashes.
 */
public final class TroxCloseRaceTest {
    private TroxCloseRaceTest() {}

    /**
     * A readRet that no read gives: every read sets it. (A read that returns no message may give
     * the count of bytes it holds behind it, any positive number.)
     */
    static final int UNTOUCHED = Integer.MIN_VALUE;

    /** A thread whose body says how it ended; what it threw is kept. */
    static final class Worker extends Thread {
        interface Body {
            String run() throws Exception;
        }

        private final Body body;
        volatile String end = "running";
        volatile Throwable failure;

        Worker(String name, Body body) {
            super(name);
            this.body = body;
            setDaemon(true); // a thread left blocked must not keep the JVM
        }

        @Override
        public void run() {
            try {
                end = body.run();
            } catch (Throwable t) {
                failure = t;
            }
        }

        void finish() throws InterruptedException {
            join(TestKit.LIMIT_MILLIS);
            check(!isAlive(), getName() + " did not return after the close (" + end + ")");
            if (failure != null) {
                throw new AssertionError(getName() + " failed", failure);
            }
        }
    }

    /** Reads until the channel is closed or fails: "stale" or "error ...". */
    static String readUntilEnd(TroxChannel c) {
        TroxReadArgs args = new TroxReadArgs();
        for (;;) {
            TroxError e = TroxEdgeTest.untouched();
            args.readRet = UNTOUCHED;
            TroxBuffer b = c.read(args, e);
            if (b != null) {
                check(b.length() >= 1 && b.length() <= 20000, "a message of " + b.length() + " bytes");
                continue;
            }
            check(args.readRet != UNTOUCHED, "a read leaves readRet alone: " + e);
            if (TroxEdgeTest.missing(e, "troxRead", "chnl")) {
                eq(-1, args.readRet, "readRet of a read of a closed channel");
                return "stale";
            }
            if (args.readRet == -11 || args.readRet == -13 || args.readRet > 0) {
                Thread.yield();
                continue;
            }
            return "error " + args.readRet + " " + e.errorId;
        }
    }

    /** Writes and flushes messages of 1 to 20000 bytes until the channel is closed or fails. */
    static String writeUntilEnd(TroxChannel c) {
        TroxWriteArgs args = new TroxWriteArgs();
        for (int i = 0;; ++i) {
            int length = 1 + (i * 7919) % 20000;
            TroxError e = TroxEdgeTest.untouched();
            TroxBuffer b = c.getBuffer(length, false, e);
            if (b == null) {
                if (TroxEdgeTest.missing(e, "troxGetBuffer", "chnl")) {
                    return "stale";
                }
                if (e.errorId != -4) {
                    return "error " + e.errorId;
                }
                c.flush(new TroxError()); // no buffers left: what is queued goes first
                Thread.yield();
                continue;
            }
            System.arraycopy(pattern(length, i), 0, b.data().array(), 0, length);
            b.length(length);
            int rc = c.write(b, 0, 0, args, e);
            if (rc == -4) {
                c.releaseBuffer(b, new TroxError());
                c.flush(new TroxError());
                Thread.yield();
                continue;
            }
            if (rc < 0) {
                return TroxEdgeTest.missing(e, "troxWrite", "chnl") ? "stale" : "error " + rc;
            }
            if (rc > 0 && c.flush(e) < 0) {
                return TroxEdgeTest.missing(e, "troxFlush", "chnl") ? "stale" : "error flush " + e.errorId;
            }
        }
    }

    /** A blocking pair: [0] the client, [1] the accepted channel. */
    static TroxChannel[] blockingPair(TroxServer server) throws Exception {
        AtomicReference<TroxChannel> accepted = new AtomicReference<>();
        Thread acceptor = new Thread(() -> accepted.set(server.accept(new TroxAcceptOptions(), new TroxError())));
        acceptor.start();
        TroxChannel client = TestKit.connect(server.portNumber(), true, null);
        acceptor.join(TestKit.LIMIT_MILLIS);
        check(accepted.get() != null, "blocking accept");
        return new TroxChannel[] {client, accepted.get()};
    }

    static void pause(int round) {
        LockSupport.parkNanos((round % 9) * 700_000L); // 0 to 5.6 ms into the traffic
    }

    /** Every later call on a closed channel is refused as on a stale handle. */
    static void checkClosed(TroxChannel c, String what) {
        TroxError e = TroxEdgeTest.untouched();
        TroxReadArgs args = new TroxReadArgs();
        args.readRet = UNTOUCHED;
        check(c.read(args, e) == null, what + ": read");
        eq(-1, args.readRet, what + ": readRet");
        TroxEdgeTest.checkMissing(e, "troxRead", "chnl", what);
        e = TroxEdgeTest.untouched();
        check(c.getBuffer(10, false, e) == null, what + ": getBuffer");
        TroxEdgeTest.checkMissing(e, "troxGetBuffer", "chnl", what);
        e = TroxEdgeTest.untouched();
        eq(-1, c.close(e), what + ": close again");
        TroxEdgeTest.checkMissing(e, "troxCloseChannel", "chnl", what);
    }

    /**
     * A reader on the accepted channel and a writer on the client; from this thread, the reader's
     * channel, the writer's or both are closed at a varying moment.
     */
    static void closeUnderReaderAndWriter(boolean blocking, int rounds) throws Exception {
        TroxServer server = TestKit.bind(blocking, blocking, null);
        TroxError e = new TroxError();
        for (int round = 0; round < rounds; ++round) {
            TroxChannel[] p = blocking ? blockingPair(server) : TroxChannelTest.nonBlockingPair(server, null);
            Worker writer = new Worker("writer " + round, () -> writeUntilEnd(p[0]));
            Worker reader = new Worker("reader " + round, () -> readUntilEnd(p[1]));
            writer.start();
            reader.start();
            pause(round);
            int which = round % 3; // 0 the reader's, 1 the writer's, 2 both
            if (which != 1) {
                p[1].close(e);
            }
            if (which != 0) {
                p[0].close(e);
            }
            reader.finish();
            writer.finish();
            if (which != 1) {
                checkClosed(p[1], "round " + round + " reader's channel");
            }
            if (which != 0) {
                checkClosed(p[0], "round " + round + " writer's channel");
            }
            p[0].close(e);
            p[1].close(e);
        }
        eq(0, server.close(e), "close server " + e);
    }

    /** Blocking reads with nothing to read: the close from another thread makes them return. */
    static void closeBlockedReader(int rounds) throws Exception {
        TroxServer server = TestKit.bind(true, true, null);
        TroxError e = new TroxError();
        for (int round = 0; round < rounds; ++round) {
            TroxChannel[] p = blockingPair(server);
            TroxChannel blocked = p[round % 2];
            Worker reader = new Worker("blocked reader " + round, () -> readUntilEnd(blocked));
            reader.start();
            LockSupport.parkNanos(20_000_000L); // in the read, most likely
            eq(0, blocked.close(e), "close under a blocked read " + e);
            reader.finish();
            checkClosed(blocked, "round " + round);
            p[0].close(e);
            p[1].close(e);
        }
        eq(0, server.close(e), "close server " + e);
    }

    /**
     * An accepting thread, a client now and then, and the server closed at a varying moment. In
     * locking mode 0 no two threads connect and accept at once (the record lists have no lock
     * then): the clients of a non-blocking server connect first, a blocking server gets none.
     */
    static void closeUnderAccept(boolean blocking, int mode, int rounds) throws Exception {
        for (int round = 0; round < rounds; ++round) {
            TroxServer server = TestKit.bind(blocking, blocking, null);
            TroxChannel client = null;
            if (!blocking && round % 2 == 1) {
                client = TestKit.connect(server.portNumber(), false, null);
            }
            List<TroxChannel> accepted = new ArrayList<>();
            Worker acceptor = new Worker("acceptor " + round, () -> {
                for (;;) {
                    TroxError ae = TroxEdgeTest.untouched();
                    TroxChannel c = server.accept(new TroxAcceptOptions(), ae);
                    if (c != null) {
                        synchronized (accepted) {
                            accepted.add(c);
                        }
                    } else if (TroxEdgeTest.missing(ae, "troxAccept", "srvr")) {
                        return "stale";
                    } else if (blocking) {
                        return "error " + ae.errorId;
                    } else {
                        Thread.yield();
                    }
                }
            });
            acceptor.start();
            if (blocking && mode == 1 && round % 2 == 1) {
                client = TestKit.connect(server.portNumber(), true, null); // its handshake meets the accept's
            }
            pause(round);
            TroxError e = new TroxError();
            eq(0, server.close(e), "close server " + e);
            acceptor.finish();
            TroxEdgeTest.checkDeadServer(server, "closed server");
            if (client != null) {
                client.close(e);
            }
            for (TroxChannel c : accepted) {
                c.close(e);
            }
        }
    }

    /**
     * A reader loop that goes on while reads say "read again" (-11, -13, -14 or more to come): it
     * last saw a ping (-13), another thread closes its channel, and its next read ends the loop
     * with readRet -1 and the error.
     */
    static void readerLoopAfterPing(int rounds) throws Exception {
        TroxServer server = TestKit.bind(false, false, null);
        for (int round = 0; round < rounds; ++round) {
            TroxChannel[] p = TroxChannelTest.nonBlockingPair(server, null);
            TroxError e = new TroxError();
            check(p[1].ping(e) >= 0, "ping " + e);
            check(p[1].flush(e) >= 0, "flush " + e);
            TroxReadArgs args = new TroxReadArgs();
            TestKit.readPing(p[0], args, e);
            Worker closer = new Worker("closer " + round, () -> p[0].close(new TroxError()) == 0 ? "closed" : "refused");
            closer.start();
            closer.finish();
            eq("closed", closer.end, "the close");
            int reads = 0;
            TroxError re = TroxEdgeTest.untouched();
            for (;;) {
                ++reads;
                TroxBuffer b = p[0].read(args, re);
                check(b == null, "a message after the close");
                if (reads < 1000 && (args.readRet == -11 || args.readRet == -13 || args.readRet == -14 || args.readRet > 0)) {
                    continue;
                }
                break;
            }
            eq(1, reads, "round " + round + ": reads until the loop ended");
            eq(-1, args.readRet, "round " + round + ": readRet");
            TroxEdgeTest.checkMissing(re, "troxRead", "chnl", "round " + round);
            p[1].close(e);
        }
        server.close(new TroxError());
    }

    /** Two threads write or release one buffer at once: one of them does it, the other is refused. */
    static void oneBufferTwoThreads(int rounds) throws Exception {
        TroxServer server = TestKit.bind(false, false, null);
        TroxChannel[] p = TroxChannelTest.nonBlockingPair(server, null);
        CyclicBarrier start = new CyclicBarrier(2);
        for (int round = 0; round < rounds; ++round) {
            byte[] data = pattern(1 + round * 37 % 3000, round);
            TroxBuffer b = filled(p[0], data, false);
            boolean[] writes = {round % 3 != 2, round % 3 == 0}; // write+write, write+release, release+release
            int[] results = new int[2];
            Worker[] workers = new Worker[2];
            for (int i = 0; i < 2; ++i) {
                final int me = i;
                workers[i] = new Worker("buffer " + round + "/" + i, () -> {
                    start.await();
                    TroxError we = TroxEdgeTest.untouched();
                    results[me] = writes[me] ? p[0].write(b, 0, 0, new TroxWriteArgs(), we) : p[0].releaseBuffer(b, we);
                    return "done";
                });
                workers[i].start();
            }
            for (Worker w : workers) {
                w.finish();
            }
            int done = 0;
            boolean written = false;
            for (int i = 0; i < 2; ++i) {
                if (results[i] >= 0) {
                    ++done;
                    written |= writes[i];
                } else {
                    eq(-1, results[i], "round " + round + ": the refused one");
                }
            }
            eq(1, done, "round " + round + ": exactly one of the two " + Arrays.toString(results));
            if (written) {
                check(p[0].flush(new TroxError()) >= 0, "flush");
                check(Arrays.equals(data, TestKit.bytes(TestKit.readOne(p[1], new TroxReadArgs()))),
                        "round " + round + ": the message arrives whole");
            }
        }
        TroxError e = new TroxError();
        p[0].close(e);
        p[1].close(e);
        server.close(e);
    }

    /**
     * A blocking server's accept inside the handshake of a client that connected and says nothing: a close
     * from another thread ends it at once, with the server's shutdown error.
     */
    static void closeUnderSilentHandshake(boolean channelsBlocking) throws Exception {
        TroxServer server = TestKit.bind(true, channelsBlocking, null);
        try (java.net.Socket silent = new java.net.Socket("127.0.0.1", server.portNumber())) {
            check(silent.isConnected(), "the silent client connected");
            AtomicReference<String> text = new AtomicReference<>();
            Worker acceptor = new Worker("acceptor", () -> {
                TroxError ae = new TroxError();
                TroxChannel c = server.accept(new TroxAcceptOptions(), ae);
                text.set(ae.text);
                return c == null ? "error " + ae.errorId : "accepted";
            });
            acceptor.start();
            Thread.sleep(300); // the accept took the silent client and waits for its request
            TroxError e = new TroxError();
            long closed = System.nanoTime();
            eq(0, server.close(e), "close server " + e);
            acceptor.join(TestKit.LIMIT_MILLIS);
            long tookMs = (System.nanoTime() - closed) / 1000000;
            check(!acceptor.isAlive(), "the accept is still inside the handshake");
            acceptor.finish();
            eq("error -1", acceptor.end, "the accept's end");
            check(tookMs < 15000, "the accept returned " + tookMs + " ms after the close, not before half its 30 s limit");
            check(text.get() != null && text.get().endsWith("> lanxSrvrRcv() failed due to server shutdown."),
                    "the accept's error: " + text.get());
        }
    }

    static void run(String only, String name, TestKit.Case c) {
        if (name.contains(only)) {
            TestKit.run(name, c);
        }
    }

    /** Runs the cases whose names hold the first argument (all without one). */
    public static void main(String[] argv) {
        String only = argv.length > 0 ? argv[0] : "";
        for (int mode : new int[] {1, 0}) {
            TestKit.init(mode);
            String m = "mode " + mode + ": ";
            final int lockingMode = mode;
            // A blocking pair is made by a connect and an accept at once: locking mode 1 only.
            if (mode == 1) {
                run(only, m + "a blocked read returns when another thread closes its channel",
                        () -> closeBlockedReader(6));
                run(only, m + "blocking channels closed under a reader and a writer",
                        () -> closeUnderReaderAndWriter(true, 30));
            }
            run(only, m + "non-blocking channels closed under a reader and a writer",
                    () -> closeUnderReaderAndWriter(false, 45));
            run(only, m + "a blocking server closed under its accept", () -> closeUnderAccept(true, lockingMode, 20));
            run(only, m + "a non-blocking server closed under accepts",
                    () -> closeUnderAccept(false, lockingMode, 20));
            run(only, m + "closing a server ends an accept inside a silent client's handshake (blocking channels)",
                    () -> closeUnderSilentHandshake(true));
            run(only, m + "closing a server ends an accept inside a silent client's handshake (non-blocking channels)",
                    () -> closeUnderSilentHandshake(false));
            run(only, m + "one buffer written and released from two threads at once", () -> oneBufferTwoThreads(300));
            run(only, m + "a reader loop that last saw a ping ends at its channel's close", () -> readerLoopAfterPing(3));
            TestKit.uninit();
        }
        TestKit.finish();
    }
}
