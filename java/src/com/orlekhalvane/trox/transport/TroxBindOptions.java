package com.orlekhalvane.trox.transport;

/** Options of a listening server. */
public class TroxBindOptions {
    public String serviceName;
    public String interfaceName;
    public int compressionType;
    public int compressionLevel;
    public boolean forceCompression;
    public boolean serverBlocking;
    public boolean channelsBlocking;
    public boolean tcp_nodelay;
    public boolean serverToClientPings = true;
    public boolean clientToServerPings = true;
    public int connectionType;
    public int pingTimeout = 60;
    public int minPingTimeout = 20;
    public int maxFragmentSize = 6144;
    public int maxOutputBuffers = 50;
    public int guaranteedOutputBuffers = 50;
    public int numInputBuffers = 10;
    public int sharedPoolSize;
    public boolean sharedPoolLock;
    public int majorVersion;
    public int minorVersion;
    public int protocolType;
    public Object userSpecObject;
}
