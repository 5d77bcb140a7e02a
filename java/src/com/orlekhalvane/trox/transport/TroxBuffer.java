package com.orlekhalvane.trox.transport;

import java.nio.ByteBuffer;

/** A message buffer: a Java array the caller fills or reads, and how many of its bytes count. */
public abstract class TroxBuffer {
    public abstract ByteBuffer data();

    public abstract int length();

    public abstract void length(int length);
}
