package com.halvane.quor3j.demo;

import com.halvane.quor3j.jni.adapter.JQuor3Adapter;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/**
 * The shipped adapter class as a program uses it: initialize works without
 * any other set-up (the module's first upcalls find the adapter), a second
 * adapter while one lives is refused with an InstantiationException that Java
 * can catch, the listener may shut the adapter down from its own callback,
 * and the next adapter then starts.
 */
public final class DemoAdapterTest {
    private DemoAdapterTest() {
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("quor3j");
        List<String> lines = new ArrayList<>();
        int[] batches = new int[1];
        JQuor3Adapter[] first = new JQuor3Adapter[1];
        first[0] = new JQuor3Adapter(Map.of("jniBatchSize", "5"), new JQuor3Adapter.Listener() {
            @Override
            public void onBatch(byte[] data, int count) {
                synchronized (lines) {
                    ++batches[0];
                }
                first[0].shutdown(); // "connection refused, so stop"
            }

            @Override
            public void onLog(String component, int severity, String text) {
                synchronized (lines) {
                    lines.add(component + "|" + severity + "|" + text);
                    lines.notifyAll();
                }
            }
        });
        int threadsBefore = Thread.activeCount();
        int handle = first[0].initialize("demoA", 20000);
        check(handle != 0 && handle == first[0].handle(), "handle " + handle);
        check(JQuor3Adapter.getCurrentAdapter() == first[0], "not the current adapter");
        awaitLine(lines, "demoA|0|Quor3Adapter initialized");
        check(lines.contains("demoA|0|Quor3Adapter initialized"), "no start-up line");

        JQuor3Adapter second = new JQuor3Adapter(Map.of(), new JQuor3Adapter.Listener() {
            @Override
            public void onBatch(byte[] data, int count) {
            }

            @Override
            public void onLog(String component, int severity, String text) {
            }
        });
        try {
            second.initialize("demoB", 20000);
            throw new AssertionError("a second live adapter was not refused");
        } catch (InstantiationException e) {
            check("Quor3Adapter already active: shut it down first".equals(e.getMessage()), e.getMessage());
        }
        check(JQuor3Adapter.getCurrentAdapter() == first[0], "the refused adapter became current");

        // A request for a connection that does not exist: its refusal comes
        // in a batch, whose callback shuts the adapter down.
        check(first[0].put(Requests.subscription(77, 1, "X", false, 30)) != 0, "put");
        awaitLine(lines, "demoA|0|Quor3Adapter destroyed");
        synchronized (lines) {
            check(batches[0] == 1, "batches " + batches[0]);
        }
        check(first[0].put(Requests.subscription(77, 2, "X", false, 30)) == 0, "the handle lives on");
        long end = System.currentTimeMillis() + 20000;
        while (Thread.activeCount() != threadsBefore && System.currentTimeMillis() < end) {
            Thread.sleep(10);
        }
        check(Thread.activeCount() == threadsBefore, "threads " + Thread.activeCount() + " vs " + threadsBefore);

        check(second.initialize("demoB", 20000) != 0, "the next adapter did not start");
        check(JQuor3Adapter.getCurrentAdapter() == second, "the next adapter is not current");
        second.shutdown();
        second.shutdown(); // a second shutdown does nothing
        System.out.println("DemoAdapterTest: passed");
    }

    private static void awaitLine(List<String> lines, String line) throws InterruptedException {
        long end = System.currentTimeMillis() + 20000;
        synchronized (lines) {
            while (!lines.contains(line)) {
                long left = end - System.currentTimeMillis();
                check(left > 0, "no line " + line + " in " + lines);
                lines.wait(left);
            }
        }
    }

    private static void check(boolean ok, String what) {
        if (!ok) {
            throw new AssertionError(what);
        }
    }
}
