package com.orlekhalvane.trox.transport;

/** Multicast options of a client connection. */
public class TroxMCastOpts {
    public boolean disconnectOnGaps;
}
