package com.orlekhalvane.trox.transport;

/** Buffer usage of a server's shared pool. */
public class TroxServerInfo {
    public int currentBufferUsage;
    public int peakBufferUsage;
}
