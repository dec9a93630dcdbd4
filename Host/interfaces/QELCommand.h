/// @file
/// Commands and notifications of the command framework, and the cleaner that
/// destroys commands at the end of a transaction.
#pragma once

#include <atomic>
#include <string>

#include "QELBaseUnknown.h"
#include "QELString.h"

class QELCommand;

/// The record controller's marshal, handed to the record hooks of commands.
/// This host keeps states in the journals alone, so the marshal carries
/// nothing; it exists so that the hooks have the framework's shape.
class QEL_HOST_API QELMarshal {};

/// What `QELCommand::AnalyseNotification` gives back; the host reads nothing
/// from it.
using QELNotifPropagationMode = int;

/// A message sent from one command to another. Counted: made with one
/// reference, which `QELCommand::SendNotification` drops after delivery.
/// Any thread: its value never changes and its count is atomic.
class QEL_HOST_API QELNotification : public QELBaseUnknown {
 public:
  /// Makes a notification with one reference, its maker's.
  /// @param value Its value.
  explicit QELNotification(int value);
  /// A copy has the same value and a count of its own, of 1.
  /// @param other The notification copied.
  QELNotification(const QELNotification& other);
  /// Copies the value; the count stays this notification's.
  /// @param other The notification copied.
  /// @return This notification.
  QELNotification& operator=(const QELNotification& other);
  ~QELNotification() override;

  const QELMetaClass* GetMetaObject() const override;
  const char* IsA() const override;
  int IsAKindOf(const char* className) const override;
  /// The meta-class of this class. Any thread.
  /// @return The meta-class.
  static QELMetaClass* MetaObject();
  /// The name of this class. Any thread.
  /// @return The name, interned.
  static const char* ClassName();

  /// The value it was made with.
  /// @return The value.
  int Value() const { return _value; }

  /// Takes one more reference. Any thread.
  void AddRef();
  /// Drops one reference, and destroys the notification when it was the
  /// last, on the calling thread. Any thread.
  /// @return The count after the drop.
  int Release();

 private:
  int _value;
  std::atomic<int> _refCount{1};
};

/// A command of the framework. Commands are never deleted directly: they are
/// handed to the cleaner, or asked to destroy themselves later. Made on any
/// thread; notifications and the record hooks are main thread only.
class QEL_HOST_API QELCommand : public QELBaseUnknown {
 public:
  /// Makes a command. Any thread.
  /// @param parent Its parent in the command tree (not owned); null for none.
  /// @param name Its name, copied; null for an empty name.
  QELCommand(QELCommand* parent, const QELString* name);
  /// A copy has the same parent and name.
  /// @param other The command copied.
  QELCommand(const QELCommand& other);
  /// Takes the other command's parent and name.
  /// @param other The command copied.
  /// @return This command.
  QELCommand& operator=(const QELCommand& other);
  ~QELCommand() override;

  const QELMetaClass* GetMetaObject() const override;
  const char* IsA() const override;
  int IsAKindOf(const char* className) const override;
  /// The meta-class of this class. Any thread.
  /// @return The meta-class.
  static QELMetaClass* MetaObject();
  /// The name of this class. Any thread.
  /// @return The name, interned.
  static const char* ClassName();

  /// The parent, fixed when made. Any thread.
  /// @return The parent, or null.
  QELCommand* GetFather() const { return _parent; }
  /// The name, fixed when made. Any thread.
  /// @return The name, valid while the command lives.
  const char* GetName() const { return _name.c_str(); }

  /// Calls `destination->AnalyseNotification(this, notification)` at once,
  /// then drops the caller's reference on the notification. A null
  /// destination delivers nothing but still releases. Main thread only.
  /// @param destination The command that receives it; null for none.
  /// @param notification The notification, whose reference this takes over;
  ///        null does nothing.
  void SendNotification(QELCommand* destination, QELNotification* notification);

  /// Receives a notification sent to this command; the default ignores it.
  /// Main thread only.
  /// @param from The command that sent it.
  /// @param notification The notification, held by the sender for the call
  ///        (AddRef to keep it).
  /// @return What the command makes of it; the host reads nothing from it
  ///         (the default gives 0).
  virtual QELNotifPropagationMode AnalyseNotification(QELCommand* from,
                                                      QELNotification* notification);
  /// Hands the command to the cleaner: destroyed at the end of the
  /// transaction. Any thread.
  virtual void RequestDelayedDestruction();
  /// Record controller hook: saves the command's state. The default does
  /// nothing. Main thread only.
  /// @param notification What the state is saved for.
  /// @param marshal The controller's marshal.
  /// @return 0 on success, or -1 (the default gives 0).
  virtual int SaveState(QELNotification* notification, QELMarshal& marshal);
  /// Record controller hook: restores the command's next state. The default
  /// does nothing. Main thread only.
  /// @param notification What the state is restored for (null in a replay
  ///        by QELRecord::ReplayNext).
  /// @param marshal The controller's marshal.
  /// @return 0 on success, or -1 (the default gives 0).
  virtual int RestoreState(QELNotification* notification, QELMarshal& marshal);

 private:
  QELCommand* _parent;
  QELString _name;
};

/// The root of the application's command tree.
class QEL_HOST_API QELCommandSelector : public QELCommand {
 public:
  /// The root, made on first use and kept for the life of the process. Any
  /// thread.
  /// @return The root.
  static QELCommandSelector* GetCommandSelectorInstance();

 private:
  QELCommandSelector();
};

/// Destroys commands when the current transaction ends (the end of a turn of
/// the event loop). Any thread may hand over; destruction runs on the thread
/// that ends the transaction, the main thread.
class QEL_HOST_API QELCleaner {
 public:
  /// Hands a command over, to be destroyed at the end of the transaction.
  /// Any thread.
  /// @param command The command, the cleaner's from then on; null is
  ///        allowed and ignored.
  static void DeleteOnTransactionEnd(QELCommand* command);
  /// Destroys everything handed over so far, including what those
  /// destructors hand over in turn. Main thread only; without a main
  /// application, the thread that owns the external application's loop.
  /// @return How many were destroyed.
  static int EndTransaction();
  /// The commands handed over and not yet destroyed. Any thread.
  /// @return Their count.
  static int PendingCount();
};
