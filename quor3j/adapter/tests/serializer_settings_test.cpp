// The serializer's batch size as configured, without a JVM: the thread
// finds no Java adapter, logs it and ends.
#include <gtest/gtest.h>

#include "adapter/tests/playback_helpers.h"
#include "jni_layer/Message.h"
#include "jni_layer/SerializerThread.h"
#include "util/QueueClientNotifier.h"
#include "util/Timer.h"

namespace {

// configured is the text stored under "jniBatchSize", used is what jniBatchSize() then returns:
// "0" and "-7" are raised to 1, "10001" is cut to 10000.
struct BatchCase {
  const char* configured;
  int used;
};
void PrintTo(const BatchCase& c, std::ostream* os) { *os << '"' << c.configured << "\" -> " << c.used; }

class SerializerBatchSizeTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(SerializerBatchSizeTest, StaysWithinOneAndTenThousand) {
  playbacktest::TestConfig& config = playbacktest::TestConfig::installed();
  config.clear();
  // The log is shared between cases, so a "no Java adapter" line left by the case before would
  // satisfy the last check if it stayed.
  playbacktest::CaptureLog::installed().clear();
  config.set("jniBatchSize", GetParam().configured);
  quor3jni::util::BatchingQueue<quor3jni::Message> queue(10, 10, 50, new quor3jni::util::CondVarQueueClientNotifier,
                                                         new quor3jni::util::DummyTimer);
  {
    // The key has to be set by now, since the size is checked straight after construction. The
    // inner block destroys the thread object before the log is read.
    quor3jni::SerializerThread thread("ser", queue);
    EXPECT_EQ(thread.jniBatchSize(), GetParam().used);
  }
  EXPECT_TRUE(playbacktest::CaptureLog::installed().has(3, "SerializerThread: no Java adapter"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SerializerBatchSizeTest,
                         ::testing::Values(BatchCase{"10", 10}, BatchCase{"1", 1}, BatchCase{"0", 1},
                                           BatchCase{"-7", 1}, BatchCase{"10000", 10000},
                                           BatchCase{"10001", 10000}, BatchCase{"2147483647", 10000}));

}  // namespace
