package com.orlekhalvane.trox.tests;

import static com.orlekhalvane.trox.tests.TestKit.check;
import static com.orlekhalvane.trox.tests.TestKit.eq;
import static com.orlekhalvane.trox.tests.TestKit.filled;
import static com.orlekhalvane.trox.tests.TestKit.pattern;

import com.orlekhalvane.trox.transport.TroxAcceptOptions;
import com.orlekhalvane.trox.transport.TroxBuffer;
import com.orlekhalvane.trox.transport.TroxChannel;
import com.orlekhalvane.trox.transport.TroxChannelInternal;
import com.orlekhalvane.trox.transport.TroxError;
import com.orlekhalvane.trox.transport.TroxReadArgs;
import com.orlekhalvane.trox.transport.TroxServer;
import com.orlekhalvane.trox.transport.TroxServerInternal;
import com.orlekhalvane.trox.transport.TroxTransport;
import com.orlekhalvane.trox.transport.TroxWriteArgs;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/**
 * The wake-up machinery seen from Java: the listener and server wake-up ports move on when taken,
 * 70 channels all wake their selectors, many waiting messages wake a selector once per read episode, a
 * flush to a channel of this process wakes its selector at once, initialise and uninitialise count, and the last
 * uninitialise leaves every handle stale. Runs in a JVM of its own, since the first initialise
 * fixes the listener port.
 */
public final class TroxWakeupTest {
    private TroxWakeupTest() {}

    /** A server socket on 127.0.0.1 at the port, or null when another program holds it. */
    static ServerSocket hold(int port) {
        try {
            ServerSocket s = new ServerSocket();
            s.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), port));
            return s;
        } catch (IOException e) {
            return null;
        }
    }

    static boolean free(int port) {
        ServerSocket s = hold(port);
        if (s == null) {
            return false;
        }
        try {
            s.close();
        } catch (IOException e) {
            return false;
        }
        return true;
    }

    /** Writes and flushes message number seq: 100 bytes of a pattern seeded with it, the number first. */
    static void send(TroxChannel channel, int seq) {
        TroxError e = new TroxError();
        byte[] data = pattern(100, seq);
        ByteBuffer.wrap(data).putInt(seq);
        check(channel.write(filled(channel, data, false), 0, 0, new TroxWriteArgs(), e) >= 0, "write " + e);
        check(channel.flush(e) >= 0, "flush " + e);
    }

    /** Reads until the channel has nothing more; every message must be the next one. Returns the count. */
    static int readAll(TroxChannel channel, int received, int sent) {
        TroxError e = new TroxError();
        TroxReadArgs args = new TroxReadArgs();
        for (;;) {
            TroxBuffer b = channel.read(args, e);
            if (b != null) {
                check(received < sent, "more messages than sent");
                byte[] want = pattern(100, received);
                ByteBuffer.wrap(want).putInt(received);
                check(Arrays.equals(want, TestKit.bytes(b)), "message " + received + " arrives unchanged, in order");
                ++received;
                continue;
            }
            if (args.readRet > 0) {
                continue;
            }
            check(args.readRet == -11 || args.readRet == -13, "troxRead " + args.readRet + " " + e);
            return received;
        }
    }

    /** The wake-up bytes waiting on a channel's Java-side socket, read here instead of by the next read. */
    static int wakeBytes(TroxChannelInternal channel) throws IOException {
        ByteBuffer b = ByteBuffer.allocate(4096);
        int total = 0;
        int n;
        while ((n = channel.scktChannel.read(b)) > 0) {
            for (int i = 0; i < n; ++i) {
                eq(1, b.get(i), "wake-up byte");
            }
            total += n;
            b.clear();
        }
        return total;
    }

    public static void main(String[] argv) throws Exception {
        ServerSocket listenerPort = hold(43210);
        ServerSocket serverPort = hold(43310);
        boolean exact = listenerPort != null && serverPort != null && free(43211) && free(43311);
        System.out.println(exact ? "wake-up ports 43210 and 43310 held by this test"
                : "wake-up ports held by another program: only checking the ports taken are candidates");
        TestKit.init();

        TestKit.run("the listener moves to 43211 and a server's wake-up port to 43311 when taken", () -> {
            TroxServer server = TestKit.bind(false, false, null);
            TroxChannel[] pair = TroxChannelTest.nonBlockingPair(server, null);
            int listener = ((InetSocketAddress) ((TroxChannelInternal) pair[0]).scktChannel.getRemoteAddress())
                    .getPort();
            int wake = ((InetSocketAddress) ((TroxServerInternal) server).srvrScktChannel.getLocalAddress())
                    .getPort();
            if (exact) {
                // Another program (a server given a port by the kernel) may
                // take the next port between the check above and the bind: a
                // port past it is right only while that one is still held.
                check(listener == 43211 || (listener > 43211 && !free(43211)),
                        "listener port " + listener + ", with 43211 free");
                check(wake == 43311 || (wake > 43311 && !free(43311)),
                        "server wake-up port " + wake + ", with 43311 free");
            } else {
                // The other program may have let its port go since: the first
                // candidate is right then too.
                check(listener >= 43210 && wake >= 43310, "ports taken: " + listener + ", " + wake);
            }
            TroxError e = new TroxError();
            pair[0].close(e);
            pair[1].close(e);
            server.close(e);
        });
        if (listenerPort != null) {
            listenerPort.close();
        }
        if (serverPort != null) {
            serverPort.close();
        }

        TestKit.run("70 channels all wake their selectors", () -> {
            final int count = 70;
            TroxServer server = TestKit.bind(false, false, null);
            TroxChannel[] clients = new TroxChannel[count];
            for (int i = 0; i < count; ++i) {
                clients[i] = TestKit.connect(server.portNumber(), false, i);
            }
            List<TroxChannel> accepted;
            try (Selector selector = Selector.open()) {
                accepted = TestKit.handshake(selector, server, count, clients);
            }
            eq(count, accepted.size(), "accepted channels");
            TroxError e = new TroxError();
            for (TroxChannel a : accepted) {
                byte[] data = pattern(40, a.socketId());
                check(a.write(filled(a, data, false), 0, 0, new TroxWriteArgs(), e) >= 0, "write " + e);
                check(a.flush(e) >= 0, "flush " + e);
            }
            Set<TroxChannel> woken = new HashSet<>();
            try (Selector selector = Selector.open()) {
                for (TroxChannel c : clients) {
                    c.selectableChannel().register(selector, SelectionKey.OP_READ, c);
                }
                long deadline = System.currentTimeMillis() + TestKit.LIMIT_MILLIS;
                while (woken.size() < count) {
                    check(System.currentTimeMillis() < deadline, "only " + woken.size() + " of " + count + " woke");
                    selector.select(100);
                    for (SelectionKey key : selector.selectedKeys()) {
                        TroxChannel c = (TroxChannel) key.attachment();
                        TroxReadArgs args = new TroxReadArgs();
                        TroxBuffer b = c.read(args, e);
                        if (b != null) {
                            eq(40, b.length(), "message length");
                            woken.add(c);
                            key.cancel();
                        }
                    }
                    selector.selectedKeys().clear();
                }
            }
            for (int i = 0; i < count; ++i) {
                eq(Integer.valueOf(i), clients[i].userSpecObject(), "userSpecObject of client " + i);
                eq(0, clients[i].close(e), "close client");
                eq(0, accepted.get(i).close(e), "close accepted");
            }
            eq(0, server.close(e), "close server");
        });

        TestKit.run("many messages waiting wake the selector once per read episode and all arrive", () -> {
            TroxServer server = TestKit.bind(false, false, null);
            TroxChannel[] pair = TroxChannelTest.nonBlockingPair(server, null);
            TroxChannel writer = pair[1];
            TroxChannel reader = pair[0];
            TroxChannelInternal internal = (TroxChannelInternal) reader;
            TroxError e = new TroxError();
            int sent = 0;
            int received = 0;
            try (Selector selector = Selector.open()) {
                TestKit.register(selector, reader);
                for (int episode = 0; episode < 4; ++episode) {
                    for (int i = 0; i < 200; ++i) {
                        send(writer, sent++);
                    }
                    // The notifier makes many passes while the socket is
                    // readable: one byte all the same.
                    Thread.sleep(100);
                    eq(1, selector.select(TestKit.LIMIT_MILLIS), "selector woken, episode " + episode);
                    selector.selectedKeys().clear();
                    eq(1, wakeBytes(internal), "wake-up bytes of episode " + episode);
                    received = readAll(reader, received, sent);
                    // A busy machine may deliver the burst in parts: what
                    // came after the read woke the reader again.
                    while (received < sent) {
                        eq(1, selector.select(TestKit.LIMIT_MILLIS), "selector woken again, episode " + episode
                                + ", " + received + " of " + sent);
                        selector.selectedKeys().clear();
                        check(wakeBytes(internal) >= 1, "a wake-up byte, episode " + episode);
                        received = readAll(reader, received, sent);
                    }
                    // The burst is more than one read takes from the socket:
                    // each read re-arms it while the rest still waits there,
                    // so a notifier pass that came while the reader read may
                    // have woken it once more. That wake-up finds nothing, and
                    // the read that says so re-arms an empty socket: from then
                    // on the selector is quiet until more arrives.
                    if (selector.select(200) != 0) {
                        selector.selectedKeys().clear();
                        check(wakeBytes(internal) >= 1, "a wake-up byte after episode " + episode);
                        eq(sent, readAll(reader, received, sent), "messages after a late wake-up, episode " + episode);
                    }
                    eq(0, selector.select(200), "selector after episode " + episode);
                    eq(0, wakeBytes(internal), "wake-up bytes after episode " + episode);
                }
                // Messages that arrive while the reader reads: every
                // episode ends with a read that re-arms, so none is left
                // without a wake-up.
                for (int round = 0; round < 50; ++round) {
                    for (int i = 0; i <= round % 7; ++i) {
                        send(writer, sent++);
                    }
                    long deadline = System.currentTimeMillis() + TestKit.LIMIT_MILLIS;
                    while (received < sent) {
                        check(System.currentTimeMillis() < deadline, "only " + received + " of " + sent);
                        if (selector.select(100) == 0) {
                            continue;
                        }
                        selector.selectedKeys().clear();
                        received = readAll(reader, received, sent);
                        if (round % 3 == 0 && received < sent) {
                            send(writer, sent++); // arrives after the read that re-armed
                        }
                    }
                }
            }
            eq(sent, received, "messages received");
            eq(0, reader.close(e), "close reader");
            eq(0, writer.close(e), "close writer");
            eq(0, server.close(e), "close server");
        });

        TestKit.run("a flush to a channel of this process wakes its selector before it returns", () -> {
            TroxServer server = TestKit.bind(false, false, null);
            TroxChannel[] pair = TroxChannelTest.nonBlockingPair(server, null);
            TroxError e = new TroxError();
            try (Selector client = Selector.open(); Selector accepted = Selector.open()) {
                TestKit.register(client, pair[0]);
                TestKit.register(accepted, pair[1]);
                Selector[] selectors = {client, accepted};
                int[] sent = {0, 0};
                int[] received = {0, 0};
                // One message each way in turn: each is sent at once (the
                // one before it on the connection has been answered).
                for (int round = 0; round < 200; ++round) {
                    int to = round % 2;
                    send(pair[1 - to], sent[to]++);
                    // No wait: the wake-up byte is there already.
                    eq(1, selectors[to].selectNow(), "selector ready at once, round " + round);
                    selectors[to].selectedKeys().clear();
                    received[to] = readAll(pair[to], received[to], sent[to]);
                    eq(sent[to], received[to], "messages of round " + round);
                    eq(0, selectors[to].selectNow(), "selector after the read, round " + round);
                }
                // Read to the end and re-armed: quiet, with no byte left over
                // from the notifier.
                Thread.sleep(60);
                eq(0, client.selectNow(), "client selector at the end");
                eq(0, accepted.selectNow(), "accepted selector at the end");
            }
            eq(0, pair[0].close(e), "close client");
            eq(0, pair[1].close(e), "close accepted");
            eq(0, server.close(e), "close server");
        });

        TestKit.run("answered one at a time, every message still wakes its reader: between a read and the select, large, several, a ping, a close", () -> {
            TroxServer server = TestKit.bind(false, false, null);
            TroxChannel[] pair = TroxChannelTest.nonBlockingPair(server, null);
            TroxChannel a = pair[0];
            TroxChannel b = pair[1];
            TroxError e = new TroxError();
            try (Selector sa = Selector.open(); Selector sb = Selector.open()) {
                TestKit.register(sa, a);
                TestKit.register(sb, b);
                int[] sent = {0, 0};
                int[] received = {0, 0};
                // Requests and answers: after the first few the sockets are
                // left to the writes of the other channel.
                for (int round = 0; round < 20; ++round) {
                    send(a, sent[1]++);
                    eq(1, sb.select(TestKit.LIMIT_MILLIS), "b woken, round " + round);
                    sb.selectedKeys().clear();
                    received[1] = readAll(b, received[1], sent[1]);
                    send(b, sent[0]++);
                    eq(1, sa.select(TestKit.LIMIT_MILLIS), "a woken, round " + round);
                    sa.selectedKeys().clear();
                    received[0] = readAll(a, received[0], sent[0]);
                }
                // b has read and not yet waited: a message now must wake it.
                send(a, sent[1]++);
                eq(1, sb.select(TestKit.LIMIT_MILLIS), "message between b's read and its select");
                sb.selectedKeys().clear();
                received[1] = readAll(b, received[1], sent[1]);
                eq(sent[1], received[1], "messages to b");
                // A message of many frames, then several at once: all arrive,
                // each batch wakes b.
                byte[] large = pattern(100000, 7);
                check(a.write(filled(a, large, false), 0, 0, new TroxWriteArgs(), e) >= 0, "large write " + e);
                long deadline = System.currentTimeMillis() + TestKit.LIMIT_MILLIS;
                TroxBuffer got = null;
                TroxReadArgs args = new TroxReadArgs();
                while (got == null) {
                    check(System.currentTimeMillis() < deadline, "large message not read");
                    int flushed = a.flush(e);
                    check(flushed >= 0, "flush " + e);
                    if (sb.select(flushed > 0 ? 10 : 1000) == 0) {
                        continue;
                    }
                    sb.selectedKeys().clear();
                    do {
                        got = b.read(args, e);
                    } while (got == null && args.readRet > 0);
                    check(got != null || args.readRet == -11, "troxRead " + args.readRet + " " + e);
                }
                check(Arrays.equals(large, TestKit.bytes(got)), "large message arrives unchanged");
                while (args.readRet > 0) {
                    check(b.read(args, e) == null, "nothing after the large message");
                }
                for (int i = 0; i < 3; ++i) {
                    send(a, sent[1]++);
                }
                deadline = System.currentTimeMillis() + TestKit.LIMIT_MILLIS;
                while (received[1] < sent[1]) {
                    check(System.currentTimeMillis() < deadline, "only " + received[1] + " of " + sent[1]);
                    if (sb.select(1000) > 0) {
                        sb.selectedKeys().clear();
                        received[1] = readAll(b, received[1], sent[1]);
                    }
                }
                // Answered again, then a ping: b is woken and reads it.
                send(b, sent[0]++);
                eq(1, sa.select(TestKit.LIMIT_MILLIS), "a woken after the batch");
                sa.selectedKeys().clear();
                received[0] = readAll(a, received[0], sent[0]);
                send(a, sent[1]++);
                eq(1, sb.select(TestKit.LIMIT_MILLIS), "b woken before the ping");
                sb.selectedKeys().clear();
                received[1] = readAll(b, received[1], sent[1]);
                check(a.ping(e) >= 0, "ping " + e);
                check(a.flush(e) >= 0, "flush after the ping " + e);
                deadline = System.currentTimeMillis() + TestKit.LIMIT_MILLIS;
                do {
                    check(System.currentTimeMillis() < deadline, "the ping woke nobody");
                    if (sb.select(1000) > 0) {
                        sb.selectedKeys().clear();
                        b.read(args, e);
                        check(args.readRet == -13 || args.readRet == -11, "b's read of the ping " + args.readRet);
                    }
                } while (args.readRet != -13);
                // Answered once more, then a closes: b is woken and its read fails.
                send(a, sent[1]++);
                eq(1, sb.select(TestKit.LIMIT_MILLIS), "b woken before the close");
                sb.selectedKeys().clear();
                received[1] = readAll(b, received[1], sent[1]);
                eq(0, a.close(e), "close a");
                eq(1, sb.select(TestKit.LIMIT_MILLIS), "b woken by the close");
                sb.selectedKeys().clear();
                check(b.read(args, e) == null && args.readRet == -1, "b's read after the close: " + args.readRet);
                eq(sent[1], received[1], "messages to b at the end");
            }
            b.close(e);
            eq(0, server.close(e), "close server");
        });

        TestKit.run("two threads answering each other through their selectors lose no wake-up", () -> {
            TroxServer server = TestKit.bind(false, false, null);
            TroxChannel[] pair = TroxChannelTest.nonBlockingPair(server, null);
            TroxError e = new TroxError();
            final int rounds = 2000;
            final Throwable[] failure = new Throwable[1];
            Thread answerer = new Thread(() -> {
                try (Selector selector = Selector.open()) {
                    TestKit.register(selector, pair[1]);
                    int received = 0;
                    for (int i = 0; i < rounds; ++i) {
                        while (received == i) {
                            check(selector.select(TestKit.LIMIT_MILLIS) > 0 || received > i, "answerer not woken, message " + i);
                            selector.selectedKeys().clear();
                            received = readAll(pair[1], received, i + 1);
                        }
                        send(pair[1], i);
                    }
                } catch (Throwable t) {
                    failure[0] = t;
                }
            });
            answerer.start();
            int received = 0;
            try (Selector selector = Selector.open()) {
                TestKit.register(selector, pair[0]);
                for (int i = 0; i < rounds && failure[0] == null; ++i) {
                    send(pair[0], i);
                    while (received == i && failure[0] == null) {
                        if (selector.select(TestKit.LIMIT_MILLIS) == 0) {
                            check(failure[0] != null, "asker not woken, answer " + i);
                        }
                        selector.selectedKeys().clear();
                        received = readAll(pair[0], received, i + 1);
                    }
                }
            }
            answerer.join();
            if (failure[0] != null) {
                throw new AssertionError("answerer: " + failure[0], failure[0]);
            }
            eq(rounds, received, "answers");
            eq(0, pair[0].close(e), "close asker");
            eq(0, pair[1].close(e), "close answerer");
            eq(0, server.close(e), "close server");
        });

        TestKit.run("a second initialise only counts; the first of two uninitialises keeps the notifier", () -> {
            TestKit.init();
            TestKit.uninit();
            TroxServer server = TestKit.bind(false, false, null);
            TroxChannel[] pair = TroxChannelTest.nonBlockingPair(server, null);
            TroxChannelTest.exchange(pair[0], pair[1], 128);
            TroxError e = new TroxError();
            pair[0].close(e);
            pair[1].close(e);
            server.close(e);
        });

        TestKit.run("another user's connection to a server's wake-up port costs one empty wake-up", () -> {
            if (!TestKit.canRunAsNobody()) {
                System.out.println("    skipped: needs root and setpriv to connect as uid 65534");
                return;
            }
            for (boolean keepOpen : new boolean[] {true, false}) {
                TroxServer server = TestKit.bind(false, false, null);
                int wakePort = ((InetSocketAddress) ((TroxServerInternal) server).srvrScktChannel.getLocalAddress())
                        .getPort();
                Process stranger = TestKit.connectAsNobody(wakePort, keepOpen);
                int empty = 0;
                TroxError e = new TroxError();
                try (Selector selector = Selector.open()) {
                    server.selectableChannel().register(selector, SelectionKey.OP_ACCEPT, server);
                    long end = System.currentTimeMillis() + 1000;
                    while (System.currentTimeMillis() < end) {
                        if (selector.select(100) == 0) {
                            continue;
                        }
                        selector.selectedKeys().clear();
                        TroxChannel c = TroxServer.troxAccept(server, new TroxAcceptOptions(), e);
                        check(c == null, "nothing to accept but a stranger's wake-up");
                        ++empty;
                    }
                    server.selectableChannel().keyFor(selector).cancel();
                    selector.selectNow();
                    check(empty <= 20, (keepOpen ? "kept open" : "closed at once") + ": " + empty
                            + " empty wake-ups in 1 s");
                    TroxChannel client = TestKit.connect(server.portNumber(), false, null);
                    List<TroxChannel> accepted = TestKit.handshake(selector, server, 1, client);
                    eq(1, accepted.size(), "a real client is still accepted");
                    eq(0, accepted.get(0).close(e), "close accepted");
                    eq(0, client.close(e), "close client");
                } finally {
                    TestKit.endProcess(stranger);
                }
                eq(0, server.close(e), "close server");
            }
        });

        TestKit.run("the last uninitialise leaves every handle stale", () -> {
            TroxServer server = TestKit.bind(false, false, null);
            TroxChannel[] pair = TroxChannelTest.nonBlockingPair(server, null);
            TroxError e = new TroxError();
            TroxBuffer b = pair[0].getBuffer(10, false, e);
            TestKit.uninit();
            eq(-3, TroxTransport.troxUninitialize(), "one uninitialise too many");
            TestKit.init();
            // The records of the old library are gone; the new library's
            // records must not answer to the old objects.
            TroxServer other = TestKit.bind(false, false, null);
            TroxChannel[] fresh = TroxChannelTest.nonBlockingPair(other, null);
            TroxEdgeTest.checkDeadChannel(pair[0], "client after uninitialise");
            TroxEdgeTest.checkDeadChannel(pair[1], "accepted after uninitialise");
            TroxError u = TroxEdgeTest.untouched();
            eq(-1, fresh[0].write(b, 0, 0, new TroxWriteArgs(), u), "buffer after uninitialise");
            TroxEdgeTest.checkUntouched(u, "a stale buffer on a live channel");
            TroxEdgeTest.checkDeadServer(server, "server after uninitialise");
            TroxChannelTest.exchange(fresh[0], fresh[1], 64);
            fresh[0].close(e);
            fresh[1].close(e);
            other.close(e);
        });

        TestKit.uninit();
        TestKit.finish();
    }
}
