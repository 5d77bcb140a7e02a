package com.halvane.quor3j.jni.adapter;

import static com.halvane.quor3j.jni.adapter.LiveTestKit.answerTo;
import static com.halvane.quor3j.jni.adapter.LiveTestKit.check;
import static com.halvane.quor3j.jni.adapter.LiveTestKit.waitUntil;

import com.halvane.quor3j.jni.adapter.LiveTestKit.Adapter;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Bus;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Connect;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Comparator;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.LockSupport;
import java.util.stream.Collectors;
import java.util.stream.Stream;

/**
 * A live connection from Java whose consumer is slower than the feed, each
 * scenario on its own ryxd and quor3d with a small response queue bound:
 * shutdown() from the program's thread returns within seconds while the feed
 * runs several times faster than onBatch, and an onBatch that stalls under a
 * steady feed keeps the process's memory within the bound and a margin, is
 * told with warning log lines and gets responses again once it goes on.
 * Arguments: [wait limit in ms].
 */
public final class LiveLoadFromJavaTest {
    private static final int CLOSURE = 77;
    private static final int ITEMS = 20;
    /** Updates quor3d sends as fast as the daemon takes them: more than a test lasts. */
    private static final long FLOOD = 100000000L;
    /** Longest a shutdown() may take before the process is ended as hung. */
    private static final long HUNG_MS = 30000;
    /** Updates sent while onBatch stalls: many times what fills the response queue past its bound. */
    private static final long STALLED_FLOOD = 20000;
    private static final String DROPPING_BEGINS = "Quor3Adapter: the response queue holds more than ";
    private static final String DROPPING_ENDS = "Quor3Adapter: the response queue takes item responses again";

    private LiveLoadFromJavaTest() {
    }

    /**
     * Records batches as the kit's adapter does until it counts: then it only
     * counts, each batch takes pauseNanos more, and while stalled no call
     * returns (on a lock of its own, so that log() is not held up). Counts
     * as they are logged (the kit's log keeps only so many lines between two
     * looks, and a busy bus thread logs more) the droppings that begin and
     * end and the service lists.
     */
    static final class SlowAdapter extends JQuor3Adapter {
        volatile boolean counting;
        volatile long pauseNanos;
        final AtomicLong delivered = new AtomicLong();
        volatile boolean inStall;
        private final Object stallLock = new Object();
        private boolean stalled;
        final AtomicInteger droppingsBegun = new AtomicInteger();
        final AtomicInteger droppingsEnded = new AtomicInteger();
        final AtomicInteger serviceLists = new AtomicInteger();
        volatile String droppingBegunLine = "";

        SlowAdapter() {
            logHook = (component, severity, text) -> {
                if (text.startsWith(DROPPING_BEGINS)) {
                    droppingBegunLine = component + "|" + severity + "|" + text;
                    droppingsBegun.incrementAndGet();
                } else if (text.startsWith(DROPPING_ENDS)) {
                    droppingsEnded.incrementAndGet();
                } else if (text.startsWith("ServiceCallback, size = ")) {
                    serviceLists.incrementAndGet();
                }
            };
        }

        @Override
        public void processRawMessages(byte[] data, int count) throws InterruptedException {
            if (!counting) {
                super.processRawMessages(data, count);
                return;
            }
            delivered.addAndGet(count);
            synchronized (stallLock) {
                while (stalled) {
                    inStall = true;
                    stallLock.wait();
                }
                inStall = false;
            }
            if (pauseNanos > 0) {
                LockSupport.parkNanos(pauseNanos);
            }
        }

        void stall(boolean on) {
            synchronized (stallLock) {
                stalled = on;
                stallLock.notifyAll();
            }
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length > 0) {
            LiveTestKit.waitMs = Long.parseLong(args[0]);
        }
        shutdownUnderAFastFeed();
        stalledConsumer();
        aStalledConsumerMissesOnlyUpdates("kinds");
        Path dir = Files.createTempDirectory("q3kinds");
        try {
            aStalledConsumerMissesOnlyUpdates("recording", "connectionMode", "record", "dataDirectory",
                    dir.toString());
        } finally {
            try (Stream<Path> files = Files.walk(dir)) {
                files.sorted(Comparator.reverseOrder()).forEach(f -> f.toFile().delete());
            }
        }
        System.out.println("LiveLoadFromJavaTest: passed");
    }

    /** Something quor3d is told. */
    interface Send {
        void run() throws IOException;
    }

    /** Does `send`, then has quor3d send its service list and waits until the adapter has logged it. */
    private static void serviceListAfter(SlowAdapter java, Bus bus, Send send, long ms) throws Exception {
        int lists = java.serviceLists.get();
        send.run();
        bus.quor3d.ok("services update");
        check(waitUntil(() -> java.serviceLists.get() > lists, ms), "the service list never came");
    }

    /** The process's resident memory in KiB. */
    private static long rssKib() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"), StandardCharsets.US_ASCII)) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        return 0;
    }

    /**
     * ITEMS items on quor3d, subscribed on a new connection; returns once every image came, with the items'
     * request handles.
     */
    private static int[] subscribeAll(Adapter adapter, Bus bus) throws Exception {
        for (int i = 0; i < ITEMS; ++i) {
            bus.quor3d.ok("item SVC.I" + i + " BID:real=1.5 ASK:real=2.5 BIDSIZE:uint=100");
        }
        int conn = adapter.put(Connect.subscribe("svc", "net", bus.ryxd).bytes(CLOSURE));
        adapter.next(answerTo(conn, 101), "ack");
        check(adapter.next(answerTo(conn, 103), "status").i1 == 0, "connection up");
        int[] handles = new int[ITEMS];
        for (int i = 0; i < ITEMS; ++i) {
            handles[i] = adapter.put(LiveTestKit.subscription(conn, i, "SVC.I" + i));
        }
        check(adapter.await(r -> r.type == 104 && r.conn == conn, ITEMS, LiveTestKit.waitMs).size() == ITEMS,
                "images of every item");
        return handles;
    }

    /** Calls shutdown(); ends the process when it has not returned after HUNG_MS. Its time in ms. */
    private static long shutdownWithin(Adapter adapter) {
        Thread watchdog = new Thread(() -> {
            try {
                Thread.sleep(HUNG_MS);
            } catch (InterruptedException e) {
                return;
            }
            System.out.println("LiveLoadFromJavaTest: shutdown() has not returned after " + HUNG_MS + " ms");
            System.out.flush();
            Runtime.getRuntime().halt(1);
        }, "shutdown watchdog");
        watchdog.setDaemon(true);
        watchdog.start();
        long start = System.nanoTime();
        adapter.close();
        long ms = (System.nanoTime() - start) / 1000000;
        watchdog.interrupt();
        return ms;
    }

    private static void shutdownUnderAFastFeed() throws Exception {
        SlowAdapter java = new SlowAdapter();
        Adapter adapter = new Adapter(java, "fast").start();
        // About 900 responses: some 90 batches of 2 ms once the feed stops.
        LiveTestKit.responseQueueBound(256 * 1024);
        try (Bus bus = LiveTestKit.bus("-service", "SVC")) {
            subscribeAll(adapter, bus);
            java.pauseNanos = 2000000;
            java.counting = true;
            long rssBefore = rssKib();
            bus.quor3d.ok("flood " + FLOOD);
            check(waitUntil(() -> java.delivered.get() >= 2000), "updates while the feed runs");
            Thread.sleep(500);
            long grown = rssKib() - rssBefore;
            long ms = shutdownWithin(adapter);
            check(ms < HUNG_MS / 2, "shutdown() took " + ms + " ms");
            check(grown < 64 * 1024, "memory grew by " + grown + " KiB under the feed");
            check(adapter.logs().contains("fast|2|Quor3Adapter: the response queue holds more than 262144 bytes"),
                    "the feed was not faster than onBatch:\n" + adapter.logs());
        } finally {
            shutdownWithin(adapter);
            LiveTestKit.responseQueueBound(0);
        }
    }

    /**
     * While onBatch stalls under a flood, quor3d sends a drop, a status, a closing, a delete and an image of
     * items: each reaches Java once it goes on, and items whose updates were dropped are told stale (message
     * type 6, record status 18) by name. The adapter answers `answers` for its settings (a recording
     * connection: the same).
     */
    private static void aStalledConsumerMissesOnlyUpdates(String name, String... answers) throws Exception {
        // item, quor3d command, message type Java must get, record status (-1: any)
        Object[][] kinds = {
            // A drop comes as a transient: temporarily unavailable while the item is asked for again.
            {3, "drop SVC.I3", 9, 7},
            {4, "notice SVC.I4 T=6 S=7", 6, 7},
            {5, "notice SVC.I5 T=3", 3, -1},
            {6, "notice SVC.I6 T=11", 11, -1},
            {7, "notice SVC.I7 T=8", 8, -1},
        };
        SlowAdapter java = new SlowAdapter();
        Adapter adapter = new Adapter(java, name, answers).start();
        LiveTestKit.responseQueueBound(256 * 1024);
        try (Bus bus = LiveTestKit.bus("-service", "SVC")) {
            int[] handles = subscribeAll(adapter, bus);
            java.counting = true;
            bus.quor3d.ok("flood " + FLOOD);
            check(waitUntil(() -> java.delivered.get() >= 1000), "updates before the stall");
            java.stall(true);
            check(waitUntil(() -> java.inStall), "onBatch stalled");
            // Before the stall Java may have fallen behind the feed, and a dropping begun and ended. Updates
            // sent from now on come while onBatch stalls: the first ends a dropping that Java's taking brought
            // below half, the rest fill the queue past its bound, and that dropping cannot end before Java
            // goes on. ("flood N" answers once the N have passed the daemon.)
            bus.quor3d.ok("flood 0");
            bus.quor3d.ok("flood " + STALLED_FLOOD);
            // A service list sent after something: once the bus thread has read the list (and logged it), it
            // has read what came before, while onBatch still stalls. First the flood's backlog (a recording
            // connection logs an error for each update it reads: these items' names name no file), then the
            // responses of the kinds.
            serviceListAfter(java, bus, () -> { }, 60000);
            int begun = java.droppingsBegun.get();
            int ended = java.droppingsEnded.get();
            check(begun == ended + 1, "no dropping under the stall: " + begun + " begun, " + ended + " ended");
            check(java.droppingBegunLine.equals(name + "|2|" + DROPPING_BEGINS + "262144 bytes: "
                    + "item responses are dropped until Java has taken half of it"), java.droppingBegunLine);
            serviceListAfter(java, bus, () -> {
                for (Object[] kind : kinds) {
                    bus.quor3d.ok((String) kind[1]);
                }
            }, LiveTestKit.waitMs);
            check(java.droppingsBegun.get() == begun && java.droppingsEnded.get() == ended,
                    "the dropping ended before they came");
            java.counting = false;
            java.stall(false);
            for (Object[] kind : kinds) {
                int handle = handles[(Integer) kind[0]];
                int type = (Integer) kind[2];
                int status = (Integer) kind[3];
                check(!adapter.await(r -> r.type == 104 && r.req == handle && r.i1 == type
                        && (status < 0 || r.i2 == status), 1, LiveTestKit.waitMs).isEmpty(),
                        kind[1] + " never reached Java: " + adapter.all().stream()
                                .filter(r -> r.type == 104 && r.req == handle && r.i1 != 1)
                                .map(Object::toString).collect(Collectors.joining("\n")));
            }
            check(!adapter.await(r -> r.type == 104 && r.i1 == 6 && r.i2 == 18 && r.t1.startsWith("SVC.I"), 1,
                    LiveTestKit.waitMs).isEmpty(), "no item told stale");
            long ms = shutdownWithin(adapter);
            check(ms < HUNG_MS / 2, "shutdown() took " + ms + " ms");
        } finally {
            java.stall(false);
            shutdownWithin(adapter);
            LiveTestKit.responseQueueBound(0);
        }
    }

    private static void stalledConsumer() throws Exception {
        SlowAdapter java = new SlowAdapter();
        Adapter adapter = new Adapter(java, "stall").start();
        LiveTestKit.responseQueueBound(1024 * 1024);
        try (Bus bus = LiveTestKit.bus("-service", "SVC")) {
            subscribeAll(adapter, bus);
            java.counting = true;
            bus.quor3d.ok("flood " + FLOOD);
            check(waitUntil(() -> java.delivered.get() >= 1000), "updates before the stall");
            long rssBefore = rssKib();
            java.stall(true);
            check(waitUntil(() -> java.inStall), "onBatch stalled");
            check(adapter.logged("stall|2|Quor3Adapter: the response queue holds more than 1048576 bytes: "
                    + "item responses are dropped until Java has taken half of it"), "no warning of the dropping:\n"
                    + adapter.logs());
            long most = 0;
            for (int i = 0; i < 100; ++i) {
                Thread.sleep(10);
                most = Math.max(most, rssKib() - rssBefore);
            }
            check(most < 32 * 1024, "memory grew by " + most + " KiB while onBatch stalled");
            check(adapter.logs().contains(") was dropped: the item is stale until its next image"),
                    "no item marked stale:\n" + adapter.logs());

            long stalledAt = java.delivered.get();
            java.stall(false);
            check(adapter.logged("stall|2|Quor3Adapter: the response queue takes item responses again; "),
                    "dropping did not end:\n" + adapter.logs());
            check(waitUntil(() -> java.delivered.get() >= stalledAt + 5000), "delivery did not resume");
            long ms = shutdownWithin(adapter);
            check(ms < HUNG_MS / 2, "shutdown() took " + ms + " ms");
        } finally {
            java.stall(false);
            shutdownWithin(adapter);
            LiveTestKit.responseQueueBound(0);
        }
    }
}
