// KYTString: growable character string with an explicit capacity and length,
// always terminated by a NUL byte. Positions are 1-based. Growth is exact:
// an append of k characters that does not fit reallocates to length + k + 1
// characters (capacity length + k + 2); there is no geometric growth.
#ifndef QUOR3J_CXXUTILS_KYTSTRING_H
#define QUOR3J_CXXUTILS_KYTSTRING_H

#include <iosfwd>

class KYTString {
 public:
  KYTString();                                 // capacity defaultCapacity, empty
  explicit KYTString(unsigned n);              // capacity n + 1, empty
  KYTString(char c, unsigned n);               // n copies of c
  KYTString(const char* text);                 // null gives an empty string of capacity 1
  KYTString(const char* text, unsigned n);     // the first n bytes
  KYTString(const char* text, int n);          // negative n: empty, capacity 1
  KYTString(const KYTString& other);           // same capacity and text
  ~KYTString();

  // n bytes of text; null or n = 0 gives an empty string of capacity 1. When
  // n >= capacity the buffer is replaced by one of n + 1 bytes.
  KYTString& set(const char* text, unsigned n);
  // Bytes at 0-based positions from to to inclusive.
  KYTString& set(const char* text, unsigned from, unsigned to);
  // Characters at 1-based positions from to to inclusive of source (to is cut
  // to the source's length; from above to + 1 gives the empty text).
  KYTString& set(const KYTString& source, unsigned from, unsigned to);
  KYTString& operator=(const char* text);  // null empties, capacity kept
  KYTString& operator=(const KYTString& other);

  KYTString& append(const char* text);
  KYTString& append(const char* bytes, int n);
  KYTString& append(const KYTString& other);
  KYTString& append(const char c);
  KYTString& append(const unsigned char c);
  // Integers are printed with "%i" of their value narrowed to 32 bits, so an
  // unsigned value from 2^31 up reads as a negative number.
  KYTString& append(const int value);
  KYTString& append(const unsigned value);
  KYTString& append(const long value);
  KYTString& append(const unsigned long value);
  // As an output stream writes them by default.
  KYTString& append(const short value);
  KYTString& append(const unsigned short value);
  KYTString& append(const float value);
  KYTString& append(const double value);
  // Fixed-point with digits digits after the point.
  KYTString& append(const double value, int digits);
  KYTString& operator+=(const char* text) { return append(text); }
  KYTString& operator+=(const KYTString& other) { return append(other); }
  KYTString& operator+=(const char c) { return append(c); }

  KYTString& prepend(const char* text);
  KYTString& prepend(char c);
  // The number's text (as fromNumeric makes it) in front; the new buffer has
  // capacity old length + 80.
  KYTString& prepend(long value);
  KYTString& prepend(unsigned long value);
  KYTString& prepend(double value);

  // Replace the content by the number's text ("%i" narrowed to 32 bits;
  // the capacity is raised to 12 first when below).
  KYTString& fromNumeric(int value);
  KYTString& fromNumeric(unsigned value);
  KYTString& fromNumeric(long value);
  KYTString& fromNumeric(unsigned long value);
  KYTString& fromInteger(int value) { return fromNumeric(value); }
  // As an output stream writes it by default; capacity at least 80.
  KYTString& fromNumeric(double value);

  KYTString& toLower();
  KYTString& toUpper();
  KYTString& leftAdjust();   // drops leading white space
  KYTString& rightAdjust();  // drops trailing white space
  KYTString& head(unsigned n);  // keeps the first n characters
  KYTString& tail(unsigned n);  // keeps the last n characters (all when n >= length)
  KYTString& grow(unsigned n);  // capacity n + 1 when it is below n
  KYTString& trim(unsigned n);  // buffer of exactly n + 1 bytes, at most n characters
  void setCount(unsigned n);    // length n, terminator at n (n < capacity required)
  void allocate(unsigned n);    // a new empty buffer of n bytes
  void reallocate(unsigned n);  // buffer of n + 1 bytes keeping the text (n >= length)

  char& operator[](int i) { return buf[i - 1]; }
  char operator[](int i) const { return buf[i - 1]; }
  operator const char*() const { return buf; }
  KYTString subString(int from, int to) const;
  unsigned contains(const char* text) const;
  unsigned contains(const char c) const;
  // Position of the first c at or after position start, or -1.
  int indexOf(char c, int start) const;
  int index(char c, int start) const { return indexOf(c, start); }
  unsigned long hash() const;

  // Byte comparison with text (null counts as empty).
  int compare(const char* text) const;
  unsigned isEqual(const char* text) const { return compare(text) == 0; }
  // With a null text every relation is false, != included.
  unsigned operator==(const char* text) const { return text && compare(text) == 0; }
  unsigned operator!=(const char* text) const { return text && compare(text) != 0; }
  unsigned operator<(const char* text) const { return text && compare(text) < 0; }
  unsigned operator<=(const char* text) const { return text && compare(text) <= 0; }
  unsigned operator>(const char* text) const { return text && compare(text) > 0; }
  unsigned operator>=(const char* text) const { return text && compare(text) >= 0; }
  unsigned operator==(const KYTString& o) const { return *this == o.buf; }
  unsigned operator!=(const KYTString& o) const { return *this != o.buf; }
  unsigned operator<(const KYTString& o) const { return *this < o.buf; }
  unsigned operator<=(const KYTString& o) const { return *this <= o.buf; }
  unsigned operator>(const KYTString& o) const { return *this > o.buf; }
  unsigned operator>=(const KYTString& o) const { return *this >= o.buf; }

  int toInteger() const;
  float toFloat() const;
  double toDouble() const;
  unsigned toBoolean() const;  // a lower-cased copy equals trueString

  // One line of at most capacity - 1 characters (the buffer does not grow).
  KYTString& readLine(std::istream& in, unsigned skipWhite);

  char* buf;
  unsigned capacity;  // buffer size in bytes
  unsigned length;    // characters; buf[length] is NUL

  static unsigned defaultCapacity;  // 80
  static const char* trueString;    // "true"

 private:
  void replaceBuffer(unsigned size);  // new empty buffer of size bytes
  void reserveFor(unsigned k);        // room for k more characters
  void reserveTotal(unsigned n);      // capacity n + 1 when it is below n
  void appendBytes(const char* p, unsigned k);
  void prependBytes(const char* p, unsigned k);
  KYTString& appendStreamed(const char* text);
  KYTString& prependNumber(const char* text);
};

std::ostream& operator<<(std::ostream& out, const KYTString& s);

#endif
