package com.orlekhalvane.trox.tests;

import static com.orlekhalvane.trox.tests.TestKit.check;
import static com.orlekhalvane.trox.tests.TestKit.eq;
import static com.orlekhalvane.trox.tests.TestKit.filled;
import static com.orlekhalvane.trox.tests.TestKit.pattern;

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
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;

/**
 * Trox TCP channels used the way an application uses them, in locking mode 1: a reader thread and
 * a writer thread per channel, a close from a third thread, and a server restarted in place on its
 * port with its clients connecting again.
 */
public final class TroxAppScenarioTest {
    private TroxAppScenarioTest() {}

    /** A thread whose body's failure is kept for the joining thread. */
    static final class Worker extends Thread {
        interface Body {
            void run() throws Exception;
        }

        private final Body body;
        volatile Throwable failure;

        Worker(String name, Body body) {
            super(name);
            this.body = body;
            setDaemon(true); // a thread left blocked must not keep the JVM
            start();
        }

        @Override
        public void run() {
            try {
                body.run();
            } catch (Throwable t) {
                failure = t;
            }
        }

        void finish() throws InterruptedException {
            join(TestKit.LIMIT_MILLIS * 3);
            check(!isAlive(), getName() + " did not return");
            if (failure != null) {
                throw new AssertionError(getName() + " failed", failure);
            }
        }
    }

    static TroxServer bindAt(int port, boolean compressed, TroxError error) {
        TroxBindOptions o = TestKit.bindOptions(port);
        o.serverBlocking = true;
        o.channelsBlocking = true;
        o.compressionType = compressed ? 1 : 0;
        return TroxTransport.troxBind(o, error);
    }

    static TroxChannel connect(int port, boolean compressed) {
        TroxConnectOptions o = TestKit.connectOptions(port, true);
        o.compressionType = compressed ? 1 : 0;
        o.guaranteedOutputBuffers = 32;
        TroxError error = new TroxError();
        TroxChannel c = TroxTransport.troxConnect(o, error);
        check(c != null, "troxConnect " + error);
        return c;
    }

    /** Blocking clients and the server's channels for them, in the same order. */
    static TroxChannel[][] connectAll(TroxServer server, int clients, boolean compressed) throws Exception {
        TroxChannel[][] out = new TroxChannel[clients][];
        for (int i = 0; i < clients; ++i) {
            AtomicReference<TroxChannel> accepted = new AtomicReference<>();
            TroxError acceptError = new TroxError();
            Worker acceptor = new Worker("accept", () -> accepted.set(server.accept(new TroxAcceptOptions(), acceptError)));
            TroxChannel client = connect(server.portNumber(), compressed);
            acceptor.finish();
            check(accepted.get() != null, "troxAccept " + acceptError);
            out[i] = new TroxChannel[] {client, accepted.get()};
        }
        return out;
    }

    static void writeOne(TroxChannel c, byte[] data) {
        TroxError error = new TroxError();
        int rc = c.write(filled(c, data, false), 0, 0, new TroxWriteArgs(), error);
        check(rc >= 0, "troxWrite " + rc + " " + error);
        while (rc > 0) {
            rc = c.flush(error);
            check(rc >= 0, "troxFlush " + rc + " " + error);
        }
    }

    /** The next message of a blocking channel, or null when the channel ended (readRet -1). */
    static byte[] readBlocking(TroxChannel c) {
        TroxReadArgs args = new TroxReadArgs();
        for (;;) {
            TroxError error = new TroxError();
            TroxBuffer b = c.read(args, error);
            if (b != null) {
                return TestKit.bytes(b);
            }
            if (args.readRet == -1) {
                return null;
            }
            check(args.readRet != -11, "a blocking read said there is nothing yet: " + error);
        }
    }

    static byte[] message(int i) {
        return pattern(i % 7 == 0 ? 9000 : 30 + i % 50, i);
    }

    public static void main(String[] argv) {
        TestKit.init(1);

        for (boolean compressed : new boolean[] {false, true}) {
            TestKit.run("a reader blocked on a quiet channel lets a writer send 200 messages"
                    + (compressed ? " (compressed)" : ""), () -> {
                TroxError e = new TroxError();
                TroxServer server = bindAt(TestKit.freePort(), compressed, e);
                check(server != null, "troxBind " + e);
                TroxChannel[] p = connectAll(server, 1, compressed)[0];
                AtomicReference<byte[]> answer = new AtomicReference<>();
                Worker reader = new Worker("reader", () -> answer.set(readBlocking(p[0])));
                Thread.sleep(100); // lets the reader block first; the test holds either way
                Worker writer = new Worker("writer", () -> {
                    for (int i = 0; i < 200; ++i) {
                        writeOne(p[0], message(i));
                    }
                });
                Worker peer = new Worker("peer", () -> {
                    for (int i = 0; i < 200; ++i) {
                        check(Arrays.equals(message(i), readBlocking(p[1])), "message " + i + " arrives whole");
                    }
                    writeOne(p[1], pattern(5, 99));
                });
                writer.finish();
                peer.finish();
                reader.finish();
                check(Arrays.equals(pattern(5, 99), answer.get()), "the read returns the answer");
                eq(0, p[0].close(e), "close");
                eq(0, p[1].close(e), "close");
                eq(0, server.close(e), "close server");
            });
        }

        TestKit.run("a close from another thread ends a blocked read and the peer sees it", () -> {
            TroxError e = new TroxError();
            TroxServer server = bindAt(TestKit.freePort(), false, e);
            check(server != null, "troxBind " + e);
            TroxChannel[] p = connectAll(server, 1, false)[0];
            AtomicReference<byte[]> got = new AtomicReference<>(new byte[0]);
            Worker reader = new Worker("reader", () -> got.set(readBlocking(p[0])));
            Thread.sleep(100); // lets the reader block first; the test holds either way
            Worker closer = new Worker("closer", () -> eq(0, p[0].close(new TroxError()), "close"));
            closer.finish();
            reader.finish();
            check(got.get() == null, "the read ends with readRet -1");
            check(readBlocking(p[1]) == null, "the peer sees the close");
            p[1].close(e);
            eq(0, server.close(e), "close server");
        });

        TestKit.run("a server restarted in place serves its clients again", () -> {
            final int clients = 3;
            final int messages = 40;
            TroxError e = new TroxError();
            int port = TestKit.freePort();
            for (int round = 0; round < 2; ++round) {
                TroxServer server = bindAt(port, false, e);
                check(server != null, "round " + round + ": the port binds again at once: " + e);
                TroxChannel[][] pairs = connectAll(server, clients, false);
                List<Worker> workers = new ArrayList<>();
                AtomicInteger echoed = new AtomicInteger();
                AtomicInteger serverEnds = new AtomicInteger();
                for (TroxChannel[] p : pairs) {
                    workers.add(new Worker("echo", () -> { // echoes until its channel is closed
                        for (byte[] m; (m = readBlocking(p[1])) != null;) {
                            writeOne(p[1], m);
                        }
                        serverEnds.incrementAndGet();
                    }));
                    workers.add(new Worker("writer", () -> {
                        for (int i = 0; i < messages; ++i) {
                            writeOne(p[0], message(i));
                        }
                    }));
                    workers.add(new Worker("reader", () -> {
                        for (int i = 0; i < messages; ++i) {
                            check(Arrays.equals(message(i), readBlocking(p[0])), "echo " + i);
                            echoed.incrementAndGet();
                        }
                        check(readBlocking(p[0]) == null, "the client sees the server's side close");
                    }));
                }
                long deadline = System.currentTimeMillis() + TestKit.LIMIT_MILLIS * 3;
                while (echoed.get() < clients * messages) {
                    check(System.currentTimeMillis() < deadline, "echoes: " + echoed.get());
                    Thread.sleep(5);
                }
                // A third thread closes the server's channels while their echo threads
                // wait: the server's side closes first, so its port keeps the
                // connections in TIME_WAIT for the next round's bind.
                Worker closer = new Worker("closer", () -> {
                    for (TroxChannel[] p : pairs) {
                        eq(0, p[1].close(new TroxError()), "close the server's channel");
                    }
                });
                closer.finish();
                for (Worker w : workers) {
                    w.finish();
                }
                eq(clients, serverEnds.get(), "every echo thread ended with its channel");
                for (TroxChannel[] p : pairs) {
                    eq(0, p[0].close(e), "close client");
                }
                eq(0, server.close(e), "close server");
            }
        });

        TestKit.uninit();
        TestKit.finish();
    }
}
