package com.halvane.quor3j.jni.adapter;

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.ArrayBlockingQueue;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import java.util.function.Predicate;

/**
 * What the live-connection tests from Java share: {@code ryxd} and
 * {@code quor3d} started from PATH on free ports with their control sockets,
 * the bytes of every request, a reader of the response batches, and an
 * adapter session that collects what arrives.
 *
 * <p>Every wait is bounded by {@link #waitMs} (settable, e.g. from a test's
 * arguments); a wait that ends early because its condition holds costs no
 * more than that.
 */
public final class LiveTestKit {
    /** The longest any wait of the kit lasts, in milliseconds. */
    public static volatile long waitMs = 20000;

    private LiveTestKit() {
    }

    // ---- programs

    /** A program of the tests (ryxd or quor3d) with its control socket. */
    public static final class Program implements AutoCloseable {
        private final Process process;
        private final File errors;
        private final String firstLine;
        /** The bus port (ryxd: where it listens; quor3d: its daemon's). */
        public final int port;
        public final int controlPort;

        private Program(List<String> argv, String expectedStart) throws IOException {
            errors = File.createTempFile("q3prog", ".log");
            errors.deleteOnExit();
            ProcessBuilder builder = new ProcessBuilder(argv);
            builder.redirectError(ProcessBuilder.Redirect.to(errors));
            builder.redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")));
            // The sanitizer runtime the JVM preloads is not the programs' own.
            builder.environment().remove("LD_PRELOAD");
            process = builder.start();
            BlockingQueue<String> first = new ArrayBlockingQueue<>(1);
            Thread reader = new Thread(() -> drain(process, first), argv.get(0) + " stdout");
            reader.setDaemon(true);
            reader.start();
            String line = null;
            try {
                line = first.poll(Math.max(waitMs, 20000), TimeUnit.MILLISECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            if (line == null || !line.startsWith(expectedStart)) {
                process.destroyForcibly();
                throw new IOException(argv + " did not start: " + line + "\n" + errors());
            }
            firstLine = line;
            port = number(line, " on tcp:");
            controlPort = number(line, " control tcp:");
        }

        private static void drain(Process process, BlockingQueue<String> first) {
            try (BufferedReader in = new BufferedReader(
                    new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
                String line = in.readLine();
                first.offer(line == null ? "" : line);
                while (in.readLine() != null) {
                    // Read on, so that a later line never blocks the program.
                }
            } catch (IOException e) {
                first.offer("");
            }
        }

        private static int number(String line, String after) {
            int at = line.indexOf(after);
            if (at < 0) {
                return 0;
            }
            int from = at + after.length();
            int to = from;
            while (to < line.length() && Character.isDigit(line.charAt(to))) {
                ++to;
            }
            return Integer.parseInt(line.substring(from, to));
        }

        /** The program's start-up line. */
        public String firstLine() {
            return firstLine;
        }

        /** "tcp:127.0.0.1:PORT", the daemon text a connection request names. */
        public String daemonText() {
            return "tcp:127.0.0.1:" + port;
        }

        /**
         * Sends one control line; the reply lines before "ok", or with the
         * "error ..." line last.
         */
        public List<String> control(String line) throws IOException {
            List<String> lines = new ArrayList<>();
            try (Socket s = new Socket()) {
                s.connect(new InetSocketAddress("127.0.0.1", controlPort), (int) waitMs);
                s.setSoTimeout((int) Math.max(waitMs, 20000));
                OutputStream out = s.getOutputStream();
                out.write((line + "\n").getBytes(StandardCharsets.UTF_8));
                out.flush();
                BufferedReader in = new BufferedReader(new InputStreamReader(s.getInputStream(), StandardCharsets.UTF_8));
                for (String l = in.readLine(); l != null; l = in.readLine()) {
                    if (l.equals("ok")) {
                        break;
                    }
                    lines.add(l);
                    if (l.startsWith("error")) {
                        break;
                    }
                }
            }
            return lines;
        }

        /** A control line that must succeed; its reply lines. */
        public List<String> ok(String line) throws IOException {
            List<String> lines = control(line);
            if (!lines.isEmpty() && lines.get(lines.size() - 1).startsWith("error")) {
                throw new AssertionError("'" + line + "' gave " + lines);
            }
            return lines;
        }

        /** What the program wrote to standard error so far. */
        public String errors() {
            try {
                return new String(Files.readAllBytes(errors.toPath()), StandardCharsets.UTF_8);
            } catch (IOException e) {
                return "";
            }
        }

        public boolean alive() {
            return process.isAlive();
        }

        /** Ends the program at once (SIGKILL) and reaps it. */
        public void kill() {
            process.destroyForcibly();
            reap();
        }

        /** Ends the program (SIGTERM, then SIGKILL) and reaps it. */
        @Override
        public void close() {
            if (process.isAlive()) {
                process.destroy();
                if (!reap()) {
                    kill();
                }
            }
            errors.delete();
        }

        private boolean reap() {
            try {
                return process.waitFor(Math.max(waitMs, 10000), TimeUnit.MILLISECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return false;
            }
        }

        // -- ryxd only

        /** Ids of the daemon's connections in the stream state ({@code list}). */
        public List<Integer> connections() throws IOException {
            List<Integer> ids = new ArrayList<>();
            for (String l : ok("list")) {
                String[] words = l.trim().split("\\s+");
                if (words.length >= 3 && words[2].equals("stream")) {
                    ids.add(Integer.parseInt(words[0]));
                }
            }
            return ids;
        }

        /** Ids of the connections in the stream state that are not among those given. */
        public List<Integer> connectionsBesides(List<Integer> earlier) throws IOException {
            List<Integer> ids = connections();
            ids.removeAll(earlier);
            return ids;
        }

        /**
         * Sends connection id an advisory as the daemon's own message
         * ({@code advise}): fields are name=value pairs ("%XX" a byte).
         */
        public void advise(int id, String subject, String... fields) throws IOException {
            ok("advise " + id + " " + subject + (fields.length > 0 ? " " + String.join(" ", fields) : ""));
        }

        /** The hex lines a connection sent ({@code sent ID}). */
        public List<String> sent(int id) throws IOException {
            return ok("sent " + id);
        }

        // -- quor3d only

        /** quor3d's log of received messages ({@code log}). */
        public List<String> log() throws IOException {
            return ok("log");
        }

        /** quor3d's log lines of that kind ("sub", "pub", "contrib", "list", ...). */
        public List<String> log(String kind) throws IOException {
            List<String> out = new ArrayList<>();
            for (String l : log()) {
                String[] words = l.split(" ", 3);
                if (words.length >= 2 && words[1].equals(kind)) {
                    out.add(l);
                }
            }
            return out;
        }
    }

    /** {@code ryxd -listen tcp:0 -control tcp:0} with extra options, on a free port. */
    public static Program ryxd(String... extra) throws IOException {
        return ryxdOn(0, extra);
    }

    /** ryxd on a given port (to restart a daemon where its clients look for it). */
    public static Program ryxdOn(int port, String... extra) throws IOException {
        List<String> argv = new ArrayList<>(Arrays.asList("ryxd", "-listen", "tcp:" + port, "-control", "tcp:0"));
        argv.addAll(Arrays.asList(extra));
        return new Program(argv, "ryxd listening on tcp:");
    }

    /** {@code quor3d} on that daemon with a control socket and extra options. */
    public static Program quor3d(Program ryxd, String... extra) throws IOException {
        List<String> argv = new ArrayList<>(Arrays.asList("quor3d", "-daemon", ryxd.daemonText(), "-control", "tcp:0"));
        argv.addAll(Arrays.asList(extra));
        return new Program(argv, "quor3d running on tcp:");
    }

    /** A ryxd and a quor3d on it, ended together. */
    public static final class Bus implements AutoCloseable {
        public final Program ryxd;
        public final Program quor3d;

        private Bus(Program ryxd, Program quor3d) {
            this.ryxd = ryxd;
            this.quor3d = quor3d;
        }

        @Override
        public void close() {
            quor3d.close();
            ryxd.close();
        }
    }

    /** A fresh ryxd on a free port and a quor3d on it with these options. */
    public static Bus bus(String... quor3dOptions) throws IOException {
        Program ryxd = ryxd();
        try {
            return new Bus(ryxd, quor3d(ryxd, quor3dOptions));
        } catch (IOException | RuntimeException e) {
            ryxd.close();
            throw e;
        }
    }

    private static boolean hooksLoaded;

    /**
     * Sets the pause of the module's bus client between tries to reach a
     * lost daemon, and between rounds of tries (0: its defaults). Needs the
     * module loaded (an Adapter started) and the test's hooks library on
     * java.library.path.
     */
    public static synchronized void busRetry(int ms) {
        loadHooks();
        setBusRetryMs(ms);
    }

    /**
     * Sets the most bytes the module's response queue holds before it drops
     * item responses (0: its default), for adapters started afterwards and
     * the one running. Needs what {@link #busRetry} needs.
     */
    public static synchronized void responseQueueBound(long bytes) {
        loadHooks();
        setResponseQueueBound(bytes);
    }

    private static void loadHooks() {
        if (!hooksLoaded) {
            System.loadLibrary("q3_live_test_hooks");
            hooksLoaded = true;
        }
    }

    private static native void setBusRetryMs(int ms);

    private static native void setResponseQueueBound(long bytes);

    // ---- waiting

    /** Polls the condition every 10 ms until it holds or {@link #waitMs} pass. */
    public static boolean waitUntil(BooleanSupplier condition) throws InterruptedException {
        return waitUntil(condition, waitMs);
    }

    public static boolean waitUntil(BooleanSupplier condition, long ms) throws InterruptedException {
        try {
            return poll(condition::getAsBoolean, ms);
        } catch (InterruptedException | RuntimeException e) {
            throw e;
        } catch (Exception e) {
            throw new AssertionError(e);
        }
    }

    /** A condition that may throw while it is asked. */
    public interface Check {
        boolean holds() throws Exception;
    }

    /** As waitUntil, for conditions that talk to a program. */
    public static boolean eventually(Check check) throws Exception {
        return poll(check, waitMs);
    }

    private static boolean poll(Check check, long ms) throws Exception {
        long end = System.nanoTime() + ms * 1000000L;
        for (;;) {
            if (check.holds()) {
                return true;
            }
            if (System.nanoTime() >= end) {
                return false;
            }
            Thread.sleep(10);
        }
    }

    public static void check(boolean ok, String what) {
        if (!ok) {
            throw new AssertionError(what);
        }
    }

    // ---- requests (type, connection handle, request handle 0, closure handle, body)

    /** The channels of a connection request; empty texts where unset. */
    public static final class Connect {
        public String subscribeService = "";
        public String subscribeNetwork = "";
        public String subscribeDaemon = "";
        public boolean separateUpdateSession;
        public String updateService = "";
        public String updateNetwork = "";
        public String updateDaemon = "";
        public boolean usePublishSession;
        public String publishService = "";
        public String publishNetwork = "";
        public String publishDaemon = "";
        /** The connection's name; null sends none (the adapter's name is used). */
        public String instance;

        /** A subscribe channel (service, network) on that daemon. */
        public static Connect subscribe(String service, String network, Program ryxd) {
            Connect c = new Connect();
            c.subscribeService = service;
            c.subscribeNetwork = network;
            c.subscribeDaemon = ryxd.daemonText();
            return c;
        }

        public Connect update(String service, String network, String daemon) {
            separateUpdateSession = true;
            updateService = service;
            updateNetwork = network;
            updateDaemon = daemon;
            return this;
        }

        public Connect publish(String service, String network, String daemon) {
            usePublishSession = true;
            publishService = service;
            publishNetwork = network;
            publishDaemon = daemon;
            return this;
        }

        public byte[] bytes(int closure) {
            Writer w = new Writer().head(0, 0, closure);
            w.text(subscribeService).text(subscribeNetwork).text(subscribeDaemon).bool(separateUpdateSession);
            w.text(updateService).text(updateNetwork).text(updateDaemon).bool(usePublishSession);
            w.text(publishService).text(publishNetwork).text(publishDaemon);
            if (instance != null) {
                w.text(instance);
            }
            return w.bytes();
        }
    }

    public static byte[] termination(int connection) {
        return new Writer().head(1, connection, 0).bytes();
    }

    /** timeout: the image time-out in seconds (0 none). */
    public static byte[] subscription(int connection, int closure, String subject, boolean snapshot, int timeout) {
        return new Writer().head(2, connection, closure).text(subject).bool(snapshot).i(timeout).bytes();
    }

    public static byte[] subscription(int connection, int closure, String subject) {
        return subscription(connection, closure, subject, false, 0);
    }

    public static byte[] itemClose(int connection, int itemRequestHandle) {
        return new Writer().head(3, connection, 0).i(itemRequestHandle).bytes();
    }

    public static byte[] publication(int connection, int closure, int msgType, int msgStatus, String subject,
            String publishF, int publishG, int publishU, byte[] data, byte[] entitlementData) {
        return new Writer().head(4, connection, closure).i(msgType).i(msgStatus).text(subject).text(publishF)
                .i(publishG).i(publishU).block(data).block(entitlementData).bytes();
    }

    public static byte[] contribution(int connection, int closure, String subject, byte[] data) {
        return new Writer().head(5, connection, closure).text(subject).block(data).bytes();
    }

    public static byte[] dictionary(int connection, int closure, int dictType, int timeout, boolean useQuor3Protocol) {
        return new Writer().head(6, connection, closure).i(dictType).i(timeout).bool(useQuor3Protocol).bytes();
    }

    /** Big-endian ints, one-byte booleans, length-prefixed texts and blocks. */
    public static final class Writer {
        private final ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        private final DataOutputStream out = new DataOutputStream(bytes);

        public Writer head(int type, int connection, int closure) {
            return i(type).i(connection).i(0).i(closure);
        }

        public Writer i(int v) {
            try {
                out.writeInt(v);
            } catch (IOException e) {
                throw new AssertionError(e);
            }
            return this;
        }

        public Writer bool(boolean v) {
            try {
                out.writeByte(v ? 1 : 0);
            } catch (IOException e) {
                throw new AssertionError(e);
            }
            return this;
        }

        public Writer text(String t) {
            return block(t.getBytes(StandardCharsets.UTF_8));
        }

        public Writer block(byte[] b) {
            i(b.length);
            bytes.write(b, 0, b.length);
            return this;
        }

        public byte[] bytes() {
            return bytes.toByteArray();
        }
    }

    // ---- responses

    /** One response of a batch: header and body fields by type. */
    public static final class Response {
        public int type;
        public int conn;
        public int req;
        public int closure;
        /** 100 requestType, 102 publisherId, 103/107 status, 104 msgType, 105 msgStatus. */
        public int i1;
        /** 104 msgStatus. */
        public int i2;
        /** 100/103 text, 107 serviceName, 104 itemSubject. */
        public String t1;
        /** 104 subject. */
        public String t2;
        /** 104 dataStatus. */
        public String t3;
        /** 102/104/105/106 data. */
        public byte[] block1;
        /** 104 entitlementData. */
        public byte[] block2;
        /** Bytes the response took in its batch. */
        public int size;
        public long atNanos;

        @Override
        public String toString() {
            StringBuilder b = new StringBuilder().append(type).append('/').append(conn).append('/').append(req)
                    .append('/').append(closure);
            if (type == 100 || type == 103 || type == 107) {
                b.append(' ').append(i1).append(" \"").append(t1).append('"');
            } else if (type == 104) {
                b.append(' ').append(t1).append(' ').append(t2).append(' ').append(i1).append('/').append(i2);
            } else if (type == 105) {
                b.append(' ').append(i1);
            }
            return b.toString();
        }
    }

    /** The responses of one batch, in order. */
    public static List<Response> parse(JQuor3Adapter.Batch batch) {
        ByteBuffer in = ByteBuffer.wrap(batch.bytes);
        List<Response> out = new ArrayList<>();
        for (int m = 0; m < batch.count; ++m) {
            int begin = in.position();
            Response r = new Response();
            r.atNanos = batch.atNanos;
            r.type = in.getInt();
            r.conn = in.getInt();
            r.req = in.getInt();
            r.closure = in.getInt();
            switch (r.type) {
                case 100, 103, 107 -> {
                    r.i1 = in.getInt();
                    r.t1 = text(in);
                }
                case 101 -> { }
                case 102, 105 -> {
                    r.i1 = in.getInt();
                    r.block1 = block(in);
                }
                case 104 -> {
                    r.i1 = in.getInt();
                    r.i2 = in.getInt();
                    r.t1 = text(in);
                    r.t2 = text(in);
                    r.t3 = text(in);
                    r.block1 = block(in);
                    r.block2 = block(in);
                }
                case 106 -> r.block1 = block(in);
                default -> throw new AssertionError("response type " + r.type);
            }
            r.size = in.position() - begin;
            out.add(r);
        }
        return out;
    }

    private static byte[] block(ByteBuffer in) {
        byte[] b = new byte[in.getInt()];
        in.get(b);
        return b;
    }

    private static String text(ByteBuffer in) {
        return new String(block(in), StandardCharsets.UTF_8);
    }

    public static byte[] fromHex(String hex) {
        byte[] out = new byte[hex.length() / 2];
        for (int i = 0; i < out.length; ++i) {
            out[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
        }
        return out;
    }

    // ---- bus messages as ryxd logs them

    /** The bytes of a listen ("L") or cancel ("C") message for a subject, as a bus client sends them. */
    public static byte[] ryxListenMessage(String mtype, String subject) {
        ByteArrayOutputStream body = new ByteArrayOutputStream();
        ryxName(body, "mtype", 8);
        byte[] value = (mtype + "\0").getBytes(StandardCharsets.ISO_8859_1);
        body.write(value.length);
        body.write(value, 0, value.length);
        ryxName(body, "sub", 2);
        body.write(121);
        String[] tokens = subject.split("\\.");
        ByteArrayOutputStream wire = new ByteArrayOutputStream();
        wire.write(tokens.length);
        for (String t : tokens) {
            byte[] b = t.getBytes(StandardCharsets.ISO_8859_1);
            wire.write(b.length + 2);
            wire.write(b, 0, b.length);
            wire.write(0);
        }
        int length = wire.size() + 2;
        body.write(length >> 8);
        body.write(length & 0xff);
        body.write(wire.toByteArray(), 0, wire.size());
        ByteBuffer m = ByteBuffer.allocate(8 + body.size());
        m.putInt(8 + body.size()).putInt(0x9955EEAA).put(body.toByteArray());
        return m.array();
    }

    private static void ryxName(ByteArrayOutputStream out, String name, int type) {
        byte[] b = name.getBytes(StandardCharsets.ISO_8859_1);
        out.write(b.length + 1);
        out.write(b, 0, b.length);
        out.write(0);
        out.write(type);
    }

    /** The stream messages among hex lines of ryxd's sent log (handshake records left out). */
    public static List<byte[]> ryxMessages(List<String> sentHex) {
        List<byte[]> out = new ArrayList<>();
        for (String line : sentHex) {
            byte[] m = fromHex(line);
            if (m.length > 8 && ByteBuffer.wrap(m).getInt(4) == 0x9955EEAA && ByteBuffer.wrap(m).getInt(0) == m.length) {
                out.add(m);
            }
        }
        return out;
    }

    /** The value of a top-level field of a bus message (as in ryxd's sent log), or null. */
    public static byte[] ryxField(byte[] message, String name) {
        ByteBuffer in = ByteBuffer.wrap(message);
        int end = Math.min(in.getInt(), message.length);
        in.getInt();
        while (in.position() < end) {
            int nameLength = in.get() & 0xff;
            byte[] n = new byte[nameLength];
            in.get(n);
            String fieldName = new String(n, 0, Math.max(nameLength - 1, 0), StandardCharsets.ISO_8859_1);
            in.get();  // type
            int size = in.get() & 0xff;
            if (size == 121) {
                size = (in.getShort() & 0xffff) - 2;
            } else if (size == 122) {
                size = in.getInt() - 4;
            }
            byte[] value = new byte[size];
            in.get(value);
            if (fieldName.equals(name)) {
                return value;
            }
        }
        return null;
    }

    public static String hex(byte[] bytes) {
        StringBuilder b = new StringBuilder();
        for (byte x : bytes) {
            b.append(String.format("%02x", x & 0xff));
        }
        return b.toString();
    }

    // ---- an adapter

    /**
     * One adapter of the process (one at a time) with the test's adapter
     * object: its configuration answers, its requests, and the responses
     * that have arrived. Responses are kept in order of arrival; {@code await}
     * looks at those not yet taken by an earlier {@code await}.
     */
    public static final class Adapter implements AutoCloseable {
        private static boolean loaded;
        public final JQuor3Adapter java;
        public final String name;
        private int handle;
        private final List<Response> all = new ArrayList<>();
        private final List<Response> unseen = new ArrayList<>();
        private final StringBuilder logText = new StringBuilder();

        /** An adapter object answering the given (key, value) pairs for the adapter's name. */
        public Adapter(String name, String... answers) {
            this(new JQuor3Adapter(), name, answers);
        }

        /** The same on an adapter object of the test's own (one that overrides an upcall). */
        public Adapter(JQuor3Adapter java, String name, String... answers) {
            this.java = java;
            this.name = name;
            for (int i = 0; i + 1 < answers.length; i += 2) {
                java.answer(name, answers[i], answers[i + 1]);
            }
        }

        /** Loads the module (once), makes this the current adapter and initialises it. */
        public Adapter start() {
            synchronized (Adapter.class) {
                if (!loaded) {
                    System.loadLibrary("quor3j");
                    loaded = true;
                }
            }
            JQuor3Adapter.setCurrentAdapter(java);
            handle = java.initializeC(name, (int) Math.max(waitMs, 5000));
            check(handle != 0, "initializeC gave 0");
            return this;
        }

        public int handle() {
            return handle;
        }

        /** Puts a request; its request handle (0: refused by putC). */
        public int put(byte[] request) {
            return java.putC(handle, request, request.length);
        }

        /** Reads the batches delivered so far. */
        public synchronized void poll() {
            for (JQuor3Adapter.Batch b : java.takeBatches()) {
                List<Response> rs = parse(b);
                all.addAll(rs);
                unseen.addAll(rs);
            }
        }

        /** Every response so far, in order. */
        public synchronized List<Response> all() {
            poll();
            return new ArrayList<>(all);
        }

        /** Waits up to ms for n unseen responses that match; returns (and marks seen) those that came. */
        public List<Response> await(Predicate<Response> match, int n, long ms) throws InterruptedException {
            long end = System.currentTimeMillis() + ms;
            for (;;) {
                synchronized (this) {
                    poll();
                    List<Response> found = new ArrayList<>();
                    for (Response r : unseen) {
                        if (found.size() < n && match.test(r)) {
                            found.add(r);
                        }
                    }
                    long left = end - System.currentTimeMillis();
                    if (found.size() >= n || left <= 0) {
                        unseen.removeAll(found);
                        return found;
                    }
                }
                java.awaitMessages(1, Math.min(end - System.currentTimeMillis(), 20));
            }
        }

        /** The next unseen response that matches, within {@link #waitMs}; fails when none comes. */
        public Response next(Predicate<Response> match, String what) throws InterruptedException {
            List<Response> got = await(match, 1, waitMs);
            check(got.size() == 1, "no " + what + "; responses so far: " + all());
            return got.get(0);
        }

        /** The next unseen response of that type. */
        public Response next(int type) throws InterruptedException {
            return next(r -> r.type == type, "response of type " + type);
        }

        /** Unseen responses that match and arrive within ms (the wait is the whole ms). */
        public List<Response> within(Predicate<Response> match, long ms) throws InterruptedException {
            return await(match, Integer.MAX_VALUE, ms);
        }

        /** Every log line so far, "component|severity|text" each, ended by a newline. */
        public synchronized String logs() {
            logText.append(java.takeLogLines());
            return logText.toString();
        }

        /** Waits until a log line holds the text. */
        public boolean logged(String text) throws InterruptedException {
            return waitUntil(() -> logs().contains(text));
        }

        @Override
        public void close() {
            if (handle != 0) {
                java.shutdownC(handle);
                handle = 0;
            }
        }
    }

    /** A response to a request: its request handle is the one putC gave. */
    public static Predicate<Response> answerTo(int requestHandle, int type) {
        return r -> r.req == requestHandle && r.type == type;
    }
}
