/*
 * Sends named commands through dispatch_command against small scripted tables and checks the
 * answer that reaches the resolver. A call passes the name lookup, then the decoding of its
 * arguments, then, for a row with a gate, the in-process operation gate and the user lock shared
 * between processes; after that the bound work runs. Rejections come back either as plain text
 * (unknown name, bad arguments) or as a contract object with code, stage and technical detail.
 * Tests that need a busy gate park one call inside its work with a mutex and condition variable,
 * and must let it finish before their locals go out of scope. The last tests cover the rules for
 * adding rows, integer limits and overlap under many threads.
 */
#include "shell/dispatch.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/app_paths.h"
#include "ipc/failure_texts.h"
#include "setup/user_lock.h"
#include "shell/failure_texts.h"
#include "shell/rows/rows.h"
#include "support/held_lock.h"
#include "support/recording_app.h"
#include "support/temp_home.h"

namespace helmwise {
namespace {
using json::Value;

// When ok is false the payload is the rejection: a bare string for lookup and argument errors, or
// an object with "code", "stage" and "technical" for failures of the work and refusals by the
// gate.
struct Answer {
  bool ok;
  Value payload;
};

// A dispatcher over a small scripted table: the behaviour of the rows is the
// dispatcher's, only the work is scripted.
class Dispatcher {
 public:
  // env keeps pointers to the members beside it, so a Dispatcher must stay where it was built and
  // outlive the calls made on it. No clock is set here; a test that wants its own puts it into env
  // before calling.
  Dispatcher() {
    env.table = &table;
    env.app = &app;
    env.states = &states;
    env.gate = &gate;
    env.pool = &pool;
  }

  // Turns the callback style of the dispatcher into a future. The promise sits in a shared_ptr
  // because the callback may run on a pool thread after this function has returned.
  std::future<Answer> call(const std::string& name, Value args = Value::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    ipc::Invocation inv;
    inv.name = name;
    inv.args = std::move(args);
    // A promise takes one value, so a second run of this callback would throw std::future_error.
    inv.resolver = std::make_shared<ipc::Resolver>([promise](bool ok, Value payload) {
      promise->set_value({ok, std::move(payload)});
    });
    // Copied before inv is moved away, because the branch below still has to answer.
    auto resolver = inv.resolver;
    // A false return means the name has no row and the answer is left to the caller. Without this
    // rejection the promise would get no value and the caller's get() no answer.
    if (!dispatch_command(env, std::move(inv))) {
      resolver->reject(Value(command_not_found_text(name)));
    }
    return future;
  }

  // Gated calls take the user lock: in a home of the test's own, never the
  // real user's.
  test::TempHome home;
  // Members are destroyed in reverse order, so env and the pool go before the gate, the states,
  // the app and the table that env points to.
  CommandTable table;
  test::RecordingApp app;
  ipc::StateRegistry states;
  ipc::OperationGate gate;
  ipc::BlockingPool pool{16};
  CommandEnvironment env;
};

TEST(Dispatch, OutcomesOfTheWork) {
  struct Case {
    const char* label;
    CommandWork work;
    bool ok;
    const char* code;    // expected contract code when rejected
    std::string detail;  // expected technical detail (prefix) when rejected
  } cases[] = {
      {"succeeds",
       [](CommandContext&) -> Result<Value> {
         return Value{{"done", true}};
       },
       true, "", ""},
      {"fails", [](CommandContext&) -> Result<Value> { return failure("Permission denied"); },
       false, "CONFIG_PERMISSION_DENIED", "Permission denied"},
      {"throws",
       [](CommandContext&) -> Result<Value> { throw std::runtime_error("index out of range"); },
       false, "INTERNAL_TASK_FAILED",
       kRestoreTaskFailed + std::string(kTaskPanicked) + ": index out of range"},
  };
  // A fresh dispatcher for each case, since all three register their row under the same name.
  for (const auto& c : cases) {
    Dispatcher d;
    // The refusal stage differs from the stage on purpose: a failure of work that was admitted
    // must report "restore_codex_config", not "rollback".
    d.table.add({.name = "restore_codex_config",
                 .gate = "restore_codex_config",
                 .refusal_stage = "rollback",
                 .stage = "restore_codex_config",
                 .task_failure_text = kRestoreTaskFailed,
                 .bind = bind_no_args(c.work)});
    Answer a = d.call("restore_codex_config").get();
    EXPECT_EQ(a.ok, c.ok) << c.label;
    if (!c.ok) {
      EXPECT_EQ(a.payload["stage"], "restore_codex_config") << c.label;
      EXPECT_EQ(a.payload["code"], c.code) << c.label;
      // rfind(prefix, 0) == 0 is a starts-with test. A returned failure keeps its text without a
      // prefix ("Permission denied"), while an exception's what() comes after the row's
      // task_failure_text and kTaskPanicked.
      EXPECT_EQ(a.payload["technical"]["detail"].get<std::string>().rfind(c.detail, 0), 0u)
          << a.payload.dump();
    } else {
      // The extra parentheses keep the macro from splitting its arguments at the comma inside the
      // braces.
      EXPECT_EQ(a.payload, (Value{{"done", true}}));
    }
    // The gate is free when the answer arrives.
    EXPECT_EQ(d.gate.active_name(), std::nullopt) << c.label;
  }
}

TEST(Dispatch, RefusalsAndArgumentsComeBeforeTheGate) {
  Dispatcher d;
  // The work below captures these by reference, and they are destroyed before d. The running.get()
  // near the end makes sure the work has returned by then.
  std::mutex m;
  std::condition_variable cv;
  bool started = false, finish = false;
  d.table.add({.name = "apply_appearance",
               .gate = "appearance_apply",
               .stage = "appearance_apply",
               .task_failure_text = kAppearanceApplyTaskFailed,
               .bind = bind_no_args([&](CommandContext&) -> Result<Value> {
                 // Waiting releases the mutex, so the test can take it to look at started and to
                 // set finish while this call goes on holding the gate.
                 std::unique_lock lock(m);
                 started = true;
                 cv.notify_all();
                 cv.wait(lock, [&] { return finish; });
                 return Value(nullptr);
               })});
  // The refusal carries the row's stage when the row names no other.
  d.table.add(
      {.name = "start_setup",
       .gate = "configure_codex",
       .stage = "setup",
       .task_failure_text = kSetupTaskFailed,
       .bind = bind_no_args([](CommandContext&) -> Result<Value> { return Value(nullptr); })});
  d.table.add({.name = "run_repair",
               .gate = "repair_execute",
               .stage = "repair_execute",
               .bind = bind_record_arg<RepairRunRequest>(
                   "request", [](RepairRunRequest, CommandContext&) { return Value(nullptr); })});
  d.table.add({.name = "get_repair_plan",
               .stage = "repair_plan",
               .bind = bind_record_arg<RepairPlanRequest>(
                   "request", [](RepairPlanRequest, CommandContext&) { return Value(nullptr); })});

  // The test must see started before it sends the next call; otherwise start_setup could reach the
  // gate first and be admitted.
  auto running = d.call("apply_appearance");
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started; });
  }
  Answer busy = d.call("start_setup").get();
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.payload["code"], "OPERATION_BUSY");
  EXPECT_EQ(busy.payload["stage"], "setup");
  // The detail names the gate of the running operation, "appearance_apply", not its command name
  // "apply_appearance" or the gate of the refused call.
  EXPECT_EQ(busy.payload["technical"]["detail"], kOperationBusy + std::string("appearance_apply"));

  // Undecodable arguments are refused with the plain text, not the gate's.
  Answer bad = d.call("run_repair", Value{{"request", 5}}).get();
  // run_repair has a gate and the gate is still taken here, so getting the argument text instead
  // of OPERATION_BUSY proves that decoding comes first.
  EXPECT_EQ(bad.payload,
            "invalid args `request` for command `run_repair`: invalid type: integer "
            "`5`, expected struct RepairRunRequest");
  Answer missing = d.call("get_repair_plan").get();
  EXPECT_EQ(missing.payload, "command get_repair_plan missing required key request");
  // Names are matched with their case: "start_setup" is in the table, "Start_setup" is not.
  EXPECT_EQ(d.call("Start_setup").get().payload, "command Start_setup not found");
  // A page command whose work has not landed is refused like an unknown one.
  EXPECT_EQ(d.call("get_system_status").get().payload, "command get_system_status not found");

  {
    // Set under the mutex so that the change cannot fall between the worker's check of finish and
    // its going to sleep, which would lose the wakeup.
    std::lock_guard lock(m);
    finish = true;
  }
  cv.notify_all();
  EXPECT_TRUE(running.get().ok);
  EXPECT_TRUE(d.call("start_setup").get().ok);  // admitted at once afterwards
}

// A contract of the work's own reaches the page as it is, past the row's
// failure_answer; the failures the dispatcher words itself reach
// failure_answer with where they came from.
TEST(Dispatch, OwnContractsAndTheOriginsOfOtherFailures) {
  Dispatcher d;
  // Filled by failure_answer without a lock. That holds because the test waits for each failing
  // call's answer before it sends the next, and the held call succeeds and so adds nothing.
  std::vector<std::pair<FailureOrigin, std::string>> seen;
  std::mutex m;
  std::condition_variable cv;
  bool started = false, finish = false;
  d.table.add({.name = "export_diagnostics",
               .gate = "x",
               .refusal_stage = "busy_stage",
               .stage = "diagnostics_export",
               .task_failure_text = "任务失败: ",
               .bind = bind_text_arg("how",
                                     [&](std::string how, CommandContext&) -> CommandResult {
                                       // The argument picks the outcome, so one row can show a
                                       // contract of its own, a held gate, an exception and a
                                       // plain failure.
                                       if (how == "own") {
                                         return to_contract_error("preflight", "无法确定下载目录");
                                       }
                                       if (how == "hold") {
                                         std::unique_lock lock(m);
                                         started = true;
                                         cv.notify_all();
                                         cv.wait(lock, [&] { return finish; });
                                         return Value(nullptr);
                                       }
                                       if (how == "throw") throw std::runtime_error("boom");
                                       return failure("Permission denied");
                                     }),
               .failure_answer = [&](FailureOrigin origin, std::string_view stage,
                                     std::string text) -> std::pair<bool, Value> {
                 // Records origin, stage and text, then answers with a fixed string, which shows
                 // that the row's answer replaces the usual contract object.
                 seen.emplace_back(origin, std::string(stage) + " " + text);
                 return {false, Value("answered by the row")};
               }});

  Answer own = d.call("export_diagnostics", Value{{"how", "own"}}).get();
  EXPECT_FALSE(own.ok);
  EXPECT_EQ(own.payload["stage"], "preflight");
  EXPECT_EQ(own.payload["technical"]["detail"], "无法确定下载目录");
  EXPECT_EQ(d.gate.active_name(), std::nullopt);
  EXPECT_TRUE(seen.empty());

  EXPECT_EQ(d.call("export_diagnostics", Value{{"how", "fail"}}).get().payload,
            "answered by the row");
  EXPECT_EQ(d.call("export_diagnostics", Value{{"how", "throw"}}).get().payload,
            "answered by the row");
  auto running = d.call("export_diagnostics", Value{{"how", "hold"}});
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started; });
  }
  // The same argument as the first failing call, but now the gate is held: the work does not run
  // and the origin is the gate.
  EXPECT_EQ(d.call("export_diagnostics", Value{{"how", "fail"}}).get().payload,
            "answered by the row");
  {
    std::lock_guard lock(m);
    finish = true;
  }
  cv.notify_all();
  EXPECT_TRUE(running.get().ok);

  // In call order. Failures of the work come with the row's stage, the refusal with its
  // refusal_stage. The "own" and "hold" calls leave no entry.
  const std::vector<std::pair<FailureOrigin, std::string>> expected = {
      {FailureOrigin::work, "diagnostics_export Permission denied"},
      {FailureOrigin::work,
       std::string("diagnostics_export 任务失败: ") + kTaskPanicked + ": boom"},
      {FailureOrigin::gate, std::string("busy_stage ") + kOperationBusy + "x"},
  };
  EXPECT_EQ(seen, expected);
}

// Steady time that moves only when slept on, so the ten seconds a gated call
// waits for another process pass at once.
class DispatchStepClock final : public os::Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return {}; }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(slept_.load()));
  }
  // The clock interface makes this const, hence the mutable counter. It is atomic because a pool
  // thread may sleep on it while the test thread reads it.
  void sleep_for(std::chrono::nanoseconds d) const override { slept_ += d.count(); }
  std::chrono::nanoseconds slept() const { return std::chrono::nanoseconds(slept_.load()); }
  void reset() { slept_ = 0; }

 private:
  mutable std::atomic<long long> slept_{0};
};

// While another of the user's processes runs an operation, a gated call
// waits its ten seconds and is refused as busy under its refusal stage,
// having run nothing and leaving the gate free; a call that runs on the
// caller's thread is refused without a wait; ungated calls run at once.
// Once the other process is done, the gated call runs.
TEST(Dispatch, AnOperationOfAnotherProcessMakesGatedCallsWaitThenBusy) {
  Dispatcher d;
  DispatchStepClock clock;
  // Must be set before the first gated call, or that call would wait in real time.
  d.env.clock = &clock;
  std::atomic<int> ran{0};
  auto work = [&](CommandContext&) -> Result<Value> {
    ++ran;
    return Value("done");
  };
  d.table.add({.name = "restore_codex_config",
               .gate = "restore_codex_config",
               .refusal_stage = "rollback",
               .stage = "restore_codex_config",
               .bind = bind_no_args(work)});
  d.table.add({.name = "complete_helmwise_uninstall_handoff",
               .gate = "helmwise_uninstall",
               .stage = "lifecycle_action",
               .runs_inline = true,
               .bind = bind_no_args(work)});
  d.table.add(
      {.name = "get_lifecycle_status", .stage = "lifecycle_status", .bind = bind_no_args(work)});

  // The folder has to exist before the lock file in it can be held. It is resolved after the
  // Dispatcher has set up its temporary home.
  auto folder = os::make_private_folder(*resolve_lock_folder());
  ASSERT_TRUE(folder.ok()) << folder.error();
  test::LockHeldElsewhere other(folder->path() / kUserLockFile);
  ASSERT_TRUE(other.held());

  Answer busy = d.call("restore_codex_config").get();
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.payload["code"], "OPERATION_BUSY");
  EXPECT_EQ(busy.payload["stage"], "rollback");
  EXPECT_EQ(busy.payload["technical"]["detail"], kUserLockBusy);
  // Equality, not a lower bound: the waits must add up to the limit without going past it.
  EXPECT_EQ(clock.slept(), kUserLockWait);
  EXPECT_EQ(d.gate.active_name(), std::nullopt);

  // Clears the wait of the first call, so the zero below speaks for the inline call alone.
  clock.reset();
  Answer inline_busy = d.call("complete_helmwise_uninstall_handoff").get();
  EXPECT_EQ(inline_busy.payload["code"], "OPERATION_BUSY");
  EXPECT_EQ(clock.slept(), std::chrono::nanoseconds(0));
  EXPECT_EQ(ran.load(), 0);

  EXPECT_TRUE(d.call("get_lifecycle_status").get().ok);
  EXPECT_EQ(ran.load(), 1);

  other.release();
  EXPECT_TRUE(d.call("restore_codex_config").get().ok);
  EXPECT_TRUE(d.call("complete_helmwise_uninstall_handoff").get().ok);
  // One run of the status command while the lock was held, then one of each gated command after
  // its release.
  EXPECT_EQ(ran.load(), 3);
}

// The table is fixed when the program is built: a row that could never be
// reached as written is refused there.
TEST(CommandTable, RefusesRowsThatCannotBeAsWritten) {
  CommandTable table;
  auto work = bind_no_args([](CommandContext&) { return Value(nullptr); });
  EXPECT_THROW(table.add({.name = "get_system_status",
                          .refusal_stage = "system_status",
                          .stage = "system_status",
                          .bind = work}),
               std::logic_error)
      << "only a gate refuses";
  // Apart from its name this row has the same shape as the get_system_status row that
  // ManyThreadsNeverOverlapGatedWork adds without trouble, so it is the name that is refused.
  EXPECT_THROW(table.add({.name = "get_status", .stage = "status", .bind = work}),
               std::logic_error);
  // A refused row must leave nothing behind in the table.
  EXPECT_EQ(table.find("get_system_status"), nullptr);

  table.add({.name = "restart_chatgpt",
             .gate = "restart_chatgpt",
             .refusal_stage = "launch_chatgpt",
             .stage = "restart_chatgpt",
             .bind = work});
  EXPECT_NE(table.find("restart_chatgpt"), nullptr);
  // The program's real table has to pass the same checks as the rows above.
  EXPECT_NO_THROW(build_command_table());
}

TEST(Dispatch, TextAndIntegerArguments) {
  Dispatcher d;
  d.table.add(
      {.name = "apply_appearance",
       .stage = "appearance_apply",
       .bind = bind_text_arg("theme", [](std::string t, CommandContext&) { return Value(t); })});
  // A plain int is enough: calls are made one at a time, and get() orders the work's increment
  // before the test's read.
  int payments = 0;
  d.table.add({.name = "platform_create_payment",
               .stage = "platform_payment",
               .bind = bind_integer_arg("amountCents", [&](int64_t n, CommandContext&) {
                 ++payments;
                 return Value(n);
               })});
  // Keys the row does not ask for, such as "extra", are ignored.
  EXPECT_EQ(d.call("apply_appearance", Value{{"theme", "focus"}, {"extra", 1}}).get().payload,
            "focus");
  EXPECT_EQ(d.call("apply_appearance", Value{{"theme", 1}}).get().payload,
            "invalid args `theme` for command `apply_appearance`: invalid type: integer `1`, "
            "expected a string");
  // The binder checks the type and not the sign, so -5 reaches the work.
  EXPECT_EQ(d.call("platform_create_payment", Value{{"amountCents", -5}}).get().payload, -5);
  EXPECT_EQ(d.call("platform_create_payment", Value{{"amountCents", 1.5}}).get().payload,
            "invalid args `amountCents` for command `platform_create_payment`: invalid type: "
            "floating point `1.5`, expected i64");
  EXPECT_EQ(payments, 1);
  // Above the signed range the reader's unsigned integer is refused before
  // the work, not wrapped into a negative amount.
  EXPECT_EQ(d.call("platform_create_payment", Value{{"amountCents", INT64_MAX}}).get().payload,
            INT64_MAX);
  // The first value is 2^63, one above INT64_MAX, and the second is 2^64 - 1. Cast to int64_t they
  // would become INT64_MIN and -1.
  for (std::uint64_t n : {9223372036854775808ULL, 18446744073709551615ULL}) {
    EXPECT_EQ(d.call("platform_create_payment", Value{{"amountCents", n}}).get().payload,
              "invalid args `amountCents` for command `platform_create_payment`: invalid value: "
              "integer `" +
                  std::to_string(n) + "`, expected i64");
  }
  // The work ran for -5 and INT64_MAX; 1.5 and both oversized integers were stopped before it.
  EXPECT_EQ(payments, 2);
}

TEST(Dispatch, ManyThreadsNeverOverlapGatedWork) {
  Dispatcher d;
  std::atomic<int> inside{0}, max_inside{0}, gated_done{0};
  d.table.add({.name = "start_setup",
               .gate = "configure_codex",
               .stage = "setup",
               .task_failure_text = kSetupTaskFailed,
               .bind = bind_no_args([&](CommandContext&) -> Result<Value> {
                 // Counts how many threads are in the work at this moment, this one included.
                 int now = ++inside;
                 int seen = max_inside.load();
                 // Raises max_inside to now unless it is already that high. A failed exchange
                 // reloads seen, so the loop ends once another thread has stored an equal or
                 // larger value.
                 while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
                 }
                 // Keeps the work open long enough for an overlap to show if the gate let two
                 // calls in.
                 std::this_thread::sleep_for(std::chrono::microseconds(200));
                 --inside;
                 ++gated_done;
                 return Value(nullptr);
               })});
  d.table.add({.name = "get_system_status",
               .stage = "status",
               .bind = bind_no_args([](CommandContext&) -> Result<Value> { return Value(1); })});

  constexpr int kThreads = 8, kCalls = 400;
  std::atomic<int> answered{0}, busy{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Threads alternate between the two commands, and neighbouring threads start on different
        // ones. Over an even number of calls each thread sends 200 gated and 200 ungated.
        Answer a = d.call((i + t) % 2 ? "start_setup" : "get_system_status").get();
        ++answered;
        if (!a.ok && a.payload["code"] == "OPERATION_BUSY") ++busy;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered, kThreads * kCalls);
  EXPECT_EQ(max_inside, 1);
  // 8 * 400 / 2 = 1600 gated calls, each of which either ran or was refused as busy; a call lost
  // or refused for another reason would break the sum.
  EXPECT_EQ(gated_done + busy, kThreads * kCalls / 2);
  EXPECT_EQ(d.gate.active_name(), std::nullopt);
}

}  // namespace
}  // namespace helmwise
