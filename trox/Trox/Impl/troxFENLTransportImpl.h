// The reliable multicast transport, entry 2 of the registry (connection
// type 4): a channel's peers exchange messages through one Fenl context.
// Declared here: the channel header codec (shared by read, write, the tests
// and the fuzz target), the node id, and the settings tests may change.
#ifndef TROX_TROX_IMPL_TROXFENLTRANSPORTIMPL_H
#define TROX_TROX_IMPL_TROXFENLTRANSPORTIMPL_H

#include <stdint.h>

#include "Trox/Impl/trox.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  FENL_CHNL_DATA = 0,
  FENL_CHNL_JOIN = 1,
  FENL_CHNL_FIRST_FRAG = 2,
  FENL_CHNL_NEXT_FRAG = 3,
  FENL_CHNL_LEAVE = 4,
  FENL_CHNL_TARGETED = 0x0100
};

enum {
  FENL_NODE_INACTIVE = 0x01,
  FENL_NODE_LOGGED_IN = 0x02,
  FENL_NODE_DIRECTORY_SENT = 0x04,
  FENL_NODE_JOIN_SENT = 0x08,
  FENL_NODE_JOINED = 0x10
};

#define TROX_FENL_MAX_FRAGMENT 2985u

typedef struct TroxFENLJoinInfo {
  uint8_t protocolType;
  uint8_t majorVersion;
  uint8_t minorVersion;
  uint8_t hostNameLength;
  uint8_t secondLength;
  char hostName[256];
  char second[256];
} TroxFENLJoinInfo;

// A channel header read from a packed message.
typedef struct TroxFENLHeader {
  uint32_t headerLength;  // H: the payload starts here
  uint32_t opcodeWord;    // 15 low bits of the word (0 when unreadable)
  uint32_t opcode;        // low byte of the opcode word
  uint32_t targeted;
  uint32_t targetAddress;  // network order
  uint16_t targetPort;
  // First fragment: total and id; next fragment: id and number.
  uint32_t totalLength;
  uint32_t fragmentId;
  uint32_t fragmentNumber;
  // Join: version byte and (for version 1) the description.
  uint32_t joinVersion;
  TroxFENLJoinInfo join;
} TroxFENLHeader;

// Reads the header of a packed message of len bytes: 0, or -1 when a field or
// H does not fit the message, or the fields do not fit H. Unknown opcodes
// read as far as the opcode word (the caller refuses them).
int32_t troxFENLParseHeader(const uint8_t *msg, uint32_t len, TroxFENLHeader *h);

// Writers; each returns the bytes written. out must hold the header.
uint32_t troxFENLPutDataHeader(uint8_t *out, int targeted, uint32_t address, uint16_t port);
uint32_t troxFENLPutFirstFragHeader(uint8_t *out, int targeted, uint32_t address, uint16_t port,
                                    uint32_t total, uint16_t fragmentId);
uint32_t troxFENLPutNextFragHeader(uint8_t *out, int targeted, uint32_t address, uint16_t port,
                                   uint16_t fragmentId, uint32_t number);
// Always targeted; a header of 128 bytes or more takes the two-byte length.
uint32_t troxFENLPutJoin(uint8_t *out, uint32_t address, uint16_t port,
                         const TroxFENLJoinInfo *join);
uint32_t troxFENLPutLeave(uint8_t *out);
// Bytes of a fragment number (1 to 4) and its encoding.
uint32_t troxFENLFragNumberSize(uint32_t number);
uint32_t troxFENLPutFragNumber(uint8_t *out, uint32_t number);

// Node id of a sender: address (network order), unicast port and the
// channel's receive port (host order).
uint64_t troxFENLNodeId(uint32_t address, uint16_t port, uint16_t recvPort);

// Registration (called by troxInitialize) and its reverse.
void troxFENLUninitialize(void);
// Ends a read that another thread has blocked on the channel at once (it
// returns an error), and every read after it: the channel is being closed.
void troxFENLWakeChannel(TroxChannel *c);
// Gives back a bound multicast server's record (its context lives on while
// channels accepted from it are open); called when the server record is
// released.
void troxFENLReleaseServer(TroxServer *server);

// Settings for tests: how long a blocking connect waits for a compatible
// node (ms; 30000 by default), and heartbeat options given to every context
// opened afterwards (0 keeps the defaults).
void troxFENLSetConnectTimeout(uint32_t ms);
// Least time between repeated joins to a node that sends data without having
// joined (ms; 0 restores the default of 1000).
void troxFENLSetRejoinInterval(uint32_t ms);
void troxFENLSetHeartbeat(uint16_t period, uint16_t count);
// The engine user's inbound queue limit (messages) of contexts opened
// afterwards, for tests of a slow reader (0: 65535).
void troxFENLSetInboundLimit(uint32_t messages);
// The socket buffer sizes (KB) asked for by contexts opened afterwards, for
// tests (0: 65535).
void troxFENLSetSocketBuffers(uint32_t receiveKB, uint32_t sendKB);
// The most DATA packets the engine's reassembly queues of contexts opened
// afterwards may hold, for tests (0: the engine's default).
void troxFENLSetReassemblyLimit(uint32_t packets);
// The most nodes the engine of contexts opened afterwards keeps over all
// source addresses (0: the engine's default, 65536); a channel's own table
// holds no more.
void troxFENLSetMaxNodes(uint32_t nodes);
// Least time between two comparisons of a channel's node table with its
// engine's nodes, made when the engine removed nodes since the last one
// (ms; 0 restores the default of 1000).
void troxFENLSetNodeCheckInterval(uint32_t ms);
// How long an active channel drops the data of a node that has not joined
// it (its joins unanswered) before it reports, once, that it is not hearing
// that node (ms; 0 restores the default of 2000).
void troxFENLSetUnheardReport(uint32_t ms);
// For tests: the nodes in the channel's table and in its engine (0, or -1
// for a channel of another transport).
int32_t troxFENLNodeCounts(TroxChannel *c, uint32_t *channelNodes, uint32_t *engineNodes);
// The engine log level and file of contexts opened afterwards, for tests
// (-1, the default, writes none; a level without a path writes to standard
// output).
void troxFENLSetEngineLog(int32_t level, const char *path);

// The read path without a context, for the fuzz target: records of one kind
// byte (bit 0: a status, else data; bits 1-2: the sender, of which 0 and 1
// are known nodes; bit 3: instead, the channel's node for the sender takes
// the flags in the record's first byte; bit 4 with bit 3: instead, the
// channel's node for the sender has been dropping data for as many more ms
// as the record's first two bytes say, big-endian, when it is dropping any),
// a big-endian u16 length and that many bytes are read in
// turn by a channel of this transport as if the engine had delivered them.
// Returns how many records were read.
uint32_t troxFENLFeedForTest(const uint8_t *data, uint32_t size);

// The same for tests, with the channel's disconnectOnGaps, and for each
// record what read answered: result, error, the message handed out (data
// points into the input, or into a malloc'ed copy of a reassembled message
// when owned is 1: the caller frees it), the channel's state before it is
// set active again, gapsDetected, the joins the channel set out to send so
// far, the sender's node flags (-1: none), the channel messages dropped
// for their header so far and the gap statuses of nodes that had not joined
// so far.
typedef struct TroxFENLFeedResult {
  int32_t readRet;
  int32_t errorId;
  char text[256];
  uint32_t length;
  char *data;
  int32_t owned;
  int32_t state;
  uint64_t gapsDetected;
  uint32_t joinsTried;
  int32_t nodeFlags;
  uint64_t invalidMessages;
  uint64_t strangerStatuses;
} TroxFENLFeedResult;
uint32_t troxFENLFeedForTestEx(const uint8_t *data, uint32_t size, uint8_t disconnectOnGaps,
                               TroxFENLFeedResult *results, uint32_t maxResults);

#ifdef __cplusplus
}
#endif

#endif
