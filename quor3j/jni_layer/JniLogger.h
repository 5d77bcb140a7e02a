// The log sink that hands every line of the module to Java's log method.
#ifndef QUOR3J_JNI_LAYER_JNILOGGER_H
#define QUOR3J_JNI_LAYER_JNILOGGER_H

#include <string>

#include "util/Logger.h"

namespace quor3jni {

class JniLogger : public util::LoggerImpl {
 public:
  JniLogger() = default;
  // Severities 0 to 3 reach Java unchanged; any other is fatal. The line is
  // dropped when Java cannot take it (class not loaded yet, Java threw).
  void log(const std::string& component, util::Logger::severity level,
           const std::string& message) override;
};

}  // namespace quor3jni

#endif
