// The options of mtmq's commands, read with getopt_long.
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>

#include "session.h"

namespace {

// The `val` that getopt_long gives for the option at index i is kDefBase + i:
// above every letter, so that it tells which option was found.
constexpr int kDefBase = 256;
constexpr int kHelp = kDefBase - 1;

// The index in `defs` of the option that getopt_long named `code`.
std::size_t DefOf(const std::vector<OptionDef>& defs, int code) {
  if (code >= kDefBase) return static_cast<std::size_t>(code - kDefBase);
  std::size_t i = 0;
  while (defs[i].letter != code) ++i;
  return i;
}

// The digits of a count written with commas between groups of three, or
// without; false for any other text.
bool CountDigits(const std::string& text, std::string& digits) {
  const bool grouped = text.find(',') != std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Grouped, every fourth character from the end is a comma, and only those.
    if (grouped && (text.size() - i) % 4 == 0) {
      if (text[i] != ',' || i == 0) return false;
    } else if (text[i] < '0' || text[i] > '9') {
      return false;
    } else {
      digits += text[i];
    }
  }
  return !digits.empty();
}

}  // namespace

CommandLine ReadCommandLine(const std::string& command, const Args& args,
                            const std::vector<OptionDef>& defs) {
  CommandLine line;
  const std::string seeHelp = " (see mtmq " + command + " --help)";
  std::vector<option> table;
  // A leading ':' tells a missing value apart from an unknown option.
  std::string letters = ":h";
  for (std::size_t i = 0; i < defs.size(); ++i) {
    table.push_back({defs[i].name, defs[i].value ? required_argument : no_argument, nullptr,
                     kDefBase + static_cast<int>(i)});
    if (defs[i].letter != 0) letters += std::string(1, defs[i].letter) + (defs[i].value ? ":" : "");
  }
  table.push_back({"help", no_argument, nullptr, kHelp});
  table.push_back({nullptr, 0, nullptr, 0});

  // getopt_long permutes the words it is given: they are copies.
  std::vector<std::string> words = {"mtmq " + command};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // 0 starts getopt_long afresh; its own messages are replaced by ours.
  optind = 0;
  opterr = 0;
  for (int found = 0; (found = getopt_long(static_cast<int>(words.size()), argv.data(),
                                           letters.c_str(), table.data(), nullptr)) != -1;) {
    if (found == 'h' || found == kHelp) {
      line.help = true;
    } else if (found == ':') {
      line.error = command + ": --" + defs[DefOf(defs, optopt)].name + " needs a value" + seeHelp;
      return line;
    } else if (found == '?' && (optopt >= kDefBase || optopt == kHelp)) {
      // A long option given a value with '=' that it does not take.
      const std::string name = optopt == kHelp ? "help" : defs[DefOf(defs, optopt)].name;
      line.error = command + ": --" + name + " takes no value" + seeHelp;
      return line;
    } else if (found == '?') {
      // An unknown long option leaves optopt 0; an unknown letter is in it.
      const std::string word = optopt == 0 ? std::string(argv[static_cast<std::size_t>(optind) - 1])
                                           : "-" + std::string(1, static_cast<char>(optopt));
      line.error = command + ": unknown option '" + word + "'" + seeHelp;
      return line;
    } else {
      const OptionDef& def = defs[DefOf(defs, found)];
      line.options.emplace_back(def.name, def.value ? optarg : "");
    }
  }
  // The operands, in their order, after the options that getopt_long moved ahead of them.
  line.operands.assign(argv.begin() + optind, argv.end() - 1);
  return line;
}

std::string ParseCount(const std::string& option, const std::string& text, long low, long high,
                       long& value) {
  std::string digits;
  errno = 0;
  const long v = CountDigits(text, digits) ? std::strtol(digits.c_str(), nullptr, 10) : low - 1;
  if (errno != 0 || v < low || v > high)
    return option + " must be " + Count(low) + ".." + Count(high) + ", got " + text;
  value = v;
  return {};
}
