/*
 * Validates, then performs, the write-back of the opened photograph. check() builds a write plan,
 * confirms that the path still names the loaded file and lets the image library dry-run the save;
 * any failure resets the plan. save() needs that plan and replaces the target through
 * vl::replaceFile, with the encoder writing into the descriptor it is handed.
 */
#include "photofile.h"

namespace {

std::string cannotSave(const std::string& file, const std::string& why) {
  return "Cannot save image file \"" + file + "\": " + why + ".";
}

}  // namespace

std::string PhotoFile::check(const std::string& path, const struct stat& loaded, const ImageIoRecord& record,
                             VlImageSaveFn save) {
  vl::FileRole role;
  role.image = true;
  plan_ = vl::planWrite(path, role);
  if (!plan_.why.empty()) return cannotSave(path, plan_.why);
  // Device and inode from the plan's check must match the stat taken before loading; otherwise
  // another file now stands at the path.
  if (!plan_.checked.exists || plan_.checked.dev != uint64_t(loaded.st_dev) ||
      plan_.checked.ino != uint64_t(loaded.st_ino)) {
    plan_ = vl::WritePlan();
    return cannotSave(path, "it was renamed or replaced while it was opened");
  }
  // The format of the file written, the end of the links, and that of the
  // file read must be one: OK writes the photograph back as it was read.
  try {
    save(plan_.target.c_str(), &record, VLIIO_SAVE_CHECK | VLIIO_SAVE_SAME_FORMAT);
  } catch (const char* text) {
    plan_ = vl::WritePlan();
    // A null message from the library falls back to a generic reason.
    return text ? text : cannotSave(path, "the image library refuses it");
  }
  return std::string();
}

std::string PhotoFile::save(const ImageIoRecord& record, VlImageEncodeFn encode,
                            std::vector<std::string>& notes) const {
  // A negative folder handle means check() never succeeded.
  if (plan_.folder.get() < 0) return cannotSave(plan_.given, "it was not checked");
  try {
    for (const std::string& note : vl::replaceFile(plan_, vl::OtherFile::Refuse, [&](int fd) {
           encode(fd, plan_.target.c_str(), &record, VLIIO_SAVE_SAME_FORMAT);
         }))
      notes.push_back("\"" + plan_.target + "\" was saved, but " + note + ".");
  } catch (const char* text) {
    return text ? text : cannotSave(plan_.target, "the image library failed");
  } catch (const vl::FileWriteError& e) {
    return cannotSave(plan_.target, e.what());
  }
  return std::string();
}
