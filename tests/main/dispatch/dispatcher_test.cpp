/*
 * Checks the way of a request through the dispatcher: finding the command by name, limiting the
 * nesting of its arguments, running its body and answering through a Reply. Bodies return a value
 * or an error text, and exceptions they throw must arrive as error texts too. The fixture
 * registers a few small commands and a helper that records what the reply received and how often.
 * Asynchronous commands answer from a task of the runtime, so their test waits for the runtime to
 * be idle before it reads the answer. The last test covers Reply alone.
 */
#include "main/dispatch/dispatcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/null_event_sink.hpp"

namespace quorvex::dispatch {
namespace {

using testing::NullSink;

// What a reply received. A count of 0 means that no answer came, and more than 1 that the request
// was answered twice.
struct Outcome {
  bool ok = false;
  json value;
  int uses = 0;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : m_dispatcher({m_sink, m_runtime}) {
    m_dispatcher.add("local_get_task",
                     [](const Args& a) -> Answer { return json(a.required<std::int64_t>("taskId") * 2); });
    m_dispatcher.add("fails", [](const Args&) -> Answer { return std::unexpected("创建任务失败: disk I/O error"); });
    m_dispatcher.add("throws", [](const Args&) -> Answer { throw std::runtime_error("boom"); });
    m_dispatcher.add("two", [](const Args& a) -> Answer {
      auto first = a.required<std::string>("name");
      auto second = a.required<std::string>("symbol");
      return json(first + second);
    });
  }

  // The reply callback shares ownership of the outcome, so it may outlive this function. The
  // outcome is copied as soon as invoke returns, so this helper suits only commands that answer
  // before then.
  Outcome call(std::string name, json args) {
    auto out = std::make_shared<Outcome>();
    m_dispatcher.invoke({std::move(name), std::move(args), nullptr, Reply([out](bool ok, const json& v) {
                           out->ok = ok;
                           out->value = v;
                           ++out->uses;
                         })});
    return *out;
  }

  // Members are built in this order and destroyed in reverse, so the dispatcher, which is given
  // the sink and the runtime, goes away before them.
  NullSink m_sink;
  TaskRuntime m_runtime;
  Dispatcher m_dispatcher;
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  // Near misses: another case, a trailing space, a missing last letter and an empty name. None may
  // be trimmed or matched loosely, and the message repeats the name as sent.
  for (const char* name : {"Local_get_task", "local_get_task ", "local_get_tas", "", "nope"}) {
    Outcome out = call(name, json::object());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, json(std::string("command ") + name + " not found"));
  }
  Outcome out = call("local_get_task", json::parse(R"({"taskId":5})"));
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.value, json(10));
}

// Both arguments are missing, but the body asks for `name` first and the throw ends it there. The
// order of the reads in a body thus decides which error the caller sees.
TEST_F(DispatcherTest, FirstFailingArgumentInOrderIsReported) {
  Outcome out = call("two", json::object());
  EXPECT_EQ(out.value, json("invalid args `name` for command `two`: command two missing required key name"));
}

// A returned error and the text of a thrown exception reach the caller unchanged, and the
// exception does not leave invoke.
TEST_F(DispatcherTest, BodyErrorsAndExceptionsBecomeTheErrorText) {
  EXPECT_EQ(call("fails", json::object()).value, json("创建任务失败: disk I/O error"));
  Outcome thrown = call("throws", json::object());
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.value, json("boom"));
}

TEST_F(DispatcherTest, DeeplyNestedArgumentsAreRefusedBeforeTheBody) {
  // Puts the given number of nested arrays under a key that the command does not read. With the
  // argument object as level one, 63 arrays reach the limit of 64 and 64 arrays exceed it.
  auto nested = [](std::size_t depth) {
    std::string text = R"({"taskId":5,"extra":)";
    text += std::string(depth, '[') + std::string(depth, ']') + "}";
    return parse_json(text).value();
  };
  // The argument object is the first level.
  Outcome out = call("local_get_task", nested(max_argument_depth - 1));
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.value, json(10));
  // One level too many, and then a depth at which a recursive walk could exhaust the stack. The
  // check covers the unread `extra` too and names it in the message.
  for (std::size_t depth : {max_argument_depth, std::size_t{50'000}}) {
    out = call("local_get_task", nested(depth));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, json("invalid args `extra` for command `local_get_task`: nested deeper than 64 levels"));
    EXPECT_EQ(out.uses, 1);
  }
}

TEST_F(DispatcherTest, DeeplyNestedArraysAsTheWholeArgumentsAreRefused) {
  auto nested = [](std::size_t depth) { return parse_json(std::string(depth, '[') + std::string(depth, ']')).value(); };
  // This command does not look at its arguments, so a refusal for it can only come from the
  // dispatcher's own check before the body.
  m_dispatcher.add("no_args", [](const Args&) -> Answer { return json(true); });
  // The same 64 levels as an argument object and its values.
  Outcome out = call("local_get_task", nested(max_argument_depth));
  // At exactly 64 levels the depth check lets the array through and the body runs. It then fails
  // for another reason, because an array has no key `taskId`.
  EXPECT_EQ(out.value, json("invalid args `taskId` for command `local_get_task`: command local_get_task missing "
                            "required key taskId"));
  for (const char* command : {"local_get_task", "no_args"}) {
    for (std::size_t depth : {max_argument_depth + 1, std::size_t{50'000}}) {
      out = call(command, nested(depth));
      EXPECT_FALSE(out.ok);
      // The arguments are an array here, so there is no key to blame and the message names only
      // the command.
      EXPECT_EQ(out.value, json(fmt::format("invalid args for command `{}`: nested deeper than 64 levels", command)));
      EXPECT_EQ(out.uses, 1);
    }
  }
}

TEST_F(DispatcherTest, TextAnswersReachBothKindsOfSink) {
  // The body returns finished JSON text. A reply that takes json must receive it parsed, and one
  // made by with_text must receive it as written.
  m_dispatcher.add("text", [](const Args&) -> Answer { return JsonText{R"([{"a":1.5,"b":null}])"}; });
  Outcome out = call("text", json::object());
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.value, json::parse(R"([{"a":1.5,"b":null}])"));
  std::string text;
  bool ok = false;
  m_dispatcher.invoke({"text", json::object(), nullptr, Reply::with_text([&](bool success, std::string_view value) {
                         ok = success;
                         text = value;
                       })});
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, R"([{"a":1.5,"b":null}])");
  m_dispatcher.invoke({"fails", json::object(), nullptr, Reply::with_text([&](bool success, std::string_view value) {
                         ok = success;
                         text = value;
                       })});
  EXPECT_FALSE(ok);
  // Errors are JSON for a text reply as well: the message arrives as a quoted string, so the
  // receiver can parse either outcome.
  EXPECT_EQ(text, R"("创建任务失败: disk I/O error")");
}

// Covers an argument that fails to decode, an unknown command and a success, which end the request
// at different points.
TEST_F(DispatcherTest, EveryRequestIsAnsweredOnce) {
  EXPECT_EQ(call("local_get_task", json::object()).uses, 1);
  EXPECT_EQ(call("missing", json::object()).uses, 1);
  EXPECT_EQ(call("local_get_task", json::parse(R"({"taskId":1})")).uses, 1);
}

TEST_F(DispatcherTest, AsyncCommandReturnsAtOnceAndAnswersFromItsTask) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::thread::id body_thread;
  // The body captures locals of this test by reference, so the run has to finish before they go
  // out of scope. It blocks until released, which holds the answer back while the test checks that
  // none has come.
  m_dispatcher.add_async("run", [&](const Args& a) -> Answer {
    a.required<std::int64_t>("taskId");
    std::unique_lock lock(mutex);
    body_thread = std::this_thread::get_id();
    // The predicate also covers a release that happens before the task gets here, when the
    // notification would otherwise be missed.
    cv.wait(lock, [&] { return release; });
    return json("done");
  });
  std::atomic<int> answers = 0;
  json answer;
  // Were the body run inside invoke, this call would wait for a release that only comes further
  // down.
  m_dispatcher.invoke({"run", json::parse(R"({"taskId":1})"), nullptr, Reply([&](bool, const json& v) {
                         answer = v;
                         ++answers;
                       })});
  EXPECT_EQ(answers.load(), 0);  // invoke returned before the run ended
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  // Must come after the release, or the task could not end. Once the runtime is idle, answer and
  // body_thread can be read without a lock.
  m_runtime.wait_idle();
  EXPECT_EQ(answers.load(), 1);
  EXPECT_EQ(answer, json("done"));
  EXPECT_NE(body_thread, std::this_thread::get_id());

  // A decoding failure of an async command also arrives from its task.
  Outcome out;
  m_dispatcher.invoke({"run", json::object(), nullptr, Reply([&](bool ok, const json& v) {
                         out.ok = ok;
                         out.value = v;
                       })});
  m_runtime.wait_idle();
  EXPECT_EQ(out.value, json("invalid args `taskId` for command `run`: command run missing required key taskId"));
}

}  // namespace
}  // namespace quorvex::dispatch

namespace quorvex::dispatch {
namespace {

// Copies share one state in which the first answer wins. Here 1 is delivered, and the later reject
// through the other copy and the second resolve are both dropped without an error.
TEST(Reply, CopiesShareOneAnswer) {
  int uses = 0;
  json last;
  Reply first([&](bool, const json& v) {
    ++uses;
    last = v;
  });
  Reply second = first;
  second.resolve(json(1));
  first.reject("late");
  second.resolve(json(2));
  EXPECT_EQ(uses, 1);
  EXPECT_EQ(last, json(1));
}

}  // namespace
}  // namespace quorvex::dispatch
