// Drives a session pool that borrows from a shared pool with a sequence of
// operations read from the input, and the hash functions with the input's
// bytes; traps when a pool's bookkeeping or a hash breaks its rules.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport_utils/kytHash.h"
#include "transport_utils/kytPool.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Valid only for pools made by kytDfltcAllocConfiguredPool, so never pass the simple pool.
KytDfltcPool *dflt(KytBufferPool *pool) { return reinterpret_cast<KytDfltcPool *>(pool); }

// Reads past the end yield 0, so an operation cut short still gets an argument.
struct Reader {
  const uint8_t *p;
  size_t n;
  bool more() const { return n > 0; }
  uint32_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint32_t u16() { return byte() << 8 | byte(); }
};

void hashes(const uint8_t *data, size_t size) {
  int32_t len = static_cast<int32_t>(size > 4096 ? 4096 : size);
  KytHashKeyBuffer whole = {data, len};
  int32_t cut = len / 2;
  // Hashing in pieces must equal hashing in one go: 5 bytes split into 2 and 3. One byte gives an
  // empty first piece with a non-null pointer, which must not end the list as the null entry does.
  KytHashKeyBuffer halves[] = {{data, cut}, {data + cut, len - cut}, {nullptr, 0}};
  uint32_t h = kytHashBuffer(&whole);
  check(len == 0 || h == kytHashBufferList(halves));
}

void ops(Reader in) {
  KytBufferPool *shared = kytDfltcAllocConfiguredPool(1, 6, 10, 512, nullptr, 0, nullptr);
  KytBufferPool *pool = kytDfltcAllocConfiguredPool(1, 3, 2, 256, shared, 4, nullptr);
  KytBufferPool *simple = kyt_smplcAllocatePool(nullptr);
  check(shared && pool && simple);
  // Each entry is the head of a chain and stands for one release still owed.
  std::vector<KytPoolBuffer *> held;
  auto pick = [&](uint32_t x) -> KytPoolBuffer * {
    return held.empty() ? nullptr : held[x % held.size()];
  };
  auto drop = [&](uint32_t x) {
    if (held.empty()) return;
    size_t i = x % held.size();
    // Released through the buffer's own pool, since held mixes buffers from the simple pool with
    // the others.
    held[i]->pool->releaseBuffer(held[i]);
    held.erase(held.begin() + static_cast<ptrdiff_t>(i));
  };
  for (int steps = 0; in.more() && steps < 400; ++steps) {
    uint32_t op = in.byte() % 9;
    uint32_t arg = in.u16();
    KytPoolBuffer *b = nullptr;
    switch (op) {
      case 0:
        b = pool->getBuffer(pool, arg % 1500);
        break;
      case 1:
        b = pool->getBlock(pool);
        break;
      case 2:
        drop(arg);
        break;
      case 3:
        b = pick(arg) ? pool->duplicateBuffer(pool, pick(arg)) : nullptr;
        break;
      case 4:
        b = pick(arg) ? pool->copyBuffer(pool, pick(arg)) : nullptr;
        break;
      case 5:
        if (KytPoolBuffer *t = pick(arg)) {
          // Keeps the length below the capacity: an argument of 300 with a capacity of 256 gives
          // 18. A buffer without capacity gets 0.
          t->length = t->capacity ? (arg >> 4) % t->capacity : 0;
          pool->trimBuffer(pool, t);
        }
        break;
      case 6:
        pool->setGuaranteed(pool, static_cast<int32_t>(arg % 6));
        break;
      case 7:
        kytDfltcResetPeak(pool);
        break;
      case 8:
        b = simple->getBuffer(simple, arg % 700);
        break;
    }
    if (b) {
      for (KytPoolBuffer *x = b; x; x = x->next) {
        check(x->length <= x->capacity);
        // Writes the whole capacity, not just the length, so that a block smaller than it claims
        // shows.
        if (x->capacity) std::memset(x->data, 0x5A, x->capacity);
      }
      held.push_back(b);
    }
    check(dflt(pool)->parentBlocks <= dflt(pool)->maxParentBlocks);
    check(dflt(pool)->peakUsed >= dflt(pool)->usedCount);
  }
  while (!held.empty()) drop(0);
  // With nothing held, every borrowed block must be back in the shared pool. The pool itself may
  // still count one block as used.
  check(dflt(pool)->parentBlocks == 0);
  check(dflt(shared)->usedCount == 0);
  check(dflt(pool)->usedCount <= 1);
  pool->dropRef(pool);
  // Dropping the borrowing pool must give up its reference to the shared one, leaving the
  // creator's. This has to be read before the shared pool is dropped.
  check(shared->refCount == 1);
  shared->dropRef(shared);
  simple->dropRef(simple);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  hashes(data, size);
  ops(Reader{data, size});
  return 0;
}
