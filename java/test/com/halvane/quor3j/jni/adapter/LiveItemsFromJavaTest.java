package com.halvane.quor3j.jni.adapter;

import static com.halvane.quor3j.jni.adapter.LiveTestKit.answerTo;
import static com.halvane.quor3j.jni.adapter.LiveTestKit.check;
import static com.halvane.quor3j.jni.adapter.LiveTestKit.eventually;
import static com.halvane.quor3j.jni.adapter.LiveTestKit.hex;

import com.halvane.quor3j.jni.adapter.LiveTestKit.Adapter;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Bus;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Connect;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Response;
import java.util.List;

/**
 * Items, publications and contributions of a live connection from Java,
 * each scenario on its own ryxd and quor3d: images and updates with their
 * subjects, data status and bytes; a snapshot; a close and its cancels at
 * the daemon; an unknown close; a publication's
 * header at the service; contributions acknowledged and refused, and a
 * duplicate acknowledgement. Arguments: [wait limit in ms].
 */
public final class LiveItemsFromJavaTest {
    private static final int CLOSURE = 55;

    private LiveItemsFromJavaTest() {
    }

    public static void main(String[] args) throws Exception {
        if (args.length > 0) {
            LiveTestKit.waitMs = Long.parseLong(args[0]);
        }
        try (Adapter adapter = new Adapter("items").start()) {
            items(adapter);
            publishAndContribute(adapter);
        }
        System.out.println("LiveItemsFromJavaTest: passed");
    }

    /** Opens a connection on the bus; its handle once it is up. */
    private static int connect(Adapter adapter, Bus bus) throws Exception {
        int conn = adapter.put(Connect.subscribe("svc", "net", bus.ryxd).bytes(CLOSURE));
        adapter.next(answerTo(conn, 101), "ack");
        check(adapter.next(answerTo(conn, 103), "status").i1 == 0, "connection up");
        return conn;
    }

    private static void items(Adapter adapter) throws Exception {
        try (Bus bus = LiveTestKit.bus("-service", "SVC")) {
            bus.quor3d.ok("item SVC.A raw=0a0b0c");
            bus.quor3d.ok("item SVC.B raw=0d0e");
            List<Integer> before = bus.ryxd.connections();
            int conn = connect(adapter, bus);
            int session = bus.ryxd.connectionsBesides(before).get(0);

            // Image and updates: item subject, subject, data status and the service's bytes.
            int a = adapter.put(LiveTestKit.subscription(conn, 70, "SVC.A"));
            Response image = adapter.next(answerTo(a, 104), "image of SVC.A");
            check(image.conn == conn && image.closure == 70, "image handles " + image);
            check("SVC.A".equals(image.t1) && "SVC.A".equals(image.t2), "image subjects " + image);
            check(image.t3.isEmpty(), "image data status " + image.t3);
            check("0a0b0c".equals(hex(image.block1)), "image bytes " + hex(image.block1));
            bus.quor3d.ok("update SVC.A raw=ff01");
            Response update = adapter.next(answerTo(a, 104), "update of SVC.A");
            check("SVC.A".equals(update.t1) && "SVC.A".equals(update.t2) && update.t3.isEmpty(), "update " + update);
            check("ff01".equals(hex(update.block1)), "update bytes " + hex(update.block1));
            check(update.i1 != image.i1, "an update's type differs from the image's");
            // The service's status text ("F") is the data status.
            bus.quor3d.ok("notice SVC.A T=1 F=stale%20feed");
            Response notice = adapter.next(answerTo(a, 104), "notice of SVC.A");
            check("stale feed".equals(notice.t3) && "SVC.A".equals(notice.t1), "notice " + notice + " " + notice.t3);

            // A snapshot: its image, and no updates.
            int b = adapter.put(LiveTestKit.subscription(conn, 80, "SVC.B", true, 0));
            check("0d0e".equals(hex(adapter.next(answerTo(b, 104), "snapshot").block1)), "snapshot bytes");
            bus.quor3d.ok("update SVC.B raw=ff02");
            bus.quor3d.ok("sync");

            // A close: no answer, no more updates, and the daemon sees the cancel of its listen.
            adapter.put(LiveTestKit.itemClose(conn, a));
            String cancel = hex(LiveTestKit.ryxListenMessage("C", "SVC.A"));
            check(eventually(() -> bus.ryxd.sent(session).contains(cancel)), "no cancel of SVC.A at ryxd");
            bus.quor3d.ok("update SVC.A raw=ff03");
            bus.quor3d.ok("sync");
            List<Response> late = adapter.within(r -> r.conn == conn && r.type != 102, 200);
            check(late.isEmpty(), "after the close and for a snapshot: " + late);

            // An unknown close only logs.
            adapter.put(LiveTestKit.itemClose(conn, a));
            check(adapter.logged("items|0|Quor3Connection::processItemCloseRequest(): invalid requestHandle: " + a),
                    "unknown close not logged:\n" + adapter.logs());
            check(adapter.within(r -> r.conn == conn && r.type != 102, 100).isEmpty(), "an unknown close has no answer");
            adapter.put(LiveTestKit.termination(conn));
        }
    }

    private static void publishAndContribute(Adapter adapter) throws Exception {
        try (Bus bus = LiveTestKit.bus("-service", "SVC")) {
            int quor3d = bus.ryxd.connections().get(0);
            int conn = connect(adapter, bus);

            // The header of the publication batch: "G" is 16 bits wide.
            int pub = adapter.put(LiveTestKit.publication(conn, 3, 1, 0, "SVC.P", "fine", 70000, 12,
                    new byte[] {1, 2, 3}, new byte[0]));
            check(eventually(() -> !bus.quor3d.log("pub").isEmpty()), "no publication at quor3d");
            String line = bus.quor3d.log("pub").get(0);
            check(line.contains(" G=4464") && line.contains(" U=12") && line.contains(" F=fine")
                    && line.contains("SVC.P=0x010203"), "publication " + line);
            check(adapter.within(answerTo(pub, 100), 100).isEmpty(), "a publication has no answer");

            // Contributions: 105 with the service's status and data, once.
            for (String mode : new String[] {"ack", "nack"}) {
                bus.quor3d.ok("contrib " + mode);
                int c = adapter.put(LiveTestKit.contribution(conn, 110, "SVC.C", new byte[] {5, 6}));
                Response r = adapter.next(answerTo(c, 105), "contribution answer");
                check(r.conn == conn && r.closure == 110, "answer handles " + r);
                check(r.i1 == (mode.equals("ack") ? 81 : 82), mode + " status " + r.i1);
                check(r.block1.length > 0, "the service's data");
            }
            // The service answers the last contribution once more: only a warning.
            String again = null;
            for (byte[] m : LiveTestKit.ryxMessages(bus.ryxd.sent(quor3d))) {
                byte[] sub = LiveTestKit.ryxField(m, "sub");
                byte[] data = LiveTestKit.ryxField(m, "data");
                if (sub != null && data != null
                        && new String(sub, java.nio.charset.StandardCharsets.ISO_8859_1).contains("_INBOX")) {
                    again = hex(data);
                }
            }
            check(again != null, "no reply of quor3d in ryxd's log");
            bus.quor3d.ok("reply " + again);
            check(adapter.logged("quor3jni|2|Received unexpected or duplicate contribution response for item SVC.C"),
                    "duplicate not warned:\n" + adapter.logs());
            check(adapter.within(r -> r.type == 105, 100).isEmpty(), "a duplicate is not answered");
            adapter.put(LiveTestKit.termination(conn));
        }
    }
}
