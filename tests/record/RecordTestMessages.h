// Thread messages for the record tests: a message with given names, bytes
// and version that counts what the journal's writer asks of it, and the
// checks of a message rebuilt by the journal's reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "QELThrMessage.h"

namespace qelrec {

// What a message holds, as the journal keeps it.
struct MessageFields {
  std::string className;
  std::string loadName;
  std::string bytes;
  unsigned short version = 0;
};

// A message that streams `bytes` (or fails to, when asked) and counts the
// calls made to it.
class ScriptedMessage : public QELThrMessage {
 public:
  explicit ScriptedMessage(MessageFields fields, bool failStreaming = false)
      : _fields(std::move(fields)), _failStreaming(failStreaming) {}

  const char* GetClassName() const override {
    ++classNameCalls;
    return _fields.className.c_str();
  }
  const char* GetLoadName() const override {
    ++loadNameCalls;
    return _fields.loadName.c_str();
  }
  int StreamToBuffer(char** buffer, std::uint32_t* size) const override {
    ++streamCalls;
    if (_failStreaming) {
      *buffer = nullptr;
      return -1;
    }
    *buffer = static_cast<char*>(std::malloc(_fields.bytes.empty() ? 1 : _fields.bytes.size()));
    if (!*buffer) return -1;
    if (!_fields.bytes.empty()) std::memcpy(*buffer, _fields.bytes.data(), _fields.bytes.size());
    *size = static_cast<std::uint32_t>(_fields.bytes.size());
    return 0;
  }
  void GetVersion(unsigned short& version) const override {
    ++versionCalls;
    version = _fields.version;
  }

  mutable int classNameCalls = 0;
  mutable int loadNameCalls = 0;
  mutable int streamCalls = 0;
  mutable int versionCalls = 0;

 protected:
  ~ScriptedMessage() override = default;

 private:
  MessageFields _fields;
  bool _failStreaming;
};

// Messages made from their fields, each released when the set goes; null
// entries where asked for.
class MessageSet {
 public:
  MessageSet() = default;
  MessageSet(const MessageSet&) = delete;
  MessageSet& operator=(const MessageSet&) = delete;
  ~MessageSet() {
    for (QELThrMessage* m : _array)
      if (m) m->Release();
  }

  ScriptedMessage* Add(const MessageFields& fields, bool failStreaming = false) {
    auto* m = new ScriptedMessage(fields, failStreaming);
    _array.push_back(m);
    return m;
  }
  void AddNull() { _array.push_back(nullptr); }

  QELThrMessage** Array() { return _array.data(); }
  std::int32_t Count() const { return static_cast<std::int32_t>(_array.size()); }

 private:
  std::vector<QELThrMessage*> _array;
};

// The bytes a message streams to.
inline std::string Streamed(const QELThrMessage& message) {
  char* buffer = nullptr;
  std::uint32_t size = 0;
  if (message.StreamToBuffer(&buffer, &size) != 0) return "(streaming failed)";
  std::string bytes(buffer, size);
  std::free(buffer);
  return bytes;
}

inline void ExpectMessage(const QELThrMessage* message, const MessageFields& fields) {
  ASSERT_NE(message, nullptr) << fields.className;
  EXPECT_STREQ(message->GetClassName(), fields.className.c_str());
  EXPECT_STREQ(message->GetLoadName(), fields.loadName.c_str());
  unsigned short version = 0;
  message->GetVersion(version);
  EXPECT_EQ(version, fields.version) << fields.className;
  EXPECT_TRUE(Streamed(*message) == fields.bytes) << "bytes of " << fields.className;
}

}  // namespace qelrec
