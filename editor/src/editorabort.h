// The editor's fatal error raised from slots (a failed preview, a failed
// region copy). An exception may not leave a slot called through a signal,
// so VLApp::notify catches this one, keeps its text and ends the event loop;
// main then handles the text where a raised C string would be handled.
#pragma once

#include <stdexcept>
#include <string>

class EditorAbort : public std::runtime_error {
 public:
  explicit EditorAbort(const std::string& text) : std::runtime_error(text) {}
};
