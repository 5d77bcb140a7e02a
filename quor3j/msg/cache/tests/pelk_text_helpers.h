// Pelkline text fixtures of the template tests: a dictionary of text fields
// and Pelkline messages written with readable stand-ins for the separators.
#ifndef QUOR3J_MSG_CACHE_TESTS_PELK_TEXT_HELPERS_H
#define QUOR3J_MSG_CACHE_TESTS_PELK_TEXT_HELPERS_H

#include <cstring>
#include <string>
#include <vector>

#include "msg/MoxPelkDict.h"
#include "msg/cache/tests/cache_helpers.h"

namespace pelktext {

// '$' FS, '~' GS, '^' RS, '|' US, '!' ESC.
inline std::string Rec(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '$': out.push_back('\x1C'); break;
      case '~': out.push_back('\x1D'); break;
      case '^': out.push_back('\x1E'); break;
      case '|': out.push_back('\x1F'); break;
      case '!': out.push_back('\x1B'); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Field ids of the dictionary.
enum Id : int {
  kBid = 1,       // STRING 10
  kAsk = 2,       // STRING 10
  kTrade = 3,     // STRING 8, ripples into kTrade1
  kTrade1 = 4,    // STRING 5 (narrower than kTrade)
  kAfter = 5,     // STRING 6, laid out after kTrade1
  kHeadline = 6,  // STRING 1200: wider than the work buffer
  kVolume = 7,    // INT, not alphanumeric: applied as plain data
  kNews = 8,      // STRING 20
  kBig1 = 9,      // STRING 30000
  kBig2 = 10,
  kBig3 = 11,
  kFirstSmall = 12,  // 12 .. kLastSmall: STRING 4, named S<id>
  kLastSmall = 311,
  kNeg = -1,  // STRING 6
};

struct Dict {
  Dict() {
    const int count = kLastSmall + 1;  // ids 0..kLastSmall, then -1
    table.assign(count + 1, MoxMsg_pelk{});
    names.reserve(count + 1);
    auto set = [&](int pos, const std::string& name, uint16_t size, uint8_t type,
                   int16_t ripple = 0, uint16_t format = 0) {
      names.push_back(name);
      table[pos] = MoxMsg_pelk{nullptr, ripple, 0, size, format, type,
                               static_cast<uint8_t>(name.size() + 1)};
    };
    set(kBid, "BID", 10, MOXMSG_STRING);
    set(kAsk, "ASK", 10, MOXMSG_STRING);
    set(kTrade, "TRADE", 8, MOXMSG_STRING, kTrade1);
    set(kTrade1, "TRADE_1", 5, MOXMSG_STRING);
    set(kAfter, "AFTER", 6, MOXMSG_STRING);
    set(kHeadline, "HEADLINE", 1200, MOXMSG_STRING);
    set(kVolume, "VOLUME", 15, MOXMSG_STRING, 0, 258);
    set(kNews, "NEWS", 20, MOXMSG_STRING);
    set(kBig1, "BIG1", 30000, MOXMSG_STRING);
    set(kBig2, "BIG2", 30000, MOXMSG_STRING);
    set(kBig3, "BIG3", 30000, MOXMSG_STRING);
    for (int id = kFirstSmall; id <= kLastSmall; ++id) set(id, "S" + std::to_string(id), 4, MOXMSG_STRING);
    set(count, "NEG", 6, MOXMSG_STRING);
    // The names are stable now that every one is in place.
    size_t n = 0;
    for (size_t pos = 0; pos < table.size(); ++pos)
      if (table[pos].nameLength) table[pos].acronym = names[n++].c_str();
    dict.SetPelkDictionary(table.data(), static_cast<uint16_t>(count), kLastSmall);
  }
  std::vector<std::string> names;
  std::vector<MoxMsg_pelk> table;
  MoxPelkDict dict;
};

// A Pelkline message: "340" (kind 8) with field-list number n, or "316"
// (kind 1, ripples) without one; fields as "^id|value..." text.
struct Msg {
  Msg(const MoxPelkDict& dict, int n, const std::string& fields)
      : bytes(Rec("$340|XX~IBM|" + std::to_string(n) + "|0" + fields + "$")) {
    Unpack(dict);
  }
  Msg(const MoxPelkDict& dict, const std::string& fields) : bytes(Rec("$316~IBM" + fields + "$")) {
    Unpack(dict);
  }
  void Unpack(const MoxPelkDict& dict) {
    msg.AttachPelkDictionary(&dict);
    result = msg.UnPack(reinterpret_cast<unsigned char*>(&bytes[0]),
                        static_cast<uint32_t>(bytes.size()));
  }
  std::string bytes;
  MoxMsg msg;
  MoxErr result;
};

}  // namespace pelktext

#endif  // QUOR3J_MSG_CACHE_TESTS_PELK_TEXT_HELPERS_H
