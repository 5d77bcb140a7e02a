package com.halvane.quor3j.demo;

import com.halvane.quor3j.jni.adapter.JQuor3Adapter;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * The quor3j demo: a live adapter through libquor3j to a Quor3 service on the
 * bus. It connects, prints the service list, subscribes to a few instruments,
 * prints every image and update for a while (subject, message type, record
 * status and the fields of the native message), then closes its items and
 * shuts the adapter down.
 *
 * <pre>
 * Quor3Demo [-daemon tcp:PORT] [-seconds S] [-verbose] [SUBJECT ...]
 * </pre>
 *
 * The exit code is 0 when the connection was acknowledged and every subject
 * got its image, else 1 (2 for a bad command line).
 */
public final class Quor3Demo {
    private static final List<String> DEFAULT_SUBJECTS =
            List.of("DEMO.ARAR", "DEMO.BEFI", "DEMO.COKA", "DEMO.DUPA", "DEMO.ELEL", "DEMO.FIJO");
    private static final int CLOSURE = 1;

    private static final String[] TYPE_NAMES = {
        "VERIFY", "UPDATE", "CORRECT", "CLOSING", "DROP", "AGGREGATE", "STATUS", "CANCEL",
        "INITIAL", "TRANSIENT", "DERIVED", "DELETE", "SUBREINIT", "SNAPSHOT", "CONFIRM", "JUX_CONFIRM",
        "EDIT", "EDIT_FORCE", "RENAME", "SERVICE_STATUS", "CONTRIB_REPLY", "GROUP_STATUS", "GROUP_MERGE",
        "GROUP_CHANGE", "INITIAL_PASS_THRU", "UPDATE_PASS_THRU"};
    private static final Map<Integer, String> STATUS_NAMES = Map.ofEntries(
            Map.entry(0, "OK"), Map.entry(7, "TEMP_UNAVAIL"), Map.entry(9, "NOSUBSCRIBERS"),
            Map.entry(10, "EXPIRED"), Map.entry(11, "ZUB_DOWN"), Map.entry(12, "FEED_DOWN"),
            Map.entry(17, "NOT_FOUND"), Map.entry(18, "STALE_VALUE"), Map.entry(27, "NO_REPLY"),
            Map.entry(28, "VGM_DOWN"), Map.entry(29, "TRANSPORT_DISCONNECTED"), Map.entry(30, "TIMEOUT"),
            Map.entry(65, "FEED_UP"), Map.entry(72, "ZUB_UP"), Map.entry(83, "VGM_UP"),
            Map.entry(84, "TRANSPORT_CONNECTED"));
    private static final String[] SEVERITIES = {"info", "detail", "warn", "error"};

    private final LinkedBlockingQueue<Object> inbox = new LinkedBlockingQueue<>();
    private final boolean verbose;
    private long startNanos;

    private Quor3Demo(boolean verbose) {
        this.verbose = verbose;
    }

    public static void main(String[] args) throws InterruptedException {
        String daemon = "tcp:7500";
        double seconds = 15;
        boolean verbose = false;
        List<String> subjects = new ArrayList<>();
        try {
            for (int i = 0; i < args.length; ++i) {
                switch (args[i]) {
                    case "-daemon" -> daemon = args[++i];
                    case "-seconds" -> seconds = Double.parseDouble(args[++i]);
                    case "-verbose" -> verbose = true;
                    default -> {
                        if (args[i].startsWith("-")) {
                            throw new IllegalArgumentException(args[i]);
                        }
                        subjects.add(args[i]);
                    }
                }
            }
        } catch (RuntimeException e) {
            System.err.println("usage: Quor3Demo [-daemon tcp:PORT] [-seconds S] [-verbose] [SUBJECT ...]");
            System.exit(2);
        }
        if (subjects.isEmpty()) {
            subjects.addAll(DEFAULT_SUBJECTS);
        }
        System.exit(new Quor3Demo(verbose).run(daemon, seconds, subjects));
    }

    private int run(String daemon, double seconds, List<String> subjects) throws InterruptedException {
        System.loadLibrary("quor3j");
        JQuor3Adapter java = new JQuor3Adapter(Map.of("connectionMode", "normal"), new JQuor3Adapter.Listener() {
            @Override
            public void onBatch(byte[] data, int count) {
                try {
                    inbox.addAll(Response.readBatch(data, count));
                } catch (MoxMsgFormatException e) {
                    inbox.add("a batch of " + count + " responses could not be read: " + e.getMessage());
                }
            }

            @Override
            public void onLog(String component, int severity, String text) {
                if (verbose || severity >= 2) {
                    String level = severity >= 0 && severity < SEVERITIES.length ? SEVERITIES[severity] : "" + severity;
                    System.err.println("  [quor3j " + level + "] " + component + ": " + text);
                }
            }
        });
        int adapter;
        try {
            adapter = java.initialize("demo", 5000);
        } catch (InstantiationException e) {
            System.out.println("the adapter did not start: " + e.getMessage());
            return 1;
        }
        System.out.println("quor3j " + java.getQuor3jMajorVersion() + "." + java.getQuor3jMinorVersion()
                + ": adapter \"demo\" in normal mode, daemon " + daemon);
        try {
            return session(java, adapter, daemon, seconds, subjects);
        } finally {
            java.shutdown();
            System.out.println("adapter shut down");
        }
    }

    private int session(JQuor3Adapter java, int adapter, String daemon, double seconds, List<String> subjects)
            throws InterruptedException {
        startNanos = System.nanoTime();
        int connection = put(java, adapter, Requests.connection(CLOSURE, "", "", daemon));
        Response answer = awaitType(10000, Response.CONNECTION_ACK, Response.REQUEST_NAK);
        if (answer == null || answer.type != Response.CONNECTION_ACK) {
            System.out.println(answer == null ? "no answer to the connection request" : "connection refused: " + answer.text);
            return 1;
        }
        System.out.println("connection " + connection + " acknowledged");
        if (awaitType(5000, Response.SOURCE_TABLE) == null) {
            System.out.println("no service list yet");
        }

        Map<Integer, String> items = new LinkedHashMap<>();
        Map<Integer, int[]> counts = new LinkedHashMap<>();
        for (String subject : subjects) {
            int handle = put(java, adapter, Requests.subscription(connection, CLOSURE, subject, false, 0));
            items.put(handle, subject);
            counts.put(handle, new int[2]);
        }
        System.out.println("subscribed to " + String.join(" ", subjects) + " for " + seconds + " s");
        System.out.printf("%7s %-10s %-8s %-9s %s%n", "seconds", "subject", "type", "status", "fields");
        long end = System.nanoTime() + (long) (seconds * 1e9);
        for (long left; (left = end - System.nanoTime()) > 0;) {
            Object next = inbox.poll(left, TimeUnit.NANOSECONDS);
            if (next instanceof Response r && r.type == Response.ITEM && counts.containsKey(r.requestHandle)) {
                counts.get(r.requestHandle)[r.number == 8 || r.number == 13 ? 0 : 1]++;
            }
            if (next != null) {
                show(next);
            }
        }

        for (int handle : items.keySet()) {
            put(java, adapter, Requests.close(connection, CLOSURE, handle));
        }
        put(java, adapter, Requests.termination(connection));
        int missing = 0;
        StringBuilder summary = new StringBuilder("closed " + items.size() + " items:");
        for (Map.Entry<Integer, String> item : items.entrySet()) {
            int[] c = counts.get(item.getKey());
            summary.append(' ').append(item.getValue()).append(' ').append(c[0]).append('+').append(c[1]);
            if (c[0] == 0) {
                ++missing;
            }
        }
        System.out.println(summary.append(" (images+updates)"));
        if (missing > 0) {
            System.out.println(missing + " of " + items.size() + " items got no image");
            return 1;
        }
        return 0;
    }

    private static int put(JQuor3Adapter java, int adapter, byte[] request) {
        return java.putC(adapter, request, request.length);
    }

    /** Prints what arrives until a response of one of the types comes (returned) or ms pass (null). */
    private Response awaitType(long ms, int... types) throws InterruptedException {
        long end = System.nanoTime() + ms * 1000000;
        for (long left; (left = end - System.nanoTime()) > 0;) {
            Object next = inbox.poll(left, TimeUnit.NANOSECONDS);
            if (next == null) {
                break;
            }
            show(next);
            if (next instanceof Response r && Arrays.stream(types).anyMatch(t -> t == r.type)) {
                return r;
            }
        }
        return null;
    }

    private void show(Object next) {
        if (!(next instanceof Response r)) {
            System.out.println(next);
            return;
        }
        switch (r.type) {
            case Response.ITEM -> System.out.printf("%7.3f %-10s %-8s %-9s %s%n", (System.nanoTime() - startNanos) / 1e9,
                    r.subject, name(TYPE_NAMES, r.number), STATUS_NAMES.getOrDefault(r.msgStatus, "" + r.msgStatus),
                    fields(r.data));
            case Response.SOURCE_TABLE -> showServices(r);
            case Response.CONNECTION_STATUS -> System.out.println("connection "
                    + (r.number == 0 ? "up" : r.number == 1 ? "down" : "info") + ": " + r.text);
            case Response.SERVICE_STATUS -> System.out.println("service " + r.text + " "
                    + (r.number == 1 ? "up" : r.number == 2 ? "down" : "status " + r.number));
            case Response.REQUEST_NAK -> System.out.println("request " + r.requestHandle + " refused: " + r.text);
            case Response.CONNECTION_ACK -> { }
            default -> System.out.println("response " + r.type + " for request " + r.requestHandle);
        }
    }

    private static void showServices(Response r) {
        System.out.println("service list from publisher " + Integer.toUnsignedString(r.number) + ":");
        if (!MoxMsgReader.isNative(r.data, 0, r.data.length)) {
            System.out.println("  " + fields(r.data));
            return;
        }
        try {
            for (MoxMsgReader.Field service : MoxMsgReader.read(r.data)) {
                if (service.type == MoxMsgReader.MESSAGE) {
                    @SuppressWarnings("unchecked")
                    List<MoxMsgReader.Field> about = (List<MoxMsgReader.Field>) service.value;
                    System.out.printf("  %-10s %s%n", service.name, MoxMsgReader.format(about));
                } else {
                    System.out.println("  " + service);
                }
            }
        } catch (MoxMsgFormatException e) {
            System.out.println("  (unreadable: " + e.getMessage() + ")");
        }
    }

    /** The fields of a native message, or what the bytes are when they are not one. */
    static String fields(byte[] data) {
        if (data == null || data.length == 0) {
            return "(no data)";
        }
        if (!MoxMsgReader.isNative(data, 0, data.length)) {
            return "(" + data.length + " bytes, not a native message)";
        }
        try {
            return MoxMsgReader.format(MoxMsgReader.read(data));
        } catch (MoxMsgFormatException e) {
            return "(unreadable: " + e.getMessage() + ")";
        }
    }

    private static String name(String[] names, int value) {
        return value >= 0 && value < names.length ? names[value] : "" + value;
    }
}
