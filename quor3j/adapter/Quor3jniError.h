// The failure thrown by a connection's connect (and by adapter start-up):
// one text, which the adapter hands to Java.
#ifndef QUOR3J_ADAPTER_QUOR3JNIERROR_H
#define QUOR3J_ADAPTER_QUOR3JNIERROR_H

#include <stdexcept>
#include <string>

namespace quor3jni {

class quor3jni_error : public std::runtime_error {
 public:
  explicit quor3jni_error(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace quor3jni

#endif
