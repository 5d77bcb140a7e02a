/*
 * Turns one log line into a call of the adapter's Java log method: it takes the thread's JNI
 * environment, attaching the thread if need be, makes Java strings of both texts and maps the
 * severity to a number.
 */
#include "jni_layer/JniLogger.h"

#include "jni_layer/JQuor3AdapterWrapper.h"
#include "jni_layer/JniEnvManager.h"
#include "jni_layer/JniHelper.h"
#include "support/ProblemReport.h"

namespace quor3jni {

void JniLogger::log(const std::string& component, util::Logger::severity level,
                    const std::string& message) {
  JNIEnv* jniEnv = JniEnvManager::getJNIEnv();
  QUOR3JNI_VERIFY(jniEnv != 0);
  LocalRef<jstring> javaComponent(jniEnv, JniHelper::newString(jniEnv, component));
  LocalRef<jstring> javaMessage(jniEnv, JniHelper::newString(jniEnv, message));
  int javaLevel;
  switch (level) {
    case util::Logger::information:
      javaLevel = 0;
      break;
    case util::Logger::detail:
      javaLevel = 1;
      break;
    case util::Logger::warning:
      javaLevel = 2;
      break;
    case util::Logger::error:
      javaLevel = 3;
      break;
    default:
      QUOR3JNI_FAILURE("JniLogger::log(): unexpected severityLevel");
  }
  // Checked after the switch, so an unexpected severity is fatal even when a string could not be
  // made.
  if (!javaComponent || !javaMessage) return;
  JniEnvManager::getQuor3Adapter().log(jniEnv, javaComponent.get(), javaLevel, javaMessage.get());
}

}  // namespace quor3jni
