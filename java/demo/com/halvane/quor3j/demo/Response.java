package com.halvane.quor3j.demo;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * One response or event from the module, read from the batch that
 * processRawMessages hands to Java: the 16-byte header (type, connection,
 * request and closure handles) and the body of its type, every int 4 bytes
 * big-endian, every text and block an int length and that many bytes.
 * Fields that a type does not carry stay 0, empty or null.
 */
public final class Response {
    public static final int REQUEST_NAK = 100;
    public static final int CONNECTION_ACK = 101;
    public static final int SOURCE_TABLE = 102;
    public static final int CONNECTION_STATUS = 103;
    public static final int ITEM = 104;
    public static final int CONTRIBUTION = 105;
    public static final int DICTIONARY = 106;
    public static final int SERVICE_STATUS = 107;

    public int type;
    public int connectionHandle;
    public int requestHandle;
    public int closureHandle;
    /** 100 requestType, 102 publisherId, 103 and 107 status, 104 msgType, 105 msgStatus. */
    public int number;
    /** 104 msgStatus. */
    public int msgStatus;
    /** 100 and 103 text, 107 serviceName. */
    public String text = "";
    /** 104 only. */
    public String itemSubject = "";
    public String subject = "";
    public String dataStatus = "";
    /** 102, 105, 106 data; 104 updateData. */
    public byte[] data;
    /** 104 entitlementData. */
    public byte[] entitlementData;

    /**
     * The first count responses laid back to back in batch (bytes after them
     * are not looked at).
     *
     * @throws MoxMsgFormatException when a response is cut short, a length is
     *         negative or runs past the batch, or a type code is unknown
     */
    public static List<Response> readBatch(byte[] batch, int count) {
        Cursor in = new Cursor(batch);
        List<Response> out = new ArrayList<>();
        for (int i = 0; i < count; ++i) {
            out.add(in.response());
        }
        return out;
    }

    private static final class Cursor {
        private final byte[] b;
        private int pos;

        Cursor(byte[] b) {
            this.b = b;
        }

        Response response() {
            int at = pos;
            Response r = new Response();
            r.type = readInt();
            r.connectionHandle = readInt();
            r.requestHandle = readInt();
            r.closureHandle = readInt();
            switch (r.type) {
                case REQUEST_NAK, CONNECTION_STATUS, SERVICE_STATUS -> {
                    r.number = readInt();
                    r.text = readText();
                }
                case CONNECTION_ACK -> { }
                case SOURCE_TABLE, CONTRIBUTION -> {
                    r.number = readInt();
                    r.data = readBlock();
                }
                case ITEM -> {
                    r.number = readInt();
                    r.msgStatus = readInt();
                    r.itemSubject = readText();
                    r.subject = readText();
                    r.dataStatus = readText();
                    r.data = readBlock();
                    r.entitlementData = readBlock();
                }
                case DICTIONARY -> r.data = readBlock();
                default -> throw new MoxMsgFormatException("response: unknown type " + r.type, at);
            }
            return r;
        }

        int readInt() {
            if (b.length - pos < 4) {
                throw new MoxMsgFormatException("response: int cut short", pos);
            }
            int v = ((b[pos] & 0xFF) << 24) | ((b[pos + 1] & 0xFF) << 16) | ((b[pos + 2] & 0xFF) << 8) | (b[pos + 3] & 0xFF);
            pos += 4;
            return v;
        }

        byte[] readBlock() {
            int at = pos;
            int n = readInt();
            if (n < 0 || n > b.length - pos) {
                throw new MoxMsgFormatException("response: length " + n + " with " + (b.length - pos) + " bytes left", at);
            }
            byte[] v = Arrays.copyOfRange(b, pos, pos + n);
            pos += n;
            return v;
        }

        String readText() {
            return new String(readBlock(), StandardCharsets.UTF_8);
        }
    }
}
