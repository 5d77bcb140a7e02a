package com.orlekhalvane.trox.tests;

import static com.orlekhalvane.trox.tests.TestKit.check;
import static com.orlekhalvane.trox.tests.TestKit.eq;

import com.orlekhalvane.trox.transport.TroxBuffer;
import com.orlekhalvane.trox.transport.TroxChannel;
import com.orlekhalvane.trox.transport.TroxChannelInfo;
import com.orlekhalvane.trox.transport.TroxConnectOptions;
import com.orlekhalvane.trox.transport.TroxError;
import com.orlekhalvane.trox.transport.TroxReadArgs;
import com.orlekhalvane.trox.transport.TroxInProgInfo;
import com.orlekhalvane.trox.transport.TroxTransport;
import com.orlekhalvane.trox.transport.TroxWriteArgs;
import java.nio.channels.Selector;
import java.util.ArrayList;
import java.util.List;
import java.util.function.BooleanSupplier;

/**
 * Multicast channels (connection type 4) through troxTroxJNI: two channels on one group over the
 * loopback interface find each other while their wake-ups are watched by an NIO selector, then
 * exchange messages of every size both ways and report their multicast counters.
 */
public final class TroxMCastTest {
    private TroxMCastTest() {}

    static TroxChannel connect(String group, int port, int unicast, int protocolType) {
        return connect(group, port, unicast, protocolType, false);
    }

    static TroxChannel connect(String group, int port, int unicast, int protocolType, boolean blocking) {
        return connect(group, port, unicast, protocolType, blocking, false);
    }

    /** lostPorts: a bind that lost its port throws PortTaken rather than failing the check. */
    static TroxChannel connect(String group, int port, int unicast, int protocolType, boolean blocking,
            boolean lostPorts) {
        TroxError error = new TroxError();
        TroxChannel c = TroxTransport.troxConnect(options(group, port, unicast, protocolType, blocking), error);
        if (c == null && lostPorts) {
            PortTaken lost = portTaken(error, unicast);
            if (lost != null) {
                throw lost;
            }
        }
        check(c != null, "troxConnect: " + error);
        if (!blocking) {
            eq(TroxChannel.STATE_INITIALIZING, c.state(), "a multicast channel waits for a peer");
        }
        return c;
    }

    static TroxConnectOptions options(String group, int port, int unicast, int protocolType, boolean blocking) {
        TroxConnectOptions o = new TroxConnectOptions();
        o.connectionType = 4;
        o.connectionInfo.unified.address = group;
        o.connectionInfo.unified.serviceName = Integer.toString(port);
        o.connectionInfo.unified.unicastServiceName = Integer.toString(unicast);
        o.connectionInfo.unified.interfaceName = "127.0.0.1";
        o.numInputBuffers = 16;
        o.majorVersion = 14;
        o.minorVersion = 1;
        o.protocolType = protocolType;
        o.blocking = blocking;
        return o;
    }

    /** How many tries a setup on fresh ports gets: each lost bind of it costs one. */
    static final int TRIES = 5;

    static final int EADDRINUSE = 98;

    /**
     * A connect's bind lost a port the test had found free: another socket took it meanwhile. The group
     * port (the bind on the group's network reports the address in use) or the unicast one.
     */
    static final class PortTaken extends RuntimeException {
        private static final long serialVersionUID = 1L;
        final boolean groupPort;

        PortTaken(boolean groupPort, String error) {
            super((groupPort ? "the group port" : "the unicast port") + " was taken: " + error);
            this.groupPort = groupPort;
        }
    }

    /**
     * Which port a failed connect lost, or null when its failure is another one. The failure to make the
     * unicast network carries no system error: taken as the lost port when that port is held now.
     */
    static PortTaken portTaken(TroxError error, int unicast) {
        String text = String.valueOf(error.text);
        if (error.sysError == EADDRINUSE && text.contains("failed to bind()")) {
            return new PortTaken(true, text);
        }
        try {
            if (text.contains("Unable to create NetMgr for PPPort") && TestKit.udpPortHeld(unicast)) {
                return new PortTaken(false, text);
            }
        } catch (java.io.IOException e) {
            throw new java.io.UncheckedIOException(e);
        }
        return null;
    }

    /**
     * The ports of one try of a setup, each free for UDP and TCP when chosen, and the channels opened on
     * them. A connect that lost its unicast port connects again on a fresh one (which the try keeps); a
     * lost group port throws PortTaken: every channel of the try shares it.
     */
    static final class Fresh {
        private final int[] ports;
        final List<TroxChannel> opened = java.util.Collections.synchronizedList(new ArrayList<>());

        Fresh(int count) throws java.io.IOException {
            ports = TestKit.freeUdpPorts(count);
        }

        synchronized int port(int i) {
            return ports[i];
        }

        /** A fresh port in place of port i, none of the others of the try (those not bound yet too). */
        synchronized void replace(int i) throws java.io.IOException {
            int[] again = TestKit.freeUdpPorts(ports.length + 1);
            for (int p : again) {
                if (java.util.Arrays.stream(ports).noneMatch(q -> q == p)) {
                    ports[i] = p;
                    return;
                }
            }
        }

        TroxChannel connect(String group, int groupPort, int unicastPort, int protocolType, boolean blocking)
                throws java.io.IOException {
            for (int attempt = 1;; ++attempt) {
                try {
                    TroxChannel c = TroxMCastTest.connect(group, port(groupPort), port(unicastPort), protocolType,
                            blocking, true);
                    opened.add(c);
                    return c;
                } catch (PortTaken lost) {
                    if (lost.groupPort) {
                        throw lost;
                    }
                    if (attempt == TRIES) {
                        throw new AssertionError("the unicast port was taken in each of " + TRIES + " tries", lost);
                    }
                    replace(unicastPort);
                }
            }
        }
    }

    interface FreshCase {
        void run(Fresh ports) throws Exception;
    }

    /**
     * Runs the body on count fresh ports; when one of its connects lost the group port, closes the
     * channels it opened (its connects on fresh ports come before any close of it) and runs it again on
     * others, up to TRIES times. Connects again on the same ports are the body's own: a lost bind there fails.
     */
    static void onFreshPorts(int count, FreshCase body) throws Exception {
        for (int attempt = 1;; ++attempt) {
            Fresh ports = new Fresh(count);
            try {
                body.run(ports);
                return;
            } catch (PortTaken lost) {
                synchronized (ports.opened) {
                    for (TroxChannel c : ports.opened) {
                        c.close(new TroxError());
                    }
                }
                if (attempt == TRIES) {
                    throw new AssertionError("a port was taken in each of " + TRIES + " tries", lost);
                }
            }
        }
    }

    static String group(int last) {
        long pid = ProcessHandle.current().pid();
        return "239." + ((pid >> 8) & 0xFF) + "." + (pid & 0xFF) + "." + last;
    }


    /** A subscriber as an application writes one: it reads what is there and keeps what it read. */
    static final class Sub {
        final TroxChannel c;
        final List<String> events = new ArrayList<>();
        int last = -1; // the last message number read
        String down; // the error that ended the channel

        Sub(TroxChannel c) {
            this.c = c;
        }

        /** A handshake step while connecting; then every read until none waits. */
        void pump() {
            TroxError error = new TroxError();
            if (c.state() == TroxChannel.STATE_INITIALIZING) {
                int rc = c.initChannel(new TroxInProgInfo(), error);
                check(rc >= 0, "troxInitChannel " + rc + " " + error);
                return;
            }
            TroxReadArgs args = new TroxReadArgs();
            while (down == null && c.state() == TroxChannel.STATE_ACTIVE) {
                TroxBuffer b = c.read(args, error);
                if (b != null) {
                    byte[] d = TestKit.bytes(b);
                    last = ((d[0] & 0xFF) << 24) | ((d[1] & 0xFF) << 16) | ((d[2] & 0xFF) << 8) | (d[3] & 0xFF);
                    events.add("m " + last);
                } else if (args.readRet == -61 || args.readRet == -62 || args.readRet == -63) {
                    events.add("loss");
                } else if (args.readRet == -11) {
                    return;
                } else if (args.readRet != -13 && args.readRet <= 0) {
                    down = args.readRet + " " + error.text;
                }
            }
        }

        /** Null, or what is wrong: a message out of order, or one missing without a loss read first. */
        String problem() {
            int prev = -1;
            boolean loss = false;
            for (String e : events) {
                if (e.equals("loss")) {
                    loss = true;
                    continue;
                }
                int n = Integer.parseInt(e.substring(2));
                if (prev >= 0 && n <= prev) {
                    return "m " + n + " after m " + prev;
                }
                if (prev >= 0 && n != prev + 1 && !loss) {
                    return "m " + (prev + 1) + " to " + (n - 1) + " missing without a loss";
                }
                prev = n;
                loss = false;
            }
            return null;
        }
    }

    /** Writes message number seq (four bytes, big-endian, then filler) and flushes; never reads. */
    static void publish(TroxChannel w, int seq) {
        byte[] m = TestKit.pattern(64, seq);
        m[0] = (byte) (seq >>> 24);
        m[1] = (byte) (seq >>> 16);
        m[2] = (byte) (seq >>> 8);
        m[3] = (byte) seq;
        TroxError error = new TroxError();
        eq(0, w.write(TestKit.filled(w, m, false), 0, 0, new TroxWriteArgs(), error), "write " + error);
        eq(0, w.flush(error), "flush " + error);
    }

    /** Pumps the subscribers (and handshake steps of the writer while it connects) until done. */
    static void drive(BooleanSupplier done, TroxChannel writer, Sub... subs) throws InterruptedException {
        long deadline = System.currentTimeMillis() + 3 * TestKit.LIMIT_MILLIS;
        while (!done.getAsBoolean()) {
            StringBuilder where = new StringBuilder();
            for (Sub s : subs) {
                where.append(" state ").append(s.c.state()).append(" last ").append(s.last);
            }
            check(System.currentTimeMillis() < deadline, "gave up waiting:" + where);
            if (writer != null && writer.state() == TroxChannel.STATE_INITIALIZING) {
                TroxError error = new TroxError();
                check(writer.initChannel(new TroxInProgInfo(), error) >= 0, "writer's troxInitChannel " + error);
            }
            for (Sub s : subs) {
                s.pump();
                check(s.down == null, "a subscriber's channel ended: " + s.down);
            }
            Thread.sleep(2);
        }
    }

    /** How many messages numbered from first on the subscriber read. */
    static int readSince(Sub s, int first) {
        int n = 0;
        for (String e : s.events) {
            if (!e.equals("loss") && Integer.parseInt(e.substring(2)) >= first) {
                ++n;
            }
        }
        return n;
    }

    /**
     * Writes a message numbered from seq on between passes over the subscribers (the writer never
     * reads) until each read count of them, then passes over them until each read the last message
     * written; every subscriber's messages are in order, any missing one after a loss it read. The
     * next number. A writer closed while a message of it is still on its way drops that message with
     * no later packet of its run to tell of it, and a later run on its ports starts a stream of its
     * own: no subscriber could report it.
     */
    static int publishAll(TroxChannel w, int seq, int count, Sub... subs) throws InterruptedException {
        final int first = seq;
        final int[] next = {seq};
        drive(() -> {
            publish(w, next[0]++);
            for (Sub s : subs) {
                if (readSince(s, first) < count) {
                    return false;
                }
            }
            return true;
        }, null, subs);
        final int last = next[0] - 1;
        drive(() -> {
            for (Sub s : subs) {
                if (s.last < last) {
                    return false;
                }
            }
            return true;
        }, null, subs);
        for (Sub s : subs) {
            eq(null, s.problem(), "a subscriber's messages");
        }
        return next[0];
    }

    static boolean active(TroxChannel c) {
        return c.state() == TroxChannel.STATE_ACTIVE;
    }

    public static void main(String[] argv) {
        TestKit.init();

        TestKit.run("a connect that lost a port to another socket is told apart from its other failures", () -> {
            // The port held by a socket of the test: 0 the group port, 1 the unicast one, -1 none (the
            // connect fails on an interface name the host has not).
            for (int held : new int[] {0, 1, -1}) {
                int[] p = TestKit.freeUdpPorts(2);
                java.net.DatagramSocket holder = held < 0 ? null : new java.net.DatagramSocket(p[held]);
                try {
                    TroxConnectOptions o = options(group(92), p[0], p[1], 0, false);
                    if (held < 0) {
                        o.connectionInfo.unified.interfaceName = "no-such-interface";
                    }
                    TroxError error = new TroxError();
                    check(TroxTransport.troxConnect(o, error) == null, "held " + held + ": the connect fails");
                    PortTaken lost = portTaken(error, p[1]);
                    String told = lost == null ? "none" : lost.groupPort ? "group" : "unicast";
                    eq(held < 0 ? "none" : held == 0 ? "group" : "unicast", told, "held " + held + ": " + error);
                } finally {
                    if (holder != null) {
                        holder.close();
                    }
                }
            }
            // A connect on fresh ports whose unicast port is taken connects on another.
            Fresh ports = new Fresh(2);
            int taken = ports.port(1);
            java.net.DatagramSocket holder = new java.net.DatagramSocket(taken);
            try {
                TroxChannel c = ports.connect(group(92), 0, 1, 0, false);
                check(ports.port(1) != taken, "the unicast port is another one");
                eq(0, c.close(new TroxError()), "close");
            } finally {
                holder.close();
            }
        });

        TestKit.run("two multicast channels meet on a selector and exchange messages", () -> onFreshPorts(3, ports -> {
            String group = group(77);
            TroxChannel a = ports.connect(group, 0, 1, 0, false);
            TroxChannel b = ports.connect(group, 0, 2, 0, false);
            try (Selector selector = Selector.open()) {
                TestKit.handshake(selector, null, 0, a, b);
            }
            eq(TroxChannel.STATE_ACTIVE, a.state(), "active once the peer joined");
            eq(TroxChannel.STATE_ACTIVE, b.state(), "active once the peer joined");
            for (int length : new int[] {1, 100, 2985, 2986, 2987, 5000, 200000}) {
                TroxChannelTest.exchange(a, b, length);
                TroxChannelTest.exchange(b, a, length);
            }
            TroxError error = new TroxError();
            TroxChannelInfo info = new TroxChannelInfo();
            eq(0, a.info(info, error), "troxGetChannelInfo " + error);
            eq(2985, info.maxFragmentSize, "maxFragmentSize");
            eq(200000, info.maxOutputBuffers, "maxOutputBuffers");
            check(info.multicastStats != null, "multicastStats");
            check(info.multicastStats.mcastSent > 0, "mcastSent " + info.multicastStats.mcastSent);
            check(info.multicastStats.mcastRcvd > 0, "mcastRcvd " + info.multicastStats.mcastRcvd);
            eq(0, info.multicastStats.gapsDetected, "gapsDetected");
            eq(-1, a.ioctl(11, null, error), "ioctl code 11");
            eq(0, a.close(error), "close " + error);
            eq(0, b.close(error), "close " + error);
        }));

        TestKit.run("a read blocked on a multicast channel returns its error before the close does", () -> {
            for (int r = 0; r < 3; ++r) {
                final int round = r;
                onFreshPorts(3, ports -> {
                    // A blocking connect returns once it has met a node: the other
                    // channel, non-blocking, takes its handshake steps meanwhile.
                    String group = group(78 + round);
                    java.util.concurrent.atomic.AtomicReference<TroxChannel> blockingOne =
                            new java.util.concurrent.atomic.AtomicReference<>();
                    java.util.concurrent.atomic.AtomicReference<Throwable> connectorFailed =
                            new java.util.concurrent.atomic.AtomicReference<>();
                    Thread connector = new Thread(() -> {
                        try {
                            blockingOne.set(ports.connect(group, 0, 1, 0, true));
                        } catch (Throwable e) {
                            connectorFailed.set(e);
                        }
                    });
                    connector.start();
                    TroxChannel b;
                    try {
                        b = ports.connect(group, 0, 2, 0, false);
                        try (Selector selector = Selector.open()) {
                            TestKit.handshake(selector, null, 0, b);
                        }
                    } catch (PortTaken | AssertionError failed) {
                        // The group port lost by one connect is lost by the other too; a blocking connect
                        // that lost it leaves the other nobody to meet.
                        connector.join(TestKit.LIMIT_MILLIS);
                        if (connectorFailed.get() instanceof PortTaken) {
                            throw (PortTaken) connectorFailed.get();
                        }
                        throw failed;
                    }
                    connector.join(TestKit.LIMIT_MILLIS);
                    TroxChannel a = blockingOne.get();
                    check(a != null && a.state() == TroxChannel.STATE_ACTIVE, "the blocking connect " + connectorFailed.get());
                    if (round == 1) {
                        TroxChannelTest.exchange(b, a, 100); // the channel has read before
                    }
                    TroxReadArgs args = new TroxReadArgs();
                    TroxError readError = new TroxError();
                    long[] returned = {0};
                    TroxCloseRaceTest.Worker reader = new TroxCloseRaceTest.Worker("multicast reader " + round, () -> {
                        // Joins and heartbeats the peers send meanwhile are read as "read again".
                        TroxBuffer got;
                        do {
                            got = a.read(args, readError);
                        } while (got == null && (args.readRet == -13 || args.readRet == -11));
                        returned[0] = System.nanoTime();
                        return got == null ? "null" : "a message";
                    });
                    reader.start();
                    Thread.sleep(50); // in its wait, most likely
                    if (round < 2) {
                        eq(0, a.close(new TroxError()), "close under the blocked read");
                        long closed = System.nanoTime();
                        check(returned[0] != 0 && returned[0] <= closed, "round " + round + ": the read returned first");
                        reader.finish();
                        eq("null", reader.end, "round " + round + ": no message");
                        check(args.readRet < 0 && args.readRet != -11 && args.readRet != -13 && args.readRet != -14,
                                "round " + round + ": readRet " + args.readRet);
                        check(readError.text.contains("troxRead"), "round " + round + ": the error's text " + readError);
                        eq(0, b.close(new TroxError()), "close the other");
                    } else {
                        // The last uninitialise wakes it as the close does.
                        eq(0, TroxTransport.troxUninitialize(), "the last uninitialise under the blocked read");
                        reader.finish();
                        eq("null", reader.end, "no message after the uninitialise");
                        TestKit.init();
                    }
                });
            }
        });

        TestKit.run("a publisher that only writes, subscribers before and after it, restarts on the same ports",
                () -> onFreshPorts(4, ports -> {
            String group = group(90);
            Sub s1 = new Sub(ports.connect(group, 0, 2, 1, false));
            TroxChannel w = ports.connect(group, 0, 1, 1, false);
            // Active through the first subscriber; from then on it only writes and flushes.
            drive(() -> active(w), w, s1);
            Sub s2 = new Sub(ports.connect(group, 0, 3, 1, false));
            int port = ports.port(0);
            int uw = ports.port(1);
            int u1 = ports.port(2);
            drive(() -> active(s2.c), null, s1, s2);
            int seq = publishAll(w, 0, 200, s1, s2);
            eq(0, s1.events.indexOf("m 0"), "the first subscriber reads the first message first");
            check(!s1.events.contains("loss"), "the first subscriber loses nothing");
            // The writer restarts on its ports: the subscribers keep each other and meet the new one.
            eq(0, w.close(new TroxError()), "close the writer");
            TroxChannel w2 = connect(group, port, uw, 1);
            drive(() -> active(w2), w2, s1, s2);
            seq = publishAll(w2, seq, 100, s1, s2);
            // A subscriber restarts on its port at once.
            eq(0, s1.c.close(new TroxError()), "close a subscriber");
            Sub s1b = new Sub(connect(group, port, u1, 1));
            drive(() -> active(s1b.c), null, s1b, s2);
            seq = publishAll(w2, seq, 100, s1b, s2);
            eq(0, w2.close(new TroxError()), "close");
            eq(0, s1b.c.close(new TroxError()), "close");
            eq(0, s2.c.close(new TroxError()), "close");
        }));

        TestKit.run("a subscriber whose only writer went sees its channel shut, then meets the writer again on its port",
                () -> onFreshPorts(3, ports -> {
            String group = group(91);
            Sub s = new Sub(ports.connect(group, 0, 2, 1, false));
            TroxChannel w = ports.connect(group, 0, 1, 1, false);
            int port = ports.port(0);
            int uw = ports.port(1);
            int u1 = ports.port(2);
            drive(() -> active(w), w, s);
            int seq = publishAll(w, 0, 20, s);
            // The writer goes (closed: it sends no leave): its heartbeats stop, and the subscriber's
            // channel ends with its last node.
            eq(0, w.close(new TroxError()), "close the writer");
            long deadline = System.currentTimeMillis() + 3 * TestKit.LIMIT_MILLIS;
            while (s.down == null) {
                check(System.currentTimeMillis() < deadline, "the subscriber's channel did not end");
                s.pump();
                Thread.sleep(2);
            }
            check(s.down.startsWith("-1 ") && s.down.contains("All nodes on network are now unavailable"), s.down);
            // Shut: not active from Java, and every read reports the failure.
            check(s.c.state() != TroxChannel.STATE_ACTIVE, "state " + s.c.state() + " after " + s.down);
            for (int i = 0; i < 3; ++i) {
                TroxReadArgs args = new TroxReadArgs();
                args.readRet = 0;
                TroxError error = new TroxError();
                eq(null, s.c.read(args, error), "no message from a shut channel");
                eq(-1, args.readRet, "readRet of a read of a shut channel");
                check(error.text != null && error.text.contains("troxRead"), "the read's error " + error);
            }
            // The writer starts again on its ports and writes only; the application connects again
            // on its port.
            TroxChannel w2 = connect(group, port, uw, 1);
            eq(0, s.c.close(new TroxError()), "close the shut channel");
            Sub again = new Sub(connect(group, port, u1, 1));
            final int[] next = {seq};
            drive(() -> {
                if (active(w2)) {
                    publish(w2, next[0]++);
                }
                return again.events.size() >= 20;
            }, w2, again);
            eq(null, again.problem(), "the messages after the reconnect");
            eq(0, w2.close(new TroxError()), "close");
            eq(0, again.c.close(new TroxError()), "close");
        }));

        TestKit.uninit();
        // Blocking connects on a group where no node answers, let in just before the last uninitialise: each is
        // woken and returns without a channel, well within its wait for a node. Each connect has ports no other
        // connect had: connects on one port would meet one another and return channels.
        for (int mode : new int[] {0, 1}) {
            final int m = mode;
            TestKit.run("mode " + mode + ": the last uninitialise wakes blocking multicast connects let in just before"
                    + " it", () -> {
                        final String lonely = group(91);
                        final java.util.Set<Integer> taken = java.util.concurrent.ConcurrentHashMap.newKeySet();
                        TroxUninitRaceTest.uninitJustAfterConnects(m, 6, error -> {
                            // A bind that lost its port connects again on others: a connect let in
                            // fails by the uninitialise alone.
                            for (int attempt = 1;; ++attempt) {
                                int[] ports;
                                do {
                                    ports = TestKit.freeUdpPorts(2);
                                } while (!taken.add(ports[0]) | !taken.add(ports[1]));
                                TroxConnectOptions o = new TroxConnectOptions();
                                o.connectionType = 4;
                                o.connectionInfo.unified.address = lonely;
                                o.connectionInfo.unified.serviceName = Integer.toString(ports[0]);
                                o.connectionInfo.unified.unicastServiceName = Integer.toString(ports[1]);
                                o.connectionInfo.unified.interfaceName = "127.0.0.1";
                                o.numInputBuffers = 16;
                                o.majorVersion = 14;
                                o.minorVersion = 1;
                                o.blocking = true;
                                TroxChannel c = TroxTransport.troxConnect(o, error);
                                if (c != null || attempt == TRIES || portTaken(error, ports[1]) == null) {
                                    return c;
                                }
                            }
                        });
                    });
        }
        TestKit.finish();
    }
}
