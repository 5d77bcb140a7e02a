package com.halvane.quor3j.jni.adapter;

import static com.halvane.quor3j.jni.adapter.LiveTestKit.check;
import static com.halvane.quor3j.jni.adapter.LiveTestKit.eventually;

import com.halvane.quor3j.jni.adapter.LiveTestKit.Adapter;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Bus;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Connect;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Program;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Response;
import java.util.List;

/**
 * Live connections opened from Java on an adapter in "normal" mode, each
 * scenario with its own ryxd and quor3d: the acknowledgement and the
 * daemon's connected status, separate update sessions, publish-only
 * connections, refusals, and a close request that ends the sessions.
 * Arguments: [wait limit in ms].
 */
public final class LiveConnectFromJavaTest {
    private static final int CLOSURE = 77;

    private LiveConnectFromJavaTest() {
    }

    public static void main(String[] args) throws Exception {
        if (args.length > 0) {
            LiveTestKit.waitMs = Long.parseLong(args[0]);
        }
        try (Adapter adapter = new Adapter("live").start()) {
            subscribeChannel(adapter);
            separateUpdateSession(adapter);
            publishOnly(adapter);
            refusals(adapter);
        }
        System.out.println("LiveConnectFromJavaTest: passed");
    }

    /** 101, then status 0 with the daemon's advisory; the log line; a close request ends the session silently. */
    private static void subscribeChannel(Adapter adapter) throws Exception {
        try (Bus bus = LiveTestKit.bus("-service", "SVC")) {
            Program ryxd = bus.ryxd;
            int before = ryxd.connections().size();
            Connect c = Connect.subscribe("svc", "net", ryxd);
            int conn = adapter.put(c.bytes(CLOSURE));
            check(conn != 0, "connect refused by putC");
            Response ack = adapter.next(101);
            check(ack.conn == conn && ack.req == conn && ack.closure == CLOSURE && ack.size == 16, "ack " + ack);
            Response up = adapter.next(103);
            check(up.i1 == 0 && "_RYX.INFO.SYSTEM.RYXD.CONNECTED".equals(up.t1), "status " + up);
            check(up.conn == conn && up.req == conn && up.closure == CLOSURE, "status handles " + up);
            check(adapter.all().indexOf(ack) < adapter.all().indexOf(up), "101 comes first");
            check(adapter.logged("live|0|Quor3Connection connected: RYX session@(svc,net," + ryxd.daemonText() + ")//\n"),
                    "connected line in\n" + adapter.logs());
            check(ryxd.connections().size() == before + 1, "one session at ryxd");

            // The service list as received, then nothing after the close request.
            adapter.next(LiveTestKit.answerTo(conn, 102), "service list");
            int closing = adapter.put(LiveTestKit.termination(conn));
            check(closing != 0, "close refused by putC");
            check(eventually(() -> ryxd.connections().size() == before), "the session stays at ryxd");
            List<Response> late = adapter.within(r -> true, 200);
            check(late.isEmpty(), "a close request has no answer: " + late);
        }
    }

    /** Another service: two sessions; the same service and network: the warning, one session, a silent watcher. */
    private static void separateUpdateSession(Adapter adapter) throws Exception {
        try (Bus bus = LiveTestKit.bus("-service", "SVC")) {
            Program ryxd = bus.ryxd;
            int before = ryxd.connections().size();
            String daemon = ryxd.daemonText();
            int conn = adapter.put(Connect.subscribe("svc", "net", ryxd).update("svc2", "net", daemon).bytes(CLOSURE));
            adapter.next(LiveTestKit.answerTo(conn, 101), "ack");
            // The update watcher's status (2) may come before or after this one.
            adapter.next(r -> LiveTestKit.answerTo(conn, 103).test(r) && r.i1 == 0, "subscribe session up");
            check(eventually(() -> ryxd.connections().size() == before + 2), "two sessions at ryxd");
            check(adapter.logged("live|0|Quor3Connection connected: RYX session@(svc,net," + daemon
                    + ")/RYX update session@(svc2,net," + daemon + ")/\n"), "log line in\n" + adapter.logs());
            adapter.put(LiveTestKit.termination(conn));
            check(eventually(() -> ryxd.connections().size() == before), "sessions stay");

            Connect same = Connect.subscribe("svc", "net", ryxd).update("SVC", "NET", "tcp:127.0.0.1:1");
            int conn2 = adapter.put(same.bytes(CLOSURE));
            adapter.next(LiveTestKit.answerTo(conn2, 101), "ack");
            check(adapter.next(LiveTestKit.answerTo(conn2, 103), "status").i1 == 0, "up");
            check(adapter.logged("live|2|  service svc and network net are the same for separate update connections\n"
                    + "  Only one update connection is used.\n"), "warning in\n" + adapter.logs());
            check(ryxd.connections().size() == before + 1, "one session");
            check(adapter.within(r -> r.conn == conn2 && r.type == 103, 300).isEmpty(), "the update watcher is silent");
            adapter.put(LiveTestKit.termination(conn2));
            check(eventually(() -> ryxd.connections().size() == before), "session stays");
        }
    }

    /** A publish channel alone: the log line with two slashes before it. */
    private static void publishOnly(Adapter adapter) throws Exception {
        try (Bus bus = LiveTestKit.bus("-service", "SVC")) {
            Program ryxd = bus.ryxd;
            int before = ryxd.connections().size();
            Connect c = new Connect().publish("ps", "pn", ryxd.daemonText());
            int conn = adapter.put(c.bytes(CLOSURE));
            adapter.next(LiveTestKit.answerTo(conn, 101), "ack");
            check(adapter.logged("live|0|Quor3Connection connected: //RYX publish session@(ps,pn," + ryxd.daemonText()
                    + ")\n"), "log line in\n" + adapter.logs());
            check(eventually(() -> ryxd.connections().size() == before + 1), "publish session at ryxd");
            adapter.put(LiveTestKit.termination(conn));
            check(eventually(() -> ryxd.connections().size() == before), "session stays");
        }
    }

    /** No channel, and a daemon that refuses the handshake: a NAK with the text. */
    private static void refusals(Adapter adapter) throws Exception {
        int none = adapter.put(new Connect().bytes(CLOSURE));
        Response nak = adapter.next(LiveTestKit.answerTo(none, 100), "NAK");
        check(nak.i1 == 0 && nak.closure == CLOSURE, "nak " + nak);
        check("Either subscribe channel or publish channel must be set.".equals(nak.t1), "text " + nak.t1);

        try (Program refusing = LiveTestKit.ryxd("-handshake", "refuse")) {
            int conn = adapter.put(Connect.subscribe("svc", "net", refusing).bytes(CLOSURE));
            Response refused = adapter.next(LiveTestKit.answerTo(conn, 100), "NAK");
            String prefix = "ryx_InitSession() failed; ryxErr = ";
            check(refused.t1.startsWith(prefix) && refused.t1.length() > prefix.length(), "text " + refused.t1);
            // It joined no connection list: its handle finds nothing.
            int sub = adapter.put(LiveTestKit.subscription(conn, 1, "SVC.A"));
            check("Invalid connection specified on request".equals(adapter.next(LiveTestKit.answerTo(sub, 100), "NAK").t1),
                    "refused connection is not kept");
        }
    }
}
