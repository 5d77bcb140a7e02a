package com.orlekhalvane.trox.transport;

/** Settings and counters of a channel. */
public class TroxChannelInfo {
    public int maxFragmentSize;
    public int maxOutputBuffers;
    public int guaranteedOutputBuffers;
    public int numInputBuffers;
    public int pingTimeout;
    public boolean clientToServerPings;
    public boolean serverToClientPings;
    public int tcpSendBufSize;
    public int tcpRecvBufSize;
    public int compressionType;
    public int compressionThreshold;
    public String priorityFlushStrategy;
    public TroxMCastStats multicastStats;
}
