// Downloads: a `download` link, an attachment or a response the view cannot
// show asks where to save it in the desktop's file chooser (a native dialog,
// so a portal can serve it), and the window tells when it is done. The page
// stays as it is and keeps the rights it had.
//
// The engine may create or empty its destination before the transfer, and
// removes it when a download fails, so it is never given a file that exists:
// it writes a hidden partial file of ours beside the chosen name, which takes
// that name once the whole file is there (download_files.h).

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glib/gstdio.h>

#include "kelto/runtime/callback_boundary.h"
#include "kelto/runtime/desktop_handlers.h"
#include "kelto/runtime/download_files.h"
#include "kelto/runtime/window_rules.h"
#include "dialogs.h"
#include "window_features.h"

namespace kelto::runtime {
namespace {
struct Download;
}  // namespace

// The window's downloads that have not finished, so that closing it ends
// them.
struct WindowDownloads {
  std::vector<std::weak_ptr<Download>> running;
};

namespace {

// More finished downloads than this push the oldest bar out.
constexpr int kMostBars = 3;

enum BarResponse { kOpenFile = 1, kShowInFolder = 2 };

// One download of the window, from the engine's first word about it to its
// end. The download's signals hold it, and it holds the download until it
// finishes, so neither goes while the user chooses.
struct Download {
  WeakWindow window;
  GObjectPtr<WebKitDownload> download;
  GObjectPtr<GtkFileChooserNative> chooser;  // while it is open
  std::string name;                          // as proposed, then as chosen
  std::string chosen;
  bool may_replace = false;  // a file was there and the user confirmed replacing it
  std::string partial;       // what the engine writes
  bool failed = false;
};
using DownloadRef = std::shared_ptr<Download>;

std::string file_uri(const std::string& path) {
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri ? uri.get() : "";
}

std::string display_name(const std::string& path) {
  GCharPtr name(g_filename_display_basename(path.c_str()));
  return name.get();
}

void remove_partial_file(Download& job) {
  if (!job.partial.empty()) g_unlink(job.partial.c_str());
  job.partial.clear();
}

// --- Telling the user -------------------------------------------------------

// What a bar's buttons act on.
struct BarTarget {
  WeakWindow window;
  std::string path;
};

void show_bar(const Window& window, GtkMessageType type, const std::string& text,
              const std::optional<BarTarget>& target);
using BarTargetRef = std::shared_ptr<BarTarget>;

void tell_cannot_open(const WeakWindow& owner, const std::string& name) {
  WindowRef window = owner.lock();
  if (!window || !window->behaviour.downloads) return;
  show_bar(*window, GTK_MESSAGE_WARNING, fill_places(window->behaviour.downloads->cannot_open, "{{name}}", name),
           std::nullopt);
}

// What a button asks of the desktop starts from the window, at the time of
// the click.
LaunchOrigin launch_origin(const WeakWindow& owner) {
  WindowRef window = owner.lock();
  return launch_origin_of(window ? GTK_WIDGET(window->window) : nullptr);
}

// When nothing opened, the bar names what did not open: the file, or the
// folder it was to be shown in.
LaunchFailed tell_cannot_open_later(const WeakWindow& window, const std::string& path) {
  return [window, name = display_name(path)] { tell_cannot_open(window, name); };
}

void open_target(const BarTarget& target) {
  open_file(launch_origin(target.window), target.path, tell_cannot_open_later(target.window, target.path));
}

void show_target_in_folder(const BarTarget& target) {
  GCharPtr folder(g_path_get_dirname(target.path.c_str()));
  show_in_folder(launch_origin(target.window), target.path, tell_cannot_open_later(target.window, folder.get()));
}

void on_bar_response(GtkInfoBar* bar, gint response, gpointer data) noexcept {
  try {
    const BarTargetRef& held = connected_state<BarTarget>(data);
    if (held && (response == kOpenFile || response == kShowInFolder)) {
      // The bar goes with its buttons' target, so the target is copied.
      const BarTarget target = *held;
      if (response == kOpenFile) {
        open_target(target);
      } else {
        show_target_in_folder(target);
      }
    }
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
  gtk_widget_destroy(GTK_WIDGET(bar));
}

// The newest bar goes on top; the oldest beyond the limit go.
void keep_newest_bars(GtkBox* layout) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(layout));
  int bars = 0;
  for (GList* child = children; child; child = child->next) {
    if (GTK_IS_INFO_BAR(child->data) && ++bars > kMostBars) gtk_widget_destroy(GTK_WIDGET(child->data));
  }
  g_list_free(children);
}

void show_bar(const Window& window, GtkMessageType type, const std::string& text,
              const std::optional<BarTarget>& target) {
  if (!window.layout) return;
  const DownloadTexts& texts = *window.behaviour.downloads;
  GtkWidget* bar = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), type);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(bar), TRUE);
  BarTargetRef buttons_target;
  if (target) {
    gtk_info_bar_add_button(GTK_INFO_BAR(bar), texts.open_button.c_str(), kOpenFile);
    gtk_info_bar_add_button(GTK_INFO_BAR(bar), texts.show_button.c_str(), kShowInFolder);
    buttons_target = std::make_shared<BarTarget>(*target);
  }
  connect(bar, "response", on_bar_response, buttons_target);
  show_bar_above_view(window, bar, text);
  keep_newest_bars(window.layout);
}

void tell_finished(const Download& job) {
  WindowRef window = job.window.lock();
  if (!window) return;
  const std::string text = fill_places(window->behaviour.downloads->finished, "{{name}}", job.name);
  show_bar(*window, GTK_MESSAGE_INFO, text, BarTarget{job.window, job.chosen});
}

void tell_failed(const Download& job) {
  WindowRef window = job.window.lock();
  if (!window) return;
  const std::string text = fill_places(window->behaviour.downloads->failed, "{{name}}", job.name);
  show_bar(*window, GTK_MESSAGE_ERROR, text, std::nullopt);
}

// --- Where the download goes ------------------------------------------------

bool is_waiting_for_destination(const Download& job) { return job.download && !job.failed && job.partial.empty(); }

// The user's choice: nothing cancels the download; a path gets a partial
// file beside it, which is the only file the engine may write.
void save_to(const DownloadRef& job, const std::optional<std::string>& path) {
  if (!is_waiting_for_destination(*job)) return;
  WebKitDownload* download = job->download.get();
  if (!path) {
    webkit_download_cancel(download);
    return;
  }
  job->chosen = *path;
  job->name = display_name(*path);
  // The chooser asked before giving the name of a file that is there.
  job->may_replace = g_file_test(path->c_str(), G_FILE_TEST_EXISTS);
  auto partial = reserve_partial_file(*path);
  if (!partial) {
    g_warning("the download has no file to go to: %s", partial.error().c_str());
    tell_failed(*job);
    job->failed = true;
    webkit_download_cancel(download);
    return;
  }
  job->partial = partial.value();
  // The partial file is ours and empty; the engine may take it over.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, file_uri(job->partial).c_str());
}

gboolean unref_later(gpointer object) noexcept {
  if (object) g_object_unref(object);
  return G_SOURCE_REMOVE;
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) noexcept {
  const DownloadRef job = connected_state<Download>(data);
  try {
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
      GCharPtr chosen(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
      if (chosen) path = chosen.get();
    }
    save_to(job, path);
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
    if (job->download) webkit_download_cancel(job->download.get());
  }
  // The dialog is still emitting this signal; it goes once that is over.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, unref_later, job->chooser.release(), nullptr);
}

void show_chooser(const DownloadRef& job, const Window& window, const SaveProposal& proposal) {
  const DownloadTexts& texts = *window.behaviour.downloads;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(texts.chooser_title.c_str(), window.window, GTK_FILE_CHOOSER_ACTION_SAVE,
                                  texts.save_button.c_str(), texts.cancel_button.c_str());
  job->chooser = GObjectPtr<GtkFileChooserNative>(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), proposal.folder.c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), proposal.name.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  connect(chooser, "response", on_chooser_response, job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// A place asked of the answerer the window's options name instead of the
// desktop's chooser; it answers from the main loop, as the chooser does.
struct AnswererQuestion {
  DownloadRef job;
  SaveProposal proposal;
};

gboolean on_answerer_asked(gpointer data) noexcept {
  const auto& pending = *static_cast<AnswererQuestion*>(data);
  try {
    WindowRef window = pending.job->window.lock();
    save_to(pending.job, window ? window->save_chooser(pending.proposal) : std::nullopt);
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
    if (pending.job->download) webkit_download_cancel(pending.job->download.get());
  }
  return G_SOURCE_REMOVE;
}

void ask_where_to_save(const DownloadRef& job, const char* suggested) {
  WindowRef window = job->window.lock();
  if (!window) {
    webkit_download_cancel(job->download.get());
    return;
  }
  const SaveProposal proposal{proposed_folder(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir()),
                              proposed_file_name(suggested ? suggested : "")};
  job->name = proposal.name;
  if (window->save_chooser) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_answerer_asked, new AnswererQuestion{job, proposal},
                    delete_as<AnswererQuestion>);
    return;
  }
  show_chooser(job, *window, proposal);
}

// --- The engine's signals ---------------------------------------------------

// The answer comes later: the download waits until its destination is set
// or it is cancelled.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) noexcept {
  try {
    ask_where_to_save(connected_state<Download>(data), suggested);
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
    webkit_download_cancel(download);
  }
  return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) noexcept {
  Download& job = *connected_state<Download>(data);
  const bool told = job.failed;  // a failure of our own was told already
  job.failed = true;
  remove_partial_file(job);
  if (told || g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
  try {
    tell_failed(job);
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

void on_finished(WebKitDownload*, gpointer data) noexcept {
  Download& job = *connected_state<Download>(data);
  try {
    if (!job.failed && !job.partial.empty()) {
      const auto placed = move_into_place(job.partial, job.chosen, job.may_replace);
      if (placed) {
        job.partial.clear();
        tell_finished(job);
      } else {
        g_warning("the finished download could not be put in place: %s", placed.error().c_str());
        remove_partial_file(job);
        tell_failed(job);
      }
    }
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
  job.download = {};
}

void follow_download(const WindowRef& window, WebKitDownload* download) {
  auto job = std::make_shared<Download>();
  job->window = window;
  job->download = GObjectPtr<WebKitDownload>::ref(download);
  std::vector<std::weak_ptr<Download>>& running = window->features.downloads->running;
  std::erase_if(running, [](const std::weak_ptr<Download>& d) { return d.expired(); });
  running.push_back(job);
  connect(download, "decide-destination", on_decide_destination, job);
  connect(download, "failed", on_failed, job);
  connect(download, "finished", on_finished, job);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) noexcept {
  const WindowRef& window = connected_state<Window>(data);
  if (webkit_download_get_web_view(download) != window->view) return;
  if (!window->behaviour.downloads) {
    webkit_download_cancel(download);
    return;
  }
  try {
    follow_download(window, download);
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
    webkit_download_cancel(download);
  }
}

// Nowhere is left to tell about downloads of a closed window, so they end
// with it, leaving no partial file.
void on_view_destroyed(GtkWidget*, gpointer data) noexcept {
  const WindowDownloads& downloads = *connected_state<Window>(data)->features.downloads;
  for (const auto& held : downloads.running) {
    DownloadRef job = held.lock();
    if (!job || !job->download) continue;
    if (job->chooser) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(job->chooser.get()));
    job->chooser = {};
    job->failed = true;
    remove_partial_file(*job);
    webkit_download_cancel(job->download.get());
  }
}

}  // namespace

// The engine leaves a response it cannot show undone; a browser saves it.
bool download_unshowable_response(const WindowRef& window, const PolicyQuestion& question) {
  if (question.type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !window->behaviour.downloads) return false;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(question.decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response) ||
      webkit_response_policy_decision_is_mime_type_supported(response)) {
    return false;
  }
  webkit_policy_decision_download(question.decision);
  return true;
}

void install_downloads(const WindowRef& window) {
  window->features.downloads = std::make_shared<WindowDownloads>();
  // Downloads start on the context, which every window shares; this
  // window's connection goes when its view does.
  connect(webkit_web_view_get_context(window->view), "download-started", on_download_started, window,
          GConnectFlags(0), window->view);
  connect(window->view, "destroy", on_view_destroyed, window);
}

}  // namespace kelto::runtime
