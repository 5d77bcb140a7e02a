package com.halvane.quor3j.jni.adapter;

import static com.halvane.quor3j.jni.adapter.LiveTestKit.answerTo;
import static com.halvane.quor3j.jni.adapter.LiveTestKit.check;
import static com.halvane.quor3j.jni.adapter.LiveTestKit.hex;

import com.halvane.quor3j.jni.adapter.LiveTestKit.Adapter;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Bus;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Connect;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Response;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Writer;
import java.io.ByteArrayInputStream;
import java.io.DataInputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Stream;

/**
 * An adapter in "record" mode against ryxd and quor3d writes what Java
 * receives into a recording directory (each item response exactly as Java
 * got it, the service list as the source-table file); then an adapter in
 * "playback" mode over that directory replays the same response bodies with
 * the handles of its own requests. Arguments: [wait limit in ms].
 */
public final class RecordThenPlaybackFromJavaTest {
    private static final int CLOSURE = 55;

    private RecordThenPlaybackFromJavaTest() {
    }

    public static void main(String[] args) throws Exception {
        if (args.length > 0) {
            LiveTestKit.waitMs = Long.parseLong(args[0]);
        }
        Path dir = Files.createTempDirectory("q3record");
        try {
            List<Response> recorded = record(dir);
            play(dir, recorded);
        } finally {
            try (Stream<Path> files = Files.walk(dir)) {
                files.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
        System.out.println("RecordThenPlaybackFromJavaTest: passed");
    }

    /** The bytes of an item response as they came in Java's batch. */
    private static byte[] wire(Response r) {
        return new Writer().i(r.type).i(r.conn).i(r.req).i(r.closure).i(r.i1).i(r.i2).text(r.t1).text(r.t2).text(r.t3)
                .block(r.block1).block(r.block2).bytes();
    }

    private static List<Response> record(Path dir) throws Exception {
        List<Response> got = new ArrayList<>();
        try (Bus bus = LiveTestKit.bus("-service", "SVC", "-zub", "7");
                Adapter rec = new Adapter("rec", "connectionMode", "record", "dataDirectory", dir.toString()).start()) {
            bus.quor3d.ok("item SVC.NET.VOD raw=0a0b0c");
            int conn = rec.put(Connect.subscribe("svc", "net", bus.ryxd).bytes(CLOSURE));
            rec.next(answerTo(conn, 101), "ack");
            Response list = rec.next(answerTo(conn, 102), "service list");
            check(list.i1 == 7, "publisher " + list.i1);
            int item = rec.put(LiveTestKit.subscription(conn, 5, "SVC.NET.VOD"));
            got.add(rec.next(answerTo(item, 104), "image"));
            bus.quor3d.ok("update SVC.NET.VOD raw=ff01");
            got.add(rec.next(answerTo(item, 104), "update"));
            check("0a0b0c".equals(hex(got.get(0).block1)) && "ff01".equals(hex(got.get(1).block1)),
                    "data " + got);
            // Recorded before Java got them: delay, length, the bytes Java got.
            DataInputStream file = new DataInputStream(new ByteArrayInputStream(Files.readAllBytes(dir.resolve("VOD"))));
            for (Response r : got) {
                long delay = file.readInt() & 0xffffffffL;
                check(delay <= LiveTestKit.waitMs, "delay " + delay);
                byte[] bytes = new byte[file.readInt()];
                file.readFully(bytes);
                check(hex(wire(r)).equals(hex(bytes)), "recorded " + hex(bytes) + " Java got " + hex(wire(r)));
            }
            check(file.available() == 0, "two records only");
            String table = new String(Files.readAllBytes(dir.resolve("sourcetable")), StandardCharsets.US_ASCII);
            check("SVC\n7\nQUOR3\nZUB\nUP".equals(table), "source table file '" + table + "'");
        }
        return got;
    }

    private static void play(Path dir, List<Response> recorded) throws Exception {
        try (Adapter pb = new Adapter("pb", "connectionMode", "playback", "dataDirectory", dir.toString(),
                "srcTableRefreshInterval", "0").start()) {
            int conn = pb.put(new Connect().bytes(CLOSURE));
            pb.next(answerTo(conn, 101), "ack");
            check(pb.next(answerTo(conn, 102), "service list").i1 == 7, "recorded publisher");
            int item = pb.put(LiveTestKit.subscription(conn, 6, "SVC.NET.VOD"));
            // The first record once, then the rest looping: image, update, update.
            for (int i : new int[] {0, 1, 1}) {
                Response r = pb.next(answerTo(item, 104), "replayed response " + i);
                check(r.conn == conn && r.closure == 6, "playback handles " + r);
                Response e = recorded.get(i);
                r.conn = e.conn;
                r.req = e.req;
                r.closure = e.closure;
                check(hex(wire(e)).equals(hex(wire(r))), "replayed " + r + " recorded " + e);
            }
        }
    }
}
