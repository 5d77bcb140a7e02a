package com.orlekhalvane.trox.transport;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SelectableChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;

/**
 * The channel object the native side creates. Its wake-up connection to the native listener names
 * the native socket with the text "fd:connType" and receives one byte whenever the native socket
 * is ready; the bytes are drained before every read and handshake step.
 */
public class TroxChannelInternal extends TroxChannel {
    public int socketId = -1;
    public int oldSocketId = -1;
    public int state;
    public int connectionType;
    public String clientIP;
    public String clientHostname;
    public int pingTimeout;
    public int majorVersion;
    public int minorVersion;
    public int protocolType;
    public Object userSpecObject;
    public long troxChannelCPtr;
    public SocketChannel scktChannel;
    public SocketChannel oldScktChannel;
    public boolean blocking;

    private final ByteBuffer drain = ByteBuffer.allocate(4096);

    public TroxChannelInternal() {}

    @Override
    public SelectableChannel selectableChannel() {
        return scktChannel;
    }

    @Override
    public int state() {
        return state;
    }

    @Override
    public int socketId() {
        return socketId;
    }

    @Override
    public Object userSpecObject() {
        return userSpecObject;
    }

    void connectJavaChannel(int port) throws IOException {
        SocketChannel sc = SocketChannel.open(new InetSocketAddress(InetAddress.getLoopbackAddress(), port));
        sc.configureBlocking(false);
        sc.socket().setTcpNoDelay(true);
        scktChannel = sc;
    }

    void writeJavaChannel(int fd, int connType) throws IOException {
        if (scktChannel == null) {
            return;
        }
        // The type as given: -1 while the channel's handshake has not set it.
        ByteBuffer text = ByteBuffer.wrap((fd + ":" + connType).getBytes(StandardCharsets.US_ASCII));
        while (text.hasRemaining()) {
            scktChannel.write(text);
        }
        if (fd == 0) {
            clearJavaChannel();
            scktChannel.close();
        }
    }

    void clearJavaChannel() throws IOException {
        if (scktChannel == null || !scktChannel.isOpen()) {
            return;
        }
        // A read that leaves room in the buffer took every byte there was:
        // one wake-up byte per readable episode, so one read nearly always.
        int n;
        do {
            drain.clear();
            n = scktChannel.read(drain);
        } while (n == drain.capacity());
    }

    void configureBlockingMode(boolean blocking) {
        this.blocking = blocking;
    }
}
