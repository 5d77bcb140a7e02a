package com.orlekhalvane.trox.transport;

/** Where a client connects: type 1 a segmented network, type 2 a unified one. */
public class TroxConnectionInfo {
    public static final int SEGMENTED = 1;
    public static final int UNIFIED = 2;

    public int type = UNIFIED;
    public TroxSegmentedNetwork segmented = new TroxSegmentedNetwork();
    public TroxUnifiedNetwork unified = new TroxUnifiedNetwork();
}
