package com.orlekhalvane.trox.transport;

/** Multicast counters of a channel; all zero for a socket channel. */
public class TroxMCastStats {
    public long mcastSent;
    public long mcastRcvd;
    public long unicastSent;
    public long unicastRcvd;
    public long gapsDetected;
    public long retransReqSent;
    public long retransReqRcvd;
    public long retransPktsSent;
    public long retransPktsRcvd;

    public TroxMCastStats() {}
}
