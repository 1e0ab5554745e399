#include "zip/zip_messages.h"

#include <algorithm>
#include <iterator>

namespace {

struct Entry {
  int id;
  const char* text;
};

// Sorted by id. "\n" is a line feed.
constexpr Entry kTable[] = {
    {10101, "Fatal Error in ZipLIB.DLL: abort exception"},
    {10102, "Error - no zip file specified!"},
    {10103, "Requested memory not available"},
    {10104, "Error - passwords do NOT match\nPassword ignored"},
    {10105, "Copying: "},
    {10140, "Error while copying the SFX header"},
    {10141, "Rename is not implemented for a spanned zip file"},
    {10142, "Processing: "},
    {10143, " renamed to: "},
    {10144, "Invalid date/time argument for file: "},
    {10150, "Error - no add password given"},
    {10151, "Error - no extract password given"},
    {10152, "&Ok"},
    {10153, "&Cancel"},
    {10154, "Password"},
    {10155, "Enter Password "},
    {10156, "Confirm Password "},
    {10157, "Cancel all"},
    {10158, "Abort"},
    {10159, " for file: "},
    {10180, "Source archive is the same as the destination archive!"},
    {10181, "Overwrite file '%s' in '%s' ?"},
    {10182, "Copying a file from '%s' to '%s' failed"},
    {10183, "File '%s' is not present in '%s'!"},
    {10184, "Error while copying the SFX data"},
    {10185, "Destination zip archive could not be opened!"},
    {10186, "CopyZippedFiles is not implemented for a spanned zip file"},
    {10201, "Seek error reading Zip archive!"},
    {10202, "Unknown error in List() function\n"},
    {10203, "Warning - Error in zip structure!"},
    {10204, "Warning - Garbage at the end of the zipfile!"},
    {10301, "Error - no files to zip!"},
    {10302, "Unattended action not possible without a password"},
    {10303, "AddFreshen or AddUpdate not possible on a spanned archive"},
    {10304, "Error %.1d occurred during Auto SFX creation."},
    {10305, "Error - your ZipLIB.dll can not use streams, please update to version >= 1.60"},
    {10306, "Input stream may not be set to the output stream"},
    {10307, "Wildcards are not allowed in Filename or file specification"},
    {10308, "Destination directory '%s' must exist!"},
    {10401, "Error - no files selected for deletion"},
    {10402, "Delete Files from archive is not implemented for a spanned zip file"},
    {10501, "Fatal Error in UnzLIB.DLL: abort exception"},
    {10502, "Warning - Unattended Extract: possible not all files extracted"},
    {10503, "Error - your UnzLIB.dll can not use streams, please update to version >= 1.60"},
    {10504, "Extract directory '%s' must exist"},
    {10601, "ZIP DLL Loaded"},
    {10602, "ZipLibExec function not found in ZIPLIB.DLL!"},
    {10603, "GetZipLibVersion function not found in ZIPLIB.DLL!"},
    {10604, "ZIPLIB.DLL not found!"},
    {10605, "Attempted to load old ZipLib from "},
    {10606, "Zip DLL Unloaded"},
    {10650, "Failed to load %s"},
    {10651, "Unable to load %s - It is old or corrupt"},
    {10652, "Loaded "},
    {10653, "Unloaded "},
    {10701, "UNZLIB Loaded!"},
    {10702, "UnzLibExec function not found in UNZLIB.DLL!"},
    {10703, "GetUnzLibVersion function not found in UNZLIB.DLL!"},
    {10704, "UNZLIB.DLL not found!"},
    {10705, "Attempted to load old UnzLib from "},
    {10706, "Unz DLL Unloaded"},
    {10801, "Error - On or more of the 4 property strings mentioned below exceeds 255 characters!"},
    {10802, "Error - ZASFX.BIN not found!"},
    {10803, "Error: input file is not a zip file"},
    {10804, "SFX Functions not supported"},
    {10901, "Error - no .EXE file specified"},
    {10902, "Error: input file is not an .EXE file"},
    {10903, "Error determining the type of SFX archive"},
    {11001, "Input file does not exist"},
    {11002, "Zip file could not be opened"},
    {11003, "Not a valid drive: %s"},
    {11004, "Drive %s is NOT defined"},
    {11005, "Volume label could not be set"},
    {11006, "Not enough memory to display MsgBox"},
    {11007, "User canceled operation"},
    {11008, "Seek error in input file"},
    {11009, "Creation of output file failed"},
    {11010, "Write error in output file"},
    {11011, "Error while reading the End Of Central Directory"},
    {11012, "Error while reading a local header"},
    {11013, "Error while reading a central header"},
    {11014, "A local header signature is wrong"},
    {11015, "A central header signature is wrong"},
    {11016, "Error while reading a local file name"},
    {11017, "Error while reading a central file name"},
    {11018, "Error while reading a local extra field"},
    {11019, "Error while reading a central extra field"},
    {11020, "Error while reading/writing a data descriptor area"},
    {11021, "Error while reading zipped data"},
    {11022, "Error while reading a file comment"},
    {11023, "Error while reading the archive comment"},
    {11024, "UnKnown error in function ReadSpan(), WriteSpan(), ChangeFileDetails() or CopyZippedFiles()\n"},
    {11025, "Unattended disk spanning not implemented"},
    {11026, "A local header not found in internal structure"},
    {11027, "Temporary file could not be created"},
    {11028, "Error while writing a local header"},
    {11029, "Error while writing a central header"},
    {11030, "Error while writing the End Of Central Directory"},
    {11031, "Error while reading a Extended Local signature"},
    {11032, "This disk has not enough free space available"},
    {11033, "Please insert last disk"},
    {11034, "Please insert disk volume %.1d of %.1d"},
    {11035, "\nin drive: %s"},
    {11036, "This archive is not a valid Zip archive"},
    {11037, "This is the first disk in a backup set,\nplease insert the last disk of this set"},
    {11038, "This is the %dth disk in a backup set,\nplease insert the last disk of this set"},
    {11039, "There is already a file %s\nDo you want to overwrite this file"},
    {11040, "ATTENTION: This is previous disk no %d!!!\nAre you sure you want to overwrite the contents"},
    {11041, "Error - Self extracting archives(.exe) can not be spanned"},
    {11042, "Error while copying a filename of a CEH structure"},
    {11043, "Seek error while skipping a EOC structure"},
    {11044, "Error while copying the zip archive comment"},
    {11045, "This is the first file in a backup set,\nplease choose the last file of this set"},
    {11046, "Please insert disk volume %.1d"},
    {11047, "Central directory"},
    {11048, "DiskSpanning not supported"},
    {11101, "Erase "},
    {11102, "Confirm"},
    {11201, "Size of FileExtraData is larger than available array"},
    {11301, "ChangeFileDetails is not implemented for a spanned zip file"},
    {11302, "No Event Handler found to Change File Details"},
    {11303, "Error while writing a local extra field"},
    {11304, "Error while writing a central extra field"},
    {11305, "Error while writing a file comment"},
    {11306, "No FileName in changed file details"},
    {11307, "The combined length of CEH + FileName + FileComment + ExtraData exceeds 65535"},
    {11308, "Changing details of: "},
    {11401, "*Resetting Archive bit"},
    {11402, "*Copying Zip File"},
    {11403, "*SFX"},
    {11404, "*??"},
    {11405, "*Finalising"},
    {11406, "*Copying"},
    {11407, "*Central Directory"},
    {11408, "*Checking"},
    {11500, "Dropping %d empty directory entries"},
    {11502, "Nothing to write"},
};

}  // namespace

QString ZipMessageText(int id) {
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), id,
                             [](const Entry& e, int v) { return e.id < v; });
  if (it == std::end(kTable) || it->id != id) return QString();
  return QString::fromUtf8(it->text);
}

QList<int> ZipMessageIds() {
  QList<int> ids;
  for (const Entry& e : kTable) ids.append(e.id);
  return ids;
}

QString FormatZipText(const QString& format, const QStringList& args) {
  QString out;
  out.reserve(format.size() + 32);
  qsizetype next = 0;
  auto take = [&]() { return next < args.size() ? args[next++] : (++next, QString()); };
  for (qsizetype i = 0; i < format.size(); ++i) {
    QChar c = format[i];
    if (c != u'%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    QStringView rest = QStringView(format).mid(i + 1);
    if (rest.startsWith(u'%')) {
      out += u'%';
      i += 1;
    } else if (rest.startsWith(u's') || rest.startsWith(u'd')) {
      out += take();
      i += 1;
    } else if (rest.startsWith(u".1d")) {
      out += take();
      i += 3;
    } else {
      out += c;
    }
  }
  return out;
}
