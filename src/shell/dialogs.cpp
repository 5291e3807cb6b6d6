// Native dialogs through the AppleScript interpreter (see dialogs.h). Owns
// the script quoting and templates; relies on platform::run_process /
// spawn_process for child processes with argument vectors. The only shared
// record is the test override of the two program paths, behind a Mutex.
#include "shell/dialogs.h"

#include <utility>
#include <vector>

#include "platform/os.h"
#include "platform/thread.h"
#include "shell/config/build_config.h"

namespace launcher::shell {
namespace {

// Never destroyed: a worker may still be in a dialog when main returns.
platform::Mutex<std::optional<DialogPrograms>>& override_slot() {
  static auto* const slot = new platform::Mutex<std::optional<DialogPrograms>>();
  return *slot;
}

std::string fill_template(std::string_view text, std::string_view title, DialogKind kind,
                          std::string_view buttons_and_default) {
  std::string script = "display alert ";
  script += quote_for_script(title);
  script += " message ";
  script += quote_for_script(text);
  script += " as ";
  script += dialog_style_word(kind);
  script += ' ';
  script += buttons_and_default;
  return script;
}

}  // namespace

std::string_view dialog_style_word(DialogKind kind) {
  if ((kind & 0xF0u) == 0x30u) return "warning";
  const DialogKind low = kind & 0xFFu;
  if (low >= 16 && low <= 31) return "critical";
  return "informational";
}

std::string quote_for_script(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string message_script(std::string_view text, std::string_view title, DialogKind kind) {
  return fill_template(text, title, kind, R"(buttons {"Tamam"} default button "Tamam")");
}

std::string yes_no_script(std::string_view text, std::string_view title, DialogKind kind) {
  return fill_template(text, title, kind, R"(buttons {"Hayır", "Evet"} default button "Evet")");
}

DialogPrograms dialog_programs() {
  if (auto slot = override_slot().lock()) {
    if (**slot) return ***slot;
  }
  return DialogPrograms{std::filesystem::path(config::kDialogInterpreter),
                        std::filesystem::path(config::kOpenCommand)};
}

void override_dialog_programs(std::optional<DialogPrograms> programs) {
  if (auto slot = override_slot().lock()) **slot = std::move(programs);
}

void show_message(std::string_view text, std::string_view title, DialogKind kind) {
  (void)platform::run_process(dialog_programs().interpreter, {"-e", message_script(text, title, kind)});
}

bool ask_yes_no(std::string_view text, std::string_view title, DialogKind kind) {
  const auto out =
      platform::run_process(dialog_programs().interpreter, {"-e", yes_no_script(text, title, kind)});
  if (!out.started) return true;
  // Lossy UTF-8 decoding only ever replaces bytes of invalid sequences, and
  // ASCII bytes are never part of one, so a byte search finds exactly the
  // "Evet" a decoded text would contain.
  return out.standard_output.find("Evet") != std::string::npos;
}

void open_with_system(const std::filesystem::path& path) {
  (void)platform::spawn_process(dialog_programs().opener, {path.string()});
}

}  // namespace launcher::shell
