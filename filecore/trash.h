#pragma once
// The freedesktop trash on the file's own volume: the home trash
// ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash) for a file on the home
// trash's volume; else, at the top folder of the file's volume, $topdir/.Trash/$uid
// when $topdir/.Trash is a real folder (no link) with the sticky bit, else
// $topdir/.Trash-$uid. Folders the trash needs are made with mode 0700.
//
// Order, so that a file is never in the trash without the record that restores
// it: the record info/<name>.trashinfo (Path percent-encoded, absolute;
// DeletionDate local time) is written through SafeFile, synced, closed and given
// its name without replacing one, each step checked (a full disk fails here, the
// file where it was, no record left, not even an empty one after a kill); only
// then does the file move, by a rename within its volume; a failed move removes
// the record.
#include <string>

namespace filecore {

// Moves path to its volume's trash. True with *inTrash (when given) set to its
// path under the trash's "files"; else false with errno set, the file untouched.
bool MoveToTrash(const std::string& path, std::string* inTrash = nullptr);

// Puts the file at path into its volume's trash while path keeps it: a hard link
// where the file system has them, else a synced copy. For a caller that then
// replaces path in one rename, so the name is never empty. Same results as above.
bool LinkToTrash(const std::string& path, std::string* inTrash = nullptr);

// Takes a file put in the trash back to path (never over a file there) and
// removes its record.
bool RestoreFromTrash(const std::string& inTrash, const std::string& path);

// Removes a trash entry (the file under "files" and its record): undoes
// LinkToTrash when the name it kept was not replaced after all.
void DropFromTrash(const std::string& inTrash);

// Test seam: the top folder of the volume that holds path (the default walks up
// from path's folder while the device stays the same). Returns the one replaced;
// nullptr restores the default.
using TopFolderLookup = std::string (*)(const std::string& path);
TopFolderLookup SetTopFolderLookup(TopFolderLookup lookup);

}  // namespace filecore
