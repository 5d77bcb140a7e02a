package com.halvane.quor3j.jni.adapter;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;

/**
 * Loads libquor3j the way Java does, asks its version natives, and finds the
 * identification text in the library file.
 */
public final class JniLayerLoadTest {
    private static final String WHAT = "@(#)version\tQUOR3 JNI library 1.1.0.36   12/22/2010";

    private JniLayerLoadTest() {
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("quor3j");
        JQuor3Adapter adapter = new JQuor3Adapter();
        expect("major version", "1", adapter.getQuor3jMajorVersion());
        expect("minor version", "1", adapter.getQuor3jMinorVersion());
        expect("frozen node", "1.0.F36", adapter.getQuor3jFrozenNode());

        File library = findLibrary("quor3j");
        byte[] contents = Files.readAllBytes(library.toPath());
        if (indexOf(contents, WHAT.getBytes(StandardCharsets.US_ASCII)) < 0) {
            throw new AssertionError("identification text not found in " + library);
        }
        System.out.println("JniLayerLoadTest: passed");
    }

    private static void expect(String what, String expected, String actual) {
        if (!expected.equals(actual)) {
            throw new AssertionError(what + ": expected \"" + expected + "\", got \"" + actual + "\"");
        }
    }

    private static File findLibrary(String name) {
        for (String dir : System.getProperty("java.library.path").split(File.pathSeparator)) {
            File candidate = new File(dir, System.mapLibraryName(name));
            if (candidate.isFile()) {
                return candidate;
            }
        }
        throw new AssertionError(name + " not found on java.library.path");
    }

    private static int indexOf(byte[] haystack, byte[] needle) {
        outer:
        for (int i = 0; i + needle.length <= haystack.length; ++i) {
            for (int j = 0; j < needle.length; ++j) {
                if (haystack[i + j] != needle[j]) {
                    continue outer;
                }
            }
            return i;
        }
        return -1;
    }
}
