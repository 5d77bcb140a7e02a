// Calls made to the bus client's link stand-ins (busclient_link_stand_in.cpp).
#ifndef QUOR3J_WIN32_TESTS_BUSCLIENT_LINK_STAND_IN_H
#define QUOR3J_WIN32_TESTS_BUSCLIENT_LINK_STAND_IN_H

namespace q3test {
extern int linkCalls;
}

#endif
