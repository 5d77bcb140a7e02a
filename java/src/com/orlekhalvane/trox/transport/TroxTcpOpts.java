package com.orlekhalvane.trox.transport;

/** TCP options of a client connection. */
public class TroxTcpOpts {
    public boolean tcp_nodelay;
}
