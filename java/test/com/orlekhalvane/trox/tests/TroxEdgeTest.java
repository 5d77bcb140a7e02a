package com.orlekhalvane.trox.tests;

import static com.orlekhalvane.trox.tests.TestKit.check;
import static com.orlekhalvane.trox.tests.TestKit.eq;
import static com.orlekhalvane.trox.tests.TestKit.filled;
import static com.orlekhalvane.trox.tests.TestKit.pattern;

import com.orlekhalvane.trox.transport.TroxAcceptOptions;
import com.orlekhalvane.trox.transport.TroxBindOptions;
import com.orlekhalvane.trox.transport.TroxBuffer;
import com.orlekhalvane.trox.transport.TroxBufferInternal;
import com.orlekhalvane.trox.transport.TroxChannel;
import com.orlekhalvane.trox.transport.TroxChannelInfo;
import com.orlekhalvane.trox.transport.TroxChannelInternal;
import com.orlekhalvane.trox.transport.TroxConnectOptions;
import com.orlekhalvane.trox.transport.TroxError;
import com.orlekhalvane.trox.transport.TroxInProgInfo;
import com.orlekhalvane.trox.transport.TroxLibraryVersion;
import com.orlekhalvane.trox.transport.TroxReadArgs;
import com.orlekhalvane.trox.transport.TroxServer;
import com.orlekhalvane.trox.transport.TroxServerInfo;
import com.orlekhalvane.trox.transport.TroxServerInternal;
import com.orlekhalvane.trox.transport.TroxTimeUtils;
import com.orlekhalvane.trox.transport.TroxTransport;
import com.orlekhalvane.trox.transport.TroxWriteArgs;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.util.Arrays;

/**
 * The edge cases of the native methods: version texts, host and user names, the clock, ioctl
 * codes refused before the API, a read with nothing to read, option texts of 256 bytes, stale and
 * made-up handles, buffer bounds, and errors copied with their channel.
 */
public final class TroxEdgeTest {
    private TroxEdgeTest() {}

    static final String TEXT_255 = "a".repeat(255);
    static final String TEXT_256 = "a".repeat(256);

    /** An error object whose fields show whether a call touched it. */
    public static TroxError untouched() {
        TroxError e = new TroxError();
        e.errorId = 4711;
        e.sysError = 815;
        e.text = "untouched";
        return e;
    }

    public static void checkUntouched(TroxError e, String what) {
        eq(4711, e.errorId, what + ": errorId untouched");
        eq(815, e.sysError, what + ": sysError untouched");
        eq("untouched", e.text, what + ": text untouched");
    }

    static TroxChannel[] pair(TroxServer server) throws Exception {
        return TroxChannelTest.nonBlockingPair(server, null);
    }

    /** Whether the error is the one of a call whose record is missing (closed, stale or made up). */
    public static boolean missing(TroxError e, String call, String record) {
        return e.errorId == -1 && e.text != null && e.text.startsWith("<")
                && e.text.endsWith("> " + call + "(): " + record + " is NULL");
    }

    public static void checkMissing(TroxError e, String call, String record, String what) {
        check(missing(e, call, record), what + ": " + call + " gives the missing record's error, not " + e);
        eq(0, e.sysError, what + ": sysError");
    }

    /** Every channel native on the object gives -1 or null and the missing channel's error. */
    public static void checkDeadChannel(TroxChannel c, String what) {
        TroxError e = untouched();
        eq(-1, TroxChannel.troxInitChannel(c, new TroxInProgInfo(), e), what + " initChannel");
        checkMissing(e, "troxInitChannel", "chnl", what);
        e = untouched();
        TroxReadArgs args = new TroxReadArgs();
        args.readRet = -13;
        check(TroxChannel.troxRead(c, args, e) == null, what + " read");
        checkMissing(e, "troxRead", "chnl", what);
        eq(-1, args.readRet, what + " readRet");
        e = untouched();
        check(TroxChannel.troxGetBuffer(c, 10, false, e) == null, what + " getBuffer");
        checkMissing(e, "troxGetBuffer", "chnl", what);
        e = untouched();
        eq(-1, TroxChannel.troxFlush(c, e), what + " flush");
        checkMissing(e, "troxFlush", "chnl", what);
        e = untouched();
        eq(-1, TroxChannel.troxPing(c, e), what + " ping");
        checkMissing(e, "troxPing", "chnl", what);
        e = untouched();
        eq(-1, TroxChannel.troxReconnectClient(c, e), what + " reconnect");
        checkMissing(e, "troxReconnectClient", "chnl", what);
        e = untouched();
        eq(-1, TroxChannel.troxBufferUsage(c, e), what + " bufferUsage");
        checkMissing(e, "troxBufferUsage", "chnl", what);
        e = untouched();
        eq(-1, TroxChannel.troxIoctl(c, 2, 10, e), what + " ioctl");
        checkMissing(e, "troxIoctl", "chnl", what);
        e = untouched();
        eq(-1, TroxChannel.troxGetChannelInfo(c, new TroxChannelInfo(), e), what + " info");
        checkMissing(e, "troxGetChannelInfo", "chnl", what);
        e = untouched();
        eq(-1, TroxChannel.troxCloseChannel(c, e), what + " close");
        checkMissing(e, "troxCloseChannel", "chnl", what);
    }

    /** Every server native on the object gives -1 or null and the missing server's error. */
    public static void checkDeadServer(TroxServer s, String what) {
        TroxError e = untouched();
        check(s.accept(new TroxAcceptOptions(), e) == null, what + " accept");
        checkMissing(e, "troxAccept", "srvr", what);
        e = untouched();
        eq(-1, TroxServer.troxServerBufferUsage(s, e), what + " usage");
        checkMissing(e, "troxServerBufferUsage", "srvr", what);
        e = untouched();
        eq(-1, TroxServer.troxGetServerInfo(s, new TroxServerInfo(), e), what + " info");
        checkMissing(e, "troxGetServerInfo", "srvr", what);
        e = untouched();
        eq(-1, TroxServer.troxServerIoctl(s, 10, 0, e), what + " ioctl");
        checkMissing(e, "troxServerIoctl", "srvr", what);
        e = untouched();
        eq(-1, TroxServer.troxCloseServer(s, e), what + " close");
        checkMissing(e, "troxCloseServer", "srvr", what);
    }

    public static void main(String[] argv) {
        TestKit.run("version texts", () -> {
            TroxLibraryVersion v = new TroxLibraryVersion();
            TroxTransport.troxQueryTransportLibraryVersion(v);
            eq(" PACKAGE dalm7.2.1.L1", v.productVersion, "productVersion");
            eq(" VERSION trox1.4.5.F19", v.internalVersion, "internalVersion");
            eq(" Tue Apr 24 13:55:37 CST 2012", v.productDate, "productDate");
            TroxTransport.troxQueryTransportLibraryVersion(null);
        });

        TestKit.run("localhost is 127.0.0.1 with port 0", () -> {
            InetSocketAddress a = TroxTransport.troxHostByName("localhost");
            check(a != null, "an address");
            check(Arrays.equals(new byte[] {127, 0, 0, 1}, a.getAddress().getAddress()), "bytes " + a);
            eq(0, a.getPort(), "port");
            check(TroxTransport.troxHostByName("no-such-host.invalid") == null, "an unknown host gives null");
        });

        TestKit.run("the user name has no NUL and no blank", () -> {
            String name = TroxTransport.troxGetUserName();
            check(name != null && !name.isEmpty(), "a user name");
            check(name.indexOf('\0') < 0, "no NUL in <" + name + ">");
            check(!name.matches(".*\\s.*"), "no blank in <" + name + ">");
            eq(System.getProperty("user.name"), name, "the process owner's login name");
        });

        TestKit.run("the clock never goes backwards and counts nanoseconds", () -> {
            long t0 = TroxTimeUtils.getTicks();
            long last = TroxTimeUtils.getTimeNano();
            for (int i = 0; i < 100000; ++i) {
                long now = TroxTimeUtils.getTimeNano();
                check(now >= last, "getTimeNano went back from " + last + " to " + now);
                last = now;
            }
            long t1 = TroxTimeUtils.getTicks();
            check(t1 >= t0, "getTicks went back");
            long javaBefore = System.nanoTime();
            long before = TroxTimeUtils.getTimeNano();
            Thread.sleep(20);
            long elapsed = TroxTimeUtils.getTimeNano() - before;
            long javaElapsed = System.nanoTime() - javaBefore;
            check(elapsed >= 20000000L && elapsed <= javaElapsed, "20 ms in nanoseconds: " + elapsed);
        });

        TestKit.init();

        TestKit.run("a second initialise with another locking mode is refused with its text", () -> {
            TroxError e = new TroxError();
            eq(-1, TroxTransport.troxInitialize(1, e), "troxInitialize(1)");
            eq(-1, e.errorId, "errorId");
            check(e.text.endsWith("troxInitialize() attempting to change mutex locking from 0 to 1\n"), e.text);
        });

        TestKit.run("connect refusals: null connectionInfo, texts of 256 bytes, no host", () -> {
            String[] names = {"connectionInfo null", "objectName", "address", "serviceName", "interfaceName",
                "tcpOpts null", "segmented sendAddress"};
            for (String name : names) {
                TroxConnectOptions o = TestKit.connectOptions(1, false);
                switch (name) {
                    case "connectionInfo null": o.connectionInfo = null; break;
                    case "objectName": o.objectName = TEXT_256; break;
                    case "address": o.connectionInfo.unified.address = TEXT_256; break;
                    case "serviceName": o.connectionInfo.unified.serviceName = TEXT_256; break;
                    case "interfaceName": o.connectionInfo.unified.interfaceName = TEXT_256; break;
                    case "tcpOpts null": o.tcpOpts = null; break;
                    default:
                        o.connectionInfo.type = 1;
                        o.connectionInfo.segmented.sendAddress = "\u00e9".repeat(128); // 256 bytes of UTF-8
                        break;
                }
                TroxError e = untouched();
                check(TroxTransport.troxConnect(o, e) == null, name + ": no channel");
                eq("Invalid TroxConnectOptions", e.text, name + ": text");
                eq(-1, e.errorId, name + ": errorId");
                eq(0, e.sysError, name + ": sysError");
            }
            // A type other than 1 and 2 carries no network texts: no host at all.
            TroxConnectOptions o = TestKit.connectOptions(1, false);
            o.connectionInfo.type = 0;
            TroxError e = new TroxError();
            check(TroxTransport.troxConnect(o, e) == null, "no host");
            eq(-22, e.errorId, "errorId without a host");
            check(e.text.endsWith("troxConnect() No hostName or unified.address provided.\n"), e.text);
        });

        TestKit.run("texts of 255 bytes are taken whole", () -> {
            TroxServer server = TestKit.bind(false, false, null);
            TroxConnectOptions o = TestKit.connectOptions(server.portNumber(), false);
            o.objectName = TEXT_255;
            TroxError e = new TroxError();
            TroxChannel c = TroxTransport.troxConnect(o, e);
            check(c != null, "connect with a 255-byte objectName: " + e);
            eq(0, c.close(e), "close");
            eq(0, server.close(e), "close server");
        });

        TestKit.run("bind refusals leave the error alone", () -> {
            for (int i = 0; i < 3; ++i) {
                TroxBindOptions o = TestKit.bindOptions(TestKit.freePort());
                if (i == 0) {
                    o.serviceName = TEXT_256;
                } else if (i == 1) {
                    o.interfaceName = TEXT_256;
                }
                TroxError e = untouched();
                Object result = i == 2 ? TroxTransport.troxBind(null, e) : TroxTransport.troxBind(o, e);
                check(result == null, "bind " + i);
                checkUntouched(e, "bind " + i);
            }
        });

        TestKit.run("ioctl codes refused before the API; a 256-byte strategy text", () -> {
            TroxServer server = TestKit.bind(false, false, null);
            TroxChannel[] p = pair(server);
            TroxError e = untouched();
            for (int code : new int[] {0, 6, 8, 10, 11, -1}) {
                eq(-1, p[0].ioctl(code, 1, e), "ioctl " + code);
            }
            eq(-1, p[0].ioctl(7, TEXT_256, e), "ioctl 7 with 256 bytes");
            eq(-1, p[0].ioctl(7, 5, e), "ioctl 7 with a number");
            eq(-1, p[0].ioctl(2, "5", e), "ioctl 2 with a text");
            eq(-1, p[0].ioctl(2, null, e), "ioctl 2 without a value");
            for (int code : new int[] {9, 1, 2, 7, 11}) {
                eq(-1, TroxServer.troxServerIoctl(server, code, 1, e), "server ioctl " + code);
            }
            checkUntouched(e, "refused ioctls");
            check(p[0].ioctl(2, 5, e) >= 0, "ioctl 2: " + e);
            check(TroxServer.troxServerIoctl(server, 10, 0, e) >= 0, "server ioctl 10: " + e);
            TroxError refused = new TroxError();
            eq(-1, TroxServer.troxServerIoctl(server, 8, 0, refused), "server ioctl 8 with 0");
            check(refused.text.endsWith("troxServerIoctl() Invalid value (0).\n"), refused.text);
            p[0].close(e);
            p[1].close(e);
            server.close(e);
        });

        TestKit.run("a read with nothing to read: null, readRet -11, an empty error", () -> {
            TroxServer server = TestKit.bind(false, false, null);
            TroxChannel[] p = pair(server);
            TroxError e = untouched();
            TroxReadArgs args = new TroxReadArgs();
            check(p[0].read(args, e) == null, "no message");
            eq(-11, args.readRet, "readRet");
            eq(0, e.errorId, "errorId");
            eq(0, e.sysError, "sysError");
            eq("", e.text, "text");
            p[0].close(e);
            p[1].close(e);
            server.close(e);
        });

        TestKit.run("accept without options is refused; accept options' userSpecObject wins", () -> {
            Object serverSpec = "server";
            TroxServer server = TestKit.bind(false, false, serverSpec);
            TroxError e = untouched();
            check(server.accept(null, e) == null, "null accept options");
            checkUntouched(e, "null accept options");
            TroxChannel client = TestKit.connect(server.portNumber(), false, null);
            TroxChannel accepted = null;
            long deadline = System.currentTimeMillis() + TestKit.LIMIT_MILLIS;
            TroxAcceptOptions o = new TroxAcceptOptions();
            o.userSpecObject = "mine";
            while (accepted == null) {
                check(System.currentTimeMillis() < deadline, "no client");
                accepted = server.accept(o, new TroxError());
                Thread.sleep(accepted == null ? 5 : 0);
            }
            eq("mine", accepted.userSpecObject(), "userSpecObject");
            check(((TroxServerInternal) server).userSpecObject == serverSpec, "the server's stays");
            client.close(e);
            accepted.close(e);
            server.close(e);
        });

        TestKit.run("stale channel, buffer and server objects reach no recycled record", () -> {
            TroxServer server = TestKit.bind(false, false, null);
            TroxChannel[] old = pair(server);
            TroxError e = new TroxError();
            TroxBuffer pending = old[0].getBuffer(100, false, e);
            TroxBuffer written = filled(old[0], pattern(10, 1), false);
            eq(0, old[0].write(written, 0, 0, new TroxWriteArgs(), e) >= 0 ? 0 : 1, "write " + e);
            TroxBuffer released = old[0].getBuffer(10, false, e);
            eq(0, old[0].releaseBuffer(released, e), "release " + e);
            long oldHandle = ((TroxChannelInternal) old[0]).troxChannelCPtr;
            eq(0, old[0].close(e), "close");
            checkDeadChannel(old[0], "closed channel");
            // The freed record serves the next channels; the old object must not reach them.
            TroxChannel[] fresh = pair(server);
            checkDeadChannel(old[0], "closed channel after its record was reused");
            check(((TroxChannelInternal) fresh[0]).troxChannelCPtr != oldHandle, "a new handle");
            TroxError be = untouched();
            eq(-1, fresh[0].write(pending, 0, 0, new TroxWriteArgs(), be), "a buffer of a closed channel");
            eq(-1, fresh[0].write(written, 0, 0, new TroxWriteArgs(), be), "a written buffer");
            check(fresh[0].packBuffer(written, be) == null, "pack a written buffer");
            checkUntouched(be, "stale buffers");
            TroxError re = new TroxError();
            eq(-1, fresh[0].releaseBuffer(released, re), "a released buffer");
            check(re.text.endsWith("troxReleaseBuffer(): buffer is NULL"), re.text);
            // Made-up handle values.
            long[] forged = {1L, -1L, 12345L, Long.MAX_VALUE, Long.MIN_VALUE, oldHandle + 1, oldHandle ^ (1L << 40),
                ((TroxServerInternal) server).troxServerCPtr};
            for (long value : forged) {
                TroxChannelInternal fake = new TroxChannelInternal();
                fake.troxChannelCPtr = value;
                checkDeadChannel(fake, "forged channel handle " + value);
                TroxServerInternal fakeServer = new TroxServerInternal();
                fakeServer.troxServerCPtr = value == ((TroxServerInternal) server).troxServerCPtr
                        ? ((TroxChannelInternal) fresh[0]).troxChannelCPtr : value;
                checkDeadServer(fakeServer, "forged server handle " + value);
            }
            exchangeStillWorks(fresh);
            fresh[0].close(e);
            fresh[1].close(e);
            old[1].close(e);
            eq(0, server.close(e), "close server");
            checkDeadServer(server, "closed server");
        });

        TestKit.run("buffer lengths and arrays outside the room are refused before any copy", () -> {
            TroxServer server = TestKit.bind(false, false, null);
            TroxChannel[] p = pair(server);
            TroxError e = untouched();
            check(p[0].getBuffer(-1, false, e) == null, "negative size");
            checkUntouched(e, "negative size");
            TroxBuffer b = filled(p[0], pattern(100, 7), false);
            TroxBufferInternal big = new TroxBufferInternal(ByteBuffer.wrap(new byte[101]), 100);
            big.troxBufferCPtr = ((TroxBufferInternal) b).troxBufferCPtr;
            eq(-1, p[0].write(big, 0, 0, new TroxWriteArgs(), e), "an array longer than the room");
            b.length(101);
            eq(-1, p[0].write(b, 0, 0, new TroxWriteArgs(), e), "a length beyond the room");
            b.length(-1);
            eq(-1, p[0].write(b, 0, 0, new TroxWriteArgs(), e), "a negative length");
            TroxBuffer packable = p[0].getBuffer(50, true, e);
            packable.length(51);
            check(p[0].packBuffer(packable, e) == null, "pack with a length beyond the room");
            checkUntouched(e, "bounds");
            b.length(100);
            TroxWriteArgs args = new TroxWriteArgs();
            check(p[0].write(b, 0, 0, args, e) >= 0, "the buffer itself is still good: " + e);
            check(p[0].flush(e) >= 0, "flush");
            check(Arrays.equals(pattern(100, 7), TestKit.bytes(TestKit.readOne(p[1], new TroxReadArgs()))),
                    "the message is whole");
            // A message that read handed out cannot be written or released.
            filled(p[1], pattern(3, 3), false);
            TroxBuffer out = filled(p[1], pattern(5, 5), false);
            check(p[1].write(out, 0, 0, new TroxWriteArgs(), e) >= 0, "write");
            p[1].flush(e);
            TroxBuffer got = TestKit.readOne(p[0], new TroxReadArgs());
            TroxError we = new TroxError();
            eq(-21, p[0].write(got, 0, 0, new TroxWriteArgs(), we), "write a read message");
            eq(-21, we.errorId, "errorId");
            eq(-1, p[0].releaseBuffer(got, we), "release a read message");
            check(we.text.endsWith("TROX Buffer can not be released due to integrity issues.\n"), we.text);
            p[0].close(e);
            p[1].close(e);
            server.close(e);
        });

        TestKit.run("a buffer of one channel written on another is refused and stays its channel's", () -> {
            TroxServer server = TestKit.bind(false, false, null);
            TroxChannel[] a = pair(server);
            TroxChannel[] b = pair(server);
            TroxError e = new TroxError();
            String text = "troxWrite() data portion of buffer is longer than buffer or TROX is not owner.\n";
            for (boolean packable : new boolean[] {false, true}) {
                TroxBuffer foreign = filled(a[0], pattern(10, 2), packable);
                TroxError we = new TroxError();
                eq(-21, b[0].write(foreign, 0, 0, new TroxWriteArgs(), we), "write on another channel");
                eq(-21, we.errorId, "errorId");
                check(we.text.endsWith(text), we.text);
                eq(0, a[0].releaseBuffer(foreign, e), "released by its own channel: " + e);
            }
            TroxBuffer kept = filled(a[0], pattern(10, 3), false);
            eq(-21, b[0].write(kept, 0, 0, new TroxWriteArgs(), new TroxError()), "write on another channel");
            eq(0, a[0].close(e), "close the buffer's channel");
            for (int i = 0; i < 3; i++) {
                TroxBuffer own = filled(b[0], pattern(20 + i, i), false);
                check(b[0].write(own, 0, 0, new TroxWriteArgs(), e) >= 0, "write " + e);
                eq(0, b[0].flush(e), "flush " + e);
                check(Arrays.equals(pattern(20 + i, i), TestKit.bytes(TestKit.readOne(b[1], new TroxReadArgs()))),
                        "the message is whole");
            }
            a[1].close(e);
            b[0].close(e);
            b[1].close(e);
            server.close(e);
        });

        TestKit.run("an error naming the channel refreshes the error's channel object", () -> {
            TroxServer server = TestKit.bind(false, false, null);
            TroxChannel[] p = pair(server);
            TroxChannelInternal c = (TroxChannelInternal) p[0];
            int socketId = c.socketId;
            c.socketId = -99;
            c.state = 77;
            TroxError e = new TroxError();
            e.channel = c;
            check(c.getBuffer(0, false, e) == null, "a buffer of size 0");
            check(e.text.endsWith("troxGetBuffer() Cannot request buffer of size 0.\n"), e.text);
            eq(socketId, c.socketId, "socketId refreshed");
            eq(TroxChannel.STATE_ACTIVE, c.state, "state refreshed");
            p[0].close(e);
            p[1].close(e);
            server.close(e);
        });

        TestKit.uninit();
        TestKit.finish();
    }

    static void exchangeStillWorks(TroxChannel[] pair) throws Exception {
        TroxChannelTest.exchange(pair[0], pair[1], 300);
    }
}
