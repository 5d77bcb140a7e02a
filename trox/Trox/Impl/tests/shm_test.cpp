// The shared-memory ring and its transport through registry entry 1: the
// segment layout, readers that check everything the segment holds, lag
// disconnection, the bounded control-mutex wait, and the channel and server
// operations with their exact bytes and texts.
#include <gtest/gtest.h>

#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Trox/Impl/tests/shm_trox_util.h"
#include "Trox/Impl/troxUniShMemTransportImpl.h"
#include "transport_utils/kytAlloc.h"
#include "transport_utils/tests/shm_names.h"

using namespace shm_trox;
using shm_test::Key;

namespace {

const char kLagText[] = "kytShmTransClientRead disconnected from shared memory because reader lags writer by %d messages.\n";

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

uint8_t *viewOf(kytShmTrans *t) { return static_cast<uint8_t *>(t->segment.view); }

template <class T>
T at(const uint8_t *base, size_t off) {
  T v;
  memcpy(&v, base + off, sizeof v);
  return v;
}

class ShmTest : public ::testing::Test {
 protected:
  TroxError err{};
  void SetUp() override { ASSERT_EQ(troxInitialize(0, &err), 0) << err.text; }
  void TearDown() override {
    kytShmSetMutexWaitLimit(0);
    kytShmSetWriterCheckInterval(0);
    while (troxUninitialize() == 0) {
    }
  }
};

// ---- the ring --------------------------------------------------------------

struct Ring {
  Key key;
  kytShmTrans *writer = nullptr;
  TroxError err{};
  Ring(uint16_t n, uint16_t m) {
    KytShmTransCreateOpts o{key.c_str(), n, m};
    writer = kytShmTransCreate(&o, &err);
  }
  ~Ring() {
    if (writer) kytShmTransDestroy(writer, &err);
  }
  kytShmTrans *attach(uint8_t blocking = 0, uint32_t maxLag = 0, TroxError *e = nullptr) {
    KytShmTransAttachOpts o{key.c_str(), blocking, maxLag};
    return kytShmTransAttach(&o, e ? e : &err);
  }
  void publish(uint16_t length = 0, uint32_t flags = 0) {
    uint8_t *slot = kytShmTransGetFreeBuffer(writer, 0, &err);
    kytShmSlotSetPayloadLength(slot, length);
    kytShmSlotSetFlags(slot, flags);
    kytShmTransPublish(writer, slot);
  }
};

TEST_F(ShmTest, SegmentLayoutOfFourSlotsOf100Bytes) {
  Ring r(4, 100);
  ASSERT_NE(r.writer, nullptr) << r.err.text;
  const uint8_t *v = viewOf(r.writer);
  EXPECT_EQ(kytShmSlotSize(100), 112u);
  EXPECT_EQ(at<uint64_t>(v, 8), 512u + 24u);  // N x S + 64, plus the header
  EXPECT_EQ(at<uint32_t>(v, 24), 100u);
  EXPECT_EQ(at<uint32_t>(v, 28), 4u);
  EXPECT_EQ(at<uint64_t>(v, 32), 0u);
  EXPECT_EQ(at<uint32_t>(v, 40), 0u);
  EXPECT_EQ(at<uint64_t>(v, 48), 88u);             // start
  EXPECT_EQ(at<uint64_t>(v, 56), 88u + 448u);      // end
  EXPECT_EQ(at<uint64_t>(v, 64), 88u);             // write offset
  EXPECT_EQ(at<uint64_t>(v, 72), 88u);             // read offset
  EXPECT_EQ(at<uint32_t>(v, 80), 112u);
  EXPECT_EQ(at<uint32_t>(v, 84), 4u);
  EXPECT_EQ(at<uint64_t>(v, 16), 536u);            // next free: all taken
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(v[88 + i * 112 + 2], 112) << i;
    EXPECT_EQ(v[88 + i * 112 + 3], 0) << i;
  }
  struct stat st;
  ASSERT_EQ(stat(("/dev/shm/" + r.key.text + "_mem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 536);
  ASSERT_EQ(stat(("/dev/shm/sem." + r.key.text + "_mtx0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ShmTest, FreeBufferAndAccept) {
  Ring r(4, 100);
  ASSERT_NE(r.writer, nullptr) << r.err.text;
  uint8_t *a = kytShmTransGetFreeBuffer(r.writer, 100, &err);
  EXPECT_EQ(kytShmTransGetFreeBuffer(r.writer, 10, &err), a);
  EXPECT_EQ(a, viewOf(r.writer) + 88);
  EXPECT_EQ(kytShmTransGetFreeBuffer(r.writer, 101, &err), nullptr);
  EXPECT_EQ(textOf(err),
            "kytShmTransGetFreeBuffer asked for size (101) exceeds maximum allowed buffer size (100).\n");
  EXPECT_EQ(kytShmTransGetFreeBuffer(nullptr, 1, &err), nullptr);
  EXPECT_EQ(textOf(err), "kytShmTransGetFreeBuffer failed due to no shared memory transport.\n");
  kytShmTransPublish(r.writer, a);
  EXPECT_EQ(kytShmTransGetFreeBuffer(r.writer, 1, &err), a + 112);

  EXPECT_TRUE(readable(kyt_pipe_read_fd(&r.writer->pipe)));
  EXPECT_EQ(kytShmTransAccept(r.writer, &err), 0);
  EXPECT_EQ(kytShmTransAccept(r.writer, &err), -1);
  EXPECT_EQ(err.errorId, -1);
  EXPECT_EQ(textOf(err), "kytShmTransAccept unable to read byte from pipe.\n");
  EXPECT_EQ(kytShmTransAccept(nullptr, &err), -1);
  EXPECT_EQ(textOf(err), "kytShmTransAccept failed due to no shared memory transport.\n");
}

TEST_F(ShmTest, ReaderStartsAtTheWriterAndIsCutOffBeyondItsLag) {
  Ring r(8, 32);
  ASSERT_NE(r.writer, nullptr) << r.err.text;
  for (int i = 0; i < 10; ++i) r.publish(static_cast<uint16_t>(i));
  kytShmTrans *reader = r.attach();
  ASSERT_NE(reader, nullptr) << r.err.text;
  EXPECT_EQ(reader->maxLag, 6);
  EXPECT_EQ(reader->readCount, 10u);
  EXPECT_TRUE(readable(kyt_pipe_read_fd(&reader->pipe)));
  TroxChannel ch{};
  ch.state = TROX_CH_STATE_ACTIVE;
  EXPECT_EQ(kytShmTransClientRead(reader, &ch, &err), nullptr);  // nothing new
  for (int i = 10; i < 16; ++i) r.publish(static_cast<uint16_t>(i));
  // Six behind is allowed: the eleventh message comes first.
  uint8_t *s = kytShmTransClientRead(reader, &ch, &err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(kytShmSlotPayloadLength(s), 10);
  // Seven behind is not.
  for (int i = 16; i < 18; ++i) r.publish(static_cast<uint16_t>(i));
  TroxError e{};
  EXPECT_EQ(kytShmTransClientRead(reader, &ch, &e), nullptr);
  EXPECT_EQ(e.errorId, -62);
  char expected[200];
  snprintf(expected, sizeof expected, kLagText, 7);
  EXPECT_EQ(textOf(e), expected);
  // The reader is gone (ASan would see a second free).
}

TEST_F(ShmTest, BlockingReaderWaitsUnderTheMutexAndStopsWithTheChannel) {
  Ring r(8, 32);
  ASSERT_NE(r.writer, nullptr) << r.err.text;
  kytShmTrans *reader = r.attach(1);
  ASSERT_NE(reader, nullptr) << r.err.text;
  TroxChannel ch{};
  ch.state = TROX_CH_STATE_ACTIVE;
  r.publish(5);
  uint8_t *s = kytShmTransClientRead(reader, &ch, &err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(kytShmSlotPayloadLength(s), 5);
  ch.state = TROX_CH_STATE_INACTIVE;
  EXPECT_EQ(kytShmTransClientRead(reader, &ch, &err), nullptr);
  EXPECT_EQ(textOf(err), "kytShmTransClientRead failed due to channel is no longer active.\n");
  EXPECT_EQ(kytShmTransRelBuffer(reader, nullptr, &err), -1);
  EXPECT_EQ(textOf(err), "kytShmTransRelBuffer no buffer provided to release.\n");
  EXPECT_EQ(kytShmTransRelBuffer(nullptr, s, &err), -1);
  EXPECT_EQ(textOf(err), "kytShmTransRelBuffer no shared memory transport available.\n");
  EXPECT_EQ(kytShmTransDetach(reader, &err), 0);
  EXPECT_EQ(kytShmTransDetach(nullptr, &err), -1);
  EXPECT_EQ(textOf(err), "kytShmTransDetach failed due to no shared memory transport.\n");
  EXPECT_EQ(kytShmTransClientRead(nullptr, &ch, &err), nullptr);
  EXPECT_EQ(textOf(err), "kytShmTransClientRead failed due to no shared memory transport.\n");
}

// A second writer on a live writer's key, with a larger, the same or a
// smaller ring, is refused before anything of the key is made anew: the
// first writes on into its own ring and its reader reads only its messages.
TEST_F(ShmTest, ASecondWriterOnALiveKeyIsRefused) {
  Ring first(4, 100);
  ASSERT_NE(first.writer, nullptr) << first.err.text;
  kytShmTrans *reader = first.attach();
  ASSERT_NE(reader, nullptr) << first.err.text;
  struct stat mutexBefore, mutexAfter;
  const std::string mutexPath = "/dev/shm/sem." + first.key.text + "_mtx0";
  ASSERT_EQ(stat(mutexPath.c_str(), &mutexBefore), 0);
  TroxChannel ch{};
  ch.state = TROX_CH_STATE_ACTIVE;
  struct Second {
    uint16_t slots, largest;
  } seconds[] = {{64, 1000}, {4, 100}, {2, 8}};
  uint16_t next = 1;
  for (const Second &c : seconds) {
    SCOPED_TRACE(c.slots);
    KytShmTransCreateOpts o{first.key.c_str(), c.slots, c.largest};
    TroxError e{};
    EXPECT_EQ(kytShmTransCreate(&o, &e), nullptr);
    char expected[200];
    snprintf(expected, sizeof expected,
             "kytShmTransCreate unable to create shared memory segment with key %s and size %llu.\n",
             first.key.c_str(), static_cast<unsigned long long>(c.slots) * kytShmSlotSize(c.largest) + 64);
    EXPECT_EQ(textOf(e), expected);
    ASSERT_EQ(stat(mutexPath.c_str(), &mutexAfter), 0);
    EXPECT_EQ(mutexAfter.st_ino, mutexBefore.st_ino);
    for (int i = 0; i < 3; ++i, ++next) first.publish(next);
    for (uint16_t want = static_cast<uint16_t>(next - 3); want < next; ++want) {
      uint8_t *s = kytShmTransClientRead(reader, &ch, &err);
      ASSERT_NE(s, nullptr) << err.text;
      EXPECT_EQ(kytShmSlotPayloadLength(s), want);
    }
  }
  EXPECT_EQ(kytShmTransDetach(reader, &err), 0);
  // Once the first is gone the key is free again.
  EXPECT_EQ(kytShmTransDestroy(first.writer, &err), 0);
  first.writer = nullptr;
  KytShmTransCreateOpts o{first.key.c_str(), 64, 1000};
  kytShmTrans *later = kytShmTransCreate(&o, &err);
  ASSERT_NE(later, nullptr) << err.text;
  EXPECT_EQ(kytShmTransDestroy(later, &err), 0);
}

TEST_F(ShmTest, ZeroSlotsAreRefused) {
  Key key;
  KytShmTransCreateOpts o{key.c_str(), 0, 32};
  EXPECT_EQ(kytShmTransCreate(&o, &err), nullptr);
  EXPECT_EQ(err.errorId, -1);
  EXPECT_EQ(textOf(err), "kytShmTransCreate unable to create a ring of 0 slots.\n");
}

// ---- readers trust nothing in the segment ------------------------------------

struct Corruption {
  const char *what;
  size_t offset;
  uint64_t value;
  int width;  // bytes written at offset
};

void PrintTo(const Corruption &c, std::ostream *os) { *os << c.what; }

class ShmAttachChecks : public ShmTest, public ::testing::WithParamInterface<Corruption> {};

TEST_P(ShmAttachChecks, BadRingDescriptorRefusedWithNothingLeftOpen) {
  const Corruption &c = GetParam();
  Ring r(4, 100);  // S 112, slots 88..536
  ASSERT_NE(r.writer, nullptr) << r.err.text;
  memcpy(viewOf(r.writer) + c.offset, &c.value, static_cast<size_t>(c.width));
  int before = shm_test::openDescriptors();
  TroxError e{};
  EXPECT_EQ(r.attach(0, 0, &e), nullptr);
  EXPECT_EQ(e.errorId, -1);
  EXPECT_EQ(textOf(e), "kytShmTransAttach found no valid ring in shared memory segment with key " + r.key.text + ".\n");
  EXPECT_EQ(shm_test::openDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShmAttachChecks,
    ::testing::Values(Corruption{"HeaderLength", 6, 32, 2}, Corruption{"LargestMessage", 24, 101, 4},
                      Corruption{"SlotCountWord", 28, 5, 4}, Corruption{"NoSlots", 28, 0, 4},
                      Corruption{"StartInsideControlWords", 48, 80, 8}, Corruption{"StartPastMapping", 48, 1u << 20, 8},
                      Corruption{"EndPastMapping", 56, 88 + 448 + 112, 8}, Corruption{"EndBeforeStart", 56, 80, 8},
                      Corruption{"WriteOffsetOffSlot", 64, 88 + 8, 8}, Corruption{"WriteOffsetAtEnd", 64, 536, 8},
                      Corruption{"WriteOffsetBeforeStart", 64, 0, 8}, Corruption{"SlotSize", 80, 104, 4},
                      Corruption{"SlotCount", 84, 3, 4}),
    [](const ::testing::TestParamInfo<Corruption> &i) { return std::string(i.param.what); });

TEST_F(ShmTest, SegmentTooSmallForTheControlWordsIsRefused) {
  Key key;
  char text[256];
  KytShmSem *m = kytShmSegCreateMutex(nullptr, key.c_str(), 0, text, sizeof text);
  ASSERT_NE(m, nullptr);
  KytShmSeg seg;
  ASSERT_EQ(kytShmSegCreate(&seg, key.c_str(), 16, text, sizeof text), 1);
  KytShmTransAttachOpts o{key.c_str(), 0, 0};
  EXPECT_EQ(kytShmTransAttach(&o, &err), nullptr);
  EXPECT_EQ(textOf(err), "kytShmTransAttach found no valid ring in shared memory segment with key " + key.text + ".\n");
  kytShmSegDestroy(&seg);
  kytShmSegCloseMutex(m);
}

TEST_F(ShmTest, SlotLengthBeyondItsSlotDisconnectsTheReader) {
  Ring r(4, 100);
  ASSERT_NE(r.writer, nullptr) << r.err.text;
  kytShmTrans *reader = r.attach();
  ASSERT_NE(reader, nullptr) << r.err.text;
  r.publish(105);  // room is S - 8 = 104
  TroxChannel ch{};
  ch.state = TROX_CH_STATE_ACTIVE;
  TroxError e{};
  EXPECT_EQ(kytShmTransClientRead(reader, &ch, &e), nullptr);
  EXPECT_EQ(e.errorId, -62);
  EXPECT_EQ(textOf(e),
            "kytShmTransClientRead disconnected from shared memory because a slot holds 105 payload bytes in room for "
            "104.\n");
}

// ---- the control mutex: every wait is bounded ---------------------------------

TEST_F(ShmTest, HeldControlMutexBoundsAttachDetachAndBlockingReads) {
  Ring r(4, 32);
  ASSERT_NE(r.writer, nullptr) << r.err.text;
  kytShmTrans *reader = r.attach(1);
  ASSERT_NE(reader, nullptr) << r.err.text;
  // Another process takes the mutex and dies holding it.
  sem_t *held = sem_open(("/" + r.key.text + "_mtx0").c_str(), 0);
  ASSERT_NE(held, SEM_FAILED);
  ASSERT_EQ(sem_wait(held), 0);
  kytShmSetMutexWaitLimit(40);
  TroxError e{};
  EXPECT_EQ(r.attach(0, 0, &e), nullptr);
  EXPECT_EQ(textOf(e), "kytShmTransAttach timed out after 40 ms waiting for control mutex.\n");
  TroxChannel ch{};
  ch.state = TROX_CH_STATE_ACTIVE;
  EXPECT_EQ(kytShmTransClientRead(reader, &ch, &e), nullptr);
  EXPECT_EQ(e.errorId, -1);
  EXPECT_EQ(textOf(e), "kytShmTransClientRead timed out after 40 ms waiting for control mutex.\n");
  // Detach and destroy still let go of everything (ASan checks the record).
  EXPECT_EQ(kytShmTransDetach(reader, &e), -1);
  EXPECT_EQ(textOf(e), "kytShmTransDetach timed out after 40 ms waiting for control mutex.\n");
  EXPECT_EQ(kytShmTransDestroy(r.writer, &e), -1);
  EXPECT_EQ(textOf(e), "kytShmTransDestroy timed out after 40 ms waiting for control mutex.\n");
  r.writer = nullptr;
  // A new writer under the same key does not wait on the dead holder.
  KytShmTransCreateOpts o{r.key.c_str(), 4, 32};
  r.writer = kytShmTransCreate(&o, &err);
  ASSERT_NE(r.writer, nullptr) << err.text;
  kytShmTrans *late = r.attach();
  ASSERT_NE(late, nullptr) << r.err.text;
  EXPECT_EQ(kytShmTransDetach(late, &e), 0);
  sem_close(held);
  EXPECT_EQ(kytShmTransDestroy(nullptr, &e), -1);
  EXPECT_EQ(textOf(e), "kytShmTransDestroy failed because control mutex is not set.\n");
}

// ---- the transport through registry entry 1 -----------------------------------

struct Shm {
  Key key;
  TroxError err{};
  TroxServer *server = nullptr;
  TroxChannel *writer = nullptr;
  TroxChannel *reader = nullptr;
  Shm(uint32_t slots, uint32_t maxMessage) {
    server = bindShm(key.c_str(), slots, maxMessage, &err);
    if (!server) return;
    writer = acceptShm(server, &err);
    if (writer) reader = connectShm(key.c_str(), 0, &err);
  }
  ~Shm() {
    TroxError e{};
    if (reader) troxCloseChannel(reader, &e);
    if (writer) troxCloseChannel(writer, &e);
    if (server) troxCloseServer(server, &e);
  }
  bool ok() const { return server && writer && reader; }
  kytShmTrans *ring() const { return static_cast<kytShmTrans *>(server->shmemServer); }
  uint64_t written() const { return at<uint64_t>(viewOf(ring()), 32); }
  TroxBuffer *read(int32_t *rr) { return troxRead(reader, rr, &err); }
};

TEST_F(ShmTest, EntryOneHoldsTheTransportsOperationsInSlotOrder) {
  const TroxChannelFuncs *c = troxChannelFuncsAt(1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->connect, &troxShmemConnect);
  EXPECT_EQ(c->reconnect, &troxShmemReconnect);
  EXPECT_EQ(c->initChannel, &troxShmemInitChannel);
  EXPECT_EQ(c->close, &troxShmemClose);
  EXPECT_EQ(c->read, &troxShmemRead);
  EXPECT_EQ(c->write, &troxShmemWrite);
  EXPECT_EQ(c->flush, &troxShmemFlush);
  EXPECT_EQ(c->getBuffer, &troxShmemGetBuffer);
  EXPECT_EQ(c->releaseBuffer, &troxShmemReleaseBuffer);
  EXPECT_EQ(c->bufferUsage, &troxShmemBufferUsage);
  EXPECT_EQ(c->packBuffer, &troxShmemPackBuffer);
  EXPECT_EQ(c->ping, &troxShmemPing);
  EXPECT_EQ(c->channelInfo, &troxShmemChannelInfo);
  EXPECT_EQ(c->ioctl, &troxShmemIoctl);
  const TroxServerFuncs *s = troxServerFuncsAt(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->bind, &troxShmemBind);
  EXPECT_EQ(s->accept, &troxShmemAccept);
  EXPECT_EQ(s->ioctl, &troxShmemServerIoctl);
  EXPECT_EQ(s->serverInfo, &troxShmemServerInfo);
  EXPECT_EQ(s->bufferUsage, &troxShmemServerBufferUsage);
  EXPECT_EQ(troxServerFuncsAt(3), nullptr);
  EXPECT_EQ(troxShmemSetServerFuncs(), 0);
  EXPECT_EQ(troxShmemSetChannelFuncs(), 0);
}

TEST_F(ShmTest, BindTakesTheLargerCountAndCutsBothTo16Bits) {
  Key key;
  int user = 0;
  TroxServer *s = bindShm(key.c_str(), 8, 70000, &err, 5, &user);
  ASSERT_NE(s, nullptr) << err.text;
  auto *w = static_cast<kytShmTrans *>(s->shmemServer);
  EXPECT_EQ(*w->slotCount, 8u);
  EXPECT_EQ(*w->maxMessageSize, 4464u);  // 70000 cut to 16 bits
  EXPECT_EQ(s->connectionType, 3);
  EXPECT_EQ(s->state, 2);
  EXPECT_EQ(s->userSpecObject, &user);
  EXPECT_EQ(s->socketId, kyt_pipe_read_fd(&w->pipe));
  EXPECT_TRUE(readable(s->socketId));  // until the accept takes the byte
  TroxServerInfo info{};
  EXPECT_EQ(troxGetServerInfo(s, &info, &err), 0);
  EXPECT_EQ(info.currentBufferUsage, 1);
  EXPECT_EQ(info.peakBufferUsage, 1);
  EXPECT_EQ(troxServerBufferUsage(s, &err), 1);
  EXPECT_EQ(troxServerIoctl(s, 3, nullptr, &err), 0);
  EXPECT_EQ(troxCloseServer(s, &err), 0);
  // The writer went with the server: its name is gone.
  EXPECT_EQ(connectShm(key.c_str(), 0, &err), nullptr);
  EXPECT_EQ(textOf(err), "kytShmTransAttach unable to attach to control mutex.\n");

  Key none;
  EXPECT_EQ(bindShm(none.c_str(), 0, 100, &err, 65536), nullptr);  // 65536 cuts to 0
  EXPECT_EQ(err.errorId, -1);
  EXPECT_EQ(textOf(err), "kytShmTransCreate unable to create a ring of 0 slots.\n");
}

TEST_F(ShmTest, AcceptedAndConnectedChannelValues) {
  Key key;
  int serverUser = 0, readerUser = 0;
  TroxServer *s = bindShm(key.c_str(), 4, 6144, &err, 0, &serverUser);
  ASSERT_NE(s, nullptr) << err.text;
  TroxChannel *w = acceptShm(s, &err);
  ASSERT_NE(w, nullptr) << err.text;
  EXPECT_FALSE(readable(s->socketId));
  EXPECT_EQ(w->state, 2);
  EXPECT_EQ(w->connectionType, 3);
  EXPECT_EQ(w->socketId, s->socketId + 1);
  EXPECT_EQ(w->maxFragmentSize, 6144u);
  EXPECT_EQ(w->guaranteedOutputBuffers, 10u);
  EXPECT_EQ(w->pingTimeout, 30u);
  EXPECT_EQ(w->majorVersion, 14u);
  EXPECT_EQ(w->minorVersion, 0u);
  EXPECT_EQ(w->protocolType, 0u);
  EXPECT_STREQ(w->clientHostname, "localhost");
  EXPECT_STREQ(w->clientIP, "127.0.0.1");
  EXPECT_EQ(w->userSpecObject, &serverUser);
  EXPECT_EQ(w->channelFuncs, troxChannelFuncsAt(1));

  TroxChannel *again = acceptShm(s, &err);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(err.errorId, -1);
  EXPECT_EQ(err.channel, reinterpret_cast<TroxChannel *>(s));
  EXPECT_EQ(textOf(err), "troxAccept() could not accept new shared memory channel\n");

  TroxChannel *r = connectShm(key.c_str(), 0, &err, &readerUser);
  ASSERT_NE(r, nullptr) << err.text;
  EXPECT_EQ(r->state, 2);
  EXPECT_EQ(r->connectionType, 3);
  EXPECT_TRUE(readable(r->socketId));  // the attach byte is never taken
  EXPECT_EQ(r->maxFragmentSize, 6144u);
  EXPECT_EQ(r->guaranteedOutputBuffers, 10u);
  EXPECT_EQ(r->pingTimeout, 30u);
  EXPECT_EQ(r->majorVersion, 14u);
  EXPECT_EQ(r->clientHostname, nullptr);
  EXPECT_EQ(r->clientIP, nullptr);
  EXPECT_EQ(r->userSpecObject, &readerUser);

  for (TroxChannel *c : {w, r}) {
    TroxChannelInfo info{};
    strcpy(info.priorityFlushStrategy, "kept");
    info.mcastSent = 9;
    EXPECT_EQ(troxGetChannelInfo(c, &info, &err), 0);
    EXPECT_EQ(info.maxFragmentSize, 6144u);
    EXPECT_EQ(info.sysSendBufSize, 61440u);
    EXPECT_EQ(info.sysRecvBufSize, 61440u);
    EXPECT_EQ(info.maxOutputBuffers, 10u);
    EXPECT_EQ(info.guaranteedOutputBuffers, 10u);
    EXPECT_EQ(info.numInputBuffers, 10u);
    EXPECT_EQ(info.pingTimeout, 30u);
    EXPECT_EQ(info.tcpSendBufSize, 0u);
    EXPECT_EQ(info.compressionType, 0u);
    EXPECT_EQ(info.mcastSent, 0u);
    EXPECT_STREQ(info.priorityFlushStrategy, "kept");
    EXPECT_EQ(troxBufferUsage(c, &err), 1);
    EXPECT_EQ(troxFlush(c, &err), 0);
    EXPECT_EQ(troxPing(c, &err), 0);
    EXPECT_EQ(troxReconnectClient(c, &err), 0);
    EXPECT_EQ(troxInitChannel(c, nullptr, &err), 0);
    int32_t v = 0x10;
    EXPECT_EQ(troxIoctl(c, 6, &v, &err), 0);
  }
  EXPECT_EQ(troxCloseChannel(r, &err), 0);
  EXPECT_EQ(troxCloseChannel(w, &err), 0);  // the texts go with the record (ASan)
  EXPECT_EQ(troxCloseServer(s, &err), 0);
}

TEST_F(ShmTest, ConnectNeedsTheUnifiedServiceName) {
  TroxChannel *c = troxNewChannel();
  c->channelFuncs = troxChannelFuncsAt(1);
  TroxConnectOptions o{};
  o.serviceName = const_cast<char *>("q3shm_named");
  EXPECT_EQ(c->channelFuncs->connect(c, &o, &err), -1);
  EXPECT_EQ(err.errorId, -1);
  EXPECT_EQ(err.channel, nullptr);
  EXPECT_EQ(textOf(err), "troxConnect(): opts->connectionInfo.unified.serviceName is NULL");
  troxReleaseChannel(c);
}

TEST_F(ShmTest, EachSideRefusesTheOthersWork) {
  Shm t(4, 100);
  ASSERT_TRUE(t.ok()) << t.err.text;
  TroxError marked{};
  strcpy(marked.text, "untouched");
  EXPECT_EQ(troxGetBuffer(t.reader, 10, 0, &marked), nullptr);
  EXPECT_STREQ(marked.text, "untouched");
  int32_t rr = 77;
  EXPECT_EQ(troxRead(t.writer, &rr, &marked), nullptr);
  EXPECT_EQ(rr, 77);
  EXPECT_STREQ(marked.text, "untouched");
  EXPECT_EQ(troxGetBuffer(t.writer, 101, 0, &t.err), nullptr);
  EXPECT_EQ(t.err.errorId, -1);
  EXPECT_EQ(t.err.channel, t.writer);
  EXPECT_EQ(textOf(t.err), "troxGetBuffer() Fragmented messages currently not supported for shared memory transport.\n");
  EXPECT_EQ(troxGetBuffer(t.writer, 99, 1, &t.err), nullptr);  // 99 + 2 > 100
  TroxBuffer fake{};
  fake.length = 4;
  fake.capacity = 4;
  fake.integrityMark = TROX_BUFFER_INTEGRITY;
  fake.owner = t.reader;
  int32_t n = 0, u = 0;
  EXPECT_EQ(troxWrite(t.reader, &fake, 0, 0, &n, &u, &t.err), -1);
  EXPECT_EQ(textOf(t.err), "troxWrite() TROX shared memory server not available.\n");
}

TEST_F(ShmTest, PlainWriteAndRead) {
  Shm t(4, 100);
  ASSERT_TRUE(t.ok()) << t.err.text;
  TroxBuffer *b = troxGetBuffer(t.writer, 100, 0, &t.err);
  ASSERT_NE(b, nullptr) << t.err.text;
  EXPECT_EQ(b->length, 100u);
  EXPECT_EQ(b->packOffset, 0u);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(b->data), viewOf(t.ring()) + 88 + 8);
  Bytes m = message(1, 100);
  memcpy(b->data, m.data(), m.size());
  int32_t n = 0, u = 0;
  EXPECT_EQ(troxWrite(t.writer, b, 0, 0, &n, &u, &t.err), 0);
  EXPECT_EQ(n, 100);
  EXPECT_EQ(u, 100);
  EXPECT_EQ(t.writer->freeBuffers.prev, &b->listLink);  // back at the end of the free list
  EXPECT_EQ(b->integrityMark, 0u);
  EXPECT_EQ(b->transportBuffer, nullptr);
  const uint8_t *slot = viewOf(t.ring()) + 88;
  EXPECT_EQ(at<uint16_t>(slot, 0), 100);
  EXPECT_EQ(at<uint32_t>(slot, 4), 0u);
  EXPECT_EQ(t.written(), 1u);

  int32_t rr = 5;
  TroxBuffer *got = t.read(&rr);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(rr, 0);
  EXPECT_EQ(Bytes(got->data, got->data + got->length), m);
  // A view into the slot of the reader's own mapping.
  auto *ring = reinterpret_cast<kytShmTrans *>(static_cast<uintptr_t>(t.reader->transportPrivate[0]));
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(got->data), viewOf(ring) + 88 + 8);
  EXPECT_EQ(t.read(&rr), nullptr);
  EXPECT_EQ(rr, -11);
}

TEST_F(ShmTest, PackedPartsOf3And5Bytes) {
  Shm t(4, 100);
  ASSERT_TRUE(t.ok()) << t.err.text;
  ASSERT_EQ(publishPacked(t.writer, {{'a', 'b', 'c'}, {'1', '2', '3', '4', '5'}}, 40, &t.err), 0) << t.err.text;
  const uint8_t *slot = viewOf(t.ring()) + 88;
  EXPECT_EQ(at<uint16_t>(slot, 0), 12);
  EXPECT_EQ(at<uint32_t>(slot, 4), 2u);
  const uint8_t expected[] = {0x00, 0x03, 'a', 'b', 'c', 0x00, 0x05, '1', '2', '3', '4', '5'};
  EXPECT_EQ(memcmp(slot + 8, expected, sizeof expected), 0);
  ASSERT_EQ(publish(t.writer, {'z'}, &t.err), 0);

  int32_t rr = 0;
  TroxBuffer *b = t.read(&rr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(rr, 1);
  EXPECT_EQ(std::string(b->data, b->length), "abc");
  b = t.read(&rr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(rr, 1);
  EXPECT_EQ(std::string(b->data, b->length), "12345");
  EXPECT_EQ(t.reader->pendingPackedSlot, nullptr);
  b = t.read(&rr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(rr, 0);
  EXPECT_EQ(std::string(b->data, b->length), "z");
}

TEST_F(ShmTest, PackedBufferChecks) {
  Shm t(4, 100);
  ASSERT_TRUE(t.ok()) << t.err.text;
  TroxBuffer *b = troxGetBuffer(t.writer, 20, 1, &t.err);
  ASSERT_NE(b, nullptr) << t.err.text;
  EXPECT_EQ(b->length, 20u);
  EXPECT_EQ(b->packOffset, 2u);
  memcpy(b->data, "abc", 3);
  b->length = 3;
  ASSERT_EQ(troxPackBuffer(t.writer, b, &t.err), b);
  EXPECT_EQ(b->packOffset, 7u);
  EXPECT_EQ(b->length, 13u);
  // The next part's length field overwritten: nothing is published.
  b->data[-1] = 9;
  b->length = 0;
  int32_t n = 0, u = 0;
  EXPECT_EQ(troxWrite(t.writer, b, 0, 0, &n, &u, &t.err), -1);
  EXPECT_EQ(textOf(t.err), "troxWrite() Invalid packed buffer.\n");
  EXPECT_EQ(t.written(), 0u);
  b->data[-1] = 0;
  // A part that would end past what getBuffer gave out is refused, packed or written.
  b->length = 15;
  EXPECT_EQ(troxPackBuffer(t.writer, b, &t.err), nullptr);
  EXPECT_EQ(textOf(t.err), "troxPackBuffer() Packed message of 15 bytes does not fit the shared memory buffer.\n");
  b->length = 16;
  EXPECT_EQ(troxWrite(t.writer, b, 0, 0, &n, &u, &t.err), -1);
  EXPECT_EQ(textOf(t.err), "troxWrite() Packed message of 16 bytes does not fit the shared memory buffer.\n");
  b->length = 15;  // ends exactly at the end of the 22 bytes given out
  EXPECT_EQ(troxWrite(t.writer, b, 0, 0, &n, &u, &t.err), 0) << t.err.text;
  EXPECT_EQ(n, 22);
}

TEST_F(ShmTest, ReadersSkipPackedSlotsWithoutAWholePart) {
  Shm t(8, 100);
  ASSERT_TRUE(t.ok()) << t.err.text;
  // A packable buffer written without any part: payload length 0, flags 2.
  ASSERT_EQ(publishPacked(t.writer, {}, 10, &t.err), 0) << t.err.text;
  const uint8_t *first = viewOf(t.ring()) + 88;
  EXPECT_EQ(at<uint16_t>(first, 0), 0);
  EXPECT_EQ(at<uint32_t>(first, 4), 2u);
  // A part that runs past its payload ends the slot after the parts before it.
  ASSERT_EQ(publishPacked(t.writer, {{'o', 'k'}, {'x', 'y', 'z'}}, 20, &t.err), 0);
  uint8_t *second = viewOf(t.ring()) + 88 + kytShmSlotSize(100);
  second[8 + 4] = 0;
  second[8 + 5] = 9;  // 9 bytes claimed, 3 there
  ASSERT_EQ(publish(t.writer, {'n', 'e', 'x', 't'}, &t.err), 0);
  int32_t rr = 0;
  TroxBuffer *b = t.read(&rr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(b->data, b->length), "ok");
  EXPECT_EQ(rr, 1);
  b = t.read(&rr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(b->data, b->length), "next");
  EXPECT_EQ(rr, 0);
}

// A reader holding the first part of a packed slot takes the rest only while
// the slot is still its writer's and not lapped: with more than maxLag (6 of
// 8) messages published behind it the next read is cut off, and no part
// comes after that (not even one of the zeros the writer laid over the
// slot). A writer that closed leaves what it published: the rest of the slot
// and the message behind it are read, then the reader is told it is gone.
TEST_F(ShmTest, TheRestOfAPackedSlotPassesTheChecksOfASlotRead) {
  struct Case {
    const char *what;
    int publishedBehind;
    bool closeWriter;
    int32_t readRet;  // 1: the second part read
    int lag;
  } cases[] = {{"six behind", 6 - 1, false, 1, 0},
               {"seven behind", 7 - 1, false, -62, 7},
               {"the slot overwritten", 8, false, -62, 9},
               {"the writer closed", 1, true, 1, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Shm t(8, 32);
    ASSERT_TRUE(t.ok()) << t.err.text;
    ASSERT_EQ(publishPacked(t.writer, {{'a', 'b', 'c'}, {'1', '2', '3', '4', '5'}}, 20, &t.err), 0) << t.err.text;
    int32_t rr = 0;
    TroxBuffer *b = t.read(&rr);
    ASSERT_NE(b, nullptr) << t.err.text;
    EXPECT_EQ(std::string(b->data, b->length), "abc");
    for (int i = 0; i < c.publishedBehind; ++i) ASSERT_EQ(publish(t.writer, Bytes(12, 0), &t.err), 0) << t.err.text;
    if (c.closeWriter) {
      EXPECT_EQ(troxCloseChannel(t.writer, &t.err), 0);
      EXPECT_EQ(troxCloseServer(t.server, &t.err), 0);
      t.writer = nullptr;
      t.server = nullptr;
    }
    testing::internal::CaptureStdout();
    t.err = TroxError{};
    b = t.read(&rr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rr, c.readRet);
    if (c.readRet == 1) {
      ASSERT_NE(b, nullptr) << t.err.text;
      EXPECT_EQ(std::string(b->data, b->length), "12345");
      if (!c.closeWriter) continue;
      b = t.read(&rr);
      ASSERT_NE(b, nullptr) << t.err.text;
      EXPECT_EQ(b->length, 12u);
      EXPECT_EQ(rr, 0);
      b = t.read(&rr);
    }
    EXPECT_EQ(rr, c.closeWriter ? -1 : -62);
    EXPECT_EQ(b, nullptr) << "a part of " << b->length << " bytes";
    char expected[200];
    if (c.lag)
      snprintf(expected, sizeof expected, kLagText, c.lag);
    else
      snprintf(expected, sizeof expected, "%s", "kytShmTransClientRead failed because the writer is gone.\n");
    EXPECT_EQ(textOf(t.err), expected);
    for (int again = 0; again < 3; ++again) EXPECT_EQ(t.read(&rr), nullptr);
  }
}

TEST_F(ShmTest, GivenBackSlotsReadAsEmptyPlainMessages) {
  Shm t(4, 100);
  ASSERT_TRUE(t.ok()) << t.err.text;
  TroxBuffer *b = troxGetBuffer(t.writer, 30, 1, &t.err);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(troxReleaseBuffer(b, &t.err), 0);
  // Two buffers share the write slot until one is written; the other is
  // then refused and given back without publishing again.
  TroxBuffer *one = troxGetBuffer(t.writer, 10, 0, &t.err);
  TroxBuffer *two = troxGetBuffer(t.writer, 10, 0, &t.err);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->data, two->data);
  one->length = 2;
  memcpy(one->data, "hi", 2);
  int32_t n = 0, u = 0;
  ASSERT_EQ(troxWrite(t.writer, one, 0, 0, &n, &u, &t.err), 0);
  two->length = 3;
  EXPECT_EQ(troxWrite(t.writer, two, 0, 0, &n, &u, &t.err), -1);
  EXPECT_EQ(textOf(t.err), "troxWrite() Shared memory slot of this buffer was already published.\n");
  EXPECT_EQ(troxReleaseBuffer(two, &t.err), 0);
  EXPECT_EQ(t.written(), 2u);

  int32_t rr = 9;
  TroxBuffer *got = t.read(&rr);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(rr, 0);
  EXPECT_EQ(got->length, 0u);
  got = t.read(&rr);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got->data, got->length), "hi");
  EXPECT_EQ(t.read(&rr), nullptr);
  EXPECT_EQ(rr, -11);
}

TEST_F(ShmTest, NoBufferRecordPublishesTheSlotEmpty) {
  Shm t(8, 100);
  ASSERT_TRUE(t.ok()) << t.err.text;
  std::vector<TroxBuffer *> out;
  while (t.writer->freeBuffers.next != reinterpret_cast<kyt_dlink *>(&t.writer->freeBuffers))
    out.push_back(troxGetBuffer(t.writer, 10, 1, &t.err));  // all on the same slot, flags 2
  kytSetAllocFuncs([](uint32_t) -> void * { return nullptr; }, kytDefaultFree);
  TroxBuffer *none = troxGetBuffer(t.writer, 40, 0, &t.err);
  kytResetAllocFuncs();
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(t.err.errorId, -4);
  EXPECT_EQ(t.err.channel, t.writer);
  EXPECT_EQ(textOf(t.err), "troxGetBuffer() Cannot allocate memory of size 40 for buffer.\n");
  EXPECT_EQ(t.written(), 1u);
  for (TroxBuffer *b : out) EXPECT_EQ(troxReleaseBuffer(b, &t.err), 0);  // nothing more published
  EXPECT_EQ(t.written(), 1u);
  int32_t rr = 9;
  TroxBuffer *got = t.read(&rr);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(rr, 0);
  EXPECT_EQ(got->length, 0u);
  EXPECT_EQ(t.read(&rr), nullptr);
}

TEST_F(ShmTest, ChannelForgetsALaggingReader) {
  Shm t(8, 32);
  ASSERT_TRUE(t.ok()) << t.err.text;
  for (int i = 0; i < 7; ++i) ASSERT_EQ(publish(t.writer, message(i, 8), &t.err), 0);
  testing::internal::CaptureStdout();
  int32_t rr = 0;
  EXPECT_EQ(t.read(&rr), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rr, -62);
  EXPECT_EQ(t.err.errorId, -62);
  EXPECT_EQ(t.err.channel, t.reader);
  char expected[200];
  snprintf(expected, sizeof expected, kLagText, 7);
  EXPECT_EQ(textOf(t.err), expected);
  EXPECT_EQ(out, std::string(t.err.text) + "\n");
  rr = 0;
  EXPECT_EQ(t.read(&rr), nullptr);
  EXPECT_EQ(rr, -62);
  EXPECT_EQ(textOf(t.err), "troxRead() Shared memory reader was disconnected.\n");
  EXPECT_EQ(troxCloseChannel(t.reader, &t.err), 0);  // no second detach
  t.reader = nullptr;
}

TEST_F(ShmTest, DumpHooksOfTheTransport) {
  auto hook = [](const char *, uint32_t, int32_t) {};
  EXPECT_EQ(troxShmemSetDebugFunctions(nullptr, nullptr, hook, nullptr, &err), 0);
  EXPECT_EQ(troxShmemSetDebugFunctions(nullptr, nullptr, hook, nullptr, &err), -1);
  EXPECT_EQ(textOf(err), "troxSetDebugFunctions() Cannot set shared memory Trox dump functions.\n");
  EXPECT_EQ(troxShmemSetDebugFunctions(nullptr, nullptr, nullptr, nullptr, &err), 0);
  EXPECT_EQ(troxShmemSetDebugFunctions(nullptr, nullptr, hook, hook, &err), 0);
  EXPECT_EQ(troxShmemSetDebugFunctions(nullptr, nullptr, nullptr, nullptr, &err), 0);
}

struct Dumped {
  static std::string data;
  static int32_t socket;
  static void hook(const char *d, uint32_t n, int32_t sock) {
    data.assign(d, n);
    socket = sock;
  }
};
std::string Dumped::data;
int32_t Dumped::socket = 0;

TEST_F(ShmTest, ReadsAreDumpedWhenTheChannelAsksAndAHookIsSet) {
  Shm t(4, 100);
  ASSERT_TRUE(t.ok()) << t.err.text;
  ASSERT_EQ(troxShmemSetDebugFunctions(nullptr, nullptr, Dumped::hook, nullptr, &err), 0);
  ASSERT_EQ(publish(t.writer, {'o', 'n', 'e'}, &t.err), 0);
  ASSERT_EQ(publish(t.writer, {'t', 'w', 'o'}, &t.err), 0);
  int32_t rr = 0;
  ASSERT_NE(t.read(&rr), nullptr);
  EXPECT_EQ(Dumped::data, "");  // dumpFlags without 0x10
  t.reader->dumpFlags = 0x10;
  ASSERT_NE(t.read(&rr), nullptr);
  EXPECT_EQ(Dumped::data, "two");
  EXPECT_EQ(Dumped::socket, t.reader->socketId);
}

TEST_F(ShmTest, ReleasedRecordsLetGoOfTheirRing) {
  Key key;
  TroxServer *s = bindShm(key.c_str(), 4, 32, &err);
  ASSERT_NE(s, nullptr) << err.text;
  TroxChannel *w = acceptShm(s, &err);
  ASSERT_NE(w, nullptr);
  int before = shm_test::openDescriptors();
  TroxChannel *r = connectShm(key.c_str(), 0, &err);
  ASSERT_NE(r, nullptr);
  EXPECT_GT(shm_test::openDescriptors(), before);
  // Records released without a close (as the last uninitialise does): the
  // reader's mapping, semaphore and pipe, and the accepted channel's texts,
  // all go (ASan checks the memory).
  troxReleaseChannel(r);
  EXPECT_EQ(shm_test::openDescriptors(), before);
  troxReleaseChannel(w);
  troxReleaseServer(s);
  EXPECT_EQ(connectShm(key.c_str(), 0, &err), nullptr);
}

// Closing the server first must not pull the ring from under its accepted
// channel: the channel keeps writing, and its close then removes the ring.
TEST_F(ShmTest, ServerClosedBeforeItsAcceptedChannel) {
  Key key;
  TroxServer *s = bindShm(key.c_str(), 4, 32, &err);
  ASSERT_NE(s, nullptr) << err.text;
  TroxChannel *w = acceptShm(s, &err);
  ASSERT_NE(w, nullptr) << err.text;
  TroxChannel *r = connectShm(key.c_str(), 0, &err);
  ASSERT_NE(r, nullptr) << err.text;
  TroxBuffer *out = troxGetBuffer(w, 3, 0, &err);  // a buffer still out when the server goes
  ASSERT_NE(out, nullptr) << err.text;
  EXPECT_EQ(troxCloseServer(s, &err), 0);
  memcpy(out->data, "abc", 3);
  int32_t n = 0, u = 0;
  EXPECT_EQ(troxWrite(w, out, 0, 0, &n, &u, &err), 0) << err.text;
  EXPECT_EQ(publish(w, message(2, 7), &err), 0) << err.text;
  int32_t rr = 0;
  TroxBuffer *got = troxRead(r, &rr, &err);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got->data, got->length), "abc");
  got = troxRead(r, &rr, &err);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(Bytes(got->data, got->data + got->length), message(2, 7));
  EXPECT_EQ(troxCloseChannel(w, &err), 0);
  EXPECT_EQ(connectShm(key.c_str(), 0, &err), nullptr);  // the ring went with the channel
  EXPECT_EQ(troxCloseChannel(r, &err), 0);

  // The other order, and a server whose channel was never accepted, still
  // remove the ring at the server's close (ASan checks nothing is left).
  for (bool accept : {true, false}) {
    Key again;
    TroxServer *s2 = bindShm(again.c_str(), 4, 32, &err);
    ASSERT_NE(s2, nullptr) << err.text;
    if (accept) {
      TroxChannel *w2 = acceptShm(s2, &err);
      ASSERT_NE(w2, nullptr);
      EXPECT_EQ(troxCloseChannel(w2, &err), 0);
    }
    EXPECT_EQ(troxCloseServer(s2, &err), 0);
    EXPECT_EQ(connectShm(again.c_str(), 0, &err), nullptr);
  }
}

// The low 16 bits of a process id that no live process has (a child that
// has exited and been reaped), or -1.
int deadPidBits() {
  for (int tries = 0; tries < 20; ++tries) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    if (child < 0) return -1;
    waitpid(child, nullptr, 0);
    uint32_t low = static_cast<uint32_t>(child) & 0xFFFF;
    bool anyAlive = false;
    for (uint64_t p = low; p < 4194304 && !anyAlive; p += 0x10000)
      anyAlive = p != 0 && (kill(static_cast<pid_t>(p), 0) == 0 || errno == EPERM);
    if (!anyAlive && low != 0) return static_cast<int>(low);
  }
  return -1;
}

const char kWriterGoneText[] = "kytShmTransClientRead failed because the writer is gone.\n";

// The writer's process lets go of its creator's lock as it ends: the same,
// in this process.
void dropCreatorLock(kytShmTrans *writer) {
  kytShmKeyUnlock(writer->segment.creatorLock);
  writer->segment.creatorLock = -1;
}

// A blocking reader whose writer died or destroyed the ring stops waiting
// once it has read what was published, instead of waiting for ever.
TEST_F(ShmTest, BlockingReaderStopsWhenItsWriterIsGone) {
  kytShmSetWriterCheckInterval(1);
  TroxChannel ch{};
  ch.state = TROX_CH_STATE_ACTIVE;
  {
    // The creator has ended (its lock is gone), though the header's 16 bits
    // still name this live process.
    Ring r(8, 32);
    ASSERT_NE(r.writer, nullptr) << r.err.text;
    kytShmTrans *reader = r.attach(1);
    ASSERT_NE(reader, nullptr) << r.err.text;
    r.publish(3);
    dropCreatorLock(r.writer);
    uint8_t *s = kytShmTransClientRead(reader, &ch, &err);
    ASSERT_NE(s, nullptr) << err.text;  // what was published is still read
    EXPECT_EQ(kytShmSlotPayloadLength(s), 3);
    EXPECT_EQ(kytShmTransClientRead(reader, &ch, &err), nullptr);
    EXPECT_EQ(textOf(err), kWriterGoneText);
    EXPECT_EQ(err.errorId, -1);
    EXPECT_EQ(reader->writerGone, 1);
    EXPECT_EQ(reader->segment.view, nullptr) << "told, the reader lets go of the mapping";
    EXPECT_EQ(kytShmTransDetach(reader, &err), 0);
  }
  {
    // A live creator keeps a reader waiting, whatever process the header's
    // 16 bits name (here one that has ended): it stops only with its channel.
    Ring r(8, 32);
    ASSERT_NE(r.writer, nullptr) << r.err.text;
    int dead = deadPidBits();
    ASSERT_GE(dead, 0);
    r.writer->segment.header->pid = static_cast<uint16_t>(dead);
    kytShmTrans *reader = r.attach(1);
    ASSERT_NE(reader, nullptr) << r.err.text;
    TroxChannel stopping{};
    stopping.state = TROX_CH_STATE_ACTIVE;
    std::thread stop([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      __atomic_store_n(&stopping.state, TROX_CH_STATE_INACTIVE, __ATOMIC_RELEASE);
    });
    EXPECT_EQ(kytShmTransClientRead(reader, &stopping, &err), nullptr);
    stop.join();
    EXPECT_EQ(textOf(err), "kytShmTransClientRead failed due to channel is no longer active.\n");
    EXPECT_EQ(reader->writerGone, 0);
    EXPECT_EQ(kytShmTransDetach(reader, &err), 0);
  }
  {
    // The writer destroyed the ring (its name is gone).
    Ring r(8, 32);
    ASSERT_NE(r.writer, nullptr) << r.err.text;
    kytShmTrans *reader = r.attach(1);
    ASSERT_NE(reader, nullptr) << r.err.text;
    EXPECT_EQ(kytShmTransDestroy(r.writer, &err), 0);
    r.writer = nullptr;
    EXPECT_EQ(kytShmTransClientRead(reader, &ch, &err), nullptr);
    EXPECT_EQ(textOf(err), kWriterGoneText);
    EXPECT_EQ(kytShmTransDetach(reader, &err), 0);
  }
}

// Another writer laid the ring out anew under the reader (a writer
// restarted on the key in place): its generation differs, or its write
// count fell below what the reader has read. A reader, blocking or not,
// reports its writer gone instead of reading a slot as new, and a writer
// whose ring was laid out anew writes nothing more into it.
TEST_F(ShmTest, ARingLaidOutAnewIsNeitherReadNorWritten) {
  struct Case {
    const char *what;
    bool newGeneration;
    uint64_t writeCount;  // the count the new writer left
  } cases[] = {{"new generation, count beyond the reader", true, 150},
               {"new generation, count below the reader", true, 2},
               {"same generation, count below the reader", false, 2}};
  for (const Case &c : cases) {
    for (uint8_t blocking : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + (blocking ? ", blocking" : ", not blocking"));
      Ring r(8, 32);
      ASSERT_NE(r.writer, nullptr) << r.err.text;
      kytShmTrans *reader = r.attach(blocking);
      ASSERT_NE(reader, nullptr) << r.err.text;
      TroxChannel ch{};
      ch.state = TROX_CH_STATE_ACTIVE;
      for (uint16_t i = 1; i <= 5; ++i) r.publish(i);
      for (uint16_t i = 1; i <= 5; ++i) {
        uint8_t *s = kytShmTransClientRead(reader, &ch, &err);
        ASSERT_NE(s, nullptr) << err.text;
        EXPECT_EQ(kytShmSlotPayloadLength(s), i);
      }
      // Released by the next read.
      uint8_t *view = viewOf(r.writer);
      if (c.newGeneration) view[44] ^= 0x5A;
      memcpy(view + 32, &c.writeCount, sizeof c.writeCount);
      TroxError e{};
      EXPECT_EQ(kytShmTransClientRead(reader, &ch, &e), nullptr);
      EXPECT_EQ(textOf(e), kWriterGoneText);
      EXPECT_EQ(e.errorId, -1);
      EXPECT_EQ(reader->writerGone, 1);
      EXPECT_EQ(kytShmTransDetach(reader, &err), 0);
      if (c.newGeneration) {
        EXPECT_EQ(kytShmTransGetFreeBuffer(r.writer, 1, &e), nullptr);
        EXPECT_EQ(textOf(e), "kytShmTransGetFreeBuffer failed because another writer laid the ring out anew.\n");
        const uint64_t offset = r.writer->ring->writeOffset;
        kytShmTransPublish(r.writer, view + offset);
        EXPECT_EQ(r.writer->ring->writeOffset, offset);
        EXPECT_EQ(at<uint64_t>(view, 32), c.writeCount);
      }
    }
  }
}

// A non-blocking reader learns that its writer destroyed the ring or died
// within the writer-check interval of its polls, while one whose writer is
// alive only ever hears "nothing new".
TEST_F(ShmTest, NonBlockingReaderLearnsItsWriterIsGone) {
  kytShmSetWriterCheckInterval(20);
  TroxChannel ch{};
  ch.state = TROX_CH_STATE_ACTIVE;
  enum class Gone { kNot, kNotThoughItsBitsNameNone, kDestroyed, kCreatorDied };
  for (Gone how : {Gone::kNot, Gone::kNotThoughItsBitsNameNone, Gone::kDestroyed, Gone::kCreatorDied}) {
    SCOPED_TRACE(static_cast<int>(how));
    Ring r(8, 32);
    ASSERT_NE(r.writer, nullptr) << r.err.text;
    kytShmTrans *reader = r.attach(0);
    ASSERT_NE(reader, nullptr) << r.err.text;
    r.publish(3);
    if (how == Gone::kDestroyed) {
      EXPECT_EQ(kytShmTransDestroy(r.writer, &err), 0);
      r.writer = nullptr;
    } else if (how == Gone::kCreatorDied) {
      dropCreatorLock(r.writer);
    } else if (how == Gone::kNotThoughItsBitsNameNone) {
      int dead = deadPidBits();
      ASSERT_GE(dead, 0);
      r.writer->segment.header->pid = static_cast<uint16_t>(dead);
    }
    uint8_t *s = kytShmTransClientRead(reader, &ch, &err);
    ASSERT_NE(s, nullptr) << err.text;  // what was published is still read
    EXPECT_EQ(kytShmSlotPayloadLength(s), 3);
    // A live writer: polls that span several check intervals, however
    // seldom a busy host runs them. A gone one: polls until it is learnt.
    const auto start = std::chrono::steady_clock::now();
    const bool alive = how == Gone::kNot || how == Gone::kNotThoughItsBitsNameNone;
    const auto limit = std::chrono::milliseconds(alive ? 100 : 20000);
    TroxError e{};
    int polls = 0;
    while (std::chrono::steady_clock::now() - start < limit || (alive && polls <= 5)) {
      e = TroxError{};
      ++polls;
      if (kytShmTransClientRead(reader, &ch, &e) != nullptr || e.errorId != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (alive) {
      EXPECT_EQ(e.errorId, 0) << e.text;
      EXPECT_EQ(reader->writerGone, 0);
      EXPECT_GT(polls, 5);
    } else {
      EXPECT_EQ(textOf(e), kWriterGoneText);
      EXPECT_EQ(e.errorId, -1);
      EXPECT_EQ(reader->writerGone, 1);
    }
    EXPECT_EQ(kytShmTransDetach(reader, &err), 0);
  }
}

// A server of 4 slots of 32 bytes bound on a fresh key, its accepted writer
// channel and a reader channel connected to it.
struct ChannelRing {
  Key key;
  TroxServer *s = nullptr;
  TroxChannel *w = nullptr;
  TroxChannel *r = nullptr;
  void open(uint8_t blocking, TroxError *err) {
    s = bindShm(key.c_str(), 4, 32, err);
    ASSERT_NE(s, nullptr) << err->text;
    w = acceptShm(s, err);
    ASSERT_NE(w, nullptr) << err->text;
    r = connectShm(key.c_str(), blocking, err);
    ASSERT_NE(r, nullptr) << err->text;
  }
};

// Through the channel: the read fails (readRet -1, the channel closed) once
// the last message is read, and further reads are refused.
TEST_F(ShmTest, BlockingChannelFailsWhenItsServerIsGone) {
  kytShmSetWriterCheckInterval(1);
  ChannelRing ring;
  ASSERT_NO_FATAL_FAILURE(ring.open(1, &err));
  TroxServer *s = ring.s;
  TroxChannel *w = ring.w, *r = ring.r;
  EXPECT_EQ(publish(w, message(1, 5), &err), 0) << err.text;
  EXPECT_EQ(troxCloseChannel(w, &err), 0);
  EXPECT_EQ(troxCloseServer(s, &err), 0);
  int32_t rr = 7;
  TroxBuffer *got = troxRead(r, &rr, &err);
  ASSERT_NE(got, nullptr) << err.text;
  EXPECT_EQ(Bytes(got->data, got->data + got->length), message(1, 5));
  EXPECT_EQ(troxRead(r, &rr, &err), nullptr);
  EXPECT_EQ(rr, -1);
  EXPECT_EQ(textOf(err), kWriterGoneText);
  EXPECT_EQ(err.channel, r);
  EXPECT_EQ(r->state, TROX_CH_STATE_CLOSED);
  rr = 7;
  EXPECT_EQ(troxRead(r, &rr, &err), nullptr);
  EXPECT_EQ(textOf(err), "troxRead() Only Channels in TROX_CH_STATE_ACTIVE state can get read.\n");
  EXPECT_EQ(troxCloseChannel(r, &err), 0);
}

// Non-blocking through the channel: reads would block while the server
// lives, and fail (readRet -1, the channel closed) within the check
// interval once it is gone.
TEST_F(ShmTest, NonBlockingChannelFailsWhenItsServerIsGone) {
  kytShmSetWriterCheckInterval(1);
  ChannelRing ring;
  ASSERT_NO_FATAL_FAILURE(ring.open(0, &err));
  TroxServer *s = ring.s;
  TroxChannel *w = ring.w, *r = ring.r;
  int32_t rr = 7;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(troxRead(r, &rr, &err), nullptr);
  EXPECT_EQ(rr, TROX_RET_READ_WOULD_BLOCK);
  EXPECT_EQ(troxCloseChannel(w, &err), 0);
  EXPECT_EQ(troxCloseServer(s, &err), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(troxRead(r, &rr, &err), nullptr);
  } while (rr == TROX_RET_READ_WOULD_BLOCK && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(rr, -1);
  EXPECT_EQ(textOf(err), kWriterGoneText);
  EXPECT_EQ(r->state, TROX_CH_STATE_CLOSED);
  EXPECT_EQ(troxCloseChannel(r, &err), 0);
}


// ---- writers of one key at the same instant ---------------------------------

// Two writers (threads, or processes) create one key at the same instant,
// round after round: exactly one wins, the other is refused with the text of
// a key in use, and a reader attaches to the winner's ring every time.
struct CreateRace {
  static constexpr int kRounds = 1000;
  std::atomic<int> go{0};
  std::atomic<int> arrived[2]{};
  std::atomic<int> attached{0};
  std::atomic<int> finished[2]{};
  int8_t outcome[2][kRounds];  // 1 won, 2 refused with the text, 3 anything else
};

void raceSide(CreateRace *race, int side, const char *key) {
  char expected[300];
  for (int round = 0; round < CreateRace::kRounds; ++round) {
    while (race->go.load() <= round) sched_yield();
    KytShmTransCreateOpts o{key, 4, 32};
    TroxError e{};
    kytShmTrans *w = kytShmTransCreate(&o, &e);
    snprintf(expected, sizeof expected,
             "kytShmTransCreate unable to create shared memory segment with key %s and size %llu.\n", key,
             static_cast<unsigned long long>(4 * kytShmSlotSize(32) + 64));
    race->outcome[side][round] = w ? 1 : (textOf(e) == expected ? 2 : 3);
    race->arrived[side].store(round + 1);
    while (race->attached.load() <= round) sched_yield();
    if (w) kytShmTransDestroy(w, &e);
    race->finished[side].store(round + 1);
  }
}

TEST_F(ShmTest, TwoWritersCreatingOneKeyAtOnceLeaveOneWinnerReadersAttachTo) {
  for (bool processes : {false, true}) {
    SCOPED_TRACE(processes ? "processes" : "threads");
    Key key;
    void *mem = mmap(nullptr, sizeof(CreateRace), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto *race = new (mem) CreateRace;
    std::thread threads[2];
    pid_t children[2] = {-1, -1};
    for (int side = 0; side < 2; ++side) {
      if (!processes) {
        threads[side] = std::thread(raceSide, race, side, key.c_str());
        continue;
      }
      children[side] = fork();
      ASSERT_GE(children[side], 0);
      if (children[side] == 0) {
        raceSide(race, side, key.c_str());
        _exit(0);
      }
    }
    int bothWon = 0, noneWon = 0, otherFailure = 0, noAttach = 0;
    for (int round = 0; round < CreateRace::kRounds; ++round) {
      race->go.store(round + 1);
      while (race->arrived[0].load() <= round || race->arrived[1].load() <= round) sched_yield();
      const int winners = (race->outcome[0][round] == 1) + (race->outcome[1][round] == 1);
      bothWon += winners == 2;
      noneWon += winners == 0;
      otherFailure += race->outcome[0][round] == 3 || race->outcome[1][round] == 3;
      if (winners > 0) {
        KytShmTransAttachOpts o{key.c_str(), 0, 0};
        TroxError e{};
        kytShmTrans *reader = kytShmTransAttach(&o, &e);
        if (reader)
          kytShmTransDetach(reader, &e);
        else
          ++noAttach;
      }
      race->attached.store(round + 1);
      while (race->finished[0].load() <= round || race->finished[1].load() <= round) sched_yield();
    }
    for (std::thread &t : threads)
      if (t.joinable()) t.join();
    for (pid_t child : children) {
      if (child <= 0) continue;
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(bothWon, 0);
    EXPECT_EQ(noneWon, 0);
    EXPECT_EQ(otherFailure, 0);
    EXPECT_EQ(noAttach, 0);
    race->~CreateRace();
    munmap(mem, sizeof(CreateRace));
  }
}

// A writer forks and the child lets go of its copy of the writer: the
// parent's ring, mutex and names stay as they were, its reader goes on
// reading, and a new reader attaches.
TEST_F(ShmTest, AForkedChildsDestroyLeavesTheParentsRing) {
  kytShmSetWriterCheckInterval(1);
  Ring r(8, 32);
  ASSERT_NE(r.writer, nullptr) << r.err.text;
  kytShmTrans *reader = r.attach(0);
  ASSERT_NE(reader, nullptr) << r.err.text;
  TroxChannel ch{};
  ch.state = TROX_CH_STATE_ACTIVE;
  r.publish(1);
  const uint8_t *view = viewOf(r.writer);
  const std::string wordsBefore(reinterpret_cast<const char *>(view), KYT_SHM_FIRST_SLOT);
  int semBefore = -1, semAfter = -2;
  sem_getvalue(r.writer->controlMutex->sem, &semBefore);
  struct stat segBefore, segAfter, mtxBefore, mtxAfter;
  const std::string segPath = "/dev/shm/" + r.key.text + "_mem";
  const std::string mtxPath = "/dev/shm/sem." + r.key.text + "_mtx0";
  ASSERT_EQ(stat(segPath.c_str(), &segBefore), 0);
  ASSERT_EQ(stat(mtxPath.c_str(), &mtxBefore), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TroxError e{};
    _exit(kytShmTransDestroy(r.writer, &e) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(view), KYT_SHM_FIRST_SLOT), wordsBefore);
  sem_getvalue(r.writer->controlMutex->sem, &semAfter);
  EXPECT_EQ(semAfter, semBefore);
  ASSERT_EQ(stat(segPath.c_str(), &segAfter), 0);
  EXPECT_EQ(segAfter.st_ino, segBefore.st_ino);
  ASSERT_EQ(stat(mtxPath.c_str(), &mtxAfter), 0);
  EXPECT_EQ(mtxAfter.st_ino, mtxBefore.st_ino);
  // The reader still hears its writer, after a writer check too.
  uint8_t *s = kytShmTransClientRead(reader, &ch, &err);
  ASSERT_NE(s, nullptr) << err.text;
  EXPECT_EQ(kytShmSlotPayloadLength(s), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  TroxError e{};
  EXPECT_EQ(kytShmTransClientRead(reader, &ch, &e), nullptr);
  EXPECT_EQ(e.errorId, 0) << e.text;
  EXPECT_EQ(reader->writerGone, 0);
  r.publish(2);
  s = kytShmTransClientRead(reader, &ch, &err);
  ASSERT_NE(s, nullptr) << err.text;
  EXPECT_EQ(kytShmSlotPayloadLength(s), 2);
  kytShmTrans *late = r.attach(0);
  ASSERT_NE(late, nullptr) << r.err.text;
  EXPECT_EQ(kytShmTransDetach(late, &err), 0);
  EXPECT_EQ(kytShmTransDetach(reader, &err), 0);
}

// A writer process that forked a worker (which neither execs nor destroys
// its copy of the writer) and was then killed: a new writer on the key is
// accepted while the worker lives, and its reader reads its messages.
TEST_F(ShmTest, AKilledWritersForkedWorkerDoesNotKeepItsKey) {
  Key key;
  KytShmTransCreateOpts o{key.c_str(), 8, 32};
  int ready[2], gate[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(gate), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(ready[0]);
    close(gate[1]);
    TroxError e{};
    kytShmTrans *w = kytShmTransCreate(&o, &e);
    pid_t worker = w ? fork() : -1;
    if (worker == 0) {
      // Lives on with the writer's mapping and descriptors until the test
      // ends. It says it is ready itself: a forked child lets go of the key
      // before its own code runs, but a busy host may run it only later.
      (void)!write(ready[1], "y", 1);
      close(ready[1]);
      char byte;
      while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    if (worker < 0) (void)!write(ready[1], "n", 1);
    for (;;) pause();
  }
  close(ready[1]);
  close(gate[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, 'y');
  kill(writer, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  TroxError e{};
  kytShmTrans *second = kytShmTransCreate(&o, &e);
  EXPECT_NE(second, nullptr) << e.text;
  if (second) {
    KytShmTransAttachOpts a{key.c_str(), 0, 0};
    kytShmTrans *reader = kytShmTransAttach(&a, &e);
    ASSERT_NE(reader, nullptr) << e.text;
    uint8_t *slot = kytShmTransGetFreeBuffer(second, 0, &e);
    ASSERT_NE(slot, nullptr) << e.text;
    kytShmSlotSetPayloadLength(slot, 5);
    kytShmTransPublish(second, slot);
    TroxChannel ch{};
    ch.state = TROX_CH_STATE_ACTIVE;
    uint8_t *got = kytShmTransClientRead(reader, &ch, &e);
    ASSERT_NE(got, nullptr) << e.text;
    EXPECT_EQ(kytShmSlotPayloadLength(got), 5);
    EXPECT_EQ(kytShmTransDetach(reader, &e), 0);
    EXPECT_EQ(kytShmTransDestroy(second, &e), 0);
  }
  close(gate[1]);  // the worker ends
}

// A writer process killed and not yet reaped (a zombie, whose process id
// still answers) is gone to its readers, blocking or not, and so is one
// whose header's 16 bits name a live process (this test's own).
TEST_F(ShmTest, AKilledUnreapedWriterIsGoneWhateverItsHeaderBitsName) {
  kytShmSetWriterCheckInterval(1);
  for (uint8_t blocking : {0, 1}) {
    for (bool bitsOfThisProcess : {false, true}) {
      SCOPED_TRACE(std::string(blocking ? "blocking" : "polling") +
                   (bitsOfThisProcess ? ", bits of this process" : ", its own bits"));
      Key key;
      KytShmTransCreateOpts o{key.c_str(), 8, 32};
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      const pid_t parent = getpid();
      pid_t writer = fork();
      ASSERT_GE(writer, 0);
      if (writer == 0) {
        close(ready[0]);
        TroxError e{};
        kytShmTrans *w = kytShmTransCreate(&o, &e);
        if (w && bitsOfThisProcess) w->segment.header->pid = static_cast<uint16_t>(parent & 0xFFFF);
        (void)!write(ready[1], w ? "y" : "n", 1);
        for (;;) pause();
      }
      close(ready[1]);
      char ok = 0;
      ASSERT_EQ(read(ready[0], &ok, 1), 1);
      close(ready[0]);
      ASSERT_EQ(ok, 'y');
      KytShmTransAttachOpts a{key.c_str(), blocking, 0};
      TroxError e{};
      kytShmTrans *reader = kytShmTransAttach(&a, &e);
      ASSERT_NE(reader, nullptr) << e.text;
      ASSERT_EQ(kill(writer, SIGKILL), 0);
      // Ended, not reaped: its id still answers.
      siginfo_t info{};
      ASSERT_EQ(waitid(P_PID, static_cast<id_t>(writer), &info, WEXITED | WNOWAIT), 0);
      ASSERT_EQ(kill(writer, 0), 0);
      TroxChannel ch{};
      ch.state = TROX_CH_STATE_ACTIVE;
      // A polling reader is asked until it is told (the limit only ends a
      // reader never told); a blocking one is told by its read.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      e = TroxError{};
      while (kytShmTransClientRead(reader, &ch, &e) == nullptr && e.text[0] == '\0' &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(textOf(e), kWriterGoneText);
      EXPECT_EQ(reader->writerGone, 1);
      EXPECT_EQ(kytShmTransDetach(reader, &e), 0);
      ASSERT_EQ(waitpid(writer, nullptr, 0), writer);
    }
  }
}

// A reader that reconnects in a loop, as programs do once told their writer
// is gone (or that they lag): it counts the messages of payload length 100
// or more (the restarted writer's) that it read.
struct Reconnecting {
  std::string key;
  uint8_t blocking;
  TroxChannel channel{};
  std::atomic<int> attaches{0}, restartedRead{0};
  std::thread thread;
  Reconnecting(const std::string &k, uint8_t b) : key(k), blocking(b) {
    channel.state = TROX_CH_STATE_ACTIVE;
    thread = std::thread([this] { run(); });
  }
  bool active() { return __atomic_load_n(&channel.state, __ATOMIC_ACQUIRE) == TROX_CH_STATE_ACTIVE; }
  void run() {
    KytShmTransAttachOpts o{key.c_str(), blocking, 0};
    while (active()) {
      TroxError e{};
      kytShmTrans *r = kytShmTransAttach(&o, &e);
      if (!r) {
        sched_yield();
        continue;
      }
      ++attaches;
      while (active()) {
        e = TroxError{};
        uint8_t *got = kytShmTransClientRead(r, &channel, &e);
        if (got) {
          if (kytShmSlotPayloadLength(got) >= 100) ++restartedRead;
          continue;
        }
        if (e.errorId == KYT_SHM_DISCONNECTED) r = nullptr;  // cut off: the record is gone
        if (e.text[0] != '\0') break;  // told: reconnect
        sched_yield();
      }
      if (r) kytShmTransDetach(r, &e);
    }
  }
  ~Reconnecting() {
    __atomic_store_n(&channel.state, TROX_CH_STATE_INACTIVE, __ATOMIC_RELEASE);
    thread.join();
  }
};

// A writer process that is killed, or that exits without closing, while 2,
// 4 or 6 readers reconnect in a loop: a restarted writer is served on its key
// within a second, and each reader ends up reading the restarted writer.
TEST_F(ShmTest, ADeadWritersKeyServesARestartedWriterWhileItsReadersReconnect) {
  struct Case {
    int readers;
    bool exits;
  } cases[] = {{2, false}, {4, false}, {6, false}, {2, true}, {6, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.readers) + (c.exits ? " readers, the writer exits" : " readers, the writer killed"));
    Key key;
    int ready[2], gate[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(gate), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      close(ready[0]);
      close(gate[1]);
      KytShmTransCreateOpts o{key.c_str(), 16, 64};
      TroxError e{};
      kytShmTrans *w = kytShmTransCreate(&o, &e);
      (void)!write(ready[1], w ? "y" : "n", 1);
      char byte;
      while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);  // without closing
    }
    close(ready[1]);
    close(gate[0]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 'y');
    std::vector<std::unique_ptr<Reconnecting>> readers;
    for (int i = 0; i < c.readers; ++i)
      readers.emplace_back(new Reconnecting(key.c_str(), static_cast<uint8_t>(i % 2)));
    const auto attachLimit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (auto &r : readers)
      while (r->attaches.load() == 0 && std::chrono::steady_clock::now() < attachLimit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto &r : readers) ASSERT_GT(r->attaches.load(), 0) << "a reader never attached to the first writer";
    if (c.exits)
      (void)!write(gate[1], "x", 1);
    else
      kill(writer, SIGKILL);
    ASSERT_EQ(waitpid(writer, nullptr, 0), writer);
    close(gate[1]);
    // The promise's limit: the writer is asked again until a second has passed.
    KytShmTransCreateOpts o{key.c_str(), 16, 200};
    kytShmTrans *restarted = nullptr;
    TroxError e{};
    const auto servedBy = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int refusals = 0;
    for (;;) {
      e = TroxError{};
      restarted = kytShmTransCreate(&o, &e);
      if (restarted || std::chrono::steady_clock::now() >= servedBy) break;
      ++refusals;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(restarted, nullptr) << "refused " << refusals << " times for a second: " << e.text;
    const auto readLimit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto everyoneRead = [&] {
      for (auto &r : readers)
        if (r->restartedRead.load() == 0) return false;
      return true;
    };
    uint16_t length = 100;
    while (!everyoneRead() && std::chrono::steady_clock::now() < readLimit) {
      uint8_t *slot = kytShmTransGetFreeBuffer(restarted, 0, &e);
      ASSERT_NE(slot, nullptr) << e.text;
      kytShmSlotSetPayloadLength(slot, length);
      kytShmTransPublish(restarted, slot);
      length = static_cast<uint16_t>(length == 150 ? 100 : length + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (size_t i = 0; i < readers.size(); ++i)
      EXPECT_GT(readers[i]->restartedRead.load(), 0) << "reader " << i << " never read the restarted writer";
    readers.clear();
    EXPECT_EQ(kytShmTransDestroy(restarted, &e), 0) << e.text;
  }
}

}  // namespace

// A reader that attaches to a key whose writer was killed (and reaped)
// before any new writer took the key: it is either refused, as on Windows,
// or told at its first read that its writer is gone. Never served as
// connected to a ring no one will write.
TEST_F(ShmTest, AnAttachToAKilledWritersKeyIsRefusedOrToldAtOnce) {
  for (uint8_t blocking : {0, 1}) {
    SCOPED_TRACE(blocking ? "blocking" : "polling");
    Key key;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      close(ready[0]);
      KytShmTransCreateOpts o{key.c_str(), 8, 32};
      TroxError e{};
      kytShmTrans *w = kytShmTransCreate(&o, &e);
      (void)!write(ready[1], w ? "y" : "n", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 'y');
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    ASSERT_EQ(waitpid(writer, nullptr, 0), writer);
    KytShmTransAttachOpts a{key.c_str(), blocking, 0};
    TroxError e{};
    kytShmTrans *reader = kytShmTransAttach(&a, &e);
    if (!reader) continue;  // refused: sound
    EXPECT_EQ(kytShmSegCreatorAlive(&reader->segment), 0);
    TroxChannel ch{};
    ch.state = TROX_CH_STATE_ACTIVE;
    e = TroxError{};
    uint8_t *got = kytShmTransClientRead(reader, &ch, &e);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(textOf(e), kWriterGoneText) << "attached to a dead writer's ring and not told";
    if (e.errorId != KYT_SHM_DISCONNECTED) kytShmTransDetach(reader, &e);
  }
}

// Two threads create one key at once, a thousand rounds, while a third
// attaches in a loop: exactly one creator wins each round (none is refused
// for a writer that is gone), and an attach only ever returns a whole
// segment.
TEST_F(ShmTest, TwoCreatorsAtOnceBesideAnAttachingThreadOneWinsEachRound) {
  Key key;
  std::atomic<bool> stop{false};
  std::atomic<int> badAttach{0};
  std::thread attacher([&] {
    while (!stop.load()) {
      KytShmSeg r;
      char text[KYT_SHM_ERROR_TEXT_SIZE] = "";
      if (kytShmSegAttach(&r, key.c_str(), text, sizeof text) == 1) {
        if (r.header->magic != KYT_SHM_MAGIC) ++badAttach;
        kytShmSegDetach(&r);
      }
    }
  });
  int bothWon = 0, noneWon = 0;
  for (int round = 0; round < 1000; ++round) {
    KytShmSeg seg[2];
    int rc[2];
    char text[2][KYT_SHM_ERROR_TEXT_SIZE] = {"", ""};
    std::atomic<int> go{0};
    std::thread a([&] {
      ++go;
      while (go.load() < 2) {
      }
      rc[0] = kytShmSegCreate(&seg[0], key.c_str(), 64, text[0], sizeof text[0]);
    });
    ++go;
    while (go.load() < 2) {
    }
    rc[1] = kytShmSegCreate(&seg[1], key.c_str(), 64, text[1], sizeof text[1]);
    a.join();
    const int won = (rc[0] == 1) + (rc[1] == 1);
    if (won == 2) ++bothWon;
    if (won == 0 && ++noneWon == 1) ADD_FAILURE() << "round " << round << ": " << text[0] << " / " << text[1];
    for (int i = 0; i < 2; ++i)
      if (rc[i] == 1) kytShmSegDestroy(&seg[i]);
  }
  stop = true;
  attacher.join();
  EXPECT_EQ(bothWon, 0);
  EXPECT_EQ(noneWon, 0);
  EXPECT_EQ(badAttach.load(), 0);
}

// The state letter of one of this process's threads ('S' while it sleeps in
// a wait), or 0 when it cannot be read.
static char threadState(pid_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  FILE *f = fopen(path, "r");
  if (!f) return 0;
  char line[512] = {0};
  const bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char *close = got ? strrchr(line, ')') : nullptr;
  return close && close[1] == ' ' ? close[2] : 0;
}

// Readers reconnect on a key whose writer was killed while a new writer
// lays out its ring, stepped: a reader that opened the killed writer's
// control mutex (the new writer makes that name anew) before the new writer
// made its own waits on the old one; it is let through while the new writer
// (a process stopped by the test) is in the middle of laying out its ring.
// Its first read must be the new writer's first message, or it must be
// refused or told. Each step is judged by events: the reader is seen asleep
// on the old mutex before the new writer starts, and a round counts only when
// the reader's attach ended while the new writer was stopped before its
// create returned.
TEST_F(ShmTest, AReaderLetThroughTheOldControlMutexMidLayoutReadsTheNewWritersFirstMessage) {
  kytShmSetMutexWaitLimit(20000);
  int caught = 0;
  for (int round = 0; round < 60 && caught < 5 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Key key;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t old = fork();
    ASSERT_GE(old, 0);
    if (old == 0) {
      KytShmTransCreateOpts o{key.c_str(), 8, 32};
      TroxError e{};
      kytShmTrans *w = kytShmTransCreate(&o, &e);
      (void)!write(ready[1], w ? "y" : "n", 1);
      for (;;) pause();
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    ASSERT_EQ(kill(old, SIGKILL), 0);
    ASSERT_EQ(waitpid(old, nullptr, 0), old);
    // Hold the killed writer's control mutex, and start a reader on it.
    const std::string semName = "/" + std::string(key.c_str()) + "_mtx0";
    sem_t *oldSem = sem_open(semName.c_str(), 0);
    ASSERT_NE(oldSem, SEM_FAILED);
    ASSERT_EQ(sem_wait(oldSem), 0);
    kytShmTrans *reader = nullptr;
    TroxError re{};
    std::atomic<pid_t> readerTid{0};
    std::atomic<bool> attached{false};
    std::thread r([&] {
      readerTid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      KytShmTransAttachOpts a{key.c_str(), 0, 0};
      reader = kytShmTransAttach(&a, &re);
      attached.store(true);
    });
    // The reader asleep: nothing in an attach sleeps but the mutex wait.
    bool waiting = false;
    for (int i = 0; i < 100000 && !waiting && !attached.load(); ++i) {
      const pid_t tid = readerTid.load();
      waiting = tid != 0 && threadState(tid) == 'S';
      if (!waiting) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_TRUE(waiting) << "the reader never waited on the old mutex";
    const std::string memName = "/" + std::string(key.c_str()) + "_mem";
    struct stat oldObject {};
    {
      int fd = shm_open(memName.c_str(), O_RDONLY, 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fstat(fd, &oldObject), 0);
      close(fd);
    }
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      KytShmTransCreateOpts o{key.c_str(), 65535, 8};
      TroxError e{};
      kytShmTrans *w = kytShmTransCreate(&o, &e);
      (void)!write(ready[1], w ? "y" : "n", 1);
      char byte;
      (void)!read(gate[0], &byte, 1);
      uint8_t *slot = kytShmTransGetFreeBuffer(w, 0, &e);
      kytShmSlotSetPayloadLength(slot, 5);
      memcpy(slot + KYT_SHM_SLOT_HEADER, "first", 5);
      kytShmTransPublish(w, slot);
      (void)!write(ready[1], "p", 1);
      for (;;) pause();
    }
    // Stop the new writer as soon as its own segment's magic is whole.
    bool stopped = false;
    for (int spins = 0; spins < 20000000 && !stopped; ++spins) {
      int fd = shm_open(memName.c_str(), O_RDONLY, 0);
      if (fd < 0) continue;
      struct stat st;
      if (fstat(fd, &st) == 0 && st.st_ino != oldObject.st_ino && st.st_size >= 24) {
        void *v = mmap(nullptr, 24, PROT_READ, MAP_SHARED, fd, 0);
        if (v != MAP_FAILED) {
          uint32_t magic;
          memcpy(&magic, v, sizeof magic);
          if (magic == KYT_SHM_MAGIC) stopped = kill(writer, SIGSTOP) == 0;
          munmap(v, 24);
        }
      }
      close(fd);
    }
    pollfd p{ready[0], POLLIN, 0};
    bool midLayout = stopped && poll(&p, 1, 0) == 0;  // its create had not returned
    sem_post(oldSem);
    // Let go of the old mutex, the reader waits for nothing more: it attaches
    // while the new writer stays stopped.
    for (int i = 0; i < 100000 && midLayout && !attached.load(); ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (!attached.load()) midLayout = false;
    kill(writer, SIGCONT);
    r.join();
    sem_close(oldSem);
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    (void)!write(gate[1], "g", 1);
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    if (midLayout) {
      ++caught;
      if (!reader) {
        EXPECT_NE(re.text[0], '\0') << "refused untold";
      } else {
        const unsigned long long startedAt = reader->localRing.readOffset, ringStart = reader->localRing.start;
        TroxChannel ch{};
        ch.state = TROX_CH_STATE_ACTIVE;
        uint8_t *m = nullptr;
        re = TroxError{};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!(m = kytShmTransClientRead(reader, &ch, &re)) && re.text[0] == '\0' &&
               std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (m) {
          EXPECT_EQ(kytShmSlotPayloadLength(m), 5u) << "a slot the writer never wrote read as a message (the reader "
                                                       "started at offset "
                                                    << startedAt << ", the ring at " << ringStart << ")";
          EXPECT_EQ(std::string(reinterpret_cast<char *>(m) + KYT_SHM_SLOT_HEADER, 5), "first");
        } else {
          EXPECT_NE(re.text[0], '\0') << "neither read nor told";
        }
        if (re.errorId != KYT_SHM_DISCONNECTED) kytShmTransDetach(reader, &re);
      }
    } else if (reader) {
      kytShmTransDetach(reader, &re);
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    close(gate[0]);
    close(gate[1]);
    close(ready[0]);
    close(ready[1]);
  }
  RecordProperty("caughtMidLayout", caught);
  EXPECT_GT(caught, 0) << "never stopped the new writer mid layout";
}
