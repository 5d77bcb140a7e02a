package com.orlekhalvane.trox.transport;

/** One address and service for both directions. */
public class TroxUnifiedNetwork {
    public String address;
    public String serviceName;
    public String interfaceName;
    public String unicastServiceName;
}
