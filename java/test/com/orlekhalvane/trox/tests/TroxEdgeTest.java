package com.orlekhalvane.trox.tests;

import com.orlekhalvane.trox.transport.TroxTransport;

/** Placeholder filled below. */
public final class TroxEdgeTest {
    private TroxEdgeTest() {}

    public static void main(String[] argv) {
        TestKit.init();
        TestKit.uninit();
        TestKit.finish();
    }
}
