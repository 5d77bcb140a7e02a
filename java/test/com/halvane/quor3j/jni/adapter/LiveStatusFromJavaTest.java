package com.halvane.quor3j.jni.adapter;

import static com.halvane.quor3j.jni.adapter.LiveTestKit.answerTo;
import static com.halvane.quor3j.jni.adapter.LiveTestKit.check;
import static com.halvane.quor3j.jni.adapter.LiveTestKit.eventually;
import static com.halvane.quor3j.jni.adapter.LiveTestKit.hex;

import com.halvane.quor3j.jni.adapter.LiveTestKit.Adapter;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Bus;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Connect;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Program;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Response;
import java.util.List;

/**
 * Connection status of live connections from Java, each scenario on its own
 * ryxd and quor3d: the daemon killed and restarted (status down and up,
 * requests refused meanwhile, the service list asked again, the value that
 * changed meanwhile as a whole image, data again),
 * and the daemon's advisories sent to one session with ryxd's control
 * socket: data loss with and without a host, forcing the connection down
 * or only informing, slow consumers both ways, and watchers that only
 * inform. Arguments: [wait limit in ms].
 */
public final class LiveStatusFromJavaTest {
    private static final int CLOSURE = 66;
    private static final String NAME = "status";
    private static final String LOSS = "_RYX.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST";
    private static final String SLOW = "_RYX.ERROR.SYSTEM.CLIENT.SLOWCONSUMER";
    private static final String DOWN = "_RYX.WARN.SYSTEM.RYXD.DISCONNECTED";

    private LiveStatusFromJavaTest() {
    }

    public static void main(String[] args) throws Exception {
        if (args.length > 0) {
            LiveTestKit.waitMs = Long.parseLong(args[0]);
        }
        // A service list request lost while quor3d is away is asked again soon.
        try (Adapter adapter = new Adapter(NAME, "serviceListRetryInterval", "200").start()) {
            // A lost daemon is tried again within milliseconds, not seconds.
            LiveTestKit.busRetry(50);
            daemonRestart(adapter);
            advisories(adapter);
            informationOnlyWatchers(adapter);
        }
        System.out.println("LiveStatusFromJavaTest: passed");
    }

    private static Response status(Adapter adapter, int conn) throws InterruptedException {
        return adapter.next(answerTo(conn, 103), "connection status");
    }

    private static void daemonRestart(Adapter adapter) throws Exception {
        Program ryxd = LiveTestKit.ryxd();
        try (Program quor3d = LiveTestKit.quor3d(ryxd, "-service", "SVC", "-reconnect", "50")) {
            quor3d.ok("item SVC.A raw=01");
            String daemon = ryxd.daemonText();
            int conn = adapter.put(Connect.subscribe("svc", "net", ryxd).bytes(CLOSURE));
            adapter.next(answerTo(conn, 101), "ack");
            check(status(adapter, conn).i1 == 0, "up");
            adapter.next(answerTo(conn, 102), "service list");
            int item = adapter.put(LiveTestKit.subscription(conn, 1, "SVC.A"));
            adapter.next(answerTo(item, 104), "image");
            check(quor3d.log("list").size() == 1, "one service list request");

            // The daemon dies: status 1 with the session's description.
            int port = ryxd.port;
            ryxd.kill();
            Response down = status(adapter, conn);
            check(down.i1 == 1 && ("RYX session@(svc,net," + daemon + "): " + DOWN).equals(down.t1), "down " + down);
            // "_RYX.WARN." names hold no "WARNING": logged as errors.
            check(adapter.logged(NAME + "|3|Received advisory from RYX session@(svc,net," + daemon + "): " + DOWN + "\n"),
                    "advisory log line:\n" + adapter.logs());
            // The item changes while the daemon is away, and not after it.
            quor3d.ok("update SVC.A raw=05");
            int refused = adapter.put(LiveTestKit.subscription(conn, 2, "A"));
            Response nak = adapter.next(answerTo(refused, 100), "refusal while down");
            check(nak.i1 == 2 && nak.closure == 2 && nak.t1.startsWith("Subscribe for A failed: not connected"),
                    "refusal " + nak.t1);

            // Back on the same port: status 0, the list asked again, data again.
            ryxd = LiveTestKit.ryxdOn(port);
            Program restarted = ryxd;
            Response up = status(adapter, conn);
            check(up.i1 == 0 && "_RYX.INFO.SYSTEM.RYXD.CONNECTED".equals(up.t1), "up again " + up);
            check(eventually(() -> quor3d.log("list").size() >= 2), "no second service list request");
            check(eventually(() -> restarted.connections().size() == 2), "quor3d and the session are back");
            // The item is told of the outage and of the return, then gets
            // the value it missed as a whole image, with no new subscription.
            Response whole = adapter.next(r -> r.req == item && r.type == 104 && r.i1 == 8 && "05".equals(hex(r.block1)),
                    "image of the value changed while the daemon was away");
            check(whole.i2 == 0, "image status " + whole);
            List<String> heard = new java.util.ArrayList<>();
            for (Response r : adapter.all()) {
                if (r.req == item && r.type == 104) {
                    heard.add(r.i1 + "/" + r.i2 + (r.i1 == 9 ? "" : ":" + hex(r.block1)));
                }
            }
            check(heard.equals(List.of("8/0:01", "9/29", "9/84", "8/0:05")), "across the outage: " + heard);
            quor3d.ok("update SVC.A raw=02");
            adapter.next(r -> r.req == item && r.type == 104 && "02".equals(hex(r.block1)), "update after the restart");
            for (String line : quor3d.log("sub")) {
                String subjects = line.substring(line.indexOf(" S={") + 4);
                for (String s : subjects.substring(0, subjects.indexOf('}')).split(",")) {
                    check(!s.startsWith("A="), "a refused request reached quor3d: " + line);
                }
            }
            adapter.put(LiveTestKit.termination(conn));
            check(eventually(() -> restarted.connections().size() == 1), "session stays");
        } finally {
            ryxd.close();
        }
    }

    /** Advisories to the subscribe session: information or forced down, as configured. */
    private static void advisories(Adapter adapter) throws Exception {
        try (Bus bus = LiveTestKit.bus("-service", "SVC")) {
            bus.quor3d.ok("item SVC.A raw=01");
            String daemon = bus.ryxd.daemonText();
            String session = "RYX session@(svc,net," + daemon + "): ";
            List<Integer> before = bus.ryxd.connections();
            int conn = adapter.put(Connect.subscribe("svc", "net", bus.ryxd).bytes(CLOSURE));
            adapter.next(answerTo(conn, 101), "ack");
            check(status(adapter, conn).i1 == 0, "up");
            adapter.next(answerTo(conn, 102), "service list");
            int id = bus.ryxd.connectionsBesides(before).get(0);

            // Data loss informs, with the host or "Unknown".
            bus.ryxd.advise(id, LOSS, "host=feed%201");
            Response info = status(adapter, conn);
            check(info.i1 == 2 && (session + LOSS + "  host: feed 1").equals(info.t1), "data loss " + info);
            check(adapter.logged(NAME + "|3|Received advisory from " + session + LOSS + " host: feed 1\n"),
                    "log line:\n" + adapter.logs());
            bus.ryxd.advise(id, LOSS);
            info = status(adapter, conn);
            check(info.i1 == 2 && (session + LOSS + "  host: Unknown").equals(info.t1), "data loss " + info);

            // A slow consumer informs unless told to force the connection down.
            bus.ryxd.advise(id, SLOW);
            info = status(adapter, conn);
            check(info.i1 == 2 && (session + SLOW).equals(info.t1), "slow consumer " + info);
            adapter.java.answer(NAME, "disconnectOnSlowConsumer", "true");
            bus.ryxd.advise(id, SLOW);
            Response forced = status(adapter, conn);
            check(forced.i1 == 1 && (session + SLOW).equals(forced.t1), "forced down " + forced);
            Response back = status(adapter, conn);
            check(back.i1 == 0 && back.t1.isEmpty(), "up at once " + back);
            check(eventually(() -> bus.quor3d.log("list").size() >= 2), "the list is asked again");
            adapter.java.answer(NAME, "disconnectOnSlowConsumer", "false");

            // Data loss forcing the connection down: the items go, the list is asked again.
            int item = adapter.put(LiveTestKit.subscription(conn, 1, "SVC.A"));
            adapter.next(answerTo(item, 104), "image");
            adapter.java.answer(NAME, "disconnectOnDataLoss", "true");
            int lists = bus.quor3d.log("list").size();
            bus.ryxd.advise(id, LOSS, "host=h");
            forced = status(adapter, conn);
            check(forced.i1 == 1 && (session + LOSS + "  host: h").equals(forced.t1), "forced down " + forced);
            back = status(adapter, conn);
            check(back.i1 == 0 && back.t1.isEmpty(), "up at once " + back);
            check(eventually(() -> bus.quor3d.log("list").size() > lists), "the list is not asked again");
            String cancel = hex(LiveTestKit.ryxListenMessage("C", "SVC.A"));
            check(eventually(() -> bus.ryxd.sent(id).contains(cancel)), "the item was not closed");
            bus.quor3d.ok("update SVC.A raw=02");
            bus.quor3d.ok("sync");
            check(adapter.within(answerTo(item, 104), 200).isEmpty(), "a closed item got data");
            adapter.java.answer(NAME, "disconnectOnDataLoss", "false");
            adapter.put(LiveTestKit.termination(conn));
        }
    }

    /** Watchers of the update and publish sessions only inform, whatever the advisory. */
    private static void informationOnlyWatchers(Adapter adapter) throws Exception {
        try (Bus bus = LiveTestKit.bus("-service", "SVC")) {
            String daemon = bus.ryxd.daemonText();
            List<Integer> before = bus.ryxd.connections();
            Connect c = Connect.subscribe("svc", "net", bus.ryxd).update("svc2", "net", daemon).publish("ps", "pn", daemon);
            int conn = adapter.put(c.bytes(CLOSURE));
            adapter.next(answerTo(conn, 101), "ack");
            check(eventually(() -> bus.ryxd.connectionsBesides(before).size() == 3), "three sessions");
            // Sessions open in this order: subscribe, publish, update.
            List<Integer> ids = bus.ryxd.connectionsBesides(before);
            java.util.Collections.sort(ids);
            // Each watcher reports its own connected advisory: 0 from the
            // subscribe session, 2 from the others.
            List<Response> first = adapter.await(answerTo(conn, 103), 3, LiveTestKit.waitMs);
            check(first.size() == 3, "three connected reports " + first);
            String[] descriptions = {"RYX publish session@(ps,pn," + daemon + "): ",
                "RYX update session@(svc2,net," + daemon + "): "};
            for (int i = 0; i < 2; ++i) {
                bus.ryxd.advise(ids.get(i + 1), DOWN);
                Response info = status(adapter, conn);
                check(info.i1 == 2 && (descriptions[i] + DOWN).equals(info.t1), "information only " + info);
            }
            adapter.java.answer(NAME, "disconnectOnDataLoss", "true");
            bus.ryxd.advise(ids.get(2), LOSS, "host=h");
            Response info = status(adapter, conn);
            check(info.i1 == 2 && (descriptions[1] + LOSS).equals(info.t1), "information only " + info);
            check(adapter.within(answerTo(conn, 103), 200).isEmpty(), "nothing more");
            adapter.java.answer(NAME, "disconnectOnDataLoss", "false");
            adapter.put(LiveTestKit.termination(conn));
        }
    }
}
