package com.orlekhalvane.trox.transport;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.channels.SelectableChannel;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;

/**
 * The server object the native side creates. Its wake-up server socket on 127.0.0.1 receives a
 * connection whenever a client waits on the native server; accept drains those connections.
 */
public class TroxServerInternal extends TroxServer {
    public int socketId = -1;
    public int state;
    public int portNumber;
    public Object userSpecObject;
    public long troxServerCPtr;
    public boolean serverBlocking;
    public boolean channelsBlocking;
    public ServerSocketChannel srvrScktChannel;

    public TroxServerInternal() {}

    @Override
    public SelectableChannel selectableChannel() {
        return srvrScktChannel;
    }

    @Override
    public int portNumber() {
        return portNumber;
    }

    boolean bindJavaServer(int port) {
        ServerSocketChannel ssc = null;
        try {
            ssc = ServerSocketChannel.open();
            ssc.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), port));
            ssc.configureBlocking(false);
            srvrScktChannel = ssc;
            return true;
        } catch (IOException e) {
            if (ssc != null) {
                try {
                    ssc.close();
                } catch (IOException ignored) {
                    // nothing more to free
                }
            }
            return false;
        }
    }

    void acceptJavaServer() throws IOException {
        if (srvrScktChannel == null) {
            return;
        }
        SocketChannel wake;
        while ((wake = srvrScktChannel.accept()) != null) {
            wake.close();
        }
    }

    void closeJavaServer(int port) throws IOException {
        if (srvrScktChannel != null) {
            srvrScktChannel.close();
        }
    }

    void configureBlockingMode() {}
}
