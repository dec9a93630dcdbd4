// A thread message class of one's own: what it carries, how it streams
// itself into bytes (what a capture writes into ThrMsgRecord.xml), and the
// factory that makes it again from those bytes (what a replay, or
// QELThrMessage_GetExternalMessageFromBuffer, calls for its class name).
// Workers put readings into a queue subscription with a callable; the
// main thread checks each, and that a reading streamed and rebuilt equals
// the original, through the factory and, without one, as a generic message
// with the same bytes. Exit status 0 when all of that holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "QELApplication.h"
#include "QELMTMQAbonneData.h"
#include "QELMainThreadMessageQueue.h"
#include "QELThrMessage.h"

namespace {

// A sensor's reading, as a worker measures it. Made with one reference,
// released, never deleted: the last Release destroys it, on whichever
// thread drops it. Any thread: it does not change once made.
class Reading final : public QELThrMessage {
 public:
  // The size of the bytes it streams to.
  static constexpr std::uint32_t kBytes = sizeof(std::uint32_t) + sizeof(std::int64_t);

  Reading(std::uint32_t sensor, std::int64_t value) : _sensor(sensor), _value(value) {}

  // The class name is how a journal and the factories know the class.
  static const char* ClassName() { return "ExampleReading"; }
  const char* GetClassName() const override { return ClassName(); }
  void GetVersion(unsigned short& version) const override { version = kVersion; }

  // The bytes: the sensor, then the value, in this machine's byte order.
  // A new malloc buffer, the caller's to free.
  int StreamToBuffer(char** buffer, std::uint32_t* size) const override {
    if (!buffer || !size) return -1;
    *buffer = static_cast<char*>(std::malloc(kBytes));
    if (!*buffer) return -1;
    std::memcpy(*buffer, &_sensor, sizeof _sensor);
    std::memcpy(*buffer + sizeof _sensor, &_value, sizeof _value);
    *size = kBytes;
    return 0;
  }

  // The factory: a new Reading from the bytes StreamToBuffer gave, or null
  // for bytes of another size or version, or when memory runs out.
  static QELThrMessage* FromBytes(const char* /*loadName*/, const char* data, std::int32_t size,
                                  unsigned short version) {
    if (version != kVersion || size != static_cast<std::int32_t>(kBytes)) return nullptr;
    std::uint32_t sensor = 0;
    std::int64_t value = 0;
    std::memcpy(&sensor, data, sizeof sensor);
    std::memcpy(&value, data + sizeof sensor, sizeof value);
    return new (std::nothrow) Reading(sensor, value);
  }

  std::uint32_t Sensor() const { return _sensor; }
  std::int64_t Value() const { return _value; }

 private:
  static constexpr unsigned short kVersion = 1;

  ~Reading() override = default;  // Release destroys it

  const std::uint32_t _sensor;
  const std::int64_t _value;
};

constexpr int kSensors = 4;
constexpr int kReadingsEach = 1000;
constexpr int kReadings = kSensors * kReadingsEach;

std::int64_t ValueOf(std::uint32_t sensor, int i) {
  return std::int64_t{1000} * sensor - i;
}

// Streams `message` and rebuilds it from its bytes, as a replay does.
QELThrMessage* Rebuilt(const QELThrMessage& message) {
  char* bytes = nullptr;
  std::uint32_t size = 0;
  if (message.StreamToBuffer(&bytes, &size) != 0) return nullptr;
  unsigned short version = 0;
  message.GetVersion(version);
  QELThrMessage* rebuilt =
      QELThrMessage_GetExternalMessageFromBuffer(message.GetClassName(), message.GetLoadName(),
                                                 bytes, static_cast<std::int32_t>(size), version);
  std::free(bytes);
  return rebuilt;
}

// Whether a reading comes back equal through its factory, and, with no
// factory registered, as a QELThrGenericMessage that keeps its class name
// and bytes.
bool RoundTrips() {
  auto* original = new Reading(7, -42);
  QELThrMessage* rebuilt = Rebuilt(*original);
  const auto* reading = dynamic_cast<const Reading*>(rebuilt);
  const bool throughFactory = reading && reading->Sensor() == 7 && reading->Value() == -42;
  if (rebuilt) rebuilt->Release();

  QELThrMessage_RegisterFactory(Reading::ClassName(), nullptr);
  QELThrMessage* generic = Rebuilt(*original);
  // IsAKindOf compares class names, and a generic message keeps its
  // class's: only dynamic_cast tells the two apart.
  const auto* bytes = dynamic_cast<const QELThrGenericMessage*>(generic);
  const bool asGeneric = bytes && generic->IsAKindOf(Reading::ClassName()) &&
                         bytes->Size() == static_cast<std::int32_t>(Reading::kBytes);
  if (generic) generic->Release();
  QELThrMessage_RegisterFactory(Reading::ClassName(), &Reading::FromBytes);
  original->Release();
  return throughFactory && asGeneric;
}

}  // namespace

int main() {
  // Any thread, before the first message of the class is rebuilt.
  QELThrMessage_RegisterFactory(Reading::ClassName(), &Reading::FromBytes);
  const bool roundTrips = RoundTrips();

  QELApplication app("own-message-example");  // this thread becomes the main thread
  int received = 0;
  int wrong = 0;
  int next[kSensors] = {};
  QELCommand* subscriber = nullptr;
  // Main thread: the callable runs once per message, which the queue holds
  // for the call (AddRef to keep it longer).
  QELMainThreadMessageQueue* queue = QELMTMQAbonneWithData(
      [&](QELThrMessage* message) {
        ++received;
        const auto* reading = dynamic_cast<const Reading*>(message);
        if (!reading) {
          ++wrong;
          return;
        }
        if (reading->Value() != ValueOf(reading->Sensor(), next[reading->Sensor()]++)) ++wrong;
      },
      &subscriber);
  if (!queue) return 1;

  std::vector<std::thread> sensors;
  sensors.reserve(kSensors);
  for (std::uint32_t s = 0; s < kSensors; ++s) {
    sensors.emplace_back([queue, s] {
      for (int i = 0; i < kReadingsEach; ++i) {
        auto* reading = new Reading(s, ValueOf(s, i));
        queue->PutMsg(reading);  // any thread; the queue takes a reference of its own
        reading->Release();      // and this thread drops its own
      }
    });
  }
  for (std::thread& sensor : sensors) sensor.join();
  for (int turn = 0; turn < 100 && received < kReadings; ++turn) app.ProcessEvents(100);
  QELMTMQRemoveAll(subscriber);  // the subscriber and its queue go at the end of this turn
  app.ProcessEvents(0);

  std::printf("own message: %d of %d readings, %d wrong, round trips %s\n", received, kReadings,
              wrong, roundTrips ? "hold" : "FAIL");
  return received == kReadings && wrong == 0 && roundTrips ? 0 : 1;
}
