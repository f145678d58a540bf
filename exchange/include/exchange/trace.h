// The trace file shared by the plug-in and the segment layer: "vltrace.txt"
// in the user's Documents folder, written only while the environment variable
// VLTRACE exists (any value, also empty).
//
// Documents folder: $XDG_DOCUMENTS_DIR when set and non-empty, else
// $HOME/Documents (HOME unset: the effective user's home). It must exist; it
// is never created. When VLTRACE is set and that folder cannot be found,
// standard error says once per process that no trace is written, and why.
//
// The file is written only when it is a regular file owned by the effective
// user, opened without following a symbolic link: a link, a FIFO or another
// user's file planted under the name is left alone and the line skipped.
//
// Every call formats one whole line and writes it with a single write() on a
// file opened for appending, so the lines of the plug-in and the editor, which
// append at the same time without a lock, never split. The file is opened and
// closed per line. Texts and details are data, never a format: a detail's CR
// and LF become spaces (no forged lines) and a line is cut to kTraceLineMax
// bytes.
//
// Results (no caller needs them): 0 when the line was written, when VLTRACE is
// unset (nothing is touched) and when the file cannot be opened or is not
// ours (skipped silently); the errno value (> 0) when the Documents folder cannot be found.
#pragma once

namespace vl {

constexpr int kTraceLineMax = 4096;

// Empties the file and writes the session header: "<text> new session", the
// system information block (13 lines in all).
int fileTraceBegin(const char* text);
// "<text> - <number>" (signed decimal).
int fileTraceInt(const char* text, int number);
// "<text> - <detail>"; a null detail prints "(null)".
int fileTraceText(const char* text, const char* detail);
// "<text> - <pointer>" as printf's %p (glibc: "0x..." or "(nil)").
int fileTracePointer(const char* text, const void* pointer);

}  // namespace vl
