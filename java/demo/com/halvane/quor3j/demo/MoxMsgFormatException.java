package com.halvane.quor3j.demo;

/**
 * Bytes that are not what their reader expects: a packed message, a response
 * batch. The text names what is wrong and the byte offset where it was found.
 * The readers of this package throw nothing else on bad input.
 */
public final class MoxMsgFormatException extends IllegalArgumentException {
    private static final long serialVersionUID = 1L;

    private final int offset;

    public MoxMsgFormatException(String what, int offset) {
        super(what + " at byte " + offset);
        this.offset = offset;
    }

    /** Offset in the bytes handed to the reader where the fault was found. */
    public int offset() {
        return offset;
    }
}
