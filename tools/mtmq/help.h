// The help text of mtmq and of each of its commands.
#pragma once

extern const char kMainHelp[];     // mtmq --help, and what a call without a command prints
extern const char kRunHelp[];      // mtmq run --help
extern const char kReplayHelp[];   // mtmq replay --help
extern const char kJournalHelp[];  // mtmq journal --help
extern const char kTraceHelp[];    // mtmq trace --help
