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

#include "QELThrMessage.h"
#include "trace_json.h"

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

// The file's root, and its array of events.
inline void ParseTrace(const std::string& path, JsonValue* root, const JsonValue** events) {
  std::string error;
  ASSERT_TRUE(JsonReader(Slurp(path)).Parse(root, &error)) << error;
  *events = root->Get("traceEvents");
  ASSERT_TRUE(*events && (*events)->kind == JsonValue::kArray);
}

struct Flows {
  std::map<std::uint64_t, long> startedOn, endedOn;  // by flow id: the thread
  std::map<std::uint64_t, int> ends;                 // by flow id
  std::map<std::string, int> endsAt;                 // by what ended them
  std::uint64_t dropped = 0;
};

inline void ReadFlows(const std::string& path, Flows* out) {
  JsonValue root;
  const JsonValue* events = nullptr;
  ASSERT_NO_FATAL_FAILURE(ParseTrace(path, &root, &events));
  for (const JsonValue& e : events->items) {
    const long tid = static_cast<long>(e.Integer("tid"));
    if (e.String("ph") == "s") out->startedOn[e.Integer("id")] = tid;
    if (e.String("ph") == "f") {
      out->endedOn[e.Integer("id")] = tid;
      ++out->ends[e.Integer("id")];
      const JsonValue* args = e.Get("args");
      if (args) ++out->endsAt[args->String("at")];
    }
  }
  const JsonValue* other = root.Get("otherData");
  ASSERT_NE(other, nullptr);
  out->dropped = other->Integer("dropped_events");
}

}  // namespace tracetest
