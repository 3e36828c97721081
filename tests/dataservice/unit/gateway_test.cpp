// The gateway update against real files and a real shell script under a
// temporary TEF_FS_ROOT.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dataservice/gateway/command.h"
#include "dataservice/gateway/gateway.h"
#include "dataservice/gateway/replace_file.h"
#include "foundation/teferr/teferr.h"
#include "common/files.h"
#include "common/log_capture.h"

namespace tef::dcal {
namespace {

using ::tef::testenv::ReadFile;
using ::tef::testenv::WriteFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records its arguments, one "[...]" line each after the count.
constexpr const char* kRecordArgs = R"sh(d=$(dirname "$0")
printf '%s\n' "$#" > "$d/args"
for a in "$@"; do printf '[%s]\n' "$a" >> "$d/args"; done
)sh";


class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tef-gw-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    if (const char* old = std::getenv("TEF_FS_ROOT")) saved_root_ = old;
    ::setenv("TEF_FS_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ / "configuration");
    fs::create_directories(root_ / "envoy");
    Script(kRecordArgs);
  }
  void TearDown() override {
    if (saved_root_) {
      ::setenv("TEF_FS_ROOT", saved_root_->c_str(), 1);
    } else {
      ::unsetenv("TEF_FS_ROOT");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void Script(std::string_view body) { WriteFile(root_ / "envoy" / "restart_sidecar_envoy.sh", body); }
  void Config(std::string_view text) { WriteFile(ConfigPath(), text); }
  fs::path ConfigPath() const { return root_ / "configuration" / "config"; }
  fs::path Envoy(const char* name) const { return root_ / "envoy" / name; }
  std::vector<std::string> ConfigDirEntries() const { return testenv::FileNames(root_ / "configuration"); }

  fs::path root_;
  std::optional<std::string> saved_root_;
  testlog::LogCapture log_;
};

TEST_F(GatewayTest, RewritesGatewayLinesAndPassesUriAndDataAddress) {
  struct Case {
    const char* name;
    std::string config;
    std::string uri;
    std::string want_config;
    std::string want_addr_arg;
  };
  const std::vector<Case> cases = {
      {"replaces the line, keeps the rest and the final line feed",
       "A=1\nSCALE_GATEWAY_SERVER=old:1\nLOCAL_ADDR=10.0.0.5\n", "gw.example:443",
       "A=1\nSCALE_GATEWAY_SERVER=gw.example:443\nLOCAL_ADDR=10.0.0.5\n", "data-10.0.0.5"},
      {"no gateway line: unchanged, none added; no address line", "A=1\nB=2", "gw:1", "A=1\nB=2", "data-"},
      {"commented and decorated lines are replaced whole, every one",
       "#export SCALE_GATEWAY_SERVER=x\n  export SCALE_GATEWAY_SERVER=y # keep?\nZ=9\n", "gw:2",
       "SCALE_GATEWAY_SERVER=gw:2\nSCALE_GATEWAY_SERVER=gw:2\nZ=9\n", "data-"},
      {"the last address line counts, its second field only",
       "LOCAL_ADDR=1.1.1.1\nexport LOCAL_ADDR=10.0.0.7=extra\nSCALE_GATEWAY_SERVER=o\n", "gw:3",
       "LOCAL_ADDR=1.1.1.1\nexport LOCAL_ADDR=10.0.0.7=extra\nSCALE_GATEWAY_SERVER=gw:3\n", "data-10.0.0.7"},
      {"an empty URI is accepted", "SCALE_GATEWAY_SERVER=old\nLOCAL_ADDR=10.1.2.3\n", "",
       "SCALE_GATEWAY_SERVER=\nLOCAL_ADDR=10.1.2.3\n", "data-10.1.2.3"},
      {"an IPv6 gateway and other URI characters pass as one argument", "SCALE_GATEWAY_SERVER=o\n",
       "https://[fd00::1]:8443/p~a/%20x=y,z@w+v", "SCALE_GATEWAY_SERVER=https://[fd00::1]:8443/p~a/%20x=y,z@w+v\n",
       "data-"},
      {"an empty file stays empty", "", "gw:4", "", "data-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config(c.config);
    fs::remove(Envoy("args"));
    error e = ProcessGatewayInfo(c.uri);
    ASSERT_EQ(e, nullptr) << ErrText(e);
    EXPECT_EQ(ReadFile(ConfigPath()), c.want_config);
    EXPECT_EQ(ReadFile(Envoy("args")), "2\n[" + c.uri + "]\n[" + c.want_addr_arg + "]\n");
    EXPECT_EQ(ConfigDirEntries(), std::vector<std::string>{"config"}) << "no temporary file left behind";
  }
}

TEST_F(GatewayTest, KeepsTheFileModeAcrossTheRewrite) {
  Config("SCALE_GATEWAY_SERVER=old\n");
  ASSERT_EQ(::chmod(ConfigPath().c_str(), 0640), 0);
  ASSERT_EQ(ProcessGatewayInfo("gw:1"), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(GatewayTest, RefusesControlAndShellActiveCharactersBeforeAnythingElse) {
  const std::string original = "SCALE_GATEWAY_SERVER=old\n";
  Config(original);
  const std::vector<std::string> bad = {
      "gw\n",   "gw\rx",   "a\tb",   std::string("a\0b", 3), "a\x7f", "$(reboot)", "`id`", "a;b", "a b",
      "a|b",    "a&b",     "a>b",    "a<b",                  "'",     "\"",        "\\",   "*",   "?",
      "{a,b}",  "(x)",     "!x",     "#x",
  };
  for (const auto& uri : bad) {
    SCOPED_TRACE(testing::PrintToString(uri));
    error e = ProcessGatewayInfo(uri);
    auto coded = teferr::AsCoded(e);
    ASSERT_NE(coded, nullptr) << ErrText(e);
    EXPECT_EQ(coded->Code(), teferr::ErrInvalidInput);
    EXPECT_FALSE(fs::exists(Envoy("args"))) << "the script must not run";
    EXPECT_EQ(ReadFile(ConfigPath()), original);
  }
  // Refused before the file is read: no read error, no read log line.
  fs::remove(ConfigPath());
  EXPECT_EQ(teferr::AsCoded(ProcessGatewayInfo("gw\n"))->Code(), teferr::ErrInvalidInput);
  EXPECT_EQ(log_.Count({"Error reading the file"}), 0);
}

TEST_F(GatewayTest, MissingConfigReturnsTheReadFailureAndRunsNothing) {
  error e = ProcessGatewayInfo("gw:1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(teferr::AsCoded(e), nullptr) << "the read failure comes back unchanged";
  EXPECT_NE(ErrText(e).find(ConfigPath().string()), std::string::npos) << ErrText(e);
  EXPECT_FALSE(fs::exists(Envoy("args")));
  EXPECT_EQ(log_.Count({"error", "Error reading the file", ConfigPath().string()}), 1) << log_.All();
}

TEST_F(GatewayTest, FailingScriptLeavesTheFileAndReportsItsStandardError) {
  const std::string original = "X=1\nSCALE_GATEWAY_SERVER=old\nLOCAL_ADDR=10.0.0.5\n";
  Config(original);
  Script("echo 'envoy: cannot reach gateway' >&2\necho 'not kept'\nexit 3\n");
  error e = ProcessGatewayInfo("gw:1");
  auto coded = teferr::AsCoded(e);
  ASSERT_NE(coded, nullptr) << ErrText(e);
  EXPECT_EQ(coded->Code(), teferr::ErrInternalError);
  EXPECT_EQ(coded->Message(), "envoy: cannot reach gateway\n");
  EXPECT_NE(coded->Error().find("exit status 3"), std::string::npos) << coded->Error();
  EXPECT_EQ(ReadFile(ConfigPath()), original);
  EXPECT_EQ(log_.Count({"Failed to restart consul agent", "exit status 3"}), 1) << log_.All();

  // A script that is not there fails the same way, with the shell's words.
  fs::remove(Envoy("restart_sidecar_envoy.sh"));
  coded = teferr::AsCoded(ProcessGatewayInfo("gw:1"));
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code(), teferr::ErrInternalError);
  EXPECT_NE(coded->Message().find("restart_sidecar_envoy.sh"), std::string::npos) << coded->Message();
  EXPECT_EQ(ReadFile(ConfigPath()), original);
}

// The script inherits none of our descriptors: only /dev/null and the
// stderr pipe on 0-2.
TEST_F(GatewayTest, ScriptGetsNoInheritedDescriptors) {
  Config("SCALE_GATEWAY_SERVER=old\n");
  // find opens its output itself, so the shell's own table stays as it was.
  Script(R"sh(find /proc/$$/fd -mindepth 1 -fprintf "$(dirname "$0")/fds" '%f %l\n'
)sh");
  const fs::path marker = root_ / "marker";
  WriteFile(marker, "x");
  int leak = ::open(marker.c_str(), O_RDONLY);  // no close-on-exec
  ASSERT_GE(leak, 0);
  error e = ProcessGatewayInfo("gw:1");
  ::close(leak);
  ASSERT_EQ(e, nullptr) << ErrText(e);

  const std::string script = Envoy("restart_sidecar_envoy.sh").string();
  std::istringstream fds(ReadFile(Envoy("fds")));
  std::string line;
  int seen = 0;
  while (std::getline(fds, line)) {
    auto sp = line.find(' ');
    int fd = std::stoi(line.substr(0, sp));
    std::string target = line.substr(sp + 1);
    EXPECT_NE(target, marker.string()) << "inherited descriptor " << fd;
    if (fd == 0 || fd == 1) {
      EXPECT_EQ(target, "/dev/null") << fd;
    } else if (fd == 2) {
      EXPECT_EQ(target.rfind("pipe:", 0), 0u) << target;
    } else {
      // Only what the shell opens itself: the script, a saved /dev/null.
      EXPECT_TRUE(target == script || target == "/dev/null") << fd << " -> " << target;
    }
    ++seen;
  }
  EXPECT_GE(seen, 3);
}

// A program starts with no blocked and no ignored signal, whatever the
// calling thread blocks (the stop signals) and the process ignores
// (SIGPIPE). cp copies its own status, so no shell resets anything first.
TEST_F(GatewayTest, CommandStartsWithACleanSignalState) {
  const fs::path out = root_ / "status";
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  CommandResult run = RunCommand({"cp", "/proc/self/status", out.string()});
  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_EQ(run.err, nullptr) << ErrText(run.err) << run.stderr_text;

  std::istringstream status(ReadFile(out));
  unsigned long long blk = ~0ull, ign = ~0ull;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) blk = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigIgn:", 0) == 0) ign = std::stoull(line.substr(7), nullptr, 16);
  }
  EXPECT_EQ(blk, 0u) << std::hex << blk;
  // glibc keeps its two internal signals (32, 33) ignored in the child;
  // they mean nothing to the program it runs.
  EXPECT_EQ(ign & 0x7fffffffull, 0u) << std::hex << ign;

  CommandResult missing = RunCommand({"tef-no-such-program"});
  ASSERT_NE(missing.err, nullptr);
  EXPECT_NE(ErrText(missing.err).find("tef-no-such-program"), std::string::npos) << ErrText(missing.err);
}

TEST_F(GatewayTest, ScriptThatDoesNotEndIsKilledAndTheFileKept) {
  const std::string original = "SCALE_GATEWAY_SERVER=old\n";
  Config(original);
  Script("echo started >&2\nsleep 30\n");
  GatewayOptions opts;
  opts.script_timeout = 300ms;
  error e = ProcessGatewayInfo("gw:1", opts);
  auto coded = teferr::AsCoded(e);
  ASSERT_NE(coded, nullptr) << ErrText(e);
  EXPECT_EQ(coded->Code(), teferr::ErrInternalError);
  EXPECT_EQ(coded->Message(), "started\n");
  EXPECT_NE(coded->Error().find("did not end within"), std::string::npos) << coded->Error();
  EXPECT_EQ(ReadFile(ConfigPath()), original);
}

// A sidecar started in the background keeps the script's standard error
// open; the update must not wait for it.
TEST_F(GatewayTest, BackgroundChildHoldingStderrDoesNotHoldTheUpdate) {
  Config("SCALE_GATEWAY_SERVER=old\n");
  Script("d=$(dirname \"$0\")\necho $$ > \"$d/pgid\"\nsleep 30 &\necho restarted >&2\nexit 0\n");
  GatewayOptions opts;
  opts.script_timeout = 10s;
  error e = ProcessGatewayInfo("gw:1", opts);
  std::string pgid = ReadFile(Envoy("pgid"));
  if (!pgid.empty()) ::kill(-std::stoi(pgid), SIGKILL);
  ASSERT_EQ(e, nullptr) << ErrText(e);
  EXPECT_EQ(ReadFile(ConfigPath()), "SCALE_GATEWAY_SERVER=gw:1\n");
}

// A write that fails (here: the file-size limit) leaves the old file whole
// and no temporary file; the script has run.
TEST_F(GatewayTest, FailedWriteLeavesTheOldFileWhole) {
  std::string original = "SCALE_GATEWAY_SERVER=old\n" + std::string(3000, '#') + "\n";
  Config(original);
  Script("touch \"$(dirname \"$0\")/ran\"\n");
  rlimit old_lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_lim), 0);
  auto old_xfsz = ::signal(SIGXFSZ, SIG_IGN);
  rlimit lim = old_lim;
  lim.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);

  error e = ProcessGatewayInfo("gw-" + std::string(2000, 'a'));

  ::setrlimit(RLIMIT_FSIZE, &old_lim);
  ::signal(SIGXFSZ, old_xfsz);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(teferr::AsCoded(e), nullptr) << "the write failure comes back unchanged: " << ErrText(e);
  EXPECT_TRUE(fs::exists(Envoy("ran")));
  EXPECT_EQ(ReadFile(ConfigPath()), original);
  EXPECT_EQ(ConfigDirEntries(), std::vector<std::string>{"config"});
  EXPECT_EQ(log_.Count({"Error writing gateway info in file", ConfigPath().string()}), 1) << log_.All();
}

// Two updates at once run one after the other, so the file names the
// gateway the sidecar was last restarted with.
TEST_F(GatewayTest, ConcurrentUpdatesDoNotInterleave) {
  Config("SCALE_GATEWAY_SERVER=old\n");
  Script(R"sh(d=$(dirname "$0")
echo "start $1" >> "$d/trace"
sleep 0.2
echo "end $1" >> "$d/trace"
)sh");
  error ea, eb;
  std::thread a([&] { ea = ProcessGatewayInfo("gw-a:1"); });
  std::thread b([&] { eb = ProcessGatewayInfo("gw-b:1"); });
  a.join();
  b.join();
  ASSERT_EQ(ea, nullptr) << ErrText(ea);
  ASSERT_EQ(eb, nullptr) << ErrText(eb);
  std::istringstream trace(ReadFile(Envoy("trace")));
  std::vector<std::string> lines;
  for (std::string l; std::getline(trace, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(6), lines[1].substr(4)) << "a second run started inside the first";
  EXPECT_EQ(lines[2].substr(6), lines[3].substr(4));
  EXPECT_EQ(ReadFile(ConfigPath()), "SCALE_GATEWAY_SERVER=" + lines[3].substr(4) + "\n");
}

TEST_F(GatewayTest, ReplaceFileFollowsALinkAndRewritesInPlace) {
  const fs::path real = root_ / "configuration" / "real";
  WriteFile(real, "old contents that are fairly long\n");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  fs::create_symlink(real, ConfigPath());

  ASSERT_EQ(ReplaceFile(ConfigPath().string(), "new\n"), nullptr);
  EXPECT_TRUE(fs::is_symlink(ConfigPath())) << "the link stays a link";
  EXPECT_EQ(ReadFile(real), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The in-place form (for a file that cannot be renamed over): shorter and
  // longer texts both come out exact.
  ASSERT_EQ(RewriteInPlace(real.string(), "a much longer text than the one before it\n"), nullptr);
  EXPECT_EQ(ReadFile(real), "a much longer text than the one before it\n");
  ASSERT_EQ(RewriteInPlace(real.string(), "x"), nullptr);
  EXPECT_EQ(ReadFile(real), "x");

  // A new file gets the given mode whatever the umask.
  const fs::path fresh = root_ / "configuration" / "fresh";
  mode_t old_umask = ::umask(077);
  error e = ReplaceFile(fresh.string(), "y", 0644);
  ::umask(old_umask);
  ASSERT_EQ(e, nullptr) << ErrText(e);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Faults injected into the rewrite of a file that cannot be renamed over (a
// file bind-mounted on its own): the writes to it fail part-way.
class InPlaceFaults {
 public:
  // Writes to `path` stop with EIO once `allowed` bytes have gone in;
  // `restoreFails` keeps them failing for the write that puts the old text
  // back; `copyFails` fails the copy of the old text.
  InPlaceFaults(std::string path, std::size_t allowed, bool restoreFails, bool copyFails = false)
      : path_(std::move(path)), left_(allowed), restoreFails_(restoreFails), copyFails_(copyFails) {
    FileFaults f;
    f.rename = [](const std::string&) { return EBUSY; };
    f.write = [this](const std::string& p, off_t, std::size_t& n) {
      std::lock_guard lk(mu_);
      if (p != path_) return copyFails_ && p.find(".orig-") != std::string::npos ? EIO : 0;
      if (failed_ && !restoreFails_) return 0;  // the old text goes back
      if (n > left_) n = left_;
      if (n == 0) {
        failed_ = true;
        return EIO;
      }
      left_ -= n;
      return 0;
    };
    SetFileFaultsForTest(std::move(f));
  }
  ~InPlaceFaults() { SetFileFaultsForTest({}); }

 private:
  std::mutex mu_;
  std::string path_;
  std::size_t left_;
  bool restoreFails_, copyFails_;
  bool failed_ = false;
};

TEST_F(GatewayTest, InPlaceRewriteThatFailsPartWayKeepsTheOldTextWhole) {
  const std::string original = "SCALE_GATEWAY_SERVER=old\n" + std::string(5000, '#') + "\nLOCAL_ADDR=10.0.0.5\n";
  const std::string path = ConfigPath().string();
  struct Case {
    const char* what;
    std::size_t allowed;
    bool restoreFails, copyFails;
  };
  const Case cases[] = {
      {"cut after a few bytes, put back", 10, false, false},
      {"cut after most of the text, put back", 4000, false, false},
      {"the copy of the old text cannot be made: refused untouched", 1u << 20, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config(original);
    error e;
    {
      InPlaceFaults faults(path, c.allowed, c.restoreFails, c.copyFails);
      e = ProcessGatewayInfo("gw-new:1");
    }
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(ReadFile(ConfigPath()) == original) << "the file was left cut or changed";
    EXPECT_EQ(ConfigDirEntries(), std::vector<std::string>{"config"}) << "a copy was left behind";
  }
  EXPECT_EQ(log_.Count({"Error writing gateway info in file", path}), 3) << log_.All();

  // Without faults the in-place rewrite goes through whole.
  Config(original);
  {
    InPlaceFaults none(path, 1u << 20, false);
    ASSERT_EQ(ProcessGatewayInfo("gw-new:1"), nullptr);
  }
  EXPECT_TRUE(ReadFile(ConfigPath()) == "SCALE_GATEWAY_SERVER=gw-new:1\n" + std::string(5000, '#') + "\nLOCAL_ADDR=10.0.0.5\n");
  EXPECT_EQ(ConfigDirEntries(), std::vector<std::string>{"config"});
}

// The copy of the old text is durable, its name included, before a byte of
// the file is overwritten: its folder is synced in between. A folder that
// cannot be synced stops the rewrite with the file untouched and no copy.
TEST_F(GatewayTest, InPlaceRewriteSyncsTheCopysFolderFirst) {
  const std::string original = "SCALE_GATEWAY_SERVER=old\n";
  const std::string path = ConfigPath().string();
  const std::string dir = (root_ / "configuration").string();
  std::mutex mu;
  std::vector<std::string> events;
  int syncFails = 0;
  auto note = [&](std::string e) {
    std::lock_guard lk(mu);
    if (events.empty() || events.back() != e) events.push_back(std::move(e));
  };
  FileFaults f;
  f.write = [&](const std::string& p, off_t, std::size_t&) {
    note(p == path ? "write the file" : p.find(".orig-") != std::string::npos ? "write the copy" : "write " + p);
    return 0;
  };
  f.syncDir = [&](const std::string& d) {
    note(d == dir ? "sync its folder" : "sync " + d);
    return syncFails;
  };
  SetFileFaultsForTest(f);
  struct Reset {
    ~Reset() { SetFileFaultsForTest({}); }
  } reset;

  Config(original);
  ASSERT_EQ(RewriteInPlace(path, "SCALE_GATEWAY_SERVER=new\n"), nullptr);
  EXPECT_EQ(ReadFile(ConfigPath()), "SCALE_GATEWAY_SERVER=new\n");
  EXPECT_EQ(events, (std::vector<std::string>{"write the copy", "sync its folder", "write the file"}));

  events.clear();
  syncFails = EIO;
  Config(original);
  error e = RewriteInPlace(path, "SCALE_GATEWAY_SERVER=new\n");
  ASSERT_NE(e, nullptr);
  EXPECT_NE(ErrText(e).find(std::strerror(EIO)), std::string::npos) << ErrText(e);
  EXPECT_EQ(events, (std::vector<std::string>{"write the copy", "sync its folder"}));
  EXPECT_EQ(ReadFile(ConfigPath()), original);
  EXPECT_EQ(ConfigDirEntries(), std::vector<std::string>{"config"}) << "a copy was left behind";
}

// When not even the old text can be written back, a whole copy of it stays
// beside the file and the error says where.
TEST_F(GatewayTest, InPlaceRewriteThatCannotPutTheOldTextBackLeavesACopy) {
  const std::string original = "SCALE_GATEWAY_SERVER=old\n" + std::string(3000, '#') + "\n";
  Config(original);
  const std::string path = ConfigPath().string();
  error e;
  {
    InPlaceFaults faults(path, 100, true);
    e = RewriteInPlace(path, "SCALE_GATEWAY_SERVER=new\n" + std::string(3000, '%') + "\n");
  }
  ASSERT_NE(e, nullptr);
  std::vector<std::string> names = ConfigDirEntries();
  ASSERT_EQ(names.size(), 2u);
  const std::string copy = names[0] == "config" ? names[1] : names[0];
  EXPECT_TRUE(ReadFile(root_ / "configuration" / copy) == original) << "the copy is not the old text";
  EXPECT_NE(ErrText(e).find(copy), std::string::npos) << ErrText(e);
}

}  // namespace
}  // namespace tef::dcal
