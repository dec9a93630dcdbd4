// What the trace's tests and its stress tests share: the fixture that
// names the trace's file, the bound a test sets, and the file read back.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "QELThrMessage.h"

namespace tracetest {

class TraceTest : public testing::Test {
 protected:
  void SetUp() override {
    _path = (std::filesystem::temp_directory_path() /
             ("qel-trace-test-" + std::to_string(::getpid()) + ".json"))
                .string();
  }
  void TearDown() override { std::remove(_path.c_str()); }

  std::string _path;
};

// QEL_TRACE_MB for the traces started while it lives.
class ScopedTraceBound {
 public:
  explicit ScopedTraceBound(const char* mib) { ::setenv("QEL_TRACE_MB", mib, 1); }
  ScopedTraceBound(const ScopedTraceBound&) = delete;
  ScopedTraceBound& operator=(const ScopedTraceBound&) = delete;
  ~ScopedTraceBound() { ::unsetenv("QEL_TRACE_MB"); }
};

class Ping : public QELThrMessage {
 public:
  const char* GetClassName() const override { return "TracePing"; }
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file's root, which holds an array of events and an object of other data.
inline void ParseTrace(const std::string& path, nlohmann::json* root) {
  *root = nlohmann::json::parse(Slurp(path), nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(root->is_discarded()) << path << " is not JSON";
  ASSERT_TRUE(root->contains("traceEvents") && (*root)["traceEvents"].is_array());
  ASSERT_TRUE(root->contains("otherData") && (*root)["otherData"].is_object());
}

struct Flows {
  std::map<std::uint64_t, long> startedOn, endedOn;  // by flow id: the thread
  std::map<std::uint64_t, int> ends;                 // by flow id
  std::map<std::string, int> endsAt;                 // by what ended them
  std::uint64_t dropped = 0;
};

inline void ReadFlows(const std::string& path, Flows* out) {
  nlohmann::json root;
  ASSERT_NO_FATAL_FAILURE(ParseTrace(path, &root));
  for (const nlohmann::json& e : root["traceEvents"]) {
    const long tid = e.value("tid", 0L);
    const std::uint64_t id = e.value("id", std::uint64_t{0});
    if (e.value("ph", "") == "s") out->startedOn[id] = tid;
    if (e.value("ph", "") == "f") {
      out->endedOn[id] = tid;
      ++out->ends[id];
      if (e.contains("args")) ++out->endsAt[e["args"].value("at", "")];
    }
  }
  out->dropped = root["otherData"].value("dropped_events", std::uint64_t{0});
}

}  // namespace tracetest
