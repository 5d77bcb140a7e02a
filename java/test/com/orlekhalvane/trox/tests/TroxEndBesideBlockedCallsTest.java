package com.orlekhalvane.trox.tests;

import static com.orlekhalvane.trox.tests.TestKit.check;

import com.orlekhalvane.trox.transport.TroxAcceptOptions;
import com.orlekhalvane.trox.transport.TroxBindOptions;
import com.orlekhalvane.trox.transport.TroxChannel;
import com.orlekhalvane.trox.transport.TroxConnectOptions;
import com.orlekhalvane.trox.transport.TroxError;
import com.orlekhalvane.trox.transport.TroxReadArgs;
import com.orlekhalvane.trox.transport.TroxServer;
import com.orlekhalvane.trox.transport.TroxTransport;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;

/**
 * A reader thread and two writer threads on one blocking channel whose peer reads nothing and
 * writes nothing (the writers wait for room, the reader for input), ended by a close from another
 * thread or by the last uninitialise, in every locking mode. Every thread returns; the read loop
 * that runs on after the end keeps getting failures, never a message or a crash.
 */
public final class TroxEndBesideBlockedCallsTest {
    private TroxEndBesideBlockedCallsTest() {}

    static void ended(boolean byUninit) throws Exception {
        TroxError error = new TroxError();
        TroxServer server = null;
        for (int attempt = 0; attempt < 5 && server == null; ++attempt) {
            TroxBindOptions o = TestKit.bindOptions(TestKit.freePort());
            o.serverBlocking = true;
            o.channelsBlocking = true;
            server = TroxTransport.troxBind(o, error);
        }
        check(server != null, "troxBind: " + error);
        final TroxServer srv = server;
        AtomicReference<TroxChannel> acceptedRef = new AtomicReference<>();
        Thread acceptor = new Thread(() -> acceptedRef.set(srv.accept(new TroxAcceptOptions(), new TroxError())));
        acceptor.start();
        TroxConnectOptions co = TestKit.connectOptions(server.portNumber(), true);
        co.guaranteedOutputBuffers = 32;
        TroxChannel client = TroxTransport.troxConnect(co, error);
        acceptor.join(TestKit.LIMIT_MILLIS);
        TroxChannel accepted = acceptedRef.get();
        check(client != null && accepted != null, "a blocking pair: " + error);
        client.ioctl(5, 4096, error);
        AtomicLong reads = new AtomicLong();
        AtomicLong messagesAfterEnd = new AtomicLong();
        final boolean[] end = {false};
        Thread reader = new Thread(() -> {
            TroxReadArgs args = new TroxReadArgs();
            for (int k = 0; k < 1000; ++k) {  // runs on after the end
                if (client.read(args, new TroxError()) != null && end[0]) {
                    messagesAfterEnd.incrementAndGet();
                }
                reads.incrementAndGet();
            }
        });
        Thread[] writers = new Thread[2];
        for (int w = 0; w < 2; ++w) {
            writers[w] = new Thread(() -> {
                for (int i = 0; i < 100000; ++i) {
                    if (!TroxReaderWriterTest.writeOne(client, TroxReaderWriterTest.message(i))) {
                        return;
                    }
                }
            });
        }
        reader.setDaemon(true);
        reader.start();
        for (Thread t : writers) {
            t.setDaemon(true);
            t.start();
        }
        Thread.sleep(500);  // the socket fills; all three wait
        end[0] = true;
        if (byUninit) {
            TestKit.uninit();
        } else {
            check(client.close(new TroxError()) == 0, "the close");
        }
        reader.join(TestKit.LIMIT_MILLIS);
        for (Thread t : writers) {
            t.join(TestKit.LIMIT_MILLIS);
        }
        check(!reader.isAlive(), "the reader returned");
        check(!writers[0].isAlive() && !writers[1].isAlive(), "the writers returned");
        check(messagesAfterEnd.get() == 0, "no message read after the end");
        if (!byUninit) {
            accepted.close(new TroxError());
            server.close(new TroxError());
        }
    }

    public static void main(String[] argv) {
        for (boolean byUninit : new boolean[] {false, true}) {
            for (int mode : new int[] {0, 1, 2}) {
                TestKit.init(mode);
                TestKit.run("mode " + mode + (byUninit ? ": the last uninitialise" : ": a close")
                        + " ends a reader and two writers blocked on one channel", () -> ended(byUninit));
                if (!byUninit) {
                    TestKit.uninit();
                }
            }
        }
        TestKit.finish();
    }
}
