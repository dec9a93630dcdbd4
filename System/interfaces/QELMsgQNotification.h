// The notifications that carry thread messages from a main-thread queue to
// the command that handles them.
#pragma once

#include "QELCommand.h"
#include "QELSysMainThreadMQExport.h"
#include "QELThrMessageQueue.h"

struct QELShareCount;

// The notifications are made by a main-thread queue's handlers and
// delivered on the main thread: main thread only, but for the class-level
// members (meta-class, names), any thread.

// Names the queue that delivered the message or messages (not owned).
class QEL_SYS_API QELMsgQNotification : public QELNotification {
 public:
  explicit QELMsgQNotification(QELThrMessageQueue* queue);
  QELMsgQNotification(const QELMsgQNotification& other);
  QELMsgQNotification& operator=(const QELMsgQNotification& other);
  ~QELMsgQNotification() override;

  const QELMetaClass* GetMetaObject() const override;
  const char* IsA() const override;
  int IsAKindOf(const char* className) const override;
  static QELMetaClass* MetaObject();
  static const GUID& ClassId();
  static const char* ClassName();
  // None of the three classes can be made from its meta-class: null.
  static QELBaseUnknown* CreateItself();

  QELThrMessageQueue* _queue;

 private:
  static QELMetaClass* meta_object;
};

// Carries one message; holds one reference to it until destroyed.
class QEL_SYS_API QELMsgQSingleMsgNotif : public QELMsgQNotification {
 public:
  QELMsgQSingleMsgNotif(QELThrMessageQueue* queue, QELThrMessage_var message);
  QELMsgQSingleMsgNotif(const QELMsgQSingleMsgNotif& other);
  QELMsgQSingleMsgNotif& operator=(const QELMsgQSingleMsgNotif& other);
  ~QELMsgQSingleMsgNotif() override;

  const QELMetaClass* GetMetaObject() const override;
  const char* IsA() const override;
  int IsAKindOf(const char* className) const override;
  static QELMetaClass* MetaObject();
  static const GUID& ClassId();
  static const char* ClassName();
  static QELBaseUnknown* CreateItself();

  QELThrMessage_var _message;

 private:
  static QELMetaClass* meta_object;
};

// Carries a batch: a null-terminated malloc array of messages. Owns the
// array and one reference to each message in it; copies share the array,
// and the last of them to go releases the messages and frees it.
class QEL_SYS_API QELMsgQMultipleMsgsNotif : public QELMsgQNotification {
 public:
  QELMsgQMultipleMsgsNotif(QELThrMessageQueue* queue, QELThrMessage** messages);
  QELMsgQMultipleMsgsNotif(const QELMsgQMultipleMsgsNotif& other);
  QELMsgQMultipleMsgsNotif& operator=(const QELMsgQMultipleMsgsNotif& other);
  // The last holder of the array releases each message in array order,
  // clearing its entry, then frees the array.
  ~QELMsgQMultipleMsgsNotif() override;

  const QELMetaClass* GetMetaObject() const override;
  const char* IsA() const override;
  int IsAKindOf(const char* className) const override;
  static QELMetaClass* MetaObject();
  static const GUID& ClassId();
  static const char* ClassName();
  static QELBaseUnknown* CreateItself();

  QELThrMessage** _messages;

 private:
  // Releases the messages and frees the array, when this is its last holder.
  void LeaveMessages();

  // The count of the copies that share `_messages`; null while this
  // notification holds the array alone.
  mutable QELShareCount* _shares = nullptr;
  static QELMetaClass* meta_object;
};
