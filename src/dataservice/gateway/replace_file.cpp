#include "dataservice/gateway/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace tef::dcal {
namespace {

error Fail(std::string_view op, const std::string& path, int e) {
  return Errorf(std::string(op) + " " + path + ": " + std::strerror(e));
}

std::mutex g_faultsMu;
FileFaults g_faults;

FileFaults Faults() {
  std::lock_guard lk(g_faultsMu);
  return g_faults;
}

}  // namespace

int WriteAll(int fd, const std::string& path, std::string_view data, off_t at) {
  const FileFaults faults = Faults();
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t want = data.size() - done;
    if (faults.write) {
      if (int e = faults.write(path, at + static_cast<off_t>(done), want)) return e;
    }
    ssize_t n = ::pwrite(fd, data.data() + done, want, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

namespace {

// Where the bytes live: the link's target when `path` is a symbolic link.
std::string Resolve(const std::string& path) {
  struct stat ls {};
  if (::lstat(path.c_str(), &ls) != 0 || !S_ISLNK(ls.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string r(real);
  std::free(real);
  return r;
}

}  // namespace

int SyncDir(const std::string& dir) {
  if (const FileFaults faults = Faults(); faults.syncDir) {
    if (int e = faults.syncDir(dir)) return e;
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? 0 : errno;
  int e = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return e;
}

namespace {

struct DirBase {
  std::string dir, base;
};

DirBase Split(const std::string& target) {
  auto slash = target.rfind('/');
  if (slash == std::string::npos) return {".", target};
  return {slash == 0 ? "/" : target.substr(0, slash), target.substr(slash + 1)};
}

// A new file beside the target ("dir/.base<tag>-XXXXXX") holding `data`,
// with `mode` (and the owner of `owner`, where we may set it), synced. Its
// path; nothing is left behind on failure.
Result<std::string> WriteBeside(const DirBase& where, const char* tag, std::string_view data, mode_t mode,
                                const struct stat* owner) {
  const std::string& dir = where.dir;
  std::string tmp = dir + (dir.back() == '/' ? "" : "/") + "." + where.base + tag + "-XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return {"", Fail("create temporary file in", dir, errno)};
  tmp.assign(name.data());

  int e = WriteAll(fd, tmp, data, 0);
  if (e == 0 && ::fchmod(fd, mode) != 0) e = errno;
  if (e == 0 && owner != nullptr && (owner->st_uid != ::geteuid() || owner->st_gid != ::getegid())) {
    // Only a privileged process may give the file back to its owner.
    (void)::fchown(fd, owner->st_uid, owner->st_gid);
  }
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    return {"", Fail("write", tmp, e)};
  }
  return {tmp, nullptr};
}

// The whole content of an open file; 0 or an errno value.
int ReadAll(int fd, std::string& out) {
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// Writes `data` over the file from its start and cuts it to that length,
// synced; its room is reserved first. 0 or an errno value.
int Overwrite(int fd, const std::string& path, std::string_view data) {
  if (!data.empty()) {
    int e = ::posix_fallocate(fd, 0, static_cast<off_t>(data.size()));
    // Some file systems cannot reserve; the write still reports a shortage,
    // only later.
    if (e != 0 && e != EOPNOTSUPP && e != EINVAL) return e;
  }
  if (int e = WriteAll(fd, path, data, 0)) return e;
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) return errno;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

}  // namespace

error RewriteInPlace(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::string old;
  if (int e = ReadAll(fd, old)) return Fail("read", path, e);
  // A whole copy of the old text first, so that whatever happens to the file
  // from here on (a failed write, a crash), the old text survives in one
  // piece. Without it nothing is touched.
  const DirBase where = Split(path);
  auto copy = WriteBeside(where, ".orig", old, 0600, nullptr);
  if (copy.err) return Errorf("keep a copy of " + path + ": " + copy.err->Error());
  // The copy's name must outlast a crash too, or the copy is lost with it.
  if (int e = SyncDir(where.dir)) {
    ::unlink(copy.value.c_str());
    return Errorf("keep a copy of " + path + ": " + Fail("sync", where.dir, e)->Error());
  }

  const int e = Overwrite(fd, path, content);
  if (e == 0) {
    ::unlink(copy.value.c_str());
    return nullptr;
  }
  // Cut part-way: the old text goes back.
  if (Overwrite(fd, path, old) == 0) {
    ::unlink(copy.value.c_str());
    return Fail("write", path, e);
  }
  return Errorf("write " + path + ": " + std::strerror(e) +
                "; the old text could not be put back and is kept whole in " + copy.value);
}

error ReplaceFile(const std::string& path, std::string_view content, mode_t mode_if_new) {
  const std::string target = Resolve(path);
  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  mode_t mode = exists ? (st.st_mode & 07777) : mode_if_new;

  const DirBase where = Split(target);
  auto tmp = WriteBeside(where, ".tmp", content, mode, exists ? &st : nullptr);
  if (tmp.err) return tmp.err;

  const FileFaults faults = Faults();
  if (int fault = faults.rename ? faults.rename(target) : 0;
      fault != 0 || ::rename(tmp.value.c_str(), target.c_str()) != 0) {
    const int e = fault != 0 ? fault : errno;
    ::unlink(tmp.value.c_str());
    if ((e == EBUSY || e == EXDEV) && exists) return RewriteInPlace(target, content);
    return Fail("rename", target, e);
  }
  (void)SyncDir(where.dir);
  return nullptr;
}

void SetFileFaultsForTest(FileFaults faults) {
  std::lock_guard lk(g_faultsMu);
  g_faults = std::move(faults);
}

}  // namespace tef::dcal
