package com.halvane.quor3j.bench;

import com.halvane.quor3j.jni.adapter.JQuor3Adapter;

/**
 * The Java adapter of the live benchmark: it walks every batch that the
 * module hands to processRawMessages message by message (the byte format
 * gives no lengths, so each message is walked field by field) and counts the
 * item responses. Acknowledgements, refusals and status texts are kept for
 * the set-up; nothing is allocated for an item response.
 */
final class LiveBenchAdapter extends JQuor3Adapter {
    private volatile long itemResponses;
    private volatile long batches;
    private volatile long receiverThreadId = -1;
    private volatile int connectionHandle;
    private volatile String refusal;
    private volatile String status;
    private final Object holdLock = new Object();
    private boolean hold;
    private boolean held;

    /**
     * The module logs a close request for an unknown connection on its bus
     * thread: while a hold is asked for, that log call parks the bus thread
     * until released, so that updates wait in the daemon and the socket.
     */
    @Override
    public void log(String component, int severity, String text) {
        if (!text.endsWith("processConnectionTerminationRequest(): invalid connection")) {
            super.log(component, severity, text);
            return;
        }
        synchronized (holdLock) {
            held = true;
            holdLock.notifyAll();
            try {
                while (hold) {
                    holdLock.wait();
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            held = false;
        }
    }

    /** Asks for a hold; the caller then sends the close request that parks the bus thread. */
    void askHold() {
        synchronized (holdLock) {
            hold = true;
        }
    }

    /** Waits until the bus thread is parked. */
    void awaitHeld() throws InterruptedException {
        synchronized (holdLock) {
            while (!held) {
                holdLock.wait();
            }
        }
    }

    void release() {
        synchronized (holdLock) {
            hold = false;
            holdLock.notifyAll();
        }
    }

    @Override
    public void processRawMessages(byte[] data, int count) {
        if (receiverThreadId < 0) {
            receiverThreadId = Thread.currentThread().getId();
        }
        long items = 0;
        int at = 0;
        for (int i = 0; i < count; ++i) {
            int type = readInt(data, at);
            at += 16;
            switch (type) {
                case 100: // request type, text
                    refusal = text(data, at + 4);
                    at = skipBlock(data, at + 4);
                    break;
                case 101:
                    connectionHandle = readInt(data, at - 12);
                    break;
                case 102: // publisher id, block
                    at = skipBlock(data, at + 4);
                    break;
                case 103: // status, text
                case 107:
                    status = readInt(data, at) + " " + text(data, at + 4);
                    at = skipBlock(data, at + 4);
                    break;
                case 104: // msgType, msgStatus, three texts, two blocks
                    at += 8;
                    for (int f = 0; f < 5; ++f) {
                        at = skipBlock(data, at);
                    }
                    ++items;
                    break;
                case 105: // status, block
                    at = skipBlock(data, at + 4);
                    break;
                case 106:
                    at = skipBlock(data, at);
                    break;
                default:
                    throw new IllegalStateException("unknown response type " + type);
            }
        }
        batches = batches + 1;
        itemResponses = itemResponses + items;
    }

    long itemResponses() {
        return itemResponses;
    }

    long batches() {
        return batches;
    }

    long receiverThreadId() {
        return receiverThreadId;
    }

    int connectionHandle() {
        return connectionHandle;
    }

    String refusal() {
        return refusal;
    }

    String status() {
        return status;
    }

    static int readInt(byte[] b, int at) {
        return ((b[at] & 0xFF) << 24) | ((b[at + 1] & 0xFF) << 16) | ((b[at + 2] & 0xFF) << 8) | (b[at + 3] & 0xFF);
    }

    private static int skipBlock(byte[] b, int at) {
        return at + 4 + readInt(b, at);
    }

    private static String text(byte[] b, int at) {
        return new String(b, at + 4, readInt(b, at), java.nio.charset.StandardCharsets.UTF_8);
    }
}
