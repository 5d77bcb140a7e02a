package com.orlekhalvane.trox.transport;

import java.nio.channels.SelectableChannel;

/**
 * A client or accepted channel. The natives take the channel object as their first argument; the
 * instance methods are shorthands for them.
 */
public abstract class TroxChannel {
    static {
        System.loadLibrary("troxTroxJNI");
    }

    public static final int STATE_CLOSED = -1;
    public static final int STATE_INACTIVE = 0;
    public static final int STATE_INITIALIZING = 1;
    public static final int STATE_ACTIVE = 2;

    public static native int troxInitChannel(TroxChannel channel, TroxInProgInfo inProg, TroxError error);

    public static native TroxBuffer troxRead(TroxChannel channel, TroxReadArgs readArgs, TroxError error);

    public static native TroxBuffer troxGetBuffer(TroxChannel channel, int size, boolean packable, TroxError error);

    public static native int troxReleaseBuffer(TroxBuffer buffer, TroxError error);

    public static native TroxBuffer troxPackBuffer(TroxChannel channel, TroxBuffer buffer, TroxError error);

    public static native int troxWrite(TroxChannel channel, TroxBuffer buffer, int priority, int flags,
                                       TroxWriteArgs writeArgs, TroxError error);

    public static native int troxFlush(TroxChannel channel, TroxError error);

    public static native int troxPing(TroxChannel channel, TroxError error);

    public static native int troxReconnectClient(TroxChannel channel, TroxError error);

    public static native int troxBufferUsage(TroxChannel channel, TroxError error);

    public static native int troxIoctl(TroxChannel channel, int code, Object value, TroxError error);

    public static native int troxGetChannelInfo(TroxChannel channel, TroxChannelInfo info, TroxError error);

    public static native int troxCloseChannel(TroxChannel channel, TroxError error);

    /** The loopback socket that becomes readable when the native channel needs attention. */
    public abstract SelectableChannel selectableChannel();

    public abstract int state();

    public abstract int socketId();

    public abstract Object userSpecObject();

    public int initChannel(TroxInProgInfo inProg, TroxError error) {
        return troxInitChannel(this, inProg, error);
    }

    public TroxBuffer read(TroxReadArgs readArgs, TroxError error) {
        return troxRead(this, readArgs, error);
    }

    public TroxBuffer getBuffer(int size, boolean packable, TroxError error) {
        return troxGetBuffer(this, size, packable, error);
    }

    public int releaseBuffer(TroxBuffer buffer, TroxError error) {
        return troxReleaseBuffer(buffer, error);
    }

    public TroxBuffer packBuffer(TroxBuffer buffer, TroxError error) {
        return troxPackBuffer(this, buffer, error);
    }

    public int write(TroxBuffer buffer, int priority, int flags, TroxWriteArgs writeArgs, TroxError error) {
        return troxWrite(this, buffer, priority, flags, writeArgs, error);
    }

    public int flush(TroxError error) {
        return troxFlush(this, error);
    }

    public int ping(TroxError error) {
        return troxPing(this, error);
    }

    public int ioctl(int code, Object value, TroxError error) {
        return troxIoctl(this, code, value, error);
    }

    public int info(TroxChannelInfo info, TroxError error) {
        return troxGetChannelInfo(this, info, error);
    }

    public int close(TroxError error) {
        return troxCloseChannel(this, error);
    }
}
