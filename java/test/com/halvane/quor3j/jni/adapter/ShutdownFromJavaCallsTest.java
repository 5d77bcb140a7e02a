package com.halvane.quor3j.jni.adapter;

/**
 * shutdownC where Java programs naturally call it: inside processRawMessages
 * on the serializer thread, inside log() on the bus thread, and from a
 * thread that holds the lock that log() takes (the adapter object's own),
 * also while the bus thread waits for that lock inside log(). Each shutdown
 * returns and the adapter's threads end within a bound; the handle is dead
 * at once; the JVM exits normally at the end. A watchdog ends a hung run.
 */
public final class ShutdownFromJavaCallsTest {
    private static final long BOUND_MS = 15000;
    private static final String DEAD_HANDLE = "quor3jni|3|JQuor3Adapter_putC(): No Quor3Adapter for specified handle";

    private ShutdownFromJavaCallsTest() {
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("quor3j");
        Thread watchdog = new Thread(() -> {
            try {
                Thread.sleep(120000);
            } catch (InterruptedException e) {
                return;
            }
            System.err.println("ShutdownFromJavaCallsTest: hung");
            Thread.getAllStackTraces().forEach((t, stack) -> {
                System.err.println(t);
                for (StackTraceElement e : stack) {
                    System.err.println("    at " + e);
                }
            });
            Runtime.getRuntime().halt(2);
        });
        watchdog.setDaemon(true);
        watchdog.start();

        JQuor3Adapter java = new JQuor3Adapter();
        JQuor3Adapter.setCurrentAdapter(java);
        int threadsBefore = Thread.activeCount();

        // 1. "Connection down, so shut down": inside processRawMessages.
        int first = java.initializeC("inBatch", 20000);
        check(first != 0, "initializeC inBatch");
        boolean[] returned = new boolean[1];
        java.batchHook = () -> {
            java.batchHook = null;
            java.shutdownC(first);
            returned[0] = true;
        };
        for (int i = 0; i < 3; ++i) {
            byte[] request = AdapterBatchesTest.subscription(77, i, "ITEM" + i);
            check(java.putC(first, request, request.length) != 0, "put " + i);
        }
        ended(java, "inBatch", threadsBefore);
        check(returned[0], "shutdownC inside processRawMessages did not return");
        int delivered = 0;
        for (JQuor3Adapter.Batch b : java.takeBatches()) {
            delivered += b.count;
        }
        check(delivered == 3, "answers queued before the shutdown were not all delivered: " + delivered);
        deadHandle(java, first);

        // 2. Inside log() on the bus thread (which holds the module's log lock there).
        int second = java.initializeC("inLog", 20000);
        check(second != 0, "initializeC inLog");
        java.logHook = (component, severity, text) -> {
            if (text.equals("Quor3Adapter::processConnectionTerminationRequest()")) {
                java.logHook = null;
                java.shutdownC(second);
            }
        };
        byte[] close = LiveTestKit.termination(5);
        check(java.putC(second, close, close.length) != 0, "put inLog");
        ended(java, "inLog", threadsBefore);
        deadHandle(java, second);

        // 3. Holding the lock that log() takes, the adapter idle: shutdownC
        // ends the threads before it returns; their last lines arrive on
        // this thread meanwhile.
        int third = java.initializeC("locked", 20000);
        check(third != 0, "initializeC locked");
        java.takeLogLines();
        long start = System.nanoTime();
        synchronized (java) {
            java.shutdownC(third);
        }
        long tookMs = (System.nanoTime() - start) / 1_000_000;
        check(tookMs < BOUND_MS, "shutdownC took " + tookMs + " ms");
        String logs = java.takeLogLines();
        for (String line : new String[] {"locked|0|SerializerThread destroyed",
                "quor3jni|0|RyxMainLoop: MainLoop() has exited", "locked|0|Quor3Adapter destroyed"}) {
            check(logs.contains(line + "\n"), "no line " + line + " by the time shutdownC returned:\n" + logs);
        }
        check(Thread.activeCount() == threadsBefore, "threads: " + Thread.activeCount() + " vs " + threadsBefore);
        deadHandle(java, third);

        // 4. Holding that lock while the bus thread waits for it inside
        // log(): shutdownC still returns; the teardown ends once the lock
        // is let go.
        int fourth = java.initializeC("blocked", 20000);
        check(fourth != 0, "initializeC blocked");
        start = System.nanoTime();
        synchronized (java) {
            check(java.putC(fourth, close, close.length) != 0, "put blocked");
            check(blockedInLog(), "no thread came to wait for the lock inside log()");
            java.shutdownC(fourth);
        }
        tookMs = (System.nanoTime() - start) / 1_000_000;
        check(tookMs < BOUND_MS, "shutdownC took " + tookMs + " ms");
        ended(java, "blocked", threadsBefore);
        deadHandle(java, fourth);

        // Over and over, from both callbacks: no thread is left behind.
        for (int round = 0; round < 10; ++round) {
            String name = "round" + round;
            int h = java.initializeC(name, 20000);
            check(h != 0, "initializeC " + name);
            if (round % 2 == 0) {
                java.batchHook = () -> {
                    java.batchHook = null;
                    java.shutdownC(h);
                };
                byte[] item = AdapterBatchesTest.subscription(77, round, "R");
                check(java.putC(h, item, item.length) != 0, "put " + name);
            } else {
                java.logHook = (component, severity, text) -> {
                    if (text.equals("Quor3Adapter::processConnectionTerminationRequest()")) {
                        java.logHook = null;
                        java.shutdownC(h);
                    }
                };
                check(java.putC(h, close, close.length) != 0, "put " + name);
            }
            ended(java, name, threadsBefore);
            java.takeBatches();
            java.takeLogLines();
        }

        // A next adapter after all of it works as ever.
        int fifth = java.initializeC("after", 20000);
        check(fifth != 0, "initializeC after");
        byte[] request = AdapterBatchesTest.subscription(9, 1, "X");
        check(java.putC(fifth, request, request.length) != 0, "put after");
        java.awaitMessages(1, BOUND_MS);
        check(java.takeBatches().size() == 1, "no answer from the adapter after");
        java.shutdownC(fifth);
        check(Thread.activeCount() == threadsBefore, "threads: " + Thread.activeCount() + " vs " + threadsBefore);
        System.out.println("ShutdownFromJavaCallsTest: passed");
    }

    /** Waits for the adapter's last line and for its threads to be gone. */
    private static void ended(JQuor3Adapter java, String name, int threadsBefore) throws InterruptedException {
        check(java.awaitLogLine(name + "|0|Quor3Adapter destroyed", BOUND_MS), name + " was not torn down");
        long end = System.currentTimeMillis() + BOUND_MS;
        while (Thread.activeCount() != threadsBefore && System.currentTimeMillis() < end) {
            Thread.sleep(10);
        }
        check(Thread.activeCount() == threadsBefore, name + ": threads " + Thread.activeCount() + " vs " + threadsBefore);
    }

    /** Waits until a thread waits to enter JQuor3Adapter.log(), the lock held by this one. */
    private static boolean blockedInLog() throws InterruptedException {
        long end = System.currentTimeMillis() + BOUND_MS;
        while (System.currentTimeMillis() < end) {
            for (java.util.Map.Entry<Thread, StackTraceElement[]> t : Thread.getAllStackTraces().entrySet()) {
                StackTraceElement[] stack = t.getValue();
                if (t.getKey().getState() == Thread.State.BLOCKED && stack.length > 0
                        && stack[0].getClassName().equals(JQuor3Adapter.class.getName())
                        && stack[0].getMethodName().equals("log")) {
                    return true;
                }
            }
            Thread.sleep(10);
        }
        return false;
    }

    /** A handle whose adapter was shut down is refused like any unknown one. */
    private static void deadHandle(JQuor3Adapter java, int handle) throws InterruptedException {
        byte[] request = AdapterBatchesTest.subscription(1, 1, "Y");
        check(java.putC(handle, request, request.length) == 0, "putC on a shut-down handle");
        check(java.awaitLogLine(DEAD_HANDLE, BOUND_MS), "no refusal line for the dead handle");
        java.takeLogLines();
    }

    private static void check(boolean ok, String what) {
        if (!ok) {
            throw new AssertionError(what);
        }
    }
}
