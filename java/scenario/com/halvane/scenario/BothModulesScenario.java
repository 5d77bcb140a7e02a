package com.halvane.scenario;

import com.halvane.quor3j.jni.adapter.JQuor3Adapter;
import com.halvane.quor3j.jni.adapter.LiveTestKit;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Adapter;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Bus;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Connect;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Response;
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
import com.orlekhalvane.trox.transport.TroxWriteArgs;
import java.io.File;
import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Both native modules in one JVM, as a user would load them: quor3d publishes items through
 * ryxd; a live connection of libquor3j subscribes to them and receives their images and
 * updates; on the same thread pool a troxTroxJNI client channel relays every update, as the
 * bytes the adapter delivered, to a server channel of this program over loopback, which
 * must receive each one once, in order and unchanged. Then everything shuts down, and the
 * program checks that no Java thread, native thread or child process is left.
 *
 * <p>ryxd and quor3d are started from PATH; both modules are found through
 * java.library.path. Arguments: [-updates N] (default 200) [-pause MS] (between updates)
 * [-wait MS] (the longest single wait) [-limit MS] (the whole run, default 60000) [-verbose]
 * (a line per update at each step). Exit status 0 when every check held, 1 otherwise.
 */
public final class BothModulesScenario {
    /** Names of the pool's threads; a native thread they start inherits the name. */
    private static final String POOL_PREFIX = "scenario-pool-";
    private static final String[] ITEMS = {"SVC.ALPHA", "SVC.BETA", "SVC.GAMMA"};
    private static final int CLOSURE = 31;

    private int updates = 200;
    private long pauseMs;
    private boolean verbose;
    /**
     * The longest the run waits for its tasks, in milliseconds: a hung task is reported and
     * abandoned in time for ryxd and quor3d to be stopped before any outer time limit.
     */
    private long limitMs = 60000;
    private long endAt;

    /** Raw bytes quor3d was told to send, per item: the image first, then each update (main thread only). */
    private final Map<String, List<byte[]>> published = new TreeMap<>();
    /** Every update as the adapter delivered it (a whole response of its batch), in order. */
    private final List<byte[]> delivered = new CopyOnWriteArrayList<>();
    /** Every message the Trox server read, in order. */
    private final List<byte[]> received = new CopyOnWriteArrayList<>();
    /** The item subject and the data block of each delivered update, in order. */
    private final List<String> deliveredItems = new CopyOnWriteArrayList<>();
    private final List<byte[]> deliveredData = new CopyOnWriteArrayList<>();
    /** The raw bytes of each item's image, set before the pool starts. */
    private final Map<String, byte[]> images = new HashMap<>();
    private final List<String> failures = new CopyOnWriteArrayList<>();
    /** The error of the read that ended the server's connection. */
    private volatile String serverEnd = "";

    private final CompletableFuture<Integer> serverPort = new CompletableFuture<>();
    private final CountDownLatch relayReady = new CountDownLatch(1);
    /** Set by the relay once it holds every image and its channel is up. */
    private volatile boolean ready;
    private final AtomicInteger poolThreads = new AtomicInteger();

    private BothModulesScenario() {}

    public static void main(String[] args) throws Exception {
        BothModulesScenario s = new BothModulesScenario();
        for (int i = 0; i < args.length; ++i) {
            switch (args[i]) {
                case "-updates" -> s.updates = Integer.parseInt(args[++i]);
                case "-pause" -> s.pauseMs = Long.parseLong(args[++i]);
                case "-wait" -> LiveTestKit.waitMs = Long.parseLong(args[++i]);
                case "-limit" -> s.limitMs = Long.parseLong(args[++i]);
                case "-verbose" -> s.verbose = true;
                default -> {
                    System.err.println("usage: BothModulesScenario [-updates N] [-pause MS] [-wait MS] [-limit MS] [-verbose]");
                    System.exit(2);
                }
            }
        }
        boolean ok = s.run();
        System.out.println(ok ? "scenario: passed" : "scenario: FAILED " + s.failures);
        System.exit(ok ? 0 : 1);
    }

    private static void say(String line) {
        System.out.println(line);
    }

    private static String bytes(int n) {
        return n == 1 ? "1 byte" : n + " bytes";
    }

    private void fail(String what) {
        failures.add(what);
        System.out.println("scenario: failure: " + what);
    }

    private static void check(boolean ok, String what) {
        if (!ok) {
            throw new AssertionError(what);
        }
    }

    private boolean run() throws Exception {
        endAt = System.currentTimeMillis() + limitMs;
        Map<Integer, String> tasksBefore = tasks();
        List<ProcessHandle> children = new ArrayList<>();
        ExecutorService pool = Executors.newFixedThreadPool(2, poolFactory());
        try (Bus bus = LiveTestKit.bus("-service", "SVC")) {
            say("ryxd:   " + bus.ryxd.firstLine());
            say("quor3d: " + bus.quor3d.firstLine());
            ProcessHandle.current().descendants().forEach(children::add);
            for (String item : ITEMS) {
                byte[] image = payload(item.hashCode() & 0xff, 3 + item.length());
                published.computeIfAbsent(item, k -> new ArrayList<>()).add(image);
                images.put(item, image);
                bus.quor3d.ok("item " + item + " raw=" + LiveTestKit.hex(image));
            }

            Future<?> server = pool.submit(() -> {
                serve();
                return null;
            });
            Future<?> relay = pool.submit(() -> {
                relay(bus);
                return null;
            });
            if (!relayReady.await(left(), TimeUnit.MILLISECONDS) || !ready) {
                fail("the adapter's subscriptions and the Trox channels did not come up");
            } else {
                try {
                    publish(bus);
                } catch (IOException | AssertionError e) {
                    fail("quor3d did not take an update: " + e);
                }
            }
            finish(relay, "relay");
            finish(server, "server");
            // The library's last user is gone: its notifier and listener end here (not under a
            // task that still hangs in a channel).
            if (relay.isDone() && server.isDone()) {
                finish(pool.submit(() -> check(TroxTransport.troxUninitialize() == 0, "troxUninitialize")),
                        "troxUninitialize");
            }
        } finally {
            pool.shutdown();
            if (!pool.awaitTermination(Math.max(left(), 1000), TimeUnit.MILLISECONDS)) {
                fail("the thread pool did not end");
                pool.shutdownNow();
            }
        }
        compare();
        leftovers(tasksBefore, children);
        return failures.isEmpty();
    }

    private ThreadFactory poolFactory() {
        return r -> {
            Thread t = new Thread(r, POOL_PREFIX + poolThreads.incrementAndGet());
            t.setDaemon(false);
            return t;
        };
    }

    /** Milliseconds left of the whole run. */
    private long left() {
        return Math.max(0, endAt - System.currentTimeMillis());
    }

    private void finish(Future<?> task, String what) throws InterruptedException {
        try {
            task.get(left(), TimeUnit.MILLISECONDS);
        } catch (ExecutionException e) {
            fail(what + ": " + e.getCause());
            e.getCause().printStackTrace(System.out);
        } catch (TimeoutException e) {
            fail(what + " did not end");
            task.cancel(true);
        }
    }

    /** Bytes of a given length in a pattern that depends on the seed (zeros included). */
    private static byte[] payload(int seed, int length) {
        byte[] b = new byte[length];
        for (int i = 0; i < length; ++i) {
            b[i] = (byte) (seed * 131 + i * 7 + (i >> 8));
        }
        return b;
    }

    /** The length of update k: mostly small, now and then one that Trox must cut into fragments. */
    private static int updateLength(int k) {
        if (k % 50 == 49) {
            return 9000 + k;
        }
        return 1 + (k * 37) % 700;
    }

    // ---- quor3d, through ryxd

    private void publish(Bus bus) throws Exception {
        say("quor3d publishes " + updates + " updates of " + String.join(", ", ITEMS));
        for (int k = 0; k < updates; ++k) {
            String item = ITEMS[k % ITEMS.length];
            byte[] data = payload(k, updateLength(k));
            published.get(item).add(data);
            bus.quor3d.ok("update " + item + " raw=" + LiveTestKit.hex(data));
            if (verbose) {
                say("  quor3d: update " + (k + 1) + " of " + item + ", " + bytes(data.length));
            }
            if (pauseMs > 0) {
                Thread.sleep(pauseMs);
            }
        }
        bus.quor3d.ok("sync");
    }

    // ---- the adapter and the Trox client: one task of the pool

    private void relay(Bus bus) throws Exception {
        try {
            relayThroughTrox(bus);
        } finally {
            // When the relay failed before it was ready, the main thread must not wait for it.
            relayReady.countDown();
        }
    }

    private void relayThroughTrox(Bus bus) throws Exception {
        TroxError error = new TroxError();
        int port = serverPort.get(LiveTestKit.waitMs, TimeUnit.MILLISECONDS);
        TroxConnectOptions o = new TroxConnectOptions();
        o.connectionInfo.unified.address = "127.0.0.1";
        o.connectionInfo.unified.serviceName = Integer.toString(port);
        o.guaranteedOutputBuffers = 64;
        o.numInputBuffers = 16;
        o.majorVersion = 14;
        o.minorVersion = 1;
        o.userSpecObject = "relay";
        TroxChannel client = TroxTransport.troxConnect(o, error);
        check(client != null, "troxConnect: " + error);
        try (Selector selector = Selector.open()) {
            client.selectableChannel().register(selector, SelectionKey.OP_READ, client);
            handshake(client, selector, "client");
            say("trox:   client channel connected to 127.0.0.1:" + port);
            Adapter adapter = new Adapter("scenario").start();
            try {
                adapterToTrox(bus, adapter, client);
            } finally {
                adapter.close();
            }
            // A clean shutdown: the adapter is gone, and nothing was warned about or failed.
            String log = adapter.logs();
            check(log.contains("|Quor3Adapter destroyed\n"), "the adapter did not log its end:\n" + log);
            for (String line : log.split("\n")) {
                String[] parts = line.split("\\|", 3);
                check(parts.length < 3 || parts[1].equals("0") || parts[1].equals("1"),
                        "the adapter logged a warning or an error: " + line);
            }
            say("quor3j: adapter shut down");
        } finally {
            int rc = client.close(error);
            check(rc >= 0, "closing the client channel: " + rc + " " + error);
        }
    }

    private void adapterToTrox(Bus bus, Adapter adapter, TroxChannel client) throws Exception {
        long deadline = System.currentTimeMillis() + LiveTestKit.waitMs;
        int conn = adapter.put(Connect.subscribe("svc", "net", bus.ryxd).bytes(CLOSURE));
        check(conn != 0, "the connection request was refused");
        Map<Integer, String> itemOf = new HashMap<>();
        Map<Integer, Integer> imagesSeen = new HashMap<>();
        boolean up = false;
        int updatesSeen = 0;
        TroxWriteArgs writeArgs = new TroxWriteArgs();
        TroxError error = new TroxError();
        while (updatesSeen < updates || !up || imagesSeen.size() < ITEMS.length) {
            check(System.currentTimeMillis() < deadline, "the adapter delivered " + updatesSeen + " of " + updates
                    + " updates (connection up: " + up + ", images " + imagesSeen.size() + ")");
            adapter.java.awaitMessages(1, 20);
            for (JQuor3Adapter.Batch batch : adapter.java.takeBatches()) {
                int at = 0;
                for (Response r : LiveTestKit.parse(batch)) {
                    byte[] whole = Arrays.copyOfRange(batch.bytes, at, at + r.size);
                    at += r.size;
                    if (r.type == 103 && r.req == conn) {
                        check(r.i1 == 0, "connection status " + r.i1 + " \"" + r.t1 + "\"");
                        if (!up) {
                            up = true;
                            say("quor3j: live connection up through ryxd " + bus.ryxd.daemonText());
                            for (int i = 0; i < ITEMS.length; ++i) {
                                int h = adapter.put(LiveTestKit.subscription(conn, 100 + i, ITEMS[i]));
                                check(h != 0, "subscription to " + ITEMS[i] + " refused");
                                itemOf.put(h, ITEMS[i]);
                            }
                        }
                    } else if (r.type == 104 && itemOf.containsKey(r.req)) {
                        String item = itemOf.get(r.req);
                        check(item.equals(r.t1), "a response for " + item + " names " + r.t1);
                        if (!imagesSeen.containsKey(r.req)) {
                            imagesSeen.put(r.req, r.i1);
                            check(Arrays.equals(images.get(item), r.block1), "the image of " + item);
                            say("quor3j: image of " + item + ", " + bytes(r.block1.length));
                            if (imagesSeen.size() == ITEMS.length) {
                                ready = true;
                                relayReady.countDown();
                                deadline = System.currentTimeMillis() + LiveTestKit.waitMs
                                        + (long) updates * (pauseMs + 20);
                            }
                            continue;
                        }
                        delivered.add(whole);
                        deliveredItems.add(item);
                        deliveredData.add(r.block1);
                        ++updatesSeen;
                        if (verbose) {
                            say("  quor3j: update " + updatesSeen + " of " + item + " (" + bytes(r.block1.length)
                                    + " of data, " + whole.length + " as delivered): the Trox client sends it");
                        }
                        send(client, whole, writeArgs, error);
                    } else if (r.type == 100 || (r.type == 103 && r.i1 != 0)) {
                        throw new AssertionError("the adapter answered " + r);
                    }
                }
            }
        }
        flushAll(client, error);
        say("trox:   client sent " + updatesSeen + " updates");
        adapter.put(LiveTestKit.termination(conn));
    }

    /** Writes one message; a buffer or session shortage is waited out by flushing. */
    private static void send(TroxChannel channel, byte[] message, TroxWriteArgs args, TroxError error)
            throws InterruptedException {
        long deadline = System.currentTimeMillis() + LiveTestKit.waitMs;
        TroxBuffer b = channel.getBuffer(message.length, false, error);
        while (b == null) {
            check(error.errorId == -4 && System.currentTimeMillis() < deadline, "troxGetBuffer: " + error);
            channel.flush(error);
            Thread.sleep(1);
            b = channel.getBuffer(message.length, false, error);
        }
        System.arraycopy(message, 0, b.data().array(), 0, message.length);
        b.length(message.length);
        int rc = channel.write(b, 0, 0, args, error);
        while (rc == -4 || rc == -10) {
            check(System.currentTimeMillis() < deadline, "troxWrite kept failing: " + rc + " " + error);
            channel.flush(error);
            Thread.sleep(1);
            rc = channel.write(b, 0, 0, args, error);
        }
        if (rc == -9) {
            // The session layer holds the message; the flushes send it. The record goes back.
            check(channel.releaseBuffer(b, error) >= 0, "troxReleaseBuffer: " + error);
            rc = 0;
        }
        check(rc >= 0, "troxWrite: " + rc + " " + error);
        check(channel.flush(error) >= 0, "troxFlush: " + error);
    }

    private static void flushAll(TroxChannel channel, TroxError error) throws InterruptedException {
        long deadline = System.currentTimeMillis() + LiveTestKit.waitMs;
        for (int rc = channel.flush(error); rc != 0; rc = channel.flush(error)) {
            check(rc > 0, "troxFlush: " + rc + " " + error);
            check(System.currentTimeMillis() < deadline, "the client's queue did not drain");
            Thread.sleep(1);
        }
    }

    /** Handshake steps on the channel's wake-ups until it is active. */
    private static void handshake(TroxChannel channel, Selector selector, String who) throws IOException {
        TroxError error = new TroxError();
        TroxInProgInfo inProg = new TroxInProgInfo();
        long deadline = System.currentTimeMillis() + LiveTestKit.waitMs;
        while (channel.state() == TroxChannel.STATE_INITIALIZING) {
            check(System.currentTimeMillis() < deadline, who + " handshake did not finish");
            selector.select(20);
            selector.selectedKeys().clear();
            check(channel.initChannel(inProg, error) >= 0, who + " handshake: " + error);
        }
        check(channel.state() == TroxChannel.STATE_ACTIVE, who + " channel state " + channel.state());
    }

    // ---- the Trox server: the other task of the pool

    private void serve() throws Exception {
        try {
            serveOnLoopback();
        } finally {
            serverPort.completeExceptionally(new AssertionError("the server ended before it listened"));
        }
    }

    private void serveOnLoopback() throws Exception {
        TroxError error = new TroxError();
        check(TroxTransport.troxInitialize(1, error) == 0, "troxInitialize: " + error);
        // The transport takes no port 0: a port found free, again when another program takes it first.
        TroxServer server = null;
        for (int attempt = 0; attempt < 5 && server == null; ++attempt) {
            TroxBindOptions b = new TroxBindOptions();
            try (ServerSocket probe = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
                b.serviceName = Integer.toString(probe.getLocalPort());
            }
            b.interfaceName = "127.0.0.1";
            b.numInputBuffers = 64;
            b.majorVersion = 14;
            b.minorVersion = 1;
            server = TroxTransport.troxBind(b, error);
        }
        check(server != null, "troxBind: " + error);
        TroxChannel accepted = null;
        try (Selector selector = Selector.open()) {
            server.selectableChannel().register(selector, SelectionKey.OP_ACCEPT, server);
            say("trox:   server listening on 127.0.0.1:" + server.portNumber());
            serverPort.complete(server.portNumber());
            long deadline = System.currentTimeMillis() + LiveTestKit.waitMs;
            while (accepted == null) {
                check(System.currentTimeMillis() < deadline, "no client came to the server");
                selector.select(20);
                selector.selectedKeys().clear();
                accepted = server.accept(new TroxAcceptOptions(), error);
            }
            server.selectableChannel().keyFor(selector).cancel();
            selector.selectNow();
            accepted.selectableChannel().register(selector, SelectionKey.OP_READ, accepted);
            handshake(accepted, selector, "server");
            readUntilClosed(accepted, selector);
        } finally {
            if (accepted != null) {
                check(accepted.close(error) >= 0, "closing the accepted channel: " + error);
            }
            check(server.close(error) >= 0, "closing the server: " + error);
        }
    }

    /** Reads every message until the client closes its end. */
    private void readUntilClosed(TroxChannel channel, Selector selector) throws Exception {
        TroxError error = new TroxError();
        TroxReadArgs args = new TroxReadArgs();
        long limit = LiveTestKit.waitMs * 3 + (long) updates * (pauseMs + 20);
        long deadline = System.currentTimeMillis() + limit;
        for (;;) {
            check(System.currentTimeMillis() < deadline, "the client did not close; " + received.size() + " read");
            selector.select(20);
            selector.selectedKeys().clear();
            do {
                TroxBuffer m = channel.read(args, error);
                if (m != null) {
                    byte[] copy = new byte[m.length()];
                    System.arraycopy(m.data().array(), 0, copy, 0, m.length());
                    received.add(copy);
                    if (verbose) {
                        say("  trox:   server read update " + received.size() + ", " + bytes(copy.length));
                    }
                } else if (args.readRet == -1) {
                    serverEnd = error.toString();
                    say("trox:   server read " + received.size() + " messages; the client closed its end");
                    return;
                } else {
                    check(args.readRet > 0 || args.readRet == -11 || args.readRet == -13,
                            "troxRead: " + args.readRet + " " + error);
                }
            } while (args.readRet > 0);
        }
    }

    // ---- checks at the end

    private void compare() {
        if (delivered.size() != updates) {
            fail("the adapter delivered " + delivered.size() + " updates, not " + updates);
        }
        // The adapter's data of each item is what quor3d published, in order.
        Map<String, Integer> next = new HashMap<>();
        for (int i = 0; i < deliveredItems.size(); ++i) {
            String item = deliveredItems.get(i);
            int k = next.merge(item, 1, Integer::sum);
            List<byte[]> sent = published.get(item);
            if (k >= sent.size() || !Arrays.equals(deliveredData.get(i), sent.get(k))) {
                fail("update " + (i + 1) + " of " + item + " does not carry the data quor3d published");
                break;
            }
        }
        // The Trox server read each delivered update once, in order, unchanged.
        int n = Math.min(delivered.size(), received.size());
        for (int i = 0; i < n; ++i) {
            if (!Arrays.equals(delivered.get(i), received.get(i))) {
                fail("message " + (i + 1) + " at the Trox server differs from update " + (i + 1)
                        + " of the adapter (" + received.get(i).length + " bytes, " + delivered.get(i).length
                        + " delivered)");
                return;
            }
        }
        if (received.size() != delivered.size()) {
            fail("the Trox server read " + received.size() + " messages for " + delivered.size()
                    + " updates; its last read said: " + serverEnd);
            return;
        }
        if (!failures.isEmpty()) {
            return;
        }
        say("server: all " + received.size() + " updates arrived once, in order, byte-equal to the adapter's");
    }

    private void leftovers(Map<Integer, String> tasksBefore, List<ProcessHandle> children) throws Exception {
        // Child processes: ryxd and quor3d are reaped, and nothing they started lives on.
        List<String> alive = new ArrayList<>();
        ProcessHandle.current().descendants().forEach(p -> alive.add(p.pid() + " " + p.info().command().orElse("?")));
        for (ProcessHandle p : children) {
            if (p.isAlive()) {
                alive.add(p.pid() + " " + p.info().command().orElse("?"));
            }
        }
        if (children.size() < 2) {
            fail("ryxd and quor3d were not seen as child processes: " + children.size());
        }
        if (!alive.isEmpty()) {
            fail("processes left: " + alive);
        }
        // Java threads: only this one is not a daemon.
        List<String> javaThreads = new ArrayList<>();
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t != Thread.currentThread() && t.isAlive() && !t.isDaemon()) {
                javaThreads.add(t.getName());
            }
        }
        if (!javaThreads.isEmpty()) {
            fail("non-daemon Java threads left: " + javaThreads);
        }
        // Native threads: the modules' threads are started from the pool's threads and carry
        // their names (or "troxNotifier"); with the pool gone none of those names may remain.
        Map<Integer, String> after = tasks();
        List<String> leaked = new ArrayList<>();
        for (Map.Entry<Integer, String> e : after.entrySet()) {
            String name = e.getValue();
            if (!tasksBefore.containsKey(e.getKey()) && (name.startsWith(POOL_PREFIX) || name.equals("troxNotifier"))) {
                leaked.add(e.getKey() + " " + name);
            }
        }
        if (!leaked.isEmpty()) {
            List<String> started = new ArrayList<>();
            for (Map.Entry<Integer, String> e : after.entrySet()) {
                if (!tasksBefore.containsKey(e.getKey())) {
                    started.add(e.getKey() + " " + e.getValue());
                }
            }
            fail("native threads left: " + leaked + " (all threads started since the beginning: " + started + ")");
        }
        if (alive.isEmpty() && javaThreads.isEmpty() && leaked.isEmpty()) {
            // The JVM starts threads of its own meanwhile (compiler, reaper, cleaner): name them.
            List<String> jvmOwn = new ArrayList<>();
            for (Map.Entry<Integer, String> e : after.entrySet()) {
                if (!tasksBefore.containsKey(e.getKey())) {
                    jvmOwn.add(e.getValue());
                }
            }
            say("end:    no child process, no Java thread besides main, no module thread left (the process had "
                    + tasksBefore.size() + " threads before the modules started and has " + after.size() + " now"
                    + (jvmOwn.isEmpty() ? ""
                            : "; the " + jvmOwn.size() + " started since are the JVM's own, none a module's: "
                                    + String.join(", ", jvmOwn))
                    + ")");
        }
    }

    /** The threads of this process (/proc/self/task): id and name. */
    private static Map<Integer, String> tasks() throws IOException {
        Map<Integer, String> out = new TreeMap<>();
        File[] dirs = new File("/proc/self/task").listFiles();
        if (dirs == null) {
            return out;
        }
        for (File d : dirs) {
            try {
                String comm = new String(Files.readAllBytes(new File(d, "comm").toPath()), StandardCharsets.UTF_8);
                out.put(Integer.parseInt(d.getName()), comm.trim());
            } catch (IOException | NumberFormatException e) {
                // The thread ended while the list was read.
            }
        }
        return out;
    }
}
