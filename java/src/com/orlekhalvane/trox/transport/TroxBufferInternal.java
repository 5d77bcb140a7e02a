package com.orlekhalvane.trox.transport;

import java.nio.ByteBuffer;

/** The buffer object the native side creates over a Java array. */
public class TroxBufferInternal extends TroxBuffer {
    public int length;
    public long troxBufferCPtr;
    private final ByteBuffer data;

    public TroxBufferInternal(ByteBuffer data, int length) {
        this.data = data;
        this.length = length;
    }

    public byte[] getBackingArray() {
        return data.array();
    }

    @Override
    public ByteBuffer data() {
        return data;
    }

    @Override
    public int length() {
        return length;
    }

    @Override
    public void length(int length) {
        this.length = length;
    }
}
