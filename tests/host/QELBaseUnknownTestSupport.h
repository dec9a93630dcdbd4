// What the object model's tests and its stress tests share: objects of the
// model, one that counts its constructions, and the size of a burst.
#pragma once

#include <atomic>

#include "QELBaseUnknown.h"

namespace objecttest {

// A class of the object model that counts the constructors that ran.
class Probe : public QELBaseUnknown {
 public:
  Probe() { constructed.fetch_add(1); }
  static inline std::atomic<int> constructed{0};
};

// An object of the object model the size of a small queued message.
class Payload : public QELBaseUnknown {
 public:
  char bytes[48] = {};
};

// A burst big enough that the pools cut many slabs for it.
inline constexpr int kBurst = 1000000;

}  // namespace objecttest
