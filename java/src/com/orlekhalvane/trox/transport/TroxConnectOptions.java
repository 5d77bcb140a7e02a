package com.orlekhalvane.trox.transport;

/** Options of a client connection. */
public class TroxConnectOptions {
    public String objectName;
    public int connectionType;
    public TroxConnectionInfo connectionInfo = new TroxConnectionInfo();
    public int compressionType;
    public boolean blocking;
    public int pingTimeout = 60;
    public int guaranteedOutputBuffers = 50;
    public int numInputBuffers = 10;
    public int majorVersion;
    public int minorVersion;
    public int protocolType;
    public Object userSpecObject;
    public TroxTcpOpts tcpOpts = new TroxTcpOpts();
    public TroxMCastOpts multicastOpts = new TroxMCastOpts();
}
