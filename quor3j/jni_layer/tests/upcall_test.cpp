// The upcalls with the tests' own JVM: what reaches Java, what a lookup
// answers when Java throws or answers null, booleans, numbers read from
// texts, local references, the class reference, and the text conversion for
// Java strings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "jni_layer/JQuor3AdapterWrapper.h"
#include "jni_layer/JniEnvManager.h"
#include "jni_layer/JniHelper.h"
#include "jni_layer/tests/fake_jvm.h"
#include "support/tests/scratch_dir.h"
#include "util/Config.h"
#include "util/Logger.h"

using q3test::FakeJvm;
using quor3jni::JniEnvManager;
using quor3jni::JniHelper;
using quor3jni::JQuor3AdapterWrapper;
using quor3jni::util::Config;
using quor3jni::util::Logger;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// FakeJvm is reached through static calls alone, so what one test scripts or records would still
// be there for the next. The fixture resets it and discards recorded calls and warnings before the
// test body runs.
class UpcallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeJvm::reset();
    FakeJvm::takeCalls();
    FakeJvm::takeWarnings();
  }
  // A misuse of JNI that the fake noted during the test body fails the test here, even when the
  // test's own expectations held.
  void TearDown() override {
    FakeJvm::reset();
    EXPECT_THAT(FakeJvm::takeWarnings(), IsEmpty()) << "JNI used wrongly";
  }
  static void script(const FakeJvm::Script& s) { FakeJvm::setScript(s); }
};

TEST_F(UpcallTest, LogLinesReachJavaWithComponentSeverityAndText) {
  // Joining the thread before takeCalls() guarantees that all four lines have been recorded, in
  // the order of the loop.
  std::thread([] {
    for (Logger::severity level :
         {Logger::information, Logger::detail, Logger::warning, Logger::error}) {
      Logger::log("conn1", level, "line " + std::to_string(level));
    }
  }).join();
  EXPECT_THAT(FakeJvm::takeCalls(), ElementsAre("log|conn1|0|line 0", "log|conn1|1|line 1",
                                                "log|conn1|2|line 2", "log|conn1|3|line 3"));
}

// The scripted answers differ from the defaults passed along (42 against 20, true against false,
// "answer" against "live"), so a lookup that fell back to its default would be noticed.
TEST_F(UpcallTest, LookupsReachJavaWithInstanceKeyAndDefault) {
  FakeJvm::Script s;
  s.intAnswer = 42;
  s.booleanAnswer = JNI_TRUE;
  s.stringAnswer = "answer";
  script(s);
  std::thread([] {
    quor3jni::util::ConfigDb& db = Config::configDb();
    EXPECT_EQ(42, db.intVal("adapter1", "maxRequestsPerIteration", "20"));
    EXPECT_TRUE(db.boolVal("adapter1", "traceItems", "false"));
    EXPECT_EQ("answer", db.stringVal("conn1", "connectionMode", "live"));
  }).join();
  EXPECT_THAT(FakeJvm::takeCalls(), ElementsAre("intVal|adapter1|maxRequestsPerIteration|20",
                                                "boolVal|adapter1|traceItems|false",
                                                "stringVal|conn1|connectionMode|live"));
}

// A jboolean is an unsigned byte, so comparing it with JNI_TRUE (1) would read 2, 0x80 and 0xFF as
// false. The default is "true", so the 0 case also shows that Java's answer is used rather than
// the default.
TEST_F(UpcallTest, AnyNonZeroBooleanReadsTrue) {
  for (int value : {0, 1, 2, 0x80, 0xFF}) {
    FakeJvm::Script s;
    s.booleanAnswer = static_cast<jboolean>(value);
    script(s);
    EXPECT_EQ(value != 0, Config::configDb().boolVal("adapter", "key", "true"))
        << "Java's boolean " << value;
  }
}

// One way for Java to fail: the methods that throw, whether stringVal answers null, and whether
// the first log line still arrives.
struct Misbehaviour {
  const char* name;
  std::vector<std::string> throwing;
  bool nullString;
  bool logReachesJava;
};

void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }

class MisbehavingJavaTest : public UpcallTest,
                            public ::testing::WithParamInterface<Misbehaviour> {};

// Each default differs from the scripted answer (7 against 1, true against false, "text" against
// "9.5"), so the value returned tells which of the two was taken. All lookups share one thread, so
// an exception left pending by one would reach the next.
TEST_P(MisbehavingJavaTest, LookupsTakeTheirDefaultsAndJniStaysUsable) {
  const Misbehaviour& m = GetParam();
  FakeJvm::Script s;
  s.throwing.insert(m.throwing.begin(), m.throwing.end());
  s.nullString = m.nullString;
  s.intAnswer = 1;
  s.booleanAnswer = JNI_FALSE;
  s.stringAnswer = "9.5";
  script(s);
  // The sum binds tighter than the comparison, so this asks whether either method throws.
  // getCurrentAdapter counts for each lookup because the adapter object is needed before the
  // lookup can be made.
  const bool intThrows = s.throwing.count("intVal") + s.throwing.count("getCurrentAdapter") != 0;
  const bool boolThrows = s.throwing.count("boolVal") + s.throwing.count("getCurrentAdapter") != 0;
  const bool stringFails =
      m.nullString || s.throwing.count("stringVal") + s.throwing.count("getCurrentAdapter") != 0;
  std::thread([&] {
    Logger::log("adapter", Logger::error, "line");
    quor3jni::util::ConfigDb& db = Config::configDb();
    EXPECT_EQ(intThrows ? 7 : 1, db.intVal("adapter", "count", "7"));
    // The default is true and the scripted answer false, so the expected value is the same as
    // boolThrows.
    EXPECT_EQ(boolThrows, db.boolVal("adapter", "flag", "true"));
    EXPECT_EQ(stringFails ? "text" : "9.5", db.stringVal("adapter", "name", "text"));
    // floatVal reads the text that stringVal delivers, so it fails with it: 9.5 from the answer,
    // 2.5 from the default.
    EXPECT_FLOAT_EQ(stringFails ? 2.5f : 9.5f, db.floatVal("adapter", "ratio", "2.5"));
    Logger::log("adapter", Logger::error, "after");
    // Local references belong to the attached thread and are released when it detaches, so a leak
    // can only be seen before the thread ends.
    EXPECT_EQ(0, FakeJvm::liveLocalRefs());
  }).join();
  std::vector<std::string> calls = FakeJvm::takeCalls();
  // A throwing log is still recorded, so the line counts as having reached Java; it is missing
  // only when getCurrentAdapter throws first.
  EXPECT_EQ(m.logReachesJava, !calls.empty() && calls.front() == "log|adapter|3|line");
}

// "allThrowing" leaves out getCurrentAdapter, since with that throwing too the other methods would
// not be reached.
INSTANTIATE_TEST_SUITE_P(
    Java, MisbehavingJavaTest,
    ::testing::Values(
        Misbehaviour{"nothing", {}, false, true}, Misbehaviour{"throwingLog", {"log"}, false, true},
        Misbehaviour{"throwingIntVal", {"intVal"}, false, true},
        Misbehaviour{"throwingBoolVal", {"boolVal"}, false, true},
        Misbehaviour{"throwingStringVal", {"stringVal"}, false, true},
        Misbehaviour{"nullStringVal", {}, true, true},
        Misbehaviour{"throwingGetCurrentAdapter", {"getCurrentAdapter"}, false, false},
        Misbehaviour{"allThrowing", {"log", "intVal", "boolVal", "stringVal"}, false, true}),
    [](const ::testing::TestParamInfo<Misbehaviour>& info) {
      // The name becomes part of the test's name, so it must be unique and made of letters, digits
      // and underscores.
      return std::string(info.param.name);
    });

struct FloatCase {
  const char* answer;
  float expected;
};

// The quotes make the empty answer and the blanks around " 3 " visible in a failure message.
void PrintTo(const FloatCase& c, std::ostream* os) { *os << '"' << c.answer << '"'; }

class FloatValTest : public UpcallTest, public ::testing::WithParamInterface<FloatCase> {};

// No well-formed answer equals the default -1.25, so that result always means the text was
// refused.
TEST_P(FloatValTest, AsksStringValAndReadsItsText) {
  FakeJvm::Script s;
  s.stringAnswer = GetParam().answer;
  script(s);
  EXPECT_FLOAT_EQ(GetParam().expected, Config::configDb().floatVal("adapter", "ratio", "-1.25"));
  EXPECT_THAT(FakeJvm::takeCalls(), ElementsAre("stringVal|adapter|ratio|-1.25"));
}

// Blanks around a number and a leading plus are accepted, but the whole text must be a finite
// decimal number that fits a float. "2.5x" has a tail, 1e100 exceeds the float range of about
// 3.4e38, and "nan", "inf" and "0x10" are refused although strtof would take them.
INSTANTIATE_TEST_SUITE_P(Texts, FloatValTest,
                         ::testing::Values(FloatCase{"2.5", 2.5f}, FloatCase{" 3 ", 3.0f},
                                           FloatCase{"+1.5", 1.5f}, FloatCase{"-0.125", -0.125f},
                                           FloatCase{"1e3", 1000.0f}, FloatCase{"abc", -1.25f},
                                           FloatCase{"", -1.25f}, FloatCase{"2.5x", -1.25f},
                                           FloatCase{"1e100", -1.25f}, FloatCase{"nan", -1.25f},
                                           FloatCase{"inf", -1.25f}, FloatCase{"0x10", -1.25f}));

// The thread makes 100000 upcalls (25000 rounds of four) without ending in between, so even a
// reference leaked on a rare path would add up.
TEST_F(UpcallTest, ManyUpcallsFromOneThreadLeaveNoLocalReference) {
  FakeJvm::Script s;
  s.stringAnswer = "x";
  script(s);
  std::thread([] {
    quor3jni::util::ConfigDb& db = Config::configDb();
    for (int i = 0; i < 25000; ++i) {
      Logger::log("adapter", Logger::detail, "line");
      db.intVal("adapter", "key", "1");
      db.boolVal("adapter", "key", "true");
      db.stringVal("adapter", "key", "x");
    }
    EXPECT_EQ(0, FakeJvm::liveLocalRefs());
    FakeJvm::takeCalls();
  }).join();
}

TEST_F(UpcallTest, WrapperTakesTheClassReferenceOnce) {
  JNIEnv* env = q3test::fakeLayerStart().mainEnv;
  // Read after fakeLayerStart(), so references taken by the start are in the baseline and the only
  // growth allowed is the one from the first init().
  const int before = FakeJvm::globalRefs();
  JQuor3AdapterWrapper wrapper;
  EXPECT_FALSE(wrapper.isLoaded());
  wrapper.init(env);
  wrapper.init(env);
  JniEnvManager::initAdapterWrapper(env);
  EXPECT_TRUE(wrapper.isLoaded());
  EXPECT_EQ(before + 1, FakeJvm::globalRefs());
}

// The arguments are null on purpose: without init() the wrapper has to return before using them.
// An empty optional keeps "no answer" apart from a real 0 or false.
TEST_F(UpcallTest, WrapperWithoutItsClassDropsLinesAndAnswersNothing) {
  JNIEnv* env = q3test::fakeLayerStart().mainEnv;
  JQuor3AdapterWrapper wrapper;
  EXPECT_FALSE(wrapper.log(env, nullptr, 0, nullptr));
  EXPECT_FALSE(wrapper.intVal(env, nullptr, nullptr, nullptr).has_value());
  EXPECT_FALSE(wrapper.boolVal(env, nullptr, nullptr, nullptr).has_value());
  EXPECT_EQ(nullptr, wrapper.stringVal(env, nullptr, nullptr, nullptr));
  EXPECT_FALSE(wrapper.error(env).has_value());
  EXPECT_EQ(nullptr, wrapper.errorText(env));
  std::string exception;
  EXPECT_FALSE(wrapper.processRawMessages(env, nullptr, nullptr, 0, exception));
  EXPECT_EQ(exception, "the adapter class is not loaded");
  EXPECT_THAT(FakeJvm::takeCalls(), IsEmpty());
}

// Unlike a throwing getCurrentAdapter, which leads to defaults, a null adapter ends the process.
// EXPECT_DEATH runs the statement in a child process and matches the pattern against its stderr.
TEST_F(UpcallTest, NullCurrentAdapterIsFatal) {
  if (q3test::underTsan()) GTEST_SKIP() << "no death tests under ThreadSanitizer";
  q3test::ScratchDir scratch;
  FakeJvm::Script s;
  s.nullCurrentAdapter = true;
  script(s);
  EXPECT_DEATH(Logger::log("adapter", Logger::information, "line"),
               "QUOR3JNI_VERIFY\\( adapter \\) failed");
}

// The texts are std::string because one of them holds a NUL byte, which would end a plain C
// string.
struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string expected;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class ModifiedUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(ModifiedUtf8Test, KeepsWellFormedTextAndMarksBadBytes) {
  EXPECT_EQ(GetParam().expected, JniHelper::toModifiedUtf8(GetParam().bytes));
}

// Each bad byte becomes one question mark. Java's modified UTF-8 writes NUL as C0 80 and a
// four-byte character as two three-byte surrogates: F0 9F 98 80 is U+1F600, split into D83D and
// DE00, hence ED A0 BD and ED B8 80. Some literals are cut in two because a hex escape would
// swallow a following letter such as b or A.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ModifiedUtf8Test,
    ::testing::Values(
        Utf8Case{"ascii", "RIC.N quote", "RIC.N quote"},
        Utf8Case{"twoAndThreeBytes", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
                 "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
        Utf8Case{"ffAndLoneLead",
                 "a\xFF"
                 "b\xC3",
                 "a?b?"},
        Utf8Case{"leadBeforeAscii",
                 "\xC3"
                 "A",
                 "?A"},
        Utf8Case{"strayContinuation", "\x80x\xBF", "?x?"},
        Utf8Case{"overlong", "\xC1\xBF\xE0\x80\xAF", "?????"},
        Utf8Case{"nulInside", std::string("a\0b", 3),
                 "a\xC0\x80"
                 "b"},
        Utf8Case{"modifiedNulKept", "\xC0\x80", "\xC0\x80"},
        Utf8Case{"fourBytesAsSurrogates", "\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80"},
        Utf8Case{"surrogatesKept", "\xED\xA0\xBD\xED\xB8\x80", "\xED\xA0\xBD\xED\xB8\x80"},
        Utf8Case{"beyondUnicode", "\xF4\x90\x80\x80", "????"},
        Utf8Case{"truncatedThree", "\xE2\x82", "??"},
        Utf8Case{"fiveByteLead", "\xF8\x88\x80\x80\x80", "?????"}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

}  // namespace
