package com.halvane.quor3j.jni.adapter;

import static com.halvane.quor3j.jni.adapter.LiveTestKit.check;

import com.halvane.quor3j.jni.adapter.LiveTestKit.Adapter;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Connect;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Program;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Response;
import java.nio.charset.StandardCharsets;
import java.util.List;

/**
 * A live connection from Java with two quor3d publishers (server ids 7 and
 * 3) on one ryxd: publisher 7's service list names A "Down" while publisher
 * 3 lists it "Up", so Java's table from 7 carries A as "UP"; a feed alert
 * for a service both list as down gives one service status per publisher;
 * a dictionary request by bus request-reply answers with quor3d's bytes;
 * a service a publisher no longer lists no longer counts as up for it.
 * Arguments: [wait limit in ms].
 */
public final class LiveServicesFromJavaTest {
    private static final int CLOSURE = 31;

    private LiveServicesFromJavaTest() {
    }

    public static void main(String[] args) throws Exception {
        if (args.length > 0) {
            LiveTestKit.waitMs = Long.parseLong(args[0]);
        }
        try (Program ryxd = LiveTestKit.ryxd();
                Program seven = LiveTestKit.quor3d(ryxd, "-zub", "7");
                Program three = LiveTestKit.quor3d(ryxd, "-zub", "3");
                Adapter adapter = new Adapter("services").start()) {
            seven.ok("services set A:QUOR3:Down:ZUB S:QUOR3:Down:ZUB");
            three.ok("services set A:QUOR3:Up:ZUB S:QUOR3:Down:ZUB");
            seven.ok("dict 1 data 0a0b0c");
            int conn = adapter.put(Connect.subscribe("svc", "net", ryxd).bytes(CLOSURE));
            check(conn != 0, "connect refused by putC");
            adapter.next(LiveTestKit.answerTo(conn, 101), "ack");
            serviceList(adapter, conn, seven);
            serviceStatus(adapter, conn, seven);
            dictionary(adapter, conn, seven);
            servicesLeftOut(adapter, conn, seven, three);
        }
        System.out.println("LiveServicesFromJavaTest: passed");
    }

    private static Response tableFrom(Adapter adapter, int conn, int publisher) throws InterruptedException {
        return adapter.next(r -> r.type == 102 && r.conn == conn && r.i1 == publisher, "table from " + publisher);
    }

    /** Both lists as first asked; then 7's list again, after 3's: A goes out "UP", S as listed. */
    private static void serviceList(Adapter adapter, int conn, Program seven) throws Exception {
        tableFrom(adapter, conn, 3);
        tableFrom(adapter, conn, 7);
        seven.ok("services update");
        Response t = tableFrom(adapter, conn, 7);
        check(t.req == conn && t.closure == CLOSURE, "table handles " + t);
        String text = new String(t.block1, StandardCharsets.ISO_8859_1);
        check(text.contains("STATE\0") && text.contains("UP\0"), "A rewritten to UP: " + LiveTestKit.hex(t.block1));
        check(text.contains("Down\0"), "S stays Down: " + LiveTestKit.hex(t.block1));
    }

    /** A feed-up alert for S, down at both publishers: two statuses 1 for S. */
    private static void serviceStatus(Adapter adapter, int conn, Program seven) throws Exception {
        seven.ok("alert MON status=65 subject=S.x");
        List<Response> up = adapter.await(r -> r.type == 107 && r.conn == conn, 2, LiveTestKit.waitMs);
        check(up.size() == 2, "two service statuses: " + up);
        for (Response r : up) {
            check(r.i1 == 1 && "S".equals(r.t1) && r.req == conn && r.closure == CLOSURE, "status " + r);
        }
        check(adapter.within(r -> r.type == 107, 200).isEmpty(), "no more statuses");
    }

    /**
     * After the feed-up, S is up at both. Publisher 3 then lists only B: 7's next list (A "Down", S "Up") goes
     * out as it is, nobody else lists A up; 7 going down is the last publisher of S going down, and once 7 too
     * leaves A out a feed-up of A tells Java nothing.
     */
    private static void servicesLeftOut(Adapter adapter, int conn, Program seven, Program three) throws Exception {
        three.ok("services set B:QUOR3:Up:ZUB");
        three.ok("services update");
        tableFrom(adapter, conn, 3);
        seven.ok("services set A:QUOR3:Down:ZUB S:QUOR3:Up:ZUB");
        seven.ok("services update");
        byte[] table = tableFrom(adapter, conn, 7).block1;
        check(!new String(table, StandardCharsets.ISO_8859_1).contains("UP\0"),
                "A shown up for a publisher that left it out: " + LiveTestKit.hex(table));

        seven.ok("alert MON status=11 zubid=7");
        List<Response> down = adapter.await(r -> r.type == 107 && r.conn == conn, 1, LiveTestKit.waitMs);
        check(down.size() == 1 && down.get(0).i1 == 2 && "S".equals(down.get(0).t1),
                "the last publisher of S went down: " + down);

        seven.ok("services set S:QUOR3:Down:ZUB");
        seven.ok("services update");
        tableFrom(adapter, conn, 7);
        seven.ok("alert MON status=65 subject=A.x");
        check(adapter.within(r -> r.type == 107, 300).isEmpty(), "a status for A, which nobody lists");
    }

    /** A KForm dictionary by bus request-reply: 106 with the served bytes, the request's handles. */
    private static void dictionary(Adapter adapter, int conn, Program seven) throws Exception {
        int req = adapter.put(LiveTestKit.dictionary(conn, 9, 1, 10, false));
        check(req != 0, "dictionary request refused by putC");
        Response d = adapter.next(LiveTestKit.answerTo(req, 106), "dictionary");
        check(d.conn == conn && d.closure == 9, "dictionary handles " + d);
        check("0a0b0c".equals(LiveTestKit.hex(d.block1)), "dictionary bytes " + LiveTestKit.hex(d.block1));
        List<String> asked = seven.log("dict");
        check(asked.size() == 1 && asked.get(0).contains(" dict _ZUB.REPLY.QUOR.DATA.DICTIONARY reply="),
                "asked on " + asked);
    }
}
