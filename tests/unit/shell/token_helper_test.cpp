#include "shell/token_helper.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/data_protection.h"
#include "support/temp_home.h"

extern char** environ;

namespace helmwise {
namespace {

struct HelperRun {
  int code;
  std::string out, err;
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Where the helper's standard output goes: a pipe read to its end, or one
// Codex could not take the key from.
enum class Output { Pipe, Closed, Full, GoneReader };

// Runs the real executable as Codex does, without a display.
HelperRun run_helper(std::vector<std::string> args, Output output = Output::Pipe) {
  args.insert(args.begin(), HELMWISE_EXE);
  // SIGPIPE ignored, as a reader that went away leaves the write to fail.
  if (output == Output::GoneReader) {
    args.insert(args.begin(), {"/bin/sh", "-c", "trap '' PIPE; exec \"$@\"", "sh"});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).rfind("DISPLAY=", 0) != 0 &&
        std::string_view(*e).rfind("WAYLAND_DISPLAY=", 0) != 0) {
      env_store.emplace_back(*e);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (output == Output::Closed) {
    posix_spawn_file_actions_addclose(&fa, 1);
  } else if (output == Output::Full) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  }
  // No reader from the start: the first write already finds none.
  if (output == Output::GoneReader) {
    ::close(out[0]);
  } else {
    posix_spawn_file_actions_addclose(&fa, out[0]);
  }
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  HelperRun r;
  if (output != Output::GoneReader) r.out = drain(out[0]);
  r.err = drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string state_json(const std::string& mode, const std::string& extra) {
  return R"({"version":"0.9.16","providerId":"helmwise_router","tokenMode":")" + mode + "\"" +
         extra + R"(,"installedAt":"1"})";
}

TEST(TokenHelperProcess, PrintsTheKeyOrNothing) {
  test::TempHome home;
  auto key_file = home.root() / "router-key.secret";
  test::write_text(key_file, *dpapi_protect("sk-live-123\r\n"));
  auto state = home.root() / "config.json";
  test::write_text(state, state_json("static", R"(,"keyPath":")" + key_file.string() +
                                                   R"(","secretStorage":"dpapi","unknown":[1])"));
  for (const char* sw : {"--helmwise-token-helper", "--mossgate-token-helper"}) {
    HelperRun r = run_helper({sw, state.string(), "ignored", "args"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "sk-live-123\n");
    EXPECT_EQ(r.err, "");
  }
  test::write_text(state, state_json("none", R"(,"keyPath":"/nowhere")"));
  HelperRun none = run_helper({"--helmwise-token-helper", state.string()});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
}

TEST(TokenHelperProcess, FailuresGoToStandardError) {
  test::TempHome home;
  auto state = home.root() / "config.json";
  struct Case {
    std::string content;  // empty: no file
    int code;
    std::string err_prefix;
  } cases[] = {
      {"", 1, "Read Helmwise state: No such file or directory\n"},
      {"{\"tokenMode\":\"static\",\"tokenMode\":\"none\"}", 1,
       "Parse Helmwise state: duplicate field `tokenMode` at line 1 column"},
      {"{\"keyPath\":\"x\"}", 1, "Parse Helmwise state: missing field `tokenMode`"},
      {"{\"tokenMode\":5}", 1, "Parse Helmwise state: invalid type: integer `5`"},
      {state_json("static", ""), 1, "Missing keyPath in Helmwise state\n"},
      {state_json("oauth", ""), 1, "Unsupported token mode: oauth\n"},
      {state_json("static", R"(,"keyPath":"/nowhere")"), 1, "Read gateway secret: "},
      {"[\"static\",null,\"plain\"]", 1, "Missing keyPath in Helmwise state\n"},
      {state_json("static", ",\"keyPath\":\"\xff\""), 1,
       "Read Helmwise state: stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(state);
    if (!c.content.empty()) test::write_text(state, c.content);
    HelperRun r = run_helper({"--helmwise-token-helper", state.string()});
    EXPECT_EQ(r.code, c.code) << c.content;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
  HelperRun missing = run_helper({"--helmwise-token-helper"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "Missing Helmwise state path\n");
}

// Codex takes the key only from standard output: when the key cannot be
// written there, the run fails with one line on standard error.
TEST(TokenHelperProcess, AKeyThatCannotBeWrittenIsAFailure) {
  test::TempHome home;
  const auto key_file = home.root() / "router-key.secret";
  test::write_text(key_file, "sk-live-123");
  const auto state = home.root() / "config.json";
  test::write_text(state, state_json("static", R"(,"keyPath":")" + key_file.string() +
                                                   R"(","secretStorage":"plain")"));
  const std::pair<Output, const char*> cases[] = {
      {Output::Closed, "Write gateway secret: Bad file descriptor\n"},
      {Output::Full, "Write gateway secret: No space left on device\n"},
      {Output::GoneReader, "Write gateway secret: Broken pipe\n"},
  };
  for (const auto& [output, err] : cases) {
    HelperRun r = run_helper({"--helmwise-token-helper", state.string()}, output);
    EXPECT_EQ(r.code, 1) << err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
}

// A state or key path that names a device or a FIFO, or a file over its cap,
// is answered at once with one line; nothing waits or fills memory.
TEST(TokenHelperProcess, DevicesFifosAndOversizedFilesAreRefusedAtOnce) {
  test::TempHome home;
  const auto fifo = home.root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big_state = home.root() / "big-config.json";
  test::write_text(big_state, state_json("none", "") + std::string(1024 * 1024, ' '));
  const auto big_key = home.root() / "big.secret";
  test::write_text(big_key, std::string(64 * 1024 + 1, 'k'));
  // A state file of its own for each key path.
  auto state_with_key = [&](const std::string& name, const std::filesystem::path& key) {
    const auto state = home.root() / name;
    test::write_text(state, state_json("static", R"(,"keyPath":")" + key.string() +
                                                     R"(","secretStorage":"plain")"));
    return state;
  };
  struct Case {
    std::filesystem::path state;
    std::string err;
  };
  const Case cases[] = {
      {"/dev/zero", "Read Helmwise state: not a regular file\n"},
      {fifo, "Read Helmwise state: not a regular file\n"},
      {big_state, "Read Helmwise state: larger than the limit of 1048576 bytes\n"},
      {state_with_key("zero.json", "/dev/zero"), "Read gateway secret: not a regular file\n"},
      {state_with_key("fifo.json", fifo), "Read gateway secret: not a regular file\n"},
      {state_with_key("big-key.json", big_key),
       "Read gateway secret: larger than the limit of 65536 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.string());
    HelperRun r = run_helper({"--helmwise-token-helper", c.state.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Codex puts the printed key into a header: a stored key that would add
// headers or be cut short there is refused, and none of it is printed.
TEST(TokenHelperProcess, StoredKeyWithAControlCharacterIsRefused) {
  test::TempHome home;
  auto key_file = home.root() / "router-key.secret";
  auto state = home.root() / "config.json";
  const std::string keys[] = {"sk-live\r\nX-Injected: yes",
                              "sk-live\rx",
                              "sk-live\nx",
                              std::string("sk-live\0x", 9),
                              "sk-live\x7fx",
                              "sk-live\tx",
                              "sk-live\x1bx"};
  for (const std::string& key : keys) {
    for (const char* storage : {"dpapi", "plain"}) {
      test::write_text(key_file, storage == std::string("dpapi") ? *dpapi_protect(key) : key);
      test::write_text(state, state_json("static", R"(,"keyPath":")" + key_file.string() +
                                                       R"(","secretStorage":")" + storage + "\""));
      HelperRun r = run_helper({"--helmwise-token-helper", state.string()});
      EXPECT_EQ(r.code, 1) << storage;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Gateway secret holds a control character\n");
    }
  }
}

// A run that failed half-way on a full or read-only disk can leave Codex's
// settings of one run beside the key file of another. Those settings name
// their gateway on the helper's command line and the key file names the
// gateway it was saved for: a key goes only to its own gateway. A key file
// and settings of an earlier version both name none and still work.
TEST(TokenHelperProcess, GivesAKeyOnlyToTheGatewayItWasSavedFor) {
  test::TempHome home;
  const std::string a = "http://127.0.0.1:4001/v1";
  const std::string b = "http://127.0.0.1:4002/v1";
  const auto bound = home.root() / "bound.secret";
  test::write_text(bound, *dpapi_protect("helmwise-gateway-key-1\n" + a + "\nsk-key-a\n"));
  const auto bare = home.root() / "bare.secret";
  test::write_text(bare, *dpapi_protect("sk-earlier"));
  auto state_for = [&](const std::filesystem::path& key) {
    const auto state = home.root() / (key.stem().string() + ".json");
    test::write_text(state, state_json("static", R"(,"keyPath":")" + key.string() +
                                                     R"(","secretStorage":"dpapi")"));
    return state.string();
  };
  const std::string for_a = "--gateway=" + a;
  const std::string other = "Gateway secret was saved for another gateway\n";
  struct Case {
    std::filesystem::path key;
    std::vector<std::string> after_state;  // the arguments after the state file
    std::string out, err;
  } cases[] = {
      {bound, {for_a}, "sk-key-a\n", ""},
      {bound, {for_a, "more"}, "sk-key-a\n", ""},
      {bound, {"--gateway=" + b}, "", other},
      {bound, {"--gateway=" + a + "/"}, "", other},
      {bound, {"--gateway="}, "", other},
      {bound, {}, "", other},
      {bound, {"ignored"}, "", other},
      {bound, {"ignored", for_a}, "", other},
      {bare, {}, "sk-earlier\n", ""},
      {bare, {"ignored", "args"}, "sk-earlier\n", ""},
      {bare, {for_a}, "", "Gateway secret was saved without its gateway\n"},
  };
  for (const auto& c : cases) {
    for (const char* sw : {"--helmwise-token-helper", "--mossgate-token-helper"}) {
      std::vector<std::string> args{sw, state_for(c.key)};
      args.insert(args.end(), c.after_state.begin(), c.after_state.end());
      SCOPED_TRACE(c.key.filename().string() + " " + ::testing::PrintToString(args));
      HelperRun r = run_helper(args);
      EXPECT_EQ(r.code, c.err.empty() ? 0 : 1);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(TokenHelper, OnlyTheExactSwitchesAreRecognised) {
  const char* prog = "helmwise";
  for (const char* arg : {"--HELMWISE-TOKEN-HELPER", "--helmwise-token-helper=x", "helper", ""}) {
    const char* argv[] = {prog, arg, "/x"};
    EXPECT_FALSE(run_token_helper(3, argv).has_value()) << arg;
  }
  const char* alone[] = {prog};
  EXPECT_FALSE(run_token_helper(1, alone).has_value());
}

}  // namespace
}  // namespace helmwise
