#pragma once
// Several finished files that become one change in one folder (the parts of a
// spanned set): after a kill at any point the final names hold the earlier files
// whole or the new ones whole, never a mix.
//
// Before the first rename a journal is written, synced and given its name
// ".tarvi-set-<pid>-<random>.journal": it names every member, the inode of its
// new file, and the hidden name ".tarvi-set-<pid>-<random>-<i>.kept" under which
// the earlier file of its final name is kept (a hard link, else a rename). Those
// names are not the writer's temporary pattern, so the removal of stale temporary
// files leaves them alone; only the settling of the journal removes them. Then the
// new files are renamed over the final names in order, the kept files are
// removed, and the journal last; the folder is synced after each step.
//
// A member without a hidden file is a name that goes with the change (a part of
// the set being replaced beyond the new set's last): once every new file is in
// place it is renamed to its kept name, and removed with the kept files. A
// journal with such names is of the second kind ("tarvi-set 2"); one without
// them is written as it always was.
//
// A journal whose process has ended is settled by the next write in that folder
// (RemoveStaleTempFiles runs RecoverSets) or by a caller that is about to read or
// write a set there: when every final name already holds its new file
// and every name that goes is gone, the set is complete and only the kept files
// go; otherwise every kept file goes back to its name and a new file at a name
// that had none is removed.
#include <string>
#include <string_view>
#include <vector>

namespace filecore {

struct SetMember {
  std::string hidden;  // the finished new file (synced and closed), a name in the folder;
                       // empty: the final name goes (nothing, when it holds nothing)
  std::string final;   // the name it takes
};

// Puts the members in place as one change in the folder open on dirfd. False with
// errno set when a step failed: the final names then hold what they held before,
// and the new files are left under their hidden names for the caller to drop.
bool CommitSet(int dirfd, const std::vector<SetMember>& members);

// Settles the journals of ended processes in the folder open on dirfd (and those
// of this process left by a failed undo). Returns how many were settled.
int RecoverSets(int dirfd);
// The same for a folder by its path.
int RecoverSetsIn(const std::string& folder);

// Whether name is a journal or a kept file of a set commit.
bool IsSetName(std::string_view name);

}  // namespace filecore
