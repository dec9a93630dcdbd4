// Compiled, never run: the typed queue's compile tests build this source
// once as it is, which must compile, and once per mistake below, which
// must not. Each mistake changes one line of the correct form.
#include "ZYNSysTypedMsgQ.h"

struct Ping : ZYNSysMessageOf<Ping> {};
struct Pong : ZYNSysMessageOf<Pong> {};

HRESULT PostThroughPing() {
#ifdef TYPED_POST_PONG_AS_PING
  return ZYNSysTypedMsgQ<Ping>::Post(ZYNSysSharedPtr<Pong>(new Pong));
#else
  return ZYNSysTypedMsgQ<Ping>::Post(ZYNSysSharedPtr<Ping>(new Ping));
#endif
}

ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback> RegisterForPing() {
#ifdef TYPED_REGISTER_PONG_CALLABLE
  return ZYNSysTypedMsgQ<Ping>::RegisterCB([](const Pong& /*message*/) {});
#else
  return ZYNSysTypedMsgQ<Ping>::RegisterCB([](const Ping& /*message*/) {});
#endif
}
