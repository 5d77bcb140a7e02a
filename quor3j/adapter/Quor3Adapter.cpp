#include "adapter/Quor3Adapter.h"

namespace quor3jni {

Quor3Adapter::Quor3Adapter(const std::string& name, MessageQueue* responseQueue)
    : _name(name), _responseQueue(responseQueue) {}

Quor3Adapter::~Quor3Adapter() { delete _responseQueue; }

}  // namespace quor3jni
