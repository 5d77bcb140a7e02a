package com.orlekhalvane.trox.tests;

import static com.orlekhalvane.trox.tests.TestKit.check;
import static com.orlekhalvane.trox.tests.TestKit.eq;

import com.orlekhalvane.trox.transport.TroxChannel;
import com.orlekhalvane.trox.transport.TroxChannelInfo;
import com.orlekhalvane.trox.transport.TroxConnectOptions;
import com.orlekhalvane.trox.transport.TroxError;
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
        TroxError error = new TroxError();
        TroxChannel c = TroxTransport.troxConnect(o, error);
        check(c != null, "troxConnect: " + error);
        eq(TroxChannel.STATE_INITIALIZING, c.state(), "a multicast channel waits for a peer");
        return c;
    }

    public static void main(String[] argv) {
        TestKit.init();

        TestKit.run("two multicast channels meet on a selector and exchange messages", () -> {
            long pid = ProcessHandle.current().pid();
            String group = "239." + ((pid >> 8) & 0xFF) + "." + (pid & 0xFF) + ".77";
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

        TestKit.uninit();
        TestKit.finish();
    }
}
