package com.halvane.quor3j.demo;

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;

/**
 * The demo's readers and writer of bytes: the MoxMsg reader against messages
 * that MoxMsg itself packs (moxmsg_samples, found on PATH) and against bad
 * bytes of every kind, the response batch reader, and the request bytes.
 */
public final class DemoReadersTest {
    private static final HexFormat HEX = HexFormat.of();

    private DemoReadersTest() {
    }

    public static void main(String[] args) throws Exception {
        Map<String, byte[]> samples = samplesFromCxx();
        readsWhatMoxMsgPacks(samples);
        refusesBadMessages();
        survivesCutAndDamagedMessages(samples);
        readsResponseBatches();
        writesRequests();
        System.out.println("DemoReadersTest: passed");
    }

    // ---- the MoxMsg reader

    private static Map<String, byte[]> samplesFromCxx() throws IOException, InterruptedException {
        ProcessBuilder builder = new ProcessBuilder("moxmsg_samples").redirectErrorStream(true);
        // The sanitizer runtime the JVM preloads is not the program's own.
        builder.environment().remove("LD_PRELOAD");
        Process p = builder.start();
        Map<String, byte[]> samples = new LinkedHashMap<>();
        try (BufferedReader in = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.US_ASCII))) {
            for (String line; (line = in.readLine()) != null;) {
                String[] parts = line.split(" ");
                check(parts.length == 2, "moxmsg_samples line: " + line);
                samples.put(parts[0], HEX.parseHex(parts[1]));
            }
        }
        check(p.waitFor() == 0, "moxmsg_samples failed");
        return samples;
    }

    private static void readsWhatMoxMsgPacks(Map<String, byte[]> samples) {
        String longName = "n".repeat(254);
        Map<String, String> expected = new LinkedHashMap<>();
        expected.put("one", "A=5");
        expected.put("scalars", "I1=-5 I2=-300 I4=-70000 I8=-5000000000000 U1=255 U2=65535 U4=4294967295"
                + " U8=18446744073709551615 F=1.5 D=-2.25 B=true NO=false");
        expected.put("texts", "S=hello EMPTY= LONG=" + "x".repeat(300)
                + " O=0x0a0b0c P=xy@300 PORT=8080 ADDR=127.0.0.1 RAW=a\\x09b");
        expected.put("nested", "N={X=1 S={Y=two}} E={} Z=9");
        expected.put("arrays", "ARR=[1,2,3] AI=[-1,2] AR=[0.5] AS=[abc,def]");
        expected.put("hints", "H=v/7 ID=101.25 BOTH=-257/h");
        expected.put("longname", longName + "=5");
        check(samples.keySet().equals(expected.keySet()), "samples " + samples.keySet());
        for (Map.Entry<String, String> e : expected.entrySet()) {
            byte[] b = samples.get(e.getKey());
            check(MoxMsgReader.isNative(b, 0, b.length), e.getKey() + " is native");
            String got = MoxMsgReader.format(MoxMsgReader.read(b));
            check(got.equals(e.getValue()), e.getKey() + ": " + got);
        }
        // The one-field message is byte for byte the documented example.
        check(Arrays.equals(samples.get("one"), HEX.parseHex("ce13aa1f0100000006024100060105")), "one's bytes");

        List<MoxMsgReader.Field> hints = MoxMsgReader.read(samples.get("hints"));
        MoxMsgReader.Field h = hints.get(0);
        check(h.type == MoxMsgReader.STRING && h.hintType == MoxMsgReader.UINT && h.hint.equals(7L) && !h.hasId, "H");
        MoxMsgReader.Field id = hints.get(1);
        check(id.type == MoxMsgReader.REAL && id.hasId && id.id == 77 && id.value.equals(101.25), "ID");
        check(hints.get(2).hasId && hints.get(2).id == -3, "BOTH's id");
        MoxMsgReader.Field u8 = MoxMsgReader.read(samples.get("scalars")).get(7);
        check(u8.type == MoxMsgReader.UINT && u8.value.equals(-1L), "U8 holds the unsigned bits");
        MoxMsgReader.Field array = MoxMsgReader.read(samples.get("arrays")).get(0);
        MoxMsgReader.ArrayValue elements = (MoxMsgReader.ArrayValue) array.value;
        check(elements.elementType == MoxMsgReader.UINT && elements.elementSize == 2 && elements.count() == 3
                && elements.get(2).equals(3L), "ARR elements");

        // Reals at their type's precision; non-finite ones and extremes as Java writes them.
        double[] reals = {281.65 + 0.03, 280, -0.0, 1e300, 1.5e-10, 123456789012345678.0, Double.NaN,
                          Double.NEGATIVE_INFINITY};
        String[] shown = {"281.68", "280", "0", "1E+300", "1.5E-10", "1.23456789012346E+17", "NaN", "-Infinity"};
        for (int i = 0; i < reals.length; ++i) {
            byte[] real = message(HEX.parseHex("0252000708" + String.format("%016x", Double.doubleToRawLongBits(reals[i]))));
            check(MoxMsgReader.format(MoxMsgReader.read(real)).equals("R=" + shown[i]), "real " + reals[i]);
        }
        byte[] tenth = message(HEX.parseHex("0252000704" + String.format("%08x", Float.floatToRawIntBits(0.1f))));
        check(MoxMsgReader.format(MoxMsgReader.read(tenth)).equals("R=0.1"), "float 0.1");

        // Bytes after the header's length are not read.
        byte[] longer = Arrays.copyOf(samples.get("one"), 20);
        check(MoxMsgReader.format(MoxMsgReader.read(longer)).equals("A=5"), "trailing bytes");
        check(MoxMsgReader.read(HEX.parseHex("ce13aa1f0000000000")).isEmpty(), "version 0, no fields");
        check(!MoxMsgReader.isNative(new byte[] {(byte) 0xce, 0x13}, 0, 2), "two bytes are not native");
    }

    private static void refusesBadMessages() {
        String[][] cases = {
            // label, field area (hex; the header is added) or a whole message (starting "!"), text expected
            {"empty", "!", "shorter than the 9-byte header"},
            {"lone field magic", "!ce13aa1e0100000000", "not a native message (magic ce13aa1e)"},
            {"version 3", "!ce13aa1f0300000000", "version 3 is above 2"},
            {"length past the end", "!ce13aa1f010000000a0102", "field area of 10 bytes, but only 2 follow"},
            {"name past the end", "054142", "name of 5 bytes runs past the end"},
            {"no descriptor", "024100", "byte of 1 bytes runs past the end"},
            {"value past the end", "02410002056162", "value of 5 bytes runs past the end"},
            {"4-byte size cut", "024100820000", "4-byte number of 4 bytes runs past the end"},
            {"size of 4 GB", "02410082ffffffff", "value of 4294967295 bytes runs past the end"},
            {"INT of 3 bytes", "0241000503010203", "size 3 is not one of type 5"},
            {"REAL of 2 bytes", "02410007020102", "size 2 is not one of type 7"},
            {"IPDATA of 3 bytes", "0241000a03010203", "size 3 is not one of type 10"},
            {"NODATA", "0241000000", "type 0 cannot be read"},
            {"type 11", "0241000b0161", "type 11 cannot be read"},
            {"type 31", "0241001f00", "type 31 cannot be read"},
            {"hint of MESSAGE", "0241004201610100", "hint of type 1"},
            {"hint of NODATA", "0241004201610000", "type 0 cannot be read"},
            {"hint past the end", "02410042016102056162", "hint of 5 bytes runs past the end"},
            {"ARRAY without element type", "02410008020001", "ARRAY field without its element type"},
            {"ARRAY of element size 0", "024100480200010600", "ARRAY of type 6 and element size 0"},
            {"ARRAY of REAL 2", "024100480200010702", "ARRAY of type 7 and element size 2"},
            {"ARRAY of messages", "024100480200010101", "ARRAY of type 1 and element size 1"},
            {"id cut", "02410026010500", "4-byte number of 4 bytes runs past the end"},
            {"nested field past the nested end", "024e00810000000502410002026162", "value of 2 bytes runs past the end (0 left)"},
        };
        for (String[] c : cases) {
            byte[] bytes = c[1].startsWith("!") ? HEX.parseHex(c[1].substring(1)) : message(HEX.parseHex(c[1]));
            try {
                List<MoxMsgReader.Field> got = MoxMsgReader.read(bytes);
                throw new AssertionError(c[0] + ": read as " + MoxMsgReader.format(got));
            } catch (MoxMsgFormatException e) {
                check(e.getMessage().contains(c[2]), c[0] + ": " + e.getMessage());
            }
        }

        // Nesting: MAX_DEPTH levels are read, one more is refused.
        check(MoxMsgReader.read(message(nested(MoxMsgReader.MAX_DEPTH))).size() == 1, "deepest nesting");
        try {
            MoxMsgReader.read(message(nested(MoxMsgReader.MAX_DEPTH + 1)));
            throw new AssertionError("nesting beyond the limit was read");
        } catch (MoxMsgFormatException e) {
            check(e.getMessage().contains("nested deeper than 64 levels") && e.offset() == 9 + 6 * 64 + 1,
                    "nesting: " + e.getMessage());
        }
    }

    /** levels MESSAGE fields inside each other, the innermost empty. */
    private static byte[] nested(int levels) {
        byte[] inner = new byte[0];
        for (int i = 0; i < levels; ++i) {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            out.write(0);
            out.write(0x81);
            writeInt(out, inner.length);
            out.write(inner, 0, inner.length);
            inner = out.toByteArray();
        }
        return inner;
    }

    private static void survivesCutAndDamagedMessages(Map<String, byte[]> samples) {
        Random random = new Random(60);
        for (Map.Entry<String, byte[]> sample : samples.entrySet()) {
            byte[] whole = sample.getValue();
            byte[] fields = Arrays.copyOfRange(whole, 9, whole.length);
            // Cut anywhere, with the header's length kept (refused) or fitted to the cut.
            for (int cut = 0; cut < whole.length; ++cut) {
                expectOnlyFormatFaults(Arrays.copyOf(whole, cut), sample.getKey() + " cut at " + cut, true);
                if (cut <= fields.length) {
                    expectOnlyFormatFaults(message(Arrays.copyOf(fields, cut)), sample.getKey() + " fitted to " + cut, false);
                }
            }
            // Bytes changed at random: read or refused, never anything else.
            for (int round = 0; round < 2000; ++round) {
                byte[] damaged = whole.clone();
                for (int n = 1 + random.nextInt(4); n > 0; --n) {
                    damaged[random.nextInt(damaged.length)] = (byte) random.nextInt(256);
                }
                expectOnlyFormatFaults(damaged, sample.getKey() + " damaged", false);
            }
        }
    }

    private static void expectOnlyFormatFaults(byte[] bytes, String what, boolean mustFail) {
        try {
            String text = MoxMsgReader.format(MoxMsgReader.read(bytes));
            check(!mustFail, what + " read as " + text);
        } catch (MoxMsgFormatException e) {
            check(e.offset() >= 0 && e.offset() <= bytes.length, what + ": offset " + e.offset());
        } catch (RuntimeException e) {
            throw new AssertionError(what + " (" + HEX.formatHex(bytes) + "): " + e, e);
        }
    }

    /** A message of the given field area. */
    private static byte[] message(byte[] fields) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        writeInt(out, MoxMsgReader.MAGIC);
        out.write(1);
        writeInt(out, fields.length);
        out.write(fields, 0, fields.length);
        return out.toByteArray();
    }

    private static void writeInt(ByteArrayOutputStream out, int v) {
        out.write(v >>> 24);
        out.write(v >>> 16);
        out.write(v >>> 8);
        out.write(v);
    }

    // ---- responses

    private static void readsResponseBatches() throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        DataOutputStream out = new DataOutputStream(bytes);
        header(out, 101, 5, 5, 9);
        header(out, 104, 5, 6, 9);
        out.writeInt(8);
        out.writeInt(0);
        text(out, "S.A");
        text(out, "S.A");
        text(out, "OK");
        text(out, "\u0001\u0002");
        text(out, "");
        header(out, 104, 5, 7, 9);
        for (int i = 0; i < 7; ++i) {
            out.writeInt(0);
        }
        header(out, 102, 5, 5, 9);
        out.writeInt(7);
        text(out, "xyz");
        header(out, 103, 5, 5, 9);
        out.writeInt(1);
        text(out, "down");
        header(out, 107, 5, 5, 9);
        out.writeInt(2);
        text(out, "SVC");
        header(out, 100, 5, 8, 9);
        out.writeInt(2);
        text(out, "");
        header(out, 105, 5, 9, 9);
        out.writeInt(81);
        text(out, "ack");
        header(out, 106, 5, 10, 9);
        text(out, "dict");
        byte[] batch = Arrays.copyOf(bytes.toByteArray(), bytes.size() + 50);

        List<Response> got = Response.readBatch(batch, 9);
        check(got.size() == 9, "responses " + got.size());
        Response ack = got.get(0);
        check(ack.type == 101 && ack.connectionHandle == 5 && ack.requestHandle == 5 && ack.closureHandle == 9, "ack");
        Response item = got.get(1);
        check(item.type == 104 && item.requestHandle == 6 && item.number == 8 && item.msgStatus == 0
                && item.itemSubject.equals("S.A") && item.subject.equals("S.A") && item.dataStatus.equals("OK")
                && Arrays.equals(item.data, new byte[] {1, 2}) && item.entitlementData.length == 0, "item");
        Response empty = got.get(2);
        check(empty.type == 104 && empty.subject.isEmpty() && empty.data.length == 0, "empty item");
        check(got.get(3).number == 7 && new String(got.get(3).data, StandardCharsets.UTF_8).equals("xyz"), "table");
        check(got.get(4).number == 1 && got.get(4).text.equals("down"), "status");
        check(got.get(5).number == 2 && got.get(5).text.equals("SVC"), "service status");
        check(got.get(6).type == 100 && got.get(6).number == 2 && got.get(6).text.isEmpty(), "nak");
        check(got.get(7).number == 81 && got.get(7).data.length == 3, "contribution");
        check(got.get(8).type == 106 && got.get(8).data.length == 4, "dictionary");
        // The ack is 16 bytes, the first item 54, the empty one 44: the next begins after them.
        check(Response.readBatch(Arrays.copyOfRange(batch, 16 + 54, batch.length), 1).get(0).subject.isEmpty(),
                "the empty item's start");
        check(Response.readBatch(Arrays.copyOfRange(batch, 16 + 54 + 44, batch.length), 1).get(0).type == 102,
                "the empty item is 44 bytes");

        String[][] bad = {
            {"cut header", "00000065000000050000", "response: int cut short at byte 8"},
            {"unknown type", "00000063000000050000000500000009", "response: unknown type 99 at byte 0"},
            {"negative length", "000000670000000500000005000000090000000280000000", "length -2147483648"},
            {"length past the end", "00000067000000050000000500000009000000020000000a4142", "length 10 with 2 bytes left at byte 20"},
        };
        for (String[] c : bad) {
            try {
                Response.readBatch(HEX.parseHex(c[1]), 1);
                throw new AssertionError(c[0] + " was read");
            } catch (MoxMsgFormatException e) {
                check(e.getMessage().contains(c[2]), c[0] + ": " + e.getMessage());
            }
        }
        try {
            Response.readBatch(Arrays.copyOf(batch, 16), 2);
            throw new AssertionError("a count beyond the batch was read");
        } catch (MoxMsgFormatException e) {
            check(e.getMessage().contains("int cut short at byte 16"), "count beyond: " + e.getMessage());
        }
    }

    private static void header(DataOutputStream out, int type, int conn, int req, int closure) throws IOException {
        out.writeInt(type);
        out.writeInt(conn);
        out.writeInt(req);
        out.writeInt(closure);
    }

    private static void text(DataOutputStream out, String s) throws IOException {
        byte[] b = s.getBytes(StandardCharsets.UTF_8);
        out.writeInt(b.length);
        out.write(b);
    }

    // ---- requests

    private static void writesRequests() {
        check(HEX.formatHex(Requests.close(2, 7, 5)).equals("0000000300000002000000000000000700000005"), "close");
        check(HEX.formatHex(Requests.termination(4)).equals("00000001000000040000000000000000"), "termination");
        check(HEX.formatHex(Requests.subscription(4, 3, "S.A", true, 30)).equals(
                "00000002000000040000000000000003" + "00000003532e41" + "01" + "0000001e"), "subscription");
        check(HEX.formatHex(Requests.connection(1, "svc", "", "tcp:7")).equals(
                "00000000000000000000000000000001" + "00000003737663" + "00000000" + "000000057463703a37"
                        + "00" + "00000000".repeat(3) + "00" + "00000000".repeat(3)), "connection");
    }

    private static void check(boolean ok, String what) {
        if (!ok) {
            throw new AssertionError(what);
        }
    }
}
