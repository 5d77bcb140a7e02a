package com.orlekhalvane.trox.bench;

import com.orlekhalvane.trox.transport.TroxAcceptOptions;
import com.orlekhalvane.trox.transport.TroxBindOptions;
import com.orlekhalvane.trox.transport.TroxBuffer;
import com.orlekhalvane.trox.transport.TroxChannel;
import com.orlekhalvane.trox.transport.TroxConnectOptions;
import com.orlekhalvane.trox.transport.TroxError;
import com.orlekhalvane.trox.transport.TroxInProgInfo;
import com.orlekhalvane.trox.transport.TroxReadArgs;
import com.orlekhalvane.trox.transport.TroxServer;
import com.orlekhalvane.trox.transport.TroxTransport;
import com.orlekhalvane.trox.transport.TroxWriteArgs;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;

/**
 * The Java half of the troxTroxJNI benchmark, driven from C++ through the invocation API. Two
 * peers in one thread: a pair of Trox channels woken through their selectors, or a pair of plain
 * NIO socket channels with a selector and a 4-byte big-endian length in front of every message.
 * pingPong sends one message and waits for its echo; oneWay sends a batch and waits until the
 * receiver has read all of it.
 */
public final class TroxJniBench {
    private TroxJniBench() {}

    private static final long LIMIT_MILLIS = 10000;
    private static Peers peers;

    interface Peers {
        void send(boolean fromClient, byte[] message) throws IOException;

        /** Reads what waits on one side: the number of whole messages taken, waiting when asked. */
        int receive(boolean atClient, boolean wait) throws IOException;

        void close() throws IOException;
    }

    static int freePort() throws IOException {
        try (ServerSocket s = new ServerSocket(0)) {
            return s.getLocalPort();
        }
    }

    static void check(boolean ok, String what) {
        if (!ok) {
            throw new IllegalStateException(what);
        }
    }

    /** Trox channels of the socket transport, each side with a selector over its wake-up socket. */
    static final class TroxPeers implements Peers {
        final TroxServer server;
        final TroxChannel client;
        TroxChannel accepted;
        final Selector clientSelector = Selector.open();
        final Selector serverSelector = Selector.open();
        final TroxError error = new TroxError();
        final TroxReadArgs readArgs = new TroxReadArgs();
        final TroxWriteArgs writeArgs = new TroxWriteArgs();

        TroxPeers() throws IOException {
            check(TroxTransport.troxInitialize(0, error) == 0, "troxInitialize " + error);
            TroxBindOptions b = new TroxBindOptions();
            b.serviceName = Integer.toString(freePort());
            b.interfaceName = "127.0.0.1";
            b.majorVersion = 14;
            b.minorVersion = 1;
            b.tcp_nodelay = true;
            b.guaranteedOutputBuffers = 200;
            b.maxOutputBuffers = 400;
            b.numInputBuffers = 200;
            server = TroxTransport.troxBind(b, error);
            check(server != null, "troxBind " + error);
            TroxConnectOptions c = new TroxConnectOptions();
            c.connectionInfo.unified.address = "127.0.0.1";
            c.connectionInfo.unified.serviceName = b.serviceName;
            c.majorVersion = 14;
            c.minorVersion = 1;
            c.tcpOpts.tcp_nodelay = true;
            c.guaranteedOutputBuffers = 200;
            c.numInputBuffers = 200;
            client = TroxTransport.troxConnect(c, error);
            check(client != null, "troxConnect " + error);
            server.selectableChannel().register(serverSelector, SelectionKey.OP_ACCEPT, server);
            client.selectableChannel().register(clientSelector, SelectionKey.OP_READ, client);
            TroxInProgInfo inProg = new TroxInProgInfo();
            long deadline = System.currentTimeMillis() + LIMIT_MILLIS;
            while (accepted == null || accepted.state() != TroxChannel.STATE_ACTIVE
                    || client.state() != TroxChannel.STATE_ACTIVE) {
                check(System.currentTimeMillis() < deadline, "handshake");
                serverSelector.select(5);
                serverSelector.selectedKeys().clear();
                if (accepted == null) {
                    accepted = server.accept(new TroxAcceptOptions(), error);
                    if (accepted != null) {
                        server.selectableChannel().keyFor(serverSelector).cancel();
                        serverSelector.selectNow();
                        accepted.selectableChannel().register(serverSelector, SelectionKey.OP_READ, accepted);
                    }
                } else if (accepted.state() != TroxChannel.STATE_ACTIVE) {
                    check(accepted.initChannel(inProg, error) >= 0, "accepted handshake " + error);
                }
                clientSelector.selectNow();
                clientSelector.selectedKeys().clear();
                if (client.state() != TroxChannel.STATE_ACTIVE) {
                    check(client.initChannel(inProg, error) >= 0, "client handshake " + error);
                }
            }
        }

        @Override
        public void send(boolean fromClient, byte[] message) throws IOException {
            TroxChannel from = fromClient ? client : accepted;
            TroxBuffer b = from.getBuffer(message.length, false, error);
            while (b == null) {
                from.flush(error);
                receive(!fromClient, false);
                b = from.getBuffer(message.length, false, error);
            }
            System.arraycopy(message, 0, b.data().array(), 0, message.length);
            b.length(message.length);
            int rc = from.write(b, 0, 0, writeArgs, error);
            while (rc == -10 || rc == -4) {
                from.flush(error);
                receive(!fromClient, false);
                rc = from.write(b, 0, 0, writeArgs, error);
            }
            if (rc == -9) {
                // Taken by the session layer, to be sent by the flushes below.
                from.releaseBuffer(b, error);
                rc = 0;
            }
            check(rc >= 0, "troxWrite " + rc + " " + error);
            while (from.flush(error) > 0) {
                receive(!fromClient, false);
            }
        }

        @Override
        public int receive(boolean atClient, boolean wait) throws IOException {
            TroxChannel at = atClient ? client : accepted;
            Selector selector = atClient ? clientSelector : serverSelector;
            int count = 0;
            long deadline = System.currentTimeMillis() + LIMIT_MILLIS;
            for (;;) {
                int ready = wait && count == 0 ? selector.select(100) : selector.selectNow();
                selector.selectedKeys().clear();
                if (ready == 0 && !wait) {
                    return count;
                }
                do {
                    if (at.read(readArgs, error) != null) {
                        ++count;
                    }
                    check(readArgs.readRet >= 0 || readArgs.readRet == -11 || readArgs.readRet == -13,
                            "troxRead " + readArgs.readRet + " " + error);
                } while (readArgs.readRet > 0);
                if (count > 0 || !wait) {
                    return count;
                }
                check(System.currentTimeMillis() < deadline, "nothing arrived");
            }
        }

        @Override
        public void close() throws IOException {
            client.close(error);
            accepted.close(error);
            server.close(error);
            clientSelector.close();
            serverSelector.close();
            TroxTransport.troxUninitialize();
        }
    }

    /** Plain NIO socket channels with the same length-prefixed messages. */
    static final class NioPeers implements Peers {
        final SocketChannel client;
        final SocketChannel accepted;
        final Selector clientSelector = Selector.open();
        final Selector serverSelector = Selector.open();
        final ByteBuffer[] inbound = {ByteBuffer.allocate(1 << 20), ByteBuffer.allocate(1 << 20)};

        NioPeers() throws IOException {
            try (ServerSocketChannel listener = ServerSocketChannel.open()) {
                listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
                client = SocketChannel.open(listener.getLocalAddress());
                accepted = listener.accept();
            }
            for (SocketChannel s : new SocketChannel[] {client, accepted}) {
                s.configureBlocking(false);
                s.socket().setTcpNoDelay(true);
            }
            client.register(clientSelector, SelectionKey.OP_READ);
            accepted.register(serverSelector, SelectionKey.OP_READ);
        }

        @Override
        public void send(boolean fromClient, byte[] message) throws IOException {
            SocketChannel to = fromClient ? client : accepted;
            ByteBuffer frame = ByteBuffer.allocate(4 + message.length);
            frame.putInt(message.length).put(message).flip();
            while (frame.hasRemaining()) {
                if (to.write(frame) == 0) {
                    receive(!fromClient, false);
                }
            }
        }

        @Override
        public int receive(boolean atClient, boolean wait) throws IOException {
            SocketChannel at = atClient ? client : accepted;
            Selector selector = atClient ? clientSelector : serverSelector;
            ByteBuffer in = inbound[atClient ? 0 : 1];
            int count = 0;
            long deadline = System.currentTimeMillis() + LIMIT_MILLIS;
            for (;;) {
                int ready = wait && count == 0 ? selector.select(100) : selector.selectNow();
                selector.selectedKeys().clear();
                if (ready > 0) {
                    while (at.read(in) > 0) {
                        in.flip();
                        while (in.remaining() >= 4 && in.remaining() >= 4 + in.getInt(in.position())) {
                            int length = in.getInt();
                            byte[] message = new byte[length];
                            in.get(message);
                            ++count;
                        }
                        in.compact();
                    }
                }
                if (count > 0 || !wait) {
                    return count;
                }
                check(System.currentTimeMillis() < deadline, "nothing arrived");
            }
        }

        @Override
        public void close() throws IOException {
            client.close();
            accepted.close();
            clientSelector.close();
            serverSelector.close();
        }
    }

    private static byte[] message;

    /** Opens a pair: kind "trox" or "nio". */
    public static void setUp(String kind, int size) throws IOException {
        peers = kind.equals("trox") ? new TroxPeers() : new NioPeers();
        message = new byte[size];
        for (int i = 0; i < size; ++i) {
            message[i] = (byte) i;
        }
    }

    public static void tearDown() throws IOException {
        peers.close();
        peers = null;
    }

    /** One message from the client, echoed back by the server. */
    public static void pingPong() throws IOException {
        peers.send(true, message);
        int got = 0;
        while (got == 0) {
            got = peers.receive(false, true);
        }
        peers.send(false, message);
        got = 0;
        while (got == 0) {
            got = peers.receive(true, true);
        }
    }

    /** A batch of messages from the client, all read by the server. */
    public static void oneWay(int batch) throws IOException {
        int got = 0;
        for (int i = 0; i < batch; ++i) {
            peers.send(true, message);
            got += peers.receive(false, false);
        }
        while (got < batch) {
            got += peers.receive(false, true);
        }
    }
}
