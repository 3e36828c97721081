/*
 * Keeps one small JSON file per upload that is to be taken back, named by its chunk id, so that
 * the work outlasts a restart. Write puts a record on disk through a temporary file, Remove
 * deletes it, and Load turns the files still there into items marked as recorded. The time taken
 * in the constructor lets Load tell a temporary file left by an earlier run from one being written
 * now. Records that fail to parse are renamed, so that later loads pass over them.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "dataservice/dcal/takeback.h"
#include "dataservice/gateway/replace_file.h"
#include "foundation/clog/clog.h"
#include "foundation/text/json.h"

namespace tef::dcal {
namespace {

clog::LogFields Log(error e = nullptr) { return {clog::mname::DCAL, clog::op::UPLOAD, std::move(e)}; }

constexpr std::string_view kRecordSuffix = ".json";
// A record being written; one a crash left behind is read like a record.
constexpr std::string_view kTempSuffix = ".json.tmp";
// Goes after the whole name: x.json becomes x.json.bad, which ends in neither suffix above, so
// Load skips it.
constexpr std::string_view kBadSuffix = ".bad";

struct Record {
  std::string ChunkID;
  std::string ObjectID;
  uint32_t CloudAccountID = 0;
  std::string Bucket;

  static constexpr auto Fields() {
    return std::make_tuple(text::Member("ChunkID", &Record::ChunkID, "chunkid"),
                           text::Member("ObjectID", &Record::ObjectID, "objectid"),
                           text::Member("CloudAccountID", &Record::CloudAccountID, "cloudaccountid"),
                           text::Member("Bucket", &Record::Bucket, "bucket"));
  }
};

// The error number is passed in, so building the message cannot change it first.
error Fail(std::string_view op, const std::string& path, int e) {
  return Errorf(std::string(op) + " " + path + ": " + std::strerror(e));
}

// The size test comes first because the subtraction would wrap for a string shorter than the
// suffix.
bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// "/a/b" gives "/a", and "/a" gives "/". A trailing slash would give the folder itself, which is
// why the constructor strips them.
std::string Parent(const std::string& dir) {
  const auto slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// The folder and those above it; the folder itself private.
int MakeDir(const std::string& dir) {
  struct stat st {};
  // A folder that already exists is taken as it is, its mode unchanged.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  // The entry of each folder made here must outlast a crash as well.
  std::vector<std::string> made;
  // The search starts past the leading slash. For /a/b/c this makes /a and /a/b; the last part is
  // left to the private mkdir below.
  for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    const std::string up = dir.substr(0, at);
    if (::mkdir(up.c_str(), 0755) == 0) {
      made.push_back(up);
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  if (::mkdir(dir.c_str(), 0700) == 0) {
    made.push_back(dir);
  } else if (errno != EEXIST) {
    return errno;
  }
  // EEXIST is also what mkdir gives when a plain file has the name, so the type is checked again.
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  for (const auto& d : made) {
    if (int e = SyncDir(Parent(d))) return e;
  }
  return 0;
}

// Whether the file was last changed before `t`.
bool Before(const std::string& path, const timespec& t) {
  struct stat st {};
  // A file that cannot be examined counts as not older, which makes Load leave a temporary file
  // alone.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return st.st_mtim.tv_sec < t.tv_sec || (st.st_mtim.tv_sec == t.tv_sec && st.st_mtim.tv_nsec < t.tv_nsec);
}

// The whole file when it is a regular one of at most kMaxTakeBackRecordBytes.
Result<std::string> ReadSmall(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the open
  // from hanging on a FIFO. The type is then checked on the descriptor, so it is that of the very
  // file being read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {"", Fail("open", path, errno)};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {"", Fail("stat", path, errno)};
  if (!S_ISREG(st.st_mode)) return {"", Errorf(path + " is not a regular file")};
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", Fail("read", path, errno)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked as the bytes arrive, so a file that grows meanwhile is still bounded: at most one
    // buffer beyond the limit is held.
    if (out.size() > kMaxTakeBackRecordBytes) {
      return {"", Errorf(path + " is larger than " + std::to_string(kMaxTakeBackRecordBytes) + " bytes")};
    }
  }
  return {std::move(out), nullptr};
}

// The item a record file holds; its chunk id must be the file's name, which
// is how the record is removed.
Result<TakeBackItem> Parse(const std::string& path, std::string_view stem) {
  auto text = ReadSmall(path);
  if (text.err) return {{}, text.err};
  Record r;
  text::DecodeOptions opt;
  opt.max_bytes = kMaxTakeBackRecordBytes;
  if (error err = text::DecodeWhole(text.value, r, opt)) return {{}, err};
  auto chunk = Uuid::Parse(r.ChunkID);
  if (chunk.err) return {{}, Errorf("no chunk id")};
  auto object = Uuid::Parse(r.ObjectID);
  if (object.err) return {{}, Errorf("no object id")};
  // Compared in the form String() gives, from which Write and Remove build their paths.
  if (chunk.value.String() != stem) return {{}, Errorf("its chunk id is not its name")};
  if (r.Bucket.empty()) return {{}, Errorf("no bucket")};
  TakeBackItem item;
  item.chunkId = chunk.value;
  item.objectId = object.value;
  item.target = r.CloudAccountID;
  item.bucket = std::move(r.Bucket);
  item.recorded = true;
  return {std::move(item), nullptr};
}

}  // namespace

TakeBackRecords::TakeBackRecords(std::string dir) : dir_(std::move(dir)) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  // The clock file times are taken from: a file written after this has a
  // time no earlier.
  ::clock_gettime(CLOCK_REALTIME_COARSE, &since_);
}

error TakeBackRecords::Write(const TakeBackItem& item) const {
  if (int e = MakeDir(dir_)) return Fail("make the folder", dir_, e);
  Record r{item.chunkId.String(), item.objectId.String(), item.target, item.bucket};
  auto text = text::EncodeJSON(r);
  if (text.err) return text.err;
  const std::string base = dir_ + "/" + r.ChunkID;
  const std::string tmp = base + std::string(kTempSuffix);
  const std::string path = base + std::string(kRecordSuffix);
  // O_TRUNC lets a new write take over a temporary file left for the same chunk.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("create", tmp, errno);
  int e = WriteAll(fd, tmp, text.value, 0);
  // The data must be on disk before the rename, or a crash could leave the final name on an empty
  // or partial file. The first error is the one kept.
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    return Fail("write", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before unlink, which may set errno itself.
    e = errno;
    ::unlink(tmp.c_str());
    return Fail("rename", tmp, e);
  }
  // The rename outlasts a crash only once the folder is synced. On failure here the record stays
  // under its final name although the caller gets an error.
  if ((e = SyncDir(dir_))) return Fail("sync", dir_, e);
  return nullptr;
}

// Tries both names, since a record may exist under either. A missing file is no error, so calling
// this twice does no harm; other failures are only logged.
void TakeBackRecords::Remove(const Uuid& chunkId) const {
  const std::string base = dir_ + "/" + chunkId.String();
  for (std::string_view suffix : {kRecordSuffix, kTempSuffix}) {
    const std::string path = base + std::string(suffix);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      Log(Fail("remove", path, errno))
          .Errorf("The record %s of a finished take-back could not be removed; the next start takes it back again",
                  path);
    }
  }
}

// Returns at most `max` items; a folder that does not exist gives an empty result without error.
// If reading the folder fails midway, the items found so far are returned along with the error.
TakeBackRecords::Loaded TakeBackRecords::Load(std::size_t max, const std::function<bool()>& stop) const {
  Loaded out;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    if (errno != ENOENT) out.err = Fail("open", dir_, errno);
    return out;
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  bool stopped = false;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) out.err = Fail("read", dir_, errno);
      break;
    }
    const std::string name = e->d_name;
    std::string_view stem;
    if (EndsWith(name, kTempSuffix)) {
      stem = std::string_view(name).substr(0, name.size() - kTempSuffix.size());
    } else if (EndsWith(name, kRecordSuffix)) {
      stem = std::string_view(name).substr(0, name.size() - kRecordSuffix.size());
    } else {
      continue;  // ".bad" and anything not ours
    }
    // From here the loop only counts, by name and without opening the files. With max 2 and five
    // good .json records, two are returned and left is 3.
    if (stopped || out.items.size() >= max) {
      ++out.left;
      continue;
    }
    if (stop && stop()) {
      stopped = true;
      ++out.left;
      continue;
    }
    const std::string path = dir_ + "/" + name;
    if (EndsWith(name, kTempSuffix) && !Before(path, since_)) continue;  // being written now
    auto item = Parse(path, stem);
    // The file may have been removed between the listing and the read; that is not a bad record,
    // so nothing is logged or renamed.
    if (item.err && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) continue;  // done meanwhile
    if (item.err) {
      const std::string aside = path + std::string(kBadSuffix);
      if (::rename(path.c_str(), aside.c_str()) == 0) {
        Log(item.err).Errorf("The take-back record %s cannot be read and is moved aside to %s, Err: %v", path, aside,
                             item.err);
      } else {
        Log(item.err).Errorf("The take-back record %s cannot be read (and could not be moved aside: %s), Err: %v",
                             path, std::strerror(errno), item.err);
      }
      continue;
    }
    out.items.push_back(std::move(item.value));
  }
  return out;
}

}  // namespace tef::dcal
