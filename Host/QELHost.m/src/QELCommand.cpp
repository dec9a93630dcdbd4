// Commands, notifications and the command selector.
#include "QELCommand.h"

#include "QELThreads.h"

namespace {

QELMetaClass* MetaOf(const char* name, QELMetaClass* parent, std::size_t size) {
  return fct_RetrieveMetaObject(name, 1, parent, "0", "System", size);
}

}  // namespace

QELNotification::QELNotification(int value) : _value(value) {}
QELNotification::QELNotification(const QELNotification& other)
    : QELBaseUnknown(other), _value(other._value) {}
QELNotification& QELNotification::operator=(const QELNotification& other) {
  QELBaseUnknown::operator=(other);
  _value = other._value;  // the count stays this object's own
  return *this;
}
QELNotification::~QELNotification() = default;

QELMetaClass* QELNotification::MetaObject() {
  static QELMetaClass* meta =
      MetaOf("QELNotification", QELBaseUnknown::MetaObject(), sizeof(QELNotification));
  return meta;
}
const char* QELNotification::ClassName() {
  return MetaObject()->ClassName();
}
const QELMetaClass* QELNotification::GetMetaObject() const {
  return MetaObject();
}
const char* QELNotification::IsA() const {
  return MetaObject()->ClassName();
}
int QELNotification::IsAKindOf(const char* className) const {
  return MetaObject()->IsAKindOf(className);
}

void QELNotification::AddRef() {
  _refCount.fetch_add(1);
}

// The holder of the only reference is the only thread that can reach the
// object, so it may destroy it without a locked decrement; the acquire
// load orders the other holders' releases before the destruction.
int QELNotification::Release() {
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

QELCommand::QELCommand(QELCommand* parent, const QELString* name)
    : _parent(parent), _name(name ? *name : QELString()) {}
QELCommand::QELCommand(const QELCommand& other) = default;
QELCommand& QELCommand::operator=(const QELCommand& other) = default;
QELCommand::~QELCommand() = default;

QELMetaClass* QELCommand::MetaObject() {
  static QELMetaClass* meta =
      MetaOf("QELCommand", QELBaseUnknown::MetaObject(), sizeof(QELCommand));
  return meta;
}
const char* QELCommand::ClassName() {
  return MetaObject()->ClassName();
}
const QELMetaClass* QELCommand::GetMetaObject() const {
  return MetaObject();
}
const char* QELCommand::IsA() const {
  return MetaObject()->ClassName();
}
int QELCommand::IsAKindOf(const char* className) const {
  return MetaObject()->IsAKindOf(className);
}

void QELCommand::SendNotification(QELCommand* destination, QELNotification* notification) {
  QEL_ASSERT_MAIN_THREAD("QELCommand::SendNotification");
  if (!notification) return;
  if (destination) destination->AnalyseNotification(this, notification);
  notification->Release();
}

QELNotifPropagationMode QELCommand::AnalyseNotification(QELCommand* /*from*/,
                                                        QELNotification* /*notification*/) {
  return 0;
}

void QELCommand::RequestDelayedDestruction() {
  QELCleaner::DeleteOnTransactionEnd(this);
}

int QELCommand::SaveState(QELNotification* /*notification*/, QELMarshal& /*marshal*/) {
  return 0;
}
int QELCommand::RestoreState(QELNotification* /*notification*/, QELMarshal& /*marshal*/) {
  return 0;
}

QELCommandSelector::QELCommandSelector() : QELCommand(nullptr, nullptr) {}

QELCommandSelector* QELCommandSelector::GetCommandSelectorInstance() {
  // Made with the global allocator: it lives until the process ends and is
  // not one of the commands the cleaner tracks.
  static QELCommandSelector* instance = [] {
    void* memory = ::operator new(sizeof(QELCommandSelector));
    return ::new (memory) QELCommandSelector();
  }();
  return instance;
}
