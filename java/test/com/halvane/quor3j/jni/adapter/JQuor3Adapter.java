package com.halvane.quor3j.jni.adapter;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The Java adapter class as the JNI module sees it: the six native methods
 * and the eight upcalls. This one answers lookups from a table, records its
 * log lines and lookups, and misbehaves on request, for the module's tests.
 * It does not load the library itself: a test loads it, or hosts the module
 * in its own process.
 */
public class JQuor3Adapter {
    private static volatile JQuor3Adapter current;

    private final Map<String, String> answers = new HashMap<>();
    private final List<String> logLines = new ArrayList<>();
    private final List<String> lookups = new ArrayList<>();
    private final Map<String, String> misbehaviour = new HashMap<>();
    private final List<Batch> batches = new ArrayList<>();
    private int logCount;

    /** Called by every log upcall after it recorded its line (component, severity, text), on the upcall's thread. */
    public interface LogHook {
        void logged(String component, int severity, String text);
    }

    /** Run inside log(), holding this object's lock, as log() takes it; null for none. */
    public volatile LogHook logHook;
    /** Run inside processRawMessages() after the batch was recorded, without the lock; null for none. */
    public volatile Runnable batchHook;

    public native int initializeC(Object name, int timeoutMs);
    public native int putC(int adapter, byte[] request, int length);
    public native void shutdownC(int adapter);
    public native String getQuor3jMajorVersion();
    public native String getQuor3jMinorVersion();
    public native String getQuor3jFrozenNode();

    public static JQuor3Adapter getCurrentAdapter() {
        return current;
    }

    public static void setCurrentAdapter(JQuor3Adapter adapter) {
        current = adapter;
    }

    /** Answer for (instance, key); lookups without one answer their default. */
    public synchronized void answer(String instance, String key, String value) {
        answers.put(instance + "\u0000" + key, value);
    }

    /**
     * Makes an upcall misbehave: how is "throw" (any upcall), "null"
     * (stringVal and errorText answer null) or "block" (processRawMessages
     * waits after recording its batch); null restores it.
     */
    public synchronized void misbehave(String method, String how) {
        if (how == null) {
            misbehaviour.remove(method);
        } else {
            misbehaviour.put(method, how);
        }
        notifyAll();
    }

    /** The log lines since the last call, one "component|severity|text" each, ended by '\n'. */
    public synchronized String takeLogLines() {
        return take(logLines);
    }

    /** The lookups since the last call, one "method|instance|key|default" each, ended by '\n'. */
    public synchronized String takeLookups() {
        return take(lookups);
    }

    /** Log lines received in all, also those not recorded. */
    public synchronized int logCount() {
        return logCount;
    }

    /** Forgets recorded lines and lookups without returning them. */
    public synchronized void forget() {
        logLines.clear();
        lookups.clear();
    }

    public synchronized void log(String component, int severity, String text) {
        misbehaveIf("log");
        ++logCount;
        if (logLines.size() < 1000) {
            logLines.add(component + "|" + severity + "|" + text);
        }
        notifyAll();
        LogHook hook = logHook;
        if (hook != null) {
            hook.logged(component, severity, text);
        }
    }

    /** Waits up to ms milliseconds for a log line equal to line among those not taken yet. */
    public synchronized boolean awaitLogLine(String line, long ms) throws InterruptedException {
        long end = System.currentTimeMillis() + ms;
        for (;;) {
            if (logLines.contains(line)) {
                return true;
            }
            long left = end - System.currentTimeMillis();
            if (left <= 0) {
                return false;
            }
            wait(left);
        }
    }

    public synchronized boolean error() {
        misbehaveIf("error");
        return false;
    }

    public synchronized String errorText() {
        if (misbehaveIf("errorText")) {
            return null;
        }
        return "";
    }

    public synchronized int intVal(String instance, String key, String defaultValue) {
        misbehaveIf("intVal");
        return Integer.parseInt(lookUp("intVal", instance, key, defaultValue).trim());
    }

    public synchronized boolean boolVal(String instance, String key, String defaultValue) {
        misbehaveIf("boolVal");
        return Boolean.parseBoolean(lookUp("boolVal", instance, key, defaultValue).trim());
    }

    public synchronized String stringVal(String instance, String key, String defaultValue) {
        if (misbehaveIf("stringVal")) {
            lookUp("stringVal", instance, key, defaultValue);
            return null;
        }
        return lookUp("stringVal", instance, key, defaultValue);
    }

    /** Declared with the descriptor the module never calls; kept for its presence. */
    public synchronized boolean floatVal(String instance, String key, String defaultValue) {
        return false;
    }

    public void processRawMessages(byte[] data, int count) throws InterruptedException {
        misbehaveIf("processRawMessages");
        synchronized (this) {
            batches.add(new Batch(data, count));
            notifyAll();
            while ("block".equals(misbehaviour.get("processRawMessages"))) {
                wait();
            }
        }
        Runnable hook = batchHook;
        if (hook != null) {
            hook.run();
        }
    }

    /** One delivery: the array as handed over (identity and length), a copy of its bytes, the count, when it came. */
    public static final class Batch {
        public final byte[] array;
        public final byte[] bytes;
        public final int count;
        public final long atNanos = System.nanoTime();

        Batch(byte[] array, int count) {
            this.array = array;
            this.bytes = array.clone();
            this.count = count;
        }
    }

    /** The deliveries since the last call. */
    public synchronized List<Batch> takeBatches() {
        List<Batch> taken = new ArrayList<>(batches);
        batches.clear();
        return taken;
    }

    /** Waits up to ms milliseconds until the deliveries since the last take hold at least messages messages. */
    public synchronized void awaitMessages(int messages, long ms) throws InterruptedException {
        long end = System.currentTimeMillis() + ms;
        for (;;) {
            int held = 0;
            for (Batch b : batches) {
                held += b.count;
            }
            long left = end - System.currentTimeMillis();
            if (held >= messages || left <= 0) {
                return;
            }
            wait(left);
        }
    }

    private String lookUp(String method, String instance, String key, String defaultValue) {
        if (lookups.size() < 1000) {
            lookups.add(method + "|" + instance + "|" + key + "|" + defaultValue);
        }
        String answer = answers.get(instance + "\u0000" + key);
        return answer != null ? answer : defaultValue;
    }

    /** Throws when told to; true when the method is to answer null. */
    private boolean misbehaveIf(String method) {
        String how = misbehaviour.get(method);
        if ("throw".equals(how)) {
            throw new IllegalStateException(method + " told to throw");
        }
        return "null".equals(how);
    }

    private static String take(List<String> records) {
        StringBuilder text = new StringBuilder();
        for (String record : records) {
            text.append(record).append('\n');
        }
        records.clear();
        return text.toString();
    }
}
