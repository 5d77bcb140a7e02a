package com.orlekhalvane.trox.transport;

import java.nio.channels.SocketChannel;

/** What a handshake step changed: flags bit 0 means the channel moved to another socket. */
public class TroxInProgInfo {
    public int flags;
    public SocketChannel oldScktChannel;
    public SocketChannel newScktChannel;
}
