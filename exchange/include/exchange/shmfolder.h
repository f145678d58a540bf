// The folder of the shared-memory segments' backing files and its upkeep.
//
// base   = <TMP, else the system temporary folder ($TMPDIR, else /tmp)>
//          + "/boost_interprocess_" + <USERNAME, else the effective user's login name>
// folder = base + "/Vemor_IPC"
//
// A relative TMP or TMPDIR is taken from the current working folder, so base
// is always an absolute path (the editor, which starts in a working folder of
// its own, is handed the same absolute TMP; plugin/src/editorlaunch.cpp).
//
// Both folders are private to the user: created with mode 0700, and used
// only when they are real directories (not symbolic links) owned by the
// effective user with no group or other permission bits. Anything else is
// refused with a SegmentFolderError (a
// boost::interprocess::interprocess_exception, so a std::exception); no
// folder is ever chmod-ed or chown-ed. A USERNAME holding "/", or one that is
// "." or "..", would make base another folder: it is refused the same way,
// and nothing is removed then.
#pragma once

#include <boost/interprocess/exceptions.hpp>
#include <cstdint>
#include <string>

namespace vl {

// A segment folder that cannot be made or used. what() is one sentence for
// the user: the folder, why, and what to do, e.g. "the shared memory folder
// /tmp/boost_interprocess_ann is not private to this user: it belongs to the
// user bob; set TMP to a folder of your own".
class SegmentFolderError : public boost::interprocess::interprocess_exception {
 public:
  explicit SegmentFolderError(const std::string& text) : interprocess_exception(text.c_str()) {}
};

// Identity of a file this process created or opened.
struct SegmentFileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
};

enum class SegmentOpenMode { Create, Open, CreateOrOpen };
enum class SegmentAccess { ReadWrite, ReadOnly };

// path itself when it is absolute (or empty), else the current working
// folder + "/" + path (path unchanged when the working folder is unknown).
std::string absoluteFolder(const std::string& path);

// The base folder as above (not created, not checked).
std::string sharedMemBaseFolder();
// base + "/Vemor_IPC".
std::string sharedMemFolder();

// Creates base and base/Vemor_IPC when missing and checks both (throws as
// above), then deletes every entry of base whose name does not begin with "."
// and is not "Vemor_IPC": files (a failed delete is ignored) and folders
// (emptied the same way, then removed). Symbolic links are deleted, never
// followed; nothing outside base is touched, no other file system is
// entered. The clean-up stops, without error, at the first folder that cannot
// be listed or removed. Returns the segment folder.
std::string prepareSharedMemFolder();

// Runs prepareSharedMemFolder, then opens folder/name: Create makes a new
// file (fails when one exists), Open needs an existing one, CreateOrOpen
// takes either; symbolic links are refused. Returns the descriptor (close-on-exec), or -1 with errno set
// when the file cannot be made or opened. Folder failures throw.
int openSegmentFile(SegmentOpenMode mode, const std::string& name, SegmentAccess access);

// Identity of an open descriptor.
SegmentFileId segmentFileId(int fd);

// Removes folder/name. False (never a throw) when it does not exist or the
// folder is missing or not private.
bool removeSegmentFile(const std::string& name);
// Removes folder/name only while it is still the file with identity id (a
// newer run's file of the same name stays).
bool removeSegmentFile(const std::string& name, const SegmentFileId& id);

}  // namespace vl
