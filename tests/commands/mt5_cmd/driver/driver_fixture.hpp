// Shared set-up of the driver tests: a fresh temporary folder per test, files in it, and the
// driver's commands behind a dispatcher.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "main/commands.hpp"
#include "main/dispatch/dispatcher.hpp"
#include "platform/process.hpp"
#include "support/fake_terminal.hpp"
#include "support/null_event_sink.hpp"
#include "support/proc_file.hpp"
#include "support/run_process.hpp"

namespace quorvex::testing {

// The answer of one command: ok with a value, or the error text.
struct Outcome {
  bool ok = false;
  json value;
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_dir = fresh_temp_dir(std::string("driver-") + info->test_suite_name() + "-" + info->name());
  }
  void TearDown() override {
    end_own_children();
    std::filesystem::remove_all(m_dir);
  }

  // What a test started and left running (a check failed before its own clean-up) is ended with
  // it: a process left behind holds the test's output open, and CTest would wait for it. Only
  // the driver's own live starts are ended, with all they started.
  static void end_own_children() {
    const long self = static_cast<long>(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (proc_parent(std::stol(name)) == self) platform::kill_child(static_cast<std::uint32_t>(std::stoul(name)));
    }
  }

  std::filesystem::path dir() const { return m_dir; }

 public:
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string read(const std::filesystem::path& path) { return read_file_text(path); }

  static std::filesystem::path data_file(const std::string& name) {
    if (const char* d = std::getenv("QUORVEX_TEST_DATA_DIR")) return std::filesystem::path(d) / "driver" / name;
    return std::filesystem::path(QUORVEX_DRIVER_TEST_DATA) / name;
  }

 protected:
  Outcome call(const std::string& name, json args) {
    if (!m_dispatcher) {
      m_dispatcher = std::make_unique<dispatch::Dispatcher>(dispatch::Context{m_sink, m_runtime});
      register_driver_commands(*m_dispatcher);
    }
    auto out = std::make_shared<Outcome>();
    m_dispatcher->invoke({name, std::move(args), nullptr, dispatch::Reply([out](bool ok, const json& v) {
                            out->ok = ok;
                            out->value = v;
                          })});
    return *out;
  }

 private:
  std::filesystem::path m_dir;
  NullSink m_sink;
  TaskRuntime m_runtime;
  std::unique_ptr<dispatch::Dispatcher> m_dispatcher;
};

}  // namespace quorvex::testing
