package com.orlekhalvane.trox.tests;

import static com.orlekhalvane.trox.tests.TestKit.check;
import static com.orlekhalvane.trox.tests.TestKit.eq;

import com.orlekhalvane.trox.transport.TroxAcceptOptions;
import com.orlekhalvane.trox.transport.TroxChannel;
import com.orlekhalvane.trox.transport.TroxError;
import com.orlekhalvane.trox.transport.TroxReadArgs;
import com.orlekhalvane.trox.transport.TroxServer;
import com.orlekhalvane.trox.transport.TroxTransport;
import java.util.ArrayList;
import java.util.List;

/**
 * The last uninitialise from one thread while other threads are inside calls: readers, writers
 * and a blocked accept on channels and servers of the library, at varying moments, round after
 * round. Every thread returns with an error or null, later calls on the old objects are refused,
 * and the library initialises again for the next round.
 */
public final class TroxUninitRaceTest {
    private TroxUninitRaceTest() {}

    /** Accepts until the accept fails; every accepted channel is closed. */
    static String acceptUntilEnd(TroxServer server) {
        for (;;) {
            TroxError e = new TroxError();
            TroxChannel c = server.accept(new TroxAcceptOptions(), e);
            if (c == null) {
                return "error " + e.errorId;
            }
            c.close(new TroxError());
        }
    }

    static void uninitUnderCalls(int mode, int rounds) throws Exception {
        for (int round = 0; round < rounds; ++round) {
            TestKit.init(mode);
            TroxServer server = TestKit.bind(true, true, null);
            TroxServer idle = TestKit.bind(true, true, null);
            List<TroxChannel[]> pairs = new ArrayList<>();
            List<TroxCloseRaceTest.Worker> workers = new ArrayList<>();
            for (int i = 0; i < 3; ++i) {
                TroxChannel[] p = TroxCloseRaceTest.blockingPair(server);
                pairs.add(p);
                workers.add(new TroxCloseRaceTest.Worker("writer " + round + "/" + i,
                        () -> TroxCloseRaceTest.writeUntilEnd(p[0])));
                workers.add(new TroxCloseRaceTest.Worker("reader " + round + "/" + i,
                        () -> TroxCloseRaceTest.readUntilEnd(p[1])));
            }
            workers.add(new TroxCloseRaceTest.Worker("acceptor " + round, () -> acceptUntilEnd(idle)));
            for (TroxCloseRaceTest.Worker w : workers) {
                w.start();
            }
            TroxCloseRaceTest.pause(round);
            eq(0, TroxTransport.troxUninitialize(), "round " + round + ": the last uninitialise");
            for (TroxCloseRaceTest.Worker w : workers) {
                w.finish();
            }
            for (TroxChannel[] p : pairs) {
                for (TroxChannel c : p) {
                    TroxError e = new TroxError();
                    TroxReadArgs args = new TroxReadArgs();
                    check(c.read(args, e) == null, "round " + round + ": a read after the uninitialise");
                    eq(-1, c.close(e), "round " + round + ": a close after the uninitialise");
                }
            }
            TroxError e = new TroxError();
            check(idle.accept(new TroxAcceptOptions(), e) == null, "round " + round + ": accept after it");
            eq(-1, server.close(e), "round " + round + ": a server close after it");
        }
    }

    public static void main(String[] argv) {
        TestKit.run("mode 1: the last uninitialise under readers, writers and a blocked accept",
                () -> uninitUnderCalls(1, 24));
        TestKit.finish();
    }
}
