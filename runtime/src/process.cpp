#include "kelto/runtime/process.h"

#include <glib.h>

#include <cerrno>
#include <memory>

#include "kelto/runtime/os_error.h"

namespace kelto {
namespace {

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

// GLib reports a failed exec as a GSpawnError; each code stands for exactly
// one errno value of the failed execve/fork, which is what the page is told.
int errno_from_spawn_error(const GError* error) {
  if (error->domain != G_SPAWN_ERROR) return EIO;
  switch (error->code) {
    case G_SPAWN_ERROR_FORK: return EAGAIN;
    case G_SPAWN_ERROR_NOMEM: return ENOMEM;
    case G_SPAWN_ERROR_CHDIR: return ENOENT;
    case G_SPAWN_ERROR_ACCES: return EACCES;
    case G_SPAWN_ERROR_PERM: return EPERM;
    case G_SPAWN_ERROR_TOO_BIG: return E2BIG;
    case G_SPAWN_ERROR_NOEXEC: return ENOEXEC;
    case G_SPAWN_ERROR_NAMETOOLONG: return ENAMETOOLONG;
    case G_SPAWN_ERROR_NOENT: return ENOENT;
    case G_SPAWN_ERROR_NOTDIR: return ENOTDIR;
    case G_SPAWN_ERROR_LOOP: return ELOOP;
    case G_SPAWN_ERROR_TXTBUSY: return ETXTBSY;
    case G_SPAWN_ERROR_IO: return EIO;
    case G_SPAWN_ERROR_NFILE: return ENFILE;
    case G_SPAWN_ERROR_MFILE: return EMFILE;
    case G_SPAWN_ERROR_INVAL: return EINVAL;
    case G_SPAWN_ERROR_ISDIR: return EISDIR;
    case G_SPAWN_ERROR_LIBBAD: return ELIBBAD;
    default: return EIO;
  }
}

std::vector<char*> argv_pointers(const ProcessSpec& spec) {
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

GSpawnFlags flags_for(const ProcessSpec& spec) {
  int flags = G_SPAWN_CHILD_INHERITS_STDIN;
  if (spec.argv.empty() || spec.argv[0].find('/') == std::string::npos) flags |= G_SPAWN_SEARCH_PATH;
  if (spec.output == ChildOutput::Null) {
    flags |= G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL;
  } else {
    flags |= G_SPAWN_CHILD_INHERITS_STDOUT | G_SPAWN_CHILD_INHERITS_STDERR;
  }
  return static_cast<GSpawnFlags>(flags);
}

}  // namespace

Result<Unit> spawn_detached(const ProcessSpec& spec) {
  if (spec.argv.empty()) return fail(os_error_text(EINVAL));
  auto argv = argv_pointers(spec);
  GError* raw = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an
  // intermediate child that it reaps at once, so the program is adopted by
  // init (or the session's subreaper) and never lingers as our zombie.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, flags_for(spec), nullptr, nullptr, nullptr, &raw)) {
    ErrorPtr error(raw);
    return fail(os_error_text(errno_from_spawn_error(error.get())));
  }
  return Unit{};
}

Result<ProcessExit> run_and_wait(const ProcessSpec& spec) {
  if (spec.argv.empty()) return fail(os_error_text(EINVAL));
  auto argv = argv_pointers(spec);
  GError* raw = nullptr;
  int wait_status = 0;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, flags_for(spec), nullptr, nullptr, nullptr, nullptr,
                    &wait_status, &raw)) {
    ErrorPtr error(raw);
    return fail(os_error_text(errno_from_spawn_error(error.get())));
  }
  ProcessExit exit;
  exit.exited_normally = WIFEXITED(wait_status);
  exit.status = exit.exited_normally ? WEXITSTATUS(wait_status) : 0;
  return exit;
}

}  // namespace kelto
