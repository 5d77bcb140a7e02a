// The service list of a recording connection: which lists change it, what
// a service lacks, fields that are not services, and bytes that are no list.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "adapter/RecordedServices.h"
#include "adapter/RecordingFiles.h"
#include "msg/MoxMsg.h"

using namespace quor3jni;

namespace {

using Bytes = std::vector<unsigned char>;

// One top-level field of a list: a service with its texts, or (`plain`) a
// text field that is no service.
struct Entry {
  std::string name;
  // Field names and values of the nested message, in the order they are appended. A name left out
  // here is absent from the packed service, which is how a case tests what a service lacks.
  std::vector<std::pair<std::string, std::string>> texts;
  bool plain = false;
};

// Builds the packed form that mergeServiceList takes: each service becomes a nested message under
// its own name, each plain entry a text field at the same level. The order of the entries is kept,
// since a service's missing texts depend on the one before it.
Bytes Pack(const std::vector<Entry>& entries) {
  MoxMsg list;
  for (const Entry& e : entries) {
    if (e.plain) {
      list.Append(e.name.c_str(), "not a service");
      continue;
    }
    // A new message for each entry, so that no text of one service carries over into the next.
    MoxMsg service;
    for (const auto& t : e.texts) service.Append(t.first.c_str(), t.second.c_str());
    list.Append(e.name.c_str(), &service);
  }
  // Sized from PackSize() before packing, so that bytes.size() can be handed on as the length of
  // the list.
  Bytes bytes(list.PackSize());
  list.Pack(nullptr, bytes.data());
  return bytes;
}

// A service with all three texts. A case that needs one missing builds its Entry directly.
Entry Service(const std::string& name, const std::string& type, const std::string& infra, const std::string& state) {
  return Entry{name, {{"TYPE", type}, {"INFRASTRUCTURE", infra}, {"STATE", state}}};
}

const std::vector<ServiceInfo> kNone;

struct MergeCase {
  const char* what;
  std::vector<ServiceInfo> before;
  std::vector<Entry> list;
  uint32_t publisherId;
  // The expected return value: true when a service was added or a state replaced, false when the
  // list left everything as it was.
  bool changed;
  std::vector<ServiceInfo> after;  // in the source table's text form
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.what; }

class MergeServiceList : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeServiceList, ChangesAndResult) {
  const MergeCase& c = GetParam();
  // The merge works in place, so it gets a copy and the parameter stays as it was.
  std::vector<ServiceInfo> services = c.before;
  const Bytes bytes = Pack(c.list);
  EXPECT_EQ(c.changed, mergeServiceList(services, bytes.data(), bytes.size(), c.publisherId, nullptr));
  // Both sides go through the same formatter, so the order of the services counts as well as their
  // texts.
  EXPECT_EQ(formatSourceTable(c.after), formatSourceTable(services));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MergeServiceList,
    ::testing::Values(
        MergeCase{"new services in list order with the list's publisher", kNone,
                  {Service("B", "T1", "I1", "Down"), Service("A", "T2", "I2", "Up")}, 7, true,
                  {{"B", "T1", "I1", "Down", 7}, {"A", "T2", "I2", "Up", 7}}},
        MergeCase{"the same states again", {{"A", "T", "I", "Down", 7}}, {Service("A", "T", "I", "Down")}, 7, false,
                  {{"A", "T", "I", "Down", 7}}},
        MergeCase{"a service recorded up stays up", {{"A", "T", "I", "Up", 7}}, {Service("A", "T", "I", "Down")}, 3,
                  false, {{"A", "T", "I", "Up", 7}}},
        MergeCase{"only the state of a service not up changes", {{"A", "T", "I", "Down", 7}},
                  {Service("A", "T9", "I9", "Up")}, 3, true, {{"A", "T", "I", "Up", 7}}},
        MergeCase{"names compare exactly", {{"A", "T", "I", "Up", 7}}, {Service("a", "T", "I", "Up")}, 7, true,
                  {{"A", "T", "I", "Up", 7}, {"a", "T", "I", "Up", 7}}},
        MergeCase{"a text a service lacks is the one of the service before",
                  kNone,
                  {Entry{"A", {{"STATE", "Up"}}}, Service("B", "T", "I", "Down"), Entry{"C", {{"TYPE", "T3"}}}},
                  1, true,
                  {{"A", "", "", "Up", 1}, {"B", "T", "I", "Down", 1}, {"C", "T3", "I", "Down", 1}}},
        MergeCase{"fields that are no nested message are skipped", kNone,
                  {Entry{"X", {}, true}, Service("A", "T", "I", "Up"), Entry{"Y", {}, true}}, 2, true,
                  {{"A", "T", "I", "Up", 2}}},
        MergeCase{"a list of plain fields only changes nothing", kNone, {Entry{"X", {}, true}}, 2, false, {}},
        MergeCase{"an empty list changes nothing", {{"A", "T", "I", "Down", 7}}, {}, 7, false,
                  {{"A", "T", "I", "Down", 7}}}),
    [](const ::testing::TestParamInfo<MergeCase>& i) { return "case" + std::to_string(i.index); });

// Bytes that are no packed list, and a list handed with fewer bytes than it
// holds: nothing is read past the size (the copy is exactly that long).
TEST(MergeServiceListBytes, RefusedWithoutChange) {
  const Bytes whole = Pack({Service("A", "T", "I", "Up")});
  // Another name than the packed service's, so that a wrongly accepted A would show as an extra
  // row.
  const std::vector<ServiceInfo> before{{"B", "T", "I", "Down", 7}};
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const std::vector<Case> cases{
      {"empty", {}},
      {"garbage", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"cut by one byte", Bytes(whole.begin(), whole.end() - 1)},
      {"cut in half", Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2))},
      {"header only", Bytes(whole.begin(), whole.begin() + 4)},
  };
  for (const Case& c : cases) {
    std::vector<ServiceInfo> services = before;
    std::vector<unsigned char>* heap = new std::vector<unsigned char>(c.bytes);
    EXPECT_FALSE(mergeServiceList(services, heap->data(), heap->size(), 3, nullptr)) << c.what;
    EXPECT_EQ(formatSourceTable(before), formatSourceTable(services)) << c.what;
    delete heap;
  }
  std::vector<ServiceInfo> services;
  // A null pointer with size zero is refused like the empty list.
  EXPECT_FALSE(mergeServiceList(services, nullptr, 0, 3, nullptr));
}

// Each list is printed on the stream given, as the message's print shows it.
TEST(MergeServiceListPrint, EachListIsPrinted) {
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  std::vector<ServiceInfo> services;
  const Bytes bytes = Pack({Service("SVCA", "QUOR3", "ZUB", "Up")});
  EXPECT_TRUE(mergeServiceList(services, bytes.data(), bytes.size(), 3, out));
  // The same list again changes nothing and returns false, yet it must still be printed: printing
  // does not depend on a change.
  EXPECT_FALSE(mergeServiceList(services, bytes.data(), bytes.size(), 3, out));
  // The stream was just written to; it has to be repositioned before it can be read.
  std::rewind(out);
  char text[4096] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, out);
  std::fclose(out);
  const std::string printed(text, n);
  // The search for the second print starts one past the first match, or it would find the same one
  // again.
  const size_t first = printed.find("SVCA={");
  ASSERT_NE(first, std::string::npos) << printed;
  EXPECT_NE(printed.find("SVCA={", first + 1), std::string::npos) << "once per list: " << printed;
  EXPECT_NE(printed.find("TYPE=\"QUOR3\""), std::string::npos) << printed;
}

}  // namespace
