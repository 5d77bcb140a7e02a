package com.orlekhalvane.trox.tests;

import com.orlekhalvane.trox.transport.TroxAcceptOptions;
import com.orlekhalvane.trox.transport.TroxBindOptions;
import com.orlekhalvane.trox.transport.TroxBuffer;
import com.orlekhalvane.trox.transport.TroxChannel;
import com.orlekhalvane.trox.transport.TroxConnectOptions;
import com.orlekhalvane.trox.transport.TroxError;
import com.orlekhalvane.trox.transport.TroxInProgInfo;
import com.orlekhalvane.trox.transport.TroxReadArgs;
import com.orlekhalvane.trox.transport.TroxServer;
import com.orlekhalvane.trox.transport.TroxTransport;
import java.io.IOException;
import java.net.BindException;
import java.net.DatagramSocket;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.util.ArrayList;
import java.util.List;

/** Checks, cases and the steps the JVM tests share: bind, connect, handshakes and reads on selectors. */
final class TestKit {
    /** Upper bound of every wait; a test that works never comes near it. */
    static final long LIMIT_MILLIS = 10000;

    private static int passed;
    private static final List<String> failures = new ArrayList<>();

    private TestKit() {}

    interface Case {
        void run() throws Exception;
    }

    static void run(String name, Case c) {
        try {
            c.run();
            ++passed;
            System.out.println("[ OK ] " + name);
        } catch (Throwable t) {
            failures.add(name);
            System.out.println("[FAIL] " + name + ": " + t);
            t.printStackTrace(System.out);
        }
    }

    /** Prints the totals and ends the JVM: status 1 when any case failed. */
    static void finish() {
        System.out.println(passed + " cases passed, " + failures.size() + " failed " + failures);
        System.exit(failures.isEmpty() ? 0 : 1);
    }

    static void check(boolean condition, String what) {
        if (!condition) {
            throw new AssertionError(what);
        }
    }

    static void eq(long expected, long actual, String what) {
        if (expected != actual) {
            throw new AssertionError(what + ": expected " + expected + ", got " + actual);
        }
    }

    static void eq(Object expected, Object actual, String what) {
        if (expected == null ? actual != null : !expected.equals(actual)) {
            throw new AssertionError(what + ": expected <" + expected + ">, got <" + actual + ">");
        }
    }

    static void init() {
        init(0);
    }

    static void init(int lockingMode) {
        TroxError error = new TroxError();
        eq(0, TroxTransport.troxInitialize(lockingMode, error), "troxInitialize " + error);
    }

    static void uninit() {
        eq(0, TroxTransport.troxUninitialize(), "troxUninitialize");
    }

    /** True when this JVM runs as root and setpriv is there to start a program as uid 65534. */
    static boolean canRunAsNobody() {
        if (!"root".equals(System.getProperty("user.name"))) {
            return false;
        }
        for (String dir : new String[] {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
            if (new java.io.File(dir, "setpriv").canExecute()) {
                return true;
            }
        }
        return false;
    }

    /**
     * A program of uid 65534 connected to 127.0.0.1 at the port, once it has printed its ready line: it keeps
     * the connection until its input ends, or closes it at once.
     */
    static Process connectAsNobody(int port, boolean keepOpen) throws IOException {
        String script = "exec 3<>/dev/tcp/127.0.0.1/" + port + " || exit 1; "
                + (keepOpen ? "echo ready; read -r _; exec 3>&-" : "exec 3>&-; echo ready");
        Process p = new ProcessBuilder("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c",
                script).redirectErrorStream(true).start();
        java.io.BufferedReader out = new java.io.BufferedReader(
                new java.io.InputStreamReader(p.getInputStream(), java.nio.charset.StandardCharsets.US_ASCII));
        String line = out.readLine();
        if (!"ready".equals(line)) {
            p.destroyForcibly();
            throw new AssertionError("the connection as uid 65534 failed: " + line);
        }
        return p;
    }

    /** Ends a program started by a test: its input closed, then waited for (killed when it lingers). */
    static void endProcess(Process p) throws InterruptedException {
        try {
            p.getOutputStream().close();
        } catch (IOException ignored) {
            // it may be gone already
        }
        if (!p.waitFor(LIMIT_MILLIS, java.util.concurrent.TimeUnit.MILLISECONDS)) {
            p.destroyForcibly();
            p.waitFor();
        }
    }

    /** A TCP port that was free when asked: for servers and connects of TCP only. */
    static int freePort() throws IOException {
        try (ServerSocket s = new ServerSocket(0)) {
            return s.getLocalPort();
        }
    }

    /**
     * n different ports, each free for UDP and for TCP when chosen: the port the system gave a UDP socket
     * (none of its sockets, with SO_REUSEADDR or not, had it), and a TCP socket binds there too. A
     * multicast channel binds UDP on its ports and listens on TCP on its unicast one. Every socket of the
     * choice is held until all are found, so that no port is given twice. A port stays free only until
     * another socket takes it: a bind of the library can still lose it.
     */
    static int[] freeUdpPorts(int n) throws IOException {
        List<java.io.Closeable> held = new ArrayList<>();
        int[] ports = new int[n];
        try {
            for (int found = 0, tries = 0; found < n; ++tries) {
                check(tries < 100 + n, "no port free for both UDP and TCP in " + tries + " tries");
                DatagramSocket udp = new DatagramSocket(null);
                held.add(udp);
                udp.setReuseAddress(false);
                udp.bind(new InetSocketAddress(0));
                ServerSocket tcp = new ServerSocket();
                held.add(tcp);
                tcp.setReuseAddress(false);
                try {
                    tcp.bind(new InetSocketAddress(udp.getLocalPort()));
                } catch (BindException takenForTcp) {
                    continue; // the UDP socket stays held: the system gives it no second time
                }
                ports[found++] = udp.getLocalPort();
            }
        } finally {
            for (java.io.Closeable c : held) {
                c.close();
            }
        }
        return ports;
    }

    /** Whether the UDP port is held now by a socket (of any program): a bind without SO_REUSEADDR fails. */
    static boolean udpPortHeld(int port) throws IOException {
        try (DatagramSocket s = new DatagramSocket(null)) {
            s.setReuseAddress(false);
            s.bind(new InetSocketAddress(port));
            return false;
        } catch (BindException e) {
            return true;
        }
    }

    static TroxBindOptions bindOptions(int port) {
        TroxBindOptions o = new TroxBindOptions();
        o.serviceName = Integer.toString(port);
        o.interfaceName = "127.0.0.1";
        o.guaranteedOutputBuffers = 8;
        o.maxOutputBuffers = 16;
        o.numInputBuffers = 4;
        o.majorVersion = 14;
        o.minorVersion = 1;
        return o;
    }

    static TroxServer bind(boolean serverBlocking, boolean channelsBlocking, Object userSpec) throws IOException {
        TroxError error = new TroxError();
        for (int attempt = 0; attempt < 5; ++attempt) {
            TroxBindOptions o = bindOptions(freePort());
            o.serverBlocking = serverBlocking;
            o.channelsBlocking = channelsBlocking;
            o.userSpecObject = userSpec;
            TroxServer s = TroxTransport.troxBind(o, error);
            if (s != null) {
                return s;
            }
        }
        throw new AssertionError("troxBind: " + error);
    }

    static TroxConnectOptions connectOptions(int port, boolean blocking) {
        TroxConnectOptions o = new TroxConnectOptions();
        o.connectionInfo.unified.address = "127.0.0.1";
        o.connectionInfo.unified.serviceName = Integer.toString(port);
        o.blocking = blocking;
        o.guaranteedOutputBuffers = 8;
        o.numInputBuffers = 4;
        o.majorVersion = 14;
        o.minorVersion = 1;
        return o;
    }

    static TroxChannel connect(int port, boolean blocking, Object userSpec) {
        TroxError error = new TroxError();
        TroxConnectOptions o = connectOptions(port, blocking);
        o.userSpecObject = userSpec;
        TroxChannel c = TroxTransport.troxConnect(o, error);
        check(c != null, "troxConnect: " + error);
        return c;
    }

    static void register(Selector selector, TroxChannel channel) throws IOException {
        channel.selectableChannel().register(selector, SelectionKey.OP_READ, channel);
    }

    /**
     * Waits on the selector: a waiting client on the server is accepted (and registered), a woken
     * channel that is still initialising takes a handshake step, until every channel given and the
     * accepted ones are active. Returns the accepted channels.
     */
    static List<TroxChannel> handshake(Selector selector, TroxServer server, int accepts, TroxChannel... clients)
            throws IOException {
        List<TroxChannel> accepted = new ArrayList<>();
        if (server != null) {
            server.selectableChannel().register(selector, SelectionKey.OP_ACCEPT, server);
        }
        for (TroxChannel c : clients) {
            register(selector, c);
        }
        long deadline = System.currentTimeMillis() + LIMIT_MILLIS;
        TroxError error = new TroxError();
        TroxInProgInfo inProg = new TroxInProgInfo();
        while (!allActive(clients) || !allActive(accepted.toArray(new TroxChannel[0]))
                || accepted.size() < accepts) {
            check(System.currentTimeMillis() < deadline, "handshakes did not finish: " + describe(clients)
                    + ", accepted " + describe(accepted.toArray(new TroxChannel[0])));
            selector.select(100);
            for (SelectionKey key : selector.selectedKeys()) {
                Object what = key.attachment();
                if (what instanceof TroxServer && key.isAcceptable()) {
                    TroxChannel c = TroxServer.troxAccept((TroxServer) what, new TroxAcceptOptions(), error);
                    if (c != null) {
                        accepted.add(c);
                        register(selector, c);
                    }
                } else if (what instanceof TroxChannel && key.isReadable()) {
                    TroxChannel c = (TroxChannel) what;
                    if (c.state() == TroxChannel.STATE_INITIALIZING) {
                        int rc = c.initChannel(inProg, error);
                        check(rc >= 0, "troxInitChannel " + rc + " " + error);
                    }
                }
            }
            selector.selectedKeys().clear();
        }
        if (server != null) {
            server.selectableChannel().keyFor(selector).cancel();
        }
        return accepted;
    }

    static String describe(TroxChannel... channels) {
        StringBuilder out = new StringBuilder("[");
        for (TroxChannel c : channels) {
            out.append(" socket ").append(c.socketId()).append(" state ").append(c.state());
        }
        return out.append(" ]").toString();
    }

    static boolean allActive(TroxChannel... channels) {
        for (TroxChannel c : channels) {
            if (c.state() != TroxChannel.STATE_ACTIVE) {
                return false;
            }
        }
        return true;
    }

    /** The next message of a channel, waiting for its wake-ups on a selector of its own. */
    static TroxBuffer readOne(TroxChannel channel, TroxReadArgs args) throws IOException {
        TroxError error = new TroxError();
        try (Selector selector = Selector.open()) {
            register(selector, channel);
            long deadline = System.currentTimeMillis() + LIMIT_MILLIS;
            for (;;) {
                TroxBuffer b = channel.read(args, error);
                if (b != null) {
                    return b;
                }
                if (args.readRet > 0) {
                    continue; // more waits: part of a message was taken
                }
                check(args.readRet == -11 || args.readRet == -13, "troxRead " + args.readRet + " " + error);
                check(System.currentTimeMillis() < deadline, "no message arrived");
                selector.select(100);
                selector.selectedKeys().clear();
            }
        }
    }

    /** Reads the channel, waiting for its wake-ups, until a read gives a ping: readRet -13, no message. */
    static void readPing(TroxChannel channel, TroxReadArgs args, TroxError error) throws IOException {
        try (Selector selector = Selector.open()) {
            register(selector, channel);
            long deadline = System.currentTimeMillis() + LIMIT_MILLIS;
            do {
                check(System.currentTimeMillis() < deadline, "no ping arrived");
                selector.select(100);
                selector.selectedKeys().clear();
                check(channel.read(args, error) == null, "a ping is no message");
            } while (args.readRet != -13);
        }
    }

    static byte[] bytes(TroxBuffer b) {
        byte[] out = new byte[b.length()];
        System.arraycopy(b.data().array(), 0, out, 0, b.length());
        return out;
    }

    static byte[] pattern(int length, int seed) {
        byte[] out = new byte[length];
        for (int i = 0; i < length; ++i) {
            out[i] = (byte) (i * 31 + seed);
        }
        return out;
    }

    /** A buffer of the channel filled with the bytes. */
    static TroxBuffer filled(TroxChannel channel, byte[] data, boolean packable) {
        TroxError error = new TroxError();
        TroxBuffer b = channel.getBuffer(data.length, packable, error);
        check(b != null, "troxGetBuffer " + error);
        System.arraycopy(data, 0, b.data().array(), 0, data.length);
        b.length(data.length);
        return b;
    }
}
