package com.orlekhalvane.trox.demo;

import com.orlekhalvane.trox.transport.TroxAcceptOptions;
import com.orlekhalvane.trox.transport.TroxBindOptions;
import com.orlekhalvane.trox.transport.TroxBuffer;
import com.orlekhalvane.trox.transport.TroxChannel;
import com.orlekhalvane.trox.transport.TroxConnectOptions;
import com.orlekhalvane.trox.transport.TroxError;
import com.orlekhalvane.trox.transport.TroxInProgInfo;
import com.orlekhalvane.trox.transport.TroxLibraryVersion;
import com.orlekhalvane.trox.transport.TroxReadArgs;
import com.orlekhalvane.trox.transport.TroxServer;
import com.orlekhalvane.trox.transport.TroxTransport;
import com.orlekhalvane.trox.transport.TroxWriteArgs;
import java.net.ServerSocket;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.charset.StandardCharsets;

/**
 * A Trox server and client in one JVM, both driven by one NIO selector: the client sends a few
 * greetings, the server answers each, and both print what they receive.
 */
public final class TroxDemo {
    private static final int MESSAGES = 3;

    private TroxDemo() {}

    private static void fail(String what, TroxError error) {
        System.err.println("demo: " + what + " failed: " + error);
        System.exit(1);
    }

    private static void send(String who, TroxChannel channel, String text) {
        TroxError error = new TroxError();
        byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
        TroxBuffer buffer = channel.getBuffer(bytes.length, false, error);
        if (buffer == null) {
            fail("getBuffer", error);
        }
        System.arraycopy(bytes, 0, buffer.data().array(), 0, bytes.length);
        buffer.length(bytes.length);
        if (channel.write(buffer, 0, 0, new TroxWriteArgs(), error) < 0 || channel.flush(error) < 0) {
            fail("write", error);
        }
        System.out.println(who + " sent:     " + text);
    }

    public static void main(String[] args) throws Exception {
        TroxError error = new TroxError();
        // One thread drives every channel: locking mode 0 is enough.
        if (TroxTransport.troxInitialize(0, error) != 0) {
            fail("troxInitialize", error);
        }
        TroxLibraryVersion version = new TroxLibraryVersion();
        TroxTransport.troxQueryTransportLibraryVersion(version);
        System.out.println("transport library:" + version.productVersion + version.internalVersion);

        int port;
        try (ServerSocket probe = new ServerSocket(0)) {
            port = probe.getLocalPort();
        }
        TroxBindOptions bind = new TroxBindOptions();
        bind.serviceName = Integer.toString(port);
        bind.interfaceName = "127.0.0.1";
        bind.majorVersion = 14;
        bind.minorVersion = 1;
        TroxServer server = TroxTransport.troxBind(bind, error);
        if (server == null) {
            fail("troxBind", error);
        }
        System.out.println("server listening on 127.0.0.1:" + server.portNumber());

        TroxConnectOptions connect = new TroxConnectOptions();
        connect.connectionInfo.unified.address = "127.0.0.1";
        connect.connectionInfo.unified.serviceName = Integer.toString(server.portNumber());
        connect.majorVersion = 14;
        connect.minorVersion = 1;
        connect.userSpecObject = "client";
        TroxChannel client = TroxTransport.troxConnect(connect, error);
        if (client == null) {
            fail("troxConnect", error);
        }

        Selector selector = Selector.open();
        server.selectableChannel().register(selector, SelectionKey.OP_ACCEPT, server);
        client.selectableChannel().register(selector, SelectionKey.OP_READ, client);
        TroxChannel accepted = null;
        int answered = 0;
        int replies = 0;
        boolean greeted = false;
        TroxInProgInfo inProg = new TroxInProgInfo();
        TroxReadArgs readArgs = new TroxReadArgs();
        long deadline = System.currentTimeMillis() + 10000;
        while (replies < MESSAGES) {
            if (System.currentTimeMillis() > deadline) {
                fail("the exchange", error);
            }
            selector.select(100);
            for (SelectionKey key : selector.selectedKeys()) {
                if (key.attachment() == server) {
                    TroxAcceptOptions accept = new TroxAcceptOptions();
                    accept.userSpecObject = "server side";
                    accepted = server.accept(accept, error);
                    if (accepted != null) {
                        accepted.selectableChannel().register(selector, SelectionKey.OP_READ, accepted);
                        System.out.println("server accepted a client");
                    }
                    continue;
                }
                TroxChannel channel = (TroxChannel) key.attachment();
                String who = channel == client ? "client" : "server";
                if (channel.state() == TroxChannel.STATE_INITIALIZING) {
                    if (channel.initChannel(inProg, error) < 0) {
                        fail("handshake", error);
                    }
                    if (channel.state() == TroxChannel.STATE_ACTIVE) {
                        System.out.println(who + " handshake complete");
                    }
                    continue;
                }
                TroxBuffer message;
                do {
                    message = channel.read(readArgs, error);
                    if (message == null && readArgs.readRet != -11 && readArgs.readRet != -13
                            && readArgs.readRet <= 0) {
                        fail("read", error);
                    }
                    if (message != null) {
                        String text = new String(message.data().array(), 0, message.length(), StandardCharsets.UTF_8);
                        System.out.println(who + " received: " + text);
                        if (channel == client) {
                            ++replies;
                        } else {
                            send("server", channel, "welcome, reply " + (++answered) + " to \"" + text + "\"");
                        }
                    }
                } while (readArgs.readRet > 0);
            }
            selector.selectedKeys().clear();
            if (!greeted && client.state() == TroxChannel.STATE_ACTIVE && accepted != null
                    && accepted.state() == TroxChannel.STATE_ACTIVE) {
                for (int i = 1; i <= MESSAGES; ++i) {
                    send("client", client, "hello " + i + " from the client");
                }
                greeted = true;
            }
        }
        selector.close();
        client.close(error);
        accepted.close(error);
        server.close(error);
        TroxTransport.troxUninitialize();
        System.out.println("done: " + MESSAGES + " messages each way");
    }
}
