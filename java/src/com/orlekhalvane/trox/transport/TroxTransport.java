package com.orlekhalvane.trox.transport;

import java.net.InetSocketAddress;

/** Library-wide calls of the transport: initialise, connect, bind, version, host and user names. */
public final class TroxTransport {
    static {
        System.loadLibrary("troxTroxJNI");
    }

    private TroxTransport() {}

    /**
     * Initialises the library. In locking mode 1 several threads may use one channel at once. In
     * locking mode 0 each channel is used by one thread at a time (a close from another thread
     * excepted); different channels and servers may still be used by different threads.
     */
    public static native int troxInitialize(int lockingMode, TroxError error);

    /**
     * Ends one initialise. The last one makes every channel, server and buffer object stale and
     * returns 0 even while other threads are inside calls: those calls are woken as a close wakes
     * them and return with an error, and the library's records are freed once the last has left.
     */
    public static native int troxUninitialize();

    public static native TroxChannel troxConnect(TroxConnectOptions options, TroxError error);

    public static native TroxServer troxBind(TroxBindOptions options, TroxError error);

    public static native void troxQueryTransportLibraryVersion(TroxLibraryVersion version);

    public static native InetSocketAddress troxHostByName(String hostName);

    public static native String troxGetUserName();
}
