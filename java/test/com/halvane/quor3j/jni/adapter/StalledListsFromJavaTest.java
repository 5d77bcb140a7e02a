package com.halvane.quor3j.jni.adapter;

import static com.halvane.quor3j.jni.adapter.LiveTestKit.check;

import com.halvane.quor3j.jni.adapter.LiveTestKit.Adapter;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Connect;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Program;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Response;
import java.nio.charset.StandardCharsets;
import java.util.List;

/**
 * onBatch stalls while a publisher sends, again and again, a service list
 * larger than the response queue's bound: each later list replaces the held
 * one, so the bus thread goes on reading the bus (it logs each list it
 * gets); once onBatch returns Java gets the newest list last.
 * Arguments: [wait limit in ms].
 */
public final class StalledListsFromJavaTest {
    private static final int CLOSURE = 33;
    private static final int LISTS = 6;

    private StalledListsFromJavaTest() {
    }

    private static int count(String text, String part) {
        int n = 0;
        for (int at = text.indexOf(part); at >= 0; at = text.indexOf(part, at + 1)) {
            ++n;
        }
        return n;
    }

    public static void main(String[] args) throws Exception {
        if (args.length > 0) {
            LiveTestKit.waitMs = Long.parseLong(args[0]);
        }
        StringBuilder list = new StringBuilder();
        for (int i = 0; i < 100; ++i) {
            list.append(" SERVICE").append(i).append(":QUOR3:Up:ZUB");
        }
        try (Program ryxd = LiveTestKit.ryxd();
                Program seven = LiveTestKit.quor3d(ryxd, "-zub", "7");
                Adapter adapter = new Adapter("stalledlists").start()) {
            seven.ok("services set" + list + " LAST0:QUOR3:Up:ZUB");
            int conn = adapter.put(Connect.subscribe("svc", "net", ryxd).bytes(CLOSURE));
            check(conn != 0, "connect refused by putC");
            adapter.next(r -> r.type == 102 && r.conn == conn && r.i1 == 7, "table from 7");
            LiveTestKit.responseQueueBound(1024);
            final String callback = "ServiceCallback, size = ";
            int before = count(adapter.logs(), callback);
            adapter.java.misbehave("processRawMessages", "block");
            for (int i = 1; i <= LISTS; ++i) {
                seven.ok("services set" + list + " LAST" + i + ":QUOR3:Up:ZUB");
                seven.ok("services update");
            }
            final int want = before + LISTS;
            LiveTestKit.waitUntil(() -> count(adapter.logs(), callback) >= want, 5000);
            String logs = adapter.logs();
            // onBatch returns before any check can fail: a shutdown waits for it.
            adapter.java.misbehave("processRawMessages", null);
            check(!logs.contains("the bus is not read"),
                    "the bus thread stopped reading for lists that replace the held one");
            check(count(logs, callback) == want, "lists the bus thread got: " + (count(logs, callback) - before)
                    + " of " + LISTS);
            List<Response> tables = adapter.within(r -> r.type == 102 && r.conn == conn && r.i1 == 7, 1000);
            check(!tables.isEmpty(), "no list after onBatch returned");
            String last = new String(tables.get(tables.size() - 1).block1, StandardCharsets.ISO_8859_1);
            check(last.contains("LAST" + LISTS), "the newest list is not the last Java got");
        } finally {
            LiveTestKit.responseQueueBound(0);
        }
        System.out.println("StalledListsFromJavaTest: passed");
    }
}
