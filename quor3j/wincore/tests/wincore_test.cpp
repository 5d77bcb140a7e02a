// The Windows port layer's portable core: exception names and filter
// decisions, the report's text, buttons and outcome, the report file's name,
// the pair's port search and the user-name copy.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "wincore/WinCore.h"

namespace {

using namespace q3win;

// Repeats the whole table by hand, so changing one text or code in WinCore.cpp fails here until
// both agree. The last four codes are absent from it. 0xC0000007 lies between two known codes and
// shows that the lookup wants an exact match.
TEST(WinExceptionName, Table) {
  struct Case {
    unsigned code;
    const char* name;
  } cases[] = {
      {0x80000001u, "Guard page"},
      {0x80000002u, "Datatype Misalignment"},
      {0x80000003u, "Breakpoint"},
      {0x80000004u, "Single Step"},
      {0xC0000005u, "Access Violation"},
      {0xC0000006u, "Cannot load memory page"},
      {0xC0000008u, "Invalid handle"},
      {0xC000001Du, "Attempt to execute an invalid instruction"},
      {0xC0000025u, "Execution cannot be continued "},
      {0xC000008Cu, "Array Bounds Exceeded"},
      {0xC000008Du, "Floating Point Denormal Operand"},
      {0xC000008Eu, "Floating Point Division By Zero"},
      {0xC000008Fu, "Floating Point Inexact Result"},
      {0xC0000090u, "Floating Point Invalid Operation"},
      {0xC0000091u, "Floating Point Overflow"},
      {0xC0000092u, "Stack Corrupted as a result of a Floating Point operation"},
      {0xC0000093u, "Floating Point Underflow"},
      {0xC0000094u, "Integer Division by Zero"},
      {0xC0000095u, "Integer Overflow"},
      {0xC0000096u, "Attempt to execute a priviliged instruction"},
      {0xC00000FDu, "Stack overflow"},
      {0xE06D7363u, "C++ exception"},
      // Not in the table.
      {0u, ""},
      {0xC0000007u, ""},
      {0xC0000409u, ""},
      {0xFFFFFFFFu, ""},
  };
  // std::hex applies to the message of a failed check, which then shows the code in the form used
  // in the list above.
  for (const Case& c : cases) EXPECT_STREQ(c.name, ULV_exceptionName(c.code)) << std::hex << c.code;
}

// Crosses the code with the debugger and the repeat flag. The row with inexact and an attached
// debugger pins the order of the tests in filterStep: a continued floating-point code is settled
// before the debugger counts.
TEST(WinExceptionFilter, StepByCodeAndDebugger) {
  struct Case {
    unsigned code;
    bool debugger;
    bool repeat;
    FilterStep step;
  } cases[] = {
      // The three floating-point codes continue once masked ...
      {kFloatDenormal, false, false, FilterStep::ContinueExecution},
      {kFloatInexact, true, false, FilterStep::ContinueExecution},
      {kFloatUnderflow, false, false, FilterStep::ContinueExecution},
      // ... and a repeat at the same address would fault for ever.
      {kFloatInexact, false, true, FilterStep::Report},
      {kFloatUnderflow, true, true, FilterStep::Report},
      // Misalignment and array bounds would re-run for ever: reported.
      {kMisalignment, false, false, FilterStep::Report},
      {kArrayBounds, false, false, FilterStep::Report},
      {kArrayBounds, true, false, FilterStep::Report},
      // Breakpoints and single steps go to an attached debugger.
      {kBreakpoint, true, false, FilterStep::ContinueSearch},
      {kSingleStep, true, false, FilterStep::ContinueSearch},
      {kBreakpoint, false, false, FilterStep::Report},
      {kSingleStep, false, false, FilterStep::Report},
      // Everything else is reported.
      {kAccessViolation, false, false, FilterStep::Report},
      {kAccessViolation, true, false, FilterStep::Report},
      {0xC0000094u, false, false, FilterStep::Report},
      {0x12345678u, false, false, FilterStep::Report},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.step, filterStep(c.code, c.debugger, c.repeat))
        << std::hex << c.code << " " << c.debugger;
}

// Windows reads 0 as "search on" and 1 as "run the handler", so swapping the two values would send
// a wish to debug into the guard's handler.
TEST(WinExceptionFilter, ValueAfterReport) {
  EXPECT_EQ(0, filterValueAfterReport(true));
  EXPECT_EQ(1, filterValueAfterReport(false));
}

TEST(WinExceptionFilter, MaskedFloatingPointState) {
  // Default MXCSR: all masked (0x1F80). Unmasked underflow and inexact with
  // their flags raised, plus an unrelated divide flag that stays.
  const uint32_t unmasked = 0x1F80u & ~((1u << 11) | (1u << 12));
  // In numbers, unmasked is 0x0780 and the input 0x0794. The result 0x0F84 has the underflow mask
  // set and its flag cleared, the inexact mask still open and divide flag 0x04 kept.
  EXPECT_EQ(unmasked | (1u << 11) | (1u << 2),
            maskedMxcsr(kFloatUnderflow, unmasked | (1u << 4) | (1u << 2)));
  // The input 0x07A0 becomes 0x1780: mask bit 12 is set and flag bit 5 cleared, while underflow
  // stays unmasked.
  EXPECT_EQ(unmasked | (1u << 12), maskedMxcsr(kFloatInexact, unmasked | (1u << 5)));
  // The input 0x1E82 has the denormal mask (bit 8) open and its flag (bit 1) raised, and comes
  // back as the default 0x1F80.
  EXPECT_EQ(0x1F80u, maskedMxcsr(kFloatDenormal, (0x1F80u & ~(1u << 8)) | (1u << 1)));
  // An access violation has no flag bit, so the word must come back unchanged.
  EXPECT_EQ(0x0000u | (1u << 2), maskedMxcsr(kAccessViolation, 1u << 2));

  uint16_t control = 0x0000, status = 0x80A0;  // busy, summary, inexact flag
  // Starts with every mask open. The inexact mask goes to the bit its flag has in the status word,
  // 0x0020, without the shift by 7 that MXCSR needs.
  maskX87(kFloatInexact, &control, &status);
  EXPECT_EQ(0x0020, control);
  EXPECT_EQ(0x0000, status);
  control = 0x0000;
  status = 0x0004;
  // Array bounds is not a continued floating-point code, so both words keep their values, the
  // raised flag 0x0004 included.
  maskX87(kArrayBounds, &control, &status);
  EXPECT_EQ(0x0000, control);
  EXPECT_EQ(0x0004, status);
}

std::string zeros(unsigned digits) { return std::string(digits, '0'); }
// Addresses are printed at full pointer width, so the expected texts are built from this count (16
// digits with 8-byte pointers, 8 with 4-byte ones) and the tests hold for either width.
const unsigned kDigits = 2 * sizeof(void*);

TEST(WinExceptionText, Forms) {
  char out[256];
  // Access kind 0 with address 0 takes the "read" wording, and a null address is still printed
  // with all its zeros.
  exceptionText(out, sizeof out, kAccessViolation, 0x401000, 2, 0, 0);
  EXPECT_EQ("Exception \"Access Violation\" (0xC0000005) occured at 0x" + zeros(kDigits - 6) +
                "401000: memory at 0x" + zeros(kDigits) + " cannot be read",
            std::string(out));
  exceptionText(out, sizeof out, kAccessViolation, 0xABCDEF, 2, 1, 0x10);
  EXPECT_EQ("Exception \"Access Violation\" (0xC0000005) occured at 0x" + zeros(kDigits - 6) +
                "ABCDEF: memory at 0x" + zeros(kDigits - 2) + "10 cannot be written",
            std::string(out));
  // An access violation without parameters says only where.
  exceptionText(out, sizeof out, kAccessViolation, 0x1, 0, 0, 0);
  EXPECT_EQ("Exception \"Access Violation\" (0xC0000005) occured at 0x" + zeros(kDigits - 1) + "1",
            std::string(out));
  // Two parameters are passed, but the code is not an access violation, so no memory part may
  // follow. The trailing space of the name shows before the closing quote.
  exceptionText(out, sizeof out, 0xC0000025u, 0x2, 2, 1, 0x10);
  EXPECT_EQ("Exception \"Execution cannot be continued \" (0xC0000025) occured at 0x" +
                zeros(kDigits - 1) + "2",
            std::string(out));
  // A code outside the table leaves the quotes empty, and the number, printed without leading
  // zeros, still identifies it.
  exceptionText(out, sizeof out, 0x00001234u, 0x2, 0, 0, 0);
  EXPECT_EQ("Exception \"\" (0x1234) occured at 0x" + zeros(kDigits - 1) + "2", std::string(out));
  // A small area is cut, never overrun.
  char small[12];
  memset(small, 'x', sizeof small);
  // The function is told 10 of the 12 bytes. "Exception" takes 9 and the zero lands at index 9.
  // The tail is then offered to append, which finds no room, and index 10 must still hold its 'x'.
  exceptionText(small, 10, kAccessViolation, 0, 2, 0, 0);
  EXPECT_STREQ("Exception", small);
  EXPECT_EQ('x', small[10]);
}

// One row for each combination that changes the layout. A problem without formatted text keeps its
// trailing "\n\t", a line without a file follows the thread id directly, and an empty formatted
// text still prints the Problem heading, because the test there is for null and not for empty.
TEST(WinReportText, ByProblemForm) {
  struct Case {
    const char* problem;
    const char* file;
    int line;
    const char* formatted;
    const char* text;
  } cases[] = {
      {"Cannot create the communication socket pair", "src/adapter/Pipe.cpp", 42,
       "QUOR3JNI_VERIFY( x ) failed",
       "T\n\nApplication: java.exe\nProcess Id: 0xF3C\nThread Id: 0x1A2B\n\nFile: "
       "src/adapter/Pipe.cpp\nLine: 42"
       "\n\nProblem:\n\tCannot create the communication socket pair\n\tQUOR3JNI_VERIFY( x ) "
       "failed"},
      {"detail", nullptr, 0, nullptr,
       "T\n\nApplication: java.exe\nProcess Id: 0xF3C\nThread Id: "
       "0x1A2B\n\nProblem:\n\tdetail\n\t"},
      {nullptr, "f.cpp", 0, "only formatted",
       "T\n\nApplication: java.exe\nProcess Id: 0xF3C\nThread Id: 0x1A2B\n\nFile: "
       "f.cpp\n\nProblem:\n\tonly formatted"},
      {nullptr, nullptr, 7, nullptr,
       "T\n\nApplication: java.exe\nProcess Id: 0xF3C\nThread Id: 0x1A2B\nLine: 7"},
      {nullptr, nullptr, 0, "",
       "T\n\nApplication: java.exe\nProcess Id: 0xF3C\nThread Id: 0x1A2B\n\nProblem:\n\t"},
  };
  // The ids 0xF3C and 0x1A2B have different lengths, which shows that the report prints them
  // without padding, unlike the file name with its eight digits.
  for (const Case& c : cases) {
    char text[kReportArea];
    reportText(text, kReportArea, "T", "java.exe", 0xF3C, 0x1A2B, c.problem, c.file, c.line,
               c.formatted);
    EXPECT_EQ(std::string(c.text), std::string(text));
  }
}

TEST(WinReportText, ButtonsPromptsAndAnswers) {
  // The debugger matters only when the user is asked: both rows with ask false give the OK button.
  EXPECT_EQ(Buttons::AbortRetryIgnore, reportButtons(true, true));
  EXPECT_EQ(Buttons::RetryCancel, reportButtons(true, false));
  EXPECT_EQ(Buttons::Ok, reportButtons(false, true));
  EXPECT_EQ(Buttons::Ok, reportButtons(false, false));
  EXPECT_STREQ("\n\nPress Abort to exit, Retry to debug, Ignore to continue",
               reportPrompt(Buttons::AbortRetryIgnore));
  EXPECT_STREQ("\n\nPress Cancel to exit, Retry to debug", reportPrompt(Buttons::RetryCancel));
  EXPECT_STREQ("", reportPrompt(Buttons::Ok));
  EXPECT_EQ(Outcome::Debug, reportOutcome(Answer::Retry));
  EXPECT_EQ(Outcome::Continue, reportOutcome(Answer::Ignore));
  // The four answers that are neither Retry nor Ignore. NotShown is among them because
  // problemReport uses it when there is no message box.
  for (Answer a : {Answer::Abort, Answer::Cancel, Answer::Ok, Answer::NotShown})
    EXPECT_EQ(Outcome::EndProcess, reportOutcome(a));
}

// A replaceable system for the whole report.
struct Fake {
  static bool debugger;
  static bool traceOk;
  static bool saveOk;
  static Answer answer;
  static std::string saved, shown, caption;
  static Buttons buttons;
  static const void* traceContext;
  static bool isDebugger() { return debugger; }
  static bool trace(char* text, const void* context, int size) {
    // Recorded before the early return, so the context can be checked even when the trace is
    // refused.
    traceContext = context;
    // Keeps the rule of ReportSystem::stackTrace that a false answer leaves the text untouched.
    if (!traceOk) return false;
    // One frame with every field set, so the full line form goes through appendStackTrace inside a
    // report.
    Frame f{0x10, "mod.dll", "fn", 3, "a.cpp", 9};
    appendStackTrace(text, size, &f, 1);
    return true;
  }
  static bool save(char* path, const char* text) {
    // Copied at the moment of the call, before a refusal. This is how the test can tell what was
    // in the text when it was saved from what was added later for the box.
    saved = text;
    if (!saveOk) return false;
    strcpy(path, "C:\\Temp\\r.log");
    return true;
  }
  static Answer box(const char* text, const char* cap, Buttons b) {
    shown = text;
    caption = cap;
    buttons = b;
    return answer;
  }
};
bool Fake::debugger, Fake::traceOk, Fake::saveOk;
Answer Fake::answer;
std::string Fake::saved, Fake::shown, Fake::caption;
Buttons Fake::buttons;
const void* Fake::traceContext;

// Runs problemReport several times against Fake and follows the text through its stages: head,
// trace, saved copy, saved-file line, prompt. The settings of Fake carry over between the steps,
// so their order matters.
TEST(WinProblemReport, TextFileBoxAndOutcome) {
  ReportSystem sys{"java.exe", 0xF3C, 0x1A2B, Fake::isDebugger, Fake::trace, Fake::save, Fake::box};
  // The title passed in ends in "failure" and the fixed caption in "Failure": two separate texts.
  // With no problem given, the formatted text follows the tab directly.
  const std::string head =
      "QUOR3JNI Internal failure\n\nApplication: java.exe\nProcess Id: 0xF3C\nThread Id: 0x1A2B"
      "\n\nFile: x.cpp\nLine: 5\n\nProblem:\n\tQUOR3JNI_VERIFY( a ) failed";
  const std::string trace = "\n\nStack Trace:\n0x" + zeros(kDigits - 2) +
                            "10  mod.dll: fn() + 3 bytes\n"
                            "           a.cpp, line 9";
  // Just its address is used, to see that the context pointer reaches the trace function
  // unchanged.
  int ctx = 0;

  Fake::debugger = false;
  Fake::traceOk = true;
  Fake::saveOk = true;
  Fake::answer = Answer::Cancel;
  EXPECT_EQ(Outcome::EndProcess, problemReport(sys, "QUOR3JNI Internal failure", nullptr, "x.cpp",
                                               5, true, true, &ctx, "QUOR3JNI_VERIFY( a ) failed"));
  EXPECT_EQ(&ctx, Fake::traceContext);
  EXPECT_EQ(head + trace, Fake::saved);  // the file holds neither the saved line nor the prompt
  // Fixes the order in the box: the trace, then where the file went, then the prompt last.
  EXPECT_EQ(
      head + trace + "\n\nFile saved at: C:\\Temp\\r.log\n\nPress Cancel to exit, Retry to debug",
      Fake::shown);
  EXPECT_EQ("QUOR3JNI Internal Failure", Fake::caption);
  EXPECT_EQ(Buttons::RetryCancel, Fake::buttons);

  // Debugger attached, Ignore: the caller carries on. No trace, no file.
  Fake::debugger = true;
  Fake::traceOk = false;
  Fake::saveOk = false;
  Fake::answer = Answer::Ignore;
  EXPECT_EQ(Outcome::Continue, problemReport(sys, "QUOR3JNI Internal failure", nullptr, "x.cpp", 5,
                                             true, true, nullptr, "QUOR3JNI_VERIFY( a ) failed"));
  // With no trace and no file the prompt follows the head directly, so the refused steps leave no
  // heading behind.
  EXPECT_EQ(head + "\n\nPress Abort to exit, Retry to debug, Ignore to continue", Fake::shown);
  EXPECT_EQ(Buttons::AbortRetryIgnore, Fake::buttons);

  // The debugger is still marked as attached, but the outcome depends on the answer alone.
  Fake::answer = Answer::Retry;
  EXPECT_EQ(Outcome::Debug,
            problemReport(sys, "t", nullptr, nullptr, 0, false, true, nullptr, nullptr));

  // ask clear: one OK button, and OK ends the process.
  Fake::answer = Answer::Ok;
  EXPECT_EQ(Outcome::EndProcess,
            problemReport(sys, "t", nullptr, nullptr, 0, false, false, nullptr, nullptr));
  EXPECT_EQ(Buttons::Ok, Fake::buttons);
  // saveOk is still false, no trace was asked for and the OK prompt is empty, so the box shows the
  // bare head. A null problem with null formatted text leaves out the Problem heading.
  EXPECT_EQ("t\n\nApplication: java.exe\nProcess Id: 0xF3C\nThread Id: 0x1A2B", Fake::shown);

  // No message box at all ends the process.
  ReportSystem bare{"java.exe", 1, 2, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(Outcome::EndProcess,
            problemReport(bare, "t", nullptr, nullptr, 0, true, true, nullptr, nullptr));
}

TEST(WinStackTrace, LinesAndLimit) {
  Frame frames[] = {
      {0x401000, "java.exe", "main", 0, nullptr, 0},
      {0x401010, nullptr, nullptr, 0, "x.cpp", 3},        // no module: no symbol, so no line either
      {0x401020, "a.dll", "f", 16, "src\\a.cpp", 0},      // line 0: no source line
      {0x401030, "a.dll", nullptr, 0, "src\\a.cpp", 12},  // source line without a symbol
  };
  char text[4096] = "R";
  appendStackTrace(text, sizeof text, frames, 4);
  // The start of each expected line. The addresses below all have six significant digits, so the
  // zeros fill the rest of the width.
  const std::string p = "\n0x" + zeros(kDigits - 6);
  // Frame 1 has displacement 0 and so shows no byte count, while frame 3 has 16 and shows it.
  // Frame 2 lacks module and symbol but still gets its source row.
  EXPECT_EQ("R\n\nStack Trace:" + p + "401000  java.exe: main()" + p +
                "401010  <unknown module>\n           x.cpp, line 3" + p +
                "401020  a.dll: f() + 16 bytes" + p +
                "401030  a.dll\n           src\\a.cpp, line 12",
            std::string(text));

  char none[64] = "R";
  // A null array with count 0 must not be read: the function leaves with the unavailable note
  // first.
  appendStackTrace(none, sizeof none, nullptr, 0);
  EXPECT_STREQ("R\n\nStack Trace: <unavailable>", none);

  // At most 16 frames.
  std::vector<Frame> many(20, Frame{0x1, "m", nullptr, 0, nullptr, 0});
  char big[4096] = "";
  appendStackTrace(big, sizeof big, many.data(), 20);
  std::string s(big);
  size_t lines = 0;
  // The heading starts with two newlines, and each frame here, having no source, adds one. Twenty
  // frames are offered and sixteen printed, so 18 is expected.
  for (char ch : s) lines += ch == '\n';
  EXPECT_EQ(2u + 16u, lines);

  // A line that would come within 512 bytes of the end stops the trace at
  // the last line that fits.
  const std::string line = p.substr(0, 3) + zeros(kDigits - 1) + "1  m";
  const int lineLength = static_cast<int>(line.size());
  const int heading = 14;  // "\n\nStack Trace:"
  // With 22-character lines the area is 14 + 44 + 512 + 1 = 571. The second line is tested as 14 +
  // 22 + 22 + 512 = 570, below 571, and goes in. The third gives 592 and ends the trace.
  std::vector<char> area(static_cast<size_t>(heading + 2 * lineLength + 512 + 1), 0);
  appendStackTrace(area.data(), static_cast<int>(area.size()), many.data(), 5);
  EXPECT_EQ(static_cast<size_t>(heading + 2 * lineLength), strlen(area.data()));
  // One byte less, 570, makes the second test 570 >= 570, so the trace stops after one line.
  // Together the two areas pin the limit to the exact byte.
  std::vector<char> tight(static_cast<size_t>(heading + 2 * lineLength + 512), 0);
  appendStackTrace(tight.data(), static_cast<int>(tight.size()), many.data(), 5);
  EXPECT_EQ(static_cast<size_t>(heading + lineLength), strlen(tight.data()));
}

// tm_year counts from 1900 and tm_mon from 0, so this is 2024-01-31 23:59:59, printed as
// 20240131_235959. Month 0 shows that the month gets its 1 added and its leading zero.
struct tm example() {
  struct tm t {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  return t;
}

// The first rows remove one place at a time, so each must give way to the next: temp, tmp, the
// working folder, then the executable's own folder. An empty string counts as absent, just as null
// does.
TEST(WinReportFile, NameAndFolder) {
  struct Case {
    ReportPlaces places;
    const char* name;  // null: no folder serves
  } cases[] = {
      {{"C:\\Temp", "D:\\Tmp", "E:\\work", "C:\\jdk\\bin\\java.exe"},
       "C:\\Temp\\java_00000F3C_00001A2B_20240131_235959.log"},
      {{nullptr, "D:\\Tmp", "E:\\work", "C:\\jdk\\bin\\java.exe"},
       "D:\\Tmp\\java_00000F3C_00001A2B_20240131_235959.log"},
      {{"", "", "E:\\work", "C:\\jdk\\bin\\java.exe"},
       "E:\\work\\java_00000F3C_00001A2B_20240131_235959.log"},
      {{nullptr, nullptr, nullptr, "C:\\jdk\\bin\\java.exe"},
       "C:\\jdk\\bin\\java_00000F3C_00001A2B_20240131_235959.log"},
      // The base name is cut at the first dot.
      {{"T", nullptr, nullptr, "C:\\a.b.c.exe"}, "T\\a_00000F3C_00001A2B_20240131_235959.log"},
      // No backslash: the whole name; nothing readable: "ULV".
      {{"T", nullptr, nullptr, "java.exe"}, "T\\java_00000F3C_00001A2B_20240131_235959.log"},
      {{"T", nullptr, nullptr, nullptr}, "T\\ULV_00000F3C_00001A2B_20240131_235959.log"},
      {{"T", nullptr, nullptr, "C:\\dir\\"}, "T\\ULV_00000F3C_00001A2B_20240131_235959.log"},
      // No folder at all.
      {{nullptr, nullptr, nullptr, "java.exe"}, nullptr},
      {{nullptr, nullptr, nullptr, nullptr}, nullptr},
  };
  for (const Case& c : cases) {
    char path[kPathArea];
    // The area starts uninitialized, so the empty path expected below must have been written by
    // the function itself.
    bool made = reportFileName(path, kPathArea, c.places, 0xF3C, 0x1A2B, example());
    if (c.name == nullptr) {
      // A bare "java.exe" has no backslash and hence no folder to fall back on, though its base
      // name could be read.
      EXPECT_FALSE(made);
      EXPECT_STREQ("", path);
    } else {
      EXPECT_TRUE(made);
      EXPECT_STREQ(c.name, path);
    }
  }
}

TEST(WinReportFile, LongFolderIsSkippedNotCut) {
  // 250 + 43 = 293 characters do not fit in 260 bytes, so this folder must be passed over in
  // favour of the next one.
  const std::string tooLong(250, 'L');
  // 216 + 43 = 259 characters, and the closing zero fills the 260th byte: the longest name that is
  // accepted.
  const std::string fits(259 - 43, 'F');  // + "\java_..._235959.log" (43) = 259 characters
  char path[kPathArea];
  ASSERT_TRUE(reportFileName(path, kPathArea,
                             {tooLong.c_str(), fits.c_str(), nullptr, "C:\\java.exe"}, 0xF3C,
                             0x1A2B, example()));
  EXPECT_EQ(fits + "\\java_00000F3C_00001A2B_20240131_235959.log", std::string(path));
  EXPECT_EQ(259u, strlen(path));
  // 217 + 43 = 260 characters leave no byte for the zero. The executable is given without a folder
  // so that nothing else can serve.
  const std::string oneMore(259 - 42, 'F');
  EXPECT_FALSE(reportFileName(path, kPathArea, {oneMore.c_str(), nullptr, nullptr, "java.exe"},
                              0xF3C, 0x1A2B, example()));
  // An executable path too long for its folder leaves that folder out.
  const std::string longExe = "C:\\" + std::string(300, 'd') + "\\java.exe";
  EXPECT_FALSE(reportFileName(path, kPathArea, {nullptr, nullptr, nullptr, longExe.c_str()}, 1, 2,
                              example()));
}

// A fake bind: ports in `busy` fail; every try is recorded.
struct FakeBind {
  std::set<int> busy;
  bool allBusy = false;
  std::vector<int> tried;
  // Static, so that it matches BindFn. The object travels through the void pointer, and searchPort
  // hands it back on each try.
  static bool bind(void* context, int port) {
    auto* self = static_cast<FakeBind*>(context);
    // Recorded before the answer is worked out, so failed tries show up in the list too.
    self->tried.push_back(port);
    return !self->allBusy && self->busy.count(port) == 0;
  }
};

// The range 8500 to 10000 has 1501 ports. Each block uses a fresh FakeBind, so the record of tries
// starts empty.
TEST(WinSocketPair, PortSearch) {
  {
    FakeBind f;
    int port = 0;  // outside the range: starts at the low end
    ASSERT_TRUE(searchPort(&port, 8500, 10000, FakeBind::bind, &f));
    EXPECT_EQ(8500, port);
    EXPECT_EQ(std::vector<int>{8500}, f.tried);
  }
  {
    FakeBind f;
    // One above the high end, the other way to be out of range; it also restarts at the low end.
    int port = 10001;
    ASSERT_TRUE(searchPort(&port, 8500, 10000, FakeBind::bind, &f));
    EXPECT_EQ(8500, port);
  }
  {
    FakeBind f;
    f.busy = {9000, 9001};
    int port = 9000;  // busy ports move on
    ASSERT_TRUE(searchPort(&port, 8500, 10000, FakeBind::bind, &f));
    EXPECT_EQ(9002, port);
    // The order of tries is checked as well as the result: upward one at a time, without going
    // back to a failed port.
    EXPECT_EQ((std::vector<int>{9000, 9001, 9002}), f.tried);
  }
  {
    FakeBind f;
    f.busy = {9999, 10000};
    int port = 9999;  // wraps past the high end
    ASSERT_TRUE(searchPort(&port, 8500, 10000, FakeBind::bind, &f));
    EXPECT_EQ(8500, port);
    // 10000 belongs to the range and is tried before the wrap to 8500.
    EXPECT_EQ((std::vector<int>{9999, 10000, 8500}), f.tried);
  }
  {
    FakeBind f;
    f.allBusy = true;
    int port = 9000;  // gives up after 1500 failed binds
    EXPECT_FALSE(searchPort(&port, 8500, 10000, FakeBind::bind, &f));
    ASSERT_EQ(1500u, f.tried.size());
    EXPECT_EQ(9000, f.tried.front());
    // From 9000 the try at index 1000 is port 10000 and index 1001 wraps to 8500. The last, index
    // 1499, is therefore 8500 + 498 = 8998.
    EXPECT_EQ(10000, f.tried[1000]);
    EXPECT_EQ(8500, f.tried[1001]);
    EXPECT_EQ(8998, f.tried.back());
  }
  {
    FakeBind f;
    // Fills the whole range and then frees 8999, which would be try number 1501 from 9000, one
    // more than the limit of highPort - lowPort failures allows.
    for (int p = 8500; p <= 10000; ++p) f.busy.insert(p);
    f.busy.erase(8999);  // the last port the count reaches from 9000 ...
    int port = 9000;
    EXPECT_FALSE(searchPort(&port, 8500, 10000, FakeBind::bind, &f));  // ... is never tried
    EXPECT_EQ(1500u, f.tried.size());
  }
}

// Rows around the limit: "abc" with size 4 just fits with its zero, "abcd" loses its last letter,
// and size 1 leaves room for the zero alone.
TEST(WinUserName, SizeHonoured) {
  struct Case {
    const char* lookedUp;
    int size;
    const char* name;
  } cases[] = {
      {"administrator", 200, "administrator"},
      {"administrator", 4, "adm"},
      {"abc", 4, "abc"},
      {"abcd", 4, "abc"},
      {"abc", 1, ""},
      {"", 10, ""},
      {nullptr, 10, ""},  // a failed look-up gives the empty name
  };
  for (const Case& c : cases) {
    char buf[256];
    // The fill makes a stray write visible: the byte at index size, the first one outside the
    // allowed area, must still be 'x'. The sizes above must therefore stay below 256.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(buf, copyUserName(buf, c.size, c.lookedUp));
    EXPECT_STREQ(c.name, buf);
    EXPECT_EQ('x', buf[c.size]) << "wrote past the size";
  }
  char buf[4];
  EXPECT_EQ(nullptr, copyUserName(nullptr, 10, "abc"));
  // Size 0 has no room even for the zero, so null is returned and buf is not written; -1 takes the
  // same way.
  EXPECT_EQ(nullptr, copyUserName(buf, 0, "abc"));
  EXPECT_EQ(nullptr, copyUserName(buf, -1, "abc"));
}


// What CommandLineToArgvW reads back from a command line (its rules for the
// arguments after the first), so that quoting is checked by reading back.
std::vector<std::string> readBackArguments(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Blanks at the end of the line lead here and add no empty argument.
    if (i == line.size()) break;
    std::string arg;
    // Starts afresh for each argument. While it is true, blanks belong to the argument instead of
    // ending it.
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // Before a quote two backslashes stand for one. An odd one left over makes the quote
        // literal; otherwise the quote opens or closes the quoted part. So \\\" reads as \" and
        // \\" as one backslash plus a closing quote.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          // Skips the first quote of a doubled pair; the shared step below skips the second. The
          // quoted part stays open.
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        // The condition is checked again because the run of backslashes may have ended at a blank
        // or at the end of the line. A blank outside quotes is left for the outer loop.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    // Reached for "" as well: the two quotes are consumed and add nothing, which gives an empty
    // argument instead of none.
    out.push_back(arg);
  }
  return out;
}

// Checks both ways: the exact quoted form, and that reading it back restores the argument. The row
// a\"b shows the longest escape: one backslash before a quote becomes 2 * 1 + 1 = 3. The ampersand
// needs no escape of its own; the blanks in that row call for the quotes.
TEST(WinDaemonCommandLine, EachArgumentReadsBackAsGiven) {
  struct Case {
    const char* argument;
    const char* quoted;
  } cases[] = {
      {"tcp:7500", "tcp:7500"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"\\\\host\\share", "\\\\host\\share"},
      {"tcp:7500 & calc", "\"tcp:7500 & calc\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    std::string q = quoteArgument(c.argument);
    EXPECT_EQ(q, c.quoted);
    // The leading "x" stands for the program, since the reading rules here are those for the
    // arguments after it.
    std::vector<std::string> back = readBackArguments("x " + q);
    // An argument that split or vanished changes this count, and stopping here keeps the access to
    // back[1] within bounds.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1], c.argument);
  }
}

TEST(WinDaemonCommandLine, ProgramListenAndTextAreThreeArguments) {
  std::string line = daemonCommandLine("C:\\Program Files\\bus\\ryxd.exe", "tcp:7500");
  EXPECT_EQ(line, "\"C:\\Program Files\\bus\\ryxd.exe\" -listen tcp:7500");
  // The first word is read up to the closing quote, without escapes.
  ASSERT_EQ(line.rfind("\"C:\\Program Files\\bus\\ryxd.exe\"", 0), 0u);
  // The first quote followed by a blank is the one that closes the program path. Adding 2 skips
  // both, so the rest holds just the arguments after the program.
  std::vector<std::string> rest = readBackArguments(line.substr(line.find("\" ") + 2));
  EXPECT_EQ(rest, (std::vector<std::string>{"-listen", "tcp:7500"}));
}

// A colon, a tab and a blank are kept inside a part. Separators in a row, at the start or at the
// end give no empty parts, and a list of separators alone gives an empty result, as the empty list
// does.
TEST(WinPaths, ListSplitsOnSemicolonsAndNewlinesOnly) {
  struct Case {
    const char* list;
    std::vector<std::string> parts;
  } cases[] = {
      {"C:\\a;D:\\b c", {"C:\\a", "D:\\b c"}},
      {"C:\\a\nC:\\b\n", {"C:\\a", "C:\\b"}},
      {";;C:\\a;;", {"C:\\a"}},
      {"C:\\with:colon\tand tab", {"C:\\with:colon\tand tab"}},
      {"\\\\host\\share;rel", {"\\\\host\\share", "rel"}},
      {"", {}},
      {";\n;", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(splitPathList(c.list), c.parts);
  }
}

// The false rows mark the borders: a drive without a slash after it, a digit in place of the drive
// letter, and ".\x", which is not accepted although "./x" is.
TEST(WinPaths, NamesTriedAsGiven) {
  struct Case {
    const char* name;
    bool asGiven;
  } cases[] = {
      {"C:\\x", true},     {"c:/x", true},     {"\\\\host\\share", true}, {"\\x", true},
      {"/x", true},        {"./x", true},      {"C:x", false},            {"x", false},
      {"1:\\x", false},    {"", false},        {".\\x", false},           {"dir\\x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isPathAsGiven(c.name), c.asGiven);
  }
}

TEST(WinPaths, JoinWithOneBackslash) {
  EXPECT_EQ(joinPath("C:\\rec", "item.dat"), "C:\\rec\\item.dat");
  EXPECT_EQ(joinPath("C:\\rec\\", "item.dat"), "C:\\rec\\item.dat");
  // A folder that ends with '/' keeps it and gets no backslash, so the separators already in a
  // path are not converted.
  EXPECT_EQ(joinPath("C:/rec/", "item.dat"), "C:/rec/item.dat");
  EXPECT_EQ(joinPath("", "item.dat"), "item.dat");
  // The two leading backslashes of a share are left alone, since only the last character of the
  // folder is looked at.
  EXPECT_EQ(joinPath("\\\\host\\share", "a"), "\\\\host\\share\\a");
}

}  // namespace
