package com.halvane.quor3j.jni.adapter;

/**
 * Helpers for tests that host the JNI module in their own process: Java
 * threads that call back into the test, objects with odd toString answers,
 * and the JVM's thread count.
 */
public final class JvmTestHooks {
    private JvmTestHooks() {
    }

    /** Registered by the test process: logs from the calling Java thread. */
    public static native void logFromJava(String text);

    /**
     * From the test hook library, which a test loads with System.load:
     * while hold is true, an adapter's bus thread does not come up (so
     * initializeC times out) and does not dispatch requests.
     */
    public static native void holdBusThread(boolean hold);

    /** Calls logFromJava twice on a new Java thread and waits for it. */
    public static void logTwiceOnJavaThread(String text) throws InterruptedException {
        Thread thread = new Thread(() -> {
            logFromJava(text);
            logFromJava(text);
        });
        thread.start();
        thread.join();
    }

    /** Live threads that Java code can see. */
    public static int threadCount() {
        return Thread.getAllStackTraces().size();
    }

    /** An object whose toString() answers the given text, null included. */
    public static Object named(String text) {
        return new Object() {
            @Override
            public String toString() {
                return text;
            }
        };
    }

    /** An object whose toString() throws. */
    public static Object throwingName() {
        return new Object() {
            @Override
            public String toString() {
                throw new IllegalStateException("no name");
            }
        };
    }
}
