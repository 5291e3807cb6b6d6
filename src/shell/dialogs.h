// Native alerts and questions, shown by running the system's AppleScript
// interpreter as a child process ("-e" and the script as two arguments, never
// through a shell). The calling thread blocks until the user answers; each
// call starts its own process, so any thread may call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::shell {

// Numeric flags of the Windows message-box convention.
using DialogKind = std::uint32_t;
inline constexpr DialogKind kDialogCritical = 16;
inline constexpr DialogKind kDialogWarning = 48;
inline constexpr DialogKind kDialogInformational = 64;
// Informational plus the "top-most" bit, which the style mapping ignores.
inline constexpr DialogKind kDialogTopMostInformational = 0x40040;

// "warning" (kind & 0xF0 == 0x30), "critical" (low byte 16..31) or
// "informational".
std::string_view dialog_style_word(DialogKind kind);

// A script string literal: the text between double quotes, with LF → \n,
// " → \", \ → \\ and every CR dropped (each character mapped once).
std::string quote_for_script(std::string_view text);

// display alert <title> message <text> as <style> buttons {"Tamam"} ...
std::string message_script(std::string_view text, std::string_view title, DialogKind kind);
// display alert <title> message <text> as <style> buttons {"Hayır", "Evet"} ...
std::string yes_no_script(std::string_view text, std::string_view title, DialogKind kind);

// Shows an alert and waits for it; output, status and a missing interpreter
// are all ignored.
void show_message(std::string_view text, std::string_view title, DialogKind kind);
// Asks a yes/no question and waits. Yes when the interpreter cannot be
// started, otherwise yes exactly when its output contains "Evet".
bool ask_yes_no(std::string_view text, std::string_view title, DialogKind kind);
// Opens a file with the system's default application, without waiting;
// errors are ignored.
void open_with_system(const std::filesystem::path& path);

// The programs the dialogs run: the build's interpreter and opener unless a
// test has put stand-ins in place for this process.
struct DialogPrograms {
  std::filesystem::path interpreter;
  std::filesystem::path opener;
};
DialogPrograms dialog_programs();
// Test hook: stand-in programs for the current process; nothing restores the
// build's programs.
void override_dialog_programs(std::optional<DialogPrograms> programs);

}  // namespace launcher::shell
