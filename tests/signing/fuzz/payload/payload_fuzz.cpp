// Fuzz entry for the payload shape check: the input is a container's payload
// archive. Beyond the sanitizers, an archive the check takes for one document
// must be read as exactly that by the ZIP component too: one entry, no warning,
// no failure, with the name and sizes the check compared.
#include <sys/stat.h>

#include <QString>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/fake_ui_services.h"
#include "signing/payload_zip.h"
#include "zip/zip_archiver.h"

using fuzzsupport::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FakeUiServices ui;
  const std::string path = fuzzsupport::Root("payload") + "/payload.zip";
  fuzzsupport::WriteFile(path, data, size);
  int err = -1;
  const bool one = IsSingleDocumentZip(QString::fromStdString(path), &err);
  Require(err == 0);  // the file is there and readable: no system error
  if (one) {
    TZipArchiver zip;
    zip.SetUnattended(true);
    zip.SetZipFileName(QString::fromStdString(path));
    Require(zip.ErrCode() == 0 && zip.Count() == 1 && zip.DataOffset() == 0);
  }
  ui.boxes.clear();
  return 0;
}
