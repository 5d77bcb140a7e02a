package com.orlekhalvane.trox.transport;

/** The read's code: above 0 more data waits, below 0 a return code such as -11 nothing to read. */
public class TroxReadArgs {
    public int readRet;
}
