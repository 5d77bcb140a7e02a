package com.orlekhalvane.trox.tests;

import static com.orlekhalvane.trox.tests.TestKit.check;
import static com.orlekhalvane.trox.tests.TestKit.eq;

import com.orlekhalvane.trox.transport.TroxAcceptOptions;
import com.orlekhalvane.trox.transport.TroxChannel;
import com.orlekhalvane.trox.transport.TroxError;
import com.orlekhalvane.trox.transport.TroxReadArgs;
import com.orlekhalvane.trox.transport.TroxServer;
import com.orlekhalvane.trox.transport.TroxTransport;
import java.util.ArrayList;
import java.util.List;

/**
 * The last uninitialise from one thread while other threads are inside calls: readers, writers
 * and a blocked accept on channels and servers of the library, at varying moments, round after
 * round. Every thread returns with an error or null, later calls on the old objects are refused,
 * and the library initialises again for the next round.
 */
public final class TroxUninitRaceTest {
    private TroxUninitRaceTest() {}

    /** Accepts until the accept fails; every accepted channel is closed. */
    static String acceptUntilEnd(TroxServer server) {
        for (;;) {
            TroxError e = new TroxError();
            TroxChannel c = server.accept(new TroxAcceptOptions(), e);
            if (c == null) {
                return "error " + e.errorId;
            }
            c.close(new TroxError());
        }
    }

    static void uninitUnderCalls(int mode, int rounds) throws Exception {
        for (int round = 0; round < rounds; ++round) {
            TestKit.init(mode);
            TroxServer server = TestKit.bind(true, true, null);
            TroxServer idle = TestKit.bind(true, true, null);
            List<TroxChannel[]> pairs = new ArrayList<>();
            List<TroxCloseRaceTest.Worker> workers = new ArrayList<>();
            for (int i = 0; i < 3; ++i) {
                TroxChannel[] p = TroxCloseRaceTest.blockingPair(server);
                pairs.add(p);
                workers.add(new TroxCloseRaceTest.Worker("writer " + round + "/" + i,
                        () -> TroxCloseRaceTest.writeUntilEnd(p[0])));
                workers.add(new TroxCloseRaceTest.Worker("reader " + round + "/" + i,
                        () -> TroxCloseRaceTest.readUntilEnd(p[1])));
            }
            workers.add(new TroxCloseRaceTest.Worker("acceptor " + round, () -> acceptUntilEnd(idle)));
            for (TroxCloseRaceTest.Worker w : workers) {
                w.start();
            }
            TroxCloseRaceTest.pause(round);
            eq(0, TroxTransport.troxUninitialize(), "round " + round + ": the last uninitialise");
            for (TroxCloseRaceTest.Worker w : workers) {
                w.finish();
            }
            for (TroxChannel[] p : pairs) {
                for (TroxChannel c : p) {
                    TroxError e = new TroxError();
                    TroxReadArgs args = new TroxReadArgs();
                    check(c.read(args, e) == null, "round " + round + ": a read after the uninitialise");
                    eq(-1, c.close(e), "round " + round + ": a close after the uninitialise");
                }
            }
            TroxError e = new TroxError();
            check(idle.accept(new TroxAcceptOptions(), e) == null, "round " + round + ": accept after it");
            eq(-1, server.close(e), "round " + round + ": a server close after it");
        }
    }

    /** Waits until the thread is inside the named native method of the library. */
    static void waitInsideNative(Thread thread, String method) throws InterruptedException {
        long deadline = System.currentTimeMillis() + TestKit.LIMIT_MILLIS;
        for (;;) {
            for (StackTraceElement frame : thread.getStackTrace()) {
                if (frame.isNativeMethod() && frame.getMethodName().equals(method)) {
                    return;
                }
            }
            check(thread.isAlive() && System.currentTimeMillis() < deadline, thread.getName() + " never entered " + method);
            Thread.sleep(1);
        }
    }

    /**
     * The last uninitialise while another thread is inside a blocking connect that has no record yet (to a peer
     * that never answers the handshake, or to a listener whose accept queue is full), then an initialise: it
     * returns at once, the connect ends with an error, and the new library works beside the old call.
     */
    static void uninitUnderBlockedConnect(int mode, boolean fullQueue) throws Exception {
        TestKit.init(mode);
        try (java.net.ServerSocket peer = new java.net.ServerSocket(0, 1, java.net.InetAddress.getLoopbackAddress())) {
            List<java.net.Socket> fillers = new ArrayList<>();
            try {
                if (fullQueue) {
                    // Connections nobody accepts until one no longer gets in.
                    for (int i = 0; i < 8; ++i) {
                        java.net.Socket f = new java.net.Socket();
                        fillers.add(f);
                        try {
                            f.connect(peer.getLocalSocketAddress(), 200);
                        } catch (java.io.IOException full) {
                            break;
                        }
                    }
                }
                final int port = peer.getLocalPort();
                final TroxError connectError = new TroxError();
                final TroxChannel[] got = new TroxChannel[1];
                Thread connector = new Thread(() -> {
                    got[0] = TroxTransport.troxConnect(TestKit.connectOptions(port, true), connectError);
                }, "connector");
                connector.setDaemon(true);
                connector.start();
                // Inside the library's connect before the uninitialise: a
                // connect that a busy machine started only after the
                // initialise that follows it would wait out its limit in the
                // new library, rightly.
                waitInsideNative(connector, "troxConnect");
                Thread.sleep(300); // the connect waits on the silent peer
                long start = System.nanoTime();
                TestKit.uninit();
                TestKit.init(mode);
                long tookMs = (System.nanoTime() - start) / 1000000;
                check(tookMs < 15000, "the last uninitialise and an initialise took " + tookMs + " ms, not half the 30 s limit");
                connector.join(15000);
                check(!connector.isAlive(), "the connect is still blocked");
                check(got[0] == null, "the woken connect gave a channel");
                check(connectError.errorId != 0, "the woken connect's error: " + connectError);
                TroxServer server = TestKit.bind(false, false, null);
                TroxChannel[] pair = TroxChannelTest.nonBlockingPair(server, null);
                TroxChannelTest.exchange(pair[0], pair[1], 64);
                TroxError e = new TroxError();
                eq(0, pair[0].close(e), "close client");
                eq(0, pair[1].close(e), "close accepted");
                eq(0, server.close(e), "close server");
            } finally {
                for (java.net.Socket f : fillers) {
                    f.close();
                }
            }
        }
        TestKit.uninit();
    }

    /** A peer that accepts every connection and never says anything; the sockets are kept in held. */
    static void startSilentPeer(java.net.ServerSocket silent, List<java.net.Socket> held) {
        Thread peer = new Thread(() -> {
            try {
                for (;;) {
                    held.add(silent.accept());
                }
            } catch (java.io.IOException closed) {
                // the test is over
            }
        }, "silent peer");
        peer.setDaemon(true);
        peer.start();
    }

    /** A blocking tunnelled connect (connection type 2) to the loopback port. */
    static TroxChannel tunnelledConnect(int port, TroxError error) {
        com.orlekhalvane.trox.transport.TroxConnectOptions o = TestKit.connectOptions(port, true);
        o.connectionType = 2;
        o.objectName = "/tunnel";
        return TroxTransport.troxConnect(o, error);
    }

    /**
     * The last uninitialise while a blocking tunnelled connect waits on a peer that never answers the tunnel's
     * request: the connect is woken as a plain one is and ends with an error within a second or so, not at its
     * handshake limit.
     */
    static void uninitUnderTunnelledConnect(int mode) throws Exception {
        TestKit.init(mode);
        List<java.net.Socket> held = java.util.Collections.synchronizedList(new ArrayList<>());
        try (java.net.ServerSocket silent = new java.net.ServerSocket(0, 8, java.net.InetAddress.getLoopbackAddress())) {
            startSilentPeer(silent, held);
            final TroxError connectError = new TroxError();
            final TroxChannel[] got = new TroxChannel[1];
            Thread connector = new Thread(() -> {
                got[0] = tunnelledConnect(silent.getLocalPort(), connectError);
            }, "tunnelled connector");
            connector.setDaemon(true);
            connector.start();
            waitInsideNative(connector, "troxConnect");
            Thread.sleep(300); // the connect waits on the silent peer
            long start = System.nanoTime();
            TestKit.uninit();
            connector.join(15000);
            long tookMs = (System.nanoTime() - start) / 1000000;
            check(!connector.isAlive(), "the tunnelled connect is still blocked " + tookMs + " ms after the uninitialise");
            check(tookMs < 15000, "the tunnelled connect ended " + tookMs + " ms after the uninitialise, not half its 30 s limit");
            check(got[0] == null, "the woken tunnelled connect gave a channel");
            check(connectError.errorId != 0, "the woken tunnelled connect's error: " + connectError);
            check(connectError.text != null && connectError.text.contains("Session Shutdown"),
                    "the woken tunnelled connect's text: " + connectError.text);
        } finally {
            synchronized (held) {
                for (java.net.Socket s : held) {
                    s.close();
                }
            }
        }
    }

    /**
     * The last uninitialise while a blocking tunnelled connect waits on a peer that never answers (a call of the
     * ending generation still inside when the uninitialise comes), then an initialise: the old generation's
     * server, which no call held, is closed by the uninitialise, so the new generation binds its port again, and
     * a client of the new generation's server is served.
     */
    static void uninitUnderLingeringCall(int mode) throws Exception {
        TestKit.init(mode);
        TroxServer old = TestKit.bind(false, false, null);
        final int oldPort = old.portNumber();
        List<java.net.Socket> held = java.util.Collections.synchronizedList(new ArrayList<>());
        java.net.ServerSocket silent = new java.net.ServerSocket(0, 8, java.net.InetAddress.getLoopbackAddress());
        try {
            startSilentPeer(silent, held);
            final TroxError connectError = new TroxError();
            Thread connector = new Thread(() -> {
                check(tunnelledConnect(silent.getLocalPort(), connectError) == null,
                        "a connect to a silent peer gave a channel");
            }, "tunnelled connector");
            connector.setDaemon(true);
            connector.start();
            waitInsideNative(connector, "troxConnect");
            Thread.sleep(300); // the connect waits on the silent peer
            TestKit.uninit();
            TestKit.init(mode);
            TroxError e = new TroxError();
            TroxServer again = TroxTransport.troxBind(TestKit.bindOptions(oldPort), e);
            check(again != null, "the old generation's port is still taken: " + e);
            if (again != null) {
                TroxChannel client = TestKit.connect(oldPort, false, null);
                try (java.nio.channels.Selector selector = java.nio.channels.Selector.open()) {
                    List<TroxChannel> accepted = TestKit.handshake(selector, again, 1, client);
                    eq(1, accepted.size(), "the new generation's server serves its client");
                    eq(0, accepted.get(0).close(e), "close accepted");
                }
                eq(0, client.close(e), "close client");
                eq(0, again.close(e), "close server");
            }
            // The silent peer goes away: the old call ends and lets go of the old generation.
            silent.close();
            synchronized (held) {
                for (java.net.Socket s : held) {
                    s.close();
                }
            }
            connector.join(TestKit.LIMIT_MILLIS);
            check(!connector.isAlive(), "the tunnelled connect is still inside after its peer left");
        } finally {
            silent.close();
        }
        TestKit.uninit();
    }

    /** One blocking connect of a test: the channel or null, its error filled. */
    interface Connector {
        TroxChannel connect(TroxError error) throws Exception;
    }

    static final int CONNECTS_PER_ROUND = 6;

    /**
     * Rounds of six blocking connects that cannot complete (to a peer that never answers), let go 0 to 200
     * microseconds before the last uninitialise (every other round up to 5 ms, so that some are let in on a busy
     * machine): every connect the gate let in is woken, however early in its steps, and returns without a
     * channel well within the limit it would otherwise wait out (a handshake's or a node's, left at its default
     * of about 30 s). Each round waits until one of its connects has started before it counts its lead, and
     * while no connect has been let in the rounds go on (up to ten times as many), their leads growing: a
     * busy machine may run none of a round's threads within a lead of milliseconds.
     */
    static void uninitJustAfterConnects(int mode, int rounds, Connector connector) throws Exception {
        java.util.Random random = new java.util.Random(7919L * mode + rounds);
        int letIn = 0;
        for (int round = 0; round < rounds || (letIn == 0 && round < 10 * rounds); ++round) {
            TestKit.init(mode);
            final java.util.concurrent.atomic.AtomicBoolean go = new java.util.concurrent.atomic.AtomicBoolean();
            final java.util.concurrent.atomic.AtomicInteger ready = new java.util.concurrent.atomic.AtomicInteger();
            final java.util.concurrent.atomic.AtomicInteger started = new java.util.concurrent.atomic.AtomicInteger();
            final TroxChannel[] got = new TroxChannel[CONNECTS_PER_ROUND];
            final TroxError[] errors = new TroxError[CONNECTS_PER_ROUND];
            Thread[] threads = new Thread[CONNECTS_PER_ROUND];
            for (int i = 0; i < CONNECTS_PER_ROUND; ++i) {
                final int k = i;
                errors[k] = new TroxError();
                threads[k] = new Thread(() -> {
                    ready.incrementAndGet();
                    while (!go.get()) {
                        Thread.onSpinWait();
                    }
                    started.incrementAndGet();
                    try {
                        got[k] = connector.connect(errors[k]);
                    } catch (Exception e) {
                        errors[k].text = "the test's connect threw " + e;
                        errors[k].errorId = 99;
                    }
                }, "connect " + round + "/" + k);
                threads[k].setDaemon(true);
                threads[k].start();
            }
            while (ready.get() < CONNECTS_PER_ROUND) {
                Thread.onSpinWait();
            }
            final int most = (round % 2 == 0 ? 200 : 5000) * (round < rounds ? 1 : 1 + round / rounds);
            final long leadNanos = random.nextInt(most + 1) * 1000L;
            go.set(true);
            while (started.get() == 0) {
                Thread.onSpinWait();
            }
            final long until = System.nanoTime() + leadNanos;
            while (System.nanoTime() < until) {
                Thread.onSpinWait();
            }
            eq(0, TroxTransport.troxUninitialize(), "round " + round + ": the last uninitialise");
            final long deadline = System.currentTimeMillis() + TestKit.LIMIT_MILLIS;
            for (int i = 0; i < CONNECTS_PER_ROUND; ++i) {
                threads[i].join(Math.max(1, deadline - System.currentTimeMillis()));
                check(!threads[i].isAlive(), "round " + round + " (" + leadNanos / 1000 + " us): connect " + i
                        + " still inside " + TestKit.LIMIT_MILLIS + " ms after the last uninitialise");
            }
            for (int i = 0; i < CONNECTS_PER_ROUND; ++i) {
                check(got[i] == null, "round " + round + ": connect " + i + " gave a channel");
                check(errors[i].errorId != 99, errors[i].text);
                if (errors[i].text == null || !errors[i].text.contains("not initialized")) {
                    ++letIn;
                }
            }
        }
        check(letIn > 0, "no connect was let in before the last uninitialise");
    }

    /** uninitJustAfterConnects with plain and tunnelled connects to a silent peer. */
    static void uninitJustAfterSocketConnects(int mode, boolean tunnelled) throws Exception {
        List<java.net.Socket> held = java.util.Collections.synchronizedList(new ArrayList<>());
        try (java.net.ServerSocket silent = new java.net.ServerSocket(0, 64, java.net.InetAddress.getLoopbackAddress())) {
            startSilentPeer(silent, held);
            final int port = silent.getLocalPort();
            uninitJustAfterConnects(mode, 12, error -> tunnelled ? tunnelledConnect(port, error)
                    : TroxTransport.troxConnect(TestKit.connectOptions(port, true), error));
        } finally {
            synchronized (held) {
                for (java.net.Socket s : held) {
                    s.close();
                }
            }
        }
    }

    public static void main(String[] argv) {
        TestKit.run("mode 1: the last uninitialise under readers, writers and a blocked accept",
                () -> uninitUnderCalls(1, 24));
        for (int mode : new int[] {0, 1}) {
            final int m = mode;
            TestKit.run("mode " + mode + ": initialise after the last uninitialise under a connect to a silent peer",
                    () -> uninitUnderBlockedConnect(m, false));
            TestKit.run("mode " + mode + ": initialise after the last uninitialise under a connect to a full queue",
                    () -> uninitUnderBlockedConnect(m, true));
            TestKit.run("mode " + mode + ": the last uninitialise wakes a tunnelled connect to a silent peer",
                    () -> uninitUnderTunnelledConnect(m));
            TestKit.run("mode " + mode + ": the last uninitialise under a lingering call closes the records no call"
                    + " holds", () -> uninitUnderLingeringCall(m));
            TestKit.run("mode " + mode + ": the last uninitialise wakes plain connects let in just before it",
                    () -> uninitJustAfterSocketConnects(m, false));
            TestKit.run("mode " + mode + ": the last uninitialise wakes tunnelled connects let in just before it",
                    () -> uninitJustAfterSocketConnects(m, true));
        }
        TestKit.finish();
    }
}
