package com.halvane.quor3j.jni.adapter;

import static com.halvane.quor3j.jni.adapter.LiveTestKit.answerTo;
import static com.halvane.quor3j.jni.adapter.LiveTestKit.check;

import com.halvane.quor3j.jni.adapter.LiveTestKit.Adapter;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Bus;
import com.halvane.quor3j.jni.adapter.LiveTestKit.Connect;
import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * A subscriber JVM that calls {@code System.exit(0)} while updates flow and
 * contributions wait for their acknowledgements, without {@code shutdown()}:
 * it exits with 0 and leaves no error file. Each run is a JVM of its own
 * (the same class with "subscriber" first) on one ryxd and quor3d, in a
 * folder of its own where an error file would land. The subscriber loads a
 * small library first whose static object is destroyed after the module's
 * own and waits then, so its bus thread surely runs on past the module's
 * static destruction. Arguments: that library's path, [runs].
 */
public final class ExitWhileRunningFromJavaTest {
    private static final int ITEMS = 20;

    private ExitWhileRunningFromJavaTest() {
    }

    public static void main(String[] args) throws Exception {
        if (args.length > 0 && args[0].equals("subscriber")) {
            subscriber(args[1], args[2]);
            return;
        }
        String pauseLibrary = args[0];
        int runs = args.length > 1 ? Integer.parseInt(args[1]) : 5;
        try (Bus bus = LiveTestKit.bus("-service", "SVC")) {
            for (int i = 0; i < ITEMS; ++i) {
                bus.quor3d.ok("item SVC.I" + i + " BID:real=10.5 ASK:real=10.75 VOLUME:uint=100");
            }
            bus.quor3d.ok("contrib ignore");
            bus.quor3d.ok("rate 2000");
            for (int run = 0; run < runs; ++run) {
                runSubscriber(bus.ryxd.daemonText(), pauseLibrary, run);
            }
        }
        System.out.println("ExitWhileRunningFromJavaTest: passed");
    }

    private static void runSubscriber(String daemon, String pauseLibrary, int run) throws Exception {
        File dir = Files.createTempDirectory("q3exit").toFile();
        File out = new File(dir, "output.txt");
        List<String> argv = new ArrayList<>();
        argv.add(System.getProperty("java.home") + File.separator + "bin" + File.separator + "java");
        argv.add("-Xcheck:jni");
        argv.add("-Xss2m");
        argv.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        argv.add("-cp");
        argv.add(System.getProperty("java.class.path"));
        argv.add(ExitWhileRunningFromJavaTest.class.getName());
        argv.add("subscriber");
        argv.add(daemon);
        argv.add(pauseLibrary);
        Process p = new ProcessBuilder(argv).directory(dir).redirectErrorStream(true)
                .redirectOutput(out).redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null"))).start();
        if (!p.waitFor(Math.max(LiveTestKit.waitMs * 6, 60000), TimeUnit.MILLISECONDS)) {
            p.destroyForcibly();
            check(false, "run " + run + ": the subscriber did not exit");
        }
        String text = new String(Files.readAllBytes(out.toPath()), StandardCharsets.UTF_8);
        File[] errorFiles = dir.listFiles((d, name) -> name.startsWith("hs_err"));
        boolean reported = text.contains("ERROR: AddressSanitizer") || text.contains("runtime error:")
                || text.contains("WARNING") || text.contains("FATAL ERROR");
        boolean ok = p.exitValue() == 0 && errorFiles != null && errorFiles.length == 0 && !reported
                && text.contains("subscriber: exiting");
        if (!ok) {
            System.out.println(text);
        }
        check(ok, "run " + run + ": exit status " + p.exitValue() + ", error files "
                + (errorFiles == null ? "?" : errorFiles.length) + ", report in the output " + reported);
        for (File f : dir.listFiles()) {
            f.delete();
        }
        dir.delete();
    }

    /** Subscribes to every item, contributes, and exits while updates flow. */
    private static void subscriber(String daemon, String pauseLibrary) throws Exception {
        System.load(pauseLibrary);
        Adapter adapter = new Adapter("exiting").start();
        Connect c = new Connect();
        c.subscribeService = "svc";
        c.subscribeNetwork = "net";
        c.subscribeDaemon = daemon;
        int conn = adapter.put(c.bytes(1));
        adapter.next(answerTo(conn, 101), "ack");
        check(adapter.next(answerTo(conn, 103), "status").i1 == 0, "connection up");
        List<Integer> items = new ArrayList<>();
        for (int i = 0; i < ITEMS; ++i) {
            items.add(adapter.put(LiveTestKit.subscription(conn, 10 + i, "SVC.I" + i)));
        }
        // Images, then a good number of updates.
        check(adapter.await(r -> r.type == 104, ITEMS + 200, LiveTestKit.waitMs * 2).size() == ITEMS + 200,
                "images and updates");
        // Contributions the service never acknowledges stay in flight.
        for (int i = 0; i < 200; ++i) {
            check(adapter.put(LiveTestKit.contribution(conn, 500 + i, "SVC.C", new byte[] {1, 2})) != 0,
                    "contribution");
        }
        System.out.println("subscriber: exiting");
        System.out.flush();
        System.exit(0);
    }
}
