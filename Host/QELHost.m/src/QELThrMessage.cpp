// Thread messages, the generic message and the factories that rebuild
// messages from their bytes.
#include "QELThrMessage.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "QELAllocation.h"
#include "QELThreads.h"

QELThrMessage::~QELThrMessage() = default;

void* QELThrMessage::operator new(std::size_t size) {
  void* p = qelhost::PoolAllocate(size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* QELThrMessage::operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return qelhost::PoolAllocate(size);
}
void QELThrMessage::operator delete(void* p, std::size_t size) noexcept {
  qelhost::PoolFree(p, size);
}

// The load name names the library of the message class; a journal needs
// it non-empty to read it back.
const char* QELThrMessage::GetLoadName() const {
  return "QELHost";
}

int QELThrMessage::IsAKindOf(const char* className) const {
  if (!className) return 0;
  return std::strcmp(className, GetClassName()) == 0 ||
         std::strcmp(className, QELThrMessage::ClassName()) == 0;
}

int QELThrMessage::StreamToBuffer(char** buffer, std::uint32_t* size) const {
  // A message without contents streams to an empty buffer.
  if (!buffer || !size) return -1;
  *buffer = static_cast<char*>(std::malloc(1));
  if (!*buffer) return -1;
  *size = 0;
  return 0;
}

void QELThrMessage::GetVersion(unsigned short& version) const {
  version = 0;
}
// Always a locked increment, even from a count of 1: threads may share one
// reference that another holds, and take references of their own from it
// at the same time.
void QELThrMessage::AddRef() {
  _refCount.fetch_add(1);
}
int QELThrMessage::RefCount() const {
  return _refCount.load();
}

// The holder of the only reference is the only thread that can reach the
// message, so it destroys it without a locked decrement; the acquire load
// orders the other holders' releases before the destruction.
int QELThrMessage::Release() {
  if (_refCount.load(std::memory_order_acquire) == 1) {
    delete this;
    return 0;
  }
  // Sequentially consistent, so a release: what the last holder's acquire
  // (the load above, or its own decrement) pairs with.
  const int left = _refCount.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

int QELSysThrMsgTTI::StreamToBuffer(char** buffer, std::uint32_t* size) const {
  if (!buffer || !size) return -1;
  *buffer = static_cast<char*>(std::malloc(sizeof _payload));
  if (!*buffer) return -1;
  std::memcpy(*buffer, &_payload, sizeof _payload);
  *size = sizeof _payload;
  return 0;
}

namespace {

char* CopyText(const char* text) {
  const std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

}  // namespace

QELThrGenericMessage* QELThrGenericMessage::Create(const char* className, const char* loadName,
                                                   const char* data, std::int32_t size,
                                                   unsigned short version) {
  if (!className || size < 0 || (size > 0 && !data)) return nullptr;
  auto* message = new (std::nothrow) QELThrGenericMessage;
  if (!message) return nullptr;
  message->_className = CopyText(className);
  message->_loadName = CopyText(loadName ? loadName : "");
  message->_data = static_cast<char*>(std::malloc(size > 0 ? static_cast<std::size_t>(size) : 1));
  if (!message->_className || !message->_loadName || !message->_data) {
    message->Release();
    return nullptr;
  }
  if (size > 0) std::memcpy(message->_data, data, static_cast<std::size_t>(size));
  message->_size = size;
  message->_version = version;
  return message;
}

QELThrGenericMessage::~QELThrGenericMessage() {
  std::free(_className);
  std::free(_loadName);
  std::free(_data);
}

int QELThrGenericMessage::StreamToBuffer(char** buffer, std::uint32_t* size) const {
  if (!buffer || !size) return -1;
  *buffer = static_cast<char*>(std::malloc(_size > 0 ? static_cast<std::size_t>(_size) : 1));
  if (!*buffer) return -1;
  if (_size > 0) std::memcpy(*buffer, _data, static_cast<std::size_t>(_size));
  *size = static_cast<std::uint32_t>(_size);
  return 0;
}

namespace {

struct Factories {
  QELMutex mutex;
  std::unordered_map<std::string, QELThrMessageFactory> byClass QEL_GUARDED_BY(mutex);
};

Factories& TheFactories() {
  static auto* factories = new Factories;  // lives until the process ends
  return *factories;
}

}  // namespace

void QELReleaseMessages(QELThrMessage** messages) {
  if (!messages) return;
  for (QELThrMessage** entry = messages; *entry; ++entry) {
    (*entry)->Release();
    *entry = nullptr;
  }
  std::free(messages);
}

void QELThrMessage_RegisterFactory(const char* className, QELThrMessageFactory factory) {
  if (!className) return;
  Factories& f = TheFactories();
  QELMutexLock lock(f.mutex);
  if (factory)
    f.byClass[className] = factory;
  else
    f.byClass.erase(className);
}

QELThrMessage* QELThrMessage_GetExternalMessageFromBuffer(const char* className,
                                                          const char* loadName, const char* data,
                                                          std::int32_t size,
                                                          unsigned short version) {
  if (!className || size < 0) return nullptr;
  QELThrMessageFactory factory = nullptr;
  {
    Factories& f = TheFactories();
    QELMutexLock lock(f.mutex);
    auto it = f.byClass.find(className);
    if (it != f.byClass.end()) factory = it->second;
  }
  if (factory) return factory(loadName ? loadName : "", data, size, version);
  return QELThrGenericMessage::Create(className, loadName, data, size, version);
}
