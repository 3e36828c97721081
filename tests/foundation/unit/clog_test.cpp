#include "foundation/clog/clog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <regex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clog/internal.h"
#include "foundation/clog/levelsource.h"

namespace tef::clog {

// Counts how often it is formatted: a refused call must not format at all.
struct Counted {
  std::atomic<int>* n;
};
void TefFormat(text::Sink& out, const Counted& c, const text::Spec&) {
  c.n->fetch_add(1);
  out.Append("counted");
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for the configuration tree: a level text, a stream of changes,
// and whether it can be reached at all.
struct FakeTree {
  std::string level = "error";
  std::shared_ptr<LevelStream> stream = std::make_shared<LevelStream>();
  std::atomic<bool> reachable{true};
  std::atomic<int> calls{0};
  std::function<void()> onCall;

  LevelSource Source() {
    return [this]() -> tef::Result<LevelWatch> {
      calls++;
      if (onCall) onCall();
      if (!reachable) return {{}, tef::Errorf("connection refused")};
      return {{level, stream}, nullptr};
    };
  }
};

class ClogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::Reset();
    fd_ = memfd_create("clog-test", 0);
    ASSERT_GE(fd_, 0);
    internal::SetStdoutFd(fd_);
  }
  void TearDown() override {
    internal::Reset();
    internal::SetStdoutFd(-1);
    close(fd_);
  }

  void UseTree(FakeTree& t) { SetLevelSource(t.Source()); }

  std::string Output() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string out = Output();
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(out.substr(start, nl - start));
    }
    EXPECT_EQ(start, out.size()) << "output ends inside a line";
    return lines;
  }
  void Truncate() {
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
  }

  // Waits until n set-up attempts have been made and none runs.
  static bool WaitForAttempts(int n) {
    for (int i = 0; i < 5000; i++) {
      if (internal::SetUpAttempts() >= n && !internal::SetUpRunning()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Waits until the level thread has applied a change.
  static bool WaitForLevel(Level want) {
    for (int i = 0; i < 5000; i++) {
      if (GetLogLevel() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  int fd_ = -1;
};

const LogFields kFields{mname::THREADPOOL, op::ENQUEUE};

TEST_F(ClogTest, RendersLines) {
  FakeTree tree;
  tree.level = "info";
  UseTree(tree);
  tef::error err = tef::Errorf("disk full");
  tef::error none;
  struct Case {
    std::function<void()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[] { kFields.Info("Started PendingQManager.. %s", "ChunkUpload"); },
       R"(level="info" msg="[Started PendingQManager.. %s ChunkUpload]")"},
      {[] { kFields.Info(); }, R"(level="info" msg="[]")"},
      {[] { kFields.Info("one"); }, R"(level="info" msg="[one]")"},
      {[] { kFields.Info(std::string("a"), 7, true); }, R"(level="info" msg="[a 7 true]")"},
      {[&] { LogFields{mname::DATABASE, op::INIT, err}.Error("Failed", err, none); },
       R"(level="error" msg="[Failed disk full <nil>]")"},
      {[] { kFields.Infof("Started %s with %d workers", "pool", 4); },
       R"(level="info" msg="Started pool with 4 workers")"},
      {[] { kFields.Infof("done\n"); }, R"(level="info" msg="done\n")"},
      {[] { kFields.Errorf("say \"hi\" \\ tab\t bell\x07"); },
       R"(level="error" msg="say \"hi\" \\ tab\t bell\x07")"},
      {[] { kFields.Warnf("%q", "x"); }, R"(level="warning" msg="\"x\"")"},
      {[] { kFields.Infof("missing %s"); }, R"x(level="info" msg="missing %!s(MISSING)")x"},
      {[] { Warn("no", "tags"); }, R"(level="warning" msg="[no tags]")"},
      {[] { Error(); }, R"(level="error" msg="[]")"},
      {[] { Error("x"); }, R"(level="error" msg="[x]")"},
      // Debug is refused at info: nothing.
      {[] {
         kFields.Debug("hidden");
         kFields.Debugf("hidden");
         Debug("hidden");
       },
       ""},
  };
  for (const auto& c : cases) {
    Truncate();
    c.call();
    std::string want = c.want.empty() ? "" : c.want + "\n";
    EXPECT_EQ(Output(), want);
  }
}

TEST_F(ClogTest, OperationsWorkOnAReference) {
  FakeTree tree;
  tree.level = "info";
  UseTree(tree);
  LogFields lf{mname::CAL, op::READ};
  const LogFields& ref = lf;
  lf.Infof("a");
  ref.Info("b");
  EXPECT_EQ(Output(), "level=\"info\" msg=\"a\"\nlevel=\"info\" msg=\"[b]\"\n");
}

namespace callers {
struct Worker {
  int line = 0;
  void Do(std::string_view what) {
    kFields.Debugf("doing %s", what); line = __LINE__;
  }
};
template <class T>
int Templated(T v) {
  Debug(v); return __LINE__;
}
}  // namespace callers

TEST_F(ClogTest, SourceAtDebugNamesFileFunctionAndLine) {
  FakeTree tree;
  tree.level = "debug";
  UseTree(tree);

  callers::Worker w;
  w.Do("x");
  int tline = callers::Templated(5);
  int lline = 0;
  auto lambda = [&] { kFields.Info("in lambda"); lline = __LINE__; };
  lambda();
  kFields.Errorf("direct"); int dline = __LINE__;

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "level=\"debug\" msg=\"doing x\" source=\"clog_test.cpp:tef::clog::{anonymous}::callers::Worker::Do:" +
                          std::to_string(w.line) + "\"");
  EXPECT_EQ(lines[1], "level=\"debug\" msg=\"[5]\" source=\"clog_test.cpp:tef::clog::{anonymous}::callers::Templated:" +
                          std::to_string(tline) + "\"");
  EXPECT_EQ(lines[2],
            "level=\"info\" msg=\"[in lambda]\" source=\"clog_test.cpp:tef::clog::{anonymous}::ClogTest_"
            "SourceAtDebugNamesFileFunctionAndLine_Test::TestBody::<lambda>:" +
                std::to_string(lline) + "\"");
  EXPECT_EQ(lines[3],
            "level=\"error\" msg=\"direct\" source=\"clog_test.cpp:tef::clog::{anonymous}::ClogTest_"
            "SourceAtDebugNamesFileFunctionAndLine_Test::TestBody:" +
                std::to_string(dline) + "\"");
}

TEST(ClogSource, QualifiedNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"void tef::pool::WorkerPool::Do(std::string_view)", "tef::pool::WorkerPool::Do"},
      {"int main()", "main"},
      {"const char* tef::f(int, const std::string&)", "tef::f"},
      {"std::map<int, std::vector<int> > tef::g()", "tef::g"},
      {"int tef::X::get() const", "tef::X::get"},
      {"void tef::X::h() &&", "tef::X::h"},
      {"tef::X::X(int)", "tef::X::X"},
      {"void tef::Box<T>::put(T) [with T = int]", "tef::Box<T>::put"},
      {"tef::Do(std::string_view)::<lambda()>", "tef::Do::<lambda>"},
      {"tef::Do()::<lambda(const std::string&)>::<lambda(int)>", "tef::Do::<lambda>::<lambda>"},
      {"tef::f()::<lambda(auto:1)> [with auto:1 = int]", "tef::f::<lambda>"},
      {"void tef::f()::Local::g()", "tef::f::Local::g"},
      {"bool tef::operator<(const A&, const A&)", "tef::operator<"},
      {"void tef::X::operator()(int) const", "tef::X::operator()"},
      {"std::ostream& tef::operator<<(std::ostream&, const A&)", "tef::operator<<"},
      {"tef::X::operator int() const", "tef::X::operator int"},
      {"void {anonymous}::Helper()", "{anonymous}::Helper"},
      {"", "???"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(internal::QualifiedName(in), want) << in;

  EXPECT_EQ(internal::SourceText(std::source_location{}), "???:???:0");
}

TEST_F(ClogTest, TraceAdmitsDebugWithoutSource) {
  FakeTree tree;
  tree.level = "trace";
  UseTree(tree);
  kFields.Debugf("deep");
  Debug("deeper");
  EXPECT_EQ(Output(), "level=\"debug\" msg=\"deep\"\nlevel=\"debug\" msg=\"[deeper]\"\n");
}

TEST_F(ClogTest, LevelTextInAnyCase) {
  FakeTree tree;
  tree.level = "WARN";
  UseTree(tree);
  kFields.Infof("hidden");
  kFields.Warnf("shown");
  EXPECT_EQ(GetLogLevel(), Level::Warning);
  EXPECT_EQ(Output(), "level=\"warning\" msg=\"shown\"\n");

  const std::vector<std::pair<std::string, Level>> names = {
      {"panic", Level::Panic}, {"Fatal", Level::Fatal}, {"ERROR", Level::Error}, {"warning", Level::Warning},
      {"Info", Level::Info},   {"debug", Level::Debug}, {"TRACE", Level::Trace},
  };
  for (const auto& [text, want] : names) {
    EXPECT_EQ(SetLogLevel(text), nullptr) << text;
    EXPECT_EQ(GetLogLevel(), want) << text;
  }
}

TEST_F(ClogTest, FollowsLevelChangesWithoutRestart) {
  FakeTree tree;
  tree.level = "error";
  UseTree(tree);
  kFields.Infof("before");
  EXPECT_EQ(Output(), "");

  tree.stream->Push("info");
  ASSERT_TRUE(WaitForLevel(Level::Info));
  kFields.Infof("after");
  EXPECT_EQ(Output(), "level=\"info\" msg=\"after\"\n");
  EXPECT_EQ(tree.calls, 1);
  EXPECT_EQ(internal::LevelThreadsStarted(), 1);
}

TEST_F(ClogTest, UnrecognisedLevelFallsBackToErrorOnce) {
  FakeTree tree;
  tree.level = "loud";
  // Several first calls at once, one of them held in the set-up a while: the
  // others do not wait for it and are written at the default level.
  tree.onCall = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  UseTree(tree);
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; i++) ts.emplace_back([] { kFields.Infof("first"); });
  for (auto& t : ts) t.join();

  EXPECT_EQ(GetLogLevel(), Level::Error);
  EXPECT_TRUE(IsSetUp());
  EXPECT_EQ(tree.calls, 1);
  EXPECT_EQ(internal::LevelThreadsStarted(), 1);
  int fallbacks = 0;
  for (const auto& line : Lines()) {
    if (line == "level=\"error\" msg=\"Set to default log level Error\"") {
      fallbacks++;
    } else {
      EXPECT_THAT(line, ::testing::StartsWith("level=\"info\" msg=\"first\" source="));
    }
  }
  EXPECT_EQ(fallbacks, 1);

  // The same text later through the stream: error again, one more line.
  ASSERT_EQ(SetLogLevel("info"), nullptr);
  Truncate();
  tree.stream->Push("loud");
  ASSERT_TRUE(WaitForLevel(Level::Error));
  for (int i = 0; i < 5000 && Output().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Output(), "level=\"error\" msg=\"Set to default log level Error\"\n");
  EXPECT_EQ(internal::LevelThreadsStarted(), 1);

  // A caller gets the parse error back.
  tef::error e = SetLogLevel("verbose");
  ASSERT_NE(e, nullptr);
  EXPECT_THAT(e->Error(), HasSubstr("\"verbose\""));
}

TEST_F(ClogTest, UnreachableThenReachableSource) {
  FakeTree tree;
  tree.level = "error";
  tree.reachable = false;
  UseTree(tree);
  internal::SetSetUpBackoff(std::chrono::milliseconds(0), std::chrono::milliseconds(0));

  kFields.Infof("one");  // the process's first call sets up itself, and fails
  EXPECT_FALSE(IsSetUp());
  EXPECT_EQ(GetLogLevel(), Level::Debug);
  EXPECT_EQ(tree.calls, 1);
  kFields.Infof("two");  // starts the next attempt, which runs on its own
  ASSERT_TRUE(WaitForAttempts(2));
  EXPECT_EQ(tree.calls, 2);
  EXPECT_EQ(internal::LevelThreadsStarted(), 0);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("level=\"info\" msg=\"one\" source=\"clog_test.cpp:"));

  tree.reachable = true;
  Truncate();
  kFields.Infof("three");  // starts the attempt that takes the tree's level
  ASSERT_TRUE(WaitForAttempts(3));
  EXPECT_TRUE(IsSetUp());
  EXPECT_EQ(GetLogLevel(), Level::Error);
  kFields.Infof("four");  // refused
  EXPECT_EQ(tree.calls, 3);
  lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("level=\"info\" msg=\"three\" source="));
  Truncate();

  tree.stream->Push("info");
  ASSERT_TRUE(WaitForLevel(Level::Info));
  kFields.Infof("five");
  EXPECT_EQ(Output(), "level=\"info\" msg=\"five\"\n");
}

TEST_F(ClogTest, DefaultSourceLeavesDebugAndRetries) {
  kFields.Infof("x");
  EXPECT_FALSE(IsSetUp());
  EXPECT_EQ(GetLogLevel(), Level::Debug);
  EXPECT_EQ(NoLevelSource().err->Error(), "ZK_URI not set");

  // A source installed later is used by the next attempt.
  FakeTree tree;
  tree.level = "warning";
  UseTree(tree);
  internal::SetSetUpBackoff(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  kFields.Infof("y");
  ASSERT_TRUE(WaitForAttempts(2));
  EXPECT_TRUE(IsSetUp());
  EXPECT_EQ(GetLogLevel(), Level::Warning);
}

TEST_F(ClogTest, RefusedCallFormatsNothing) {
  FakeTree tree;
  tree.level = "error";
  UseTree(tree);
  std::atomic<int> n{0};
  Counted c{&n};
  kFields.Debug(c, c);
  kFields.Debugf("%v", c);
  kFields.Info(c);
  kFields.Infof("%v %v", c, c);
  kFields.Warnf("%v", c);
  Warn(c);
  Debug(c);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Output(), "");

  kFields.Error("got", c);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Output(), "level=\"error\" msg=\"[got counted]\"\n");
}

TEST_F(ClogTest, PanicfWritesThenThrows) {
  FakeTree tree;
  tree.level = "panic";
  UseTree(tree);
  try {
    kFields.Panicf("broken %d", 3);
    FAIL() << "Panicf returned";
  } catch (const tef::Fault& f) {
    EXPECT_STREQ(f.what(), "broken 3");
  }
  EXPECT_EQ(Output(), "level=\"panic\" msg=\"broken 3\"\n");
}

// Sends this process's lines to stderr, where the death test can see them,
// and keeps other threads logging while the fatal call runs.
[[noreturn]] void FatalWithBusyThreads(const char* level) {
  static FakeTree tree;
  tree.level = level;
  SetLevelSource(tree.Source());
  internal::SetStdoutFd(2);
  (void)ClogInit();  // the busy lines below already at the tree's level
  static std::atomic<bool> go{true};
  for (int i = 0; i < 4; i++) {
    std::thread([] {
      while (go) kFields.Errorf("busy");
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kFields.Fatalf("bye %s", "now");
}

TEST_F(ClogTest, FatalfEndsProcessAtEveryLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FatalWithBusyThreads("panic"), ::testing::ExitedWithCode(1), Not(HasSubstr("level=")));
  EXPECT_EXIT(FatalWithBusyThreads("error"), ::testing::ExitedWithCode(1),
              HasSubstr("level=\"fatal\" msg=\"bye now\"\n"));
}

// No thread can be made to follow the level: the call is still written, the
// set-up counts as failed (level debug, tried again by the next call) and the
// stream's producer is told to stop.
[[noreturn]] void SetUpWithoutThreads() {
  static FakeTree tree;
  tree.level = "info";
  SetLevelSource(tree.Source());
  internal::SetStdoutFd(2);
  // The process limit does not bind root: become an ordinary user first.
  if (geteuid() == 0 && setuid(65534) != 0) _exit(10);
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(11);
  kFields.Infof("still written");
  const bool failedSetUp = !IsSetUp() && GetLogLevel() == Level::Debug && internal::LevelThreadsStarted() == 0;
  const bool streamClosed = !tree.stream->Push("info");
  _exit(failedSetUp && streamClosed ? 0 : 12);
}

TEST_F(ClogTest, LevelThreadThatCannotStartLeavesSetUpToRetry) {
  EXPECT_EXIT(SetUpWithoutThreads(), ::testing::ExitedWithCode(0), HasSubstr("level=\"info\" msg=\"still written\""));
}

TEST_F(ClogTest, ManyThreadsWriteWholeLines) {
  FakeTree tree;
  tree.level = "info";
  UseTree(tree);
  ASSERT_EQ(ClogInit(), nullptr);  // every line at the tree's level
  constexpr int kThreads = 8, kPerThread = 300;
  const std::string pad(3000, 'p');
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([t, &pad] {
      for (int i = 0; i < kPerThread; i++) kFields.Infof("t%d i%d %s", t, i, pad);
    });
  }
  for (auto& t : ts) t.join();
  // Every line exactly once and whole.
  std::vector<std::string> want;
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kPerThread; i++) {
      want.push_back("level=\"info\" msg=\"t" + std::to_string(t) + " i" + std::to_string(i) + " " + pad + "\"");
    }
  }
  auto got = Lines();
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(got == want);
}

// A file-size limit for the process's writes, with SIGXFSZ ignored so that
// a write past it fails instead of ending the process; both as they were
// again when it goes, also when the test fails half-way.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
    oldSignal_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &saved_), 0);
    std::signal(SIGXFSZ, oldSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Writes end `bytes` into any file.
  bool Set(off_t bytes) {
    const rlimit l{static_cast<rlim_t>(bytes), saved_.rlim_max};
    return setrlimit(RLIMIT_FSIZE, &l) == 0;
  }

 private:
  rlimit saved_{};
  void (*oldSignal_)(int) = SIG_DFL;
};

// A log whose file system fills up (a file-size limit gives the same short
// write and then refusal as a full disk): the line that fitted only in part
// is finished once there is room again instead of having the next line glued
// to it, and the lines refused outright are counted in a line of their own
// that goes out before the next one that gets through.
TEST_F(ClogTest, AFullDiskLosesWholeLinesAndSaysHowMany) {
  FakeTree tree;
  tree.level = "info";
  UseTree(tree);
  ASSERT_EQ(ClogInit(), nullptr);
  kFields.Infof("before the disk filled");
  const off_t used = lseek(fd_, 0, SEEK_CUR);
  ASSERT_GT(used, 0);

  {
    FileSizeLimit full;
    ASSERT_TRUE(full.Set(used + 20));
    kFields.Infof("cut after twenty bytes");
    for (int i = 0; i < 5; i++) kFields.Warnf("refused %d", i);
  }

  kFields.Infof("room again");
  kFields.Infof("and more");

  // An output that takes a few bytes at each write (a slow pipe, a disk
  // freeing a little at a time): only the line that was cut is held, the
  // lines logged meanwhile are lost, and the count says so.
  {
    const off_t used2 = lseek(fd_, 0, SEEK_CUR);
    FileSizeLimit slow;
    ASSERT_TRUE(slow.Set(used2 + 20));
    kFields.Infof("cut after twenty bytes again");
    for (int i = 1; i <= 5; i++) {
      ASSERT_TRUE(slow.Set(used2 + 20 + 10 * i));
      kFields.Warnf("slowly %d", i - 1);
    }
  }
  kFields.Infof("room at last");

  const std::vector<std::string> want = {
      R"(level="info" msg="before the disk filled")",
      R"(level="info" msg="cut after twenty bytes")",
      R"(level="error" msg="Lost 5 log lines: writing the log failed: File too large")",
      R"(level="info" msg="room again")",
      R"(level="info" msg="and more")",
      R"(level="info" msg="cut after twenty bytes again")",
      // Begun with the third line, when the rest of the cut one was out,
      // and itself cut: the three lines after it are lost too.
      R"(level="error" msg="Lost 2 log lines: writing the log failed: File too large")",
      R"(level="error" msg="Lost 3 log lines: writing the log failed: File too large")",
      R"(level="info" msg="room at last")",
  };
  EXPECT_EQ(Lines(), want) << Output();
}

TEST_F(ClogTest, FileOption) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  FakeTree tree;
  UseTree(tree);
  ASSERT_EQ(ClogInit(Logger{f, "info", ""}), nullptr);
  EXPECT_TRUE(IsSetUp());
  EXPECT_EQ(tree.calls, 0);  // the given level wins over the source
  kFields.Infof("plain-text_1.2/x@y^z+w");
  kFields.Warnf("needs quotes \"here\"");
  kFields.Infof("%s", "");
  std::fflush(f);
  std::rewind(f);
  std::string got;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) got.append(buf, n);
  std::fclose(f);

  const std::string ts = R"x(time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})")x";
  const std::regex want(ts + R"( level=info msg=plain-text_1\.2/x@y\^z\+w
)" + ts + R"( level=warning msg="needs quotes \\"here\\""
)" + ts + R"( level=info msg=
)");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
  EXPECT_EQ(Output(), "");  // nothing on standard output
}

TEST_F(ClogTest, DefaultOutputIsFileDescriptorOne) {
  FakeTree tree;
  tree.level = "info";
  UseTree(tree);
  internal::SetStdoutFd(-1);
  std::fflush(stdout);
  int saved = dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fd_, 1), 1);
  kFields.Infof("to stdout");
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(Output(), "level=\"info\" msg=\"to stdout\"\n");
}

}  // namespace
}  // namespace tef::clog
