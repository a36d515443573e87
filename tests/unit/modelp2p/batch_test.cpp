// Batch prompt jobs with the host's own shell standing in for the container: every command the
// batch would run in the container runs here with /bin/sh, so the files it writes can be read
// back byte for byte.

#include "modelp2p/batch.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "core/async.hpp"
#include "core/process.hpp"

namespace agent::modelp2p {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads in binary so that no newline is translated before a comparison. A file that cannot be
// opened gives an empty string rather than an error, so the tests about absent files use
// fs::exists instead.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The public members are both the test's controls and its log. running_ names the one instance
// that counts as running, fail injects errors, and scripts and progress keep the calls in the
// order the batch made them.
class HostShellEnv final : public BatchEnv {
 public:
  explicit HostShellEnv(fs::path cwd) : cwd_(std::move(cwd)) {}

  bool instanceRunning(const std::string& job_id) override { return job_id == running_; }

  // The arguments are taken by value, so they live in the coroutine frame and stay valid whenever
  // the body runs.
  boost::asio::awaitable<core::Result<void>> runShell(core::Context ctx, std::string job_id,
                                                      std::string script) override {
    // EXPECT rather than ASSERT, because a fatal assertion expands to a plain return, which a
    // coroutine does not allow.
    EXPECT_EQ(job_id, running_);
    // Recorded before the injection check, so a script that is made to fail is still the last
    // entry. AFailureOnTheSecondPromptEndsTheBatchThere relies on this.
    scripts.push_back(script);
    // An unset std::function tests false, so nothing is injected by default. When it fires, the
    // script is not run and leaves no file behind.
    if (fail && fail(script)) co_return core::fail(core::Errc::kUnknown, "exec exit 1: injected");
    core::ProcessOptions opts;
    // Debian's python3, as a container would have it.
    opts.env["PATH"] = "/usr/bin:/bin";
    // A relative path in a script resolves here. If a prompt escaped its quotes and ran touch, the
    // new file would show up in this otherwise empty directory.
    opts.cwd = cwd_.string();
    // Puts the shell's own complaint into stdout_text, which is the text the error below carries.
    opts.merge_stderr = true;
    auto ran = core::runProcess(ctx, {"/bin/sh", "-c", script}, opts);
    // The process could not be run at all. A script that ran and exited with a nonzero code is
    // handled separately below, in the same "exec exit N: ..." form as the injected error.
    if (!ran) co_return core::fail(ran.error());
    if (ran->exit_code != 0) {
      co_return core::failf(core::Errc::kUnknown, "exec exit {}: {}", ran->exit_code,
                            ran->stdout_text);
    }
    co_return core::ok();
  }

  boost::asio::awaitable<void> reportProgress(const BatchProgress& p) override {
    progress.push_back(p);
    co_return;
  }

  // Matches the id that job() gives each job, so a test has to change one of the two to get an
  // instance that is not running.
  std::string running_ = "inst-1";
  std::vector<std::string> scripts;
  std::vector<BatchProgress> progress;
  std::function<bool(const std::string&)> fail;

 private:
  fs::path cwd_;
};

// Each test gets its own temporary root. The shell's working directory and the batch output are
// separate children of it, so a check that "cwd" is empty is not disturbed by the files a batch is
// meant to write.
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable string,
    // and it holds the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "h7-batch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "cwd");
    env_ = std::make_unique<HostShellEnv>(root_ / "cwd");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Builds a job that passes every check, which tests then break in one place. The prompts are a
  // plain JSON value so that a wrong shape can be passed too. An empty prefix stands for
  // root_/out, so the first prompt lands in root_/out/b-1/0000.txt.
  client::Job job(json::value prompts, std::string prefix = "", std::string batch = "b-1") {
    client::Job j;
    j.id = "inst-1";
    j.action = "run_batch";
    json::object info;
    info["batch_job_id"] = batch;
    info["manifest"] = json::object{{"prompts", std::move(prompts)}};
    info["output_prefix"] = prefix.empty() ? (root_ / "out").string() : prefix;
    j.connection_info = std::move(info);
    return j;
  }

  // Drives the coroutine to its end before returning, so files, scripts and progress can be read
  // straight after. The context has no deadline.
  BatchOutcome run(client::Job j) {
    return core::runBlocking(
        runBatchJob(core::Context(), core::log::Logger(), *env_, std::move(j)));
  }

  fs::path root_;
  std::unique_ptr<HostShellEnv> env_;
};

TEST_F(BatchTest, PromptsLandByteForByteAndCannotRunAnything) {
  std::string huge;  // several commands' worth, full of quotes
  // 20000 rounds of 1 + 2 + 2 bytes make 100000 bytes. Quoting turns each of the 20000 single
  // quotes into four characters, so the quoted text is 160000 bytes, more than the 131072 allowed
  // for one command further down.
  for (int i = 0; i < 60000; ++i) huge += (i % 3 == 0) ? "'" : (i % 3 == 1 ? "x\n" : "$(");
  const std::vector<std::string> texts = {
      "it's a \"quoted\" prompt",
      "$HOME $(touch pwned-dollar) ${PATH} `touch pwned-tick`",
      "line one\nline two\n\n",
      "'; touch pwned-quote; echo '",
      "back\\slash %s %d %n -- \\n",
      "-n",
      "",
      "日本語 ✓ émoji 🙂",
      "'",
      huge,
  };
  json::array prompts;
  // The position in the list decides the file name: the ten texts become 0000.txt to 0009.txt, and
  // the five values added next become 0010.txt to 0014.txt.
  for (const auto& t : texts) prompts.emplace_back(t);
  // Non-string prompts are written as their JSON text.
  prompts.emplace_back(42);
  prompts.emplace_back(true);
  prompts.emplace_back(nullptr);
  prompts.emplace_back(json::parse(R"([1,"a",{"k":"v"}])"));
  prompts.emplace_back(json::parse(R"({"role":"user","content":"hi"})"));
  // Ten strings and five other values give 15, the total that the expected summary spells out as a
  // literal.
  const std::size_t n = prompts.size();

  const BatchOutcome outcome = run(job(prompts));
  EXPECT_EQ(outcome.status, client::status::kDeployExecDone);
  EXPECT_EQ(outcome.error, "");

  const fs::path dir = root_ / "out" / "b-1";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(readFile(dir / promptFileName(i)), texts[i]);
  }
  EXPECT_EQ(readFile(dir / "0010.txt"), "42");
  EXPECT_EQ(readFile(dir / "0011.txt"), "true");
  EXPECT_EQ(readFile(dir / "0012.txt"), "null");
  EXPECT_EQ(readFile(dir / "0013.txt"), R"([1,"a",{"k":"v"}])");
  EXPECT_EQ(readFile(dir / "0014.txt"), R"({"role":"user","content":"hi"})");
  // The loop body runs only if something was created in the working directory, such as one of the
  // pwned files, so an empty directory passes without a check.
  for (const auto& entry : fs::directory_iterator(root_ / "cwd")) {
    ADD_FAILURE() << "a prompt ran a command: " << entry.path();
  }
  // The long prompt needed several commands, none over the exec argument limit.
  for (const auto& s : env_->scripts) EXPECT_LT(s.size(), 128u * 1024);

  // Progress after every file, then the end.
  ASSERT_EQ(env_->progress.size(), n + 1);
  // The third field counts finished prompts, so the report after index 0 says 1. The fourth stays
  // unset unless a prompt fails.
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(env_->progress[i], (BatchProgress{"inst-1", "b-1", static_cast<std::int64_t>(i + 1),
                                                std::nullopt, "running"}));
  }
  // The closing report repeats the full count and changes only the status.
  EXPECT_EQ(env_->progress.back(), (BatchProgress{"inst-1", "b-1", static_cast<std::int64_t>(n),
                                                  std::nullopt, "completed"}));

  // The summary, in its exact layout.
  std::string outputs;
  // The separator goes in front of each name except the first, giving "0000.txt", "0001.txt" and
  // so on.
  for (std::size_t i = 0; i < n; ++i) outputs += (i ? ", \"" : "\"") + promptFileName(i) + "\"";
  // Compared as text, not as parsed JSON, so the spaces after colons and commas and the absence of
  // a final newline are part of the expectation.
  EXPECT_EQ(readFile(dir / "manifest.json"),
            "{\"job_id\": \"b-1\", \"total\": 15, \"status\": \"completed\", \"outputs\": [" +
                outputs + "]}");
}

TEST_F(BatchTest, TheOutputDirectoryIsDataToo) {
  // A quote, spaces and a command substitution in the path show that the prefix goes through
  // quoting in the mkdir, the prompt and the summary commands alike. The two spaces added in the
  // next line must be trimmed, while those inside the name stay.
  const std::string prefix = (root_ / "we'ird $(touch pwned) dir").string();
  const BatchOutcome outcome = run(job(json::array{"a", "b"}, prefix + "  "));
  EXPECT_EQ(outcome.status, client::status::kDeployExecDone);
  EXPECT_EQ(readFile(fs::path(prefix) / "b-1" / "0001.txt"), "b");
  EXPECT_EQ(readFile(fs::path(prefix) / "b-1" / "manifest.json"),
            "{\"job_id\": \"b-1\", \"total\": 2, \"status\": \"completed\", \"outputs\": "
            "[\"0000.txt\", \"0001.txt\"]}");
  // A file here would mean that the substitution in the prefix had run.
  EXPECT_TRUE(fs::is_empty(root_ / "cwd"));
}

TEST_F(BatchTest, RequestsAreReadFromTheConnectionInfo) {
  struct Case {
    std::string name;
    json::object info;
    std::string prefix;
    // Unset means the manifest gave no usable list, while 0 means a list was there but empty. A
    // batch is later refused with the same message for both.
    std::optional<std::size_t> prompts;
    std::string batch;
  };
  // Fields of the wrong type are treated like missing ones instead of raising an error. A missing
  // or blank prefix falls back to the default, and a missing batch ID becomes an empty string.
  const std::vector<Case> cases = {
      {"defaults",
       {{"batch_job_id", "b"}},
       std::string(kDefaultBatchOutputPrefix),
       std::nullopt,
       "b"},
      {"blank prefix",
       {{"output_prefix", "  \t"}},
       std::string(kDefaultBatchOutputPrefix),
       std::nullopt,
       ""},
      {"prefix not a string",
       {{"output_prefix", 7}},
       std::string(kDefaultBatchOutputPrefix),
       std::nullopt,
       ""},
      {"trimmed prefix", {{"output_prefix", " /data/out \n"}}, "/data/out", std::nullopt, ""},
      {"batch ID not a string",
       {{"batch_job_id", 12}},
       std::string(kDefaultBatchOutputPrefix),
       std::nullopt,
       ""},
      {"prompts not a list",
       {{"manifest", json::object{{"prompts", "x"}}}},
       std::string(kDefaultBatchOutputPrefix),
       std::nullopt,
       ""},
      {"manifest not an object",
       {{"manifest", json::array{"x"}}},
       std::string(kDefaultBatchOutputPrefix),
       std::nullopt,
       ""},
      {"empty list",
       {{"manifest", json::object{{"prompts", json::array{}}}}},
       std::string(kDefaultBatchOutputPrefix),
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::Job j;
    j.id = "inst";
    j.connection_info = c.info;
    const BatchRequest r = batchRequestFromJob(j);
    EXPECT_EQ(r.output_prefix, c.prefix);
    EXPECT_EQ(r.batch_job_id, c.batch);
    EXPECT_EQ(r.prompts.has_value(), c.prompts.has_value());
    // A mismatch in presence is already reported above; this guard only keeps an unset optional
    // from being dereferenced.
    if (r.prompts && c.prompts) {
      EXPECT_EQ(r.prompts->size(), *c.prompts);
    }
  }
}

TEST_F(BatchTest, RefusedBatchesRunNothing) {
  struct Case {
    std::string name;
    client::Job job;
    std::string error;
  };
  // Each case starts from a valid job and spoils a single thing, so the error can come only from
  // that.
  client::Job no_batch = job(json::array{"a"});
  no_batch.connection_info->erase("batch_job_id");
  client::Job numeric_batch = job(json::array{"a"});
  (*numeric_batch.connection_info)["batch_job_id"] = 5;
  client::Job other_instance = job(json::array{"a"});
  // Differs from running_, which makes instanceRunning answer false.
  other_instance.id = "inst-2";
  client::Job no_manifest = job(json::array{"a"});
  no_manifest.connection_info->erase("manifest");
  const std::vector<Case> cases = {
      {"missing batch ID", no_batch, "missing batch_job_id"},
      {"batch ID of another type", numeric_batch, "missing batch_job_id"},
      {"batch ID that is a path", job(json::array{"a"}, "", "../../etc"), "invalid batch_job_id"},
      {"instance not running here", other_instance, "instance container not running"},
      {"no manifest", no_manifest, "empty batch manifest prompts"},
      {"no prompts", job(json::array{}), "empty batch manifest prompts"},
      {"prompts not a list", job(json::value("a")), "empty batch manifest prompts"},
  };
  // All cases share one environment, so the two checks after the loop cover every refusal
  // together: no command was run, not even the mkdir, and no progress was reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BatchOutcome outcome = run(c.job);
    EXPECT_EQ(outcome.status, client::status::kDeployExecFailed);
    EXPECT_EQ(outcome.error, c.error);
  }
  EXPECT_TRUE(env_->scripts.empty());
  EXPECT_TRUE(env_->progress.empty());
}

TEST_F(BatchTest, AFailureOnTheSecondPromptEndsTheBatchThere) {
  // Only the write of the second prompt names this file. The mkdir before it and the first prompt
  // go through.
  env_->fail = [](const std::string& script) {
    return script.find("0001.txt") != std::string::npos;
  };
  const BatchOutcome outcome = run(job(json::array{"one", "two", "three"}));
  EXPECT_EQ(outcome.status, client::status::kDeployExecFailed);
  // The index in the message starts at zero, so "prompt 1" is the second prompt. The count of 1 in
  // the reports below means one prompt was finished.
  EXPECT_EQ(outcome.error, "prompt 1: exec exit 1: injected");
  EXPECT_EQ(env_->progress,
            (std::vector<BatchProgress>{{"inst-1", "b-1", 1, std::nullopt, "running"},
                                        {"inst-1", "b-1", 1, 1, "failed"}}));
  // The first file stays; nothing after the failure ran.
  EXPECT_EQ(readFile(root_ / "out" / "b-1" / "0000.txt"), "one");
  EXPECT_FALSE(fs::exists(root_ / "out" / "b-1" / "0002.txt"));
  EXPECT_FALSE(fs::exists(root_ / "out" / "b-1" / "manifest.json"));
  // The failing write is the last recorded script, so neither the third prompt nor the summary was
  // attempted.
  EXPECT_THAT(env_->scripts.back(), HasSubstr("0001.txt"));
}

TEST_F(BatchTest, APromptHoldingANulByteFailsItsStep) {
  // The explicit length is needed, since a string built from the bare literal would stop at the
  // NUL. A command argument ends there too, so such a prompt could not reach the shell whole.
  const BatchOutcome outcome = run(job(json::array{"ok", json::string(std::string("a\0b", 3))}));
  EXPECT_EQ(outcome.error, "prompt 1: prompt holds a NUL byte");
}

TEST_F(BatchTest, OnlyTheSummaryMayFailQuietly) {
  // The directory command comes first, so its failure ends the batch before any progress is
  // reported.
  env_->fail = [](const std::string& script) { return script.starts_with("mkdir -p "); };
  BatchOutcome outcome = run(job(json::array{"a"}));
  EXPECT_EQ(outcome.status, client::status::kDeployExecFailed);
  EXPECT_EQ(outcome.error, "prepare output dir: exec exit 1: injected");
  EXPECT_TRUE(env_->progress.empty());

  // The summary is the only script that starts with python3. Its failure leaves the prompt files
  // and the outcome as they are, and the batch still counts as completed.
  env_->fail = [](const std::string& script) { return script.starts_with("python3 "); };
  outcome = run(job(json::array{"a"}));
  EXPECT_EQ(outcome.status, client::status::kDeployExecDone);
  EXPECT_EQ(env_->progress.back().status, "completed");
  EXPECT_FALSE(fs::exists(root_ / "out" / "b-1" / "manifest.json"));
}

// A string at the top level is taken as it is, without quotes, while strings inside a list or
// object keep theirs. Whole doubles lose their fraction, so 7.0 becomes 7 where Boost.JSON's own
// serializer writes 7E0. Object keys keep their order, b before a.
TEST(BatchScripts, NonStringPromptsAreCompactJson) {
  EXPECT_EQ(promptText(json::value("as is \"x\"")), "as is \"x\"");
  EXPECT_EQ(promptText(json::value(7.0)), "7");
  EXPECT_EQ(promptText(json::value(0.5)), "0.5");
  EXPECT_EQ(promptText(json::value(-3)), "-3");
  EXPECT_EQ(promptText(json::value(false)), "false");
  EXPECT_EQ(promptText(json::parse(R"({"b":1.0,"a":[null,"x"]})")), R"({"b":1,"a":[null,"x"]})");
}

TEST(BatchScripts, QuoteEveryPieceAsOneWord) {
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // is added and the word is opened again.
  EXPECT_EQ(shellQuote("it's"), R"('it'\''s')");
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(promptWriteScripts("a'b", "/o/0000.txt"),
            std::vector<std::string>{R"(printf '%s' 'a'\''b' > '/o/0000.txt')"});
  // An empty prompt still needs one command, or its file would never be created. The '%s' format
  // keeps percent signs, backslashes and a leading -n in a prompt from being interpreted.
  EXPECT_EQ(promptWriteScripts("", "/o/x"), std::vector<std::string>{"printf '%s' '' > '/o/x'"});
  // One byte over the piece limit gives two commands. The first truncates the file with > and the
  // second appends with >>, so they must run in this order.
  const auto parts = promptWriteScripts(std::string(kMaxQuotedPiece + 1, 'z'), "/o/x");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_THAT(parts[0], StartsWith("printf '%s' 'zzz"));
  EXPECT_EQ(parts[1], "printf '%s' 'z' >> '/o/x'");
  // Four digits is a minimum width, not a limit: index 10000 simply gets a fifth digit.
  EXPECT_EQ(promptFileName(0), "0000.txt");
  EXPECT_EQ(promptFileName(9999), "9999.txt");
  EXPECT_EQ(promptFileName(10000), "10000.txt");
  EXPECT_EQ(summaryScript("/o/it's", "b-1", 3).substr(0, 12), "python3 -c '");
  // Directory and batch ID follow the Python code as quoted arguments, so neither becomes part of
  // the program text.
  EXPECT_THAT(summaryScript("/o/it's", "b-1", 3), ::testing::EndsWith(R"( '/o/it'\''s' 'b-1' 3)"));
}

}  // namespace
}  // namespace agent::modelp2p
