// Under wine: the shared-memory transport on Windows named objects. A writer
// in this program and a reader in a second wine process (the reader program
// of the native tests, beside this one); the key limits; the mapping's
// access list names the creating user alone, and a mapping of the same name
// open to everyone is not taken over.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Trox/Impl/tests/shm_trox_util.h"
#include "transport_utils/kytShmSeg.h"
#include "win32/kytShmSecurity.h"

using namespace shm_trox;

namespace {

std::string uniqueKey(size_t length = 0) {
  static unsigned counter = 0;
  std::string key =
      "q3shm_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(counter++);
  if (key.size() < length) key.append(length - key.size(), 'k');
  return key;
}

std::string hexOf(const Bytes &b) {
  std::string s;
  char two[3];
  for (uint8_t c : b) {
    snprintf(two, sizeof two, "%02x", c);
    s += two;
  }
  return s;
}

std::string folderOfThisProgram() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string p(path, n);
  return p.substr(0, p.find_last_of('\\'));
}

// A test program beside this one with its standard input and output on
// pipes.
struct Peer {
  PROCESS_INFORMATION process{};
  HANDLE in = nullptr, out = nullptr;
  std::string pending;
  bool started = false;
  Peer(const char *name, const std::string &arguments, const char *folder = nullptr) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    if (!CreatePipe(&childIn, &in, &inherit, 0) || !CreatePipe(&out, &childOut, &inherit, 0))
      return;
    SetHandleInformation(in, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::string program = folderOfThisProgram() + "\\" + name;
    std::string line = "\"" + program + "\" " + arguments;
    std::vector<char> writable(line.begin(), line.end());
    writable.push_back('\0');
    started = CreateProcessA(program.c_str(), writable.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             folder, &startup, &process);
    CloseHandle(childIn);
    CloseHandle(childOut);
  }
  ~Peer() {
    if (in) CloseHandle(in);
    if (out) CloseHandle(out);
    if (started) {
      if (WaitForSingleObject(process.hProcess, 5000) != WAIT_OBJECT_0)
        TerminateProcess(process.hProcess, 9);
      CloseHandle(process.hProcess);
      CloseHandle(process.hThread);
    }
  }
  // The next line of its output (without the line end), "" after 10 s.
  std::string line() {
    DWORD start = GetTickCount();
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      DWORD available = 0;
      if (!PeekNamedPipe(out, nullptr, 0, nullptr, &available, nullptr)) return "";
      if (available == 0) {
        if (GetTickCount() - start > 10000) return "";
        Sleep(5);
        continue;
      }
      char buf[512];
      DWORD n = 0;
      if (!ReadFile(out, buf, available < sizeof buf ? available : sizeof buf, &n, nullptr) ||
          n == 0)
        return "";
      pending.append(buf, n);
    }
  }
  void say(const char *line) {
    DWORD n = 0;
    WriteFile(in, line, static_cast<DWORD>(strlen(line)), &n, nullptr);
  }
  void go() { say("go\n"); }
};

// The reader program of the native tests.
struct Reader : Peer {
  Reader(const std::string &key, int blocking, int count, int rounds = 1, const char *folder = nullptr)
      : Peer("q3_trox_win32_shm_reader.exe",
             key + " " + std::to_string(blocking) + " " + std::to_string(count) + " " + std::to_string(rounds),
             folder) {}
};

// A writer process of 16 slots of up to 64 bytes on the key, which ends
// without closing at "exit".
struct WriterProcess : Peer {
  explicit WriterProcess(const std::string &key) : Peer("q3_trox_win32_shm_writer.exe", key) {}
};

class WinShm : public ::testing::Test {
 protected:
  std::string key = uniqueKey();
  TroxError err{};
  TroxServer *server = nullptr;
  TroxChannel *writer = nullptr;
  void bind(uint32_t slots, uint32_t maxMessage) {
    ASSERT_EQ(troxInitialize(0, &err), 0);
    server = bindShm(key.c_str(), slots, maxMessage, &err);
    ASSERT_NE(server, nullptr) << err.text;
    writer = acceptShm(server, &err);
    ASSERT_NE(writer, nullptr) << err.text;
  }
  void TearDown() override {
    if (writer) troxCloseChannel(writer, &err);
    if (server) troxCloseServer(server, &err);
    while (troxUninitialize() == 0) {
    }
  }
};

TEST_F(WinShm, AReaderAttachedAfterTenMessagesReadsFromTheEleventhInOrder) {
  ASSERT_NO_FATAL_FAILURE(bind(64, 100));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(publish(writer, message(i, 20 + i), &err), 0);
  Reader r(key, 0, 5);
  ASSERT_TRUE(r.started);
  ASSERT_EQ(r.line(), "attached");
  for (int i = 10; i < 15; ++i) ASSERT_EQ(publish(writer, message(i, 20 + i), &err), 0);
  r.go();
  for (int i = 10; i < 15; ++i) EXPECT_EQ(r.line(), "msg 0 " + hexOf(message(i, 20 + i))) << i;
  EXPECT_EQ(r.line(), "done");
}

TEST_F(WinShm, SlotSizesFromOneByteToTheLargestMessage) {
  ASSERT_NO_FATAL_FAILURE(bind(16, 256));
  Reader r(key, 0, 4);
  ASSERT_TRUE(r.started);
  ASSERT_EQ(r.line(), "attached");
  const size_t sizes[] = {1, 8, 255, 256};
  for (size_t i = 0; i < 4; ++i)
    ASSERT_EQ(publish(writer, message(int(i), sizes[i]), &err), 0) << err.text;
  r.go();
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(r.line(), "msg 0 " + hexOf(message(int(i), sizes[i]))) << i;
  EXPECT_EQ(r.line(), "done");
}

TEST_F(WinShm, AReaderSevenBehindOnEightSlotsIsCutOff) {
  ASSERT_NO_FATAL_FAILURE(bind(8, 32));
  Reader r(key, 0, 1);
  ASSERT_TRUE(r.started);
  ASSERT_EQ(r.line(), "attached");
  for (int i = 0; i < 7; ++i) ASSERT_EQ(publish(writer, message(i, 8), &err), 0);
  r.go();
  std::string text =
      "kytShmTransClientRead disconnected from shared memory because reader lags writer by 7 "
      "messages.";
  std::string written = r.line();
  EXPECT_NE(written.find("> " + text), std::string::npos) << written;
  EXPECT_EQ(r.line(), "");
  EXPECT_EQ(r.line(), "lag -62 " + text);
  EXPECT_EQ(r.line(), "done");
}

// A second writer with the same ring on the key of a live writer is
// refused: the first writes on, and the reader process reads its messages.
TEST_F(WinShm, ASecondWriterWithTheSameRingIsRefused) {
  ASSERT_NO_FATAL_FAILURE(bind(16, 64));
  Reader r(key, 0, 3);
  ASSERT_TRUE(r.started);
  ASSERT_EQ(r.line(), "attached");
  TroxError e{};
  EXPECT_EQ(bindShm(key.c_str(), 16, 64, &e), nullptr);
  EXPECT_EQ(textOf(e), "kytShmTransCreate unable to create shared memory segment with key " + key +
                           " and size " + std::to_string(16 * kytShmSlotSize(64) + 64) + ".\n");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(publish(writer, message(i, 16), &err), 0) << err.text;
  r.go();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.line(), "msg 0 " + hexOf(message(i, 16))) << i;
  EXPECT_EQ(r.line(), "done");
}

const char kWriterGoneText[] = "kytShmTransClientRead failed because the writer is gone.\n";

// Two readers of a writer that is closed hold what their last reads gave,
// the first part of a packed slot and a plain message: a new writer on the
// key is served at once beside their mapping (on a name of its own), and
// their buffers stay as they were; each reads on what the old writer
// published (the rest of the packed slot, the plain message), and the read
// after that says the writer is gone (no check interval needed: the writer
// let go), no part of a slot comes after it; a reader connecting now reads
// the new writer.
TEST_F(WinShm, ReadersHoldingSlotsOfAClosedWriterKeepThemWholeWhileANewWriterServesTheKey) {
  kytShmSetWriterCheckInterval(600000);
  ASSERT_NO_FATAL_FAILURE(bind(8, 64));
  TroxChannel *holders[2] = {connectShm(key.c_str(), 0, &err), nullptr};
  ASSERT_NE(holders[0], nullptr) << err.text;
  holders[1] = connectShm(key.c_str(), 0, &err);
  ASSERT_NE(holders[1], nullptr) << err.text;
  ASSERT_EQ(publishPacked(writer, {{'a', 'b', 'c'}, {'1', '2', '3', '4', '5'}}, 40, &err), 0) << err.text;
  ASSERT_EQ(publish(writer, message(7, 24), &err), 0) << err.text;
  int32_t rr = 0;
  TroxBuffer *part = troxRead(holders[0], &rr, &err);
  ASSERT_NE(part, nullptr) << err.text;
  EXPECT_EQ(rr, 1);
  TroxBuffer *plain = nullptr;
  for (int i = 0; i < 3; ++i) plain = troxRead(holders[1], &rr, &err);
  ASSERT_NE(plain, nullptr) << err.text;
  EXPECT_EQ(rr, 0);
  const Bytes partBefore(part->data, part->data + part->length), plainBefore(plain->data, plain->data + plain->length);
  EXPECT_EQ(partBefore, Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(plainBefore, message(7, 24));
  ASSERT_EQ(troxCloseChannel(writer, &err), 0);
  ASSERT_EQ(troxCloseServer(server, &err), 0);
  writer = nullptr;
  server = nullptr;

  ASSERT_NO_FATAL_FAILURE(bind(8, 64));
  EXPECT_EQ(Bytes(part->data, part->data + part->length), partBefore);
  EXPECT_EQ(Bytes(plain->data, plain->data + plain->length), plainBefore);
  TroxBuffer *rest = troxRead(holders[0], &rr, &err);
  ASSERT_NE(rest, nullptr) << err.text;
  EXPECT_EQ(Bytes(rest->data, rest->data + rest->length), Bytes({'1', '2', '3', '4', '5'}));
  rest = troxRead(holders[0], &rr, &err);
  ASSERT_NE(rest, nullptr) << err.text;
  EXPECT_EQ(Bytes(rest->data, rest->data + rest->length), message(7, 24));
  for (TroxChannel *h : holders) {
    TroxError e{};
    rr = 0;
    EXPECT_EQ(troxRead(h, &rr, &e), nullptr);
    EXPECT_EQ(rr, -1);
    EXPECT_EQ(textOf(e), kWriterGoneText);
    for (int again = 0; again < 3; ++again) EXPECT_EQ(troxRead(h, &rr, &e), nullptr);
  }
  // Both let go at that read, though their channels are still open.
  TroxChannel *fresh = connectShm(key.c_str(), 0, &err);
  ASSERT_NE(fresh, nullptr) << err.text;
  ASSERT_EQ(publish(writer, message(9, 24), &err), 0) << err.text;
  TroxBuffer *b = troxRead(fresh, &rr, &err);
  ASSERT_NE(b, nullptr) << err.text;
  EXPECT_EQ(Bytes(b->data, b->data + b->length), message(9, 24));
  for (TroxChannel *c : {holders[0], holders[1], fresh}) EXPECT_EQ(troxCloseChannel(c, &err), 0);
  kytShmSetWriterCheckInterval(0);
}

// The same with the reader in another process, holding the first part of a
// packed slot between rounds of reads: a new writer is served at once, and
// the reader reads the rest of the old writer's slot and then learns that
// its writer is gone; its process lives on without the mapping.
TEST_F(WinShm, ANewWriterIsServedWhileAReaderProcessHoldsAPartOfTheOld) {
  ASSERT_NO_FATAL_FAILURE(bind(8, 64));
  Reader r(key, 0, 1, 4);
  ASSERT_TRUE(r.started);
  ASSERT_EQ(r.line(), "attached");
  ASSERT_EQ(publishPacked(writer, {{'a', 'b', 'c'}, {'1', '2', '3', '4', '5'}}, 40, &err), 0) << err.text;
  r.go();
  EXPECT_EQ(r.line(), "msg 1 616263");
  EXPECT_EQ(r.line(), "done");
  ASSERT_EQ(troxCloseChannel(writer, &err), 0);
  ASSERT_EQ(troxCloseServer(server, &err), 0);
  writer = nullptr;
  server = nullptr;
  ASSERT_NO_FATAL_FAILURE(bind(8, 64));
  ASSERT_EQ(publish(writer, message(5, 24), &err), 0) << err.text;
  r.go();
  EXPECT_EQ(r.line(), "msg 1 3132333435");
  EXPECT_EQ(r.line(), "done");
  r.go();
  EXPECT_EQ(r.line(), "failed -1 " + std::string(kWriterGoneText, strlen(kWriterGoneText) - 1));
  EXPECT_EQ(r.line(), "done");
}

// The writer's process ends: the system closes its handles, its liveness
// event among them, without the ring's magic cleared. The same, here.
void endCreator(kytShmTrans *writer) {
  CloseHandle(LongToHandle(writer->segment.creatorLock));
  writer->segment.creatorLock = -1;
}

// Publishes count slots of the writer, their payload lengths first, first
// + 1, and so on.
void publishLengths(kytShmTrans *writer, uint16_t first, uint16_t count) {
  TroxError e{};
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t *slot = kytShmTransGetFreeBuffer(writer, 0, &e);
    ASSERT_NE(slot, nullptr) << e.text;
    kytShmSlotSetPayloadLength(slot, static_cast<uint16_t>(first + i));
    kytShmTransPublish(writer, slot);
  }
}

// A writer whose process died while its reader holds a slot of it: a new
// writer is served at once on the key, beside the old mapping, and the
// held slot stays as it was; the reader learns at a read that its writer is
// gone and lets go of the mapping, and a reader attaching now reads the new
// writer. A live writer whose header's 16 bits name no process is alive.
TEST(WinShmRing, ADeadWritersKeyServesANewWriterBesideItsReader) {
  kytShmSetWriterCheckInterval(1);
  std::string key = uniqueKey();
  KytShmTransCreateOpts o{key.c_str(), 8, 32};
  TroxError e{};
  kytShmTrans *first = kytShmTransCreate(&o, &e);
  ASSERT_NE(first, nullptr) << e.text;
  first->segment.header->pid = 1;  // Windows process ids are multiples of 4
  KytShmTransAttachOpts a{key.c_str(), 0, 0};
  kytShmTrans *reader = kytShmTransAttach(&a, &e);
  ASSERT_NE(reader, nullptr) << e.text;
  TroxChannel ch{};
  ch.state = TROX_CH_STATE_ACTIVE;
  for (uint16_t i = 1; i <= 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(publishLengths(first, i, 1));
    uint8_t *got = kytShmTransClientRead(reader, &ch, &e);
    ASSERT_NE(got, nullptr) << e.text;
    EXPECT_EQ(kytShmSlotPayloadLength(got), i);
  }
  Sleep(5);  // past the reader's check interval
  e = TroxError{};
  EXPECT_EQ(kytShmTransClientRead(reader, &ch, &e), nullptr);
  EXPECT_EQ(e.text[0], '\0') << "a live writer is never gone: " << e.text;
  EXPECT_EQ(kytShmTransCreate(&o, &e), nullptr) << "a second writer beside a live one";
  ASSERT_NO_FATAL_FAILURE(publishLengths(first, 4, 1));
  uint8_t *got = kytShmTransClientRead(reader, &ch, &e);
  ASSERT_NE(got, nullptr) << e.text;
  const uint8_t *held = got;
  endCreator(first);
  e = TroxError{};
  kytShmTrans *second = kytShmTransCreate(&o, &e);
  ASSERT_NE(second, nullptr) << e.text;
  ASSERT_NO_FATAL_FAILURE(publishLengths(second, 20, 8));
  EXPECT_EQ(kytShmSlotPayloadLength(held), 4);
  Sleep(5);
  e = TroxError{};
  EXPECT_EQ(kytShmTransClientRead(reader, &ch, &e), nullptr);
  EXPECT_EQ(textOf(e), "kytShmTransClientRead failed because the writer is gone.\n");
  EXPECT_EQ(reader->writerGone, 1);
  EXPECT_EQ(reader->segment.view, nullptr);
  kytShmTrans *fresh = kytShmTransAttach(&a, &e);
  ASSERT_NE(fresh, nullptr) << e.text;
  ASSERT_NO_FATAL_FAILURE(publishLengths(second, 30, 1));
  got = kytShmTransClientRead(fresh, &ch, &e);
  ASSERT_NE(got, nullptr) << e.text;
  EXPECT_EQ(kytShmSlotPayloadLength(got), 30);
  for (kytShmTrans *r : {reader, fresh}) EXPECT_EQ(kytShmTransDetach(r, &e), 0);
  EXPECT_EQ(kytShmTransDestroy(second, &e), 0);
  EXPECT_EQ(kytShmTransDestroy(first, &e), 0);
  kytShmSetWriterCheckInterval(0);
}

// A reader that reconnects in a loop, as programs do once told their writer
// is gone (or that they lag): it counts the messages of payload length 100
// or more (the restarted writer's) that it read.
struct Reconnecting {
  std::string key;
  uint8_t blocking;
  TroxChannel channel{};
  volatile LONG attaches = 0, restartedRead = 0;
  HANDLE thread = nullptr;
  Reconnecting(const std::string &k, uint8_t b) : key(k), blocking(b) {
    channel.state = TROX_CH_STATE_ACTIVE;
    thread = CreateThread(nullptr, 0, [](void *self) -> DWORD { static_cast<Reconnecting *>(self)->run(); return 0; },
                          this, 0, nullptr);
  }
  bool active() { return __atomic_load_n(&channel.state, __ATOMIC_ACQUIRE) == TROX_CH_STATE_ACTIVE; }
  void run() {
    KytShmTransAttachOpts o{key.c_str(), blocking, 0};
    while (active()) {
      TroxError e{};
      kytShmTrans *r = kytShmTransAttach(&o, &e);
      if (!r) {
        SwitchToThread();
        continue;
      }
      InterlockedIncrement(&attaches);
      while (active()) {
        e = TroxError{};
        uint8_t *got = kytShmTransClientRead(r, &channel, &e);
        if (got) {
          if (kytShmSlotPayloadLength(got) >= 100) InterlockedIncrement(&restartedRead);
          continue;
        }
        if (e.errorId == KYT_SHM_DISCONNECTED) r = nullptr;  // cut off: the record is gone
        if (e.text[0] != '\0') break;  // told: reconnect
        SwitchToThread();
      }
      if (r) kytShmTransDetach(r, &e);
    }
  }
  ~Reconnecting() {
    __atomic_store_n(&channel.state, TROX_CH_STATE_INACTIVE, __ATOMIC_RELEASE);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
};

// A writer process that is killed, or that exits without closing, while 2,
// 4 or 6 readers reconnect in a loop: a restarted writer is served on its key
// within a second, and each reader ends up reading the restarted writer.
TEST(WinShmRing, ADeadWritersKeyServesARestartedWriterWhileItsReadersReconnect) {
  struct Case {
    int readers;
    bool exits;
  } cases[] = {{2, false}, {4, false}, {6, false}, {2, true}, {6, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.readers) + (c.exits ? " readers, the writer exits" : " readers, the writer killed"));
    std::string key = uniqueKey();
    WriterProcess old(key);
    ASSERT_TRUE(old.started);
    ASSERT_EQ(old.line(), "ready");
    std::vector<std::unique_ptr<Reconnecting>> readers;
    for (int i = 0; i < c.readers; ++i) readers.emplace_back(new Reconnecting(key, static_cast<uint8_t>(i % 2)));
    const ULONGLONG attachLimit = GetTickCount64() + 20000;
    for (auto &r : readers)
      while (__atomic_load_n(&r->attaches, __ATOMIC_ACQUIRE) == 0 && GetTickCount64() < attachLimit) Sleep(1);
    for (auto &r : readers) ASSERT_GT(r->attaches, 0) << "a reader never attached to the first writer";
    if (c.exits)
      old.say("exit\n");
    else
      TerminateProcess(old.process.hProcess, 9);
    ASSERT_EQ(WaitForSingleObject(old.process.hProcess, 10000), WAIT_OBJECT_0);
    // The promise's limit: the writer is asked again until a second has passed.
    KytShmTransCreateOpts o{key.c_str(), 16, 200};
    kytShmTrans *restarted = nullptr;
    TroxError e{};
    const ULONGLONG servedBy = GetTickCount64() + 1000;
    int refusals = 0;
    for (;;) {
      e = TroxError{};
      restarted = kytShmTransCreate(&o, &e);
      if (restarted || GetTickCount64() >= servedBy) break;
      ++refusals;
      Sleep(1);
    }
    ASSERT_NE(restarted, nullptr) << "refused " << refusals << " times for a second: " << e.text;
    const ULONGLONG readLimit = GetTickCount64() + 20000;
    auto everyoneRead = [&] {
      for (auto &r : readers)
        if (__atomic_load_n(&r->restartedRead, __ATOMIC_ACQUIRE) == 0) return false;
      return true;
    };
    uint16_t length = 100;
    while (!everyoneRead() && GetTickCount64() < readLimit) {
      ASSERT_NO_FATAL_FAILURE(publishLengths(restarted, length, 1));
      length = static_cast<uint16_t>(length == 150 ? 100 : length + 1);
      Sleep(1);
    }
    for (size_t i = 0; i < readers.size(); ++i)
      EXPECT_GT(readers[i]->restartedRead, 0) << "reader " << i << " never read the restarted writer";
    readers.clear();
    EXPECT_EQ(kytShmTransDestroy(restarted, &e), 0) << e.text;
  }
}

// A reader process whose current drive holds a planted
// "\proc\sys\kernel\pid_max" (any local user may create one there): the
// file is not read, and the reader learns as ever that its killed writer is
// gone.
TEST(WinShmRing, APlantedProcessLimitFileChangesNothing) {
  const char *folders[] = {"C:\\proc", "C:\\proc\\sys", "C:\\proc\\sys\\kernel"};
  for (const char *f : folders) CreateDirectoryA(f, nullptr);
  const char *planted = "C:\\proc\\sys\\kernel\\pid_max";
  FILE *file = fopen(planted, "wb");
  ASSERT_NE(file, nullptr);
  fputs("1\n", file);
  fclose(file);
  std::string key = uniqueKey();
  {
    WriterProcess writer(key);
    ASSERT_TRUE(writer.started);
    ASSERT_EQ(writer.line(), "ready");
    Reader r(key, 0, 1, 1, "C:\\");
    ASSERT_TRUE(r.started);
    ASSERT_EQ(r.line(), "attached");
    TerminateProcess(writer.process.hProcess, 9);
    ASSERT_EQ(WaitForSingleObject(writer.process.hProcess, 10000), WAIT_OBJECT_0);
    r.go();
    EXPECT_EQ(r.line(), "failed -1 " + std::string(kWriterGoneText, strlen(kWriterGoneText) - 1));
    EXPECT_EQ(r.line(), "done");
  }
  DeleteFileA(planted);
  for (int i = 2; i >= 0; --i) RemoveDirectoryA(folders[i]);
}

// A blocking read on its own thread: what it returned, and its error.
struct BlockingRead {
  kytShmTrans *reader;
  TroxChannel channel{};
  TroxError error{};
  uint8_t *got = nullptr;
  HANDLE thread = nullptr;
  explicit BlockingRead(kytShmTrans *r) : reader(r) {
    channel.state = TROX_CH_STATE_ACTIVE;
    thread = CreateThread(
        nullptr, 0,
        [](void *self) -> DWORD {
          auto *b = static_cast<BlockingRead *>(self);
          b->got = kytShmTransClientRead(b->reader, &b->channel, &b->error);
          return 0;
        },
        this, 0, nullptr);
  }
  // Whether the read ended by itself within ms; ends it otherwise.
  bool endedWithin(DWORD ms) {
    bool ended = WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
    if (!ended) {
      __atomic_store_n(&channel.state, TROX_CH_STATE_INACTIVE, __ATOMIC_RELEASE);
      WaitForSingleObject(thread, INFINITE);
    }
    CloseHandle(thread);
    return ended;
  }
};

// A writer destroyed while its process lives: a new writer of any ring is
// served at once, though its polling reader, not having read since, still
// holds the mapping (a second one beside it is refused); the old polling and
// blocking readers report it gone at their next read and let go of the
// mapping, and the new writer's readers read its messages from the first.
TEST(WinShmRing, AWriterDestroyedWhileItsProcessLivesLetsItsKeyServeAgain) {
  const DWORD kCheckMs = 20;
  kytShmSetWriterCheckInterval(kCheckMs);
  std::string key = uniqueKey();
  KytShmTransCreateOpts o{key.c_str(), 8, 32};
  TroxError e{};
  kytShmTrans *first = kytShmTransCreate(&o, &e);
  ASSERT_NE(first, nullptr) << e.text;
  KytShmTransAttachOpts pollingOpts{key.c_str(), 0, 0}, blockingOpts{key.c_str(), 1, 0};
  kytShmTrans *polling = kytShmTransAttach(&pollingOpts, &e);
  ASSERT_NE(polling, nullptr) << e.text;
  kytShmTrans *blocking = kytShmTransAttach(&blockingOpts, &e);
  ASSERT_NE(blocking, nullptr) << e.text;
  TroxChannel ch{};
  ch.state = TROX_CH_STATE_ACTIVE;
  ASSERT_NO_FATAL_FAILURE(publishLengths(first, 7, 1));
  for (kytShmTrans *r : {polling, blocking}) {
    uint8_t *got = kytShmTransClientRead(r, &ch, &e);
    ASSERT_NE(got, nullptr) << e.text;
    EXPECT_EQ(kytShmSlotPayloadLength(got), 7);
  }
  BlockingRead waiting(blocking);
  const ULONGLONG destroyed = GetTickCount64();
  EXPECT_EQ(kytShmTransDestroy(first, &e), 0) << e.text;
  KytShmTransCreateOpts larger{key.c_str(), 200, 32};
  kytShmTrans *second = kytShmTransCreate(&larger, &e);
  ASSERT_NE(second, nullptr) << e.text;
  // Told within the interval (the limit here only ends a read never told).
  TroxError pe{};
  while (kytShmTransClientRead(polling, &ch, &pe) == nullptr && pe.text[0] == '\0' &&
         GetTickCount64() - destroyed < 5000)
    Sleep(1);
  const ULONGLONG polled = GetTickCount64() - destroyed;
  EXPECT_EQ(textOf(pe), "kytShmTransClientRead failed because the writer is gone.\n");
  EXPECT_EQ(polling->writerGone, 1);
  EXPECT_TRUE(waiting.endedWithin(5000)) << "the blocking reader was not told";
  const ULONGLONG blocked = GetTickCount64() - destroyed;
  EXPECT_EQ(waiting.got, nullptr);
  EXPECT_EQ(textOf(waiting.error), "kytShmTransClientRead failed because the writer is gone.\n");
  EXPECT_LT(polled, 1000u) << "check interval " << kCheckMs << " ms";
  EXPECT_LT(blocked, 1000u) << "check interval " << kCheckMs << " ms";

  // Told, the old readers let go of the mapping.
  for (kytShmTrans *r : {polling, blocking}) EXPECT_EQ(r->segment.view, nullptr);
  e = TroxError{};
  EXPECT_EQ(kytShmTransCreate(&o, &e), nullptr) << "a second writer beside a live one";
  KytShmTransAttachOpts freshOpts{key.c_str(), 0, 0};
  kytShmTrans *fresh = kytShmTransAttach(&freshOpts, &e);
  ASSERT_NE(fresh, nullptr) << e.text;
  ASSERT_NO_FATAL_FAILURE(publishLengths(second, 20, 3));
  for (uint16_t i = 0; i < 3; ++i) {
    uint8_t *got = kytShmTransClientRead(fresh, &ch, &e);
    ASSERT_NE(got, nullptr) << e.text;
    EXPECT_EQ(kytShmSlotPayloadLength(got), 20 + i);
  }
  pe = TroxError{};
  EXPECT_EQ(kytShmTransClientRead(polling, &ch, &pe), nullptr);
  EXPECT_EQ(textOf(pe), "kytShmTransClientRead failed because the writer is gone.\n");
  for (kytShmTrans *r : {fresh, polling, blocking}) EXPECT_EQ(kytShmTransDetach(r, &e), 0) << e.text;
  EXPECT_EQ(kytShmTransDestroy(second, &e), 0) << e.text;
  kytShmSetWriterCheckInterval(0);
}

// Two writers of different rings racing for a destroyed writer's key,
// while an old reader still holds the first mapping and later: exactly one
// wins each round, and the loser takes nothing of the winner's (a reader
// attaching then reads the winner's messages).
TEST(WinShmRing, TwoWritersRacingOnADestroyedWritersKeyOneWins) {
  kytShmSetWriterCheckInterval(5);
  std::string key = uniqueKey();
  KytShmTransCreateOpts first{key.c_str(), 8, 32};
  TroxError e{};
  kytShmTrans *current = kytShmTransCreate(&first, &e);
  ASSERT_NE(current, nullptr) << e.text;
  KytShmTransAttachOpts attachOpts{key.c_str(), 0, 0};
  kytShmTrans *old = kytShmTransAttach(&attachOpts, &e);
  ASSERT_NE(old, nullptr) << e.text;
  TroxChannel ch{};
  ch.state = TROX_CH_STATE_ACTIVE;
  struct Racer {
    KytShmTransCreateOpts opts;
    HANDLE gate;
    kytShmTrans *made;
    TroxError error;
  };
  auto race = [](void *self) -> DWORD {
    auto *r = static_cast<Racer *>(self);
    WaitForSingleObject(r->gate, INFINITE);
    r->made = kytShmTransCreate(&r->opts, &r->error);
    return 0;
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(kytShmTransDestroy(current, &e), 0) << e.text;
    if (round == 1) {
      TroxError pe{};
      EXPECT_EQ(kytShmTransClientRead(old, &ch, &pe), nullptr);
      EXPECT_EQ(textOf(pe), "kytShmTransClientRead failed because the writer is gone.\n");
    }
    HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Racer racers[2] = {{{key.c_str(), 8, 32}, gate, nullptr, {}}, {{key.c_str(), 4, 48}, gate, nullptr, {}}};
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i) threads[i] = CreateThread(nullptr, 0, race, &racers[i], 0, nullptr);
    SetEvent(gate);
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    for (HANDLE t : threads) CloseHandle(t);
    CloseHandle(gate);
    ASSERT_NE(racers[0].made == nullptr, racers[1].made == nullptr)
        << racers[0].error.text << " / " << racers[1].error.text;
    current = racers[0].made ? racers[0].made : racers[1].made;
    kytShmTrans *fresh = kytShmTransAttach(&attachOpts, &e);
    ASSERT_NE(fresh, nullptr) << e.text;
    ASSERT_NO_FATAL_FAILURE(publishLengths(current, 9, 2));
    for (uint16_t i = 0; i < 2; ++i) {
      uint8_t *got = kytShmTransClientRead(fresh, &ch, &e);
      ASSERT_NE(got, nullptr) << e.text;
      EXPECT_EQ(kytShmSlotPayloadLength(got), 9 + i);
    }
    TroxError pe{};
    EXPECT_EQ(kytShmTransClientRead(old, &ch, &pe), nullptr);
    EXPECT_EQ(textOf(pe), "kytShmTransClientRead failed because the writer is gone.\n");
    EXPECT_EQ(kytShmTransDetach(fresh, &e), 0) << e.text;
  }
  EXPECT_EQ(kytShmTransDestroy(current, &e), 0) << e.text;
  EXPECT_EQ(kytShmTransDetach(old, &e), 0) << e.text;
  kytShmSetWriterCheckInterval(0);
}

TEST(WinShmSegment, KeyLengths) {
  struct Case {
    size_t length;
    bool segment, mutex;
  } cases[] = {{246, true, true}, {247, true, false}, {250, true, false}, {251, false, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    std::string key = uniqueKey(c.length);
    KytShmSeg seg;
    char text[KYT_SHM_ERROR_TEXT_SIZE] = "";
    EXPECT_EQ(kytShmSegCreate(&seg, key.c_str(), 100, text), c.segment ? 1 : -1) << text;
    if (!c.segment) {
      EXPECT_EQ(std::string(text),
                "kytShmSegCreate() Illegal shared memory key length 251 (key = " + key + ")");
    }
    KytShmSem *m = kytShmSegCreateMutex(&seg, key.c_str(), 0, text);
    EXPECT_EQ(m != nullptr, c.mutex) << text;
    if (!c.mutex) {
      EXPECT_EQ(std::string(text), "kytShmSegCreateMutex() Illegal shared mutex key length " +
                                       std::to_string(c.length) + " (key = " + key + ")");
    }
    if (m) {
      EXPECT_EQ(kytShmMutexLock(m), 0);
      kytShmMutexUnlock(m);
    }
    kytShmSegCloseMutex(m);
    if (c.segment) {
      EXPECT_EQ(seg.header->size, 124u);
      EXPECT_EQ(seg.header->nextFree, 24u);
    }
    kytShmSegDestroy(&seg);
  }
}

TEST(WinShmSegment, TheAccessListNamesTheCreatingUserAlone) {
  std::string key = uniqueKey();
  KytShmSeg seg;
  char text[KYT_SHM_ERROR_TEXT_SIZE] = "";
  ASSERT_EQ(kytShmSegCreate(&seg, key.c_str(), 64, text), 1) << text;
  HANDLE mapping = OpenFileMappingA(READ_CONTROL, FALSE, (key + "_mem").c_str());
  ASSERT_NE(mapping, nullptr);
  std::vector<std::vector<unsigned char>> users;
  ASSERT_TRUE(kytShm::grantedUsers(mapping, &users));
  ASSERT_EQ(users.size(), 1u);
  EXPECT_TRUE(users[0] == kytShm::thisUser());
  CloseHandle(mapping);
  KytShmSem *m = kytShmSegCreateMutex(&seg, key.c_str(), 0, text);
  ASSERT_NE(m, nullptr) << text;
  EXPECT_TRUE(kytShm::ownedByThisUserAlone(static_cast<HANDLE>(m->handle)));
  kytShmSegCloseMutex(m);
  // Creating again over the name, its creator alive, is refused.
  KytShmSeg again;
  EXPECT_EQ(kytShmSegCreate(&again, key.c_str(), 64, text), -1);
  EXPECT_EQ(std::string(text), "kytShmSegCreate() CreateFileMapping() Failed (errno = 16)");
  EXPECT_EQ(again.view, nullptr);
  kytShmSegDestroy(&seg);
}

// Security attributes with no access list at all: everyone may open the
// object.
struct OpenToEveryone {
  SECURITY_DESCRIPTOR open;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &open, FALSE};
  OpenToEveryone() {
    InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE);
  }
  // A page-file-backed mapping of 4096 bytes under the name.
  HANDLE mapping(const std::string &name) {
    return CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 4096,
                              name.c_str());
  }
};

TEST(WinShmSegment, AMappingOpenToEveryoneIsNotTakenOver) {
  std::string key = uniqueKey();
  OpenToEveryone everyone;
  HANDLE squat = everyone.mapping(key + "_mem");
  ASSERT_NE(squat, nullptr);
  KytShmSeg seg;
  char text[KYT_SHM_ERROR_TEXT_SIZE] = "";
  // Passed by: the segment is a new object under the key's next name.
  EXPECT_EQ(kytShmSegCreate(&seg, key.c_str(), 64, text), 1) << text;
  EXPECT_EQ(std::string(seg.name), key + "_mem.1");
  if (seg.view) kytShmSegDestroy(&seg);
  CloseHandle(squat);
}

// A mapping, mutex or event under the key that everyone may open (as
// another user could leave it, the mapping with a whole header) is not
// attached to.
TEST(WinShmSegment, ObjectsOpenToEveryoneAreNotAttachedTo) {
  std::string key = uniqueKey();
  OpenToEveryone everyone;
  HANDLE mapping = everyone.mapping(key + "_mem");
  ASSERT_NE(mapping, nullptr);
  void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  KytShmSeg squat;
  kytShmSegInit(&squat);
  kytShmSegStartView(&squat, view, 4096, 1);
  HANDLE mutex = CreateMutexA(&everyone.attributes, FALSE, (key + "_mtx0").c_str());
  HANDLE event = CreateEventA(&everyone.attributes, FALSE, FALSE, (key + "_evt0").c_str());
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(event, nullptr);
  KytShmSeg seg;
  char text[KYT_SHM_ERROR_TEXT_SIZE] = "";
  EXPECT_EQ(kytShmSegAttach(&seg, key.c_str(), text), -1);
  EXPECT_EQ(std::string(text), "kytShmSegAttach() OpenFileMapping() Failed(errno = 13)");
  EXPECT_EQ(seg.view, nullptr);
  EXPECT_EQ(seg.mapping, -1);
  EXPECT_EQ(kytShmSegAttachMutex(&seg, key.c_str(), 0, text), nullptr);
  EXPECT_EQ(std::string(text), "kytShmSegAttachMutex() Could not open shared memory mutex " + key + "_mtx0");
  EXPECT_EQ(kytShmSegAttachEvent(&seg, key.c_str(), 0, text), nullptr);
  EXPECT_EQ(std::string(text), "kytShmSegAttachEvent() Could not open shared memory event " + key + "_evt0");
  UnmapViewOfFile(view);
  CloseHandle(event);
  CloseHandle(mutex);
  CloseHandle(mapping);
}


// Objects under the key whose access list names this user alone but whose
// owner is another (a user's identifier this process may set as an owner
// here, standing in for another user, and the administrators' group) are
// neither created over nor attached to: their owner may open them whatever
// the list says.
TEST(WinShmSegment, ObjectsOwnedByAnotherAreRefused) {
  for (const char *foreign : {"S-1-5-21-1-2-3-1001", "S-1-5-32-544"}) {
    SCOPED_TRACE(foreign);
    PSID owner = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA(foreign, &owner));
    std::vector<unsigned char> me = kytShm::thisUser();
    ASSERT_FALSE(me.empty());
    std::vector<unsigned char> listArea(256);
    PACL list = reinterpret_cast<PACL>(listArea.data());
    ASSERT_TRUE(InitializeAcl(list, static_cast<DWORD>(listArea.size()), ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, me.data()));
    SECURITY_DESCRIPTOR planted;
    ASSERT_TRUE(InitializeSecurityDescriptor(&planted, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&planted, TRUE, list, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&planted, owner, FALSE));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &planted, FALSE};
    std::string key = uniqueKey();
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 4096,
                                        (key + "_mem").c_str());
    ASSERT_NE(mapping, nullptr);
    void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    KytShmSeg squat;
    kytShmSegInit(&squat);
    kytShmSegStartView(&squat, view, 4096, 1);
    HANDLE mutex = CreateMutexA(&attributes, FALSE, (key + "_mtx0").c_str());
    HANDLE event = CreateEventA(&attributes, FALSE, FALSE, (key + "_evt0").c_str());
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(event, nullptr);
    // The planted list alone would pass.
    std::vector<std::vector<unsigned char>> users;
    ASSERT_TRUE(kytShm::grantedUsers(mapping, &users));
    ASSERT_EQ(users.size(), 1u);
    EXPECT_TRUE(users[0] == me);
    for (HANDLE object : {mapping, mutex, event}) EXPECT_FALSE(kytShm::ownedByThisUserAlone(object));

    KytShmSeg seg;
    char text[KYT_SHM_ERROR_TEXT_SIZE] = "";
    EXPECT_EQ(kytShmSegAttach(&seg, key.c_str(), text), -1);
    EXPECT_EQ(std::string(text), "kytShmSegAttach() OpenFileMapping() Failed(errno = 13)");
    EXPECT_EQ(seg.view, nullptr);
    EXPECT_EQ(kytShmSegInUse(key.c_str()), 0);
    // The planted mapping is passed by: the segment is made under the key's
    // next name, and an attach finds it there.
    EXPECT_EQ(kytShmSegCreate(&seg, key.c_str(), 64, text), 1) << text;
    EXPECT_EQ(std::string(seg.name), key + "_mem.1");
    if (seg.view) {
      EXPECT_NE(seg.view, view);
      KytShmSeg reader;
      EXPECT_EQ(kytShmSegAttach(&reader, key.c_str(), text), 1) << text;
      EXPECT_EQ(std::string(reader.name), key + "_mem.1");
      kytShmSegDetach(&reader);
      kytShmSegDestroy(&seg);
    }
    struct Sem {
      KytShmSem *(*call)(KytShmSeg *, const char *, uint32_t, char *);
      std::string text;
    } sems[] = {
        {kytShmSegCreateMutex, "kytShmSegCreateMutex() Could not create shared memory mutex " + key + "_mtx0"},
        {kytShmSegAttachMutex, "kytShmSegAttachMutex() Could not open shared memory mutex " + key + "_mtx0"},
        {[](KytShmSeg *s, const char *k, uint32_t n, char *t) { return kytShmSegCreateEvent(s, k, 0, n, t); },
         "kytShmSegCreateEvent() Could not create shared memory event " + key + "_evt0"},
        {kytShmSegAttachEvent, "kytShmSegAttachEvent() Could not open shared memory event " + key + "_evt0"},
    };
    for (const Sem &c : sems) {
      EXPECT_EQ(c.call(&seg, key.c_str(), 0, text), nullptr) << c.text;
      EXPECT_EQ(std::string(text), c.text);
    }
    // Nor does a writer lay its ring into the planted mapping.
    KytShmTransCreateOpts o{key.c_str(), 8, 32};
    TroxError e{};
    kytShmTrans *laid = kytShmTransCreate(&o, &e);
    EXPECT_EQ(laid, nullptr);
    if (laid) kytShmTransDestroy(laid, &e);
    UnmapViewOfFile(view);
    CloseHandle(event);
    CloseHandle(mutex);
    CloseHandle(mapping);
    LocalFree(owner);
  }
}

// Objects under the key owned by this user whose access list is not this
// user's alone (none at all, an empty one, one granting everyone as well or
// instead) are neither created over nor attached to; one naming this user
// alone, in two entries, is.
TEST(WinShmSegment, ObjectsOwnedByThisUserAreUsedOnlyWhenTheListNamesItAlone) {
  std::vector<unsigned char> me = kytShm::thisUser();
  ASSERT_FALSE(me.empty());
  PSID everyone = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-1-0", &everyone));
  struct Case {
    const char *list;
    std::vector<PSID> granted;  // empty with noList: no access list at all
    bool noList;
    bool used;
  } cases[] = {
      {"no list", {}, true, false},
      {"an empty list", {}, false, false},
      {"this user and everyone", {me.data(), everyone}, false, false},
      {"everyone", {everyone}, false, false},
      {"this user twice", {me.data(), me.data()}, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.list);
    std::vector<unsigned char> listArea(512);
    PACL list = reinterpret_cast<PACL>(listArea.data());
    ASSERT_TRUE(InitializeAcl(list, static_cast<DWORD>(listArea.size()), ACL_REVISION));
    for (PSID sid : c.granted) ASSERT_TRUE(AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, sid));
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, c.noList ? nullptr : list, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, me.data(), FALSE));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    std::string key = uniqueKey();
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 4096,
                                        (key + "_mem").c_str());
    HANDLE mutex = CreateMutexA(&attributes, FALSE, (key + "_mtx0").c_str());
    HANDLE event = CreateEventA(&attributes, FALSE, FALSE, (key + "_evt0").c_str());
    ASSERT_NE(mapping, nullptr);
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(event, nullptr);
    for (HANDLE object : {mapping, mutex, event}) EXPECT_EQ(kytShm::ownedByThisUserAlone(object), c.used);
    char text[KYT_SHM_ERROR_TEXT_SIZE] = "";
    KytShmSeg seg;
    // This test's own handle holds the mapping: ours, with no creator, and
    // one open to others alike are passed by for the key's next name.
    EXPECT_EQ(kytShmSegCreate(&seg, key.c_str(), 64, text), 1) << text;
    EXPECT_EQ(std::string(seg.name), key + "_mem.1");
    if (seg.view) kytShmSegDestroy(&seg);
    KytShmSem *sems[] = {kytShmSegCreateMutex(&seg, key.c_str(), 0, text),
                         kytShmSegAttachMutex(&seg, key.c_str(), 0, text),
                         kytShmSegCreateEvent(&seg, key.c_str(), 0, 0, text),
                         kytShmSegAttachEvent(&seg, key.c_str(), 0, text)};
    for (KytShmSem *sem : sems) {
      EXPECT_EQ(sem != nullptr, c.used);
      if (sem) kytShmSegCloseMutex(sem);
    }
    CloseHandle(event);
    CloseHandle(mutex);
    CloseHandle(mapping);
  }
  LocalFree(everyone);
}


// A mapping owned by another user, planted under one name of a key's
// series before any writer took the key.
struct PlantedMapping {
  PSID owner = nullptr;
  std::vector<unsigned char> listArea = std::vector<unsigned char>(256);
  SECURITY_DESCRIPTOR planted{};
  HANDLE mapping = nullptr;
  explicit PlantedMapping(const std::string &name) {
    if (!ConvertStringSidToSidA("S-1-5-21-1-2-3-1001", &owner)) return;
    std::vector<unsigned char> me = kytShm::thisUser();
    PACL list = reinterpret_cast<PACL>(listArea.data());
    if (me.empty() || !InitializeAcl(list, static_cast<DWORD>(listArea.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, me.data()) ||
        !InitializeSecurityDescriptor(&planted, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&planted, TRUE, list, FALSE) || !SetSecurityDescriptorOwner(&planted, owner, FALSE))
      return;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &planted, FALSE};
    mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 4096, name.c_str());
  }
  ~PlantedMapping() {
    if (mapping) CloseHandle(mapping);
    if (owner) LocalFree(owner);
  }
};

// Another user's mapping under a later name of a key's series (one no
// writer of ours needs while the key's first name is free) leaves the key
// to this user's writers: the writer is served and its readers attach.
TEST(WinShmRedTeam, AnotherUsersMappingUnderALaterNameLeavesTheKeyServed) {
  for (const char *suffix : {"_mem.1", "_mem.63"}) {
    SCOPED_TRACE(suffix);
    std::string key = uniqueKey();
    PlantedMapping squat(key + suffix);
    ASSERT_NE(squat.mapping, nullptr);
    KytShmSeg seg;
    char text[KYT_SHM_ERROR_TEXT_SIZE] = "";
    EXPECT_EQ(kytShmSegCreate(&seg, key.c_str(), 64, text), 1) << text;
    if (seg.view) {
      KytShmSeg reader;
      EXPECT_EQ(kytShmSegAttach(&reader, key.c_str(), text), 1) << text;
      kytShmSegDetach(&reader);
    }
    kytShmSegDestroy(&seg);
  }
}

// Readers that hold the segments of writers that are gone and never read
// again (paused, hung): each restart of the writer takes a fresh name of the
// key's 64; the 65th restart is refused with errno 16 while every name is
// held, and served again as soon as one reader lets go.
TEST(WinShmRedTeam, ReadersHoldingAllOfAKeysNamesKeepItOnlyUntilOneLetsGo) {
  std::string key = uniqueKey();
  std::vector<KytShmSeg> held(64);
  int served = 0;
  char text[KYT_SHM_ERROR_TEXT_SIZE] = "";
  for (KytShmSeg &r : held) {
    KytShmSeg w;
    ASSERT_EQ(kytShmSegCreate(&w, key.c_str(), 64, text), 1) << "restart " << served + 1 << ": " << text;
    ++served;
    ASSERT_EQ(kytShmSegAttach(&r, key.c_str(), text), 1) << text;
    kytShmSegDestroy(&w);  // the writer is gone; its reader holds on
  }
  KytShmSeg w;
  EXPECT_EQ(kytShmSegCreate(&w, key.c_str(), 64, text), -1);
  EXPECT_EQ(std::string(text), "kytShmSegCreate() CreateFileMapping() Failed (errno = 16)");
  kytShmSegDetach(&held[17]);
  EXPECT_EQ(kytShmSegCreate(&w, key.c_str(), 64, text), 1) << text;
  EXPECT_EQ(std::string(w.name), key + "_mem.17");
  if (w.view) kytShmSegDestroy(&w);
  for (KytShmSeg &r : held)
    if (r.view) kytShmSegDetach(&r);
}

// Two threads create one key at once, three hundred rounds, alone and while a third
// attaches: exactly one creator wins each round, and an attach only ever
// returns a segment whose creator lives and whose magic is whole.
TEST(WinShmRedTeam, TwoCreatorsAtOnceOneWinsEachRoundAndAttachesSeeOnlyTheWinner) {
  for (bool withAttacher : {false, true}) {
    std::string key = uniqueKey();
    SCOPED_TRACE(withAttacher ? "with an attaching thread" : "creators alone");
    struct Shared {
      std::string key;
      HANDLE start[2];
      HANDLE done[2];
      KytShmSeg seg[2];
      int rc[2];
      char text[2][KYT_SHM_ERROR_TEXT_SIZE];
      volatile LONG stop;
      volatile LONG badAttach;
    } sh{};
    sh.key = key;
    for (int i = 0; i < 2; ++i) {
      sh.start[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      sh.done[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    struct Arg {
      Shared *sh;
      int i;
    } args[2] = {{&sh, 0}, {&sh, 1}};
    auto creator = [](LPVOID p) -> DWORD {
      Arg *a = static_cast<Arg *>(p);
      for (;;) {
        WaitForSingleObject(a->sh->start[a->i], INFINITE);
        if (a->sh->stop) return 0;
        a->sh->rc[a->i] = kytShmSegCreate(&a->sh->seg[a->i], a->sh->key.c_str(), 64, a->sh->text[a->i]);
        SetEvent(a->sh->done[a->i]);
      }
    };
    auto attacher = [](LPVOID p) -> DWORD {
      Shared *s = static_cast<Shared *>(p);
      while (!s->stop) {
        KytShmSeg r;
        char text[KYT_SHM_ERROR_TEXT_SIZE] = "";
        if (kytShmSegAttach(&r, s->key.c_str(), text) == 1) {
          if (r.header->magic != KYT_SHM_MAGIC) InterlockedIncrement(&s->badAttach);
          kytShmSegDetach(&r);
        }
      }
      return 0;
    };
    HANDLE threads[3];
    threads[0] = CreateThread(nullptr, 0, creator, &args[0], 0, nullptr);
    threads[1] = CreateThread(nullptr, 0, creator, &args[1], 0, nullptr);
    const DWORD threadCount = withAttacher ? 3 : 2;
    if (withAttacher) threads[2] = CreateThread(nullptr, 0, attacher, &sh, 0, nullptr);
    int bothWon = 0, noneWon = 0;
    for (int round = 0; round < 300; ++round) {
      SetEvent(sh.start[0]);
      SetEvent(sh.start[1]);
      WaitForMultipleObjects(2, sh.done, TRUE, INFINITE);
      int won = (sh.rc[0] == 1) + (sh.rc[1] == 1);
      if (won == 2) ++bothWon;
      if (won == 0 && ++noneWon == 1) ADD_FAILURE() << "round " << round << ": no creator won: " << sh.text[0] << " / " << sh.text[1];
      for (int i = 0; i < 2; ++i)
        if (sh.rc[i] == 1) kytShmSegDestroy(&sh.seg[i]);
    }
    sh.stop = 1;
    SetEvent(sh.start[0]);
    SetEvent(sh.start[1]);
    WaitForMultipleObjects(threadCount, threads, TRUE, INFINITE);
    for (DWORD t = 0; t < threadCount; ++t) CloseHandle(threads[t]);
    EXPECT_EQ(bothWon, 0);
    EXPECT_EQ(noneWon, 0);
    EXPECT_EQ(sh.badAttach, 0);
  }
}

}  // namespace

namespace {

// A reader's liveness probe caught holding the creator's event as the
// creator closes (the instant the thousand rounds above hit now and then),
// stepped: the key is served to the next creator at once, and the held
// event counts for no creator.
TEST(WinShmRing, AProbeHoldingTheLivenessEventAsItsCreatorClosesKeepsNothing) {
  std::string key = uniqueKey();
  KytShmSeg w;
  char text[KYT_SHM_ERROR_TEXT_SIZE] = "";
  ASSERT_EQ(kytShmSegCreate(&w, key.c_str(), 64, text), 1) << text;
  KytShmSeg reader;  // the probing reader holds the mapping, as an attach does
  ASSERT_EQ(kytShmSegAttach(&reader, key.c_str(), text), 1) << text;
  HANDLE probe = OpenEventA(SYNCHRONIZE | READ_CONTROL, FALSE, (std::string(w.name) + "_w").c_str());
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(kytShmSegInUse(key.c_str()), 1);
  kytShmSegDestroy(&w);
  EXPECT_EQ(kytShmSegInUse(key.c_str()), 0);
  EXPECT_EQ(kytShmSegCreatorAlive(&reader), 0);
  KytShmSeg next;
  EXPECT_EQ(kytShmSegCreate(&next, key.c_str(), 64, text), 1) << text;
  if (next.view) kytShmSegDestroy(&next);
  CloseHandle(probe);
  kytShmSegDetach(&reader);
}

}  // namespace
