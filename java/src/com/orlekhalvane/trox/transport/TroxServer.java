package com.orlekhalvane.trox.transport;

import java.nio.channels.SelectableChannel;

/** A listening server. The natives take the server object as their first argument. */
public abstract class TroxServer {
    static {
        System.loadLibrary("troxTroxJNI");
    }

    public static native TroxChannel troxAccept(TroxServer server, TroxAcceptOptions options, TroxError error);

    public static native int troxServerIoctl(TroxServer server, int code, Integer value, TroxError error);

    public static native int troxGetServerInfo(TroxServer server, TroxServerInfo info, TroxError error);

    public static native int troxServerBufferUsage(TroxServer server, TroxError error);

    public static native int troxCloseServer(TroxServer server, TroxError error);

    /** The loopback server socket that becomes acceptable when a client waits on the native server. */
    public abstract SelectableChannel selectableChannel();

    public abstract int portNumber();

    public TroxChannel accept(TroxAcceptOptions options, TroxError error) {
        return troxAccept(this, options, error);
    }

    public int close(TroxError error) {
        return troxCloseServer(this, error);
    }
}
