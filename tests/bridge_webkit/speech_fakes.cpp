/*
 * Stands in for the speech programs and watches page calls, so that tests can check what was
 * started and what arrived. The fake shell scripts append their name and arguments to one log
 * file, which the reading side cuts back into runs at the same two separators. Page calls are
 * caught by a hook on the web view's message signal and stored as arrival times under the command
 * name; count() is the number of those times.
 */
#include "speech_fakes.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kelto/runtime/gobject_ptr.h"

namespace kelto::testing {
namespace {

// Field and record separators that no argument of these tests contains.
constexpr char kFieldEnd = '\037';
constexpr char kRecordEnd = '\036';

// The shell's printf repeats its format for each argument, so every field gets its own end mark:
// `spd-say -C` is logged as spd-say, \037, -C, \037, \036. Name and path stand in single quotes
// and must not contain one.
std::string logging_lines(const std::string& name, const std::string& log) {
  return "printf '%s\\037' '" + name + "' \"$@\" >> '" + log + "'\n"
         "printf '\\036' >> '" + log + "'\n";
}

// A part counts only once its separator has been read, and two separators in a row give an empty
// part, so an empty argument keeps its place.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == separator) {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return parts;  // text after the last separator is an unfinished write
}

// The message of the runtime's page-call channel; its first member is the
// command name as UTF-8 bytes.
constexpr char kInvokeMessageName[] = "kelto.invoke";

// Values[0] is the web view and values[1] the message. Every path returns TRUE, because GLib
// removes an emission hook that returns FALSE.
gboolean on_user_message_emitted(GSignalInvocationHint*, guint n_values, const GValue* values,
                                 gpointer data) {
  if (n_values < 2 || !G_VALUE_HOLDS_OBJECT(&values[1])) return TRUE;
  auto* message = WEBKIT_USER_MESSAGE(g_value_get_object(&values[1]));
  if (!message || std::strcmp(webkit_user_message_get_name(message), kInvokeMessageName) != 0) return TRUE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(params) < 1) {
    return TRUE;
  }
  const runtime::GVariantPtr command(g_variant_get_child_value(params, 0));
  if (g_variant_is_of_type(command.get(), G_VARIANT_TYPE_BYTESTRING)) {
    gsize size = 0;
    // The bytes need no terminating zero, so the length comes from size; an empty array gives a
    // null pointer.
    const auto* name = static_cast<const char*>(g_variant_get_fixed_array(command.get(), &size, 1));
    static_cast<PageCallCounter*>(data)->record(std::string(name ? name : "", size));
  }
  return TRUE;  // stay installed
}

}  // namespace

FakeSpeechPrograms::FakeSpeechPrograms(FakeSpeechOptions options) : log_(dir_.file("log")) {
  std::ofstream(log_).close();
  std::string which_body = logging_lines("which", log_);
  // The delay follows the logging lines, so a test can see the run in the log while the probe is
  // still pending.
  if (options.which_delay_s > 0) which_body += "sleep " + std::to_string(options.which_delay_s) + "\n";
  which_body += "exit " + std::to_string(options.which_status);
  write_script(dir_.file("which"), which_body);
  if (options.with_spd_say) write_script(dir_.file("spd-say"), logging_lines("spd-say", log_));
}

void FakeSpeechPrograms::install() const {
  const char* path = std::getenv("PATH");
  const std::string value = dir_.path() + ":" + (path ? path : "/usr/bin:/bin");
  setenv("PATH", value.c_str(), 1);
}

std::vector<ProgramRun> FakeSpeechPrograms::runs() const {
  std::vector<ProgramRun> runs;
  for (const auto& record : split(read_file(log_), kRecordEnd)) runs.push_back(split(record, kFieldEnd));
  return runs;
}

std::vector<ProgramRun> FakeSpeechPrograms::speech_runs() const {
  std::vector<ProgramRun> speech;
  for (auto& run : runs()) {
    // Only a run of exactly `spd-say -C` is left out; -C with further arguments counts as speech.
    if (!run.empty() && run[0] == "spd-say" && !(run.size() == 2 && run[1] == "-C")) speech.push_back(run);
  }
  return speech;
}

void FakeSpeechPrograms::clear_log() const { std::ofstream(log_, std::ios::trunc).close(); }

PageCallCounter::PageCallCounter() : view_class_(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW)) {
  // The signal exists once the class is initialised.
  signal_id_ = g_signal_lookup("user-message-received", WEBKIT_TYPE_WEB_VIEW);
  if (signal_id_ != 0) {
    hook_id_ = g_signal_add_emission_hook(signal_id_, 0, on_user_message_emitted, this, nullptr);
  }
}

PageCallCounter::~PageCallCounter() {
  // The hook holds a pointer to this object, so it has to go before the object does.
  if (hook_id_ != 0) g_signal_remove_emission_hook(signal_id_, hook_id_);
  g_type_class_unref(view_class_);
}

int PageCallCounter::count(const std::string& command) const {
  return static_cast<int>(arrivals(command).size());
}

std::vector<gint64> PageCallCounter::arrivals(const std::string& command) const {
  // Looks up with find, since operator[] would add an entry and cannot be used in a const method.
  auto it = arrivals_.find(command);
  return it == arrivals_.end() ? std::vector<gint64>{} : it->second;
}

std::string describe(const std::vector<ProgramRun>& runs) {
  std::ostringstream out;
  for (const auto& run : runs) {
    out << "\n ";
    for (const auto& arg : run) out << " [" << (arg.size() > 40 ? arg.substr(0, 40) + "..." : arg) << "]";
  }
  return runs.empty() ? " (none)" : out.str();
}

}  // namespace kelto::testing
