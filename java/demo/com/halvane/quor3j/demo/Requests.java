package com.halvane.quor3j.demo;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;

/**
 * The requests the demo sends to the module, as the bytes putC takes: the
 * 16-byte header (type, connection handle, request handle, closure handle;
 * the module stamps its own request handle) and the body, every int 4 bytes
 * big-endian, every text an int length and its bytes, every boolean one byte.
 */
public final class Requests {
    public static final int CONNECTION = 0;
    public static final int CONNECTION_TERMINATION = 1;
    public static final int ITEM_SUBSCRIPTION = 2;
    public static final int ITEM_CLOSE = 3;

    private Requests() {
    }

    /**
     * A connection with a subscribe channel only (no separate update session,
     * no publish session), named after the adapter.
     */
    public static byte[] connection(int closure, String service, String network, String daemon) {
        Writer out = header(CONNECTION, 0, closure);
        out.text(service).text(network).text(daemon);
        out.bool(false).text("").text("").text("");
        out.bool(false).text("").text("").text("");
        return out.bytes();
    }

    public static byte[] termination(int connection) {
        return header(CONNECTION_TERMINATION, connection, 0).bytes();
    }

    /** An item: images and updates, or the image only with snapshot; timeout in seconds (0 none). */
    public static byte[] subscription(int connection, int closure, String subject, boolean snapshot, int timeout) {
        return header(ITEM_SUBSCRIPTION, connection, closure).text(subject).bool(snapshot).integer(timeout).bytes();
    }

    /** Closes the item whose subscription request got itemHandle. */
    public static byte[] close(int connection, int closure, int itemHandle) {
        return header(ITEM_CLOSE, connection, closure).integer(itemHandle).bytes();
    }

    private static Writer header(int type, int connection, int closure) {
        return new Writer().integer(type).integer(connection).integer(0).integer(closure);
    }

    private static final class Writer {
        private final ByteArrayOutputStream out = new ByteArrayOutputStream();

        Writer integer(int v) {
            out.write(v >>> 24);
            out.write(v >>> 16);
            out.write(v >>> 8);
            out.write(v);
            return this;
        }

        Writer bool(boolean v) {
            out.write(v ? 1 : 0);
            return this;
        }

        Writer text(String s) {
            byte[] b = s.getBytes(StandardCharsets.UTF_8);
            integer(b.length);
            out.write(b, 0, b.length);
            return this;
        }

        byte[] bytes() {
            return out.toByteArray();
        }
    }
}
