package com.orlekhalvane.trox.transport;

/** Bytes a write put on the wire, before and after compression. */
public class TroxWriteArgs {
    public int bytesWritten;
    public int uncompressedBytesWritten;
}
