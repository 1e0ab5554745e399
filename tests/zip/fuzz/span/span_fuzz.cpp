// Fuzz entry for the ZIP component's join of a spanned set: the input is the
// parts of one set, each after the line "--TARVI-PART--" (make_corpus.py), written
// as backup001.zip, backup002.zip... in a fresh folder; the last part is listed and
// extracted, which joins the set into one archive for the extracting library.
// Beyond the sanitizers, nothing but the parts and the extraction folder may be
// left in the folder afterwards: the joined archive goes on every road.
#include <dirent.h>
#include <sys/stat.h>

#include <QString>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/fake_ui_services.h"
#include "zip/zip_archiver.h"

using fuzzsupport::Require;

namespace {

constexpr std::string_view kSeparator = "--TARVI-PART--\n";
constexpr size_t kMaxParts = 12;

std::string PartName(const std::string& root, size_t i) {
  char number[8];
  std::snprintf(number, sizeof number, "%03zu", i + 1);
  return root + "/backup" + number + ".zip";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FakeUiServices ui;
  const std::string& root = fuzzsupport::Root("span");
  const std::string out = root + "/out";
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (size_t at = input.find(kSeparator); at != std::string_view::npos && parts.size() < kMaxParts;) {
    const size_t begin = at + kSeparator.size();
    const size_t next = input.find(kSeparator, begin);
    parts.push_back(input.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin));
    at = next;
  }
  if (parts.empty()) return 0;
  for (size_t i = 0; i < parts.size(); ++i) fuzzsupport::WriteFile(PartName(root, i), parts[i].data(), parts[i].size());
  mkdir(out.c_str(), 0700);
  {
    TZipArchiver zip;
    zip.SetUnattended(true);
    zip.SetTempDir(QString::fromStdString(root));
    zip.SetZipFileName(QString::fromStdString(PartName(root, parts.size() - 1)));
    zip.SetExtrBaseDir(QString::fromStdString(out));
    if (zip.Count() > 0) zip.Extract();
  }
  ui.boxes.clear();
  // Only the parts and the folder are left: no joined archive, no hidden file.
  if (DIR* d = opendir(root.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == ".." || n == "out") continue;
      Require(n.size() == 13 && n.rfind("backup", 0) == 0);
    }
    closedir(d);
  }
  fuzzsupport::ClearFolder(root);
  return 0;
}
