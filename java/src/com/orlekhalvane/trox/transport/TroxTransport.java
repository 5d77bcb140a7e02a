package com.orlekhalvane.trox.transport;

import java.net.InetSocketAddress;

/** Library-wide calls of the transport: initialise, connect, bind, version, host and user names. */
public final class TroxTransport {
    static {
        System.loadLibrary("troxTroxJNI");
    }

    private TroxTransport() {}

    public static native int troxInitialize(int lockingMode, TroxError error);

    public static native int troxUninitialize();

    public static native TroxChannel troxConnect(TroxConnectOptions options, TroxError error);

    public static native TroxServer troxBind(TroxBindOptions options, TroxError error);

    public static native void troxQueryTransportLibraryVersion(TroxLibraryVersion version);

    public static native InetSocketAddress troxHostByName(String hostName);

    public static native String troxGetUserName();
}
