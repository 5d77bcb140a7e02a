// The files of a recording directory, written while recording and read by
// playback. Every file lies directly in the directory; there is no header,
// version or checksum, and every fixed-width integer is 4 bytes big-endian.
//
// Item file (one per item): records with nothing before, between or after
// them, each the delay in milliseconds since the item's previous event, the
// length L of the message part, then the L bytes of the item response (type
// 104) in the byte format spoken with Java.
//
// Dictionary file (one per kind): one record, the length L, then the L bytes
// of a dictionary response (type 106).
//
// Source-table file (text): per service five lines, name, publisher id in
// decimal, type, infrastructure and state; every line ends with a line feed
// except the last line of the file. The reader splits at white space.
#ifndef QUOR3J_ADAPTER_RECORDINGFILES_H
#define QUOR3J_ADAPTER_RECORDINGFILES_H

#include <cstdint>
#include <cstdio>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#endif
#include <string>
#include <vector>

#include "adapter/ServiceInfo.h"
#include "jni_layer/Message.h"
#include "support/Buffer.h"

namespace quor3jni {

// The largest message part a record of an item or dictionary file may
// announce; a longer one is a bad record.
constexpr uint32_t kMaxRecordedMessageBytes = 64u << 20;

// Derives the item file name from a subject "A.B.ITEM" (see the .cpp for
// the rules). False when no name can be derived, or when the name could
// leave the directory: after one optional leading '/', it must hold no '/'
// and be neither "", "." nor "..". On false `name` is left as it was.
bool getXolFromSubject(const std::string& subject, std::string& name);

// The same, telling a subject the rules cannot translate (`underivable`)
// from a translation refused as a file name (`refused`, the empty name
// included). `name` is set only for `derived`.
enum class ItemName { derived, underivable, refused };
ItemName deriveItemName(const std::string& subject, std::string& name);

// Milliseconds of the monotonic clock, truncated to 32 bits: differences
// of two values (modulo 2^32) are the time between them, whatever happens
// to the time of day.
uint32_t myGetTickCount();
// Tests put their own clock in its place; null restores the real one.
void setTickCountSourceForTest(uint32_t (*source)());

// An open recording directory. Its files are created and opened relative to
// it, so whatever is put at its path once it is open (a link to another
// directory, say) is never written. On Windows it keeps the path.
class RecordingDirectory {
 public:
  RecordingDirectory() = default;
  ~RecordingDirectory() { close(); }
  RecordingDirectory(const RecordingDirectory&) = delete;
  RecordingDirectory& operator=(const RecordingDirectory&) = delete;

  // Checks the path and opens the directory, making its last element when
  // it does not exist (mode 0755 less the creation mask); false when the
  // path is refused, which leaves this closed. Every element of the path,
  // from the root down (through the working directory for a relative
  // path), must be owned by this user or root and writable by neither group
  // nor others; a directory on the way may be writable by others when it is
  // sticky (as /tmp is). A link is judged by its owner, then its target
  // along the same rules. The directory itself must also be writable by its
  // owner. On Windows: a directory whose status has the write bit, made
  // with the system's default permissions.
  bool open(const std::string& path);
  // Opens a recording to play it back: the path is checked as open checks
  // it, but nothing is made and the directory need not be writable. Its
  // files are then read relative to it. On Windows: a directory.
  bool openForPlayback(const std::string& path);
  bool isOpen() const;
  void close();
  // The path it was opened with.
  const std::string& path() const { return _path; }
#ifndef _WIN32
  int descriptor() const { return _fd; }
#endif

 private:
  std::string _path;
#ifndef _WIN32
  int _fd = -1;
#endif
};

// Makes sure the path is a directory that can be recorded into: opens it as
// RecordingDirectory::open does and closes it again.
bool initializeDataDirectory(const char* path);
#ifndef _WIN32
// Whether an element of a recording directory's path is out of reach of
// every user but this one (`self`) and root: owned by one of them and, for a
// directory, writable by neither group nor others. A directory on the way to
// the last one may be writable by others when it is sticky: only the owner
// of an entry may then rename or remove it. A link is judged by its owner
// alone; its target is checked element by element in its turn.
enum class PathElement { onTheWay, last };
bool isTrustedPathElement(const struct stat& st, uid_t self, PathElement where);
#endif

// Whether playback may read the directory at the path
// (RecordingDirectory::openForPlayback): every element of the path is
// checked as the recorder's are, and the directory itself is owned by this
// user or root and writable by neither group nor others (sticky or not).
// Its files are read only when they belong to this user or root. On
// Windows: a directory.
bool isTrustedPlaybackDirectory(const std::string& path);

// The status of a file in an open directory (a plain file name, as the
// writers take it; a link at it followed); false when there is none.
bool statRecordingFile(const RecordingDirectory& directory, const std::string& name, struct stat& status);

// The directory, '/' and the file name.
std::string recordingFilePath(const std::string& directory, const std::string& fileName);

// ---- writers

// Each writes the file `name` directly in an open directory: created with
// mode 0644 less the creation mask, never through a link at its name. On
// POSIX a name must be a plain file name (one leading '/' ignored, as
// getXolFromSubject allows it); any other name, or a closed directory, is
// an open failure. So is anything but a regular file at the name (a FIFO,
// a device, a directory, a link): it is opened without waiting and left as
// it is.
enum class FileWriteResult { ok, openFailed, writeFailed };

// Appends one record (delay, length, the serialised item response) to an
// item file, creating it when missing; one write, closed afterwards. A
// record is whole in the file or not there: a write that fails part-way (a
// full disk) cuts the file back to its length before it.
FileWriteResult appendItemRecord(const RecordingDirectory& directory, const std::string& name, uint32_t delay,
                                 const ulv::common::Buffer& message);
// Empties the item file, creating it when missing.
FileWriteResult truncateItemFile(const RecordingDirectory& directory, const std::string& name);
// Replaces a dictionary file by one record: the length and the serialised
// dictionary response. The record is written to a new file of the
// directory (".recording-<pid>-<n>.new", a name no file has) that is then
// renamed over the old one: a failure leaves the old file whole and the new
// one removed.
FileWriteResult writeDictionaryFile(const RecordingDirectory& directory, const std::string& name,
                                    const ulv::common::Buffer& message);

// The source table's text: five lines per service in list order, the
// publisher id in decimal, no line end after the last line.
std::string formatSourceTable(const std::vector<ServiceInfo>& services);
// Replaces the source-table file as a dictionary file is replaced.
FileWriteResult writeSourceTableFile(const RecordingDirectory& directory, const std::string& name,
                                     const std::vector<ServiceInfo>& services);

// ---- readers

// Reads the records of an item file one after the other. After the last
// record it goes on with the second: the first record is played once and the
// rest of the file loops.
class ItemFileReader {
 public:
  enum Result {
    loaded,  // a record is loaded: delay() and message()
    ended,   // the file holds one record only, which has been played
    bad,     // no record could be loaded (empty file, cut or oversized record)
  };

  ItemFileReader() = default;
  ~ItemFileReader() { close(); }
  ItemFileReader(const ItemFileReader&) = delete;
  ItemFileReader& operator=(const ItemFileReader&) = delete;

  // Opens a regular file of this user or root read-only; false otherwise.
  bool open(const std::string& path);
  // The same for a file of an open directory, named as the writers name it.
  bool open(const RecordingDirectory& directory, const std::string& name);
  // Reads from a file the caller opened; the reader closes it.
  void adopt(FILE* file) {
    close();
    _file = file;
  }
  bool isOpen() const { return _file != nullptr; }
  void close();

  // Loads the next record; at the end of the file starts again with the
  // second record (or reports `ended` when there is only one).
  Result load();

  uint32_t delay() const { return _delay; }
  // The message part of the loaded record; empty after `bad`.
  const ulv::common::Buffer& message() const { return _message; }

 private:
  enum OneResult { one_loaded, one_end, one_bad };
  Result loadNext();
  OneResult loadOne();
  bool rewind();

  FILE* _file = nullptr;
  uint32_t _delay = 0;
  ulv::common::Buffer _message;
};

// Reads the message part of a recorded item record into `response` (type
// code and handles dropped). False when the part is not a whole item
// response (type 104).
bool readItemRecordMessage(const ulv::common::Buffer& part, ItemSubscriptionResponseMessage& response);

// Reads a dictionary file's bytes: the length, then a dictionary response
// (type 106) whose dictionary block goes into `response`. False with the
// reason in `why` when the bytes are not such a record.
bool readDictionaryRecord(const unsigned char* bytes, size_t size, DataDictionaryResponseMessage& response,
                          std::string& why);
// The same from a file opened read-only.
enum class DictionaryReadResult { ok, openFailed, bad };
DictionaryReadResult readDictionaryFile(const std::string& path, DataDictionaryResponseMessage& response,
                                        std::string& why);
// The same for a file of an open directory, named as the writers name it.
DictionaryReadResult readDictionaryFile(const RecordingDirectory& directory, const std::string& name,
                                        DataDictionaryResponseMessage& response, std::string& why);

// Splits a source table's text into services, as the file is read: groups
// of five values until the end of the text is reached after a group. A
// group cut short by the end keeps what it read (empty values, id 0), so a
// text ending in white space, or empty, gives one more service with empty
// values. A publisher id that is not a decimal number of 32 bits ends the
// reading there (false); the services before it are kept.
bool parseSourceTable(const char* text, size_t size, std::vector<ServiceInfo>& services);

// The largest source-table file read: reading and packing it holds the bus
// thread, about a quarter of a second for this many bytes (some 40,000
// services).
constexpr uint32_t kMaxSourceTableFileBytes = 1u << 20;

// Reads a source-table file (a regular file, opened read-only) into
// services; `badId` keeps the services before the bad id; a file of more
// than kMaxSourceTableFileBytes, or one that grows past them while it is
// read, is `tooLarge` and left unread.
enum class SourceTableReadResult { ok, openFailed, readFailed, badId, tooLarge };
SourceTableReadResult readSourceTableFile(const std::string& path, std::vector<ServiceInfo>& services);
// The same for a file of an open directory, named as the writers name it.
SourceTableReadResult readSourceTableFile(const RecordingDirectory& directory, const std::string& name,
                                          std::vector<ServiceInfo>& services);

// Builds the packed service table sent to Java: per service, in order, a
// field named after it holding a message with the string fields "TYPE",
// "STATE" and "INFRASTRUCTURE".
void packSourceTable(const std::vector<ServiceInfo>& services, ulv::common::Buffer& packed);

}  // namespace quor3jni

#endif
