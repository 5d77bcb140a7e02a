/* The version texts of the transport library, in one place: the transport
 * API and the codec both report them. */
#ifndef TROX_TRANSPORT_UTILS_KYTVERSION_H
#define TROX_TRANSPORT_UTILS_KYTVERSION_H

#define KYT_VERSION_PACKAGE " PACKAGE dalm7.2.1.L1"
#define KYT_VERSION_INTERNAL " VERSION trox1.4.5.F19"
#define KYT_VERSION_DATE " Tue Apr 24 13:55:37 CST 2012"

#endif
