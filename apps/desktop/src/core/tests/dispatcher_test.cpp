/*
 * Exercises the command table and the dispatcher that looks a command up in it, decodes its
 * arguments and runs the registered body. The dispatcher is handed its pool as a function, and
 * ManualPool supplies one that merely stores tasks, so a test can look at the time between
 * accepting a call and answering it. A call passes from dispatch_invoke, directly or by way of a
 * stored task, to the body, and its outcome comes back through the resolver of an Answer, which
 * counts deliveries. Tests register bodies before dispatching, and the stored tasks run on the
 * test's own thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <stdexcept>
#include <utility>

#include "corvane/core/dispatcher.hpp"
#include "corvane/test_support/fake_app.hpp"

namespace corvane::app {
namespace {

using testing::FakeApp;

TEST(CommandTable, HoldsTheThirtySevenCommandsOnceEach) {
  std::set<std::string_view> names;
  int long_commands = 0;
  for (const CommandSpec& entry : command_table()) {
    // insert().second is false for a name already in the set, so a duplicate is reported by name.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    if (entry.mode == CommandMode::Long) ++long_commands;
  }
  // Both totals are fixed numbers: adding, removing or changing the mode of a command in the table
  // means updating them here.
  EXPECT_EQ(names.size(), 37u);
  EXPECT_EQ(long_commands, 11);
  EXPECT_EQ(find_command("start_pdf_export")->mode, CommandMode::Long);
  EXPECT_EQ(find_command("cancel_connected_device_backup_import")->mode, CommandMode::Long);
  EXPECT_EQ(find_command("list_connected_backup_devices")->mode, CommandMode::Long);
  EXPECT_EQ(find_command("list_review_chats")->mode, CommandMode::Latest);
}

// Runs long commands only when the test says so.
struct ManualPool {
  std::vector<std::function<void()>> tasks;
  BlockingSpawner spawner() {
    // The function keeps a pointer to this pool, so the pool must stay in place for as long as the
    // dispatcher may spawn.
    return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
  }
  void run_all() {
    // A running task may dispatch another call, which appends to `tasks` and could invalidate the
    // loop's iterators. Looping over a moved-out list avoids that, and what is queued meanwhile
    // waits for the next run_all.
    auto pending = std::move(tasks);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    tasks.clear();
    for (auto& task : pending) task();
  }
};

// Keeps the last result delivered and the number of deliveries, so that a missing or repeated
// answer shows up. The resolver points back at this object, which must therefore neither move nor
// die while a call is still open.
struct Answer {
  int count = 0;
  CommandResult result;
  Resolver resolver() {
    return [this](CommandResult r) {
      ++count;
      result = std::move(r);
    };
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  FakeApp app;
  ManualPool pool;
  // Declared after `app` and `pool` because members are initialised in order of declaration and
  // this one is built from both; it is also destroyed before them.
  Dispatcher dispatcher{app, pool.spawner()};
  int body_runs = 0;
  CommandArgs last_args;

  // Registers a body that records its arguments and answers them back.
  void echo(std::string_view command) {
    dispatcher.set_body(command, [this](AppHandle&, const CommandArgs& args) -> CommandResult {
      ++body_runs;
      last_args = args;
      return Json("ran");
    });
  }

  // Dispatches and then drains the pool, so it suits inline and pooled commands alike. The
  // resolver points at the local `answer`, hence the pool has to run before the return. Accepting
  // the call and answering it exactly once are checked here for the tests that use it.
  Answer call(std::string_view command, const Json& args) {
    Answer answer;
    EXPECT_TRUE(dispatcher.dispatch_invoke(command, args, answer.resolver()));
    pool.run_all();
    EXPECT_EQ(answer.count, 1);
    return answer;
  }
};

TEST_F(DispatcherTest, ReadsArgumentsByTheTableAndRefusesWhatDoesNotDecode) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // null: the body runs
  };
  // Limits worth knowing: `limit` -5 fails because it is read as u64, while `chatId` -3 passes as
  // i64; 9223372036854775808 is one more than the largest i64. Null is accepted for an optional
  // argument, and an undeclared key such as `unrelated` is ignored. An array of name and value
  // pairs does not count as an object and ends in the missing key error.
  const Case cases[] = {
      {"list_review_chats", R"({"importId":"a","limit":-5})",
       "invalid args `limit` for command `list_review_chats`: invalid value: integer `-5`, expected u64"},
      {"list_review_chats", R"({"importId":"a","search":null,"limit":250})", nullptr},
      {"list_review_messages", R"({"chatId":"x"})",
       "invalid args `importId` for command `list_review_messages`: command list_review_messages missing required "
       "key importId"},
      {"list_review_messages", R"({"importId":"a","chatId":9223372036854775808})",
       "invalid args `chatId` for command `list_review_messages`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {"list_review_messages", R"({"importId":"a","chatId":1.5})",
       "invalid args `chatId` for command `list_review_messages`: invalid type: floating point `1.5`, expected i64"},
      {"list_review_messages", R"({"importId":"a","chatId":-3,"dateFromUtcMs":null,"dateToUtcMs":0})", nullptr},
      {"list_review_attachments", R"({"importId":"a","messageIds":[1,"2"]})",
       "invalid args `messageIds` for command `list_review_attachments`: invalid type: string \"2\", expected i64"},
      {"list_backup_probes", R"({"scanRoots":"/x"})",
       "invalid args `scanRoots` for command `list_backup_probes`: invalid type: string \"/x\", expected a sequence"},
      {"list_backup_probes", R"({})", nullptr},
      {"ingest_backup_to_store", R"({"backupPath":"/b","retainMedia":"yes"})",
       "invalid args `retainMedia` for command `ingest_backup_to_store`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"delete_export_job", R"({"exportJobId":"j","unrelated":[1,2]})", nullptr},
      {"delete_export_job", R"({"exportJobId":7})",
       "invalid args `exportJobId` for command `delete_export_job`: invalid type: integer `7`, expected a string"},
      {"delete_export_job", R"([["exportJobId","j"]])",
       "invalid args `exportJobId` for command `delete_export_job`: command delete_export_job missing required key "
       "exportJobId"},
      {"record_support_event", R"({"category":"app","event":"e","data":{"k":[1,null]}})", nullptr},
      {"save_app_preferences", R"({"preferences":5})",
       "invalid args `preferences` for command `save_app_preferences`: invalid type: integer `5`, expected struct "
       "AppPreferencesRow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // Commands repeat between rows, so registering a body again for the same command has to be
    // allowed.
    echo(c.command);
    // The fixture is shared by all rows, so the count starts afresh for each; otherwise the checks
    // for 1 and 0 below would see earlier runs.
    body_runs = 0;
    Answer answer = call(c.command, Json::parse(c.args));
    if (c.error == nullptr) {
      ASSERT_TRUE(answer.result.has_value()) << answer.result.error();
      EXPECT_EQ(body_runs, 1);
    } else {
      // Asserted before error() is read, since a result that holds a value has no error to read. A
      // failure here ends the whole test, not just the row.
      ASSERT_FALSE(answer.result.has_value());
      EXPECT_EQ(answer.result.error(), c.error);
      EXPECT_EQ(body_runs, 0);
    }
  }
}

TEST_F(DispatcherTest, BodySeesOptionalNullAsAbsentAndValuesByType) {
  echo("list_review_messages");
  // `search` is null and `dateFromUtcMs` is left out; the body must see no value for either and
  // cannot tell them apart by these accessors.
  call("list_review_messages", Json::parse(R"({"importId":"i","chatId":-4,"search":null,"limit":3})"));
  EXPECT_EQ(last_args.string("importId"), "i");
  EXPECT_EQ(last_args.i64("chatId"), -4);
  EXPECT_FALSE(last_args.optional_string("search").has_value());
  EXPECT_FALSE(last_args.optional_i64("dateFromUtcMs").has_value());
  EXPECT_EQ(last_args.optional_u64("limit"), 3u);
}

// Names match exactly, including case and surrounding spaces. For an unknown name dispatch_invoke
// returns false and leaves the resolver uncalled, so answering is up to its caller.
TEST_F(DispatcherTest, NamesOutsideTheTableAreNotHandled) {
  // A body is in place so that a looser match would run it and show in `body_runs`.
  echo("list_ready_imports");
  for (const char* name : {"List_ready_imports", "list_ready_imports ", " list_ready_imports", "nope", ""}) {
    Answer answer;
    EXPECT_FALSE(dispatcher.dispatch_invoke(name, Json::object(), answer.resolver())) << name;
    EXPECT_EQ(answer.count, 0);
  }
  EXPECT_EQ(body_runs, 0);
  EXPECT_EQ(command_not_found_text("nope"), "Command nope not found");
}

// A name in the table without a body still counts as handled: dispatch_invoke returns true, which
// call() checks, and the error arrives through the resolver.
TEST_F(DispatcherTest, CommandWithoutBodySaysItIsNotAvailable) {
  Answer answer = call("list_ready_imports", Json::object());
  ASSERT_FALSE(answer.result.has_value());
  EXPECT_EQ(answer.result.error(), "Command list_ready_imports is not available yet");
}

TEST_F(DispatcherTest, ShortCommandsAnswerInlineLongOnesOnThePool) {
  echo("get_app_preferences");
  echo("start_json_export");
  Answer short_answer;
  ASSERT_TRUE(dispatcher.dispatch_invoke("get_app_preferences", Json::object(), short_answer.resolver()));
  // The pool has not been run, so this answer can only have come from within dispatch_invoke.
  EXPECT_EQ(short_answer.count, 1);

  // Two long calls are both accepted at once, and each is answered when its task runs.
  Answer first, second;
  ASSERT_TRUE(dispatcher.dispatch_invoke("start_json_export", Json{{"request", Json::object()}}, first.resolver()));
  ASSERT_TRUE(dispatcher.dispatch_invoke("start_json_export", Json{{"request", Json::object()}}, second.resolver()));
  EXPECT_EQ(first.count + second.count, 0);
  ASSERT_EQ(pool.tasks.size(), 2u);
  // Running the second task first shows that each task answers its own call, whatever the order.
  pool.tasks[1]();
  EXPECT_EQ(second.count, 1);
  EXPECT_EQ(first.count, 0);
  pool.tasks[0]();
  EXPECT_EQ(first.count, 1);

  // Argument errors of a long command arrive from the pool too.
  Answer bad;
  // The call is accepted although `request` is missing. The count stays 0 because its task is not
  // run here.
  ASSERT_TRUE(dispatcher.dispatch_invoke("start_json_export", Json::object(), bad.resolver()));
  EXPECT_EQ(bad.count, 0);
}

// The conversation search runs on the pool, and each caller's newer search supersedes its older
// one: one waiting for the pool never runs, one running is asked to stop, and both answer so.
TEST_F(DispatcherTest, ALatestCallRunsOnThePoolAndTheCallersNewerCallSupersedesIt) {
  std::vector<std::string> searched;
  std::function<void()> while_running;  // what happens while the next body runs
  std::vector<bool> stop_seen;
  dispatcher.set_body("list_review_chats", [&](AppHandle&, const CommandArgs& args) -> CommandResult {
    searched.push_back(args.string("search"));
    // The hook is emptied before it is called, so it fires once. Left in place, it would fire
    // again in the body of the call it had queued and supersede that one too.
    if (while_running) std::exchange(while_running, {})();
    // Read after the hook, so that a newer call made there is already reflected in the token.
    stop_seen.push_back(args.stop_token().stop_requested());
    return Json(args.string("search"));
  });
  // Calls count as the same caller's unless another id is passed, and only a call with the same
  // caller id supersedes.
  const auto search = [&](const char* text, Answer& answer, CallerId caller = 1) {
    EXPECT_TRUE(dispatcher.dispatch_invoke("list_review_chats", Json{{"importId", "i"}, {"search", text}},
                                           answer.resolver(), caller));
  };
  const std::string superseded = "Command list_review_chats was superseded by a newer call";

  // Waiting for the pool: the older never runs.
  Answer older, newer, other_caller;
  search("a", older);
  EXPECT_EQ(older.count, 0);
  search("al", newer);
  search("b", other_caller, 2);
  // The superseded call still has its task in the pool; running that task must not reach the body,
  // as `searched` shows next.
  ASSERT_EQ(pool.tasks.size(), 3u);
  pool.run_all();
  EXPECT_EQ(searched, (std::vector<std::string>{"al", "b"}));
  EXPECT_EQ(older.result, CommandResult(std::unexpected(superseded)));
  EXPECT_EQ(newer.result, CommandResult(Json("al")));
  EXPECT_EQ(other_caller.result, CommandResult(Json("b")));
  // The three results above prove at least one answer each, so a sum of 3 means exactly one each.
  EXPECT_EQ(older.count + newer.count + other_caller.count, 3);

  // Running: the body sees its stop token requested, and what it answers is not delivered.
  Answer running, next;
  search("ali", running);
  while_running = [&] { search("alic", next); };
  ASSERT_EQ(pool.tasks.size(), 1u);
  // The hook adds a task while this one runs, which could reallocate the vector. The task is
  // therefore moved out and the list cleared first, as in run_all.
  auto task = std::move(pool.tasks.front());
  pool.tasks.clear();
  task();
  EXPECT_EQ(stop_seen.back(), true);
  // The body did return "ali", but the newer call came in before it finished, so the superseded
  // text is delivered in its place.
  EXPECT_EQ(running.result, CommandResult(std::unexpected(superseded)));
  EXPECT_EQ(next.count, 0);
  pool.run_all();
  EXPECT_EQ(next.result, CommandResult(Json("alic")));
  // The stop request belonged to the "ali" call alone; the "alic" call has a token that was not
  // triggered.
  EXPECT_EQ(stop_seen.back(), false);

  // Answered: a later call supersedes nothing.
  Answer later;
  search("alice", later);
  pool.run_all();
  EXPECT_EQ(later.result, CommandResult(Json("alice")));
  // `running` and `next` already had their answers, so the later call must add only its own; a
  // second answer to either would make the sum 4.
  EXPECT_EQ(running.count + next.count + later.count, 3);
}

TEST_F(DispatcherTest, RecordReaderDecidesWhatARecordArgumentIs) {
  // The reader either returns the record to pass on or an error text, which the dispatcher puts
  // behind its usual `invalid args` prefix.
  dispatcher.set_record_reader(kStartJsonExportRequest, [](const Json& value) -> std::expected<Json, std::string> {
    if (!value.contains("importId")) return std::unexpected(std::string("missing field `importId`"));
    Json normalised = value;
    normalised["timeZone"] = value.value("timeZone", "UTC");
    return normalised;
  });
  echo("start_json_export");
  Answer missing = call("start_json_export", Json{{"request", Json::object()}});
  EXPECT_EQ(missing.result.error(), "invalid args `request` for command `start_json_export`: missing field `importId`");
  call("start_json_export", Json{{"request", {{"importId", "i"}}}});
  // The caller sent only `importId`, so "UTC" can come only from the reader: the body receives the
  // reader's returned record and not the original.
  EXPECT_EQ(last_args.value("request")["timeZone"], "UTC");
}

TEST_F(DispatcherTest, AFailureEscapingABodyAnswersThatCallOnly) {
  dispatcher.set_body("list_ready_imports",
                      [](AppHandle&, const CommandArgs&) -> CommandResult { throw std::runtime_error("boom"); });
  Answer answer = call("list_ready_imports", Json::object());
  ASSERT_FALSE(answer.result.has_value());
  // Only the opening words and the exception's own text are fixed; what stands between them is
  // free to change. Reaching this point also shows that the exception did not leave the
  // dispatcher.
  EXPECT_NE(answer.result.error().find("Command list_ready_imports failed unexpectedly"), std::string::npos);
  EXPECT_NE(answer.result.error().find("boom"), std::string::npos);
}

TEST(DispatcherDeath, BodyForUnknownCommandIsAProgrammingError) {
  FakeApp app;
  // Nothing is dispatched here, so a spawner that drops its task is enough.
  Dispatcher dispatcher(app, [](std::function<void()>) {});
  // EXPECT_DEATH runs the statement in a child process, which must end with this text in its error
  // output; the test process itself carries on.
  EXPECT_DEATH(dispatcher.set_body("no_such_command", {}), "outside the table");
}

}  // namespace
}  // namespace corvane::app
