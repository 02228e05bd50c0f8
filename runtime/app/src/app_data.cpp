// The data directory, taken off the window's thread: a disk that stalls
// holds up the engine and what needs the disk, never the window's title or
// the answer to the session's end.

#include <condition_variable>
#include <mutex>

#include "app_impl.h"
#include "kelto/runtime/environment.h"

namespace kelto::runtime {

struct App::Impl::DataTaking {
  std::string identifier;
  std::string already_running;
  std::string data_directory;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<WebsiteDataTaken> taken;  // under `mutex`
  // The main thread's only; null once the application has gone.
  App::Impl* impl = nullptr;
};

namespace {

using Taking = std::shared_ptr<App::Impl::DataTaking>;

void take_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) noexcept {
  const Taking& taking = *static_cast<Taking*>(data);
  WebsiteDataTaken taken;
  try {
    taken = take_website_data(taking->identifier, taking->already_running, taking->data_directory);
  } catch (...) {
    taken.leaving_line = "the website data directory could not be taken";
    taken.leaving_status = 1;
  }
  {
    const std::lock_guard lock(taking->mutex);
    taking->taken = std::move(taken);
  }
  taking->done.notify_all();
  g_task_return_boolean(task, TRUE);
}

void on_taken(GObject*, GAsyncResult*, gpointer data) noexcept {
  const std::unique_ptr<Taking> taking(static_cast<Taking*>(data));
  if (App::Impl* impl = (*taking)->impl) impl->wait_for_website_data(std::chrono::milliseconds{0});
}

}  // namespace

void App::Impl::start_taking_website_data() {
  data_taking = std::make_shared<DataTaking>();
  data_taking->identifier = config.identifier;
  data_taking->already_running = config.already_running;
  data_taking->data_directory = data_directory;
  data_taking->impl = this;
  GObjectPtr<GTask> task(g_task_new(nullptr, nullptr, on_taken, new Taking(data_taking)));
  g_task_set_task_data(task.get(), new Taking(data_taking), [](gpointer data) { delete static_cast<Taking*>(data); });
  g_task_run_in_thread(task.get(), take_in_thread);
}

bool App::Impl::wait_for_website_data(std::optional<std::chrono::milliseconds> patience) {
  if (data_taken) return true;
  if (!data_taking) return false;
  std::optional<WebsiteDataTaken> taken;
  {
    std::unique_lock lock(data_taking->mutex);
    const auto ready = [&] { return data_taking->taken.has_value(); };
    if (patience) {
      data_taking->done.wait_for(lock, *patience, ready);
    } else {
      data_taking->done.wait(lock, ready);
    }
    taken.swap(data_taking->taken);
  }
  if (!taken) return false;
  website_data_taken(std::move(*taken));
  return true;
}

void App::Impl::stop_hearing_website_data() {
  if (data_taking) data_taking->impl = nullptr;
}

void App::Impl::website_data_taken(WebsiteDataTaken taken) {
  data_taken = true;
  if (taken.leaving_line) leave(*taken.leaving_line, taken.leaving_status);
  // Without a session bus, a second launch asks here instead.
  present_requests = PresentRequests::listen_on(taken.socket.get(), [this] { activated(); });
  context = create_web_context(config, data_directory, extension_directory, dictionary_directory,
                               options.sandbox_probe, [sandbox = sandbox] {
                                 sandbox->decided = true;
                                 if (auto then = std::move(sandbox->then)) then();
                               });
  if (options.web_context_ready) options.web_context_ready(context.get());
  // The views wait for the sandbox's answer too: the engine takes it before
  // its first web process.
  sandbox->then = [this] { open_waiting_windows(); };
}

}  // namespace kelto::runtime
