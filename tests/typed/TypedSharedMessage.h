// A typed message of external linkage, defined once for every library that
// includes it: one type in each, under one name.
#pragma once

#include "ZYNSysTypedMsgQ.h"

struct Shared : ZYNSysMessageOf<Shared> {
  explicit Shared(int v) : value(v) {}
  const int value;
};
