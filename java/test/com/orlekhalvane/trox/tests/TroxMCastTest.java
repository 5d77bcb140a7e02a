package com.orlekhalvane.trox.tests;

import static com.orlekhalvane.trox.tests.TestKit.check;
import static com.orlekhalvane.trox.tests.TestKit.eq;

import com.orlekhalvane.trox.transport.TroxBuffer;
import com.orlekhalvane.trox.transport.TroxChannel;
import com.orlekhalvane.trox.transport.TroxChannelInfo;
import com.orlekhalvane.trox.transport.TroxConnectOptions;
import com.orlekhalvane.trox.transport.TroxError;
import com.orlekhalvane.trox.transport.TroxReadArgs;
import com.orlekhalvane.trox.transport.TroxTransport;
import java.nio.channels.Selector;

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
        TroxError error = new TroxError();
        TroxChannel c = TroxTransport.troxConnect(o, error);
        check(c != null, "troxConnect: " + error);
        if (!blocking) {
            eq(TroxChannel.STATE_INITIALIZING, c.state(), "a multicast channel waits for a peer");
        }
        return c;
    }

    static String group(int last) {
        long pid = ProcessHandle.current().pid();
        return "239." + ((pid >> 8) & 0xFF) + "." + (pid & 0xFF) + "." + last;
    }

    public static void main(String[] argv) {
        TestKit.init();

        TestKit.run("two multicast channels meet on a selector and exchange messages", () -> {
            String group = group(77);
            int port = TestKit.freePort();
            TroxChannel a = connect(group, port, TestKit.freePort(), 0);
            TroxChannel b = connect(group, port, TestKit.freePort(), 0);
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
        });

        TestKit.run("a read blocked on a multicast channel returns its error before the close does", () -> {
            for (int round = 0; round < 3; ++round) {
                // A blocking connect returns once it has met a node: the other
                // channel, non-blocking, takes its handshake steps meanwhile.
                int port = TestKit.freePort();
                String group = group(78 + round);
                int unicast = TestKit.freePort();
                java.util.concurrent.atomic.AtomicReference<TroxChannel> blockingOne =
                        new java.util.concurrent.atomic.AtomicReference<>();
                Thread connector = new Thread(() -> blockingOne.set(connect(group, port, unicast, 0, true)));
                connector.start();
                TroxChannel b = connect(group, port, TestKit.freePort(), 0, false);
                try (Selector selector = Selector.open()) {
                    TestKit.handshake(selector, null, 0, b);
                }
                connector.join(TestKit.LIMIT_MILLIS);
                TroxChannel a = blockingOne.get();
                check(a != null && a.state() == TroxChannel.STATE_ACTIVE, "the blocking connect");
                if (round == 1) {
                    TroxChannelTest.exchange(b, a, 100); // the channel has read before
                }
                TroxReadArgs args = new TroxReadArgs();
                TroxError readError = new TroxError();
                long[] returned = {0};
                TroxCloseRaceTest.Worker reader = new TroxCloseRaceTest.Worker("multicast reader " + round, () -> {
                    TroxBuffer got = a.read(args, readError);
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
            }
        });

        TestKit.uninit();
        // Blocking connects on a group where no node answers, let in just before the last uninitialise: each is
        // woken and returns without a channel, well within its wait for a node.
        for (int mode : new int[] {0, 1}) {
            final int m = mode;
            TestKit.run("mode " + mode + ": the last uninitialise wakes blocking multicast connects let in just before"
                    + " it", () -> {
                        final String lonely = group(91);
                        final int port = TestKit.freePort();
                        TroxUninitRaceTest.uninitJustAfterConnects(m, 6, error -> {
                            TroxConnectOptions o = new TroxConnectOptions();
                            o.connectionType = 4;
                            o.connectionInfo.unified.address = lonely;
                            o.connectionInfo.unified.serviceName = Integer.toString(port);
                            o.connectionInfo.unified.unicastServiceName = Integer.toString(TestKit.freePort());
                            o.connectionInfo.unified.interfaceName = "127.0.0.1";
                            o.numInputBuffers = 16;
                            o.majorVersion = 14;
                            o.minorVersion = 1;
                            o.blocking = true;
                            return TroxTransport.troxConnect(o, error);
                        });
                    });
        }
        TestKit.finish();
    }
}
