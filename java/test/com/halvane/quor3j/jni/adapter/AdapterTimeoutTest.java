package com.halvane.quor3j.jni.adapter;

/**
 * An adapter whose bus thread the test hook library holds back:
 * initializeC times out without making a serializer, and shutdownC(0)
 * then only logs; with a time-out of -1 initializeC waits until the
 * thread is let go. The first argument is the path of the hook library.
 */
public final class AdapterTimeoutTest {
    private static final String NO_ENTRY =
            "quor3jni|3|JQuor3Adapter_shutdownC(): No SerializerThread for specified Quor3Adapter";

    private AdapterTimeoutTest() {
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("quor3j");
        System.load(args[0]);
        JQuor3Adapter java = new JQuor3Adapter();
        JQuor3Adapter.setCurrentAdapter(java);
        int threadsBefore = Thread.activeCount();

        JvmTestHooks.holdBusThread(true);
        long start = System.nanoTime();
        try {
            java.initializeC("slow", 50);
            throw new AssertionError("initializeC did not time out");
        } catch (Exception e) {
            // Thrown by the native method, which declares nothing.
            check(e instanceof InstantiationException, e.toString());
            check("Timeout. Quor3Adapter failed to initialize".equals(e.getMessage()), e.getMessage());
        }
        long waitedMs = (System.nanoTime() - start) / 1_000_000;
        // The thread is held until the test lets it go: the call ended by its
        // own limit; 10 s is far from what load adds and far from a wait
        // for the thread.
        check(waitedMs >= 50 && waitedMs < 10000, "waited " + waitedMs + " ms");
        String lookups = java.takeLookups();
        check(lookups.contains("intVal|slow|maxRequestsPerIteration|20\n"), "no adapter made:\n" + lookups);
        check(!lookups.contains("jniBatchSize"), "a serializer was made:\n" + lookups);
        String logs = java.takeLogLines();
        check(logs.contains("slow|0|Quor3Adapter destroyed\n"), "the adapter was not destroyed:\n" + logs);
        check(!logs.contains("Quor3Adapter initialized") && !logs.contains("SerializerThread"), logs);
        check(Thread.activeCount() == threadsBefore, "threads: " + Thread.activeCount() + " vs " + threadsBefore);
        java.shutdownC(0);
        logs = java.takeLogLines();
        check(logs.equals(NO_ENTRY + "\n"), "shutdownC(0) did more than log:\n" + logs);
        check(java.takeBatches().isEmpty(), "a delivery");

        // A time-out of -1 waits for as long as the thread is held.
        int[] handle = new int[1];
        Thread creator = new Thread(() -> handle[0] = java.initializeC("patient", -1));
        creator.start();
        creator.join(300);
        check(creator.isAlive(), "initializeC(-1) returned while the bus thread was held");
        JvmTestHooks.holdBusThread(false);
        creator.join();
        check(handle[0] != 0, "initializeC(-1) gave 0");
        byte[] request = AdapterBatchesTest.subscription(9, 1, "X");
        check(java.putC(handle[0], request, request.length) != 0, "put");
        java.awaitMessages(1, 10000);
        check(java.takeBatches().size() == 1, "no answer from the patient adapter");
        java.shutdownC(handle[0]);
        check(Thread.activeCount() == threadsBefore, "threads: " + Thread.activeCount() + " vs " + threadsBefore);
        System.out.println("AdapterTimeoutTest: passed");
    }

    private static void check(boolean ok, String what) {
        if (!ok) {
            throw new AssertionError(what);
        }
    }
}
