package com.halvane.quor3j.demo;

import java.math.BigDecimal;
import java.math.MathContext;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Objects;

/**
 * Reader of a packed native MoxMsg as the module hands it to Java (item
 * images and updates, the service list): a 9-byte header (magic CE 13 AA 1F,
 * version, field-area length) and fields back to back, each a name, a
 * descriptor, a size, the value, an optional hint and an optional field id,
 * every number big-endian.
 *
 * <p>The bytes come from the native side and are checked as they are read:
 * every length is held against the bytes that are left before anything is
 * taken or allocated, nesting is limited to {@link #MAX_DEPTH} levels, and any
 * fault ends the read with a {@link MoxMsgFormatException} that says what and
 * where. Nothing is read past the message's own length.
 */
public final class MoxMsgReader {
    /** The native header's magic number. */
    public static final int MAGIC = 0xCE13AA1F;
    /** Most levels of nested messages read; a deeper one is refused. */
    public static final int MAX_DEPTH = 64;

    public static final int NODATA = 0;
    public static final int MESSAGE = 1;
    public static final int STRING = 2;
    public static final int OPAQUE = 3;
    public static final int BOOLEAN = 4;
    public static final int INT = 5;
    public static final int UINT = 6;
    public static final int REAL = 7;
    public static final int ARRAY = 8;
    public static final int PARTIAL = 9;
    public static final int IPDATA = 10;

    private static final int HEADER = 9;
    private static final int SHOWN_BYTES = 32;
    private static final int SHOWN_ELEMENTS = 16;

    /**
     * One field. The value is, by type: MESSAGE a {@code List<Field>}; STRING a
     * String (the bytes before the first NUL, as UTF-8); OPAQUE and IPDATA a
     * byte[]; BOOLEAN a Boolean; INT and UINT a Long (UINT holds the unsigned
     * bits); REAL a Float (4 bytes) or a Double (8 bytes); ARRAY an
     * {@link ArrayValue}; PARTIAL a {@link Partial}. A hint of a scalar or text
     * type is held the same way; ARRAY and PARTIAL fields have none (their
     * hint's type and size are the element type and size, and the offset).
     */
    public static final class Field {
        public final String name;
        public final int type;
        public final Object value;
        public final int hintType;
        public final Object hint;
        public final boolean hasId;
        public final int id;

        Field(String name, int type, Object value, int hintType, Object hint, boolean hasId, int id) {
            this.name = name;
            this.type = type;
            this.value = value;
            this.hintType = hintType;
            this.hint = hint;
            this.hasId = hasId;
            this.id = id;
        }

        @Override
        public String toString() {
            StringBuilder out = new StringBuilder();
            appendField(out, this);
            return out.toString();
        }
    }

    /** The elements of an ARRAY field: their type and size and their packed bytes. */
    public static final class ArrayValue {
        public final int elementType;
        public final int elementSize;
        private final byte[] bytes;

        ArrayValue(int elementType, int elementSize, byte[] bytes) {
            this.elementType = elementType;
            this.elementSize = elementSize;
            this.bytes = bytes;
        }

        /** Whole elements only: bytes after the last one are not read. */
        public int count() {
            return bytes.length / elementSize;
        }

        /** Element i, held like a field value of the element type. */
        public Object get(int i) {
            Objects.checkIndex(i, count());
            return scalar(elementType, bytes, i * elementSize, elementSize);
        }
    }

    /** PARTIAL data and the offset, within the value they update, where they belong. */
    public static final class Partial {
        public final long offset;
        public final byte[] data;

        Partial(long offset, byte[] data) {
            this.offset = offset;
            this.data = data;
        }
    }

    private final byte[] bytes;
    private final int base;
    private int pos;

    private MoxMsgReader(byte[] bytes, int base) {
        this.bytes = bytes;
        this.base = base;
        this.pos = base;
    }

    /** True when the bytes begin with the native magic number. */
    public static boolean isNative(byte[] b, int off, int len) {
        Objects.checkFromIndexSize(off, len, b.length);
        return len >= 4 && readU32(b, off) == (MAGIC & 0xFFFFFFFFL);
    }

    /** The top-level fields of the packed message that is the whole array. */
    public static List<Field> read(byte[] b) {
        return read(b, 0, b.length);
    }

    /**
     * The top-level fields of the packed message at b[off .. off+len). Bytes
     * after the header's field-area length are not looked at.
     *
     * @throws MoxMsgFormatException when the bytes are not a whole native message
     */
    public static List<Field> read(byte[] b, int off, int len) {
        Objects.checkFromIndexSize(off, len, b.length);
        MoxMsgReader r = new MoxMsgReader(b, off);
        int end = off + len;
        if (len < HEADER) {
            throw r.fault("message of " + len + " bytes is shorter than the 9-byte header");
        }
        long magic = r.u32(end);
        if (magic != (MAGIC & 0xFFFFFFFFL)) {
            r.pos = off;
            throw r.fault(String.format("not a native message (magic %08x)", magic));
        }
        int version = r.u8(end);
        if (version > 2) {
            r.pos = off + 4;
            throw r.fault("version " + version + " is above 2");
        }
        long length = r.u32(end);
        if (length > end - r.pos) {
            r.pos = off + 5;
            throw r.fault("field area of " + length + " bytes, but only " + (end - off - HEADER) + " follow the header");
        }
        return r.fieldList(r.pos + (int) length, 0);
    }

    /** The fields as text: NAME=VALUE separated by blanks, nested messages in braces. */
    public static String format(List<Field> fields) {
        StringBuilder out = new StringBuilder();
        appendFields(out, fields);
        return out.toString();
    }

    // ---- reading

    private List<Field> fieldList(int end, int depth) {
        List<Field> fields = new ArrayList<>();
        while (pos < end) {
            fields.add(field(end, depth));
        }
        return Collections.unmodifiableList(fields);
    }

    private Field field(int end, int depth) {
        int nameLength = u8(end);
        need(nameLength, end, "name");
        String name = text(bytes, pos, nameLength);
        pos += nameLength;

        int at = pos;
        int d = u8(end);
        int type = d & 0x1F;
        long size = (d & 0x80) != 0 ? u32(end) : u8(end);
        need(size, end, "value");
        int valueAt = pos;
        int valueSize = (int) size;
        Object value = null;
        if (type == MESSAGE) {
            if (depth >= MAX_DEPTH) {
                pos = at;
                throw fault("messages nested deeper than " + MAX_DEPTH + " levels");
            }
            value = fieldList(valueAt + valueSize, depth + 1);
        } else if (type == ARRAY) {
            if ((d & 0x40) == 0) {
                pos = at;
                throw fault("ARRAY field without its element type");
            }
        } else if (type != PARTIAL) {
            value = decode(type, valueAt, valueSize, at);
        }
        pos = valueAt + valueSize;

        int hintType = NODATA;
        Object hint = null;
        if ((d & 0x40) != 0) {
            int hintAt = pos;
            int h = u8(end);
            hintType = h & 0x1F;
            long hintSize = (h & 0x80) != 0 ? u32(end) : u8(end);
            if (type == ARRAY) {
                value = array(hintType, hintSize, valueAt, valueSize, hintAt);
            } else if (type == PARTIAL) {
                value = new Partial(hintSize, Arrays.copyOfRange(bytes, valueAt, valueAt + valueSize));
            } else {
                if (hintType == MESSAGE || hintType == ARRAY || hintType == PARTIAL) {
                    pos = hintAt;
                    throw fault("hint of type " + hintType);
                }
                need(hintSize, end, "hint");
                hint = decode(hintType, pos, (int) hintSize, hintAt);
                pos += (int) hintSize;
            }
        } else if (type == PARTIAL) {
            value = new Partial(0, Arrays.copyOfRange(bytes, valueAt, valueAt + valueSize));
        }

        boolean hasId = (d & 0x20) != 0;
        int id = 0;
        if (hasId) {
            id = (int) u32(end);
        }
        return new Field(name, type, value, hintType, hint, hasId, id);
    }

    /** A value of a type other than MESSAGE, ARRAY and PARTIAL. */
    private Object decode(int type, int at, int size, int descriptorAt) {
        if (!fits(type, size)) {
            pos = descriptorAt;
            throw fault(type == NODATA || type > IPDATA ? "type " + type + " cannot be read"
                                                         : "size " + size + " is not one of type " + type);
        }
        return scalar(type, bytes, at, size);
    }

    private ArrayValue array(int elementType, long elementSize, int at, int size, int hintAt) {
        if (elementSize == 0 || !fits(elementType, elementSize)) {
            pos = hintAt;
            throw fault("ARRAY of type " + elementType + " and element size " + elementSize);
        }
        // A STRING or OPAQUE element larger than the whole value gives no element.
        int element = (int) Math.min(elementSize, Integer.MAX_VALUE);
        return new ArrayValue(elementType, element, Arrays.copyOfRange(bytes, at, at + size));
    }

    /** Whether a value of the type may have that size (texts and opaque bytes any). */
    private static boolean fits(int type, long size) {
        return switch (type) {
            case STRING, OPAQUE -> true;
            case BOOLEAN, INT, UINT -> size == 1 || size == 2 || size == 4 || size == 8;
            case REAL -> size == 4 || size == 8;
            case IPDATA -> size == 2 || size == 4;
            default -> false;
        };
    }

    private static Object scalar(int type, byte[] b, int at, int size) {
        switch (type) {
            case STRING:
                return text(b, at, size);
            case OPAQUE:
            case IPDATA:
                return Arrays.copyOfRange(b, at, at + size);
            case BOOLEAN:
                return unsigned(b, at, size) != 0;
            case INT: {
                long v = unsigned(b, at, size);
                int shift = 64 - 8 * size;
                return (v << shift) >> shift;
            }
            case UINT:
                return unsigned(b, at, size);
            default: // REAL
                return size == 4 ? (Object) Float.intBitsToFloat((int) unsigned(b, at, 4))
                                 : (Object) Double.longBitsToDouble(unsigned(b, at, 8));
        }
    }

    private static long unsigned(byte[] b, int at, int size) {
        long v = 0;
        for (int i = 0; i < size; ++i) {
            v = (v << 8) | (b[at + i] & 0xFF);
        }
        return v;
    }

    /** The bytes before the first NUL (or all of them) as UTF-8. */
    private static String text(byte[] b, int at, int size) {
        int n = 0;
        while (n < size && b[at + n] != 0) {
            ++n;
        }
        return new String(b, at, n, StandardCharsets.UTF_8);
    }

    private static long readU32(byte[] b, int at) {
        return unsigned(b, at, 4);
    }

    private int u8(int end) {
        need(1, end, "byte");
        return bytes[pos++] & 0xFF;
    }

    private long u32(int end) {
        need(4, end, "4-byte number");
        long v = readU32(bytes, pos);
        pos += 4;
        return v;
    }

    private void need(long n, int end, String what) {
        if (n > end - pos) {
            throw fault(what + " of " + n + " bytes runs past the end (" + (end - pos) + " left)");
        }
    }

    private MoxMsgFormatException fault(String what) {
        return new MoxMsgFormatException("MoxMsg: " + what, pos - base);
    }

    // ---- text

    private static void appendFields(StringBuilder out, List<Field> fields) {
        for (int i = 0; i < fields.size(); ++i) {
            if (i > 0) {
                out.append(' ');
            }
            appendField(out, fields.get(i));
        }
    }

    private static void appendField(StringBuilder out, Field f) {
        escape(out, f.name);
        out.append('=');
        appendValue(out, f.type, f.value);
        if (f.hint != null) {
            out.append('/');
            appendValue(out, f.hintType, f.hint);
        }
    }

    private static void appendValue(StringBuilder out, int type, Object value) {
        switch (type) {
            case MESSAGE -> {
                out.append('{');
                @SuppressWarnings("unchecked")
                List<Field> nested = (List<Field>) value;
                appendFields(out, nested);
                out.append('}');
            }
            case STRING -> escape(out, (String) value);
            case OPAQUE -> hex(out, (byte[]) value);
            case UINT -> out.append(Long.toUnsignedString((Long) value));
            case IPDATA -> {
                byte[] ip = (byte[]) value;
                if (ip.length == 2) {
                    out.append(unsigned(ip, 0, 2));
                } else {
                    out.append(ip[0] & 0xFF).append('.').append(ip[1] & 0xFF).append('.')
                       .append(ip[2] & 0xFF).append('.').append(ip[3] & 0xFF);
                }
            }
            case ARRAY -> {
                ArrayValue a = (ArrayValue) value;
                out.append('[');
                int n = a.count();
                for (int i = 0; i < n && i < SHOWN_ELEMENTS; ++i) {
                    if (i > 0) {
                        out.append(',');
                    }
                    appendValue(out, a.elementType, a.get(i));
                }
                if (n > SHOWN_ELEMENTS) {
                    out.append(",... ").append(n).append(" elements");
                }
                out.append(']');
            }
            case PARTIAL -> {
                Partial p = (Partial) value;
                escape(out, new String(p.data, StandardCharsets.UTF_8));
                out.append('@').append(p.offset);
            }
            case REAL -> out.append(value instanceof Float f ? real(f, 7) : real((Double) value, 15));
            default -> out.append(value); // BOOLEAN, INT
        }
    }

    /**
     * A number rounded to its type's significant digits, without trailing
     * zeros (281.67999999999995 shows as 281.68); plain unless very large or
     * very small.
     */
    private static String real(double d, int digits) {
        if (Double.isNaN(d) || Double.isInfinite(d)) {
            return Double.toString(d);
        }
        BigDecimal b = new BigDecimal(d).round(new MathContext(digits)).stripTrailingZeros();
        int exponent = b.precision() - b.scale() - 1;
        return exponent >= -7 && exponent < 16 ? b.toPlainString() : b.toString();
    }

    private static void hex(StringBuilder out, byte[] b) {
        out.append("0x");
        for (int i = 0; i < b.length && i < SHOWN_BYTES; ++i) {
            out.append(Character.forDigit((b[i] >> 4) & 0xF, 16)).append(Character.forDigit(b[i] & 0xF, 16));
        }
        if (b.length > SHOWN_BYTES) {
            out.append("...(").append(b.length).append(" bytes)");
        }
    }

    /** Control characters as \xNN, so that a value stays on its line. */
    private static void escape(StringBuilder out, String s) {
        for (int i = 0; i < s.length(); ++i) {
            char c = s.charAt(i);
            if (c < 0x20 || c == 0x7F) {
                out.append("\\x").append(Character.forDigit(c >> 4, 16)).append(Character.forDigit(c & 0xF, 16));
            } else {
                out.append(c);
            }
        }
    }
}
