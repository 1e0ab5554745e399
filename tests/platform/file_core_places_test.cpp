// The file core's ways of putting finished files in place: a set of files as one
// change (killed or failing at every step of the core's seam), a move with one
// rule for a file at the target and its copy across file systems, and the
// freedesktop trash of the file's own volume with its record written first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "filecore/move_into_place.h"
#include "filecore/safe_file.h"
#include "filecore/set_commit.h"
#include "filecore/step_seam.h"
#include "filecore/trash.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

Files Folder(const std::string& folder) {
  Files out;
  for (const auto& e : fs::directory_iterator(folder))
    out[e.path().filename().string()] = e.is_regular_file() ? ReadText(e.path().string()) : "<folder>";
  return out;
}

// The variable set for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

class Dir {
 public:
  explicit Dir(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~Dir() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// ---- Set commit ------------------------------------------------------------------------------

struct SetCase {
  const char* name;
  Files earlier;                  // under the final names before the commit
  Files fresh;                    // the new set, by final name
  std::vector<std::string> gone;  // names that go with the change
};

const SetCase kSetCases[] = {
    {"three parts over three",
     {{"s.z01", "old 1"}, {"s.z02", "old 2"}, {"s.zip", "old end"}},
     {{"s.z01", "new 1"}, {"s.z02", "new 2"}, {"s.zip", "new end"}},
     {}},
    {"a new set", {}, {{"s001.zip", "new 1"}, {"s002.zip", "new 2"}}, {}},
    {"three parts over two",
     {{"s.z01", "old 1"}, {"s.zip", "old end"}},
     {{"s.z01", "new 1"}, {"s.z02", "new 2"}, {"s.zip", "new end"}},
     {}},
    {"names the journal must encode",
     {{"moj 100% skup.z01", "old 1"}, {"moj 100% skup.zip", "old end"}},
     {{"moj 100% skup.z01", "new 1"}, {"moj 100% skup.zip", "new end"}},
     {}},
    // A name that goes but holds nothing is no step of the change.
    {"two parts over four, the rest gone",
     {{"s001.zip", "old 1"}, {"s002.zip", "old 2"}, {"s003.zip", "old 3"}, {"s004.zip", "old end"}},
     {{"s001.zip", "new 1"}, {"s002.zip", "new end"}},
     {"s003.zip", "s004.zip", "s005.zip"}},
};

// Writes the new files of c under hidden names through the core into files and
// gives the members of the set (the names that go last): false when a write failed.
bool WriteNewFiles(const Dir& dir, const SetCase& c, std::vector<filecore::SafeFile>& files,
                   std::vector<filecore::SetMember>& set) {
  files = std::vector<filecore::SafeFile>(c.fresh.size());
  size_t i = 0;
  for (const auto& [name, data] : c.fresh) {
    filecore::SafeFile& f = files[i++];
    if (!f.CreateIn(dir.fd(), 0644) || !f.Write(data.data(), data.size()) || !f.Sync() || !f.Close()) return false;
    set.push_back({f.TempName(), name});
  }
  for (const std::string& name : c.gone) set.push_back({std::string(), name});
  return true;
}

// Writes the new files and commits them: true when the commit succeeded.
bool WriteAndCommit(const std::string& folder, const SetCase& c) {
  Dir dir(folder);
  std::vector<filecore::SafeFile> files;
  std::vector<filecore::SetMember> set;
  return WriteNewFiles(dir, c, files, set) && filecore::CommitSet(dir.fd(), set);
}

void Prepare(const std::string& folder, const Files& earlier) {
  fs::create_directories(folder);
  for (const auto& [name, data] : earlier) WriteAll(folder + "/" + name, data);
}

// A killed writer, then the next write in its folder: the final names hold the
// earlier set whole or the new one whole, and nothing hidden stays.
TEST(SetCommit, KilledAtEveryStepLeavesOneWholeSet) {
  TempDir dir("setkill");
  for (const SetCase& c : kSetCases) {
    SCOPED_TRACE(c.name);
    int killed = 0;
    for (int n = 1; n < 200; ++n) {
      SCOPED_TRACE("killed at step " + std::to_string(n));
      const std::string folder = dir.file(std::string(c.name) + "-" + std::to_string(n));
      Prepare(folder, c.earlier);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        setenv("TARVI_DISK_KILL", ("any:" + std::to_string(n)).c_str(), 1);
        _exit(WriteAndCommit(folder, c) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      const int code = WEXITSTATUS(status);
      ASSERT_TRUE(code == 0 || code == filecore::kKilledAtStep) << code;
      // The next write in that folder settles what the killed one left.
      filecore::SafeFile next;
      ASSERT_TRUE(next.Create(folder + "/other"));
      ASSERT_TRUE(next.Write("x", 1) && next.Commit(false));
      Files now = Folder(folder);
      EXPECT_EQ(now.erase("other"), 1u);
      if (code == 0) {
        EXPECT_EQ(now, c.fresh);
        EXPECT_GE(killed, 5);
        break;
      }
      ++killed;
      EXPECT_TRUE(now == c.earlier || now == c.fresh) << "a mixed set";
      for (const auto& [name, data] : now) EXPECT_NE(name.rfind(".tarvi-", 0), 0u) << name;
      if (HasFailure()) return;
    }
  }
}

// The commit itself settles only the journals of ended processes: one of a
// living process is its own business, whatever state its names are in.
TEST(SetCommit, AJournalOfALivingProcessIsLeftAlone) {
  TempDir dir("setlive");
  const std::string folder = dir.file("f");
  Prepare(folder, {{"a.zip", "old"}});
  const std::string journal = ".tarvi-set-" + std::to_string(getppid()) + "-abc.journal";
  WriteAll(folder + "/" + journal, "tarvi-set 1\n0 1 2 %2Ex a.zip %\nend\n");
  EXPECT_EQ(filecore::RecoverSetsIn(folder), 0);
  EXPECT_TRUE(fs::exists(folder + "/" + journal));
  EXPECT_TRUE(filecore::IsSetName(journal));
  EXPECT_FALSE(filecore::IsSetName(".tarvi-12-abc.tmp"));
}

// A failing step (each write, sync, close and rename of the commit, the renames
// of the names that go included): the commit reports the cause, the earlier set
// is as it was, and no name of the commit stays.
TEST(SetCommit, AFailingStepLeavesTheEarlierSet) {
  TempDir dir("setfail");
  for (const SetCase* c : {&kSetCases[0], &kSetCases[4]}) {
    SCOPED_TRACE(c->name);
    std::vector<std::string> steps = {"write:1", "sync:1", "close:1"};
    // The journal's rename, each new file's and each name's that goes and holds a file.
    size_t renames = 1 + c->fresh.size();
    for (const std::string& name : c->gone) renames += c->earlier.count(name);
    for (size_t n = 1; n <= renames; ++n) steps.push_back("rename:" + std::to_string(n));
    for (const std::string& step : steps) {
      SCOPED_TRACE(step);
      const std::string folder = dir.file(std::string(c->name) + "-" + step);
      Prepare(folder, c->earlier);
      Dir d(folder);
      std::vector<filecore::SafeFile> files;
      std::vector<filecore::SetMember> set;
      ASSERT_TRUE(WriteNewFiles(d, *c, files, set));
      {
        ScopedEnv fault("TARVI_DISK_FAULT", step + ":" + std::to_string(EIO));
        errno = 0;
        EXPECT_FALSE(filecore::CommitSet(d.fd(), set));
        EXPECT_EQ(errno, EIO);
      }
      files.clear();
      EXPECT_EQ(Folder(folder), c->earlier);
    }
  }
}

// A journal of the first kind, as every commit without names that go writes it
// and as commits before there were such names wrote it, left by an ended
// process: the next write in the folder still settles it.
TEST(SetCommit, AJournalOfTheFirstKindIsSettled) {
  TempDir dir("setold");
  const std::string folder = dir.file("f");
  Prepare(folder, {{"a.zip", "new"}});
  const pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string id = ".tarvi-set-" + std::to_string(ended) + "-abc";
  // Killed after its last rename: the name holds the new file, the earlier one is kept.
  WriteAll(folder + "/" + id + "-0.kept", "old");
  struct stat st {};
  ASSERT_EQ(stat((folder + "/a.zip").c_str(), &st), 0);
  WriteAll(folder + "/" + id + ".journal", "tarvi-set 1\n1 " + std::to_string(st.st_dev) + " " +
                                               std::to_string(st.st_ino) + " .tarvi-" + std::to_string(ended) +
                                               "-xyz.tmp a.zip " + id + "-0.kept\nend\n");
  filecore::SafeFile next;
  ASSERT_TRUE(next.Create(folder + "/other"));
  ASSERT_TRUE(next.Write("x", 1) && next.Commit(false));
  EXPECT_EQ(Folder(folder), (Files{{"a.zip", "new"}, {"other", "x"}}));
}

// ---- Move into place -------------------------------------------------------------------------

// A folder on another file system than the test's own, when the machine has one.
std::string OtherVolume(const std::string& near) {
  struct stat a {
  }, b{};
  if (stat(near.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return {};
  char pattern[] = "/dev/shm/tarvi-core-XXXXXX";
  return mkdtemp(pattern) ? pattern : std::string();
}

class Volume {
 public:
  explicit Volume(const std::string& near) : path_(OtherVolume(near)) {}
  ~Volume() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(MoveIntoPlace, OneRuleForAFileAtTheTarget) {
  TempDir dir("move");
  Volume other(dir.path());
  struct Case {
    const char* name;
    bool across;
    filecore::AtTarget rule;
    bool targetThere;
    bool moves;
  } cases[] = {
      {"replace, one volume", false, filecore::AtTarget::kReplace, true, true},
      {"never replace, one volume", false, filecore::AtTarget::kNeverReplace, true, false},
      {"never replace, no file there", false, filecore::AtTarget::kNeverReplace, false, true},
      {"replace, across volumes", true, filecore::AtTarget::kReplace, true, true},
      {"never replace, across volumes", true, filecore::AtTarget::kNeverReplace, true, false},
      {"never replace, across volumes, no file there", true, filecore::AtTarget::kNeverReplace, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.across && other.path().empty()) continue;
    const std::string base = (c.across ? other.path() : dir.path()) + "/" + std::to_string(++n);
    fs::create_directories(base);
    const std::string from = base + "/src.bin", to = dir.file("to-" + std::to_string(n));
    WriteAll(from, "new bytes");
    chmod(from.c_str(), 0640);
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, from.c_str(), times, 0);
    if (c.targetThere) WriteAll(to, "earlier");
    uint64_t heard = 0;
    const bool moved = filecore::MoveIntoPlace(from, to, c.rule, [&](uint64_t k) { heard = k; });
    EXPECT_EQ(moved, c.moves);
    if (!c.moves) {
      EXPECT_EQ(errno, EEXIST);
      EXPECT_EQ(ReadText(from), "new bytes");
      EXPECT_EQ(ReadText(to), "earlier");
      continue;
    }
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(ReadText(to), "new bytes");
    struct stat st {};
    ASSERT_EQ(stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(heard, c.across ? 9u : 0u);
    EXPECT_EQ(Folder(base).size(), 0u) << "a hidden copy left";
  }
}

// A copy across volumes that fails at any step of the core leaves the source and
// the target as they were, and nothing hidden beside the target.
TEST(MoveIntoPlace, AFailedCopyAcrossVolumesChangesNothing) {
  TempDir dir("movefail");
  Volume other(dir.path());
  if (other.path().empty()) GTEST_SKIP() << "no second file system here";
  for (const char* step : {"write:1", "sync:1", "close:1", "rename:2"}) {
    SCOPED_TRACE(step);
    const std::string from = other.path() + "/src", to = dir.file("to");
    WriteAll(from, "new");
    WriteAll(to, "earlier");
    {
      ScopedEnv fault("TARVI_DISK_FAULT", std::string(step) + ":" + std::to_string(ENOSPC));
      EXPECT_FALSE(filecore::MoveIntoPlace(from, to, filecore::AtTarget::kReplace));
      EXPECT_EQ(errno, ENOSPC);
    }
    EXPECT_EQ(ReadText(from), "new");
    EXPECT_EQ(Folder(dir.path()), (Files{{"to", "earlier"}}));
  }
}

// ---- Trash -----------------------------------------------------------------------------------

class Trash : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.file("data");
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }
  void TearDown() override { filecore::SetTopFolderLookup(nullptr); }
  // The record of a trashed file: its Path line decoded and a well-formed date.
  static void ExpectRecord(const std::string& trash, const std::string& name, const std::string& path) {
    const std::string text = ReadText(trash + "/info/" + name + ".trashinfo");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m,
                                 std::regex("\\[Trash Info\\]\nPath=(.*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:"
                                            "\\d\\d:\\d\\d\n")))
        << text;
    std::string decoded;
    const std::string p = m[1];
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '%') {
        decoded += static_cast<char>(std::stoi(p.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(p[i])) || strchr("/-_.~", p[i])) << p;
        decoded += p[i];
      }
    }
    EXPECT_EQ(decoded, path);
  }
  TempDir dir_{"trash"};
  std::string data_;
};

TEST_F(Trash, HomeTrashWithItsRecord) {
  const std::string file = dir_.file("izvješće 1%.pdf");
  WriteAll(file, "first");
  std::string where;
  ASSERT_TRUE(filecore::MoveToTrash(file, &where));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(where, data_ + "/Trash/files/izvješće 1%.pdf");
  EXPECT_EQ(ReadText(where), "first");
  ExpectRecord(data_ + "/Trash", "izvješće 1%.pdf", file);
  EXPECT_EQ(fs::status(data_ + "/Trash").permissions() & fs::perms::all, fs::perms::owner_all);

  // A second file of that name gets a name of its own there; restored, its record goes.
  WriteAll(file, "second");
  ASSERT_TRUE(filecore::MoveToTrash(file, &where));
  EXPECT_EQ(where, data_ + "/Trash/files/izvješće 1%.pdf.1");
  ExpectRecord(data_ + "/Trash", "izvješće 1%.pdf.1", file);
  ASSERT_TRUE(filecore::RestoreFromTrash(where, file));
  EXPECT_EQ(ReadText(file), "second");
  EXPECT_FALSE(fs::exists(data_ + "/Trash/info/izvješće 1%.pdf.1.trashinfo"));
  // Never over a file that took the name.
  EXPECT_FALSE(filecore::RestoreFromTrash(data_ + "/Trash/files/izvješće 1%.pdf", file));
  EXPECT_EQ(errno, EEXIST);
}

// A record that cannot be written whole (a full or failing disk at any of its
// steps) keeps the file where it was and leaves no record; a move that fails
// after the record removes it.
TEST_F(Trash, ARecordNotWrittenWholeKeepsTheFile) {
  const std::string file = dir_.file("a.txt");
  for (const bool link : {false, true}) {
    for (const char* step : {"write:1", "sync:1", "close:1", "rename:1"}) {
      if (link && std::string(step) == "rename:1") continue;  // a link is no rename
      SCOPED_TRACE(std::string(link ? "link " : "move ") + step);
      WriteAll(file, "kept");
      {
        ScopedEnv fault("TARVI_DISK_FAULT", std::string(step) + ":" + std::to_string(ENOSPC));
        EXPECT_FALSE(link ? filecore::LinkToTrash(file) : filecore::MoveToTrash(file));
        EXPECT_EQ(errno, ENOSPC);
      }
      EXPECT_EQ(ReadText(file), "kept");
      EXPECT_TRUE(fs::is_empty(data_ + "/Trash/info"));
      EXPECT_TRUE(fs::is_empty(data_ + "/Trash/files"));
    }
  }
}

// The name keeps the file while the trash gets a second name of it.
TEST_F(Trash, ALinkInTheTrashKeepsTheName) {
  const std::string file = dir_.file("prog.exe");
  WriteAll(file, "earlier program");
  std::string where;
  ASSERT_TRUE(filecore::LinkToTrash(file, &where));
  EXPECT_EQ(ReadText(file), "earlier program");
  struct stat a {
  }, b{};
  ASSERT_EQ(stat(file.c_str(), &a), 0);
  ASSERT_EQ(stat(where.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  ExpectRecord(data_ + "/Trash", "prog.exe", file);
  filecore::DropFromTrash(where);
  EXPECT_TRUE(fs::is_empty(data_ + "/Trash/info"));
  EXPECT_TRUE(fs::is_empty(data_ + "/Trash/files"));
}

std::string g_top;
std::string TestTop(const std::string&) { return g_top; }

// A file on another volume goes to that volume's trash, by a rename there: the
// shared ".Trash/<uid>" when ".Trash" is a real sticky folder, else ".Trash-<uid>".
TEST_F(Trash, AnotherVolumeHasItsOwnTrash) {
  Volume other(dir_.path());
  if (other.path().empty()) GTEST_SKIP() << "no second file system here";
  const std::string uid = std::to_string(geteuid());
  struct Case {
    const char* name;
    std::function<void(const std::string& top)> make;
    std::string trash;  // under top
  } cases[] = {
      {"no shared trash", [](const std::string&) {}, "/.Trash-" + uid},
      {"a sticky shared trash",
       [](const std::string& top) {
         fs::create_directory(top + "/.Trash");
         chmod((top + "/.Trash").c_str(), 01777);
       },
       "/.Trash/" + uid},
      {"a shared trash without the sticky bit",
       [](const std::string& top) {
         fs::create_directory(top + "/.Trash");
         chmod((top + "/.Trash").c_str(), 0777);
       },
       "/.Trash-" + uid},
      {"a shared trash that is a link",
       [](const std::string& top) {
         fs::create_directory(top + "/elsewhere");
         chmod((top + "/elsewhere").c_str(), 01777);
         fs::create_directory_symlink(top + "/elsewhere", top + "/.Trash");
       },
       "/.Trash-" + uid},
  };
  filecore::SetTopFolderLookup(&TestTop);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_top = other.path() + "/vol" + std::to_string(++n);
    fs::create_directories(g_top + "/docs");
    c.make(g_top);
    const std::string file = g_top + "/docs/a b.txt";
    WriteAll(file, "on the other volume");
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    std::string where;
    ASSERT_TRUE(filecore::MoveToTrash(file, &where)) << strerror(errno);
    EXPECT_EQ(where, g_top + c.trash + "/files/a b.txt");
    struct stat after {};
    ASSERT_EQ(stat(where.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // moved within its volume, not copied
    ExpectRecord(g_top + c.trash, "a b.txt", file);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(data_ + "/Trash/files/a b.txt"));
  }
}

}  // namespace
