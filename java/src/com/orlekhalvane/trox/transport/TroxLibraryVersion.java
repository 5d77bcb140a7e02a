package com.orlekhalvane.trox.transport;

/** The transport library's version texts. */
public class TroxLibraryVersion {
    public String productVersion;
    public String internalVersion;
    public String productDate;
}
