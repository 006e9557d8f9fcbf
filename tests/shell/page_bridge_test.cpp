/*
 * Follows a message from a page to the script that answers it, using a fake window and a queue
 * that the test empties by hand. PageBridge checks the key and hands the command to the
 * dispatcher; the answer is put on the UI queue and reaches the sending window when ui.drain()
 * runs. Asynchronous commands answer from a worker of the runtime, so those tests call wait_idle()
 * before they drain. ShellEvents sends its events to the windows over the same kind of queue.
 */
#include "shell/page_bridge.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/task_runtime.hpp"
#include "shell/shell_events.hpp"
#include "support_fakes.hpp"

namespace quorvex::shell {
namespace {

using testing::FakeWindow;
using testing::ManualUiQueue;

constexpr const char* page_key = "0123456789abcdefghij";

// Builds a message as the page sends it, with the arguments on the top level beside cmd, callback
// and error. A null with_key leaves the key out altogether, which differs from sending a wrong
// one.
std::string message(std::string_view cmd, int ok, int err, std::string_view args_json = "",
                    const char* with_key = page_key) {
  json m = args_json.empty() ? json::object() : json::parse(args_json);
  m["cmd"] = std::string(cmd);
  m["callback"] = ok;
  m["error"] = err;
  if (with_key) m["__invokeKey"] = with_key;
  return m.dump();
}

class PageBridgeTest : public ::testing::Test {
 protected:
  PageBridgeTest() {
    windows.add(main);
    // Recording the call lets a test tell a command that never ran from one whose answer was lost.
    dispatcher.add("echo", [this](const dispatch::Args& args) -> dispatch::Answer {
      calls.push_back("echo");
      return json(args.required<std::string>("text"));
    });
    dispatcher.add("fail",
                   [](const dispatch::Args&) -> dispatch::Answer { return std::unexpected("写入失败: 磁盘已满"); });
    // Registered with add_async, so it runs on the runtime's worker and its answer starts on
    // another thread.
    dispatcher.add_async("slow", [](const dispatch::Args& args) -> dispatch::Answer {
      return json(args.required<std::int64_t>("n") * 2);
    });
  }

  // The order matters, because members are built from top to bottom: events needs ui and windows,
  // dispatcher needs events and runtime, and bridge uses the three of them through its references
  // and its callback. Destruction runs the other way, so the users go before what they use.
  ManualUiQueue ui;
  WindowList windows;
  FakeWindow main{"main"};
  TaskRuntime runtime;
  ShellEvents events{ui, windows};
  dispatch::Dispatcher dispatcher{{events, runtime}};
  std::vector<std::string> calls;
  PageBridge bridge{page_key, [this](dispatch::CommandRequest r) { dispatcher.invoke(std::move(r)); }, ui, windows};
};

TEST_F(PageBridgeTest, AnswersThroughTheMainThreadToTheSendingWindow) {
  bridge.on_message(main, message("echo", 7, 8, R"({"text":"你好"})"));
  // The command itself has run inside on_message; only the delivery of its answer waits for the
  // queue.
  EXPECT_EQ(calls, std::vector<std::string>{"echo"});
  EXPECT_TRUE(main.scripts.empty()) << "the answer must wait for the main thread's queue";
  ui.drain();
  ASSERT_EQ(main.scripts.size(), 1u);
  EXPECT_NE(main.scripts[0].find(R"(settle(7, "你好"))"), std::string::npos) << main.scripts[0];
}

// Covers a command's own error, an unknown command and a missing argument. Each answer goes to the
// second number of its message, 8, 10 and 12, and carries plain text without an object around it.
TEST_F(PageBridgeTest, ErrorsSettleTheErrorCallbackWithTheBareText) {
  bridge.on_message(main, message("fail", 7, 8));
  bridge.on_message(main, message("nope", 9, 10));
  bridge.on_message(main, message("echo", 11, 12));
  ui.drain();
  ASSERT_EQ(main.scripts.size(), 3u);
  EXPECT_NE(main.scripts[0].find(R"(settle(8, "写入失败: 磁盘已满"))"), std::string::npos) << main.scripts[0];
  EXPECT_NE(main.scripts[1].find(R"(settle(10, "command nope not found"))"), std::string::npos);
  EXPECT_NE(main.scripts[2].find(
                R"(settle(12, "invalid args `text` for command `echo`: command echo missing required key text"))"),
            std::string::npos)
      << main.scripts[2];
}

// The cases are no key, a wrong key of the right length and text that is not JSON. The silence is
// deliberate: no callback number from such a message is used.
TEST_F(PageBridgeTest, MessagesWithoutTheKeyNeverReachTheDispatcher) {
  bridge.on_message(main, message("echo", 1, 2, R"({"text":"a"})", nullptr));
  bridge.on_message(main, message("echo", 1, 2, R"({"text":"a"})", "ABCDEFGHIJKLMNOPQRST"));
  bridge.on_message(main, "{not json");
  ui.drain();
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(main.scripts.empty()) << "a refused message gets no answer";
}

TEST_F(PageBridgeTest, AsyncCommandAnswersFromItsWorkerThroughTheQueue) {
  bridge.on_message(main, message("slow", 3, 4, R"({"n":21})"));
  // Waits until the worker is done, so that the empty script list below shows the answer being
  // held in the queue and not merely a command still running.
  runtime.wait_idle();
  EXPECT_TRUE(main.scripts.empty());
  ui.drain();
  ASSERT_EQ(main.scripts.size(), 1u);
  EXPECT_NE(main.scripts[0].find("settle(3, 42)"), std::string::npos) << main.scripts[0];
  // Windows may be touched only on the main thread, here the one that calls drain().
  EXPECT_EQ(main.script_threads[0], std::this_thread::get_id());
}

TEST_F(PageBridgeTest, AMessageArrivingDuringACommandWaitsForItsEnd) {
  // A command that runs a nested event loop (the folder picker) lets messages in meanwhile.
  dispatcher.add("nested", [this](const dispatch::Args&) -> dispatch::Answer {
    calls.push_back("nested:start");
    // This inner call must return without running echo; the message is kept until the outer
    // command has ended.
    bridge.on_message(main, message("echo", 5, 6, R"({"text":"later"})"));
    calls.push_back("nested:end");
    return json(nullptr);
  });
  bridge.on_message(main, message("nested", 1, 2));
  // Had echo run at once, it would stand between the start and the end of nested. The answers
  // below come in the same order as the commands.
  EXPECT_EQ(calls, (std::vector<std::string>{"nested:start", "nested:end", "echo"}));
  ui.drain();
  ASSERT_EQ(main.scripts.size(), 2u);
  EXPECT_NE(main.scripts[0].find("settle(1, null)"), std::string::npos);
  EXPECT_NE(main.scripts[1].find(R"(settle(5, "later"))"), std::string::npos);
}

TEST_F(PageBridgeTest, AnswerForAClosedWindowIsDropped) {
  bridge.on_message(main, message("echo", 1, 2, R"({"text":"a"})"));
  // The window goes away after the answer was queued but before it is delivered, so delivery has
  // to check that the window is still listed.
  windows.remove(main);
  ui.drain();
  EXPECT_TRUE(main.scripts.empty());
}

TEST(ShellEvents, EventsFromAWorkerReachEveryWindowOnTheMainThread) {
  ManualUiQueue ui;
  WindowList windows;
  FakeWindow a{"main"}, b{"second"};
  windows.add(a);
  windows.add(b);
  ShellEvents events(ui, windows);
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) events.emit("optimization-progress", json{{"iteration", i}});
  });
  // Joining first makes sure that the three events are queued, so the empty list below proves that
  // emit did not touch a window from the worker.
  worker.join();
  EXPECT_TRUE(a.scripts.empty());
  ui.drain();
  for (auto* w : {&a, &b}) {
    ASSERT_EQ(w->scripts.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      // For i = 0 the pieces join to emit("optimization-progress",
      // JSON.parse("{\"iteration\":0}")). Checking by index also proves that the events arrive in
      // the order they were sent.
      EXPECT_NE(w->scripts[i].find(R"(emit("optimization-progress", JSON.parse("{\"iteration\":)" + std::to_string(i) +
                                   R"(}")))"),
                std::string::npos)
          << w->scripts[i];
      EXPECT_EQ(w->script_threads[i], std::this_thread::get_id());
    }
  }
}

}  // namespace
}  // namespace quorvex::shell
