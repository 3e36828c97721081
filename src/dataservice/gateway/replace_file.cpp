#include "dataservice/gateway/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tef::dcal {
namespace {

error Fail(std::string_view op, const std::string& path, int e) {
  return Errorf(std::string(op) + " " + path + ": " + std::strerror(e));
}

// 0 or an errno value.
int WriteAll(int fd, std::string_view data, off_t at) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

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

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

error RewriteInPlace(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open", path, errno);
  int e = 0;
  if (!content.empty()) {
    e = ::posix_fallocate(fd, 0, static_cast<off_t>(content.size()));
    // Some file systems cannot reserve; the write below still reports a
    // shortage, only later.
    if (e == EOPNOTSUPP || e == EINVAL) e = 0;
    if (e != 0) {
      ::close(fd);
      return Fail("reserve", path, e);
    }
  }
  e = WriteAll(fd, content, 0);
  if (e == 0 && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) e = errno;
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  return e == 0 ? nullptr : Fail("write", path, e);
}

error ReplaceFile(const std::string& path, std::string_view content, mode_t mode_if_new) {
  const std::string target = Resolve(path);
  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  mode_t mode = exists ? (st.st_mode & 07777) : mode_if_new;

  std::string dir, base;
  if (auto slash = target.rfind('/'); slash == std::string::npos) {
    dir = ".";
    base = target;
  } else {
    dir = slash == 0 ? "/" : target.substr(0, slash);
    base = target.substr(slash + 1);
  }
  std::string tmp = dir + (dir.back() == '/' ? "" : "/") + "." + base + ".tmp-XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail("create temporary file in", dir, errno);
  tmp.assign(name.data());

  int e = WriteAll(fd, content, 0);
  if (e == 0 && ::fchmod(fd, mode) != 0) e = errno;
  if (e == 0 && exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Only a privileged process may give the file back to its owner.
    (void)::fchown(fd, st.st_uid, st.st_gid);
  }
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    return Fail("write", tmp, e);
  }

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    e = errno;
    ::unlink(tmp.c_str());
    if ((e == EBUSY || e == EXDEV) && exists) return RewriteInPlace(target, content);
    return Fail("rename", target, e);
  }
  SyncDir(dir);
  return nullptr;
}

}  // namespace tef::dcal
