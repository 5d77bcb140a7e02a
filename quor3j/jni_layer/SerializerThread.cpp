/*
 * Drains a message queue on its own thread and passes the messages to Java in batches. Each batch
 * is serialised back to back into one native buffer, copied into a Java byte array and handed over
 * with its message count. Buffer and array are kept from batch to batch, and the array is replaced
 * when a batch outgrows it.
 */
#include "jni_layer/SerializerThread.h"

#include "jni_layer/JQuor3AdapterWrapper.h"
#include "jni_layer/JniHelper.h"
#include "jni_layer/JniEnvManager.h"
#include "jni_layer/MessageConverter.h"
#include "jni_layer/MessageCursors.h"
#include "support/Buffer.h"
#include "util/Config.h"
#include "util/Logger.h"

namespace quor3jni {

using util::Logger;

int SerializerThread::clampBatchSize(int configured) {
  if (configured < 1) return 1;
  if (configured > kMaxBatchSize) return kMaxBatchSize;
  return configured;
}

SerializerThread::SerializerThread(const std::string& adapterName, util::BatchingQueue<Message>& queue)
    : Thread("Quor3Jni SerializerThread"),
      _adapterName(adapterName),
      _queue(queue),
      _jniBatchSize(clampBatchSize(util::Config::configDb().intVal(adapterName.c_str(), "jniBatchSize", "10"))) {
  // Started last, because the new thread uses the members set above; the result tells the
  // destructor whether there is a thread to join.
  _started = start();
}

SerializerThread::~SerializerThread() {
  notifyShutdownRequest();
  if (_started) join();
}

void SerializerThread::runThread() {
  JNIEnv* env = JniEnvManager::getJNIEnv();
  JQuor3AdapterWrapper& wrapper = JniEnvManager::getQuor3Adapter();
  jobject adapter = env != nullptr ? wrapper.getCurrentAdapter(env) : nullptr;
  setInitialized();
  if (adapter == nullptr) {
    Logger::log(_adapterName, Logger::error, "SerializerThread: no Java adapter to deliver to");
    JniEnvManager::detachCurrentThread();
    return;
  }
  // At most 10000 x 2000 = 20000000, well within an int; a batch size of 10 gives 20000 bytes.
  int32_t length = _jniBatchSize * kBytesPerMessage;
  jbyteArray array = env->NewByteArray(length);
  if (array == nullptr) {
    JniHelper::clearException(env);
    length = 0;
  }
  ulv::common::Buffer buffer(length);
  while (!isShutdownRequested()) {
    // Shutdown is looked at between rounds, so the inner loop first empties the queue.
    _queue.wait(kWaitMs);
    while (_queue.hasMessages()) {
      buffer.setSize(0);
      BufferSerializer out(buffer);
      int count = 0;
      while (count < _jniBatchSize) {
        Message* message = _queue.dequeue();
        if (message == nullptr) break;
        MessageConverter::serialize(message, out);
        // The bytes are already in the buffer, so the message can go back before Java has seen the
        // batch.
        Message::destroy(message);
        ++count;
      }
      if (count == 0) break;
      if (buffer.size() > length || array == nullptr) {
        // This thread does not return to Java between batches, so a replaced local reference would
        // stay alive until the thread detaches.
        if (array != nullptr) env->DeleteLocalRef(array);
        length = buffer.size();
        array = env->NewByteArray(length);
      }
      if (array == nullptr) {
        // The JVM could not give the array: this batch is lost, later
        // ones try again.
        JniHelper::clearException(env);
        Logger::log(_adapterName, Logger::error, "SerializerThread: no Java array for a batch; it was dropped");
        length = 0;
        continue;
      }
      // A longer array keeps older bytes behind this batch; the count passed below tells Java how
      // many messages are current.
      env->SetByteArrayRegion(array, 0, buffer.size(), reinterpret_cast<const jbyte*>(buffer.c_buf()));
      // The wrapper clears whatever Java left pending (saying what it was);
      // delivery goes on.
      std::string exception;
      if (!wrapper.processRawMessages(env, adapter, array, count, exception))
        Logger::log(_adapterName, Logger::error,
                    "SerializerThread: processRawMessages() failed with " + exception +
                        "; its exception was cleared");
    }
  }
  if (array != nullptr) env->DeleteLocalRef(array);
  env->DeleteLocalRef(adapter);
  Logger::log(_adapterName, Logger::information, "SerializerThread destroyed");
  JniEnvManager::detachCurrentThread();
}

}  // namespace quor3jni
