// What the two record command suites share: a record controller that notes
// each save, the check of a save that a record command made, and children
// that run with a controller installed or outside a capture run.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "QELCommand.h"
#include "QELRecord.h"
#include "RecordTestSupport.h"

namespace qelrec {

// A record controller that notes what each save hands it. A forwarding one
// then does what the controller does; one that does not forward is how a
// replay run gets hold of a record command that the library hands out only
// with a save.
class WatchingRecord : public QELRecord {
 public:
  struct Save {
    QELCommand* command;
    std::string commandName;
    QELCommand* father;
    std::string commandClass;
    int notificationValue;
    std::string notificationClass;
    int result;
  };

  explicit WatchingRecord(Mode mode, bool forward = true) : QELRecord(mode), _forward(forward) {}

  int SaveState(QELCommand* command, QELNotification* notification) override {
    Save save{command,
              command->GetName(),
              command->GetFather(),
              command->IsA(),
              notification ? notification->Value() : -1,
              notification ? notification->IsA() : "(none)",
              0};
    if (_forward) {
      save.result = QELRecord::SaveState(command, notification);
    } else if (notification) {
      notification->Release();
    }
    saves.push_back(save);
    return save.result;
  }

  std::vector<Save> saves;

 private:
  bool _forward;
};

// A save handed over by the record command named `name`: a command under
// the command selector, with a plain notification of value 0.
inline void ExpectRecordCommandSave(const WatchingRecord::Save& save, const char* name) {
  EXPECT_EQ(save.commandName, name);
  EXPECT_EQ(save.father, QELCommandSelector::GetCommandSelectorInstance());
  EXPECT_EQ(save.notificationValue, 0);
  EXPECT_EQ(save.notificationClass, "QELNotification");
}

// Runs `body` in a child without record settings, with a controller of
// `mode`, installed when `install`.
inline ChildOutcome RunUnderController(QELRecord::Mode mode, bool install,
                                       const std::function<void(QELRecord&)>& body) {
  TempDir dir;
  return RunChild(dir, {}, [&] {
    QELRecord record(mode);
    if (install) QELRecord::Install(&record);
    body(record);
  });
}

// Outside a capture run the entry points save nothing, with or without a
// (replay) controller.
struct OutsideCaptureCase {
  const char* name;
  bool controller;
};

inline constexpr OutsideCaptureCase kOutsideCaptureCases[] = {{"NoController", false},
                                                              {"ReplayController", true}};

// Runs `body` in a child given a capture directory and `gate`, under a
// forwarding replay controller when the case installs one: the controller
// sees no save, nothing comes on standard error and no journal is made.
inline void ExpectNothingSavedOutsideCapture(const OutsideCaptureCase& c, const Settings& gate,
                                             const char* journal,
                                             const std::function<void()>& body) {
  TempDir dir;
  const std::string capture = dir.Sub("capture");
  Settings settings{{"QELRECORDCAPTURE", capture}};
  settings.insert(settings.end(), gate.begin(), gate.end());
  const ChildOutcome outcome = RunChild(dir, settings, [&] {
    WatchingRecord replay(QELRecord::Replay);
    if (c.controller) QELRecord::Install(&replay);
    body();
    EXPECT_TRUE(replay.saves.empty());
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(Exists(capture + "/" + journal));
}

}  // namespace qelrec
