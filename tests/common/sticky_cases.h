// The rule for entries in a sticky directory that anyone may write to, such
// as /tmp, case by case: which links on the way to the result file are
// followed and which file under the result name is opened, or why the walk
// refuses. Each case is run two ways: as a unit row of the walk, for a caller
// passed in, which needs no root (unit/result_walk_linux_test.cpp), and end to end,
// the real program run in a sticky working directory with entries given to
// the user nobody, which needs root (e2e/end_to_end_test.cpp). The outcome is
// said once; each way lays the case out as it can.
//
// Neither way's own headers are included here: the end-to-end table includes
// no header of the program's.
#pragma once

#include <string>
#include <vector>

namespace sticky {

// An entry as either way makes it. Files hold "old".
struct Entry {
  enum Kind { file, link, hard_link, directory, shared_directory, fifo } kind = file;
  std::string path;
  std::string target{};  // a link's
  // End to end: the user nobody's rather than the caller's. The unit rows
  // tell owners by where an entry lies instead (see WalkSide).
  bool nobodys = false;
};

inline Entry file(std::string path) {
  return {.kind = Entry::file, .path = std::move(path)};
}
inline Entry link(std::string path, std::string target) {
  return {.kind = Entry::link, .path = std::move(path), .target = std::move(target)};
}
// Another name for the file at target, which is then that file's, owner and all.
inline Entry hard_link(std::string path, std::string target) {
  return {.kind = Entry::hard_link, .path = std::move(path), .target = std::move(target)};
}
inline Entry directory(std::string path) {
  return {.kind = Entry::directory, .path = std::move(path)};
}
// Anyone may write to it, and it is sticky.
inline Entry shared_directory(std::string path) {
  return {.kind = Entry::shared_directory, .path = std::move(path)};
}
// A FIFO that nobody opens for reading.
inline Entry fifo(std::string path) {
  return {.kind = Entry::fifo, .path = std::move(path)};
}
inline Entry nobodys(Entry e) {
  e.nobodys = true;
  return e;
}

// The unit row: paths begin with $D/ (a directory of the test's own), $S/ (a
// sticky directory of the test's own) or $T/ (right in /tmp, a sticky
// directory of another user). Every entry is the planter's; the walk is the
// planter's or a stranger's, a user who owns neither the entries nor /tmp.
struct WalkSide {
  std::vector<Entry> entries{};
  std::string walked = "$D/test.fzz";
  bool by_planter = false;
  std::string opens{};     // the file the walk opens, or makes; empty when it refuses
  bool own_entry = false;  // that file is the name's own entry, reached through no link
  std::string not_made{};  // a path that the walk must leave without an entry
};

// The working directory of the end-to-end run.
enum class Directory { plain, sticky_callers, sticky_nobodys };

// The end-to-end run: "data.bin", which holds 0x01, typed in a working
// directory laid out with these entries (relative to it).
struct RunSide {
  std::vector<Entry> entries{};
  Directory directory = Directory::sticky_callers;
  // The entry that the answer is written to, when not test.fzz itself.
  std::string answered_in{};
  // The kernel's own rule for links in shared directories is turned off while
  // it runs, so that the program's rule is seen on its own.
  bool kernel_links_unprotected = false;
};

struct Case {
  std::string name;
  // Why the walk refuses, in the words of the line on standard error; empty
  // when it follows the links and opens a file.
  std::string why{};
  WalkSide walk{};
  RunSide run{};
};

inline const std::string planted_link =
    "link in a shared directory owned by another user, not followed";
inline const std::string planted_file =
    "file in a shared directory owned by another user, not opened";
inline const std::string planted_hard_link =
    "file in a shared directory with more than one link, not opened";
inline const std::string planted_hard_linked_link =
    "link in a shared directory with more than one link, not followed";

inline std::vector<Case> cases() {
  return {
      // Entries of another user in a sticky directory, of a third or of the caller.
      {.name = "PlantedLinkInStickyDirectoryIsNotFollowed",
       .why = planted_link,
       .walk = {.entries = {file("$D/victim"), link("$T/test.fzz", "$D/victim")},
                .walked = "$T/test.fzz"},
       .run = {.entries = {file("victim"), nobodys(link("test.fzz", "victim"))}}},
      {.name = "PlantedDanglingLinkInStickyDirectoryIsNotFollowed",
       .why = planted_link,
       .walk = {.entries = {link("$T/test.fzz", "$D/created")},
                .walked = "$T/test.fzz",
                .not_made = "$D/created"},
       .run = {.entries = {nobodys(link("test.fzz", "created"))}}},
      {.name = "OthersFileInStickyDirectoryIsNotOpened",
       .why = planted_file,
       .walk = {.entries = {file("$T/test.fzz")}, .walked = "$T/test.fzz"},
       .run = {.entries = {nobodys(file("test.fzz"))}}},
      // Every link on the way is judged by the directory it lies in, not only
      // the first: another user's link may wait behind a trusted one.
      {.name = "PlantedSecondLinkInStickyDirectoryIsNotFollowed",
       .why = planted_link,
       .walk = {.entries = {file("$D/victim"), link("$S/test.fzz", "$T/results.bin"),
                            link("$T/results.bin", "$D/victim")},
                .walked = "$S/test.fzz"},
       .run = {.entries = {file("victim"), link("test.fzz", "results.bin"),
                           nobodys(link("results.bin", "victim"))},
               .kernel_links_unprotected = true}},
      {.name = "PlantedLinkAmongTheTargetsDirectoriesIsNotFollowed",
       .why = planted_link,
       .walk = {.entries = {file("$D/victim"), link("$S/test.fzz", "$T/via/victim"),
                            link("$T/via", "$D")},
                .walked = "$S/test.fzz"},
       .run = {.entries = {file("victim"), link("test.fzz", "via/victim"),
                           nobodys(link("via", "."))},
               .kernel_links_unprotected = true}},
      // A hard link is its file's, owner and all: anyone who links the
      // caller's file, or the directory owner's, under the result name plants
      // an entry that looks trusted. Made by the caller or by root, which the
      // kernel's protected_hardlinks does not stop; another user's link would
      // be the same entry.
      {.name = "PlantedHardLinkInStickyDirectoryIsNotOpened",
       .why = planted_hard_link,
       .walk = {.entries = {file("$D/victim"), hard_link("$S/test.fzz", "$D/victim")},
                .walked = "$S/test.fzz",
                .by_planter = true},
       .run = {.entries = {file("victim"), hard_link("test.fzz", "victim")}}},
      {.name = "PlantedHardLinkToCallersFileInOthersStickyDirectoryIsNotOpened",
       .why = planted_hard_link,
       .walk = {.entries = {file("$D/victim"), hard_link("$T/test.fzz", "$D/victim")},
                .walked = "$T/test.fzz",
                .by_planter = true},
       .run = {.entries = {file("victim"), hard_link("test.fzz", "victim")},
               .directory = Directory::sticky_nobodys}},
      {.name = "PlantedHardLinkToDirectoryOwnersFileIsNotOpened",
       .why = planted_hard_link,
       .walk = {.entries = {file("$D/victim"), hard_link("$S/test.fzz", "$D/victim")},
                .walked = "$S/test.fzz"},
       .run = {.entries = {nobodys(file("victim")), hard_link("test.fzz", "victim")},
               .directory = Directory::sticky_nobodys}},
      // A symbolic link is hard-linked as a file is, and stays its owner's.
      {.name = "PlantedHardLinkToCallersLinkIsNotFollowed",
       .why = planted_hard_linked_link,
       .walk = {.entries = {file("$D/victim"), link("$D/mine", "$D/victim"),
                            hard_link("$S/test.fzz", "$D/mine")},
                .walked = "$S/test.fzz",
                .by_planter = true},
       .run = {.entries = {file("victim"), link("mine", "victim"), hard_link("test.fzz", "mine")}}},
      {.name = "PlantedLinkInASharedSubdirectoryIsNotFollowed",
       .why = planted_link,
       .walk = {.entries = {file("$D/victim"), link("$D/test.fzz", "$T/results.bin"),
                            link("$T/results.bin", "$D/victim")}},
       .run = {.entries = {file("victim"), shared_directory("shared"),
                           nobodys(link("shared/results.bin", "../victim")),
                           link("test.fzz", "shared/results.bin")},
               .directory = Directory::plain,
               .kernel_links_unprotected = true}},

      // The caller's own entries, and the directory owner's, are followed and opened.
      {.name = "OwnLinkInStickyDirectoryIsFollowed",
       .walk = {.entries = {file("$D/mine"), link("$T/test.fzz", "$D/mine")},
                .walked = "$T/test.fzz",
                .by_planter = true,
                .opens = "$D/mine"},
       .run = {.entries = {file("mine"), link("test.fzz", "mine")}, .answered_in = "mine"}},
      {.name = "ChainOfOwnLinksInStickyDirectoryIsFollowed",
       .walk = {.entries = {file("$D/mine"), link("$T/test.fzz", "$T/results.bin"),
                            link("$T/results.bin", "$D/mine")},
                .walked = "$T/test.fzz",
                .by_planter = true,
                .opens = "$D/mine"},
       .run = {.entries = {file("mine"), link("test.fzz", "results.bin"),
                           link("results.bin", "mine")},
               .answered_in = "mine",
               .kernel_links_unprotected = true}},
      {.name = "OwnFileInStickyDirectoryIsOpened",
       .walk = {.entries = {file("$T/test.fzz")},
                .walked = "$T/test.fzz",
                .by_planter = true,
                .opens = "$T/test.fzz",
                .own_entry = true},
       .run = {.entries = {file("test.fzz")}}},
      {.name = "DirectoryOwnersLinkInStickyDirectoryIsFollowed",
       .walk = {.entries = {file("$D/mine"), link("$S/test.fzz", "$D/mine")},
                .walked = "$S/test.fzz",
                .opens = "$D/mine"},
       .run = {.entries = {file("mine"), nobodys(link("test.fzz", "mine"))},
               .directory = Directory::sticky_nobodys,
               .answered_in = "mine"}},
      {.name = "DirectoryOwnersFileInStickyDirectoryIsOpened",
       .walk = {.entries = {file("$S/test.fzz")},
                .walked = "$S/test.fzz",
                .opens = "$S/test.fzz",
                .own_entry = true},
       .run = {.entries = {nobodys(file("test.fzz"))}, .directory = Directory::sticky_nobodys}},
      {.name = "OthersLinkInAPlainSubdirectoryIsFollowed",
       .walk = {.entries = {file("$D/mine"), directory("$D/plain"),
                            link("$S/test.fzz", "../plain/results.bin"),
                            link("$D/plain/results.bin", "../mine")},
                .walked = "$S/test.fzz",
                .opens = "$D/mine"},
       .run = {.entries = {file("mine"), directory("plain"),
                           nobodys(link("plain/results.bin", "../mine")),
                           link("test.fzz", "plain/results.bin")},
               .answered_in = "mine",
               .kernel_links_unprotected = true}},
      {.name = "OthersFileInAPlainDirectoryIsOpened",
       .walk = {.entries = {file("$D/test.fzz")}, .opens = "$D/test.fzz", .own_entry = true},
       .run = {.entries = {nobodys(file("test.fzz"))}, .directory = Directory::plain}},
      // The everyday run in /tmp: no entry of the name there yet.
      {.name = "ResultCreatedInOwnStickyDirectory",
       .walk = {.walked = "$S/test.fzz",
                .by_planter = true,
                .opens = "$S/test.fzz",
                .own_entry = true}},
      {.name = "ResultCreatedInOthersStickyDirectory",
       .walk = {.walked = "$T/test.fzz", .opens = "$T/test.fzz", .own_entry = true},
       .run = {.directory = Directory::sticky_nobodys}},
      // An entry of one's own there that takes no verdict: refused at once, not waited on.
      {.name = "DirectoryOfTheResultNameInStickyDirectory",
       .why = "Is a directory",
       .walk = {.entries = {directory("$S/test.fzz")}, .walked = "$S/test.fzz", .by_planter = true},
       .run = {.entries = {directory("test.fzz")}}},
      {.name = "FifoWithoutReaderInStickyDirectory",
       .why = "No such device or address",
       .walk = {.entries = {fifo("$S/test.fzz")}, .walked = "$S/test.fzz", .by_planter = true},
       .run = {.entries = {fifo("test.fzz")}}},
  };
}

}  // namespace sticky
