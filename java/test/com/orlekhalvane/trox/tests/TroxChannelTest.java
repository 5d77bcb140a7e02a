package com.orlekhalvane.trox.tests;

import static com.orlekhalvane.trox.tests.TestKit.bytes;
import static com.orlekhalvane.trox.tests.TestKit.check;
import static com.orlekhalvane.trox.tests.TestKit.eq;
import static com.orlekhalvane.trox.tests.TestKit.filled;
import static com.orlekhalvane.trox.tests.TestKit.pattern;
import static com.orlekhalvane.trox.tests.TestKit.readOne;

import com.orlekhalvane.trox.transport.TroxAcceptOptions;
import com.orlekhalvane.trox.transport.TroxBuffer;
import com.orlekhalvane.trox.transport.TroxChannel;
import com.orlekhalvane.trox.transport.TroxChannelInfo;
import com.orlekhalvane.trox.transport.TroxError;
import com.orlekhalvane.trox.transport.TroxReadArgs;
import com.orlekhalvane.trox.transport.TroxServer;
import com.orlekhalvane.trox.transport.TroxServerInfo;
import com.orlekhalvane.trox.transport.TroxWriteArgs;
import java.nio.channels.Selector;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;

/**
 * Client and server channels through troxTroxJNI: bind, connect and accept blocking and
 * non-blocking with handshakes driven by NIO selectors, then write, pack, read, ping, flush,
 * information and close.
 */
public final class TroxChannelTest {
    private TroxChannelTest() {}

    /** A connected, active pair: [0] the client, [1] the accepted channel. */
    static TroxChannel[] nonBlockingPair(TroxServer server, Object clientSpec) throws Exception {
        TroxChannel client = TestKit.connect(server.portNumber(), false, clientSpec);
        eq(TroxChannel.STATE_INITIALIZING, client.state(), "a non-blocking connect is still initialising");
        try (Selector selector = Selector.open()) {
            List<TroxChannel> accepted = TestKit.handshake(selector, server, 1, client);
            return new TroxChannel[] {client, accepted.get(0)};
        }
    }

    static void exchange(TroxChannel from, TroxChannel to, int length) throws Exception {
        TroxError error = new TroxError();
        byte[] data = pattern(length, length);
        TroxWriteArgs args = new TroxWriteArgs();
        int rc = from.write(filled(from, data, false), 0, 0, args, error);
        check(rc >= 0, "troxWrite " + rc + " " + error);
        check(args.bytesWritten > 0 && args.uncompressedBytesWritten >= length,
                "bytes written " + args.bytesWritten + "/" + args.uncompressedBytesWritten);
        check(from.flush(error) >= 0, "troxFlush " + error);
        TroxBuffer got = readOne(to, new TroxReadArgs());
        check(Arrays.equals(data, bytes(got)), "message of " + length + " bytes arrives unchanged");
    }

    public static void main(String[] argv) {
        TestKit.init();

        TestKit.run("non-blocking bind, connect and accept with selectors; messages both ways", () -> {
            Object serverSpec = "server-spec";
            TroxServer server = TestKit.bind(false, false, serverSpec);
            Object clientSpec = new StringBuilder("client-spec");
            TroxChannel[] pair = nonBlockingPair(server, clientSpec);
            TroxError error = new TroxError();
            check(pair[0].userSpecObject() == clientSpec, "the client keeps its userSpecObject");
            check(pair[1].userSpecObject() == serverSpec, "an accept without one takes the server's");
            for (int length : new int[] {1, 64, 1024, 6000, 16384, 100000}) {
                exchange(pair[0], pair[1], length);
                exchange(pair[1], pair[0], length);
            }
            eq(0, pair[0].close(error), "close client " + error);
            eq(0, pair[1].close(error), "close accepted " + error);
            eq(0, server.close(error), "close server " + error);
        });

        TestKit.run("packed messages arrive one by one", () -> {
            TroxServer server = TestKit.bind(false, false, null);
            TroxChannel[] pair = nonBlockingPair(server, null);
            TroxError error = new TroxError();
            TroxBuffer b = pair[0].getBuffer(1000, true, error);
            check(b != null, "packable buffer " + error);
            byte[][] parts = {pattern(10, 1), pattern(200, 2), pattern(33, 3)};
            for (int i = 0; i < parts.length - 1; ++i) {
                System.arraycopy(parts[i], 0, b.data().array(), 0, parts[i].length);
                b.length(parts[i].length);
                int room = b.data().array().length;
                b = pair[0].packBuffer(b, error);
                check(b != null, "troxPackBuffer " + error);
                check(b.length() > 0 && b.length() <= room - parts[i].length - 2, "room left behind the packed message");
                eq(b.length(), b.data().array().length, "a new array of the room left");
            }
            byte[] last = parts[parts.length - 1];
            System.arraycopy(last, 0, b.data().array(), 0, last.length);
            b.length(last.length);
            check(pair[0].write(b, 0, 0, new TroxWriteArgs(), error) >= 0, "write packed " + error);
            check(pair[0].flush(error) >= 0, "flush " + error);
            for (byte[] part : parts) {
                TroxBuffer got = readOne(pair[1], new TroxReadArgs());
                check(Arrays.equals(part, bytes(got)), "packed part of " + part.length + " bytes");
            }
            pair[0].close(error);
            pair[1].close(error);
            server.close(error);
        });

        TestKit.run("ping, information with zero multicast counters, server information", () -> {
            TroxServer server = TestKit.bind(false, false, null);
            TroxChannel[] pair = nonBlockingPair(server, null);
            TroxError error = new TroxError();
            check(pair[0].ping(error) >= 0, "troxPing " + error);
            check(pair[0].flush(error) >= 0, "troxFlush " + error);
            TroxReadArgs args = new TroxReadArgs();
            // The ping reaches the other side as readRet -13 with no message.
            TestKit.readPing(pair[1], args, error);
            eq(0, error.errorId, "a ping leaves the error empty");
            TroxChannelInfo info = new TroxChannelInfo();
            eq(0, pair[0].info(info, error), "troxGetChannelInfo " + error);
            check(info.maxFragmentSize > 0, "maxFragmentSize " + info.maxFragmentSize);
            check(info.tcpSendBufSize > 0 && info.tcpRecvBufSize > 0, "socket buffer sizes");
            check(info.priorityFlushStrategy != null, "priorityFlushStrategy");
            check(info.multicastStats != null, "multicastStats");
            long[] counters = {info.multicastStats.mcastSent, info.multicastStats.mcastRcvd,
                info.multicastStats.unicastSent, info.multicastStats.unicastRcvd, info.multicastStats.gapsDetected,
                info.multicastStats.retransReqSent, info.multicastStats.retransReqRcvd,
                info.multicastStats.retransPktsSent, info.multicastStats.retransPktsRcvd};
            for (long c : counters) {
                eq(0, c, "multicast counter of a socket channel");
            }
            TroxServerInfo serverInfo = new TroxServerInfo();
            eq(0, TroxServer.troxGetServerInfo(server, serverInfo, error), "troxGetServerInfo " + error);
            check(serverInfo.peakBufferUsage >= serverInfo.currentBufferUsage, "peak >= current");
            check(TroxServer.troxServerBufferUsage(server, error) >= 0, "server buffer usage " + error);
            check(TroxChannel.troxBufferUsage(pair[0], error) >= 0, "channel buffer usage " + error);
            eq(0, pair[0].close(error), "close");
            eq(0, pair[1].close(error), "close");
            eq(0, server.close(error), "close server");
        });

        TestKit.run("blocking connect and accept complete their handshakes inside the calls", () -> {
            TroxServer server = TestKit.bind(true, true, null);
            AtomicReference<TroxChannel> accepted = new AtomicReference<>();
            AtomicReference<TroxError> acceptError = new AtomicReference<>(new TroxError());
            Thread acceptor = new Thread(() -> {
                TroxAcceptOptions o = new TroxAcceptOptions();
                o.userSpecObject = "accepted-spec";
                accepted.set(server.accept(o, acceptError.get()));
            });
            acceptor.start();
            TroxChannel client = TestKit.connect(server.portNumber(), true, null);
            acceptor.join(TestKit.LIMIT_MILLIS);
            check(accepted.get() != null, "blocking accept " + acceptError.get());
            eq(TroxChannel.STATE_ACTIVE, client.state(), "a blocking connect is active at once");
            eq(TroxChannel.STATE_ACTIVE, accepted.get().state(), "a blocking accept is active at once");
            eq("accepted-spec", accepted.get().userSpecObject(), "the accept options' userSpecObject");
            exchange(client, accepted.get(), 500);
            exchange(accepted.get(), client, 70000);
            TroxError error = new TroxError();
            eq(0, client.close(error), "close");
            eq(0, accepted.get().close(error), "close");
            eq(0, server.close(error), "close server");
        });

        TestKit.uninit();
        TestKit.finish();
    }
}
