package com.orlekhalvane.trox.transport;

/** Separate receive and send addresses. */
public class TroxSegmentedNetwork {
    public String recvAddress;
    public String recvServiceName;
    public String unicastServiceName;
    public String interfaceName;
    public String sendAddress;
    public String sendServiceName;
}
