package com.halvane.quor3j.jni.adapter;

import java.util.HashMap;
import java.util.Map;

/**
 * The Java adapter class of libquor3j: the native methods of the module and
 * the upcalls it makes. Settings answer the module's configuration lookups by
 * key (the same for every adapter and connection name); log lines and batches
 * of responses go to a listener, on the module's own threads.
 *
 * <p>One adapter lives in a process at a time. {@link #initialize} makes this
 * object the one that the module's upcalls reach, then starts the native
 * adapter; {@link #shutdown} stops it. Until {@code shutdown} the adapter's
 * threads are attached to the JVM, which therefore does not exit: every
 * adapter that was initialised must be shut down.
 */
public class JQuor3Adapter {
    /** Receives what the module hands to Java, on the module's own threads. */
    public interface Listener {
        /** A batch of count responses laid back to back; the array is valid only during the call. */
        void onBatch(byte[] data, int count);

        /** A log line: severity 0 information, 1 detail, 2 warning, 3 error. */
        void onLog(String component, int severity, String text);
    }

    /** The adapter the module's upcalls reach: the last one initialised (never null again once set). */
    private static volatile JQuor3Adapter current;
    /** The live adapter, or null, and whether one is being initialised; guarded by the class. */
    private static JQuor3Adapter live;
    private static boolean starting;

    private final Map<String, String> settings;
    private final Listener listener;
    private volatile int handle;

    public JQuor3Adapter(Map<String, String> settings, Listener listener) {
        this.settings = new HashMap<>(settings);
        this.listener = listener;
    }

    /**
     * Starts the native adapter named name, waiting up to timeoutMs milliseconds (-1: without limit) for its
     * bus thread; returns its handle (never 0).
     *
     * @throws InstantiationException when another adapter is live, the bus thread did not come up in time, or
     *     an earlier adapter is still shutting down
     */
    public int initialize(Object name, int timeoutMs) throws InstantiationException {
        synchronized (JQuor3Adapter.class) {
            if (live != null || starting) {
                throw new InstantiationException("Quor3Adapter already active: shut it down first");
            }
            starting = true;
            // The module asks Java for the current adapter from the start
            // (configuration lookups, log lines), so it is set first.
            current = this;
        }
        // Not under the class's lock: the threads of an earlier adapter that
        // is still shutting down may call shutdown() meanwhile.
        int h = 0;
        try {
            h = initializeC(name, timeoutMs);
            return h;
        } finally {
            synchronized (JQuor3Adapter.class) {
                starting = false;
                if (h != 0) {
                    handle = h;
                    live = this;
                }
            }
        }
    }

    /** Hands one serialised request to the adapter; returns its request handle, 0 when refused. */
    public int put(byte[] request) {
        return putC(handle, request, request.length);
    }

    /**
     * Stops the adapter. From any other thread it returns once the adapter's threads have ended (or, when
     * one of them is inside a call to this object that waits for a lock the caller holds, once the rest is
     * left to finish by itself). It may also be called from the listener's callbacks, on the module's own
     * threads: the adapter then stops once the callback has returned. Either way the handle is dead at once.
     */
    public void shutdown() {
        int h;
        synchronized (JQuor3Adapter.class) {
            if (live != this) {
                return;
            }
            live = null;
            h = handle;
        }
        shutdownC(h);
    }

    /** The handle initialize gave; 0 before. */
    public int handle() {
        return handle;
    }

    private native int initializeC(Object name, int timeoutMs) throws InstantiationException;
    public native int putC(int adapter, byte[] request, int length);
    private native void shutdownC(int adapter);
    public native String getQuor3jMajorVersion();
    public native String getQuor3jMinorVersion();
    public native String getQuor3jFrozenNode();

    /** Upcall: the adapter that the module's other upcalls reach. */
    public static JQuor3Adapter getCurrentAdapter() {
        return current;
    }

    public void log(String component, int severity, String text) {
        listener.onLog(component, severity, text);
    }

    public boolean error() {
        return false;
    }

    public String errorText() {
        return "";
    }

    public int intVal(String instance, String key, String defaultValue) {
        try {
            return Integer.parseInt(lookUp(key, defaultValue).trim());
        } catch (NumberFormatException e) {
            return Integer.parseInt(defaultValue.trim());
        }
    }

    public boolean boolVal(String instance, String key, String defaultValue) {
        return Boolean.parseBoolean(lookUp(key, defaultValue).trim());
    }

    public String stringVal(String instance, String key, String defaultValue) {
        return lookUp(key, defaultValue);
    }

    public void processRawMessages(byte[] data, int count) {
        listener.onBatch(data, count);
    }

    private String lookUp(String key, String defaultValue) {
        return settings.getOrDefault(key, defaultValue);
    }
}
