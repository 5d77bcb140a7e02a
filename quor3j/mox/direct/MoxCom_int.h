// The link's test hooks: never installed.
#ifndef QUOR3J_MOX_DIRECT_MOXCOM_INT_H
#define QUOR3J_MOX_DIRECT_MOXCOM_INT_H

class MoxCom;

// full (null: none) is called once a synchronous wait of a link comes to
// hold as many whole frames as it may (MoxCom::maxWaitHeldBytes); the
// wait's limit then counts again from that moment, with MoxCom::syncWaitMs
// as full leaves it (tests).
void moxcom_SetWaitFullForTest(void (*full)(MoxCom* link));

#endif
