/// @file
/// The notifications that carry thread messages from a main-thread queue to
/// the command that handles them.
#pragma once

#include "QELCommand.h"
#include "QELSysMainThreadMQExport.h"
#include "QELThrMessageQueue.h"

struct QELShareCount;

// The notifications are made by a main-thread queue's handlers and
// delivered on the main thread: main thread only, but for the class-level
// members (meta-class, names), any thread.

/// Names the queue that delivered the message or messages (not owned). Its
/// value is -1. Main thread only, but for the class-level members.
class QEL_SYS_API QELMsgQNotification : public QELNotification {
 public:
  /// Makes a notification with one reference, its maker's.
  /// @param queue The queue that delivers (not owned).
  explicit QELMsgQNotification(QELThrMessageQueue* queue);
  /// A copy names the same queue, with a count of its own.
  /// @param other The notification copied.
  QELMsgQNotification(const QELMsgQNotification& other);
  /// Names the other notification's queue.
  /// @param other The notification copied.
  /// @return This notification.
  QELMsgQNotification& operator=(const QELMsgQNotification& other);
  ~QELMsgQNotification() override;

  const QELMetaClass* GetMetaObject() const override;
  const char* IsA() const override;
  int IsAKindOf(const char* className) const override;
  /// The meta-class of this class. Any thread.
  /// @return The meta-class.
  static QELMetaClass* MetaObject();
  /// The identifier of this class. Any thread.
  /// @return The identifier.
  static const GUID& ClassId();
  /// The name of this class, interned: IsA() gives this very pointer. Any
  /// thread.
  /// @return The name.
  static const char* ClassName();
  /// None of the three classes can be made from its meta-class. Any thread.
  /// @return Null.
  static QELBaseUnknown* CreateItself();

  /// The queue that delivered (not owned).
  QELThrMessageQueue* _queue;

 private:
  static QELMetaClass* meta_object;
};

/// Carries one message; holds one reference to it until destroyed.
class QEL_SYS_API QELMsgQSingleMsgNotif : public QELMsgQNotification {
 public:
  /// Makes a notification for one message.
  /// @param queue The queue that delivers (not owned).
  /// @param message A handle whose reference the notification takes over.
  QELMsgQSingleMsgNotif(QELThrMessageQueue* queue, QELThrMessage_var message);
  /// A copy holds a reference of its own to the same message.
  /// @param other The notification copied.
  QELMsgQSingleMsgNotif(const QELMsgQSingleMsgNotif& other);
  /// Holds the other notification's message, and drops its own.
  /// @param other The notification copied.
  /// @return This notification.
  QELMsgQSingleMsgNotif& operator=(const QELMsgQSingleMsgNotif& other);
  /// Drops the message's reference.
  ~QELMsgQSingleMsgNotif() override;

  const QELMetaClass* GetMetaObject() const override;
  const char* IsA() const override;
  int IsAKindOf(const char* className) const override;
  /// The meta-class of this class. Any thread.
  /// @return The meta-class.
  static QELMetaClass* MetaObject();
  /// The identifier of this class. Any thread.
  /// @return The identifier.
  static const GUID& ClassId();
  /// The name of this class, interned: IsA() gives this very pointer. Any
  /// thread.
  /// @return The name.
  static const char* ClassName();
  /// None of the three classes can be made from its meta-class. Any thread.
  /// @return Null.
  static QELBaseUnknown* CreateItself();

  /// The message, held until the notification goes; AddRef it (or copy
  /// the handle) to keep it longer.
  QELThrMessage_var _message;

 private:
  static QELMetaClass* meta_object;
};

/// Carries a batch: a null-terminated malloc array of messages. Owns the
/// array and one reference to each message in it; copies share the array,
/// and the last of them to go releases the messages and frees it.
class QEL_SYS_API QELMsgQMultipleMsgsNotif : public QELMsgQNotification {
 public:
  /// Makes a notification for a batch.
  /// @param queue The queue that delivers (not owned).
  /// @param messages The array, with its references, taken over.
  QELMsgQMultipleMsgsNotif(QELThrMessageQueue* queue, QELThrMessage** messages);
  /// A copy shares the array.
  /// @param other The notification copied.
  QELMsgQMultipleMsgsNotif(const QELMsgQMultipleMsgsNotif& other);
  /// Shares the other notification's array, and leaves its own.
  /// @param other The notification copied.
  /// @return This notification.
  QELMsgQMultipleMsgsNotif& operator=(const QELMsgQMultipleMsgsNotif& other);
  /// The last holder of the array releases each message in array order,
  /// clearing its entry, then frees the array.
  ~QELMsgQMultipleMsgsNotif() override;

  const QELMetaClass* GetMetaObject() const override;
  const char* IsA() const override;
  int IsAKindOf(const char* className) const override;
  /// The meta-class of this class. Any thread.
  /// @return The meta-class.
  static QELMetaClass* MetaObject();
  /// The identifier of this class. Any thread.
  /// @return The identifier.
  static const GUID& ClassId();
  /// The name of this class, interned: IsA() gives this very pointer. Any
  /// thread.
  /// @return The name.
  static const char* ClassName();
  /// None of the three classes can be made from its meta-class. Any thread.
  /// @return Null.
  static QELBaseUnknown* CreateItself();

  /// The batch: a null-terminated malloc array, the notification's; AddRef
  /// a message to keep it longer.
  QELThrMessage** _messages;

 private:
  // Releases the messages and frees the array, when this is its last holder.
  void LeaveMessages();

  // The count of the copies that share `_messages`; null while this
  // notification holds the array alone.
  mutable QELShareCount* _shares = nullptr;
  static QELMetaClass* meta_object;
};
