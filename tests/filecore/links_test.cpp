// The one rule for a symbolic link as the target, through the program's writer
// and through a library: the link is followed, a dangling one too, so the file
// it names is made or replaced in that file's folder and the link stays a link;
// a loop or a missing folder is refused with its errno and nothing is made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/fake_ui_services.h"
#include "platform/replacement_file.h"
#include "support/temp_dir.h"
#include "zip/zip_archiver.h"

namespace fs = std::filesystem;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

bool IsLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string LinkText(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// Only the expected names in a folder: no hidden file left, nothing made beside.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Links : public ::testing::Test {
 protected:
  // The adding library through the component: file added to the archive at name.
  int32_t AddTo(const std::string& name, const std::string& file, int* err = nullptr) {
    TZipArchiver zip;
    zip.SetUnattended(true);
    zip.SetZipFileName(Q(name));
    zip.FSpecArgs() = QStringList{Q(file)};
    const int32_t rc = zip.Add();
    if (err) *err = zip.SystemError();
    EXPECT_TRUE(rc == 0 || zip.ProcessedCount() == 0) << zip.Message().toStdString();
    return rc == 0 ? zip.ProcessedCount() : -1;
  }
  FakeUiServices ui_;
  void SetUp() override {
    fs::create_directories(dir_.file("docs"));
    fs::create_directories(dir_.file("real"));
  }
  TempDir dir_{"filecorelinks"};
};

struct LinkCase {
  const char* name;
  const char* linkTo;  // what the link in docs/ says
  const char* lands;   // the file written, under the test folder
  bool existed;        // the linked-to file was there before
};

// Each way a link can name its file: the write lands there, the link stays.
TEST_F(Links, TheProgramsWriterWritesWhereTheLinkPointsAndKeepsTheLink) {
  const LinkCase cases[] = {
      {"to a file", "../real/a.txt", "real/a.txt", true},
      {"dangling, relative", "../real/new.txt", "real/new.txt", false},
      {"dangling, in its own folder", "beside.txt", "docs/beside.txt", false},
      {"dangling, absolute", "@/real/abs.txt", "real/abs.txt", false},
      {"a chain ending dangling", "hop", "real/end.txt", false},
  };
  fs::create_symlink("../real/end.txt", dir_.file("docs/hop"));
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string to = c.linkTo;
    if (to[0] == '@') to = dir_.path() + to.substr(1);
    const std::string link = dir_.file("docs/link.txt");
    fs::remove(link);
    fs::create_symlink(to, link);
    const std::string lands = dir_.file(c.lands);
    if (c.existed) WriteAll(lands, "earlier");
    QString why;
    ASSERT_TRUE(WriteFileAtomically(Q(link), "new bytes", &why)) << why.toStdString();
    EXPECT_TRUE(IsLink(link));
    EXPECT_EQ(LinkText(link), to);
    EXPECT_EQ(ReadText(lands), "new bytes");
    for (const std::string& folder : {dir_.file("docs"), dir_.file("real")})
      for (const std::string& n : Names(folder)) EXPECT_NE(n.rfind(".tarvi-", 0), 0u) << n;
    fs::remove(lands);
  }
}

// A new file made through a dangling link gets a new file's bits (0666 less the
// umask), not the hidden file's 0600.
TEST_F(Links, AFileMadeThroughADanglingLinkGetsANewFilesMode) {
  const mode_t old = umask(027);
  const std::string link = dir_.file("docs/link.txt");
  fs::create_symlink("../real/made.txt", link);
  EXPECT_TRUE(WriteFileAtomically(Q(link), "x"));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(dir_.file("real/made.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A loop of links and a link into a folder that does not exist are refused at
// Create with the system's reason; nothing is made anywhere.
TEST_F(Links, ALoopOrAMissingFolderIsRefusedWithItsErrno) {
  struct Case {
    const char* name;
    const char* linkTo;
    int err;
  } const cases[] = {
      {"loop", "loop.txt", ELOOP},
      {"missing folder", "../nowhere/file.txt", ENOENT},
      {"through a file", "../real/plain/file.txt", ENOTDIR},
  };
  WriteAll(dir_.file("real/plain"), "a file, not a folder");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = dir_.file(std::string("docs/") + (c.err == ELOOP ? "loop.txt" : "link.txt"));
    fs::remove(link);
    fs::create_symlink(c.linkTo, link);
    const auto docsBefore = Names(dir_.file("docs"));
    const auto realBefore = Names(dir_.file("real"));
    TReplacementFile out;
    EXPECT_FALSE(out.Create(Q(link)));
    EXPECT_EQ(out.SystemError(), c.err);
    EXPECT_EQ(out.FailedStep(), WriteStep::Create);
    EXPECT_TRUE(out.Error().startsWith("Unable to create a file in ")) << out.Error().toStdString();
    EXPECT_FALSE(out.IsOpen());
    EXPECT_EQ(Names(dir_.file("docs")), docsBefore);
    EXPECT_EQ(Names(dir_.file("real")), realBefore);
    EXPECT_TRUE(IsLink(link));
    fs::remove(link);
  }
}

// The same rule in the adding library: an archive name that is a dangling link
// makes the archive where the link points, and Info-ZIP reads it there.
TEST_F(Links, TheAddingLibraryMakesTheArchiveWhereADanglingLinkPoints) {
  WriteAll(dir_.file("a.txt"), std::string(5000, 'a'));
  const std::string link = dir_.file("docs/archive.zip");
  fs::create_symlink("../real/archive.zip", link);
  ASSERT_EQ(AddTo(link, dir_.file("a.txt")), 1);
  EXPECT_TRUE(IsLink(link));
  EXPECT_EQ(LinkText(link), "../real/archive.zip");
  ASSERT_TRUE(fs::is_regular_file(dir_.file("real/archive.zip")));
  EXPECT_EQ(Names(dir_.file("real")), std::vector<std::string>{"archive.zip"});
  EXPECT_EQ(Names(dir_.file("docs")), std::vector<std::string>{"archive.zip"});
  std::string listing;
  ASSERT_EQ(::Run("unzip -Z1 '" + dir_.file("real/archive.zip") + "'", &listing), 0);
  EXPECT_EQ(listing, "a.txt\n");

  // A second add goes through the now live link into the same file.
  WriteAll(dir_.file("b.txt"), "bee");
  ASSERT_EQ(AddTo(link, dir_.file("b.txt")), 1);
  EXPECT_TRUE(IsLink(link));
  ASSERT_EQ(::Run("unzip -Z1 '" + dir_.file("real/archive.zip") + "'", &listing), 0);
  EXPECT_EQ(listing, "a.txt\nb.txt\n");
}

// A library refuses a link loop as the archive name with the loop's reason, and
// the link is left as it was.
TEST_F(Links, TheAddingLibraryRefusesALinkLoop) {
  WriteAll(dir_.file("a.txt"), "a");
  const std::string link = dir_.file("docs/loop.zip");
  fs::create_symlink("loop.zip", link);
  int err = 0;
  EXPECT_LE(AddTo(link, dir_.file("a.txt"), &err), 0);
  EXPECT_EQ(err, ELOOP);
  EXPECT_TRUE(IsLink(link));
  EXPECT_EQ(Names(dir_.file("docs")), std::vector<std::string>{"loop.zip"});
}

}  // namespace
