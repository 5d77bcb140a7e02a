// The byte buffer: its edge cases as one table, and one death test per
// verification text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "support/Buffer.h"
#include "support/Buffer_int.h"
#include "support/tests/scratch_dir.h"

using ulv::common::Buffer;

namespace {

// Every position holds a different value, the terminating zero at index 20 included, so a
// comparison at the wrong offset cannot succeed by accident. kBytes + 10 starts at 'a'.
const unsigned char kBytes[] = "0123456789abcdefghij";

// One row of the table: check is a whole test body, so a case builds its own buffers and shares
// nothing with its neighbours but kBytes. name serves as the label in failure output.
struct BufferCase {
  const char* name;
  std::function<void()> check;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BufferCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class BufferEdgeTest : public ::testing::TestWithParam<BufferCase> {};

// A failing ASSERT_ macro inside a case returns from its lambda only. That is enough here because
// nothing follows the call.
TEST_P(BufferEdgeTest, Holds) { GetParam().check(); }

// The names contain blanks, so they are not used as test names; GoogleTest numbers the cases from
// 0 in table order, and inserting a row shifts the numbers after it.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, BufferEdgeTest,
    ::testing::Values(
        BufferCase{"capacity without storage until first use",
                   [] {
                     Buffer b(100);
                     EXPECT_EQ(100, b.capacity());
                     EXPECT_EQ(0, b.size());
                     EXPECT_TRUE(b.isEmpty());
                     // The constructor only records the capacity of 100; this first request for
                     // the address is what makes the storage.
                     unsigned char* storage = b.c_buf();
                     ASSERT_NE(nullptr, storage);
                     storage[99] = 1;  // all 100 bytes are there
                     // A second call must give the same address, or bytes written through the
                     // first pointer would be lost.
                     EXPECT_EQ(storage, b.c_buf());
                   }},
        BufferCase{"no capacity, no storage",
                   [] {
                     Buffer b;
                     // With capacity 0 there is nothing to allocate, so null is a regular result
                     // here and not the failed allocation that the death cases provoke.
                     EXPECT_EQ(nullptr, b.c_buf());
                     EXPECT_TRUE(b.ownsMemory());
                   }},
        BufferCase{"copy keeps size and capacity in storage of its own",
                   [] {
                     Buffer source(kBytes, 5, 100);
                     Buffer copy(source);
                     EXPECT_EQ(5, copy.size());
                     EXPECT_EQ(100, copy.capacity());
                     // Different addresses show that the bytes were copied and that the two
                     // buffers do not share one block.
                     EXPECT_NE(source.c_buf(), copy.c_buf());
                     EXPECT_TRUE(copy == source);
                     EXPECT_TRUE(copy.isEqual(kBytes, 5, 0));
                   }},
        BufferCase{"copy with capacity 0 copies nothing",
                   [] {
                     Buffer b;
                     // Capacity 0 wins over the size of 10. It is a special case: 10 bytes into a
                     // capacity of 5 ends the process, as the table of verifications below shows.
                     b.setFrom(kBytes, 10, 0);
                     EXPECT_EQ(0, b.size());
                     EXPECT_EQ(nullptr, b.c_buf());
                   }},
        BufferCase{"assigning equal bytes leaves storage and capacity",
                   [] {
                     // The contents match but the capacities, 64 and 8, do not. A capacity still
                     // at 64 afterwards shows that the assignment changed nothing.
                     Buffer target(kBytes, 4, 64), source(kBytes, 4, 8);
                     unsigned char* storage = target.c_buf();
                     target = source;
                     EXPECT_EQ(storage, target.c_buf());
                     EXPECT_EQ(64, target.capacity());
                   }},
        BufferCase{"assigning other bytes copies them and the capacity",
                   [] {
                     // Size goes from 4 to 6 and capacity from 8 to 32, so both have to be taken
                     // over from the source.
                     Buffer target(kBytes, 4, 8), source(kBytes + 10, 6, 32);
                     target = source;
                     EXPECT_EQ(6, target.size());
                     EXPECT_EQ(32, target.capacity());
                     // The offset applies to the memory passed in, not to the buffer: the 6 bytes
                     // of target are compared with kBytes[10] to kBytes[15], "abcdef".
                     EXPECT_TRUE(target.isEqual(kBytes, 6, 10));
                     // The temporary has the same size and capacity but holds "012345", so the
                     // difference has to come from the bytes.
                     EXPECT_TRUE(target != Buffer(kBytes, 6, 32));
                   }},
        BufferCase{"clearing borrowed storage lets it go",
                   [] {
                     unsigned char memory[16];
                     // The last argument false means borrowed: the array stays the caller's and
                     // has to outlive the buffer, which its earlier declaration ensures.
                     Buffer b(memory, 4, 16, false);
                     b.clear();
                     EXPECT_EQ(0, b.size());
                     EXPECT_EQ(0, b.capacity());
                     EXPECT_EQ(nullptr, b.c_buf());
                     EXPECT_TRUE(b.ownsMemory());
                   }},
        BufferCase{"clearing owned storage keeps it",
                   [] {
                     Buffer b(kBytes, 3, 64);
                     unsigned char* storage = b.c_buf();
                     // Unlike the borrowed case above, only the size is reset; the capacity of 64
                     // and the block stay for reuse.
                     b.clear();
                     EXPECT_EQ(0, b.size());
                     EXPECT_EQ(64, b.capacity());
                     EXPECT_EQ(storage, b.c_buf());
                   }},
        BufferCase{"resize never lowers the capacity",
                   [] {
                     Buffer b(kBytes, 10, 100);
                     unsigned char* storage = b.c_buf();
                     // 50 is below the present 100, so the request changes nothing and pointers to
                     // the storage stay valid.
                     b.resize(50, true);
                     EXPECT_EQ(100, b.capacity());
                     EXPECT_EQ(storage, b.c_buf());
                   }},
        BufferCase{"resize keeping content keeps the bytes and the size",
                   [] {
                     Buffer b(kBytes, 10, 100);
                     // Growth past the capacity may move the bytes, so the case compares contents
                     // and makes no claim about the address.
                     b.resize(200, true);
                     EXPECT_EQ(200, b.capacity());
                     EXPECT_EQ(10, b.size());
                     EXPECT_TRUE(b.isEqual(kBytes, 10, 0));
                     b.c_buf()[199] = 0;
                   }},
        BufferCase{"resize of borrowed storage takes owned storage",
                   [] {
                     unsigned char memory[8] = {1, 2, 3};
                     Buffer b(memory, 3, 8, false);
                     // Borrowed memory cannot be grown in place. The 3 bytes move to a new block
                     // that the buffer owns, and the array keeps its contents, which the last
                     // check relies on.
                     b.resize(32, true);
                     EXPECT_TRUE(b.ownsMemory());
                     EXPECT_NE(memory, b.c_buf());
                     EXPECT_TRUE(b.isEqual(memory, 3, 0));
                   }},
        BufferCase{"set with 0 fills the whole storage, size unchanged",
                   [] {
                     Buffer b(8);
                     // A count of 0 stands for the capacity, here 8 bytes, and not for "nothing".
                     // The size stays 0, because filling does not make the bytes content.
                     b.set(0xFF, 0);
                     EXPECT_EQ(0, b.size());
                     for (int i = 0; i < 8; ++i) EXPECT_EQ(0xFF, b.c_buf()[i]);
                     // A count of 3 touches indexes 0 to 2 only, so index 3 still has the 0xFF of
                     // the first fill.
                     b.set(0x11, 3);
                     EXPECT_EQ(0x11, b.c_buf()[2]);
                     EXPECT_EQ(0xFF, b.c_buf()[3]);
                   }},
        BufferCase{"setSize within the capacity",
                   [] {
                     Buffer b(8);
                     // The capacity itself is the largest size allowed; 9 on the same capacity is
                     // one of the death cases.
                     b.setSize(8);
                     EXPECT_EQ(8, b.size());
                     b.setSize(0);
                     EXPECT_TRUE(b.isEmpty());
                   }},
        BufferCase{"isEqual compares at an offset and needs enough bytes",
                   [] {
                     // The buffer holds 5 bytes and 6 are asked for, so the answer is false
                     // although the request is otherwise valid.
                     EXPECT_FALSE(Buffer(kBytes, 5, 5).isEqual(kBytes, 6, 2));
                     // The buffer holds "23456789"; its first 6 bytes equal kBytes from index 2,
                     // "234567". The buffer in the next line starts one byte later and so differs.
                     EXPECT_TRUE(Buffer(kBytes + 2, 8, 8).isEqual(kBytes, 6, 2));
                     EXPECT_FALSE(Buffer(kBytes + 3, 8, 8).isEqual(kBytes, 6, 2));
                     // A negative count gives false; it is not turned into a huge unsigned length.
                     EXPECT_FALSE(Buffer(kBytes, 5, 5).isEqual(kBytes, -1, 0));
                   }},
        BufferCase{"comparison by size, storage and bytes",
                   [] {
                     Buffer a(kBytes, 5, 10), b(kBytes, 5, 20), c(kBytes, 4, 10);
                     EXPECT_TRUE(a == a);
                     // Capacities of 10 and 20 do not matter for equality, only size and bytes do.
                     EXPECT_TRUE(a == b);
                     EXPECT_TRUE(a != c);
                     // Both buffers now use the same address. The borrower is declared after the
                     // owner, so it is destroyed first.
                     Buffer borrowedA(a.c_buf(), 5, 10, false);
                     EXPECT_TRUE(borrowedA == a);
                   }},
        BufferCase{"adopting owned memory frees it with the buffer",
                   [] {
                     Buffer b(kBytes, 3, 16);
                     // Passing true hands the array over to the buffer, which is why the case has
                     // no delete[] of its own. Size 0 with capacity 32 is valid.
                     b.setFrom(new unsigned char[32], 0, 32, true);
                     EXPECT_EQ(32, b.capacity());
                     EXPECT_EQ(0, b.size());
                     EXPECT_TRUE(b.ownsMemory());
                   }},
        BufferCase{"copying into a buffer that borrowed lets the borrowed storage go",
                   [] {
                     unsigned char memory[4] = {9, 9, 9, 9};
                     Buffer b(memory, 4, 4, false);
                     // Writing into the borrowed array would have turned memory[0] into '0'. The 9
                     // found there afterwards shows that the bytes went to a new block.
                     b.setFrom(kBytes, 3, 3);
                     EXPECT_TRUE(b.ownsMemory());
                     EXPECT_EQ(9, memory[0]);
                     EXPECT_TRUE(b.isEqual(kBytes, 3, 0));
                   }}));

// ---- Verifications -------------------------------------------------------

unsigned char* noMemory(size_t) { return nullptr; }

// misuse runs in the child process of a death test, so what it changes, such as the allocator
// hook, does not reach the other tests.
struct DeathCase {
  const char* text;
  std::function<void()> misuse;
};

void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.text; }

// Suites whose name ends in DeathTest are run by GoogleTest before the others, while the process
// has the fewest threads.
class BufferDeathTest : public ::testing::TestWithParam<DeathCase> {
 protected:
  q3test::ScratchDir scratch;
};

TEST_P(BufferDeathTest, EndsTheProcessWithItsText) {
  const DeathCase& c = GetParam();
  // The text is matched as a plain substring because it contains characters that are special in a
  // regular expression. The prefix and the final line feed pin both ends, so a longer message that
  // merely contains the text fails.
  EXPECT_DEATH(c.misuse(), ::testing::HasSubstr(std::string("Problem:\n\t") + c.text + "\n"));
}

// One block for the overlap cases, so that the distance between two borrowed ranges is known
// exactly.
unsigned char gMemory[200];

INSTANTIATE_TEST_SUITE_P(
    Verifications, BufferDeathTest,
    ::testing::Values(
        DeathCase{"QUOR3JNI_ASSERT( capacityToAllocate >= 0 ) failed", [] { Buffer b(-1); }},
        DeathCase{"QUOR3JNI_VERIFY( _buffer ) failed",
                  [] {
                    // Setting the hook before the buffer exists is fine here, since Buffer(10)
                    // allocates no sooner than in c_buf().
                    ulv::common::bufferAllocator = noMemory;
                    Buffer(10).c_buf();
                  }},
        DeathCase{"QUOR3JNI_VERIFY( _buffer ) failed",
                  [] {
                    Buffer b(nullptr, 5, 10, false);  // size without storage
                    b.resize(20, true);
                  }},
        DeathCase{"QUOR3JNI_VERIFY( bytesToSet <= _capacity ) failed", [] { Buffer(8).set(0, 9); }},
        DeathCase{"QUOR3JNI_VERIFY( newBuffer ) failed",
                  [] {
                    Buffer b(kBytes, 5, 10);
                    // The hook changes after b has its storage, so the allocation that fails is
                    // the one for growth.
                    ulv::common::bufferAllocator = noMemory;
                    b.resize(20, true);
                  }},
        DeathCase{"QUOR3JNI_VERIFY( unsigned(bufferToCopy - _buffer) >= _capacity ) failed",
                  [] {
                    Buffer b(kBytes, 5, 100);
                    // The source starts 10 bytes into the buffer's own storage of 100: 10 >= 100
                    // is false.
                    b.setFrom(b.c_buf() + 10, 5, 20);
                  }},
        DeathCase{"QUOR3JNI_VERIFY( unsigned(_buffer - bufferToCopy) >= capacityToAllocate ) failed",
                  [] {
                    Buffer b(gMemory + 50, 0, 10, false);
                    // The source starts 50 bytes before the target and spans 200: 50 >= 200 is
                    // false. The opposite distance, -50 as unsigned, is huge and would pass the
                    // check of the case above.
                    b = Buffer(gMemory, 10, 200, false);
                  }},
        DeathCase{"QUOR3JNI_VERIFY( memToUseForStorage - _buffer >= _capacity ) failed",
                  [] {
                    Buffer b(100);
                    // The same overlap as for copying, but with memory to be borrowed: it starts
                    // at 10, inside the 100 bytes that the buffer owns.
                    b.setFrom(b.c_buf() + 10, 0, 10, false);
                  }},
        DeathCase{"QUOR3JNI_VERIFY( _buffer - memToUseForStorage >= capacity ) failed",
                  [] {
                    Buffer b(gMemory + 50, 0, 10, false);
                    // The new range of 100 bytes starts 50 before the old one and runs into it: 50
                    // >= 100 is false.
                    b.setFrom(gMemory, 0, 100, false);
                  }},
        DeathCase{"QUOR3JNI_VERIFY( size >= 0 ) failed", [] { Buffer(16).setFrom(kBytes, -1, 10); }},
        DeathCase{"QUOR3JNI_VERIFY( size <= capacityToAllocate ) failed", [] { Buffer().setFrom(kBytes, 10, 5); }},
        DeathCase{"QUOR3JNI_VERIFY( bufferToCopy ) failed", [] { Buffer().setFrom(nullptr, 5, 10); }},
        DeathCase{"QUOR3JNI_VERIFY( sizeToSet >= 0 && sizeToSet <= _capacity ) failed",
                  [] { Buffer(8).setSize(9); }}));

}  // namespace
