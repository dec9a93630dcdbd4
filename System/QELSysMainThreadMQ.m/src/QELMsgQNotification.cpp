// The notifications that carry thread messages to their command.
#include "QELMsgQNotification.h"

#include <atomic>
#include <utility>

#include "QELShareCount.h"

namespace {

// The class's meta-class, fetched on first use. Racing threads store the
// same pointer, since there is one meta-class per class name.
QELMetaClass* RetrieveMeta(QELMetaClass*& slot, const char* name, QELMetaClass* (*parent)(),
                           std::size_t size) {
  // The slot is a plain static pointer, so each access that may race goes through this atomic view
  // of it. Reading the slot directly beside another thread's store would be a data race.
  std::atomic_ref<QELMetaClass*> meta(slot);
  // Acquire, with the release below: the meta-class arrives made.
  QELMetaClass* known = meta.load(std::memory_order_acquire);
  if (known) return known;
  // The parent's meta-class is an argument of the fetch below, so it is obtained first. For
  // QELMsgQSingleMsgNotif this call comes back into RetrieveMeta for QELMsgQNotification, which in
  // turn asks QELNotification.
  QELMetaClass* parentMeta = parent();
  known = fct_RetrieveMetaObject(name, 1, parentMeta, "0", "System", size);
  meta.store(known, std::memory_order_release);  // publishes the meta-class to the load above
  return known;
}

}  // namespace

// The meta operations, the same in the three classes.
#define QEL_MSGQ_META_OPERATIONS(Class, Parent)                                   \
  QELMetaClass* Class::meta_object = nullptr;                                     \
  QELMetaClass* Class::MetaObject() {                                             \
    return RetrieveMeta(meta_object, #Class, &Parent::MetaObject, sizeof(Class)); \
  }                                                                               \
  const QELMetaClass* Class::GetMetaObject() const {                              \
    return MetaObject();                                                          \
  }                                                                               \
  const GUID& Class::ClassId() {                                                  \
    return MetaObject()->ClassId();                                               \
  }                                                                               \
  const char* Class::ClassName() {                                                \
    return MetaObject()->ClassName();                                             \
  }                                                                               \
  const char* Class::IsA() const {                                                \
    return ClassName();                                                           \
  }                                                                               \
  int Class::IsAKindOf(const char* className) const {                             \
    return MetaObject()->IsAKindOf(className);                                    \
  }                                                                               \
  QELBaseUnknown* Class::CreateItself() {                                         \
    return nullptr;                                                               \
  }

// The second argument must be the direct base, since it becomes the parent in the meta-class
// chain. IsA gives the very pointer that ClassName gives, and QELMTMQSubscriber tells the two
// message notifications apart by comparing those pointers, not the characters.
QEL_MSGQ_META_OPERATIONS(QELMsgQNotification, QELNotification)
QEL_MSGQ_META_OPERATIONS(QELMsgQSingleMsgNotif, QELMsgQNotification)
QEL_MSGQ_META_OPERATIONS(QELMsgQMultipleMsgsNotif, QELMsgQNotification)

QELMsgQNotification::QELMsgQNotification(QELThrMessageQueue* queue)
    : QELNotification(-1), _queue(queue) {}
QELMsgQNotification::QELMsgQNotification(const QELMsgQNotification& other)
    : QELNotification(other), _queue(other._queue) {}
// Self-assignment is safe: the queue is a borrowed pointer, and the base's
// assignment copies plain fields too.
// NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
QELMsgQNotification& QELMsgQNotification::operator=(const QELMsgQNotification& other) {
  QELNotification::operator=(other);
  _queue = other._queue;
  return *this;
}
QELMsgQNotification::~QELMsgQNotification() {
  _queue = nullptr;
}

QELMsgQSingleMsgNotif::QELMsgQSingleMsgNotif(QELThrMessageQueue* queue, QELThrMessage_var message)
    : QELMsgQNotification(queue), _message(std::move(message)) {}  // the copy made for the call
QELMsgQSingleMsgNotif::QELMsgQSingleMsgNotif(const QELMsgQSingleMsgNotif& other) = default;
QELMsgQSingleMsgNotif& QELMsgQSingleMsgNotif::operator=(const QELMsgQSingleMsgNotif& other) =
    default;
QELMsgQSingleMsgNotif::~QELMsgQSingleMsgNotif() = default;

// Takes the array over without copying it. Its readers walk it up to a null entry, so it must end
// with one.
QELMsgQMultipleMsgsNotif::QELMsgQMultipleMsgsNotif(QELThrMessageQueue* queue,
                                                   QELThrMessage** messages)
    : QELMsgQNotification(queue), _messages(messages) {}
// A copy points to the same array and joins its share count, so that one holder's end does not
// release messages another still uses. A null array has nothing to share and joins nothing.
QELMsgQMultipleMsgsNotif::QELMsgQMultipleMsgsNotif(const QELMsgQMultipleMsgsNotif& other)
    : QELMsgQNotification(other),
      _messages(other._messages),
      _shares(other._messages ? QELShareCount::Join(other._shares) : nullptr) {}

QELMsgQMultipleMsgsNotif& QELMsgQMultipleMsgsNotif::operator=(
    const QELMsgQMultipleMsgsNotif& other) {
  // Without this test, self-assignment would lose the array: LeaveMessages clears `_messages`,
  // which is then also `other._messages`, and the copy after it would store null.
  if (this == &other) return *this;
  // Kept in a local because LeaveMessages still needs the old `_shares` to leave the old array.
  QELShareCount* shares = other._messages ? QELShareCount::Join(other._shares) : nullptr;
  QELMsgQNotification::operator=(other);
  LeaveMessages();
  _messages = other._messages;
  _shares = shares;
  return *this;
}

QELMsgQMultipleMsgsNotif::~QELMsgQMultipleMsgsNotif() {
  LeaveMessages();
}

void QELMsgQMultipleMsgsNotif::LeaveMessages() {
  // Cleared before the release, so a second call finds null and leaves no share twice.
  QELThrMessage** messages = std::exchange(_messages, nullptr);
  // Only the last holder goes on to the release. With an original and two copies, the first two to
  // go return here and the third releases the array. A null array never joined a count, so it
  // leaves none.
  if (!messages || !QELShareCount::Leave(_shares)) return;
  QELReleaseMessages(messages);
}
