package com.orlekhalvane.trox.transport;

/** Options of an accepted channel. */
public class TroxAcceptOptions {
    public boolean nakMount;
    public Object userSpecObject;
}
