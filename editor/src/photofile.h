// The photograph the editor edits by itself (vlaculon_x64 IMAGE): checked
// before the window opens as every file of the user's that will be written
// is (exchange/userfile.h), with its folder held from then on, and written
// back on OK in that folder, by the image library's encoder.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "exchange/userfile.h"
#include "vlImageIO.h"

using VlImageSaveFn = int (*)(const char*, const ImageIoRecord*, int);
using VlImageEncodeFn = int (*)(int, const char*, const ImageIoRecord*, int);

class PhotoFile {
 public:
  // Whether OK can write `record` back over `path`, the file loaded into it,
  // whose identity `loaded` was taken just before the load (stat, through
  // links). "" when it can; else the reason, a sentence naming the file:
  // the file checked is not the one loaded; the check refuses it (a link of
  // another user in a sticky folder, a folder not writable, another user's
  // file in a sticky folder, an extension of a format not written); the
  // image library's check refuses the record (the format's limits, its
  // profile) or a save in another format than the file was read in (a PNG
  // named .jpg). The file's folder is held from here on.
  std::string check(const std::string& path, const struct stat& loaded, const ImageIoRecord& record,
                    VlImageSaveFn save);

  // Writes `record` over the photograph in the folder held since check():
  // through the link the photograph was opened by, with the permission bits,
  // group, owner (where the user may keep it, else the file becomes the
  // user's) and ACL of the file checked. A different file at its name (the
  // photograph renamed or replaced meanwhile) is refused; once the name is
  // free or the photograph back, save() writes. "" when written, else the
  // reason; nothing is changed then. Once written, `notes` gets a sentence
  // for each thing of the old file's that the new one could not keep (its
  // ACL on a file system without ACLs), naming the file.
  std::string save(const ImageIoRecord& record, VlImageEncodeFn encode,
                   std::vector<std::string>& notes) const;

  // The file written (the end of the photograph's links).
  const std::string& target() const { return plan_.target; }

 private:
  vl::WritePlan plan_;
};
