package com.halvane.quor3j.jni.adapter;

import java.util.HashMap;
import java.util.Map;

/**
 * The Java adapter class of the demo: the native methods of libquor3j and the
 * upcalls it makes. Settings answer the module's configuration lookups by key
 * (the same for every adapter and connection name); log lines and batches of
 * responses go to a listener. The module calls back on its own threads.
 */
public class JQuor3Adapter {
    /** Receives what the module hands to Java. */
    public interface Listener {
        /** A batch of count responses laid back to back; the array is valid only during the call. */
        void onBatch(byte[] data, int count);

        /** A log line: severity 0 information, 1 detail, 2 warning, 3 error. */
        void onLog(String component, int severity, String text);
    }

    private static volatile JQuor3Adapter current;

    private final Map<String, String> settings;
    private final Listener listener;

    public JQuor3Adapter(Map<String, String> settings, Listener listener) {
        this.settings = new HashMap<>(settings);
        this.listener = listener;
    }

    public native int initializeC(Object name, int timeoutMs);
    public native int putC(int adapter, byte[] request, int length);
    public native void shutdownC(int adapter);
    public native String getQuor3jMajorVersion();
    public native String getQuor3jMinorVersion();
    public native String getQuor3jFrozenNode();

    public static JQuor3Adapter getCurrentAdapter() {
        return current;
    }

    /** The adapter that the module's upcalls reach (one at a time per process). */
    public static void setCurrentAdapter(JQuor3Adapter adapter) {
        current = adapter;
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
