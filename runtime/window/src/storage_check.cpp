// The window tells the user when the website data cannot be kept: the engine
// itself reports a failed database write to nobody, and the page is told its
// writes succeeded. Checked when the window opens, whenever something in the
// data folder changes (the room left is looked at then, at most every few
// hundred milliseconds), and every half minute as a backstop, since the disk
// can also fill from elsewhere; a bar the user closed comes back only once
// the problem has gone and come again.

#include "storage_check.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/window_rules.h"
#include "dialogs.h"
#include "window_features.h"

namespace kelto::runtime {

// The window's watch over its website data. The recheck timer holds the
// window weakly and goes with this state.
struct StorageWatch {
  std::string directory;
  StorageProblem shown = StorageProblem::None;  // the problem last told
  GtkWidget* bar = nullptr;                     // while it is open
  guint timer = 0;
  bool checking = false;  // a trial write is on its way in a worker thread
  // The room left was found short while that trial ran: its answer may
  // come from before, and is not to clear what was told since.
  bool short_while_checking = false;
  // The data folder and the engine's folders in it, watched for writes.
  std::vector<GObjectPtr<GFileMonitor>> monitors;
  guint room_timer = 0;        // a look at the room left, soon after a change
  GObjectPtr<GCancellable> room_query{g_cancellable_new()};

  explicit StorageWatch(std::string folder) : directory(std::move(folder)) {}
  StorageWatch(const StorageWatch&) = delete;
  StorageWatch& operator=(const StorageWatch&) = delete;
  ~StorageWatch() {
    if (timer) g_source_remove(timer);
    if (room_timer) g_source_remove(room_timer);
    g_cancellable_cancel(room_query.get());
    for (const auto& monitor : monitors) g_file_monitor_cancel(monitor.get());
  }
};

namespace {

// A page's storage needs room for more than a byte: less than this counts
// as full.
constexpr unsigned long long kLeastRoom = 256 * 1024;
constexpr guint kRecheckSeconds = 30;
// A burst of writes is looked at once, shortly after it starts.
constexpr guint kRoomLookDelayMs = 300;
constexpr std::size_t kTrialBytes = 16 * 1024;

StorageProblem problem_of(int error) {
  return error == ENOSPC || error == EDQUOT ? StorageProblem::Full : StorageProblem::NotWritable;
}

// An unnamed file where the file system has them; else a named one,
// removed at once.
int open_trial_file(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = directory + "/.storage-check-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

void on_bar_response(GtkInfoBar* bar, gint, gpointer data) noexcept {
  connected_state<Window>(data)->features.storage_check->bar = nullptr;
  gtk_widget_destroy(GTK_WIDGET(bar));
}

void show_bar(StorageWatch& watch, const WindowRef& window, StorageProblem problem) {
  const StorageTexts& texts = *window->behaviour.storage;
  const std::string& text = problem == StorageProblem::Full ? texts.full : texts.not_writable;
  GtkWidget* bar = gtk_info_bar_new();
  gtk_widget_set_name(bar, "storage-problem");
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(bar), TRUE);
  connect(bar, "response", on_bar_response, window);
  show_bar_above_view(*window, bar, fill_places(text, "{{folder}}", watch.directory));
  watch.bar = bar;
}

void tell(StorageWatch& watch, const WindowRef& window, StorageProblem problem) {
  if (problem == watch.shown) return;
  if (watch.bar) {
    gtk_widget_destroy(watch.bar);
    watch.bar = nullptr;
  }
  watch.shown = problem;
  if (problem != StorageProblem::None) show_bar(watch, window, problem);
}

void try_in_thread(GTask* task, gpointer, gpointer directory, GCancellable*) noexcept {
  g_task_return_int(task, static_cast<gssize>(storage_problem(*static_cast<std::string*>(directory))));
}

void check(const WindowRef& window);

void on_tried(GObject*, GAsyncResult* result, gpointer data) noexcept {
  const std::unique_ptr<WeakWindow> weak(static_cast<WeakWindow*>(data));
  const auto problem = static_cast<StorageProblem>(g_task_propagate_int(G_TASK(result), nullptr));
  const WindowRef window = weak->lock();
  if (!window || !window->features.storage_check) return;
  StorageWatch& watch = *window->features.storage_check;
  watch.checking = false;
  if (std::exchange(watch.short_while_checking, false) && problem == StorageProblem::None) {
    check(window);
    return;
  }
  tell(watch, window, problem);
}

// The trial write ends with an fsync, which a busy disk can hold up for
// long: it runs in a worker thread, so the window never waits for it.
void check(const WindowRef& window) {
  StorageWatch& watch = *window->features.storage_check;
  if (watch.checking) return;
  watch.checking = true;
  GObjectPtr<GTask> task(g_task_new(nullptr, nullptr, on_tried, new WeakWindow(window)));
  g_task_set_task_data(task.get(), new std::string(watch.directory), delete_as<std::string>);
  g_task_run_in_thread(task.get(), try_in_thread);
}

gboolean on_recheck(gpointer data) noexcept {
  // The watch removes this source when the window goes.
  if (WindowRef window = static_cast<WeakWindow*>(data)->lock()) check(window);
  return G_SOURCE_CONTINUE;
}

// The room left, read without writing anything (so the look itself changes
// nothing in the folder), and asynchronously, as a stalled disk may keep it.
// Too little room is told at once; once there is room again the trial write
// confirms it before the bar goes.
void on_room_read(GObject* folder, GAsyncResult* result, gpointer data) noexcept {
  const std::unique_ptr<WeakWindow> weak(static_cast<WeakWindow*>(data));
  GError* raw = nullptr;
  GObjectPtr<GFileInfo> info(g_file_query_filesystem_info_finish(G_FILE(folder), result, &raw));
  GErrorPtr error(raw);
  const WindowRef window = weak->lock();
  if (!info || !window || !window->features.storage_check) return;
  if (!g_file_info_has_attribute(info.get(), G_FILE_ATTRIBUTE_FILESYSTEM_FREE)) return;
  StorageWatch& watch = *window->features.storage_check;
  const guint64 free = g_file_info_get_attribute_uint64(info.get(), G_FILE_ATTRIBUTE_FILESYSTEM_FREE);
  if (free < kLeastRoom) {
    if (watch.checking) watch.short_while_checking = true;
    tell(watch, window, StorageProblem::Full);
  } else if (watch.shown == StorageProblem::Full) {
    check(window);
  }
}

gboolean on_room_look(gpointer data) noexcept {
  const WindowRef window = static_cast<WeakWindow*>(data)->lock();
  if (!window || !window->features.storage_check) return G_SOURCE_REMOVE;
  StorageWatch& watch = *window->features.storage_check;
  watch.room_timer = 0;
  GObjectPtr<GFile> folder(g_file_new_for_path(watch.directory.c_str()));
  g_file_query_filesystem_info_async(folder.get(), G_FILE_ATTRIBUTE_FILESYSTEM_FREE, G_PRIORITY_LOW,
                                     watch.room_query.get(), on_room_read, new WeakWindow(window));
  return G_SOURCE_REMOVE;
}

void on_data_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data) noexcept {
  if (event != G_FILE_MONITOR_EVENT_CHANGED && event != G_FILE_MONITOR_EVENT_CREATED &&
      event != G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT) {
    return;
  }
  const WindowRef& window = connected_state<Window>(data);
  StorageWatch* watch = window->features.storage_check.get();
  if (!watch || watch->room_timer) return;
  watch->room_timer = g_timeout_add_full(G_PRIORITY_LOW, kRoomLookDelayMs, on_room_look, new WeakWindow(window),
                                         delete_as<WeakWindow>);
}

// The engine keeps its stores in folders of their own inside the data
// folder (local storage, IndexedDB, the cache); those there now are watched
// with it. One made later is seen as a change of the data folder itself.
std::vector<std::string> folders_to_watch(const std::string& directory) {
  std::vector<std::string> folders{directory};
  GDir* listing = g_dir_open(directory.c_str(), 0, nullptr);
  if (!listing) return folders;
  while (const char* name = g_dir_read_name(listing)) {
    const GCharPtr path(g_build_filename(directory.c_str(), name, nullptr));
    if (g_file_test(path.get(), G_FILE_TEST_IS_DIR) && !g_file_test(path.get(), G_FILE_TEST_IS_SYMLINK)) {
      folders.emplace_back(path.get());
    }
  }
  g_dir_close(listing);
  return folders;
}

void watch_data_folders(const WindowRef& window) {
  StorageWatch& watch = *window->features.storage_check;
  for (const std::string& path : folders_to_watch(watch.directory)) {
    GObjectPtr<GFile> folder(g_file_new_for_path(path.c_str()));
    GObjectPtr<GFileMonitor> monitor(
        g_file_monitor_directory(folder.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr));
    if (!monitor) continue;  // the periodic check still covers it
    connect(monitor.get(), "changed", on_data_changed, window, GConnectFlags(0), window->view);
    watch.monitors.push_back(std::move(monitor));
  }
}

}  // namespace

StorageProblem storage_problem(const std::string& directory) {
  const int fd = open_trial_file(directory);
  if (fd < 0) return problem_of(errno);
  StorageProblem problem = StorageProblem::None;
  const std::array<char, kTrialBytes> zeros{};
  if (::write(fd, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size()) || ::fsync(fd) != 0) {
    problem = problem_of(errno == 0 ? ENOSPC : errno);
  }
  struct statvfs room {};
  if (problem == StorageProblem::None && ::fstatvfs(fd, &room) == 0 &&
      static_cast<unsigned long long>(room.f_bavail) * room.f_frsize < kLeastRoom) {
    problem = StorageProblem::Full;
  }
  ::close(fd);
  return problem;
}

void install_storage_check(const WindowRef& window) {
  if (!window->behaviour.storage || !window->layout) return;
  WebKitWebsiteDataManager* manager =
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(window->view));
  const char* directory = manager ? webkit_website_data_manager_get_base_data_directory(manager) : nullptr;
  if (!directory) return;
  window->features.storage_check = std::make_shared<StorageWatch>(directory);
  check(window);
  watch_data_folders(window);
  window->features.storage_check->timer = g_timeout_add_seconds_full(
      G_PRIORITY_LOW, kRecheckSeconds, on_recheck, new WeakWindow(window), delete_as<WeakWindow>);
}

}  // namespace kelto::runtime
