// Speech's worker: one thread, the calls one after another in the order
// they came, their answers handed back to the main loop.

#include <glib.h>

#include <memory>
#include <utility>

#include "kelto/speech/speech.h"

namespace kelto::speech {
namespace {

struct Work {
  std::function<Answer()> run;
};

gboolean answer_now(gpointer data) noexcept {
  try {
    (*static_cast<Answer*>(data))();
  } catch (...) {
    g_warning("a speech call's answer failed");
  }
  return G_SOURCE_REMOVE;
}

void forget_answer(gpointer data) noexcept { delete static_cast<Answer*>(data); }

void run_work(gpointer data, gpointer) noexcept {
  std::unique_ptr<Work> work(static_cast<Work*>(data));
  Answer answer;
  try {
    answer = work->run();
  } catch (...) {
    g_warning("a speech call failed on its worker");
  }
  work.reset();
  if (!answer) return;
  // Always by a source of the default context: g_main_context_invoke()
  // would run the answer right here whenever no thread held the context at
  // that moment. Sources of one priority run in the order they came.
  g_idle_add_full(G_PRIORITY_DEFAULT, answer_now, new Answer(std::move(answer)), forget_answer);
}

GThreadPool* worker() {
  // One thread at most, so the work keeps its order; kept for the life of
  // the process.
  static GThreadPool* const pool = g_thread_pool_new(run_work, nullptr, 1, FALSE, nullptr);
  return pool;
}

}  // namespace

void in_order(std::function<Answer()> work) {
  g_thread_pool_push(worker(), new Work{std::move(work)}, nullptr);
}

}  // namespace kelto::speech
