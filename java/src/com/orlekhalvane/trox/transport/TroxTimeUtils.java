package com.orlekhalvane.trox.transport;

/** The monotonic high-resolution clock. */
public final class TroxTimeUtils {
    static {
        System.loadLibrary("troxTroxJNI");
    }

    private TroxTimeUtils() {}

    public static native long getTicks();

    public static native long getTimeNano();
}
