// A typed message in an anonymous namespace: each library that includes it
// has a type of its own, though all of them have the same mangled name.
#pragma once

#include "ZYNSysTypedMsgQ.h"

namespace {

struct Local : ZYNSysMessageOf<Local> {
  explicit Local(int v) : value(v) {}
  const int value;
};

}  // namespace
