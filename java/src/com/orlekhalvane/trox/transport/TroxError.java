package com.orlekhalvane.trox.transport;

/** A failure: its return code, the system's error number and the message; channel, when set, is refreshed. */
public class TroxError {
    public int errorId;
    public int sysError;
    public String text;
    public TroxChannel channel;

    @Override
    public String toString() {
        return "errorId " + errorId + " sysError " + sysError + ": " + text;
    }
}
