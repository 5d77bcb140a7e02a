package com.orlekhalvane.trox.tests;

import static com.orlekhalvane.trox.tests.TestKit.check;
import static com.orlekhalvane.trox.tests.TestKit.eq;

import com.orlekhalvane.trox.transport.TroxAcceptOptions;
import com.orlekhalvane.trox.transport.TroxChannel;
import com.orlekhalvane.trox.transport.TroxError;
import com.orlekhalvane.trox.transport.TroxServer;
import com.orlekhalvane.trox.transport.TroxTransport;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.channels.ServerSocketChannel;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Channels opened in bursts (run in a network namespace of its own): 16 threads each connect and
 * close channels against one blocking acceptor (and connect to a server that is down), in locking modes 1 and 0, also with thousands of
 * other sockets in the socket table, and one thread makes non-blocking connects one after another.
 * No connect is sent again after a drop (the namespace's count of SYNs sent again stays), no
 * connect or accept waits out a limit, and the threads of mode 0 (each on its own channels) leave
 * the library whole.
 */
public final class TroxBurstTest {
    private TroxBurstTest() {}

    /** Half the handshake limit of 30 s: what no connect or accept may wait. */
    static final long SLOW_NANOS = 15_000_000_000L;

    /** SYNs this network namespace has sent again (TcpExt TCPSynRetrans of /proc/self/net/netstat). */
    static long synsSentAgain() throws java.io.IOException {
        List<String> lines = java.nio.file.Files.readAllLines(java.nio.file.Paths.get("/proc/self/net/netstat"));
        for (int i = 0; i + 1 < lines.size(); ++i) {
            String[] names = lines.get(i).split(" ");
            String[] values = lines.get(i + 1).split(" ");
            if (!names[0].equals("TcpExt:") || !values[0].equals("TcpExt:")) {
                continue;
            }
            for (int k = 1; k < names.length && k < values.length; ++k) {
                if (names[k].equals("TCPSynRetrans")) {
                    return Long.parseLong(values[k]);
                }
            }
        }
        throw new AssertionError("no TCPSynRetrans in /proc/self/net/netstat");
    }

    /** Connects and closes channels from 16 threads while one thread accepts and closes them. */
    static void burst(int mode, int perThread, boolean blocking) throws Exception {
        TestKit.init(mode);
        TroxServer server = TestKit.bind(blocking, blocking, null);
        int down = TestKit.freePort(); // a server that is down: its connects are refused
        long resentBefore = synsSentAgain();
        AtomicLong slowest = new AtomicLong();
        List<TroxCloseRaceTest.Worker> clients = new ArrayList<>();
        for (int t = 0; t < 16; ++t) {
            clients.add(new TroxCloseRaceTest.Worker("client " + t, () -> {
                for (int i = 0; i < perThread; ++i) {
                    long start = System.nanoTime();
                    TroxChannel c = TestKit.connect(server.portNumber(), blocking, null);
                    slowest.accumulateAndGet(System.nanoTime() - start, Math::max);
                    if (blocking) {
                        eq(TroxChannel.STATE_ACTIVE, c.state(), "a blocking connect's channel");
                    }
                    eq(0, c.close(new TroxError()), "close");
                    for (int j = 0; j < 3; ++j) {
                        TroxError e = new TroxError();
                        check(TroxTransport.troxConnect(TestKit.connectOptions(down, true), e) == null,
                                "a connect to a server that is down");
                        eq(-1, e.errorId, "its errorId");
                    }
                }
                return "done";
            }));
        }
        java.util.concurrent.atomic.AtomicInteger accepted = new java.util.concurrent.atomic.AtomicInteger();
        TroxCloseRaceTest.Worker acceptor = new TroxCloseRaceTest.Worker("acceptor", () -> {
            for (;;) {
                long start = System.nanoTime();
                TroxError e = new TroxError();
                TroxChannel c = server.accept(new TroxAcceptOptions(), e);
                if (c == null && !blocking && !TroxEdgeTest.missing(e, "troxAccept", "srvr")) {
                    Thread.yield(); // none waiting, or one that left at once
                    continue;
                }
                if (c == null) {
                    return "ended " + e.errorId;
                }
                // Clients are waiting until the last is accepted.
                if (accepted.get() < 16 * perThread - 1) {
                    slowest.accumulateAndGet(System.nanoTime() - start, Math::max);
                }
                accepted.incrementAndGet();
                c.close(new TroxError());
            }
        });
        acceptor.start();
        for (TroxCloseRaceTest.Worker w : clients) {
            w.start();
        }
        for (TroxCloseRaceTest.Worker w : clients) {
            w.finish();
        }
        // A client's connect may return before its accept has: the server is
        // closed once the last is accepted.
        long deadline = System.currentTimeMillis() + TestKit.LIMIT_MILLIS;
        while (blocking && accepted.get() < 16 * perThread && System.currentTimeMillis() < deadline) {
            Thread.sleep(1);
        }
        eq(0, server.close(new TroxError()), "close the server");
        acceptor.finish();
        if (blocking) {
            eq(16 * perThread, accepted.get(), "accepted");
        }
        check(slowest.get() < SLOW_NANOS, "the slowest connect or accept took " + slowest.get() / 1_000_000 + " ms");
        eq(resentBefore, synsSentAgain(), "SYNs sent again after a drop");
        TestKit.uninit();
    }

    /** One thread makes non-blocking connects one after another, then closes them. */
    static void nonBlockingConnects(int mode) throws Exception {
        TestKit.init(mode);
        TroxServer server = TestKit.bind(false, false, null);
        List<TroxChannel> channels = new ArrayList<>();
        long resentBefore = synsSentAgain();
        long slowest = 0;
        for (int i = 0; i < 60; ++i) {
            long start = System.nanoTime();
            channels.add(TestKit.connect(server.portNumber(), false, null));
            slowest = Math.max(slowest, System.nanoTime() - start);
        }
        for (TroxChannel c : channels) {
            eq(0, c.close(new TroxError()), "close");
        }
        eq(0, server.close(new TroxError()), "close the server");
        check(slowest < SLOW_NANOS, "the slowest connect took " + slowest / 1_000_000 + " ms");
        eq(resentBefore, synsSentAgain(), "SYNs sent again after a drop");
        TestKit.uninit();
    }

    /** Runs the cases whose names hold the first argument (all without one). */
    public static void main(String[] argv) throws Exception {
        String only = argv.length > 0 ? argv[0] : "";
        for (int mode : new int[] {1, 0}) {
            TroxCloseRaceTest.run(only, "mode " + mode + ": 16 threads connect and close against one acceptor",
                    () -> burst(mode, 10, true));
            TroxCloseRaceTest.run(only, "mode " + mode + ": the same with non-blocking channels",
                    () -> burst(mode, 40, false));
            TroxCloseRaceTest.run(only, "mode " + mode + ": non-blocking connects one after another",
                    () -> nonBlockingConnects(mode));
        }
        // Thousands of other sockets in the table.
        List<ServerSocketChannel> others = new ArrayList<>();
        try {
            for (int i = 0; i < 4000; ++i) {
                ServerSocketChannel s = ServerSocketChannel.open();
                s.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
                others.add(s);
            }
            for (int mode : new int[] {1, 0}) {
                TroxCloseRaceTest.run(only, "mode " + mode + ": the same with 4000 other sockets", () -> burst(mode, 10, true));
            }
        } finally {
            for (ServerSocketChannel s : others) {
                s.close();
            }
        }
        TestKit.finish();
    }
}
