// Commands and notifications of the command framework, and the cleaner that
// destroys commands at the end of a transaction.
#pragma once

#include <atomic>
#include <string>

#include "QELBaseUnknown.h"
#include "QELString.h"

class QELCommand;

// The record controller's marshal, handed to the record hooks of commands.
// This host keeps states in the journals alone, so the marshal carries
// nothing; it exists so that the hooks have the framework's shape.
class QEL_HOST_API QELMarshal {};

using QELNotifPropagationMode = int;

// A message sent from one command to another. Counted: made with one
// reference, which `QELCommand::SendNotification` drops after delivery.
// Any thread: its value never changes and its count is atomic.
class QEL_HOST_API QELNotification : public QELBaseUnknown {
 public:
  explicit QELNotification(int value);
  QELNotification(const QELNotification& other);
  QELNotification& operator=(const QELNotification& other);
  ~QELNotification() override;

  const QELMetaClass* GetMetaObject() const override;
  const char* IsA() const override;
  int IsAKindOf(const char* className) const override;
  static QELMetaClass* MetaObject();
  static const char* ClassName();

  int Value() const { return _value; }

  // Release destroys the notification when the last reference goes.
  void AddRef();
  int Release();

 private:
  int _value;
  std::atomic<int> _refCount{1};
};

// A command of the framework. Commands are never deleted directly: they are
// handed to the cleaner, or asked to destroy themselves later. Made on any
// thread; notifications and the record hooks are main thread only.
class QEL_HOST_API QELCommand : public QELBaseUnknown {
 public:
  QELCommand(QELCommand* parent, const QELString* name);
  QELCommand(const QELCommand& other);
  QELCommand& operator=(const QELCommand& other);
  ~QELCommand() override;

  const QELMetaClass* GetMetaObject() const override;
  const char* IsA() const override;
  int IsAKindOf(const char* className) const override;
  static QELMetaClass* MetaObject();
  static const char* ClassName();

  // The parent and the name, fixed when made. Any thread.
  QELCommand* GetFather() const { return _parent; }
  const char* GetName() const { return _name.c_str(); }

  // Calls `destination->AnalyseNotification(this, notification)` at once,
  // then drops the caller's reference on the notification. A null
  // destination delivers nothing but still releases. Main thread only.
  void SendNotification(QELCommand* destination, QELNotification* notification);

  // Receives a notification sent to this command; the default ignores it.
  // Main thread only.
  virtual QELNotifPropagationMode AnalyseNotification(QELCommand* from,
                                                      QELNotification* notification);
  // Hands the command to the cleaner: destroyed at the end of the
  // transaction. Any thread.
  virtual void RequestDelayedDestruction();
  // Record controller hooks; the defaults do nothing and give 0. Main thread
  // only.
  virtual int SaveState(QELNotification* notification, QELMarshal& marshal);
  virtual int RestoreState(QELNotification* notification, QELMarshal& marshal);

 private:
  QELCommand* _parent;
  QELString _name;
};

// The root of the application's command tree.
class QEL_HOST_API QELCommandSelector : public QELCommand {
 public:
  // Made on first use and kept for the life of the process. Any thread.
  static QELCommandSelector* GetCommandSelectorInstance();

 private:
  QELCommandSelector();
};

// Destroys commands when the current transaction ends (the end of a turn of
// the event loop). Any thread may hand over; destruction runs on the thread
// that ends the transaction, the main thread.
class QEL_HOST_API QELCleaner {
 public:
  // Null is allowed and ignored. Any thread.
  static void DeleteOnTransactionEnd(QELCommand* command);
  // Destroys everything handed over so far, including what those
  // destructors hand over in turn. Returns how many were destroyed. Main
  // thread only; without a main application, the thread that owns the
  // external application's loop.
  static int EndTransaction();
  // The commands handed over and not yet destroyed. Any thread.
  static int PendingCount();
};
